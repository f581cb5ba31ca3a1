// Preloaded into an engine process (LD_PRELOAD) by the boundary test. Once a
// script sets ZQ_THROW_AT=N (putenv), the Nth call of operator new from then
// on throws std::bad_alloc and says so on stderr, so that a test can make
// every allocation of one operation fail in turn, the same under a memory
// checker as without. Extensions are opened without RTLD_DEEPBIND, which
// would bind the module to the C++ library's operator new instead of this.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <new>

namespace {

long countdown = 0;
const char *armed_by = nullptr;

void *allocate(std::size_t n) {
    // Each putenv() gives the variable a new string: a new count starts.
    const char *v = std::getenv("ZQ_THROW_AT");
    if (v != armed_by) {
        armed_by = v;
        countdown = v ? std::atol(v) : 0;
    }
    if (countdown > 0 && --countdown == 0) {
        static const char note[] = "throwing_new: std::bad_alloc thrown\n";
        (void)!write(2, note, sizeof note - 1);
        throw std::bad_alloc();
    }
    if (void *p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

void *operator new(std::size_t n) { return allocate(n); }
void *operator new[](std::size_t n) { return allocate(n); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept {
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void *operator new[](std::size_t n, const std::nothrow_t &t) noexcept { return operator new(n, t); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

extern "C" void *dlopen(const char *file, int mode) {
    using dlopen_fn = void *(*)(const char *, int);
    static const auto next = reinterpret_cast<dlopen_fn>(dlsym(RTLD_NEXT, "dlopen"));
    return next(file, mode & ~RTLD_DEEPBIND);
}
