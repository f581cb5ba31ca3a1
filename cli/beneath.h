// Writing below a directory without ever leaving it.
//
// Extraction takes entry names from an archive that may come from anyone,
// and the mirror tree of encrypt is written into a directory that an earlier
// run (or anyone who can write there) may have filled with links. A name
// check alone is not enough: a link already present in the target (say
// "assets -> /etc") would carry "assets/passwd" outside. So every directory
// on the way is opened relative to its parent with O_NOFOLLOW, files and
// links are made under a temporary name inside the last of them and renamed
// into place, and modes and times are set on descriptors, never by path: a
// link at the final name is replaced, never written through.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace zqvault::cli {

// Closes a descriptor when the scope ends.
class fd_guard {
public:
    explicit fd_guard(int fd) : fd_(fd) {}
    ~fd_guard() {
        if (fd_ >= 0) close(fd_);
    }
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Closes every descriptor of `fds` (owned by the caller; -1 entries are
// skipped), each run of consecutive numbers with one close_range(): a walk
// that kept a directory table open closes it in a few calls.
void close_all(std::vector<int> fds);

// Sets the process's umask for the scope and puts the previous one back on
// every way out of it. The umask is the whole process's, so the scope must
// enclose every thread that creates files under it.
class umask_scope {
public:
    explicit umask_scope(mode_t mask) : previous_(umask(mask)) {}
    ~umask_scope() { umask(previous_); }
    umask_scope(const umask_scope &) = delete;
    umask_scope &operator=(const umask_scope &) = delete;
    // The umask in force before the scope: the user's.
    mode_t previous() const { return previous_; }

private:
    mode_t previous_;
};

// Opens the directory `rel` ("/"-separated, "" for the root itself) below
// root_fd, one component at a time, refusing links and non-directories on
// the way. With `create`, missing directories are made (0777 under the
// umask). A descriptor, or -1 with `why` set.
int open_dir_beneath(int root_fd, const std::string &rel, bool create, std::string &why);

// What a replaced file gets besides its bytes.
struct file_attrs {
    mode_t mode = 0644;
    struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};  // atime, mtime
    bool set_owner = false;  // give the file uid:gid, or fail
    uid_t uid = 0;
    gid_t gid = 0;
    bool durable = true;   // fsync the file before its rename
    bool sync_dir = true;  // fsync the directory after it (with durable)
};

// Puts `bytes` at `leaf` in the directory open as dir_fd, atomically: a
// temporary file in that directory, renamed over the leaf when complete. A
// directory at the leaf is an error (errno EISDIR, `why` saying so); a file
// or link there is replaced. On failure sets `why` and the leaf is as it
// was.
bool replace_in_dir(int dir_fd, const std::string &leaf, const uint8_t *bytes, uint64_t length,
                    const file_attrs &attrs, std::string &why);

// Makes `leaf` in dir_fd a symbolic link to `target` (replacing a file or a
// link there, never a directory), with the given times on the link itself.
bool link_in_dir(int dir_fd, const std::string &leaf, const std::string &target, const struct timespec times[2],
                 std::string &why);

// Writes `bytes` to `name` (already judged safe by unsafe_name_reason) below
// the directory open as `root_fd`, creating missing directories, atomically
// and durably. The file gets `mode` and the modification time `mtime`. On
// failure sets `why` and returns false; the target is then unchanged.
bool write_beneath(int root_fd, const std::string &name, const uint8_t *bytes, uint64_t length, mode_t mode,
                   int64_t mtime, std::string &why);

}  // namespace zqvault::cli
