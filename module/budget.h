// Plaintext that the module makes for a request (decrypted files, archive
// entries) is inflated outside the engine's allocator before it is copied
// in. It is bounded by what the request may still allocate under
// memory_limit, so that an inflation bomb meets the engine's own fatal error
// instead of exhausting the machine.
#pragma once

#include "codec/codec.h"
#include "module/compat.h"

namespace zqvault {

// What the request may still allocate, less a margin for the engine's own
// rounding of large blocks; unlimited when memory_limit is off.
inline output_limit request_budget() {
    output_limit l;
    const zend_long limit = PG(memory_limit);
    if (limit > 0) {
        const size_t margin = 4u << 20;
        const size_t used = zend_memory_usage(0) + margin;
        l.max_bytes = static_cast<size_t>(limit) > used ? static_cast<size_t>(limit) - used : 0;
    }
    return l;
}

// Asks the engine for a block that did not fit, so that it reports the
// exhausted memory_limit as it always does (a fatal error that ends the
// request). Call it only when nothing of the module's own memory is held.
// Returns only when the engine's allocator does not enforce the limit.
inline void exceed_budget() {
    const zend_long limit = PG(memory_limit);
    const size_t used = zend_memory_usage(0);
    if (limit <= 0 || static_cast<size_t>(limit) < used) return;
    efree(emalloc(static_cast<size_t>(limit) - used + 1));
}

}  // namespace zqvault
