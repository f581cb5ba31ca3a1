// Writing a file below a directory without ever leaving it.
//
// Extraction takes entry names from an archive that may come from anyone. A
// name check alone is not enough: a symbolic link already present in the
// target (say "assets -> /etc") would carry "assets/passwd" outside. So every
// directory on the way is opened relative to its parent with O_NOFOLLOW, and
// the file is renamed into place inside the last of them; a link at the
// final name is replaced, never written through.
#pragma once

#include <cstdint>
#include <string>

#include <sys/types.h>

namespace zqvault::cli {

// Writes `bytes` to `name` (already judged safe by unsafe_name_reason) below
// the directory open as `root_fd`, creating missing directories, atomically
// and durably. The file gets `mode` and the modification time `mtime`. On
// failure sets `why` and returns false; the target is then unchanged.
bool write_beneath(int root_fd, const std::string &name, const uint8_t *bytes, uint64_t length, mode_t mode,
                   int64_t mtime, std::string &why);

}  // namespace zqvault::cli
