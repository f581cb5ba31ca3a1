// A small per-thread memo of derived file keys, so that an AES-mode file
// costs one PBKDF2 derivation per (password, salt) and thread instead of one
// per include. Engine-free.
//
// - Bounded: at most `capacity` entries; the least recently used goes first.
// - Every password copy and key is wiped (OPENSSL_cleanse) when its entry is
//   evicted or cleared and when the cache is destroyed.
// - Not thread-safe: each engine thread owns its own cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/codec.h"

namespace zqvault {

class key_cache {
public:
    explicit key_cache(size_t capacity = 64) : capacity_(capacity) { entries_.reserve(capacity); }
    key_cache(const key_cache &) = delete;
    key_cache &operator=(const key_cache &) = delete;
    ~key_cache() { clear(); }

    // The key for this password and salt, derived on a miss. -1 when the
    // derivation fails (nothing is stored then).
    int derive(const char *password, const uint8_t salt[salt_size], uint8_t key[key_size]);

    void clear();
    size_t size() const { return entries_.size(); }
    uint64_t derivations() const { return derivations_; }

private:
    struct entry {
        std::vector<uint8_t> password;
        uint8_t salt[salt_size];
        aes_key key;
        uint64_t used;
    };
    static void wipe(entry &e);

    size_t capacity_;
    uint64_t clock_ = 0;
    uint64_t derivations_ = 0;
    std::vector<entry> entries_;
};

}  // namespace zqvault
