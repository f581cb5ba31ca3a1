// Everything that differs between the engine versions and variants zqvault
// builds against (8.2 and 8.5, thread-safe and not) lives here, so that the
// rest of the glue reads the same for all of them.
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

// The directory record's name field; 8.5 adds a type byte after it, which
// listings leave 0.
#define ZQ_DIRENT_NAME_SIZE (sizeof(((php_stream_dirent *)0)->d_name))

// The per-thread record is reached through the engine's thread-local slot in
// thread-safe builds; in other builds the same record exists once.
#ifdef ZTS
ZEND_TSRMLS_CACHE_EXTERN()
#define ZQ_STATE_SLOT(type, id) TSRMG_BULK_STATIC(id, type *)
#define ZQ_INI_STATE_ADDR(id, global) (reinterpret_cast<void *>(&(id)))
#define ZQ_THREAD_SAFETY_TEXT "enabled (ZTS)"
#else
#define ZQ_INI_STATE_ADDR(id, global) (reinterpret_cast<void *>(&(global)))
#define ZQ_THREAD_SAFETY_TEXT "disabled (NTS)"
#endif
