// The archive store's only contact with the operating system: files, locks,
// renames and the clock. Everything goes through one replaceable
// file_system object so that tests can make calls fail (a full disk, a short
// write, a failing sync or rename) or record the writes and syncs for a
// power-loss replay, and through one clock function that tests can fix.
//
// Files are plain descriptors written with pwrite: there is no user-space
// buffer, so a write that returned has reached the page cache and only a
// sync is left to make it durable.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "files/identity.h"

namespace zqvault {

enum class lock_kind { shared, exclusive };

// Who may use a file: what compaction carries over to the file that replaces
// the archive.
struct file_owner {
    mode_t mode = 0;  // permission bits only
    uid_t uid = 0;
    gid_t gid = 0;
};

// System calls in the shape the store needs them. Results follow the system
// calls: -1 with errno on failure. The default forwards to the kernel.
class file_system {
public:
    virtual ~file_system() = default;
    virtual int open(const char *path, int flags, mode_t mode);
    virtual int close(int fd);
    virtual ssize_t pread(int fd, void *buf, size_t n, off_t offset);
    virtual ssize_t pwrite(int fd, const void *buf, size_t n, off_t offset);
    // Size of the open file, that is the offset of its end.
    virtual int64_t file_size(int fd);
    virtual int datasync(int fd);
    virtual int fsync(int fd);
    // Blocking lock on the whole file, owned by the open file description, so
    // that two descriptors opened separately exclude each other even inside
    // one process.
    virtual int lock(int fd, lock_kind kind);
    virtual int unlock(int fd);
    virtual int identity(int fd, file_identity *out);
    virtual int path_identity(const char *path, file_identity *out);
    virtual int stat_fd(int fd, struct stat *out);
    // Clears O_NONBLOCK, which an open that must not wait set.
    virtual int set_blocking(int fd);
    virtual int owner(int fd, file_owner *out);
    virtual int fchown(int fd, uid_t uid, gid_t gid);
    virtual int fchmod(int fd, mode_t mode);
    // The absolute path with every symbolic link, "." and ".." resolved; the
    // path must exist.
    virtual int real_path(const char *path, std::string *out);
    virtual int rename(const char *from, const char *to);
    virtual int unlink(const char *path);
    virtual bool exists(const char *path);
    // Makes a rename or creation inside the directory of `path` durable.
    virtual int sync_parent_dir(const char *path);

    // The same work inside one open directory, whatever becomes of the path
    // that led to it. Names are single components.
    virtual int openat(int dirfd, const char *name, int flags, mode_t mode);
    // Never follows a link: a link is described as the link.
    virtual int stat_at(int dirfd, const char *name, struct stat *out);
    virtual int renameat(int dirfd, const char *from, const char *to);
    // Removes a name that is not a directory.
    virtual int unlinkat(int dirfd, const char *name);
    // Makes renames and creations inside the open directory durable.
    virtual int sync_dir(int dirfd);
    // The absolute path at which the open directory stands now, as the
    // kernel names it (no link in it); -1 when that cannot be told (no
    // /proc, a directory removed or out of reach). Only as good as the next
    // rename above it: callers check what they find there.
    virtual int dir_path(int dirfd, std::string *out);
};

// The file system in use. Tests install their own for the duration of a test
// (set_file_system(nullptr) restores the kernel); not meant to be switched
// while handles are in use on other threads.
file_system &current_file_system();
void set_file_system(file_system *fs);

// Seconds since the epoch used for entry mtimes; tests may fix it.
int64_t archive_now();
void set_archive_clock(int64_t (*clock)());

// One open archive file. Owns its descriptor; move-only; closing releases the
// descriptor's lock with it.
//
// The lock belongs to the open file description, which a child process
// shares after fork(): a lock taken there is the parent's lock too, and the
// two would not exclude each other. So the file remembers which process
// opened it, and the store opens the file anew before it locks it anywhere
// else (see inherited()).
class archive_file {
public:
    archive_file() = default;
    archive_file(const archive_file &) = delete;
    archive_file &operator=(const archive_file &) = delete;
    archive_file(archive_file &&o) noexcept;
    archive_file &operator=(archive_file &&o) noexcept;
    ~archive_file() { close(); }

    // An existing regular file opened for reading and writing; not open on
    // failure. Whatever else the path names now (a FIFO, a device put there
    // by whoever may write to a directory on the way) is refused with
    // EINVAL, without waiting on it and without making it a controlling
    // terminal.
    static archive_file open_existing(const char *path);
    // A new file of `name` in an open directory with the given permission
    // bits (less the umask); fails if anything exists under the name, and a
    // link there is never followed.
    static archive_file create_at(int dirfd, const char *name, mode_t mode);

    bool is_open() const { return fd_ >= 0; }
    // Opened by another process (this one is a child forked from it).
    bool inherited() const;
    int fd() const { return fd_; }
    void close();

    // Reads up to n bytes at offset; the count read (short only at the end of
    // the file), or -1.
    int64_t read_at(uint64_t offset, void *buf, size_t n);
    // Writes all n bytes at offset: 0, or -1 (a part may have been written).
    int write_at(uint64_t offset, const void *buf, size_t n);
    int64_t size();
    int datasync();
    int fsync();
    int lock(lock_kind kind);
    int unlock();
    int identity(file_identity *out);

private:
    explicit archive_file(int fd);
    int fd_ = -1;
    pid_t opener_ = 0;
};

// One open directory, held so that work inside it stays there when a
// directory above it is moved or replaced by a link. Owns its descriptor;
// move-only.
class directory {
public:
    directory() = default;
    directory(const directory &) = delete;
    directory &operator=(const directory &) = delete;
    directory(directory &&o) noexcept;
    directory &operator=(directory &&o) noexcept;
    ~directory() { close(); }

    // The directory at `path`. The last component must be the directory
    // itself, not a link to one; links above it are followed, so callers
    // check what they find inside against what they expect (names_file()).
    static directory open(const char *path);
    // The directory that the caller's own path leads to now, links followed
    // to the end: the path is trusted once, to find it, and not again.
    static directory open_path(const char *path);

    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void close();

    // `name` here is, without following a link, the regular file `id`.
    bool names_file(const char *name, const file_identity &id) const;

private:
    int fd_ = -1;
};

}  // namespace zqvault
