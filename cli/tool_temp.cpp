#include "cli/tool_temp.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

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
constexpr size_t name_capacity = 72;

struct slot {
    // 0 free, 1 being filled or emptied, 2 registered.
    std::atomic<int> state{0};
    int dir_fd = -1;
    char name[name_capacity] = {};
    char held[name_capacity] = {};  // empty unless the temporary is held
};

slot slots[slot_count];
const int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Threads between registering a name and making its file, and whether a
// cleanup has begun (after which no thread makes a file).
std::atomic<int> creating{0};
std::atomic<bool> dying{false};
// Set on a thread of start_worker(): the cleanup signals are blocked on it
// for its whole life.
thread_local bool signals_blocked = false;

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
        if (s.state.load(std::memory_order_acquire) == 2) {
            // The held name first: its lock file keeps it from other runs.
            if (s.held[0]) unlinkat(s.dir_fd, s.held, 0);
            unlinkat(s.dir_fd, s.name, 0);
        }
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
    if (!signals_blocked) {
        const sigset_t set = cleanup_set();
        pthread_sigmask(SIG_BLOCK, &set, &saved_);
        masked_ = true;
    }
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
    if (masked_) pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

std::thread start_worker(std::function<void()> work) {
    // The new thread inherits the mask it is made under.
    struct mask_scope {
        sigset_t saved;
        mask_scope() {
            const sigset_t set = cleanup_set();
            pthread_sigmask(SIG_BLOCK, &set, &saved);
        }
        ~mask_scope() { pthread_sigmask(SIG_SETMASK, &saved, nullptr); }
    } const blocked;
    return std::thread([work = std::move(work)] {
        signals_blocked = true;
        work();
    });
}

void temp_registration::before_create(int dir_fd, const std::string &name, bool held) {
    released();
    const std::string held_name = held ? name + temp_held_suffix : std::string();
    if (name.size() + sizeof temp_held_suffix <= name_capacity) {
        // Each thread starts where its last free slot was, so that workers
        // do not all contend for the first slots.
        static thread_local size_t hint = 0;
        for (size_t k = 0; k < slot_count; k++) {
            const size_t i = (hint + k) % slot_count;
            int expected = 0;
            if (slots[i].state.load(std::memory_order_relaxed) != 0 ||
                !slots[i].state.compare_exchange_strong(expected, 1, std::memory_order_acquire))
                continue;
            hint = i;
            slots[i].dir_fd = dir_fd;
            memcpy(slots[i].name, name.c_str(), name.size() + 1);
            memcpy(slots[i].held, held_name.c_str(), held_name.size() + 1);
            slots[i].state.store(2, std::memory_order_release);
            slot_ = static_cast<int>(i);
            break;
        }
    }
    // Without a slot the file is still written and renamed; only an
    // interruption would leave it, unlocked, and a later run removes it.
    gate_.emplace();
}

void temp_registration::after_create() { gate_.reset(); }

void temp_registration::released() {
    gate_.reset();
    if (slot_ < 0) return;
    slots[slot_].state.store(1, std::memory_order_release);
    slots[slot_].dir_fd = -1;
    slots[slot_].state.store(0, std::memory_order_release);
    slot_ = -1;
}

}  // namespace zqvault::cli
