// libFuzzer target: decrypt_payload on arbitrary file bytes.
//
// No password is passed: with one, every input that reaches AES mode costs a
// 100000-iteration PBKDF2 and cannot get past the tag anyway. The cipher and
// the inflate path behind it are fuzzed by codec_fuzz_open_blob with a fixed
// key. Run bounded with tests/fuzz/run.sh SECONDS codec_fuzz_decrypt_payload, or by hand:
//   codec_fuzz_decrypt_payload -max_total_time=60 WORK_CORPUS tests/fuzz/corpus/codec_decrypt_payload
#include <cstddef>
#include <cstdint>

#include "codec/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace zqvault;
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
