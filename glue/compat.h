// The floor of the engine glue (loader/, wrapper/, module/ stand on it).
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
//
// Everything that differs between the engine versions and variants zqvault
// builds against (8.2 to 8.5, thread-safe and not) lives here too, so that
// the rest of the glue reads the same for all of them.
#pragma once

#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include <new>

extern "C" {
#include "php.h"
#include "zend_stream.h"
#include "main/php_streams.h"
#include "zend_attributes.h"
}

// The start-up code that the engine's stub generator writes into
// zqvault_arginfo.h hands the void * of a function-table lookup straight to
// a zend_function * parameter, which C accepts and C++ does not.
inline zend_attribute *zend_add_parameter_attribute(void *func, uint32_t offset, zend_string *name, uint32_t argc) {
    return zend_add_parameter_attribute(static_cast<zend_function *>(func), offset, name, argc);
}

// Whether an allocation has gone over memory_limit with the engine's error
// still to come. Some engines (the 8.4 series as Debian builds it) let such
// an allocation succeed and raise the error once the function has returned;
// a function must then not act on what it allocated.
#ifdef ZEND_HAS_OOM
#define ZQ_MEMORY_LIMIT_PENDING() ZEND_HAS_OOM()
#else
#define ZQ_MEMORY_LIMIT_PENDING() false
#endif

// Bytes of zero padding the scanner reads past the end of a buffer that a
// compiler hook supplies in a file handle.
#ifdef ZEND_MMAP_AHEAD
#define ZQ_SCANNER_PADDING ZEND_MMAP_AHEAD
#else
#define ZQ_SCANNER_PADDING 32
#endif

// The directory record's name field; 8.5 adds a type byte after it, which
// listings leave 0.
#define ZQ_DIRENT_NAME_SIZE (sizeof(((php_stream_dirent *)0)->d_name))

// A per-thread record of type T: one slot of the engine's thread-local
// storage in thread-safe builds, created null-filled on each thread and
// handed to `release` when the thread ends; in other builds the same record
// exists once. get() is the calling thread's record; ini_base() is what an
// INI entry's update handler takes to find the field it writes (with the
// field's offset in the record).
#ifdef ZTS
#define ZQ_THREAD_SAFETY_TEXT "enabled (ZTS)"
ZEND_TSRMLS_CACHE_EXTERN()

template <class T>
struct thread_record {
    static inline int id;
    static inline void (*release)(T &) noexcept;

    static T &get() { return *TSRMG_BULK_STATIC(id, T *); }
    static constexpr void *ini_base() { return &id; }
    // Runs on each new thread once the engine has set up its storage, which
    // is where this library's copy of the thread-local cache is refreshed.
    static void start(void (*r)(T &) noexcept) {
        release = r;
        ZEND_TSRMLS_CACHE_UPDATE();
        ts_allocate_id(&id, sizeof(T), construct, destruct);
    }
    // The engine unloads the library after this: the slot must not keep a
    // destructor pointing into it. Freeing it releases the other threads'
    // records now, the same way.
    static void stop() {
        release(get());
        ts_free_id(id);
    }

private:
    static void construct(void *p) {
        ZEND_TSRMLS_CACHE_UPDATE();
        memset(p, 0, sizeof(T));
    }
    // A thread that ends takes nothing of the record with it.
    static void destruct(void *p) { release(*static_cast<T *>(p)); }
};
#else
#define ZQ_THREAD_SAFETY_TEXT "disabled (NTS)"

template <class T>
struct thread_record {
    static inline T record;
    static inline void (*release)(T &) noexcept;

    static T &get() { return record; }
    static constexpr void *ini_base() { return &record; }
    static void start(void (*r)(T &) noexcept) {
        release = r;
        memset(&record, 0, sizeof(T));
    }
    static void stop() { release(record); }
};
#endif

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
