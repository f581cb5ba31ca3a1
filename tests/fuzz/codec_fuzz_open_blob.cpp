// libFuzzer target: open_blob under a fixed key. The seed corpus holds blobs
// sealed under that key, so mutations of the header and salt field still
// authenticate and reach the inflate step; a decoded blob must seal and open
// again to the same bytes. Run bounded with tests/fuzz/run.sh SECONDS codec_fuzz_open_blob, or:
//   codec_fuzz_open_blob -max_total_time=60 WORK_CORPUS tests/fuzz/corpus/codec_open_blob
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace zqvault;
    uint8_t key[key_size];
    for (size_t i = 0; i < key_size; ++i) key[i] = static_cast<uint8_t>(i);
    const byte_buffer plain = open_blob(data, size, key);
    if (!plain) {
        if (plain.size() != 0) __builtin_trap();
        return 0;
    }
    if (plain.size() == 0 || plain.size() > (1u << 20)) return 0;
    const byte_buffer again = seal_blob(plain.data(), plain.size(), key);
    const byte_buffer back = open_blob(again.data(), again.size(), key);
    if (!back || back.size() != plain.size() || std::memcmp(back.data(), plain.data(), plain.size()) != 0) {
        __builtin_trap();
    }
    return 0;
}
