/*
 * Finds a derived key by salt, then by derivation and password, and runs the derivation only on a
 * miss. A counter raised on every hit and every store marks how recently an entry was used, and
 * the entry with the smallest mark is evicted when the memo is full. Entries pass through wipe
 * before they are erased.
 */
#include "codec/key_cache.h"

#include <openssl/crypto.h>

namespace zqvault {

void key_cache::wipe(entry &e) {
    if (!e.password.empty()) OPENSSL_cleanse(e.password.data(), e.password.size());
    e.key.wipe();
}

int key_cache::derive(key_derivation how, const char *password, const uint8_t salt[salt_size], uint8_t key[key_size]) {
    if (!password || !*password) return -1;
    const size_t len = strlen(password);
    salt_bytes s;
    std::memcpy(s.data(), salt, salt_size);
    const auto range = entries_.equal_range(s);
    for (auto it = range.first; it != range.second; ++it) {
        const entry &e = it->second;
        if (e.how == how && e.password.size() == len && std::memcmp(e.password.data(), password, len) == 0) {
            it->second.used = ++clock_;
            std::memcpy(key, it->second.key.data(), key_size);
            return 0;
        }
    }
    // Derived before anything is evicted, so a failure leaves the memo as it was.
    if (derive_key_as(how, key_purpose::file, password, salt, key) != 0) return -1;
    ++derivations_;
    // Without this return, a capacity of 0 would look for the oldest entry in an empty table.
    if (capacity_ == 0) return 0;
    if (entries_.size() >= capacity_) {
        // A full scan, but only on a miss, which has just paid a derivation.
        auto oldest = entries_.begin();
        for (auto e = entries_.begin(); e != entries_.end(); ++e)
            if (e->second.used < oldest->second.used) oldest = e;
        wipe(oldest->second);
        entries_.erase(oldest);
    }
    // Reserve first so that no reallocation leaves an unwiped copy behind.
    std::vector<uint8_t> copy;
    copy.reserve(len);
    copy.assign(password, password + len);
    entry *slot;
    try {
        slot = &entries_.emplace(s, entry{})->second;
    } catch (...) {
        OPENSSL_cleanse(copy.data(), copy.size());
        throw;
    }
    slot->how = how;
    // The swap hands over the buffer itself: the password is not copied again, and copy ends up
    // empty.
    slot->password.swap(copy);
    std::memcpy(slot->key.data(), key, key_size);
    slot->used = ++clock_;
    return 0;
}

void key_cache::clear() {
    for (auto &e : entries_) wipe(e.second);
    entries_.clear();
}

}  // namespace zqvault
