/*
 * Carries the archive's file access to the system calls through a replaceable file_system object.
 * archive_file and directory each own one descriptor and hand their work to whatever
 * current_file_system() returns at that moment, so installing another object also affects files
 * that are already open. Failures come back as -1, false or an object that is not open, with errno
 * left for the caller where a system call set it. Reads and writes carry their own offsets, so no
 * shared file position has to be kept. The clock is replaced in the same way as the file system.
 */
#include "archive/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>

#include "files/path_text.h"
#include "files/regular.h"

namespace zqvault {

namespace {

file_system default_fs;
// Null means default_fs. The pointer is borrowed, so an installed object must outlive its use.
std::atomic<file_system *> installed_fs{nullptr};

int64_t system_clock_now() { return static_cast<int64_t>(std::time(nullptr)); }
std::atomic<int64_t (*)()> installed_clock{nullptr};

// Waits until the lock is granted; a signal only restarts the wait. Both variants tie the lock to
// the open file description, not to the process: two separate opens of one file exclude each other
// even within a process, and closing one of them leaves the other's lock in place.
int lock_whole_file(int fd, short type) {
#ifdef F_OFD_SETLKW
    // Zeroed because the F_OFD commands require l_pid to be 0.
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;  // to the end, however far the file grows
    int r;
    do {
        r = ::fcntl(fd, F_OFD_SETLKW, &fl);
    } while (r < 0 && errno == EINTR);
    return r;
#else
    int op = type == F_UNLCK ? LOCK_UN : type == F_RDLCK ? LOCK_SH : LOCK_EX;
    int r;
    do {
        r = ::flock(fd, op);
    } while (r < 0 && errno == EINTR);
    return r;
#endif
}

}  // namespace

int file_system::open(const char *path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int file_system::close(int fd) { return ::close(fd); }

ssize_t file_system::pread(int fd, void *buf, size_t n, off_t offset) { return ::pread(fd, buf, n, offset); }

ssize_t file_system::pwrite(int fd, const void *buf, size_t n, off_t offset) {
    return ::pwrite(fd, buf, n, offset);
}

int64_t file_system::file_size(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

// fdatasync covers the contents and what is needed to read them back, such as a changed size, but
// need not cover owner or mode. Compaction changes those too and therefore calls fsync.
int file_system::datasync(int fd) { return ::fdatasync(fd); }
int file_system::fsync(int fd) { return ::fsync(fd); }
int file_system::lock(int fd, lock_kind kind) { return lock_whole_file(fd, kind == lock_kind::shared ? F_RDLCK : F_WRLCK); }
int file_system::unlock(int fd) { return lock_whole_file(fd, F_UNLCK); }

int file_system::identity(int fd, file_identity *out) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    *out = file_identity::of(st);
    return 0;
}

// Follows symbolic links, unlike stat_at(). Comparing the result with identity() of an open
// descriptor tells whether the path still leads to the file that is held.
int file_system::path_identity(const char *path, file_identity *out) {
    struct stat st;
    if (::stat(path, &st) != 0) return -1;
    *out = file_identity::of(st);
    return 0;
}

int file_system::stat_fd(int fd, struct stat *out) { return ::fstat(fd, out); }

int file_system::set_blocking(int fd) { return clear_nonblocking(fd); }

int file_system::owner(int fd, file_owner *out) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    // Drops the file type and keeps the permission, set-id and sticky bits: 0100640 becomes 0640,
    // a value fchmod() accepts.
    out->mode = st.st_mode & 07777;
    out->uid = st.st_uid;
    out->gid = st.st_gid;
    return 0;
}

int file_system::fchown(int fd, uid_t uid, gid_t gid) { return ::fchown(fd, uid, gid); }
int file_system::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }

int file_system::real_path(const char *path, std::string *out) {
    // With a null buffer realpath allocates the result, which must be freed on both ways out, also
    // when copying it into the string throws.
    char *r = ::realpath(path, nullptr);
    if (!r) return -1;
    try {
        *out = r;
    } catch (...) {
        std::free(r);
        return errno = ENOMEM, -1;
    }
    std::free(r);
    return 0;
}

int file_system::rename(const char *from, const char *to) { return ::rename(from, to); }
int file_system::unlink(const char *path) { return ::unlink(path); }

bool file_system::exists(const char *path) {
    struct stat st;
    // lstat, so a dangling symbolic link counts as existing: the name is taken.
    return ::lstat(path, &st) == 0;
}

// A created or renamed name is durable only once its directory has been synced; syncing the file
// alone does not ensure that.
int file_system::sync_parent_dir(const char *path) {
    const std::string dir = directory_of(path);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    int r = ::fsync(fd);
    ::close(fd);
    return r;
}

int file_system::openat(int dirfd, const char *name, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::openat(dirfd, name, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

int file_system::stat_at(int dirfd, const char *name, struct stat *out) {
    // A symbolic link is reported as itself, so the S_ISREG tests of callers turn it down instead
    // of judging its target.
    return ::fstatat(dirfd, name, out, AT_SYMLINK_NOFOLLOW);
}

// Both names are taken in the one directory, so swapping the path that leads to it cannot redirect
// either side. An existing target is replaced atomically.
int file_system::renameat(int dirfd, const char *from, const char *to) { return ::renameat(dirfd, from, dirfd, to); }
int file_system::unlinkat(int dirfd, const char *name) { return ::unlinkat(dirfd, name, 0); }
int file_system::sync_dir(int dirfd) { return ::fsync(dirfd); }

int file_system::dir_path(int dirfd, std::string *out) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    char buf[PATH_MAX + 1];
    // readlink adds no NUL and does not report truncation. The length is therefore passed on
    // explicitly, and a result that fills the whole buffer is refused as possibly cut short.
    const ssize_t n = ::readlink(link, buf, sizeof buf);
    // Anything but an absolute path ("(deleted)" after it, or a name out of
    // the process's root) is no path to the directory.
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf) || buf[0] != '/') return errno = ENOENT, -1;
    try {
        out->assign(buf, static_cast<size_t>(n));
    } catch (...) {
        return errno = ENOMEM, -1;
    }
    return 0;
}

file_system &current_file_system() {
    // Pairs with the release store in set_file_system(), so a thread that sees the new pointer
    // also sees the object as it was set up before the store.
    file_system *fs = installed_fs.load(std::memory_order_acquire);
    return fs ? *fs : default_fs;
}

void set_file_system(file_system *fs) { installed_fs.store(fs, std::memory_order_release); }

int64_t archive_now() {
    auto clock = installed_clock.load(std::memory_order_acquire);
    return clock ? clock() : system_clock_now();
}

void set_archive_clock(int64_t (*clock)()) { installed_clock.store(clock, std::memory_order_release); }

// Remembers which process opened the descriptor, for inherited().
archive_file::archive_file(int fd) : fd_(fd), opener_(fd >= 0 ? ::getpid() : 0) {}

archive_file::archive_file(archive_file &&o) noexcept : fd_(std::exchange(o.fd_, -1)), opener_(o.opener_) {}

archive_file &archive_file::operator=(archive_file &&o) noexcept {
    if (this != &o) {
        // Our own descriptor must go first or it would leak. Without the self-assignment test this
        // close would also destroy the descriptor about to be taken over.
        close();
        fd_ = std::exchange(o.fd_, -1);
        opener_ = o.opener_;
    }
    return *this;
}

// True in a child after fork: the descriptor was copied but the process id differs. Parent and
// child then share one open file description and so its lock, and an unlock by either releases it
// for both.
bool archive_file::inherited() const { return fd_ >= 0 && opener_ != ::getpid(); }

namespace {

// open_regular_file()'s calls, made through the file system in use, so that
// a test's file_system sees and may fail each of them.
struct seam_calls : regular_calls {
    file_system &fs;
    explicit seam_calls(file_system &f) : fs(f) {}
    int openat(int dir_fd, const char *name, int flags) override {
        // A plain path goes to open(), so a replacement file_system sees it there, and only names
        // relative to a real directory descriptor reach openat().
        return dir_fd == AT_FDCWD ? fs.open(name, flags, 0) : fs.openat(dir_fd, name, flags, 0);
    }
    int fstat(int fd, struct stat *st) override { return fs.stat_fd(fd, st); }
    int set_blocking(int fd) override { return fs.set_blocking(fd); }
    int close(int fd) override { return fs.close(fd); }
};

}  // namespace

archive_file archive_file::open_existing(const char *path) {
    seam_calls calls(current_file_system());
    // A path looked at again may name anything by now. Opened read-write, a
    // FIFO or a device could block the open or the lock taken next, or do
    // whatever its driver does on open: none of them waits here, none
    // becomes our terminal, and only a regular file is kept; the lock waits,
    // so the descriptor blocks again.
    const regular_open r = open_regular_file(AT_FDCWD, path, O_RDWR, true, nullptr, calls);
    if (r.fd >= 0) return archive_file(r.fd);
    // The refusal can rest on the file's type rather than on a failed call, so callers that go by
    // errno are given a definite value.
    if (r.refusal == regular_refusal::not_regular) errno = EINVAL;
    return archive_file();
}

archive_file archive_file::create_at(int dirfd, const char *name, mode_t mode) {
    // O_EXCL makes "refuse an existing file" and "create" one step, so a
    // concurrent creator cannot slip in between the test and the creation.
    return archive_file(
        current_file_system().openat(dirfd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
}

void archive_file::close() {
    if (fd_ >= 0) {
        current_file_system().close(fd_);
        // Cleared whatever close returned: the number may already belong to another file, and
        // closing it again would hit that one.
        fd_ = -1;
    }
}

// Returns the number of bytes read, which is below n only at the end of the file. Asking for 100
// bytes at offset 4050 of a 4096-byte file gets 46, then 0 from the next pread, and returns 46.
// Callers must compare the result with n.
int64_t archive_file::read_at(uint64_t offset, void *buf, size_t n) {
    if (fd_ < 0) return -1;
    auto *p = static_cast<uint8_t *>(buf);
    size_t done = 0;
    while (done < n) {
        ssize_t r = current_file_system().pread(fd_, p + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        done += static_cast<size_t>(r);
    }
    return static_cast<int64_t>(done);
}

// Returns 0 only when all n bytes were accepted. After -1 a leading part may already be in the
// file. Nothing is durable until a sync.
int archive_file::write_at(uint64_t offset, const void *buf, size_t n) {
    if (fd_ < 0) return -1;
    auto *p = static_cast<const uint8_t *>(buf);
    size_t done = 0;
    while (done < n) {
        ssize_t r = current_file_system().pwrite(fd_, p + done, n - done, static_cast<off_t>(offset + done));
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // No progress and no error: going on could loop forever.
        if (r == 0) return -1;
        done += static_cast<size_t>(r);
    }
    return 0;
}

// Without a descriptor these calls fail before reaching the system, so errno then says nothing
// about the cause.
int64_t archive_file::size() { return fd_ < 0 ? -1 : current_file_system().file_size(fd_); }
int archive_file::datasync() { return fd_ < 0 ? -1 : current_file_system().datasync(fd_); }
int archive_file::fsync() { return fd_ < 0 ? -1 : current_file_system().fsync(fd_); }
int archive_file::lock(lock_kind kind) { return fd_ < 0 ? -1 : current_file_system().lock(fd_, kind); }
int archive_file::unlock() { return fd_ < 0 ? -1 : current_file_system().unlock(fd_); }
int archive_file::identity(file_identity *out) { return fd_ < 0 ? -1 : current_file_system().identity(fd_, out); }

directory::directory(directory &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

directory &directory::operator=(directory &&o) noexcept {
    if (this != &o) {
        close();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

directory directory::open(const char *path) {
    directory d;
    // O_NOFOLLOW refuses a link only in the last component; links further up are still followed.
    // That is why compaction checks with names_file() that it reached the right directory.
    d.fd_ = current_file_system().open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    return d;
}

// Unlike open(), accepts a path whose last component is a symbolic link to a directory.
directory directory::open_path(const char *path) {
    directory d;
    d.fd_ = current_file_system().open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    return d;
}

void directory::close() {
    if (fd_ >= 0) {
        current_file_system().close(fd_);
        fd_ = -1;
    }
}

// False also when the name is missing, is a link or is not a regular file. The answer holds only
// for the moment of the call, so compaction asks again right before its rename.
bool directory::names_file(const char *name, const file_identity &id) const {
    struct stat st;
    if (fd_ < 0 || current_file_system().stat_at(fd_, name, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return file_identity::of(st) == id;
}

}  // namespace zqvault
