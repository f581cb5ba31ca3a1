// libFuzzer target: decrypt_payload on arbitrary file bytes.
//
// No password is passed to a file recorded as PBKDF2: with one, every input
// that reaches AES mode costs a 100000-iteration PBKDF2 and cannot get past
// the tag anyway. A file recorded as HKDF costs one HMAC pair, so it is also
// tried under the machine key the seed corpus uses (fuzz_key below), which
// lets mutations of that seed reach the cipher and inflate through the
// derivation. The cipher and the inflate path behind it are fuzzed by
// codec_fuzz_open_blob with a fixed key. Run bounded with tests/fuzz/run.sh SECONDS codec_fuzz_decrypt_payload, or by hand:
//   codec_fuzz_decrypt_payload -max_total_time=60 WORK_CORPUS tests/fuzz/corpus/codec_decrypt_payload
#include <cstddef>
#include <cstdint>

#include "codec/codec.h"

namespace {
// The key line of the seed v3_aes_key (tests/fuzz/codec_make_corpus.py).
constexpr char fuzz_key[] = "zqvault-key1:000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace zqvault;
    if (detect_payload(data, size) == 1 && size > derivation_offset && data[derivation_offset] == 1) {
        decrypt_failure why = decrypt_failure::none;
        const byte_buffer keyed = decrypt_payload(data, size, fuzz_key, nullptr, nullptr, nullptr, &why);
        if (!keyed != (why != decrypt_failure::none)) __builtin_trap();
        if (keyed && size < aes_header_size) __builtin_trap();
    }
    const byte_buffer plain = decrypt_payload(data, size, nullptr);
    if (plain) {
        // Only a file detected as scramble mode (or generation 2) can decode
        // without a password.
        const int mode = detect_payload(data, size);
        if (mode < 0 || mode == 1) __builtin_trap();
    } else if (plain.size() != 0) {
        __builtin_trap();
    }
    return 0;
}
