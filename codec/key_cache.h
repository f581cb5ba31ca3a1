// A per-thread memo of derived file keys, so that an AES-mode file costs one
// derivation per (derivation, password, salt) and thread instead of one per
// include. Engine-free and file-free; the state is the memo itself.
//
// - Bounded: at most `capacity` entries; when full, the least recently used
//   goes. The default holds the files of a large application: every file
//   has a salt of its own, and an application that includes more files per
//   request than the cache holds would evict each key just before its next
//   use.
// - One entry per (derivation, password, salt): the derivation is the file's
//   recorded byte, so a machine key line tried on a PBKDF2 file (as the text
//   it is) and on an HKDF file gives two entries, never one key for both.
// - Per (password, salt) within a derivation: during a password roll-out the files of
//   one tree are tried under the old and the new password, and both keys
//   stay, so the tree costs one derivation per password, not one per
//   include. Lookups are by salt (a hash table), then by password among the
//   few entries of that salt.
// - Every password copy and key is wiped (OPENSSL_cleanse) when its entry is
//   evicted or cleared and when the cache is destroyed.
// - Not thread-safe: each engine thread owns its own cache.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "codec/codec.h"

namespace zqvault {

class key_cache {
public:
    static constexpr size_t default_capacity = 4096;

    explicit key_cache(size_t capacity = default_capacity) : capacity_(capacity) {}
    key_cache(const key_cache &) = delete;
    key_cache &operator=(const key_cache &) = delete;
    ~key_cache() { clear(); }

    // The file key of this derivation, password and salt
    // (derive_key_as(how, key_purpose::file, ...)), derived on a miss. -1
    // when the derivation fails (nothing is stored then).
    int derive(key_derivation how, const char *password, const uint8_t salt[salt_size], uint8_t key[key_size]);

    void clear();
    size_t size() const { return entries_.size(); }
    uint64_t derivations() const { return derivations_; }

private:
    using salt_bytes = std::array<uint8_t, salt_size>;
    struct salt_hash {
        size_t operator()(const salt_bytes &s) const noexcept {
            // Salts are random: any eight of their bytes hash well.
            size_t h;
            std::memcpy(&h, s.data(), sizeof h);
            return h;
        }
    };
    struct entry {
        key_derivation how = key_derivation::pbkdf2;
        std::vector<uint8_t> password;
        aes_key key;
        uint64_t used = 0;
    };
    static void wipe(entry &e);

    size_t capacity_;
    uint64_t clock_ = 0;
    uint64_t derivations_ = 0;
    std::unordered_multimap<salt_bytes, entry, salt_hash> entries_;
};

}  // namespace zqvault
