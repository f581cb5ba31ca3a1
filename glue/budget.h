// The request's memory budget for plaintext that the module makes outside
// the engine's allocator (decrypted files, archive entries): the largest
// block the engine could still hand out under memory_limit, so that an
// inflation bomb meets the engine's own fatal error instead of exhausting
// the machine. glue/engine_string.h is the one user.
#pragma once

#include "codec/codec.h"
#include "glue/compat.h"

namespace zqvault {

// The engine refuses a block when its heap would grow past memory_limit: it
// counts the memory it holds from the system (zend_memory_usage(1)), not what
// is in use (zend_memory_usage(0)). A block then either fits in room the heap
// already holds (free pages of its chunks, at most one chunk's worth for one
// block) or needs new memory, which the limit caps. `overhead` is what the
// copy adds to the plaintext (padding, a string header). Unlimited when
// memory_limit is off or the engine's allocator is not in use (then nothing
// enforces the limit).
inline output_limit request_budget(size_t overhead) {
    output_limit l;
    const zend_long limit = PG(memory_limit);
    if (limit <= 0 || !is_zend_mm()) return l;
    const size_t real = zend_memory_usage(1);
    const size_t used = zend_memory_usage(0);
    const size_t fresh = static_cast<size_t>(limit) > real ? static_cast<size_t>(limit) - real : 0;
    const size_t held = real > used ? real - used : 0;
    const size_t in_heap = held < ZEND_MM_MAX_LARGE_SIZE ? held : ZEND_MM_MAX_LARGE_SIZE;
    const size_t room = fresh > in_heap ? fresh : in_heap;
    // Blocks beyond one chunk are whole pages.
    const size_t need = overhead + 4096;
    l.max_bytes = room > need ? room - need : 0;
    return l;
}

// Asks the engine for a block that cannot fit, so that it reports the
// exhausted memory_limit as it always does (a fatal error that ends the
// request). The heap never holds less than what is in use, so more than the
// limit less the use always fails. Some engines (Debian's 8.2.37) report the
// error, let the block through and end the request at a later check; the
// request ends here then. Call it only when nothing of the module's own
// memory is held. Returns only when memory_limit is off.
inline void exceed_budget() {
    const zend_long limit = PG(memory_limit);
    if (limit <= 0) return;
    const size_t used = zend_memory_usage(0);
    const size_t ask = static_cast<size_t>(limit) > used ? static_cast<size_t>(limit) - used + 1 : 1;
    efree(emalloc(ask));
    const zend_string *last = PG(last_error_message);
    if (!(PG(last_error_type) & E_ERROR) || !last ||
        strncmp(ZSTR_VAL(last), "Allowed memory size", sizeof("Allowed memory size") - 1) != 0) {
        zend_error_noreturn(E_ERROR, "Allowed memory size of " ZEND_LONG_FMT " bytes exhausted (tried to allocate %zu bytes)",
                            limit, ask);
    }
    zend_bailout();
}

}  // namespace zqvault
