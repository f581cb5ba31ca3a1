// Reading the files the tool is given, without ever blocking on one that is
// not a regular file: a FIFO would hang an open() until a writer comes, a
// device could be read forever.
#pragma once

#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#include "codec/buffer.h"

namespace zqvault::cli {

// "a FIFO (named pipe)", "a socket", "a character device", ... for what is
// not a regular file.
std::string file_kind(mode_t mode);

// Opens a regular file for reading: non-blocking first, then fstat, then the
// flag is cleared. Anything else (or, with no_follow, a link) is refused.
// `name` is looked up in the directory open as dir_fd (AT_FDCWD: a path as
// given). With `expected`, the file opened must be that one (same device and
// inode, as a walk or an earlier stat saw it), or it is refused as replaced.
// The descriptor and its stat, or -1 with `why` set.
int open_regular_at(int dir_fd, const char *name, bool no_follow, const struct stat *expected, struct stat *st,
                    std::string &why);
inline int open_regular(const char *path, bool no_follow, struct stat *st, std::string &why) {
    return open_regular_at(AT_FDCWD, path, no_follow, nullptr, st, why);
}

// The `size` bytes of an open file from where its offset is; a null buffer
// with `why` set on failure, also when the file ends sooner.
byte_buffer read_open_file(int fd, uint64_t size, std::string &why);

// Every byte of a regular file opened as above; a null buffer with `why`
// set on failure (an empty file gives a valid buffer of size 0).
byte_buffer read_regular_at(int dir_fd, const char *name, bool no_follow, const struct stat *expected,
                            std::string &why);
inline byte_buffer read_regular(const char *path, bool no_follow, std::string &why) {
    return read_regular_at(AT_FDCWD, path, no_follow, nullptr, why);
}

}  // namespace zqvault::cli
