// Codec throughput against the bare libraries it wraps, on the same data in
// the same run.
//
// Each operation is measured twice per payload size:
//   codec  the codec call (encrypt_payload / decrypt_payload in scramble
//          mode, seal_blob / open_blob);
//   raw    the same work done directly with zlib and EVP: a fresh result
//          buffer, one deflate (compress2) or inflate (uncompress into a
//          buffer of the known plaintext size), one AES-256-GCM pass with a
//          random IV.
// After the runs a table prints codec/raw per operation and size; the aim is
// <= 1.05 from 64 KiB up. For inflate+unscramble a third baseline, raw64k,
// inflates in 64 KiB calls as the codec must, into an exact-size buffer. derive_key is reported on its own (it is only
// PBKDF2). Typical use:
//   codec_bench --benchmark_repetitions=5 --benchmark_min_time=0.2
// The ratio uses the median over repetitions (the single run without them).
//
// Allocator state matters for the inflate side: its output starts at 256 KiB,
// which glibc serves with mmap (plus mremap for the final shrink and munmap
// on free) until some earlier free of a larger mapped block has raised the
// dynamic mmap threshold; from then on it comes from the heap. The raw
// baseline allocates only the exact plaintext size. To measure one state
// deliberately, pin the threshold (this disables glibc's adjustment; the trim
// threshold is pinned at twice it):
//   ZQ_BENCH_MMAP_THRESHOLD=131072  codec_bench ...   # glibc's start value
//   ZQ_BENCH_MMAP_THRESHOLD=4194304 codec_bench ...   # 256 KiB from the heap
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "codec/codec.h"

using namespace zqvault;

namespace {

const size_t sizes[] = {4096, 65536, 1 << 20};

// PHP-like source: recurring keywords and structure, varying names and
// numbers, so it compresses about as well as real application code.
std::vector<uint8_t> php_source(size_t n) {
    static const char *const words[] = {"user", "order", "item", "price", "cache", "query", "row", "config",
                                        "session", "token", "path", "result", "count", "name", "value"};
    std::mt19937 rng(12345);
    auto word = [&] { return std::string(words[rng() % 15]); };
    std::string s = "<?php\ndeclare(strict_types=1);\n\nnamespace App\\Service;\n\n";
    unsigned fn = 0;
    while (s.size() < n) {
        s += "/**\n * Loads the " + word() + " for the given " + word() + ".\n */\n";
        s += "function " + word() + "_" + word() + "_" + std::to_string(fn++) + "(array $" + word() + ", int $" +
             word() + " = " + std::to_string(rng() % 100) + "): ?array\n{\n";
        const unsigned lines = 3 + rng() % 6;
        for (unsigned i = 0; i < lines; ++i) {
            switch (rng() % 4) {
                case 0: s += "    $" + word() + " = $this->" + word() + "->get('" + word() + "');\n"; break;
                case 1: s += "    if ($" + word() + " > " + std::to_string(rng() % 1000) + ") {\n        return null;\n    }\n"; break;
                case 2: s += "    foreach ($" + word() + " as $key => $" + word() + ") {\n        $out[$key] = $" + word() + ";\n    }\n"; break;
                default: s += "    echo sprintf(\"%s: %d\\n\", '" + word() + "', $" + word() + ");\n"; break;
            }
        }
        s += "    return $" + word() + ";\n}\n\n";
    }
    s.resize(n);
    return std::vector<uint8_t>(s.begin(), s.end());
}

const uint8_t *bench_key() {
    static const struct K {
        uint8_t k[key_size];
        K() {
            for (size_t i = 0; i < key_size; ++i) k[i] = static_cast<uint8_t>(0x5a ^ i);
        }
    } key;
    return key.k;
}

// ------------------------------------------------------------------ raw

struct heap {
    uint8_t *p;
    explicit heap(size_t n) : p(static_cast<uint8_t *>(std::malloc(n ? n : 1))) {}
    ~heap() { std::free(p); }
};

size_t raw_deflate(const std::vector<uint8_t> &in, heap &out, size_t cap) {
    uLongf len = cap;
    if (compress2(out.p, &len, in.data(), in.size(), Z_DEFAULT_COMPRESSION) != Z_OK) std::abort();
    return len;
}

void raw_inflate(const uint8_t *stream, size_t len, size_t plain_len) {
    heap out(plain_len);
    uLongf out_len = plain_len;
    if (uncompress(out.p, &out_len, stream, len) != Z_OK || out_len != plain_len) std::abort();
    benchmark::DoNotOptimize(out.p);
}

void raw_gcm(bool enc, const uint8_t *in, size_t len, uint8_t *out, uint8_t iv[iv_size], uint8_t tag[tag_size]) {
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    int n = 0, f = 0;
    bool ok = c != nullptr;
    if (enc) {
        ok = ok && RAND_bytes(iv, iv_size) == 1 &&
             EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
             EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, iv_size, nullptr) == 1 &&
             EVP_EncryptInit_ex(c, nullptr, nullptr, bench_key(), iv) == 1 &&
             EVP_EncryptUpdate(c, out, &n, in, static_cast<int>(len)) == 1 &&
             EVP_EncryptFinal_ex(c, out + n, &f) == 1 &&
             EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, tag_size, tag) == 1;
    } else {
        ok = ok && EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
             EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, iv_size, nullptr) == 1 &&
             EVP_DecryptInit_ex(c, nullptr, nullptr, bench_key(), iv) == 1 &&
             EVP_DecryptUpdate(c, out, &n, in, static_cast<int>(len)) == 1 &&
             EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, tag_size, tag) == 1 &&
             EVP_DecryptFinal_ex(c, out + n, &f) > 0;
    }
    EVP_CIPHER_CTX_free(c);
    if (!ok) std::abort();
}

// ---------------------------------------------------------------- cases

void set_bytes(benchmark::State &st, size_t n) {
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(n));
}

void codec_deflate_scramble(benchmark::State &st, size_t n) {
    const auto plain = php_source(n);
    for (auto _ : st) {
        byte_buffer f = encrypt_payload(plain.data(), plain.size(), 0, nullptr);
        if (!f) std::abort();
        benchmark::DoNotOptimize(f.data());
    }
    set_bytes(st, n);
}

void raw_deflate_scramble(benchmark::State &st, size_t n) {
    const auto plain = php_source(n);
    const size_t cap = compressBound(n);
    for (auto _ : st) {
        heap out(cap);
        benchmark::DoNotOptimize(raw_deflate(plain, out, cap));
    }
    set_bytes(st, n);
}

void codec_inflate_unscramble(benchmark::State &st, size_t n) {
    const auto plain = php_source(n);
    const byte_buffer file = encrypt_payload(plain.data(), plain.size(), 0, nullptr);
    for (auto _ : st) {
        byte_buffer p = decrypt_payload(file.data(), file.size(), nullptr);
        if (p.size() != n) std::abort();
        benchmark::DoNotOptimize(p.data());
    }
    set_bytes(st, n);
}

void raw_inflate_unscramble(benchmark::State &st, size_t n) {
    const auto plain = php_source(n);
    const byte_buffer stream = payload_deflate(plain.data(), plain.size());
    for (auto _ : st) raw_inflate(stream.data(), stream.size(), n);
    set_bytes(st, n);
}

// As raw_inflate_unscramble, but inflate gets 64 KiB of room per call like
// the codec's loop: separates what zlib itself pays for the smaller calls
// (window updates, slow path at every chunk end) from the codec's own cost.
void raw_chunked_inflate(benchmark::State &st, size_t n) {
    const auto plain = php_source(n);
    const byte_buffer stream = payload_deflate(plain.data(), plain.size());
    for (auto _ : st) {
        heap out(n);
        z_stream zs{};
        if (inflateInit(&zs) != Z_OK) std::abort();
        zs.next_in = const_cast<Bytef *>(stream.data());
        zs.avail_in = static_cast<uInt>(stream.size());
        size_t total = 0;
        int rc;
        do {
            zs.next_out = out.p + total;
            zs.avail_out = static_cast<uInt>(std::min(inflate_chunk, n - total));
            rc = inflate(&zs, Z_NO_FLUSH);
            total = static_cast<size_t>(zs.next_out - out.p);
        } while (rc == Z_OK);
        inflateEnd(&zs);
        if (rc != Z_STREAM_END || total != n) std::abort();
        benchmark::DoNotOptimize(out.p);
    }
    set_bytes(st, n);
}

void codec_seal_blob(benchmark::State &st, size_t n) {
    const auto plain = php_source(n);
    for (auto _ : st) {
        byte_buffer b = seal_blob(plain.data(), plain.size(), bench_key());
        if (!b) std::abort();
        benchmark::DoNotOptimize(b.data());
    }
    set_bytes(st, n);
}

void raw_seal_blob(benchmark::State &st, size_t n) {
    const auto plain = php_source(n);
    const size_t cap = compressBound(n);
    uint8_t iv[iv_size], tag[tag_size];
    for (auto _ : st) {
        heap stream(cap);
        const size_t len = raw_deflate(plain, stream, cap);
        heap ct(len);
        raw_gcm(true, stream.p, len, ct.p, iv, tag);
        benchmark::DoNotOptimize(ct.p);
    }
    set_bytes(st, n);
}

void codec_open_blob(benchmark::State &st, size_t n) {
    const auto plain = php_source(n);
    const byte_buffer blob = seal_blob(plain.data(), plain.size(), bench_key());
    for (auto _ : st) {
        byte_buffer p = open_blob(blob.data(), blob.size(), bench_key());
        if (p.size() != n) std::abort();
        benchmark::DoNotOptimize(p.data());
    }
    set_bytes(st, n);
}

void raw_open_blob(benchmark::State &st, size_t n) {
    const auto plain = php_source(n);
    const byte_buffer blob = seal_blob(plain.data(), plain.size(), bench_key());
    const uint8_t *ct = blob.data() + aes_header_size;
    const size_t ct_len = blob.size() - aes_header_size;
    uint8_t iv[iv_size], tag[tag_size];
    std::memcpy(iv, blob.data() + 33, iv_size);
    std::memcpy(tag, blob.data() + 45, tag_size);
    for (auto _ : st) {
        heap stream(ct_len);
        raw_gcm(false, ct, ct_len, stream.p, iv, tag);
        raw_inflate(stream.p, ct_len, n);
    }
    set_bytes(st, n);
}

void codec_derive_key(benchmark::State &st) {
    uint8_t salt[salt_size] = {1, 2, 3};
    aes_key key;
    for (auto _ : st) {
        if (derive_key("bench password", salt, key.data()) != 0) std::abort();
        benchmark::DoNotOptimize(key.data());
    }
}

// A machine key's derivation: the line's parse and one HKDF-SHA256.
void codec_derive_machine_key(benchmark::State &st) {
    uint8_t salt[salt_size] = {1, 2, 3};
    aes_key key;
    const char *line = "zqvault-key1:5be1c4a07f3e92d86a1b0c4fe2d9735a8b6e4f1c0d2a3b5c7e9f1a2b4c6d8e0f";
    for (auto _ : st) {
        if (derive_key_as(key_derivation::hkdf, key_purpose::file, line, salt, key.data()) != 0) std::abort();
        benchmark::DoNotOptimize(key.data());
    }
}

void raw_derive_key(benchmark::State &st) {
    uint8_t salt[salt_size] = {1, 2, 3};
    uint8_t key[key_size];
    for (auto _ : st) {
        if (PKCS5_PBKDF2_HMAC("bench password", 14, salt, salt_size, pbkdf2_iterations, EVP_sha256(), key_size,
                              key) != 1) {
            std::abort();
        }
        benchmark::DoNotOptimize(key);
    }
}

// Keeps each run's time so the ratio table can be printed at the end.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &r : runs) {
            if (r.error_occurred) continue;
            if (r.run_type == Run::RT_Iteration) {
                iterations_[r.run_name.function_name].push_back(r.GetAdjustedRealTime());
            } else if (r.aggregate_name == "median") {
                median_[r.run_name.function_name] = r.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    double time_of(const std::string &name) const {
        auto m = median_.find(name);
        if (m != median_.end()) return m->second;
        auto it = iterations_.find(name);
        if (it == iterations_.end() || it->second.empty()) return 0;
        std::vector<double> v = it->second;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }

private:
    std::map<std::string, std::vector<double>> iterations_;
    std::map<std::string, double> median_;
};

}  // namespace

int main(int argc, char **argv) {
    using fn = void (*)(benchmark::State &, size_t);
    struct op {
        const char *name;
        fn codec, raw;
    };
    const op ops[] = {
        {"deflate+scramble", codec_deflate_scramble, raw_deflate_scramble},
        {"inflate+unscramble", codec_inflate_unscramble, raw_inflate_unscramble},
        {"seal_blob", codec_seal_blob, raw_seal_blob},
        {"open_blob", codec_open_blob, raw_open_blob},
    };
    for (const auto &o : ops) {
        for (size_t n : sizes) {
            const std::string suffix = std::string(o.name) + "/" + std::to_string(n);
            benchmark::RegisterBenchmark(("codec/" + suffix).c_str(), o.codec, n)->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark(("raw/" + suffix).c_str(), o.raw, n)->Unit(benchmark::kMicrosecond);
        }
    }
    for (size_t n : sizes) {
        benchmark::RegisterBenchmark(("raw64k/inflate+unscramble/" + std::to_string(n)).c_str(), raw_chunked_inflate, n)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("codec/derive_key", codec_derive_key)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("raw/derive_key", raw_derive_key)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("codec/derive_machine_key", codec_derive_machine_key)->Unit(benchmark::kMicrosecond);

    if (const char *t = std::getenv("ZQ_BENCH_MMAP_THRESHOLD")) {
#ifdef __GLIBC__
        // Trim threshold at twice the mmap threshold, as glibc's own
        // adjustment sets it, so freed heap blocks are not returned at once.
        const int threshold = std::atoi(t);
        if (mallopt(M_MMAP_THRESHOLD, threshold) != 1 || mallopt(M_TRIM_THRESHOLD, 2 * threshold) != 1) {
            std::fprintf(stderr, "mallopt failed\n");
        }
#else
        std::fprintf(stderr, "ZQ_BENCH_MMAP_THRESHOLD needs glibc, ignored\n");
#endif
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\n%-20s %10s %14s %14s %8s %12s\n", "operation", "size", "codec", "raw", "ratio", "vs raw64k");
    auto row = [&](const std::string &op_name, const std::string &size, const char *unit) {
        const double c = reporter.time_of("codec/" + op_name + size);
        const double r = reporter.time_of("raw/" + op_name + size);
        if (c <= 0 || r <= 0) return;
        const double r64 = reporter.time_of("raw64k/" + op_name + size);
        std::printf("%-20s %10s %11.2f %s %11.2f %s %8.3f", op_name.c_str(), size.empty() ? "-" : size.substr(1).c_str(),
                    c, unit, r, unit, c / r);
        if (r64 > 0) std::printf(" %12.3f", c / r64);
        std::printf("\n");
    };
    for (const auto &o : ops) {
        for (size_t n : sizes) row(o.name, "/" + std::to_string(n), "us");
    }
    row("derive_key", "", "ms");
    const double hkdf = reporter.time_of("codec/derive_machine_key");
    if (hkdf > 0) std::printf("%-20s %10s %11.2f us (one HKDF, no raw counterpart)\n", "derive_machine_key", "-", hkdf);
    benchmark::Shutdown();
    return 0;
}
