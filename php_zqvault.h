/*
 * Shares the module entry, its pointer macro for static PHP builds, and the version text.
 */
#ifndef PHP_ZQVAULT_H
#define PHP_ZQVAULT_H

extern "C" {
#include "php.h"
}

extern zend_module_entry zqvault_module_entry;
#define phpext_zqvault_ptr &zqvault_module_entry

#include "zqvault_version.h"

#define PHP_ZQVAULT_VERSION ZQVAULT_VERSION

#endif
