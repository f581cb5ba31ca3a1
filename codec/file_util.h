// Whole-file reads and crash-safe replacement of a file. Engine-free: used by
// the encryption function and by the command-line tool.
#pragma once

#include <cstdint>

#include "codec/buffer.h"

namespace zqvault {

// Every byte of the named file, or a null buffer when it cannot be opened,
// sized, allocated for or read in full. An empty file gives a valid buffer of
// size 0.
byte_buffer read_whole_file(const char *name);

// Writes all n bytes to fd, in pieces the kernel accepts, retrying on EINTR.
bool write_all(int fd, const uint8_t *p, uint64_t n);

enum class replace_result { ok, cannot_create, write_error };

// Writes the bytes to a new temporary file in dest's directory, syncs it and
// renames it over dest, so dest is either left exactly as it was or holds all
// of the bytes, also after a crash. An existing dest keeps its permission
// bits; a new one gets 0666 under the umask. cannot_create: the directory
// cannot take the temporary file. write_error: writing, syncing or renaming
// failed (the temporary file is removed).
replace_result replace_file(const char *dest, const uint8_t *bytes, uint64_t length);

}  // namespace zqvault
