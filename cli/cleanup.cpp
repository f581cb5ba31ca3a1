#include "cli/cleanup.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zqvault::cli {

namespace {

// Fixed storage, so that the signal handler reads nothing that another
// thread may be reallocating. One slot per temporary alive at once: a worker
// holds at most two (a file and its directory's link), and -j is at most 1024.
constexpr size_t slot_count = 2100;
constexpr size_t name_capacity = 48;

struct slot {
    // 0 free, 1 being filled or emptied, 2 registered.
    std::atomic<int> state{0};
    int dir_fd = -1;
    char name[name_capacity] = {};
};

slot slots[slot_count];
std::atomic<unsigned long> counter{0};
const int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Threads between registering a name and making its file, and whether a
// cleanup has begun (after which no thread makes a file).
std::atomic<int> creating{0};
std::atomic<bool> dying{false};

sigset_t cleanup_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : cleanup_signals) sigaddset(&set, sig);
    return set;
}

void remove_and_reraise(int sig) {
    const int saved = errno;
    dying.store(true);
    while (creating.load() != 0) sched_yield();
    for (slot &s : slots)
        if (s.state.load(std::memory_order_acquire) == 2) unlinkat(s.dir_fd, s.name, 0);
    errno = saved;
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

void install_temp_cleanup() {
    struct sigaction sa {};
    sa.sa_handler = remove_and_reraise;
    sigemptyset(&sa.sa_mask);
    for (int sig : cleanup_signals) sigaddset(&sa.sa_mask, sig);
    for (int sig : cleanup_signals) {
        struct sigaction old {};
        // A signal the caller chose to ignore (nohup) stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(sig, &sa, nullptr);
    }
}

creating_temp::creating_temp() {
    const sigset_t set = cleanup_set();
    pthread_sigmask(SIG_BLOCK, &set, &saved_);
    creating.fetch_add(1);
    if (dying.load()) {
        // The handler on another thread is removing the names and ends the
        // process next; a file made now would be left behind.
        creating.fetch_sub(1);
        for (;;) pause();
    }
}

creating_temp::~creating_temp() {
    creating.fetch_sub(1);
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

temp_name::temp_name(int dir_fd) {
    char buf[name_capacity];
    snprintf(buf, sizeof buf, ".zqvault-tmp-%ld-%lu", static_cast<long>(getpid()),
             counter.fetch_add(1, std::memory_order_relaxed));
    name_ = buf;
    for (size_t i = 0; i < slot_count; i++) {
        int expected = 0;
        if (!slots[i].state.compare_exchange_strong(expected, 1, std::memory_order_acquire)) continue;
        slots[i].dir_fd = dir_fd;
        memcpy(slots[i].name, buf, sizeof buf);
        slots[i].state.store(2, std::memory_order_release);
        slot_ = static_cast<int>(i);
        return;
    }
    // No slot: the file is still written and renamed; only an interruption
    // would leave it, and a later run removes it.
}

void temp_name::release() {
    if (slot_ < 0) return;
    slots[slot_].state.store(1, std::memory_order_release);
    slots[slot_].dir_fd = -1;
    slots[slot_].state.store(0, std::memory_order_release);
    slot_ = -1;
}

bool is_temp_name(const std::string &name, long *pid) {
    static const char prefix[] = ".zqvault-tmp-";
    const size_t plen = sizeof prefix - 1;
    if (name.compare(0, plen, prefix) != 0) return false;
    size_t i = plen, digits = 0;
    long p = 0;
    for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; i++, digits++) {
        if (p > 100000000) return false;
        p = p * 10 + (name[i] - '0');
    }
    if (digits == 0 || i >= name.size() || name[i] != '-') return false;
    size_t n = 0;
    for (i++; i < name.size() && name[i] >= '0' && name[i] <= '9'; i++) n++;
    if (n == 0 || i != name.size()) return false;
    if (pid) *pid = p;
    return true;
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
    size_t removed = 0;
    const long self = static_cast<long>(getpid());
    while (struct dirent *de = readdir(d)) {
        long pid = 0;
        if (!is_temp_name(de->d_name, &pid) || pid == self || pid <= 0) continue;
        // Only a process that is gone: EPERM means it lives under another user.
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        struct stat st;
        if (fstatat(dir_fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
        if (unlinkat(dir_fd, de->d_name, 0) == 0) removed++;
    }
    closedir(d);
    return removed;
}

}  // namespace zqvault::cli
