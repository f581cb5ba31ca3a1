// The exception boundary: how C++ code runs where the engine calls it.
//
// Two rules hold wherever C++ meets the engine:
// - No exception leaves a glue entry point. The engine is C: an exception
//   that reached its frames would end the process. Every script function
//   (ZQ_FUNCTION), every stream and wrapper operation (ZQ_ENTRY) and the
//   compile hook run their body through at_boundary(), which catches
//   everything; out of memory becomes the engine's own fatal error, raised
//   only after the handler has finished, so that the exception is gone
//   first. The other callbacks (the key callback that the core calls from
//   code that lets nothing through, the compile hook's stream readers, the
//   per-thread record's release) are noexcept: they run nothing that
//   throws, or catch it themselves.
// - No C++ owner of a secret or of plaintext is alive across a call that may
//   bail out (a fatal error, memory_limit, a script's exit): the engine
//   leaves by longjmp, which runs no destructor. Such owners live in an inner
//   scope that ends before the call, or the call is made under zend_try and
//   its bailout passed on once they are gone (glue/engine_string.h).
#pragma once

#include <new>

#include "glue/compat.h"

namespace zqvault {

// The engine's fatal error for what an exception at the boundary means.
[[noreturn]] inline void fail_at_boundary(bool out_of_memory) {
    if (out_of_memory)
        zend_error_noreturn(E_ERROR, "Out of memory (allocated %zu bytes) in zqvault", zend_memory_usage(1));
    zend_error_noreturn(E_ERROR, "zqvault: internal error");
}

// Runs body() and gives its result; an exception that escapes it ends the
// request in the engine's fatal error instead of reaching the engine.
template <class F>
auto at_boundary(F &&body) -> decltype(body()) {
    bool out_of_memory = false;
    try {
        return body();
    } catch (const std::bad_alloc &) {
        out_of_memory = true;
    } catch (...) {
    }
    fail_at_boundary(out_of_memory);
}

// A function the engine calls (a stream or wrapper operation), run through
// at_boundary: ZQ_ENTRY(f) has f's signature.
template <auto F>
struct boundary_entry;
template <class R, class... A, R (*F)(A...)>
struct boundary_entry<F> {
    static R call(A... a) {
        return at_boundary([&]() -> R { return F(a...); });
    }
};

}  // namespace zqvault

#define ZQ_ENTRY(f) (&zqvault::boundary_entry<&f>::call)

// Defines a script function whose body runs through at_boundary; the body
// reads as a ZEND_FUNCTION's (its RETURN_ macros and parameter parsing).
#define ZQ_FUNCTION(name)                                                                   \
    static void zq_body_##name(INTERNAL_FUNCTION_PARAMETERS);                               \
    ZEND_FUNCTION(name) {                                                                   \
        zqvault::at_boundary([&] { zq_body_##name(INTERNAL_FUNCTION_PARAM_PASSTHRU); });    \
    }                                                                                       \
    static void zq_body_##name(INTERNAL_FUNCTION_PARAMETERS)
