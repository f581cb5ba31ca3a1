#include "codec/run_key.h"

#include <cstring>

namespace zqvault {

// A sealed blob is an AES-mode file whose salt field is random filler; with
// the run's salt in that field and the run's derivation in its byte it is exactly the file decrypt_payload reads
// with the password. Building on seal_blob keeps one writer of the layout.
byte_buffer encrypt_payload_with_key(const uint8_t *plaintext, uint64_t length, const uint8_t salt[salt_size],
                                     const uint8_t key[key_size], key_derivation how) {
    if (!plaintext || length == 0 || !salt || !key) return {};
    if (how != key_derivation::pbkdf2 && how != key_derivation::hkdf) return {};
    byte_buffer file = seal_blob(plaintext, length, key);
    if (!file || file.size() < aes_header_size) return {};
    std::memcpy(file.data() + v3_header_size, salt, salt_size);
    file.data()[derivation_offset] = static_cast<uint8_t>(how);
    return file;
}

}  // namespace zqvault
