// libFuzzer target: the plaintext form of a list of plain files, as a
// reader meets it once the list has opened under the tree's key. Whatever
// parses is in the one form a writer makes: serialized again it gives the
// same bytes, and every path is one a writer may list. Run bounded with
// tests/fuzz/run.sh SECONDS codec_fuzz_plain_list, or:
//   codec_fuzz_plain_list -max_total_time=60 WORK_CORPUS tests/fuzz/corpus/codec_plain_list
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/plain_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace zqvault;
    plain_list list;
    if (!list.parse(data, size)) {
        if (list.size() != 0) __builtin_trap();
        return 0;
    }
    const std::string again = list.serialize();
    if (again.size() != size || std::memcmp(again.data(), data, size) != 0) __builtin_trap();
    for (const auto &e : list.entries()) {
        if (!plain_list_path(e.path.data(), e.path.size())) __builtin_trap();
        if (!list.find(e.path.data(), e.path.size())) __builtin_trap();
    }
    return 0;
}
