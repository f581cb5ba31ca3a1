#include "codec/run_key.h"

#include <cstring>

namespace zqvault {

// A sealed blob is an AES-mode file whose salt field is random filler; with
// the run's salt in that field it is exactly the file decrypt_payload reads
// with the password. Building on seal_blob keeps one writer of the layout.
byte_buffer encrypt_payload_with_key(const uint8_t *plaintext, uint64_t length, const uint8_t salt[salt_size],
                                     const uint8_t key[key_size]) {
    if (!plaintext || length == 0 || !salt || !key) return {};
    byte_buffer file = seal_blob(plaintext, length, key);
    if (!file || file.size() < aes_header_size) return {};
    std::memcpy(file.data() + v3_header_size, salt, salt_size);
    return file;
}

}  // namespace zqvault
