#include "cli/input.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "cli/output.h"
#include "files/regular.h"

namespace zqvault::cli {

std::string file_kind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a regular file";
}

namespace {

// open_regular_at(), with the choice to leave O_NONBLOCK set: a regular file
// reads the same with it (read_open_file clears it should one ever say
// EAGAIN), and a whole-file read then costs two system calls less.
int open_regular_impl(int dir_fd, const char *name, bool no_follow, const struct stat *expected, struct stat *st,
                      bool blocking, std::string &why) {
    const file_identity seen = expected ? file_identity::of(*expected) : file_identity{};
    const regular_open r =
        open_regular_file(dir_fd, name, O_RDONLY | (no_follow ? O_NOFOLLOW : 0), blocking, expected ? &seen : nullptr);
    *st = r.st;
    switch (r.refusal) {
        case regular_refusal::none: return r.fd;
        case regular_refusal::cannot_open: {
            // A socket cannot be opened at all (ENXIO); say what it is instead.
            struct stat named;
            if (r.error == ELOOP && no_follow) why = "is a symbolic link now; not following it";
            else if (fstatat(dir_fd, name, &named, no_follow ? AT_SYMLINK_NOFOLLOW : 0) == 0 && !S_ISREG(named.st_mode))
                why = "is " + file_kind(named.st_mode) + ", not a regular file";
            else why = errno_text(r.error);
            break;
        }
        case regular_refusal::not_regular: why = "is " + file_kind(r.st.st_mode) + ", not a regular file"; break;
        case regular_refusal::replaced:
            why = "is no longer the file that was found there (replaced since); not read";
            break;
        case regular_refusal::cannot_stat:
        case regular_refusal::cannot_block: why = errno_text(r.error); break;
    }
    return -1;
}

}  // namespace

int open_regular_at(int dir_fd, const char *name, bool no_follow, const struct stat *expected, struct stat *st,
                    std::string &why) {
    return open_regular_impl(dir_fd, name, no_follow, expected, st, true, why);
}

byte_buffer read_open_file(int fd, uint64_t size, std::string &why) {
    byte_buffer out = byte_buffer::allocate(size);
    if (!out) {
        why = "out of memory";
        return {};
    }
    uint64_t done = 0;
    while (done < size) {
        const size_t want = size - done > (1u << 30) ? (1u << 30) : static_cast<size_t>(size - done);
        const ssize_t r = read(fd, out.data() + done, want);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno == EAGAIN && clear_nonblocking(fd) == 0) continue;
        if (r <= 0) {
            why = r < 0 ? errno_text(errno) : "file shrank while it was read";
            out.wipe();
            return {};
        }
        done += static_cast<uint64_t>(r);
    }
    return out;
}

byte_buffer read_regular_at(int dir_fd, const char *name, bool no_follow, const struct stat *expected,
                            std::string &why) {
    struct stat st;
    const int fd = open_regular_impl(dir_fd, name, no_follow, expected, &st, false, why);
    if (fd < 0) return {};
    byte_buffer out = read_open_file(fd, static_cast<uint64_t>(st.st_size), why);
    close(fd);
    return out;
}

}  // namespace zqvault::cli
