#include "codec/encrypt_with_key.h"

#include <cstring>

namespace zqvault {

// The file's one writer (seal_aes_file), under the caller's key: with the
// run's salt in the salt field and the run's derivation in its byte it is
// exactly the file decrypt_payload reads with the password.
byte_buffer encrypt_payload_with_key(const uint8_t *plaintext, uint64_t length, const uint8_t salt[salt_size],
                                     const uint8_t key[key_size], key_derivation how, bool keep_header,
                                     uint64_t *kept) {
    if (kept) *kept = 0;
    if (!plaintext || length == 0 || !salt || !key) return {};
    if (how != key_derivation::pbkdf2 && how != key_derivation::hkdf) return {};
    const header_span span = keep_header ? leading_comment(plaintext, length) : header_span{};
    byte_buffer stream = payload_deflate(plaintext, length);
    if (!stream || stream.size() == 0) return {};
    byte_buffer file = seal_aes_file(stream.data(), stream.size(), salt, key, how, plaintext, span);
    stream.wipe();
    if (file && kept) *kept = span.kept_size();
    return file;
}

}  // namespace zqvault
