// libFuzzer target: the kept-header form. The input is read two ways:
// - as a PHP source: what leading_comment() keeps is a prefix of it that
//   ends a line within the window, and the kept-header file made of it under
//   a machine key (one HKDF, so every input reaches the cipher) carries that
//   text where the layout says and decrypts back to the input;
// - as a stored file: describe_payload and decrypt_payload agree on the
//   layout (a file that decrypts under the key has no damage, and its kept
//   text stands on lines of its own).
// Run bounded with tests/fuzz/run.sh SECONDS codec_fuzz_kept_header.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/codec.h"
#include "codec/encrypt_with_key.h"

namespace {
// The key line of the seeds (tests/fuzz/codec_make_corpus.py).
constexpr char fuzz_key[] = "zqvault-key1:000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const uint8_t fuzz_salt[zqvault::salt_size] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};

void as_source(const uint8_t *data, size_t size) {
    using namespace zqvault;
    const header_span span = leading_comment(data, size);
    const uint64_t kept = span.kept_size();
    if (span.length > size || kept > kept_text_max) __builtin_trap();
    if (span.length == 0 && span.add_newline) __builtin_trap();
    if (kept && !span.add_newline && data[span.length - 1] != '\n') __builtin_trap();
    if (size == 0) return;
    static aes_key key;
    static const bool derived =
        derive_key_as(key_derivation::hkdf, key_purpose::file, fuzz_key, fuzz_salt, key.data()) == 0;
    if (!derived) __builtin_trap();
    uint64_t recorded = 0;
    const byte_buffer file =
        encrypt_payload_with_key(data, size, fuzz_salt, key.data(), key_derivation::hkdf, true, &recorded);
    if (!file || recorded != kept) __builtin_trap();
    const payload_info info = describe_payload(file.data(), file.size(), file.size());
    if (info.damage != payload_damage::none || info.kept_size != kept ||
        (info.layout == aes_layout::header_kept) != (kept != 0))
        __builtin_trap();
    if (kept && (std::memcmp(file.data() + kept_text_offset, data, span.length) != 0 ||
                 file.data()[kept_text_offset + kept - 1] != '\n'))
        __builtin_trap();
    const byte_buffer back = decrypt_payload(file.data(), file.size(), fuzz_key);
    if (!back || back.size() != size || std::memcmp(back.data(), data, size) != 0) __builtin_trap();
}

void as_file(const uint8_t *data, size_t size) {
    using namespace zqvault;
    if (detect_payload(data, size) != 1 || size <= layout_offset) return;
    const payload_info info = describe_payload(data, size, size);
    decrypt_failure why = decrypt_failure::none;
    const byte_buffer plain = decrypt_payload(data, size, data[derivation_offset] == 1 ? fuzz_key : nullptr,
                                              nullptr, nullptr, nullptr, &why);
    if (!plain != (why != decrypt_failure::none)) __builtin_trap();
    // What describe calls damaged never gets as far as a password.
    if (info.damage != payload_damage::none && why != decrypt_failure::damaged) __builtin_trap();
    if (!plain) return;
    if (info.damage != payload_damage::none) __builtin_trap();
    if (info.layout == aes_layout::header_kept &&
        (data[v3_header_size] != '\n' || data[kept_text_offset + info.kept_size - 1] != '\n' ||
         kept_text_offset + info.kept_size > kept_header_window))
        __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    as_source(data, size);
    as_file(data, size);
    return 0;
}
