// libFuzzer target: payload_inflate on arbitrary streams. Whatever inflates
// must deflate and inflate back to the same bytes. Run bounded with
// tests/fuzz/run.sh SECONDS codec_fuzz_payload_inflate, or:
//   codec_fuzz_payload_inflate -max_total_time=60 WORK_CORPUS tests/fuzz/corpus/codec_payload_inflate
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace zqvault;
    const byte_buffer plain = payload_inflate(data, size);
    if (!plain) {
        if (plain.size() != 0) __builtin_trap();
        return 0;
    }
    if (plain.size() == 0 || plain.size() > (4u << 20)) return 0;
    const byte_buffer stream = payload_deflate(plain.data(), plain.size());
    const byte_buffer back = payload_inflate(stream.data(), stream.size());
    if (!back || back.size() != plain.size() || std::memcmp(back.data(), plain.data(), plain.size()) != 0) {
        __builtin_trap();
    }
    return 0;
}
