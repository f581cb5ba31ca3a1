// A whole file in, a whole buffer out: the reads and writes that take or
// give every byte at once. Engine-free, no state.
#pragma once

#include <cstdint>

#include "codec/buffer.h"

namespace zqvault {

// Every byte of the named file, or a null buffer when it cannot be opened,
// sized, allocated for or read in full. An empty file gives a valid buffer of
// size 0. Through stdio, following links and waiting on a FIFO: for a path
// its caller made; one that someone else may change is opened with
// open_regular_file() (files/regular.h).
byte_buffer read_whole_file(const char *name);

// Writes all n bytes to fd, in pieces the kernel accepts, retrying on EINTR.
bool write_all(int fd, const uint8_t *p, uint64_t n);

}  // namespace zqvault
