#include "codec/run_key.h"

#include <cstring>

namespace zqvault {

// A sealed blob is an AES-mode file whose salt field is random filler; with
// the run's salt in that field and the run's derivation in its byte it is exactly the file decrypt_payload reads
// with the password. Building on seal_blob keeps one writer of the layout.
byte_buffer encrypt_payload_with_key(const uint8_t *plaintext, uint64_t length, const uint8_t salt[salt_size],
                                     const uint8_t key[key_size], key_derivation how, bool keep_header,
                                     uint64_t *kept) {
    if (kept) *kept = 0;
    if (!plaintext || length == 0 || !salt || !key) return {};
    if (how != key_derivation::pbkdf2 && how != key_derivation::hkdf) return {};
    if (keep_header) {
        // The kept text is authenticated with the header that records the
        // salt and derivation, so this form is sealed whole in one writer.
        const header_span span = leading_comment(plaintext, length);
        byte_buffer stream = payload_deflate(plaintext, length);
        if (!stream || stream.size() == 0) return {};
        byte_buffer file = seal_aes_file(stream.data(), stream.size(), salt, key, how, plaintext, span);
        stream.wipe();
        if (file && kept) *kept = span.kept_size();
        return file;
    }
    byte_buffer file = seal_blob(plaintext, length, key);
    if (!file || file.size() < aes_header_size) return {};
    std::memcpy(file.data() + v3_header_size, salt, salt_size);
    file.data()[derivation_offset] = static_cast<uint8_t>(how);
    return file;
}

}  // namespace zqvault
