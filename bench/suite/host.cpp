// Benchmark host on the engine's embed SAPI: each thread serves requests in
// process through the engine's own request cycle (startup, one evaluated
// statement, shutdown), the way a threaded server runs PHP, so that what is
// timed is the per-request cost and not a process start.
//
//   zq-bench-host --ini FILE [--threads N] [--warmup W] [--rounds R]
//                 [--duration SECONDS] [--setup EXPR] [--sapi-name NAME] [--fresh F] EXPR...
//
// A round runs every EXPR once, each in its own request, in the next order
// of all their orders (every permutation in turn), so that each measure runs
// first, last and after each other one equally often: a rotation alone
// would keep the same one always after the same other (the heavy archive
// request right before the plain one, say). Warm-up rounds come first and
// are reported apart (the first is the cold one). Timed rounds stop after R
// rounds or, when --duration is given, once that many seconds have passed
// (at least one timed round always runs).
// With several threads the timed phase starts on all of them at once.
// --fresh F then starts F more threads, one after another, each serving one
// request of every EXPR (after --setup) and ending: what a server pays when
// it starts a thread in a process that is already warm.
//
// opcache refuses to start under a SAPI it does not know, and "embed" is not
// one of them: --sapi-name gives the host the name of a threaded server
// that opcache accepts (no other part of the engine looks at that name).
//
// Output, one record a line:
//   result T S VALUE      what EXPR S returned in thread T's first request
//   warm T S NS CPU       a warm-up request: wall and thread CPU time, in ns
//   req T S NS CPU        a timed request
//   thread T N NS         thread T ran N timed requests in NS
//   fresh K S NS CPU      the request of EXPR S on fresh thread K
//   mismatch T S VALUE    a later request returned something else
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

extern "C" {
#include "php.h"
#include "php_main.h"
#include "SAPI.h"
#include "sapi/embed/php_embed.h"
#include "zend_exceptions.h"
}

#include "../../tests/threads/embed_eval.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct options {
    std::string ini;
    int threads = 1;
    int warmup = 1;
    long rounds = 10;
    double duration = 0;
    std::string setup;
    std::string sapi_name;
    int fresh = 0;
    std::vector<std::string> exprs;
};

std::mutex g_out;

void emit(const std::string &line) {
    std::lock_guard<std::mutex> l(g_out);
    fwrite(line.data(), 1, line.size(), stdout);
    fputc('\n', stdout);
}

std::string eval(const std::string &expr) { return zq_embed_eval(expr, "bench"); }

long long thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// One whole request; the time covers the engine's startup and shutdown too,
// since a module's per-request hooks run there. The thread's CPU time is
// kept beside the wall time: on a loaded machine it shows what the request
// itself cost, without the time other processes held the core.
std::string request(const std::string &expr, long long &ns, long long *cpu = nullptr) {
    const long long c0 = thread_cpu_ns();
    const auto t0 = clock_type::now();
    std::string r = "<startup failed>";
    if (php_request_startup() == SUCCESS) {
        SG(headers_sent) = 1;
        SG(request_info).no_headers = 1;
        r = eval(expr);
        php_request_shutdown(nullptr);
    }
    ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now() - t0).count();
    if (cpu) *cpu = thread_cpu_ns() - c0;
    return r;
}

class gate {
public:
    explicit gate(int n) : left_(n) {}
    void arrive_and_wait() {
        std::unique_lock<std::mutex> l(m_);
        if (--left_ == 0) {
            cv_.notify_all();
            return;
        }
        cv_.wait(l, [this] { return left_ == 0; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int left_;
};

// Fresh thread K: one request of every EXPR, checked against what thread 0
// returned first.
void serve_fresh(const options &o, int k, const std::vector<std::string> &want) {
    if (!o.setup.empty()) {
        long long ns = 0;
        emit("setup f" + std::to_string(k) + " " + request(o.setup, ns));
    }
    for (size_t s = 0; s < o.exprs.size(); ++s) {
        long long ns = 0, cpu = 0;
        const std::string r = request(o.exprs[s], ns, &cpu);
        if (r != want[s]) emit("mismatch f" + std::to_string(k) + " " + std::to_string(s) + " " + r);
        emit("fresh " + std::to_string(k) + " " + std::to_string(s) + " " + std::to_string(ns) + " " + std::to_string(cpu));
    }
}

void serve(const options &o, int t, gate &start, std::vector<std::string> *first_out) {
    const size_t n = o.exprs.size();
    std::vector<std::string> first(n);
    std::vector<bool> seen(n, false);
    auto one = [&](size_t s, const char *kind) {
        long long ns = 0, cpu = 0;
        const std::string r = request(o.exprs[s], ns, &cpu);
        if (!seen[s]) {
            seen[s] = true;
            first[s] = r;
            emit("result " + std::to_string(t) + " " + std::to_string(s) + " " + r);
        } else if (r != first[s]) {
            emit("mismatch " + std::to_string(t) + " " + std::to_string(s) + " " + r);
        }
        emit(std::string(kind) + " " + std::to_string(t) + " " + std::to_string(s) + " " + std::to_string(ns) + " " +
             std::to_string(cpu));
    };
    if (!o.setup.empty()) {
        long long ns = 0;
        emit("setup " + std::to_string(t) + " " + request(o.setup, ns));
    }
    std::vector<size_t> order(n);
    for (size_t k = 0; k < n; ++k) order[k] = k;
    // After the last order, next_permutation comes back to the first.
    auto next_order = [&] { std::next_permutation(order.begin(), order.end()); };
    for (int w = 0; w < o.warmup; ++w, next_order())
        for (size_t k = 0; k < n; ++k) one(order[k], "warm");
    start.arrive_and_wait();
    const auto t0 = clock_type::now();
    long done = 0;
    for (long r = 0; r < o.rounds; ++r, next_order()) {
        if (r > 0 && o.duration > 0 &&
            std::chrono::duration<double>(clock_type::now() - t0).count() >= o.duration)
            break;
        for (size_t k = 0; k < n; ++k, ++done) one(order[k], "req");
    }
    const long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now() - t0).count();
    emit("thread " + std::to_string(t) + " " + std::to_string(done) + " " + std::to_string(ns));
    if (first_out) *first_out = first;
}

int usage(const char *argv0) {
    fprintf(stderr,
            "usage: %s --ini FILE [--threads N] [--warmup W] [--rounds R] [--duration S] [--setup EXPR] [--sapi-name NAME] "
            "[--fresh F] EXPR...\n",
            argv0);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool has = i + 1 < argc;
        if (a == "--ini" && has) o.ini = argv[++i];
        else if (a == "--threads" && has) o.threads = atoi(argv[++i]);
        else if (a == "--warmup" && has) o.warmup = atoi(argv[++i]);
        else if (a == "--rounds" && has) o.rounds = atol(argv[++i]);
        else if (a == "--duration" && has) o.duration = atof(argv[++i]);
        else if (a == "--setup" && has) o.setup = argv[++i];
        else if (a == "--sapi-name" && has) o.sapi_name = argv[++i];
        else if (a == "--fresh" && has) o.fresh = atoi(argv[++i]);
        else if (a.rfind("--", 0) == 0) return usage(argv[0]);
        else o.exprs.push_back(a);
    }
    if (o.ini.empty() || o.exprs.empty() || o.threads < 1 || o.rounds < 1 || o.warmup < 0 || o.fresh < 0) return usage(argv[0]);

    // Only our ini file: the engine must not pick up a php.ini of the machine.
    php_embed_module.php_ini_path_override = const_cast<char *>(o.ini.c_str());
    php_embed_module.php_ini_ignore_cwd = 1;
    if (!o.sapi_name.empty()) php_embed_module.name = const_cast<char *>(o.sapi_name.c_str());
    char *args[] = {argv[0], nullptr};
    if (php_embed_init(1, args) == FAILURE) {
        fprintf(stderr, "engine start-up failed\n");
        return 1;
    }
    gate start(o.threads);
    std::vector<std::thread> ts;
    std::vector<std::string> first;
    for (int t = 0; t < o.threads; ++t) {
        ts.emplace_back([&o, t, &start, &first] {
            (void)ts_resource(0);
            serve(o, t, start, t == 0 ? &first : nullptr);
            ts_free_thread();
        });
    }
    for (auto &th : ts) th.join();
    for (int k = 0; k < o.fresh; ++k) {
        std::thread([&o, k, &first] {
            (void)ts_resource(0);
            serve_fresh(o, k, first);
            ts_free_thread();
        }).join();
    }
    php_embed_shutdown();
    fflush(stdout);
    return 0;
}
