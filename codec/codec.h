// Payload codec: zlib streams, the keyless scramble, PBKDF2, AES-256-GCM, the
// encrypted-file format (generations 2 and 3) and sealed archive blobs.
//
// Contract
// - Memory in, memory out. No files, no state between calls, no output of any
//   kind: every failure is a null byte_buffer (size 0) or -1.
// - Inputs are never changed, except by scramble(), which works in place.
// - Passwords are zero-terminated; their bytes up to the first zero byte are
//   used as they are. A null or empty password is "no password".
// - Derived keys are wiped (OPENSSL_cleanse) on every path after derivation;
//   so are temporaries that held plaintext (the stream before sealing, the
//   decrypted or unscrambled stream, inflate's chunk) before they are freed.
//   Growing the inflate output moves it to a new block and wipes the old
//   one, so no earlier copy is left in freed memory. The caller's key is
//   never copied or wiped.
// - A null key, salt, IV or tag pointer fails like any other bad input.
// - Limits: a payload of 4 GiB or more into (de)compression, or a stream of
//   2 GiB or more into the cipher, is refused with a null result. Just below
//   4 GiB, input that hardly compresses can fail as well: deflate's one call
//   has at most 4 GiB - 1 of output room.
//
// File layouts (all produced and accepted here only):
//   generation 2  "ZQ_ENC_V2" | body = scrambled zlib stream   (read only)
//   generation 3  "ZQ_ENC_V3" | version 3 | mode | 6 zero bytes
//     mode 0      header(17) | scrambled zlib stream
//     mode 1      header(17) | salt(16) | iv(12) | tag(16) | AES-256-GCM(stream)
//   sealed blob   as mode 1, key supplied by the caller, salt field random and
//                 unused by readers.
#pragma once

#include <cstdint>

#include "buffer.h"

namespace zqvault {

constexpr size_t key_size = 32;
constexpr size_t salt_size = 16;
constexpr size_t iv_size = 12;
constexpr size_t tag_size = 16;
constexpr int pbkdf2_iterations = 100000;
constexpr size_t magic_size = 9;
constexpr size_t v3_header_size = 17;
constexpr size_t aes_header_size = 61;
constexpr char magic_v2[] = "ZQ_ENC_V2";
constexpr char magic_v3[] = "ZQ_ENC_V3";

constexpr size_t inflate_chunk = 65536;
constexpr size_t inflate_initial_capacity = 262144;

using aes_key = secret_bytes<key_size>;

// The scramble mask bytes m0..m15. They belong to the file format: a scramble-mode
// file written with one table cannot be read with another, so these values
// never change:
//   m0..m7   3a c5 71 9e 24 db 68 f0
//   m8..m15  0d b2 47 8c e9 16 5f a3
// scramble(buf, L) replaces buf[i] by (NOT buf[i]) XOR m[(L - i) mod 16]: the
// mask counts from the end (the last byte uses m1), so writer and reader must
// scramble exactly the same span. Applying it twice restores the bytes.
extern const uint8_t scramble_table[16];

byte_buffer payload_deflate(const uint8_t *input, uint64_t length);
// A bound on the plaintext one call may produce, for callers whose memory is
// budgeted (a request's memory_limit): a stream that would inflate beyond
// max_bytes fails, and `exceeded` tells that this was the reason.
struct output_limit {
    uint64_t max_bytes = UINT64_MAX;
    bool exceeded = false;
};

byte_buffer payload_inflate(const uint8_t *stream, uint64_t length, output_limit *limit = nullptr);
void scramble(uint8_t *buffer, uint64_t length);
int random_salt(uint8_t salt[salt_size]);
int derive_key(const char *password, const uint8_t salt[salt_size], uint8_t key[key_size]);
byte_buffer gcm_seal(const uint8_t *plaintext, uint64_t length, const uint8_t key[key_size],
                     uint8_t iv[iv_size], uint8_t tag[tag_size]);
byte_buffer gcm_open(const uint8_t *ciphertext, uint64_t length, const uint8_t key[key_size],
                     const uint8_t iv[iv_size], const uint8_t tag[tag_size]);
byte_buffer encrypt_payload(const uint8_t *plaintext, uint64_t length, int use_aes, const char *password);
int detect_payload(const uint8_t *bytes, uint64_t length);
// Supplies the key of an AES-mode file in place of derive_key (for a cache of
// derived keys); same contract as derive_key.
using file_key_source = int (*)(void *context, const char *password, const uint8_t salt[salt_size],
                            uint8_t key[key_size]);
// Why decrypt_payload gave no plaintext, in the order the checks apply:
// - damaged: the bytes cannot be a complete encrypted file whatever the
//   password (truncated header, empty body, a stream that does not inflate);
// - no_password: an AES-mode file and a null or empty password;
// - wrong_password: an AES-mode file that does not authenticate under the
//   password (or whose key could not be derived);
// - over_limit: the plaintext would exceed the output_limit;
// - no_memory: the C heap refused a buffer.
enum class decrypt_failure { none, damaged, no_password, wrong_password, over_limit, no_memory };
byte_buffer decrypt_payload(const uint8_t *bytes, uint64_t length, const char *password,
                            file_key_source derive = nullptr, void *context = nullptr,
                            output_limit *limit = nullptr, decrypt_failure *why = nullptr);
byte_buffer seal_blob(const uint8_t *plaintext, uint64_t length, const uint8_t key[key_size]);
byte_buffer open_blob(const uint8_t *blob, uint64_t length, const uint8_t key[key_size],
                      output_limit *limit = nullptr);

}  // namespace zqvault
