// Looks into every block that goes back to the C heap for a marker, so that
// a test can show that no plaintext is left behind in freed memory (a memory
// checker shows which blocks are freed, never what they still hold).
//
// Two ways in, from the same source:
// - linked into a test program, whose free() and realloc() then stand in
//   for the C library's in every library of the process (zlib, libcrypto,
//   the C++ runtime); the test arms it with freed_scan_arm() and reads
//   freed_scan_hits();
// - built as a shared library and preloaded (LD_PRELOAD) into an engine
//   process: ZQ_FREED_MARKER_FILE names a file that holds the marker (not
//   the environment: the engine's command line copies the environment into
//   the heap and frees it at exit), it says "freed_scan: armed" on stderr at
//   load and "freed_scan: hit" for each block that held it.
//   ZQ_FREED_BACKTRACE=1 adds the freeing call's stack to each hit.
//   Engines open extensions with RTLD_DEEPBIND (the debug build does), which
//   would bind the module to the C library's free() instead of this one: the
//   flag is dropped, as the preloaded operator new of the boundary test
//   does.
//
// realloc() is treated as the C standard allows it to behave: a block that
// has to grow may move, and the old one is then freed as it is, so growing
// moves here every time and the old block is scanned whole. Shrinking keeps
// the block (glibc never moves it then); only the part given back is
// scanned.
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
void *__libc_malloc(size_t);
void __libc_free(void *);
void *__libc_realloc(void *, size_t);
}

namespace {

constexpr size_t marker_room = 256;
char marker[marker_room];
std::atomic<size_t> marker_len{0};
std::atomic<unsigned long> hit_count{0};
bool say_hits = false;
bool with_backtrace = false;
// Set while this thread is inside the scanner: what backtrace() allocates
// and frees on its first use passes straight through.
__thread int busy __attribute__((tls_model("initial-exec")));

void say(const char *text) { (void)!write(2, text, std::strlen(text)); }

void scan(const void *block, size_t from, size_t to) {
    const size_t n = marker_len.load(std::memory_order_acquire);
    if (!n || busy || to <= from || to - from < n) return;
    busy = 1;
    if (memmem(static_cast<const char *>(block) + from, to - from, marker, n)) {
        hit_count.fetch_add(1, std::memory_order_relaxed);
        if (say_hits) {
            char line[96];
            std::snprintf(line, sizeof line, "freed_scan: hit in a freed block of %zu bytes\n", to);
            say(line);
            if (with_backtrace) {
                void *frames[32];
                backtrace_symbols_fd(frames, backtrace(frames, 32), 2);
            }
        }
    }
    busy = 0;
}

__attribute__((constructor)) void arm_from_environment() {
    const char *file = std::getenv("ZQ_FREED_MARKER_FILE");
    if (!file || !*file) return;
    const int fd = open(file, O_RDONLY | O_CLOEXEC);
    const ssize_t n = fd < 0 ? -1 : read(fd, marker, marker_room);
    if (fd >= 0) close(fd);
    if (n <= 0 || static_cast<size_t>(n) >= marker_room) {
        say("freed_scan: cannot read a marker of 1 to 255 bytes from ZQ_FREED_MARKER_FILE\n");
        _exit(2);
    }
    say_hits = true;
    const char *bt = std::getenv("ZQ_FREED_BACKTRACE");
    with_backtrace = bt && *bt == '1';
    marker_len.store(static_cast<size_t>(n), std::memory_order_release);
    say("freed_scan: armed\n");
}

}  // namespace

extern "C" {

// Starts looking for these bytes (at most 255; 0 stops looking) and counts
// hits from zero.
__attribute__((visibility("default"))) void freed_scan_arm(const void *bytes, size_t n) {
    marker_len.store(0, std::memory_order_release);
    if (n >= marker_room) n = 0;
    if (n) std::memcpy(marker, bytes, n);
    hit_count.store(0, std::memory_order_relaxed);
    marker_len.store(n, std::memory_order_release);
}

// Freed blocks that held the marker since it was armed.
__attribute__((visibility("default"))) unsigned long freed_scan_hits() {
    return hit_count.load(std::memory_order_relaxed);
}

__attribute__((visibility("default"))) void free(void *p) {
    if (p) scan(p, 0, malloc_usable_size(p));
    __libc_free(p);
}

__attribute__((visibility("default"))) void *realloc(void *p, size_t n) {
    if (!p) return __libc_realloc(p, n);
    const size_t have = malloc_usable_size(p);
    if (n == 0) {
        scan(p, 0, have);
        return __libc_realloc(p, n);
    }
    if (n <= have) {
        scan(p, n, have);
        return __libc_realloc(p, n);
    }
    void *q = __libc_malloc(n);
    if (!q) return nullptr;
    std::memcpy(q, p, have);
    scan(p, 0, have);
    __libc_free(p);
    return q;
}

__attribute__((visibility("default"))) void *dlopen(const char *file, int mode) {
    using dlopen_fn = void *(*)(const char *, int);
    static const auto next = reinterpret_cast<dlopen_fn>(dlsym(RTLD_NEXT, "dlopen"));
    return next(file, mode & ~RTLD_DEEPBIND);
}

}  // extern "C"
