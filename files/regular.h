// Opening what must be a regular file, never waiting on what else its name
// may lead to by now. Whoever may write to a directory on the way can put a
// FIFO there (an open() for reading blocks until a writer comes), a device
// (read forever, or whatever its driver does on open) or a terminal (which
// would become the process's controlling one). So the open never blocks
// (O_NONBLOCK), never takes a terminal (O_NOCTTY), is not inherited by a
// child (O_CLOEXEC), and the descriptor is kept only when fstat() says it is
// a regular file: the file that was opened is judged, not a name looked up
// again.
//
// The core's, the module's and the tool's readers of a path that someone
// else may change open it this way, and each words a refusal its own way;
// the reason here is only named.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include "files/identity.h"

namespace zqvault {

enum class regular_refusal {
    none,
    cannot_open,   // openat() failed; `error` holds its errno
    cannot_stat,   // fstat() of the opened file failed; `error`
    not_regular,   // a directory, FIFO, device or socket: `st` says which
    replaced,      // a regular file, but not the one expected
    cannot_block,  // O_NONBLOCK could not be cleared; `error`
};

struct regular_open {
    int fd = -1;  // the caller's to close; -1 unless refusal is none
    regular_refusal refusal = regular_refusal::none;
    int error = 0;
    struct stat st {};  // fstat() of what was opened, when it was opened
};

// Clears O_NONBLOCK on an open descriptor: 0, or -1 with errno.
int clear_nonblocking(int fd);

// The system calls open_regular_file() makes, in one place that a caller
// with a test seam of its own (the archive store's file_system) can route
// through it. The defaults are the kernel's.
class regular_calls {
public:
    virtual ~regular_calls() = default;
    virtual int openat(int dir_fd, const char *name, int flags);
    virtual int fstat(int fd, struct stat *st);
    // Clears O_NONBLOCK.
    virtual int set_blocking(int fd);
    virtual int close(int fd);
};
regular_calls &kernel_regular_calls();

// Opens `name` in the directory open as dir_fd (AT_FDCWD: a path as given)
// with `flags` (O_RDONLY or O_RDWR, and O_NOFOLLOW to refuse a link as the
// last component) and the three above. With `expected`, the file opened
// must be that one. With `blocking`, O_NONBLOCK is cleared once the file is
// known to be regular (a regular file reads the same either way; a caller
// that may wait on a lock or hand the descriptor on clears it). On a
// refusal the descriptor is closed again, and errno is `error` when a call
// failed.
regular_open open_regular_file(int dir_fd, const char *name, int flags, bool blocking = false,
                               const file_identity *expected = nullptr, regular_calls &calls = kernel_regular_calls());

}  // namespace zqvault
