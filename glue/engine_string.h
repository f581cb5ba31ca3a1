// The one way plaintext that the module makes for a request (a decrypted
// file, an archive entry) reaches the engine: produced outside the engine's
// allocator under the request's budget, copied into engine memory, and the
// module's copy wiped and freed before anything that may end the request
// runs. The copy's allocation may itself end the request (memory_limit);
// that bailout is held until the module's copy is gone and then passed on,
// so a request that ends here leaves no plaintext of the module's behind.
#pragma once

#include <utility>

#include "codec/buffer.h"
#include "codec/codec.h"
#include "glue/budget.h"
#include "glue/compat.h"

namespace zqvault {

// What a zend_string adds to its bytes.
constexpr size_t engine_string_overhead = _ZSTR_HEADER_SIZE + 1;

namespace detail {

// produce(output_limit *) gives the plaintext or a null buffer; copy(plain,
// bailed) makes the engine's copy, or null with `bailed` set when the
// engine's allocation bailed out.
template <class Out, class Produce, class Copy>
Out *engine_copy_of(size_t overhead, Produce &&produce, Copy &&copy) {
    output_limit budget = request_budget(overhead);
    Out *out = nullptr;
    bool bailed = false;
    {
        byte_buffer plain = std::forward<Produce>(produce)(&budget);
        if (plain) out = copy(static_cast<const byte_buffer &>(plain), bailed);
        plain.wipe();
    }
    // Nothing of the module's own is alive here: the request may end.
    if (bailed) zend_bailout();
    if (budget.exceeded) exceed_budget();
    return out;
}

}  // namespace detail

// Engine memory of n bytes and `padding` more, or null with `bailed` set
// when the allocation ended the request: that bailout is stopped here so
// that the caller can wipe and release its plaintext first.
inline char *engine_alloc_guarded(size_t n, size_t padding, bool &bailed) {
    char *volatile p = nullptr;
    bailed = false;
    zend_try {
        p = static_cast<char *>(safe_emalloc(1, n, padding));
    } zend_catch {
        bailed = true;
    } zend_end_try();
    return p;
}

inline zend_string *engine_string_alloc_guarded(size_t n, bool &bailed) {
    zend_string *volatile s = nullptr;
    bailed = false;
    zend_try {
        s = zend_string_alloc(n, 0);
    } zend_catch {
        bailed = true;
    } zend_end_try();
    return s;
}

// The plaintext as a new engine string, or null when produce() failed (or
// went over the budget with memory_limit off). Over the budget with a
// memory_limit the request ends in the engine's memory error.
template <class Produce>
zend_string *engine_string_from(Produce &&produce) {
    return detail::engine_copy_of<zend_string>(
        engine_string_overhead, std::forward<Produce>(produce), [](const byte_buffer &plain, bool &bailed) {
            const size_t n = static_cast<size_t>(plain.size());
            zend_string *s = engine_string_alloc_guarded(n, bailed);
            if (!s) return s;
            copy_bytes(ZSTR_VAL(s), plain.data(), n);
            ZSTR_VAL(s)[n] = '\0';
            return s;
        });
}

// The same as a block of engine memory (efree) followed by `padding` zero
// bytes, as a compiler reads a file's buffer; *len is the plaintext's length.
template <class Produce>
char *engine_buffer_from(size_t padding, Produce &&produce, size_t *len) {
    return detail::engine_copy_of<char>(
        padding, std::forward<Produce>(produce), [padding, len](const byte_buffer &plain, bool &bailed) {
            const size_t n = static_cast<size_t>(plain.size());
            char *p = engine_alloc_guarded(n, padding, bailed);
            if (!p) return p;
            copy_bytes(p, plain.data(), n);
            memset(p + n, 0, padding);
            *len = n;
            return p;
        });
}

}  // namespace zqvault
