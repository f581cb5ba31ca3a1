// What differs between the engines zqvault builds against (8.2 to 8.5,
// thread-safe and not), in one place, so that the rest of the glue reads the
// same for all of them: the engine headers every glue file needs, feature
// macros, where per-thread storage lives, the shim for the generated
// arginfo, and the one call the glue makes that only Linux has. Nothing else
// belongs here.
#pragma once

#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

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

// Keeps other processes of the same user out of this one: no ptrace attach,
// no /proc/PID/mem, no core dump (Linux's "dumpable" flag, as ssh-agent
// clears it). 0 on success; elsewhere there is no such flag to clear.
#ifdef __linux__
#include <sys/prctl.h>
inline int zq_make_undumpable() { return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }
#else
inline int zq_make_undumpable() { return 0; }
#endif

// The directory record's name field; 8.5 adds a type byte after it, which
// listings leave 0.
#define ZQ_DIRENT_NAME_SIZE (sizeof(((php_stream_dirent *)0)->d_name))

// Where a per-thread block of type T lives: one slot of the engine's
// thread-local storage in thread-safe builds, null-filled on each thread
// and handed to `at_thread_end` when the thread ends; in other builds one
// block, null-filled once. get() is the calling thread's block; ini_base()
// is what an INI entry's update handler takes to find the field it writes
// (with the field's offset in the block). glue/state.h builds the module's
// per-thread record on it.
#ifdef ZTS
#define ZQ_THREAD_SAFETY_TEXT "enabled (ZTS)"
ZEND_TSRMLS_CACHE_EXTERN()

template <class T>
struct thread_slot {
    static inline int id;
    static inline void (*at_thread_end)(T &) noexcept;

    static T &get() { return *TSRMG_BULK_STATIC(id, T *); }
    static constexpr void *ini_base() { return &id; }
    // Runs once the engine has set up its storage, which is where this
    // library's copy of the thread-local cache is refreshed.
    static void allocate(void (*end)(T &) noexcept) {
        at_thread_end = end;
        ZEND_TSRMLS_CACHE_UPDATE();
        ts_allocate_id(&id, sizeof(T), construct, destruct);
    }
    // The engine unloads the library after this: the slot must not keep a
    // destructor pointing into it. Freeing it hands every thread's block
    // to at_thread_end now.
    static void free() { ts_free_id(id); }

private:
    static void construct(void *p) {
        ZEND_TSRMLS_CACHE_UPDATE();
        memset(p, 0, sizeof(T));
    }
    static void destruct(void *p) { at_thread_end(*static_cast<T *>(p)); }
};
#else
#define ZQ_THREAD_SAFETY_TEXT "disabled (NTS)"

template <class T>
struct thread_slot {
    static inline T block;

    static T &get() { return block; }
    static constexpr void *ini_base() { return &block; }
    // No thread ends before the process: the block's owner releases it.
    static void allocate(void (*)(T &) noexcept) { memset(&block, 0, sizeof(T)); }
    static void free() {}
};
#endif
