#include "files/temporaries.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include "files/identity.h"
#include "files/path_text.h"
#include "files/regular.h"
#include "files/whole_file.h"

namespace zqvault {

namespace {

constexpr char temp_prefix[] = ".zqvault-tmp-";
constexpr size_t temp_prefix_length = sizeof temp_prefix - 1;
constexpr const char *held_suffix = temp_held_suffix;
constexpr size_t held_suffix_length = sizeof temp_held_suffix - 1;
constexpr size_t random_digits = 8;
// An earlier release's run rewrote its temporary until it renamed it; one
// untouched this long belongs to no run.
constexpr time_t legacy_grace_seconds = 600;

std::atomic<unsigned long> temp_counter{0};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// Counts the characters from i on that satisfy `pred`, moving i past them.
template <class Pred>
size_t span(const std::string &s, size_t &i, Pred pred) {
    const size_t from = i;
    while (i < s.size() && pred(s[i])) i++;
    return i - from;
}

// Unlinks `name` if it is still the file `st` describes. Between the check
// and the unlink no system call can keep the name where it is: someone able
// to change the directory could rename another file over it in that window.
// Only such a writer can, and it may remove that file by itself anyway; no
// run of this tool ever renames anything onto a temporary's name.
bool unlink_if_same(int dir_fd, const char *name, const struct stat &st) {
    struct stat now;
    if (fstatat(dir_fd, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(now, st)) return false;
    return unlinkat(dir_fd, name, 0) == 0;
}

// A temporary's file opened to test its lock: never through a link, never
// blocking on a FIFO put in its place, and only a regular file. -1 with
// errno (ENOENT: there is no file of that name).
int open_for_test(int dir_fd, const char *name, struct stat &st) {
    const regular_open r = open_regular_file(dir_fd, name, O_RDONLY | O_NOFOLLOW);
    if (r.fd < 0) {
        if (r.refusal != regular_refusal::cannot_open) errno = EINVAL;
        return -1;
    }
    st = r.st;
    return r.fd;
}

enum class lock_test { free, held, unknown };

// Takes the lock if nobody holds it. A file system that cannot lock at all
// (or not through a read-only descriptor, as NFS) tells nothing.
lock_test try_lock(int fd) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return lock_test::free;
    return errno == EWOULDBLOCK ? lock_test::held : lock_test::unknown;
}

// Removes a stale file-form temporary `name` and its held name, if nobody
// holds it; the lock taken for the test is held until both are gone, so no
// run can take the name over meanwhile.
size_t remove_if_unlocked(int dir_fd, const std::string &name) {
    struct stat st;
    const int fd = open_for_test(dir_fd, name.c_str(), st);
    if (fd < 0) return 0;
    size_t removed = 0;
    if (try_lock(fd) == lock_test::free) {
        if (unlinkat(dir_fd, (name + held_suffix).c_str(), 0) == 0) removed++;
        if (unlink_if_same(dir_fd, name.c_str(), st)) removed++;
    }
    close(fd);
    return removed;
}

size_t remove_if_stale(int dir_fd, const std::string &name, temp_form form, time_t now) {
    switch (form) {
        case temp_form::none:
            return 0;
        case temp_form::file:
            return remove_if_unlocked(dir_fd, name);
        case temp_form::held: {
            const std::string file = name.substr(0, name.size() - held_suffix_length);
            struct stat st;
            if (fstatat(dir_fd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return remove_if_unlocked(dir_fd, file);
            // A run makes and locks its file before the held name, and
            // removes it only after the held name is gone: without its file,
            // a held name belongs to no run.
            if (errno != ENOENT) return 0;
            return unlinkat(dir_fd, name.c_str(), 0) == 0 ? 1 : 0;
        }
        case temp_form::legacy: {
            struct stat st;
            if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
            if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return 0;
            if (now - st.st_mtime < legacy_grace_seconds) return 0;
            if (S_ISLNK(st.st_mode)) return unlink_if_same(dir_fd, name.c_str(), st) ? 1 : 0;
            // A lock that someone does hold still counts.
            const int fd = open_for_test(dir_fd, name.c_str(), st);
            if (fd < 0) return 0;
            const bool removed = try_lock(fd) != lock_test::held && unlink_if_same(dir_fd, name.c_str(), st);
            close(fd);
            return removed ? 1 : 0;
        }
    }
    return 0;
}

}  // namespace

temp_form temp_name_form(const std::string &name) {
    if (name.compare(0, temp_prefix_length, temp_prefix) != 0) return temp_form::none;
    size_t i = temp_prefix_length;
    const size_t hex_run = span(name, i, is_hex);
    if (hex_run == 12 && i == name.size()) return temp_form::legacy;
    i = temp_prefix_length;
    if (span(name, i, is_digit) == 0 || i >= name.size() || name[i++] != '-') return temp_form::none;
    if (span(name, i, is_digit) == 0) return temp_form::none;
    if (i == name.size()) return temp_form::legacy;
    if (name[i++] != '-' || span(name, i, is_hex) != random_digits) return temp_form::none;
    if (i == name.size()) return temp_form::file;
    return name.compare(i, std::string::npos, held_suffix) == 0 ? temp_form::held : temp_form::none;
}

namespace {

// The pid for temporaries' names, looked up once; a child made by fork()
// looks its own up again. 0: not looked up yet.
std::atomic<long> name_pid{0};
// Drawn once per process; each name's random part is this key mixed with
// the name's counter, so two runs whose pids coincide differ in every name.
uint64_t name_key = 0;
std::once_flag name_setup;

void forget_name_pid() { name_pid.store(0, std::memory_order_relaxed); }

void set_up_names() {
    uint8_t r[sizeof name_key] = {};
    if (RAND_bytes(r, sizeof r) != 1) {
        // The pid and the counter keep names unique within the namespace;
        // the time stands in for the random part.
        struct timespec ts {};
        clock_gettime(CLOCK_REALTIME, &ts);
        const uint64_t v = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 30);
        memcpy(r, &v, sizeof r);
    }
    memcpy(&name_key, r, sizeof name_key);
    pthread_atfork(nullptr, nullptr, forget_name_pid);
}

long pid_for_names() {
    long pid = name_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = static_cast<long>(getpid());
        name_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

// splitmix64's finaliser: every bit of the counter moves every bit out.
uint64_t mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

}  // namespace

std::string new_temp_name() {
    std::call_once(name_setup, set_up_names);
    const unsigned long n = temp_counter.fetch_add(1, std::memory_order_relaxed);
    const uint32_t r = static_cast<uint32_t>(mix(name_key + 0x9e3779b97f4a7c15ULL * (n + 1)) >> 32);
    char buf[64];
    snprintf(buf, sizeof buf, "%s%ld-%lu-%08x", temp_prefix, pid_for_names(), n, static_cast<unsigned>(r));
    return buf;
}

bool held_temp::create(int dir_fd, mode_t mode, bool held, temp_watch *watch, temp_check check) {
    discard();
    for (int attempt = 0; attempt < 32; attempt++) {
        std::string name = new_temp_name();
        if (watch) watch->before_create(dir_fd, name, held);
        const int fd = openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
        const int err = errno;
        if (watch) watch->after_create();
        if (fd < 0) {
            if (watch) watch->released();
            if (err == EEXIST) continue;
            errno = err;
            return false;
        }
        // Until the lock is taken, another run may judge the new file stale
        // and remove it. Such a run holds the lock while it removes, so: a
        // lock that is busy, or (checked here unless the rename will tell) a
        // name that no longer leads to this file, means the file was lost,
        // and another name is tried.
        const lock_test lock = try_lock(fd);
        bool kept = lock != lock_test::held;
        if (kept && check == temp_check::at_create) {
            struct stat mine, named;
            kept = fstat(fd, &mine) == 0 && fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                   same_file(mine, named);
        }
        if (!kept) {
            close(fd);
            if (watch) watch->released();
            continue;
        }
        // A file system without locks (lock_test::unknown) cannot show the
        // lock either: other runs leave the file alone.
        dir_fd_ = dir_fd;
        fd_ = fd;
        held_ = held;
        file_ = std::move(name);
        content_ = held ? file_ + held_suffix : file_;
        watch_ = watch;
        return true;
    }
    errno = EEXIST;
    return false;
}

int held_temp::close_file() {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    const int r = close(fd_);  // closed whatever it returns
    fd_ = -1;
    return r;
}

void held_temp::drop() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (watch_) watch_->released();
    watch_ = nullptr;
    file_.clear();
    content_.clear();
}

void held_temp::renamed() {
    if (file_.empty()) return;
    const int saved = errno;
    struct stat st;
    // The lock file goes while it is still locked; the content is in place.
    if (held_ && fd_ >= 0 && fstat(fd_, &st) == 0) unlink_if_same(dir_fd_, file_.c_str(), st);
    drop();
    errno = saved;
}

void held_temp::discard() {
    if (file_.empty()) return;
    const int saved = errno;
    if (held_) unlinkat(dir_fd_, content_.c_str(), 0);
    struct stat st;
    if (fd_ >= 0) {
        if (fstat(fd_, &st) == 0) unlink_if_same(dir_fd_, file_.c_str(), st);
    } else {
        // Closed by close_file(): the name is still this object's (no run
        // renames onto a temporary's name), or gone.
        unlinkat(dir_fd_, file_.c_str(), 0);
    }
    drop();
    errno = saved;
}

size_t remove_stale_temps(int dir_fd) {
    const int fd = dup(dir_fd);
    if (fd < 0) return 0;
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        return 0;
    }
    rewinddir(d);
    const time_t now = time(nullptr);
    size_t removed = 0;
    while (const struct dirent *de = readdir(d)) {
        const std::string name = de->d_name;
        removed += remove_if_stale(dir_fd, name, temp_name_form(name), now);
    }
    closedir(d);
    return removed;
}

const char *replace_failure_text(const replace_failure &why) {
    if (why.not_regular) return "not a regular file";
    if (why.error == 0) return "no error";
    return std::strerror(why.error);
}

replace_result replace_file(const char *dest, const uint8_t *bytes, uint64_t length, temp_watch *watch,
                            const replace_attrs *attrs, replace_failure *why) {
    replace_failure ignored;
    if (!why) why = &ignored;
    *why = replace_failure{};
    // A symlinked destination is replaced where it points, not unlinked.
    std::string target(dest);
    struct stat st;
    if (lstat(dest, &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char *real = realpath(dest, nullptr)) {
            target = real;
            free(real);
        }
    }
    const bool exists = stat(target.c_str(), &st) == 0;
    // Never rename over a directory, device or pipe.
    if (exists && !S_ISREG(st.st_mode)) {
        why->not_regular = true;
        return replace_result::cannot_create;
    }

    const std::string dir = directory_of(target), leaf = leaf_of(target);
    const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        why->error = errno;
        return replace_result::cannot_create;
    }
    replace_result result = replace_result::ok;
    {
        held_temp tmp;
        if (!tmp.create(dfd, 0666, false, watch)) {
            why->error = errno;
            result = replace_result::cannot_create;
        } else {
            const int fd = tmp.fd();
            // Each step's errno is taken as it fails, before anything else
            // (the temporary's removal among them) can change it.
            const auto step = [&](bool done) {
                if (!done) why->error = errno ? errno : EIO;
                return done;
            };
            bool ok = step(attrs ? fchmod(fd, attrs->mode & 07777) == 0 : !exists || fchmod(fd, st.st_mode & 07777) == 0);
            ok = ok && step(write_all(fd, bytes, length));
            ok = ok && step(!attrs || futimens(fd, attrs->times) == 0) && step(fsync(fd) == 0);
            ok = ok && step(renameat(dfd, tmp.name().c_str(), dfd, leaf.c_str()) == 0);
            if (ok) {
                tmp.renamed();
                // The rename itself is made durable by syncing the directory.
                fsync(dfd);
            } else {
                result = replace_result::write_error;  // the temporary goes with tmp
            }
        }
    }
    const int saved = errno;
    close(dfd);
    errno = saved;
    return result;
}

}  // namespace zqvault
