// Test helper, loaded with LD_PRELOAD into the zqvault tool: the Nth call of
// fdatasync() in the process (ZQ_FAIL_DATASYNC=N) fails with EIO, so that a
// commit breaks off at a known point (1: before the header names the new
// index, 2: after it was written).
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <dlfcn.h>

extern "C" int fdatasync(int fd) {
    static std::atomic<int> calls{0};
    static const int fail_at = [] {
        const char *v = std::getenv("ZQ_FAIL_DATASYNC");
        return v ? std::atoi(v) : 0;
    }();
    if (++calls == fail_at) {
        errno = EIO;
        return -1;
    }
    using real_fn = int (*)(int);
    static const real_fn real = reinterpret_cast<real_fn>(dlsym(RTLD_NEXT, "fdatasync"));
    return real ? real(fd) : -1;
}
