// The compile hook that loads encrypted source files (the passwords it
// decrypts them under are loader/password.h's).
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

#include "glue/compat.h"

namespace zqvault {

void install_compile_hook();
// Puts the gate of zqvault.require_encrypted in front of whatever compiler
// post-startup installs over the hook (opcache); called once, by module
// start-up, after install_compile_hook().
void install_cache_gate(const char *version);
void remove_compile_hook();

zend_op_array *compile_file_hook(zend_file_handle *handle, int type);

}  // namespace zqvault
