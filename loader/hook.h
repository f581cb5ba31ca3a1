// The compile hook that loads encrypted source files, and the password
// choice it makes for each file.
//
// compile_file_hook lets the engine open the file as it always does
// (include_path, the including script's directory, open_basedir, stream
// wrappers) and reads its first nine bytes. A file without an encrypted-file
// magic goes on to the compilers behind the hook with those bytes handed back
// unread, so that they (the engine, phar for its own archives) read it as if
// the hook were not there. A file with a magic is read whole and its buffer
// replaced by the plaintext; one that cannot be decrypted is not compiled at
// all: the include throws an Error that names the file and the reason.
#pragma once

#include <cstdint>

#include "glue/compat.h"
#include "glue/state.h"

namespace zqvault {

void install_compile_hook();
void remove_compile_hook();

zend_op_array *compile_file_hook(zend_file_handle *handle, int type);

// The first password that is set: the thread's runtime password, then the
// zqvault.password directive, then the ZQVAULT_PASSWORD environment variable
// (read at this very call, into the thread's own copy, which stays valid
// until the next call on this thread). Null when none is set. Not to be
// freed.
const char *resolve_password();

// The loader's part of the per-thread record: its environment password copy
// and key memo are wiped and released.
void loader_release(loader_part &part) noexcept;

// Keys derived under the old runtime password need not outlive it.
void loader_password_changed(loader_part &part) noexcept;

}  // namespace zqvault
