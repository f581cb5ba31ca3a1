// parse_index on arbitrary plaintext; what it accepts must survive a round
// trip through serialize_index unchanged.
#include "archive/format.h"

using namespace zqvault;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    entry_list list;
    if (parse_index(data, size, &list) != 0) return 0;
    byte_buffer s = serialize_index(list.first());
    // An accepted index with no entries must still serialize to a non-null buffer.
    if (!s) __builtin_trap();
    entry_list again;
    if (parse_index(s.data(), s.size(), &again) != 0) __builtin_trap();
    const zqarc_entry *a = list.first(), *b = again.first();
    // Lockstep, so order counts as well as content. Comparing what find returns also covers a
    // repeated name: both lists must resolve it to the same offset.
    for (; a && b; a = a->next, b = b->next)
        if (a->name != b->name || a->offset != b->offset || a->flags != b->flags || a->mtime != b->mtime ||
            a->size != b->size || list.find(a->name)->offset != again.find(b->name)->offset)
            __builtin_trap();
    // The loop ends with the shorter list; three entries against two leaves a on the third and
    // traps here.
    if (a || b) __builtin_trap();
    return 0;
}
