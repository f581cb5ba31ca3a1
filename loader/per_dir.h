// Directives that name code for the engine to compile (auto_prepend_file,
// auto_append_file, include_path) may be set per directory: FPM's and CGI's
// .user.ini, Apache's php_value in .htaccess. Such a file can be planted in a
// tree under zqvault.require_encrypted like any other, so a value from one of
// them must not lead the engine to code that the rule would refuse.
//
// Their update handlers are wrapped once at start-up to record, per thread,
// whether the value in force came from a per-directory file (the engine's
// ZEND_INI_STAGE_HTACCESS); the engine's restore at the end of the request
// clears it. A script's own ini_set() of include_path keeps it (the value may
// still carry the per-directory part).
#pragma once

#include "glue/compat.h"

namespace zqvault {

// Wraps the directives' update handlers; before any thread copies the table.
void per_dir_startup();
// Gives the calling thread's table its handlers back (module shutdown).
void per_dir_shutdown();

// Whether a file about to be compiled is to be judged as lying under the list
// because a per-directory value led to it: the request's auto_prepend_file or
// auto_append_file (compiled with no code running, by the directive's name)
// or, while include_path is per-directory, a name found along it
// (`searched`), in a request whose main script lies under the list.
bool per_dir_under_rule(const zend_file_handle *handle, bool searched);

}  // namespace zqvault
