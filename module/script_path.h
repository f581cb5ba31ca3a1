// Paths that scripts hand to the module's functions. The engine resolves a
// relative path against the request's working directory, which in
// thread-safe builds is kept by the engine and is not the process's (under a
// threaded server the process sits in "/"), and open_basedir judges the path
// so resolved. Whatever the module then opens must be that same path, or the
// check and the open would look at different files.
#pragma once

#include <cstring>

#include "glue/compat.h"

namespace zqvault {

enum class script_path { ok, unresolved, refused };

// The words for a path that could not be used; refused has had the engine's
// own warning already.
inline const char *script_path_text(script_path why) {
    switch (why) {
        case script_path::ok: return "no error";
        case script_path::unresolved: return "no absolute path can be made of it";
        case script_path::refused: return "outside open_basedir";
    }
    return "unknown error";
}

// Expands path into out (absolute, "." and ".." resolved, as the engine's
// own file functions do) and checks it against open_basedir. refused: the
// engine has raised its open_basedir warning. unresolved: no absolute path
// could be made (empty or too long, or no working directory).
inline script_path resolve_script_path(const char *path, char (&out)[MAXPATHLEN]) {
    if (!expand_filepath(path, out) || !IS_ABSOLUTE_PATH(out, strlen(out))) return script_path::unresolved;
    return php_check_open_basedir(out) == 0 ? script_path::ok : script_path::refused;
}

}  // namespace zqvault
