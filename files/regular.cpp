/*
 * Opens a name without waiting, then judges the descriptor it got and hands it over only if no
 * check refuses it. The checks run in order, and the first to fail names the refusal and skips the
 * rest. Every system call on that path goes through a regular_calls object, so a caller can
 * substitute its own.
 */
#include "files/regular.h"

#include <cerrno>

#include <unistd.h>

namespace zqvault {

int regular_calls::openat(int dir_fd, const char *name, int flags) { return ::openat(dir_fd, name, flags); }
int regular_calls::fstat(int fd, struct stat *st) { return ::fstat(fd, st); }
int regular_calls::close(int fd) { return ::close(fd); }

int clear_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return -1;
    return (flags & O_NONBLOCK) ? ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) : 0;
}

int regular_calls::set_blocking(int fd) { return clear_nonblocking(fd); }

regular_calls &kernel_regular_calls() {
    static regular_calls kernel;
    return kernel;
}

regular_open open_regular_file(int dir_fd, const char *name, int flags, bool blocking, const file_identity *expected,
                               regular_calls &calls) {
    regular_open r;
    const int fd = calls.openat(dir_fd, name, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        r.refusal = regular_refusal::cannot_open;
        r.error = errno;
        return r;
    }
    if (calls.fstat(fd, &r.st) != 0) {
        r.refusal = regular_refusal::cannot_stat;
        r.error = errno;
    } else if (!S_ISREG(r.st.st_mode)) {
        // No call failed here, so error stays 0 and errno is not restored from it below.
        r.refusal = regular_refusal::not_regular;
    } else if (expected && file_identity::of(r.st) != *expected) {
        r.refusal = regular_refusal::replaced;
    } else if (blocking && calls.set_blocking(fd) != 0) {
        r.refusal = regular_refusal::cannot_block;
        r.error = errno;
    }
    if (r.refusal == regular_refusal::none) {
        r.fd = fd;
        return r;
    }
    calls.close(fd);
    // close() may change errno, so the value of the call that failed is put back after it.
    if (r.error) errno = r.error;
    return r;
}

}  // namespace zqvault
