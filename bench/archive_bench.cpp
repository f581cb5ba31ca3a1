// Archive store throughput per entry, for archives of 100, 1000 and 10000
// entries (and opening one of 100 000 and 1 000 000). The "per_entry" counter is wall-clock seconds per entry, so a flat
// column means linear total cost. Put+flush cannot be flat: every commit
// writes the whole index again, so its cost per entry grows with the archive;
// BM_PutThenOneFlush isolates the put itself.
//
// PBKDF2 (100000 rounds) is paid once per open and twice per compaction, a
// constant that would drown the per-entry figures; the handle benchmarks
// therefore run with a one-round stand-in derivation, and BM_DeriveKey
// shows what the real one adds per open.
//
//   archive_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/file_io.h"
#include "archive/handle.h"
#include "codec/codec.h"

using namespace zqvault;

namespace {

const char *const pw = "bench password";

int cheap_derive(const char *p, const uint8_t salt[salt_size], uint8_t key[key_size]) {
    if (!p || !p[0]) return -1;
    std::string in(p);
    in.append(reinterpret_cast<const char *>(salt), salt_size);
    SHA256(reinterpret_cast<const uint8_t *>(in.data()), in.size(), key);
    return 0;
}

// Skips the syncs, to show what durability costs.
struct no_sync_fs : file_system {
    int datasync(int) override { return 0; }
    int fsync(int) override { return 0; }
    int sync_parent_dir(const char *) override { return 0; }
};

struct bench_env {
    std::string dir;
    bench_env() {
        set_key_deriver(cheap_derive);
        char t[] = "/tmp/zqarc-bench-XXXXXX";
        dir = mkdtemp(t);
    }
    ~bench_env() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string fresh(const char *name) {
        std::string p = dir + "/" + name;
        std::filesystem::remove(p);
        std::filesystem::remove(p + ".compact.tmp");
        archive_close(archive_create(p.c_str(), pw));
        return p;
    }
};

bench_env &env() {
    static bench_env e;
    return e;
}

std::string entry_name(int i) { return "dir" + std::to_string(i % 97) + "/file-" + std::to_string(i) + ".php"; }

std::vector<uint8_t> entry_data(int i) {
    std::string s = "<?php echo 'entry " + std::to_string(i) + "'; ";
    s.resize(200, '#');
    return std::vector<uint8_t>(s.begin(), s.end());
}

// An archive holding n entries, built once per n and copied for each run.
std::string prepared(int n) {
    std::string p = env().dir + "/prepared-" + std::to_string(n);
    if (std::filesystem::exists(p)) return p;
    no_sync_fs fs;
    set_file_system(&fs);
    archive_close(archive_create(p.c_str(), pw));
    archive_ptr a(archive_open(p.c_str(), pw));
    for (int i = 0; i < n; i++) {
        auto d = entry_data(i);
        archive_put(a.get(), entry_name(i), d.data(), d.size());
    }
    archive_flush(a.get());
    a.reset();
    set_file_system(nullptr);
    return p;
}

void per_entry(benchmark::State &state, int64_t n) {
    state.counters["per_entry"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void put_flush(benchmark::State &state, bool sync) {
    const int n = static_cast<int>(state.range(0));
    no_sync_fs fs;
    for (auto _ : state) {
        state.PauseTiming();
        std::string p = env().fresh("putflush");
        archive_ptr a(archive_open(p.c_str(), pw));
        if (!sync) set_file_system(&fs);
        state.ResumeTiming();
        for (int i = 0; i < n; i++) {
            auto d = entry_data(i);
            if (archive_put(a.get(), entry_name(i), d.data(), d.size()) != 0 || archive_flush(a.get()) != 0)
                state.SkipWithError("put failed");
        }
        state.PauseTiming();
        a.reset();
        set_file_system(nullptr);
        state.ResumeTiming();
    }
    per_entry(state, n);
}

void BM_PutFlush(benchmark::State &state) { put_flush(state, true); }
void BM_PutFlushNoSync(benchmark::State &state) { put_flush(state, false); }

// Puts without a commit each: the part of a put that the index lookup decides.
void BM_PutThenOneFlush(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        std::string p = env().fresh("put");
        archive_ptr a(archive_open(p.c_str(), pw));
        state.ResumeTiming();
        for (int i = 0; i < n; i++) {
            auto d = entry_data(i);
            archive_put(a.get(), entry_name(i), d.data(), d.size());
        }
        archive_flush(a.get());
        state.PauseTiming();
        a.reset();
        state.ResumeTiming();
    }
    per_entry(state, n);
}

void BM_Open(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    std::string p = prepared(n);
    for (auto _ : state) {
        archive_ptr a(archive_open(p.c_str(), pw));
        if (!a) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(archive_first_entry(a.get()));
    }
    per_entry(state, n);
}

void BM_ReadByName(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    archive_ptr a(archive_open(prepared(n).c_str(), pw));
    int i = 0;
    for (auto _ : state) {
        byte_buffer b = archive_read(a.get(), entry_name(i));
        if (!b) state.SkipWithError("read failed");
        i = (i + 7919) % n;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_Compact(benchmark::State &state) {
    const int n = static_cast<int>(state.range(0));
    std::string src = prepared(n), p = env().dir + "/compact";
    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::copy_file(src, p, std::filesystem::copy_options::overwrite_existing);
        archive_ptr a(archive_open(p.c_str(), pw));
        state.ResumeTiming();
        if (archive_compact(a.get()) != 0) state.SkipWithError("compact failed");
        state.PauseTiming();
        a.reset();
        state.ResumeTiming();
    }
    per_entry(state, n);
}

void BM_DeriveKey(benchmark::State &state) {
    uint8_t salt[salt_size] = {1}, key[key_size];
    for (auto _ : state) benchmark::DoNotOptimize(derive_key(pw, salt, key));
}

}  // namespace

BENCHMARK(BM_PutFlush)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PutFlushNoSync)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PutThenOneFlush)->Arg(100)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Open)->Arg(100)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
// A mount of a large archive: the index read and its name table, without the
// derivation (the stand-in above).
BENCHMARK(BM_Open)->Arg(100000)->Arg(1000000)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadByName)->Arg(100)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Compact)->Arg(100)->Arg(1000)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeriveKey)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
