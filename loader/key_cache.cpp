/*
 * Keeps derived file keys in a small list searched by password and salt, so that a repeated pair
 * skips derive_key. Eviction and clear() both wipe an entry before letting it go.
 */
#include "loader/key_cache.h"

#include <cstring>

#include <openssl/crypto.h>

namespace zqvault {

void key_cache::wipe(entry &e) {
    if (!e.password.empty()) OPENSSL_cleanse(e.password.data(), e.password.size());
    e.key.wipe();
}

int key_cache::derive(const char *password, const uint8_t salt[salt_size], uint8_t key[key_size]) {
    if (!password || !*password) return -1;
    const size_t len = strlen(password);
    for (entry &e : entries_) {
        if (e.password.size() == len && memcmp(e.password.data(), password, len) == 0 &&
            memcmp(e.salt, salt, salt_size) == 0) {
            // A hit renews the stamp: with entries stamped 1 and 2, a hit on the first makes it 3,
            // and the second is evicted next.
            e.used = ++clock_;
            memcpy(key, e.key.data(), key_size);
            return 0;
        }
    }
    // A failed derivation returns before any entry is added or evicted.
    if (derive_key(password, salt, key) != 0) return -1;
    ++derivations_;
    if (capacity_ == 0) return 0;
    entry *slot;
    if (entries_.size() < capacity_) {
        entries_.emplace_back();
        slot = &entries_.back();
    } else {
        slot = &entries_[0];
        for (entry &e : entries_)
            if (e.used < slot->used) slot = &e;
        wipe(*slot);
    }
    // Reserve first so that no reallocation leaves an unwiped copy behind.
    std::vector<uint8_t> copy;
    copy.reserve(len);
    copy.assign(password, password + len);
    // The evicted entry's old buffer, already wiped, leaves with `copy` and is freed at return.
    slot->password.swap(copy);
    memcpy(slot->salt, salt, salt_size);
    memcpy(slot->key.data(), key, key_size);
    slot->used = ++clock_;
    return 0;
}

void key_cache::clear() {
    // vector::clear() alone would not erase the bytes.
    for (entry &e : entries_) wipe(e);
    entries_.clear();
}

}  // namespace zqvault
