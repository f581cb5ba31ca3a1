// Payload codec. See codec.h for the contract and the byte layouts.
//
// Every producing operation returns a byte_buffer that is null on failure;
// whatever was allocated on the way is released (and, where it held
// plaintext or key material, wiped) by the owning objects going out of scope.
#define ZLIB_CONST
#include "codec.h"

#include <climits>
#include <cstddef>
#include <cstring>
#include <malloc.h>
#include <cstdlib>
#include <string.h>
#include <strings.h>

#include <libdeflate.h>
#include <openssl/crypto.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <zlib.h>

namespace zqvault {

// Chosen once for this format. None of them is 0xFF, which would pass a byte
// through unchanged ((NOT b) XOR 0xFF == b).
const uint8_t scramble_table[16] = {
    0x3a, 0xc5, 0x71, 0x9e, 0x24, 0xdb, 0x68, 0xf0,
    0x0d, 0xb2, 0x47, 0x8c, 0xe9, 0x16, 0x5f, 0xa3,
};

namespace {

// zlib counts one call's input in a uInt, EVP takes an int length.
constexpr uint64_t zlib_input_limit = UINT64_C(1) << 32;
constexpr uint64_t cipher_input_limit = UINT64_C(1) << 31;

constexpr size_t salt_offset = v3_header_size;       // 17
constexpr size_t iv_offset = salt_offset + salt_size;  // 33
constexpr size_t tag_offset = iv_offset + iv_size;     // 45
static_assert(tag_offset + tag_size == aes_header_size, "AES header layout");
static_assert(sizeof(magic_v2) == magic_size + 1 && sizeof(magic_v3) == magic_size + 1, "magic size");

constexpr uint8_t mode_scramble = 0;
constexpr uint8_t mode_aes = 1;

// Reallocates to n bytes (1 when n is 0). On failure the buffer keeps its
// old memory and size, so the caller still owns and releases it.
bool reallocate(byte_buffer &buf, uint64_t n) noexcept {
    if (n > SIZE_MAX) return false;
    const uint64_t old_size = buf.size();
    if (n > old_size) {
        // Growing moves the bytes; realloc would free the old block with
        // plaintext still in it, so the move is done here and the old block
        // wiped first.
        byte_buffer grown = byte_buffer::allocate(n);
        if (!grown) return false;
        if (old_size) copy_bytes(grown.data(), buf.data(), static_cast<size_t>(old_size));
        buf.wipe();
        buf = std::move(grown);
        return true;
    }
    uint8_t *old = buf.release();
    void *grown = std::realloc(old, n ? static_cast<size_t>(n) : 1);
    if (!grown) {
        buf = byte_buffer(old, old_size);
        return false;
    }
    buf = byte_buffer(static_cast<uint8_t *>(grown), n);
    return true;
}

// Gives memory back after the producer overestimated. A failed shrink keeps
// the larger block but still reports the exact size.
void shrink_to(byte_buffer &buf, uint64_t n) noexcept {
    // Much smaller results move to a block of their own, and the large one
    // is wiped and freed whole. Shrinking it in place would keep the
    // allocator mapping and unmapping a fresh large block on every call (the
    // initial inflate capacity is above its mapping threshold); freeing it
    // whole lets the allocator keep such blocks on its heap instead.
    if (n < buf.size() / 2) {
        byte_buffer exact = byte_buffer::allocate(n);
        if (exact) {
            if (n) copy_bytes(exact.data(), buf.data(), static_cast<size_t>(n));
            OPENSSL_cleanse(buf.data(), static_cast<size_t>(n));
            buf = std::move(exact);
            return;
        }
    }
    if (!reallocate(buf, n)) {
        const uint64_t keep = n < buf.size() ? n : buf.size();
        buf = byte_buffer(buf.release(), keep);
    }
}

// dst[i] = (NOT src[i]) XOR m[(L - i) mod 16]. The mask index depends only on
// i mod 16, so the sixteen masks are expanded once into a pattern aligned at
// position 0 and applied eight bytes at a time. dst may equal src.
void mask_into(uint8_t *dst, const uint8_t *src, uint64_t length) noexcept {
    uint8_t pattern[16];
    for (unsigned j = 0; j < 16; ++j) {
        pattern[j] = static_cast<uint8_t>(~scramble_table[(length - j) & 15u]);
    }
    uint64_t w0, w1;
    std::memcpy(&w0, pattern, 8);
    std::memcpy(&w1, pattern + 8, 8);
    uint64_t i = 0;
    for (; length - i >= 16; i += 16) {
        uint64_t a, b;
        std::memcpy(&a, src + i, 8);
        std::memcpy(&b, src + i + 8, 8);
        a ^= w0;
        b ^= w1;
        std::memcpy(dst + i, &a, 8);
        std::memcpy(dst + i + 8, &b, 8);
    }
    for (; i < length; ++i) dst[i] = src[i] ^ pattern[i & 15u];
}

void write_v3_header(uint8_t *out, uint8_t mode, key_derivation how = key_derivation::pbkdf2) noexcept {
    std::memcpy(out, magic_v3, magic_size);
    out[magic_size] = 3;
    out[magic_size + 1] = mode;
    out[derivation_offset] = static_cast<uint8_t>(how);
    std::memset(out + derivation_offset + 1, 0, v3_header_size - derivation_offset - 1);
}

// The derivation an AES-mode header records; false for a value no writer
// gives.
bool recorded_derivation(const uint8_t *header, key_derivation &how) noexcept {
    const uint8_t b = header[derivation_offset];
    if (b > static_cast<uint8_t>(key_derivation::hkdf)) return false;
    how = static_cast<key_derivation>(b);
    return true;
}

int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

int hkdf_sha256(const uint8_t ikm[key_size], const uint8_t salt[salt_size], const char *info,
                uint8_t key[key_size]) noexcept {
    EVP_KDF *kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!kdf) return -1;
    EVP_KDF_CTX *ctx = EVP_KDF_CTX_new(kdf);
    EVP_KDF_free(kdf);
    if (!ctx) return -1;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t *>(ikm), key_size),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t *>(salt), salt_size),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char *>(info), std::strlen(info)),
        OSSL_PARAM_construct_end(),
    };
    const bool ok = EVP_KDF_derive(ctx, key, key_size, params) == 1;
    // The context holds a copy of the input key; freeing it clears that.
    EVP_KDF_CTX_free(ctx);
    if (!ok) OPENSSL_cleanse(key, key_size);
    return ok ? 0 : -1;
}

// Where the parts of an AES-mode file lie, as its header says.
struct aes_parts {
    aes_layout layout = aes_layout::ordinary;
    size_t kept_size = 0;
    size_t salt_at = v3_header_size;  // salt, IV and tag follow one another
    size_t body_at = aes_header_size;  // the ciphertext; also the additional data's end for header_kept
    size_t iv_at() const { return salt_at + salt_size; }
    size_t tag_at() const { return salt_at + salt_size + iv_size; }
};

uint16_t kept_length_of(const uint8_t *header) noexcept {
    return static_cast<uint16_t>(header[kept_length_offset] | header[kept_length_offset + 1] << 8);
}

// The one reader of the AES-mode layouts. `head` holds the first
// head_length bytes (at least v3_header_size, mode 1) of a file of
// file_size bytes; the checks run in payload_damage's order.
payload_damage parse_aes(const uint8_t *head, uint64_t head_length, uint64_t file_size, key_derivation &how,
                         aes_parts &parts) noexcept {
    if (!recorded_derivation(head, how)) return payload_damage::unknown_derivation;
    const uint8_t layout = head[layout_offset];
    if (layout > static_cast<uint8_t>(aes_layout::header_kept)) return payload_damage::unknown_layout;
    if (layout == static_cast<uint8_t>(aes_layout::ordinary)) {
        parts = aes_parts{};
        return file_size < aes_header_size ? payload_damage::too_short_for_aes : payload_damage::none;
    }
    const size_t kept = kept_length_of(head);
    if (kept == 0 || kept > kept_text_max || head[v3_header_size - 2] != 0 || head[v3_header_size - 1] != 0)
        return payload_damage::kept_header_malformed;
    parts.layout = aes_layout::header_kept;
    parts.kept_size = kept;
    parts.salt_at = kept_text_offset + kept;
    parts.body_at = parts.salt_at + aes_fields_size;
    if (file_size < parts.body_at) return payload_damage::too_short_for_aes;
    // The kept text stands on lines of its own: no byte of the header or of
    // the salt joins one of its lines.
    if (head_length < parts.salt_at || head[v3_header_size] != '\n' || head[parts.salt_at - 1] != '\n')
        return payload_damage::kept_header_malformed;
    return payload_damage::none;
}

bool php_blank(uint8_t c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The unscrambled stream is the compressed plaintext, so it is wiped before
// it is freed.
byte_buffer inflate_stream(const uint8_t *stream, uint64_t length, output_limit *limit,
                           decrypt_failure &why) noexcept;

byte_buffer unscramble_and_inflate(const uint8_t *body, uint64_t length, output_limit *limit,
                                   decrypt_failure &why) noexcept {
    if (length == 0) {
        why = decrypt_failure::damaged;
        return {};
    }
    byte_buffer copy = byte_buffer::allocate(length);
    if (!copy) {
        why = decrypt_failure::no_memory;
        return {};
    }
    mask_into(copy.data(), body, length);
    byte_buffer plain = inflate_stream(copy.data(), length, limit, why);
    copy.wipe();
    return plain;
}

// Decrypted stream -> plaintext; the stream is wiped whatever happens.
byte_buffer inflate_and_wipe(byte_buffer &stream, output_limit *limit, decrypt_failure &why) noexcept {
    byte_buffer plain = inflate_stream(stream.data(), stream.size(), limit, why);
    stream.wipe();
    stream.reset();
    return plain;
}

// zlib's own memory holds plaintext as well: inflate's window keeps the last
// 32 KiB it produced, deflate's window and literal buffer the input. Its
// default allocator frees them as they are, so every stream allocates here:
// each block carries its size in a header in front of it, and the whole
// block is wiped before it goes back to the heap. The header keeps the
// alignment malloc gives. deflate holds some 260 KiB per call, which the C
// library's explicit_bzero wipes about four times faster than
// OPENSSL_cleanse, and as surely: deflating 4 KiB took 13.5 us with zlib's
// own allocator, 15.8 us wiping with explicit_bzero and 25.9 us with
// OPENSSL_cleanse (measured with the heap kept from trimming; when glibc
// hands the blocks back to the system after each call, touching all of
// them costs page faults on top).
constexpr size_t zlib_block_header = alignof(std::max_align_t);
static_assert(zlib_block_header >= sizeof(size_t), "zlib block header");

voidpf zlib_alloc(voidpf, uInt items, uInt size) noexcept {
    // Both factors are below 2^32, so the product fits in 64 bits.
    const uint64_t n = static_cast<uint64_t>(items) * size;
    if (n > SIZE_MAX - zlib_block_header) return Z_NULL;
    auto *block = static_cast<unsigned char *>(std::malloc(zlib_block_header + static_cast<size_t>(n)));
    if (!block) return Z_NULL;
    const size_t bytes = static_cast<size_t>(n);
    std::memcpy(block, &bytes, sizeof bytes);
    return block + zlib_block_header;
}

void zlib_free(voidpf, voidpf address) noexcept {
    if (!address) return;
    auto *block = static_cast<unsigned char *>(address) - zlib_block_header;
    size_t bytes;
    std::memcpy(&bytes, block, sizeof bytes);
    explicit_bzero(block, zlib_block_header + bytes);
    std::free(block);
}

// A stream whose memory comes from the allocator above.
z_stream wiping_stream() noexcept {
    z_stream zs{};
    zs.zalloc = zlib_alloc;
    zs.zfree = zlib_free;
    zs.opaque = Z_NULL;
    return zs;
}

struct cipher_ctx {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    cipher_ctx() = default;
    cipher_ctx(const cipher_ctx &) = delete;
    cipher_ctx &operator=(const cipher_ctx &) = delete;
    ~cipher_ctx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

byte_buffer payload_deflate(const uint8_t *input, uint64_t length) {
    if (!input || length == 0 || length >= zlib_input_limit) return {};
    const uLong bound = compressBound(static_cast<uLong>(length));
    byte_buffer out = byte_buffer::allocate(bound);
    if (!out) return {};
    // Just below 4 GiB the bound exceeds what avail_out can express; the
    // single call then only finishes when the data actually compresses.
    const uInt space = bound > UINT_MAX ? UINT_MAX : static_cast<uInt>(bound);

    z_stream zs = wiping_stream();
    zs.next_in = input;
    zs.avail_in = static_cast<uInt>(length);
    zs.next_out = out.data();
    zs.avail_out = space;
    if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) return {};
    const int rc = deflate(&zs, Z_FINISH);
    const uint64_t produced = space - zs.avail_out;
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) return {};
    shrink_to(out, produced);
    return out;
}

namespace {

// zlib's inflate: the reference behaviour, and the decoder that settles every
// stream libdeflate does not finish (see inflate_stream).
byte_buffer zlib_inflate_stream(const uint8_t *stream, uint64_t length, output_limit *limit,
                                decrypt_failure &why) noexcept {
    why = decrypt_failure::damaged;
    if (!stream || length == 0 || length >= zlib_input_limit) return {};
    why = decrypt_failure::no_memory;
    byte_buffer chunk = byte_buffer::allocate(inflate_chunk);
    byte_buffer out = byte_buffer::allocate(inflate_initial_capacity);
    if (!chunk || !out) return {};

    z_stream zs = wiping_stream();
    zs.next_in = stream;
    zs.avail_in = static_cast<uInt>(length);
    if (const int rc = inflateInit(&zs); rc != Z_OK) {
        if (rc != Z_MEM_ERROR) why = decrypt_failure::damaged;
        return {};
    }
    why = decrypt_failure::damaged;

    uint64_t total = 0;
    uint64_t capacity = inflate_initial_capacity;
    // How far plaintext ever reached in each buffer, failed calls included,
    // so a failure wipes all of it.
    size_t chunk_used = 0;
    uint64_t out_used = 0;
    bool ok = false;
    for (;;) {
        // Each call gets exactly one chunk of room. While the output has that
        // much room left, inflate writes there directly: the calls, their
        // results and the growth of the output are the same as going through
        // the chunk, minus one copy of every byte. Only near the end of the
        // capacity does the chunk take the output, and the growth rule applies.
        const bool direct = capacity - total >= inflate_chunk;
        zs.next_out = direct ? out.data() + total : chunk.data();
        zs.avail_out = static_cast<uInt>(inflate_chunk);
        const int rc = inflate(&zs, Z_NO_FLUSH);
        const size_t got = inflate_chunk - zs.avail_out;
        const uint64_t needed = total + got;
        if (direct) {
            if (needed > out_used) out_used = needed;
        } else if (got > chunk_used) {
            chunk_used = got;
        }
        if (limit && needed > limit->max_bytes) {
            limit->exceeded = true;
            why = decrypt_failure::over_limit;
            break;
        }
        // Z_BUF_ERROR here means the input ended before the stream did.
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        if (!direct) {
            if (needed > capacity) {
                // A budgeted call never needs more room than its budget.
                capacity = 2 * needed;
                if (limit && capacity > limit->max_bytes) capacity = limit->max_bytes;
                if (!reallocate(out, capacity)) {
                    why = decrypt_failure::no_memory;
                    break;
                }
            }
            if (got) copy_bytes(out.data() + total, chunk.data(), got);
            if (needed > out_used) out_used = needed;
        }
        total = needed;
        if (rc == Z_STREAM_END) {
            ok = true;
            break;
        }
    }
    inflateEnd(&zs);
    OPENSSL_cleanse(chunk.data(), chunk_used);
    if (!ok) {
        OPENSSL_cleanse(out.data(), static_cast<size_t>(out_used));
        return {};
    }
    shrink_to(out, total);
    why = decrypt_failure::none;
    return out;
}

// What zlib's decoder says of a stream, keeping none of what it decodes: one
// chunk of room serves every call, so deciding that a stream is damaged or
// larger than its limit takes no memory beyond it. The reason is the one
// zlib_inflate_stream gives, but for running out of memory on the way.
bool zlib_accepts(const uint8_t *stream, uint64_t length, output_limit *limit, decrypt_failure &why) noexcept {
    why = decrypt_failure::no_memory;
    byte_buffer chunk = byte_buffer::allocate(inflate_chunk);
    if (!chunk) return false;
    z_stream zs = wiping_stream();
    zs.next_in = stream;
    zs.avail_in = static_cast<uInt>(length);
    if (const int rc = inflateInit(&zs); rc != Z_OK) {
        if (rc != Z_MEM_ERROR) why = decrypt_failure::damaged;
        return false;
    }
    why = decrypt_failure::damaged;
    uint64_t total = 0;
    size_t chunk_used = 0;
    bool ok = false;
    for (;;) {
        zs.next_out = chunk.data();
        zs.avail_out = static_cast<uInt>(inflate_chunk);
        const int rc = inflate(&zs, Z_NO_FLUSH);
        const size_t got = inflate_chunk - zs.avail_out;
        if (got > chunk_used) chunk_used = got;
        total += got;
        if (limit && total > limit->max_bytes) {
            limit->exceeded = true;
            why = decrypt_failure::over_limit;
            break;
        }
        if (rc == Z_STREAM_END) {
            ok = true;
            break;
        }
        if (rc != Z_OK) break;
    }
    inflateEnd(&zs);
    OPENSSL_cleanse(chunk.data(), chunk_used);
    return ok;
}

// libdeflate's decompressor holds tables built from the stream's code
// lengths, which tell what the plaintext is made of, so it is wiped before it
// goes back to the heap, as zlib's state is. Releases since 1.19 take an
// allocator per decompressor (and align the block inside what it returns):
// it is handed one that wipes what it frees. Earlier ones (Debian 12 has
// 1.14) take the block from malloc() itself, whose usable size is then the
// whole of it.
#if LIBDEFLATE_VERSION_MAJOR > 1 || (LIBDEFLATE_VERSION_MAJOR == 1 && LIBDEFLATE_VERSION_MINOR >= 19)
#define ZQ_DEFLATE_OWN_ALLOCATOR 1
// The size of each block, kept in front of what the decompressor is given.
constexpr size_t wiping_header = alignof(std::max_align_t);
void *wiping_malloc(size_t n) {
    if (n > SIZE_MAX - wiping_header) return nullptr;
    auto *p = static_cast<unsigned char *>(malloc(n + wiping_header));
    if (!p) return nullptr;
    memcpy(p, &n, sizeof n);
    return p + wiping_header;
}
void wiping_free(void *q) {
    if (!q) return;
    unsigned char *p = static_cast<unsigned char *>(q) - wiping_header;
    size_t n;
    memcpy(&n, p, sizeof n);
    OPENSSL_cleanse(p, n + wiping_header);
    free(p);
}
#endif

class deflate_decoder {
public:
    deflate_decoder() noexcept : d_(make()) {}
    deflate_decoder(const deflate_decoder &) = delete;
    deflate_decoder &operator=(const deflate_decoder &) = delete;
    ~deflate_decoder() {
        if (!d_) return;
#ifndef ZQ_DEFLATE_OWN_ALLOCATOR
        explicit_bzero(d_, malloc_usable_size(d_));
#endif
        libdeflate_free_decompressor(d_);
    }
    libdeflate_decompressor *get() const noexcept { return d_; }

private:
    static libdeflate_decompressor *make() noexcept {
#ifdef ZQ_DEFLATE_OWN_ALLOCATOR
        libdeflate_options options{};
        options.sizeof_options = sizeof options;
        options.malloc_func = wiping_malloc;
        options.free_func = wiping_free;
        return libdeflate_alloc_decompressor_ex(&options);
#else
        return libdeflate_alloc_decompressor();
#endif
    }
    libdeflate_decompressor *d_;
};

// How much larger than the stream the first output buffer is (and at least
// inflate_initial_capacity): PHP source deflates 2.2 times at the median, 4.2
// at the ninetieth percentile and 14.5 at most (the 1 833 files of Debian's
// PHPUnit and its libraries), so nearly every stream finishes in the first.
constexpr uint64_t inflate_first_ratio = 8;
// libdeflate's fast loop copies matches in whole words and may leave a few
// bytes of plaintext just past the end of what it finally produced (at most
// 2 + 258 + 5 words in the releases so far); they are wiped with a margin.
constexpr uint64_t inflate_overrun_margin = 512;

// payload_inflate, telling why it failed. libdeflate decodes the stream
// whole into one buffer, so without a stored plaintext length the buffer
// is guessed and, when the stream does not fit, the decoding starts again in
// one twice as large, never beyond the limit. Each buffer is wiped before it
// is freed, and freed before the next is taken, so at most one holds
// plaintext at a time. A stream libdeflate refuses, or that does not fit
// within the limit, or a buffer that cannot be had, goes to zlib's decoder:
// first without keeping its output, which gives the reason it always gave
// for a refusal in no more memory than a chunk; only a stream zlib would
// decode (libdeflate stricter, or short of memory) is then decoded by it.
byte_buffer inflate_stream(const uint8_t *stream, uint64_t length, output_limit *limit,
                           decrypt_failure &why) noexcept {
    why = decrypt_failure::damaged;
    if (!stream || length == 0 || length >= zlib_input_limit) return {};
    const uint64_t bound = limit ? limit->max_bytes : UINT64_MAX;
    uint64_t capacity = length * inflate_first_ratio;
    if (capacity < inflate_initial_capacity) capacity = inflate_initial_capacity;
    if (capacity > bound) capacity = bound;
    const deflate_decoder decoder;
    while (decoder.get() && capacity <= SIZE_MAX) {
        byte_buffer out = byte_buffer::allocate(capacity);
        if (!out) break;
        size_t produced = 0;
        const libdeflate_result rc =
            libdeflate_zlib_decompress_ex(decoder.get(), stream, static_cast<size_t>(length), out.data(),
                                          static_cast<size_t>(capacity), nullptr, &produced);
        if (rc == LIBDEFLATE_SUCCESS) {
            const uint64_t slack = capacity - produced;
            OPENSSL_cleanse(out.data() + produced,
                            static_cast<size_t>(slack < inflate_overrun_margin ? slack : inflate_overrun_margin));
            shrink_to(out, produced);
            why = decrypt_failure::none;
            return out;
        }
        // The contents are undefined after a failure: any of it may be plaintext.
        OPENSSL_cleanse(out.data(), static_cast<size_t>(capacity));
        if (rc != LIBDEFLATE_INSUFFICIENT_SPACE || capacity >= bound) break;
        capacity = capacity > bound / 2 ? bound : 2 * capacity;
    }
    if (!zlib_accepts(stream, length, limit, why)) return {};
    return zlib_inflate_stream(stream, length, limit, why);
}

}  // namespace

byte_buffer payload_inflate(const uint8_t *stream, uint64_t length, output_limit *limit) {
    decrypt_failure why;
    return inflate_stream(stream, length, limit, why);
}

void scramble(uint8_t *buffer, uint64_t length) {
    if (!buffer || length == 0) return;
    mask_into(buffer, buffer, length);
}

int random_salt(uint8_t salt[salt_size]) {
    if (!salt) return -1;
    return RAND_bytes(salt, static_cast<int>(salt_size)) == 1 ? 0 : -1;
}

int derive_key(const char *password, const uint8_t salt[salt_size], uint8_t key[key_size]) {
    if (!password || password[0] == '\0' || !salt || !key) return -1;
    const size_t password_length = std::strlen(password);
    if (password_length > INT_MAX) return -1;
    if (PKCS5_PBKDF2_HMAC(password, static_cast<int>(password_length), salt, static_cast<int>(salt_size),
                          pbkdf2_iterations, EVP_sha256(), static_cast<int>(key_size), key) != 1) {
        OPENSSL_cleanse(key, key_size);
        return -1;
    }
    return 0;
}

int read_machine_key(const char *text, uint8_t raw[key_size]) {
    if (!raw) return -1;
    bool ok = text && std::strncmp(text, machine_key_prefix, machine_key_prefix_size) == 0;
    const char *hex = ok ? text + machine_key_prefix_size : nullptr;
    for (size_t i = 0; ok && i < key_size; i++) {
        // A zero byte stops the digits here, so nothing past it is read.
        const int hi = hex_digit(hex[2 * i]);
        const int lo = hi < 0 ? -1 : hex_digit(hex[2 * i + 1]);
        ok = lo >= 0;
        if (ok) raw[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    ok = ok && hex[2 * key_size] == '\0';
    if (!ok) OPENSSL_cleanse(raw, key_size);
    return ok ? 0 : -1;
}

bool is_machine_key(const char *text) {
    aes_key raw;
    return read_machine_key(text, raw.data()) == 0;
}

int make_machine_key(char out[machine_key_text_size + 1]) {
    if (!out) return -1;
    aes_key raw;
    if (RAND_bytes(raw.data(), static_cast<int>(key_size)) != 1) {
        OPENSSL_cleanse(out, machine_key_text_size + 1);
        return -1;
    }
    static const char digits[] = "0123456789abcdef";
    std::memcpy(out, machine_key_prefix, machine_key_prefix_size);
    char *hex = out + machine_key_prefix_size;
    for (size_t i = 0; i < key_size; i++) {
        hex[2 * i] = digits[raw.data()[i] >> 4];
        hex[2 * i + 1] = digits[raw.data()[i] & 15];
    }
    hex[2 * key_size] = '\0';
    return 0;
}

key_derivation derivation_for(const char *password) {
    return is_machine_key(password) ? key_derivation::hkdf : key_derivation::pbkdf2;
}

int derive_key_as(key_derivation how, key_purpose purpose, const char *password, const uint8_t salt[salt_size],
                  uint8_t key[key_size]) {
    if (how == key_derivation::pbkdf2) return derive_key(password, salt, key);
    if (how != key_derivation::hkdf || !salt || !key) return -1;
    aes_key raw;
    if (read_machine_key(password, raw.data()) != 0) return -1;
    return hkdf_sha256(raw.data(), salt, purpose == key_purpose::archive ? hkdf_info_archive : hkdf_info_file, key);
}

byte_buffer gcm_seal(const uint8_t *plaintext, uint64_t length, const uint8_t key[key_size], uint8_t iv[iv_size],
                     uint8_t tag[tag_size], const uint8_t *aad, uint64_t aad_length) {
    if ((!plaintext && length) || !key || !iv || !tag || length >= cipher_input_limit) return {};
    if ((!aad && aad_length) || aad_length >= cipher_input_limit) return {};
    if (RAND_bytes(iv, static_cast<int>(iv_size)) != 1) return {};
    byte_buffer out = byte_buffer::allocate(length);
    if (!out) return {};

    cipher_ctx c;
    int update_len = 0, final_len = 0, aad_len = 0;
    if (!c.ctx || EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv_size), nullptr) != 1 ||
        EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key, iv) != 1 ||
        (aad_length && EVP_EncryptUpdate(c.ctx, nullptr, &aad_len, aad, static_cast<int>(aad_length)) != 1) ||
        EVP_EncryptUpdate(c.ctx, out.data(), &update_len, plaintext, static_cast<int>(length)) != 1 ||
        EVP_EncryptFinal_ex(c.ctx, out.data() + update_len, &final_len) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag_size), tag) != 1) {
        return {};
    }
    return byte_buffer(out.release(), static_cast<uint64_t>(update_len) + static_cast<uint64_t>(final_len));
}

byte_buffer gcm_open(const uint8_t *ciphertext, uint64_t length, const uint8_t key[key_size],
                     const uint8_t iv[iv_size], const uint8_t tag[tag_size], const uint8_t *aad, uint64_t aad_length) {
    if ((!ciphertext && length) || !key || !iv || !tag || length >= cipher_input_limit) return {};
    if ((!aad && aad_length) || aad_length >= cipher_input_limit) return {};
    byte_buffer out = byte_buffer::allocate(length);
    if (!out) return {};

    // Decryption writes unauthenticated plaintext before the tag is checked;
    // on any failure that is wiped before the buffer goes.
    int update_len = 0, final_len = 0, aad_len = 0;
    bool ok;
    {
        cipher_ctx c;
        ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
             EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv_size), nullptr) == 1 &&
             EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key, iv) == 1 &&
             (!aad_length || EVP_DecryptUpdate(c.ctx, nullptr, &aad_len, aad, static_cast<int>(aad_length)) == 1) &&
             EVP_DecryptUpdate(c.ctx, out.data(), &update_len, ciphertext, static_cast<int>(length)) == 1 &&
             EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_size),
                                 const_cast<uint8_t *>(tag)) == 1 &&
             EVP_DecryptFinal_ex(c.ctx, out.data() + update_len, &final_len) > 0;
    }
    if (!ok) {
        out.wipe();
        return {};
    }
    return byte_buffer(out.release(), static_cast<uint64_t>(update_len) + static_cast<uint64_t>(final_len));
}

byte_buffer encrypt_payload(const uint8_t *plaintext, uint64_t length, int use_aes, const char *password,
                            encrypt_failure *why) {
    encrypt_failure ignored;
    if (!why) why = &ignored;
    *why = encrypt_failure::empty_input;
    if (!plaintext || length == 0) return {};
    *why = encrypt_failure::too_large;
    if (length >= zlib_input_limit) return {};
    *why = encrypt_failure::cannot_compress;
    byte_buffer stream = payload_deflate(plaintext, length);
    if (!stream || stream.size() == 0) return {};

    const bool aes = use_aes == 1 && password && password[0] != '\0';
    if (!aes) {
        scramble(stream.data(), stream.size());
        *why = encrypt_failure::no_memory;
        byte_buffer file = byte_buffer::allocate(stream.size() + v3_header_size);
        if (!file) return {};
        write_v3_header(file.data(), mode_scramble);
        copy_bytes(file.data() + v3_header_size, stream.data(), stream.size());
        *why = encrypt_failure::none;
        return file;
    }

    // From here the stream is compressed plaintext: wipe it on every path.
    *why = encrypt_failure::crypto_failed;
    uint8_t salt[salt_size];
    if (RAND_bytes(salt, static_cast<int>(salt_size)) != 1) {
        stream.wipe();
        return {};
    }
    const key_derivation how = derivation_for(password);
    aes_key key;
    if (derive_key_as(how, key_purpose::file, password, salt, key.data()) != 0) {
        stream.wipe();
        return {};
    }
    if (stream.size() >= cipher_input_limit) *why = encrypt_failure::too_large;
    byte_buffer file = seal_aes_file(stream.data(), stream.size(), salt, key.data(), how);
    key.wipe();
    stream.wipe();
    if (file) *why = encrypt_failure::none;
    return file;
}

header_span leading_comment(const uint8_t *s, uint64_t n) {
    if (!s) return {};
    uint64_t i = n >= 3 && s[0] == 0xEF && s[1] == 0xBB && s[2] == 0xBF ? 3 : 0;
    if (n - i < 6 || strncasecmp(reinterpret_cast<const char *>(s + i), "<?php", 5) != 0 || !php_blank(s[i + 5]))
        return {};
    i += 5;
    uint64_t end = 0;         // just past the last comment
    bool at_line_end = false;  // whether `end` follows a line break
    for (;;) {
        while (i < n && php_blank(s[i])) i++;
        if (n - i >= 2 && s[i] == '/' && s[i + 1] == '*') {
            const void *close = memmem(s + i + 2, n - i - 2, "*/", 2);
            if (!close) break;  // the engine refuses it; nothing to keep
            i = static_cast<uint64_t>(static_cast<const uint8_t *>(close) - s) + 2;
            end = i;
            at_line_end = false;
            continue;
        }
        const bool line_comment =
            (i < n && s[i] == '#' && (n - i < 2 || s[i + 1] != '[')) || (n - i >= 2 && s[i] == '/' && s[i + 1] == '/');
        if (!line_comment) break;
        uint64_t j = i;
        while (j < n && s[j] != '\n' && s[j] != '\r' && !(s[j] == '?' && j + 1 < n && s[j + 1] == '>')) j++;
        if (j < n && s[j] == '?') break;  // "?>" ends it, and code goes on on its line
        if (j < n && s[j] == '\r') j++;
        if (j < n && s[j] == '\n') j++;
        i = end = j;
        at_line_end = true;
    }
    if (end == 0) return {};
    if (!at_line_end) {
        // The rest of the last comment's line: kept when blank, with its
        // line break.
        uint64_t j = end;
        while (j < n && (s[j] == ' ' || s[j] == '\t')) j++;
        if (j == n) end = n;
        else if (s[j] == '\r' || s[j] == '\n') end = j + (s[j] == '\r' && j + 1 < n && s[j + 1] == '\n' ? 2 : 1);
    }
    header_span span{end, s[end - 1] != '\n'};
    if (span.kept_size() <= kept_text_max) return span;
    const void *last = memrchr(s, '\n', kept_text_max);
    if (!last) return {};
    return {static_cast<uint64_t>(static_cast<const uint8_t *>(last) - s) + 1, false};
}

byte_buffer seal_aes_file(const uint8_t *stream, uint64_t stream_length, const uint8_t salt[salt_size],
                          const uint8_t key[key_size], key_derivation how, const uint8_t *kept, header_span span) {
    if (!stream || !salt || !key) return {};
    const uint64_t kept_size = kept ? span.kept_size() : 0;
    if (kept_size > kept_text_max || stream_length >= cipher_input_limit) return {};
    const size_t salt_at = kept_size ? kept_text_offset + static_cast<size_t>(kept_size) : v3_header_size;
    const size_t body_at = salt_at + aes_fields_size;
    byte_buffer out = byte_buffer::allocate(body_at + stream_length);
    if (!out) return {};
    uint8_t *p = out.data();
    write_v3_header(p, mode_aes, how);
    if (kept_size) {
        p[layout_offset] = static_cast<uint8_t>(aes_layout::header_kept);
        p[kept_length_offset] = static_cast<uint8_t>(kept_size & 0xFF);
        p[kept_length_offset + 1] = static_cast<uint8_t>(kept_size >> 8);
        p[v3_header_size] = '\n';
        std::memcpy(p + kept_text_offset, kept, static_cast<size_t>(span.length));
        if (span.add_newline) p[salt_at - 1] = '\n';
    }
    std::memcpy(p + salt_at, salt, salt_size);
    uint8_t *iv = p + salt_at + salt_size;
    uint8_t *tag = iv + iv_size;
    byte_buffer ciphertext =
        gcm_seal(stream, stream_length, key, iv, tag, kept_size ? p : nullptr, kept_size ? salt_at : 0);
    if (!ciphertext) return {};
    if (ciphertext.size()) copy_bytes(p + body_at, ciphertext.data(), ciphertext.size());
    return out;
}

byte_buffer encrypt_payload_keeping_header(const uint8_t *plaintext, uint64_t length, const char *password,
                                           encrypt_failure *why, uint64_t *kept) {
    encrypt_failure ignored;
    if (!why) why = &ignored;
    if (kept) *kept = 0;
    *why = encrypt_failure::empty_input;
    if (!plaintext || length == 0) return {};
    *why = encrypt_failure::no_password;
    if (!password || password[0] == '\0') return {};
    *why = encrypt_failure::too_large;
    if (length >= zlib_input_limit) return {};
    *why = encrypt_failure::cannot_compress;
    byte_buffer stream = payload_deflate(plaintext, length);
    if (!stream || stream.size() == 0) return {};
    // From here the stream is compressed plaintext: wipe it on every path.
    *why = encrypt_failure::crypto_failed;
    uint8_t salt[salt_size];
    const key_derivation how = derivation_for(password);
    aes_key key;
    if (RAND_bytes(salt, static_cast<int>(salt_size)) != 1 ||
        derive_key_as(how, key_purpose::file, password, salt, key.data()) != 0) {
        stream.wipe();
        return {};
    }
    if (stream.size() >= cipher_input_limit) *why = encrypt_failure::too_large;
    const header_span span = leading_comment(plaintext, length);
    byte_buffer file = seal_aes_file(stream.data(), stream.size(), salt, key.data(), how, plaintext, span);
    key.wipe();
    stream.wipe();
    if (!file) return {};
    if (kept) *kept = span.kept_size();
    *why = encrypt_failure::none;
    return file;
}

const char *encrypt_failure_text(encrypt_failure why) {
    switch (why) {
        case encrypt_failure::none: return "no failure";
        case encrypt_failure::empty_input: return "empty input";
        case encrypt_failure::too_large: return "too large to encrypt";
        case encrypt_failure::cannot_compress: return "cannot be compressed (out of memory, or too large)";
        case encrypt_failure::no_memory: return "out of memory";
        case encrypt_failure::crypto_failed: return "the random generator, key derivation or cipher failed";
        case encrypt_failure::no_password: return "keeping the header needs AES mode and a password";
    }
    return "unknown failure";
}

uint64_t encrypted_size_bound(uint64_t length) {
    // The scramble-mode header is shorter than the AES-mode ones, and all
    // carry one deflate call's output, which zlib bounds. The kept-header
    // form's text ends within the first 8 KiB.
    return kept_header_window + aes_fields_size + compressBound(static_cast<uLong>(length));
}

const char *decrypt_failure_text(decrypt_failure why) {
    switch (why) {
        case decrypt_failure::none: return "no failure";
        case decrypt_failure::damaged: return "damaged file";
        case decrypt_failure::no_password: return "no password is set";
        case decrypt_failure::wrong_password: return "wrong password or damaged file";
        case decrypt_failure::over_limit: return "larger than the memory allowed for it";
        case decrypt_failure::no_memory: return "out of memory";
    }
    return "unknown failure";
}

const char *payload_damage_text(payload_damage why) {
    switch (why) {
        case payload_damage::none: return "no damage";
        case payload_damage::header_cut_short: return "header is cut short";
        case payload_damage::too_short_for_aes: return "too short for an AES-mode file";
        case payload_damage::unknown_derivation: return "unknown key derivation (byte 11)";
        case payload_damage::unknown_layout: return "unknown layout (byte 12)";
        case payload_damage::kept_header_malformed: return "kept header is malformed";
    }
    return "unknown damage";
}

int detect_payload(const uint8_t *bytes, uint64_t length) {
    if (!bytes || length < magic_size) return -1;
    if (std::memcmp(bytes, magic_v3, magic_size) == 0) {
        return length < v3_header_size ? 0 : static_cast<int>(bytes[magic_size + 1]);
    }
    if (std::memcmp(bytes, magic_v2, magic_size) == 0) return 0;
    return -1;
}

payload_info describe_payload(const uint8_t *head, uint64_t head_length, uint64_t file_size) {
    payload_info info;
    const int mode = detect_payload(head, head_length);
    if (mode < 0) return info;
    const auto body_after = [&](uint64_t header) { return file_size > header ? file_size - header : 0; };
    if (std::memcmp(head, magic_v2, magic_size) == 0) {
        info.kind = payload_kind::v2;
        info.generation = 2;
        info.mode_byte = 0;
        info.body_size = body_after(magic_size);
        return info;
    }
    info.generation = 3;
    info.kind = payload_kind::v3_scramble;
    if (head_length < v3_header_size) {
        info.damage = payload_damage::header_cut_short;
        return info;
    }
    info.mode_byte = mode;
    if (mode == mode_aes) {
        info.kind = payload_kind::v3_aes;
        aes_parts parts;
        info.damage = parse_aes(head, head_length, file_size, info.derivation, parts);
        if (info.damage == payload_damage::none) {
            info.layout = parts.layout;
            info.kept_size = parts.kept_size;
            info.body_size = file_size - parts.body_at;
        }
        return info;
    }
    info.body_size = body_after(v3_header_size);
    return info;
}

byte_buffer decrypt_payload(const uint8_t *bytes, uint64_t length, const char *password, file_key_source derive,
                            void *context, output_limit *limit, decrypt_failure *why_out) {
    decrypt_failure why = decrypt_failure::damaged;
    byte_buffer plain = [&]() -> byte_buffer {
        if (!bytes || length < magic_size) return {};
        if (std::memcmp(bytes, magic_v2, magic_size) == 0) {
            return unscramble_and_inflate(bytes + magic_size, length - magic_size, limit, why);
        }
        if (std::memcmp(bytes, magic_v3, magic_size) != 0 || length < v3_header_size) return {};
        if (bytes[magic_size + 1] != mode_aes) {
            // Every mode byte other than 1 reads as scramble mode.
            return unscramble_and_inflate(bytes + v3_header_size, length - v3_header_size, limit, why);
        }

        // A file without ciphertext cannot hold a stream under any password,
        // nor can one whose key comes from a derivation no writer records,
        // or whose layout no writer gives.
        key_derivation how;
        aes_parts parts;
        if (parse_aes(bytes, length, length, how, parts) != payload_damage::none || length <= parts.body_at) return {};
        why = decrypt_failure::no_password;
        if (!password || password[0] == '\0') return {};
        why = decrypt_failure::wrong_password;
        aes_key key;
        const uint8_t *salt = bytes + parts.salt_at;
        const int derived = derive ? derive(context, how, password, salt, key.data())
                                   : derive_key_as(how, key_purpose::file, password, salt, key.data());
        if (derived != 0) return {};
        const bool kept = parts.layout == aes_layout::header_kept;
        byte_buffer stream = gcm_open(bytes + parts.body_at, length - parts.body_at, key.data(), bytes + parts.iv_at(),
                                      bytes + parts.tag_at(), kept ? bytes : nullptr, kept ? parts.salt_at : 0);
        key.wipe();
        if (!stream) return {};
        return inflate_and_wipe(stream, limit, why);
    }();
    if (plain) why = decrypt_failure::none;
    if (why_out) *why_out = why;
    return plain;
}

byte_buffer seal_blob(const uint8_t *plaintext, uint64_t length, const uint8_t key[key_size]) {
    if (!plaintext || length == 0 || !key) return {};
    byte_buffer stream = payload_deflate(plaintext, length);
    if (!stream || stream.size() == 0) return {};
    uint8_t salt_field[salt_size];
    if (RAND_bytes(salt_field, static_cast<int>(salt_size)) != 1) {
        stream.wipe();
        return {};
    }
    byte_buffer blob = seal_aes_file(stream.data(), stream.size(), salt_field, key, key_derivation::pbkdf2);
    stream.wipe();
    return blob;
}

byte_buffer open_blob(const uint8_t *blob, uint64_t length, const uint8_t key[key_size], output_limit *limit,
                      decrypt_failure *why_out) {
    decrypt_failure why = decrypt_failure::damaged;
    byte_buffer plain = [&]() -> byte_buffer {
        if (!blob || length < magic_size || std::memcmp(blob, magic_v3, magic_size) != 0 ||
            length < v3_header_size || blob[magic_size + 1] != mode_aes || length < aes_header_size || !key) {
            return {};
        }
        byte_buffer stream = gcm_open(blob + aes_header_size, length - aes_header_size, key, blob + iv_offset,
                                      blob + tag_offset);
        if (!stream) return {};
        if (stream.size() == 0) return {};
        return inflate_and_wipe(stream, limit, why);
    }();
    if (plain) why = decrypt_failure::none;
    if (why_out) *why_out = why;
    return plain;
}

}  // namespace zqvault
