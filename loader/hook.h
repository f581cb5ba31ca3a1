// The compile hook that loads encrypted source files, and the two helpers it
// shares with the encryption functions.
//
// compile_file_hook lets the engine open and read the file as it always does
// (include_path, the including script's directory, open_basedir, stream
// wrappers), then looks at the first bytes of what the engine read. Only a
// file that starts with an encrypted-file magic is touched: its buffer is
// replaced by the plaintext. Anything that cannot be decrypted passes through
// as stored. The hook never reports anything itself.
#pragma once

#include <cstdint>

#include "loader/file_util.h"
#include "module/compat.h"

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

}  // namespace zqvault
