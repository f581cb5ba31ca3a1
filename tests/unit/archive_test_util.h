// Helpers shared by the archive tests: scratch directories, whole-file I/O,
// a memoising key derivation (PBKDF2 at 100000 rounds per open would make
// the many-open tests crawl; the derivation itself is the codec's business),
// a fixed clock, a model of the entry list to compare handles against, and
// a file system that tests can act inside of at any call.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive.h"
#include "archive/file_io.h"
#include "archive/handle.h"
#include "codec/codec.h"
#include "scratch_dir.h"

namespace zqtest {

using bytes = std::vector<uint8_t>;
inline constexpr const char *password = "correct horse";

inline bytes read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string &path, const bytes &b) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline bytes to_bytes(const std::string &s) { return bytes(s.begin(), s.end()); }
inline std::string to_string(const zqvault::byte_buffer &b) {
    return b ? std::string(reinterpret_cast<const char *>(b.data()), b.size()) : std::string();
}

inline int put(zqvault::zqarc_archive *a, const std::string &name, const std::string &data,
               zqvault::archive_error *why = nullptr) {
    return zqvault::archive_put(a, name, reinterpret_cast<const uint8_t *>(data.data()), data.size(), why);
}

inline std::string read(zqvault::zqarc_archive *a, const std::string &name) {
    return to_string(zqvault::archive_read(a, name));
}

// Names of the list in list order; deleted ones carry a trailing "~".
inline std::vector<std::string> listing(const zqvault::zqarc_archive *a) {
    std::vector<std::string> out;
    for (auto *e = zqvault::archive_first_entry(a); e; e = e->next)
        out.push_back(e->name + ((e->flags & zqvault::entry_deleted) ? "~" : ""));
    return out;
}

// ---- memoising key derivation ----------------------------------------------

inline int memo_derive(const char *pw, const uint8_t salt[zqvault::salt_size], uint8_t key[zqvault::key_size]) {
    static std::mutex mu;
    static std::map<std::pair<std::string, std::string>, std::array<uint8_t, zqvault::key_size>> cache;
    if (!pw || !pw[0]) return -1;
    auto k = std::make_pair(std::string(pw), std::string(reinterpret_cast<const char *>(salt), zqvault::salt_size));
    {
        std::lock_guard<std::mutex> g(mu);
        auto it = cache.find(k);
        if (it != cache.end()) {
            std::memcpy(key, it->second.data(), zqvault::key_size);
            return 0;
        }
    }
    if (zqvault::derive_key(pw, salt, key) != 0) return -1;
    std::lock_guard<std::mutex> g(mu);
    std::array<uint8_t, zqvault::key_size> v;
    std::memcpy(v.data(), key, zqvault::key_size);
    cache[k] = v;
    return 0;
}

struct fast_keys {
    fast_keys() { zqvault::set_key_deriver(memo_derive); }
    ~fast_keys() { zqvault::set_key_deriver(nullptr); }
};

// ---- one fresh archive -----------------------------------------------------------

// The state of a test that works on one archive of its own: fast keys, a
// scratch directory and the archive's path in it. A fixture derives from it
// beside ::testing::Test (this header does not depend on GoogleTest).
struct fresh_archive {
    fast_keys fk;
    scratch_dir dir;
    std::string path = dir.file("store.zq");

    // A new empty archive at path, opened.
    zqvault::archive_ptr fresh() {
        zqvault::archive_close(zqvault::archive_create(path.c_str(), password));
        return zqvault::archive_ptr(zqvault::archive_open(path.c_str(), password));
    }
};

// ---- fixed clock ---------------------------------------------------------------

inline int64_t fixed_time = 1700000000;
inline int64_t fixed_clock() { return fixed_time; }
struct fixed_clock_scope {
    explicit fixed_clock_scope(int64_t t) {
        fixed_time = t;
        zqvault::set_archive_clock(fixed_clock);
    }
    ~fixed_clock_scope() { zqvault::set_archive_clock(nullptr); }
};

// ---- model of the entry list ---------------------------------------------------

// What a single handle's list should be: names in list order with their data
// and deleted bit, following the rules of put, delete and compaction.
struct model {
    struct item {
        std::string name, data;
        bool deleted = false;
    };
    std::vector<item> items;  // list order

    item *find(const std::string &n) {
        for (auto &i : items)
            if (i.name == n) return &i;
        return nullptr;
    }
    void put(const std::string &n, const std::string &d) {
        if (item *i = find(n)) {
            i->data = d;
            i->deleted = false;
        } else {
            items.insert(items.begin(), item{n, d, false});
        }
    }
    bool del(const std::string &n) {
        item *i = find(n);
        if (!i || i->deleted) return false;
        i->deleted = true;
        return true;
    }
    void compact() {
        std::vector<item> out;
        for (auto &i : items)
            if (!i.deleted) out.insert(out.begin(), i);
        items = out;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (auto &i : items) out.push_back(i.name + (i.deleted ? "~" : ""));
        return out;
    }
};

// Empty when the handle matches the model (order, deleted bits, contents),
// else a description of the first difference.
inline std::string compare(zqvault::zqarc_archive *a, const model &m) {
    auto got = listing(a);
    auto want = m.names();
    if (got != want) {
        std::string s = "list differs: got [";
        for (auto &g : got) s += g + " ";
        s += "] want [";
        for (auto &w : want) s += w + " ";
        return s + "]";
    }
    for (auto &i : m.items) {
        if (i.deleted) continue;
        if (read(a, i.name) != i.data) return "content of " + i.name + " differs";
    }
    return "";
}

// The real file system with a hook around every call: step() before each
// one, saw(path) after each call that names a path. A test derives from it
// to act at the n-th call (swap a directory for a link, say) without
// forwarding every call itself.
struct stepping_fs : zqvault::file_system {
    using fs = zqvault::file_system;
    virtual void step() {}
    virtual void saw(const char *) {}

    template <class F>
    auto by_path(const char *p, F call) {
        step();
        auto r = call();
        saw(p);
        return r;
    }
    int open(const char *p, int f, mode_t m) override {
        return by_path(p, [&] { return fs::open(p, f, m); });
    }
    int path_identity(const char *p, zqvault::file_identity *o) override {
        return by_path(p, [&] { return fs::path_identity(p, o); });
    }
    int real_path(const char *p, std::string *o) override {
        return by_path(p, [&] { return fs::real_path(p, o); });
    }
    int rename(const char *a, const char *b) override {
        return by_path(a, [&] { return fs::rename(a, b); });
    }
    int unlink(const char *p) override {
        return by_path(p, [&] { return fs::unlink(p); });
    }
    bool exists(const char *p) override {
        return by_path(p, [&] { return fs::exists(p); });
    }
    int sync_parent_dir(const char *p) override {
        return by_path(p, [&] { return fs::sync_parent_dir(p); });
    }
    int close(int fd) override { return step(), fs::close(fd); }
    ssize_t pread(int fd, void *b, size_t n, off_t o) override { return step(), fs::pread(fd, b, n, o); }
    ssize_t pwrite(int fd, const void *b, size_t n, off_t o) override { return step(), fs::pwrite(fd, b, n, o); }
    int64_t file_size(int fd) override { return step(), fs::file_size(fd); }
    int datasync(int fd) override { return step(), fs::datasync(fd); }
    int fsync(int fd) override { return step(), fs::fsync(fd); }
    int lock(int fd, zqvault::lock_kind k) override { return step(), fs::lock(fd, k); }
    int unlock(int fd) override { return step(), fs::unlock(fd); }
    int identity(int fd, zqvault::file_identity *o) override { return step(), fs::identity(fd, o); }
    int stat_fd(int fd, struct stat *o) override { return step(), fs::stat_fd(fd, o); }
    int set_blocking(int fd) override { return step(), fs::set_blocking(fd); }
    int owner(int fd, zqvault::file_owner *o) override { return step(), fs::owner(fd, o); }
    int fchown(int fd, uid_t u, gid_t g) override { return step(), fs::fchown(fd, u, g); }
    int fchmod(int fd, mode_t m) override { return step(), fs::fchmod(fd, m); }
    int openat(int d, const char *n, int f, mode_t m) override { return step(), fs::openat(d, n, f, m); }
    int stat_at(int d, const char *n, struct stat *o) override { return step(), fs::stat_at(d, n, o); }
    int renameat(int d, const char *a, const char *b) override { return step(), fs::renameat(d, a, b); }
    int unlinkat(int d, const char *n) override { return step(), fs::unlinkat(d, n); }
    int sync_dir(int d) override { return step(), fs::sync_dir(d); }
    int dir_path(int d, std::string *o) override { return step(), fs::dir_path(d, o); }
};

}  // namespace zqtest
