// Reading the files the tool is given, without ever blocking on one that is
// not a regular file: a FIFO would hang an open() until a writer comes, a
// device could be read forever.
#pragma once

#include <string>

#include <sys/stat.h>

#include "codec/buffer.h"

namespace zqvault::cli {

// "a FIFO (named pipe)", "a socket", "a character device", ... for what is
// not a regular file.
std::string file_kind(mode_t mode);

// Opens a regular file for reading: non-blocking first, then fstat, then the
// flag is cleared. Anything else (or, with no_follow, a link) is refused.
// The descriptor and its stat, or -1 with `why` set.
int open_regular(const char *path, bool no_follow, struct stat *st, std::string &why);

// Every byte of a regular file opened as above; a null buffer with `why`
// set on failure (an empty file gives a valid buffer of size 0).
byte_buffer read_regular(const char *path, bool no_follow, std::string &why);

}  // namespace zqvault::cli
