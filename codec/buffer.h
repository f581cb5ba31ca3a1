// Owning byte buffers and self-wiping secrets for the engine-free core.
//
// byte_buffer owns C-heap memory (malloc/realloc/free) and may be null: a
// producing operation that fails returns a null buffer whose size() is 0.
// secret_bytes<N> is a fixed-size secret (derived key, salt-bound key) that
// is overwritten with zeros (OPENSSL_cleanse) when it is destroyed or reset.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <openssl/crypto.h>

namespace zqvault {

// memcpy for large moves of plaintext between fresh blocks. glibc copies
// large blocks with `rep movsb`, which some AMD cores run about twenty times
// slower when the destination lies 16 bytes past a multiple of 4 KiB from
// the source (measured: 28 us instead of 1.4 us for 64 KiB). That is exactly
// where malloc puts a block allocated right after one whose size is a
// multiple of 4 KiB, as the inflate output is. Copies in pieces below
// glibc's rep-movsb threshold run at full speed whatever the distance.
inline void copy_bytes(void *dst, const void *src, size_t n) noexcept {
    constexpr size_t piece = 1024;
    auto *d = static_cast<unsigned char *>(dst);
    const auto *s = static_cast<const unsigned char *>(src);
    for (; n >= piece; n -= piece, d += piece, s += piece) std::memcpy(d, s, piece);
    if (n) std::memcpy(d, s, n);
}

class byte_buffer {
public:
    byte_buffer() noexcept = default;
    // Takes ownership of malloc'd memory.
    byte_buffer(uint8_t *data, uint64_t size) noexcept : data_(data), size_(data ? size : 0) {}
    byte_buffer(const byte_buffer &) = delete;
    byte_buffer &operator=(const byte_buffer &) = delete;
    byte_buffer(byte_buffer &&o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
    byte_buffer &operator=(byte_buffer &&o) noexcept {
        if (this != &o) {
            reset();
            data_ = std::exchange(o.data_, nullptr);
            size_ = std::exchange(o.size_, 0);
        }
        return *this;
    }
    ~byte_buffer() { reset(); }

    // A buffer of n bytes (1 byte allocated when n is 0), or a null buffer.
    static byte_buffer allocate(uint64_t n) noexcept {
        if (n > SIZE_MAX) return {};
        auto *p = static_cast<uint8_t *>(std::malloc(n ? static_cast<size_t>(n) : 1));
        if (!p) return {};
        return byte_buffer(p, n);
    }

    explicit operator bool() const noexcept { return data_ != nullptr; }
    uint8_t *data() noexcept { return data_; }
    const uint8_t *data() const noexcept { return data_; }
    uint64_t size() const noexcept { return size_; }

    // Gives the memory up to a caller that frees it with free().
    uint8_t *release() noexcept {
        size_ = 0;
        return std::exchange(data_, nullptr);
    }
    // Overwrites the contents with zeros; for buffers that held secrets.
    void wipe() noexcept {
        if (data_ && size_) OPENSSL_cleanse(data_, static_cast<size_t>(size_));
    }
    void reset() noexcept {
        std::free(data_);
        data_ = nullptr;
        size_ = 0;
    }

private:
    uint8_t *data_ = nullptr;
    uint64_t size_ = 0;
};

template <size_t N>
class secret_bytes {
public:
    secret_bytes() noexcept { bytes_.fill(0); }
    secret_bytes(const secret_bytes &o) noexcept : bytes_(o.bytes_) {}
    secret_bytes &operator=(const secret_bytes &o) noexcept {
        bytes_ = o.bytes_;
        return *this;
    }
    ~secret_bytes() { wipe(); }
    void wipe() noexcept { OPENSSL_cleanse(bytes_.data(), N); }
    uint8_t *data() noexcept { return bytes_.data(); }
    const uint8_t *data() const noexcept { return bytes_.data(); }
    static constexpr size_t size() noexcept { return N; }

private:
    std::array<uint8_t, N> bytes_;
};

}  // namespace zqvault
