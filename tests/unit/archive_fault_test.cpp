// Failing writes and lost power. The archive must always open with a state
// that was committed (or the one whose commit was under way), and a handle
// whose writes failed must commit everything once the disk works again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "archive/format.h"
#include "archive/handle.h"
#include "archive_test_util.h"

using namespace zqvault;
using namespace zqtest;

namespace {

enum class fault { disk_full, io_error };

// From the n-th writing call on, the disk is full (appends fail, the first
// one part way; overwrites of allocated bytes still work) or every writing
// call fails outright (writes, syncs, renames, creations).
struct fault_fs : file_system {
    fault kind = fault::disk_full;
    int fail_from = 0;  // 0: never
    int calls = 0;
    bool tripped = false;

    bool hit() {
        ++calls;
        if (fail_from && calls >= fail_from) tripped = true;
        return tripped;
    }
    int open(const char *path, int flags, mode_t mode) override {
        if ((flags & O_CREAT) && kind == fault::io_error && hit()) return errno = EIO, -1;
        return file_system::open(path, flags, mode);
    }
    int openat(int dirfd, const char *name, int flags, mode_t mode) override {
        if ((flags & O_CREAT) && kind == fault::io_error && hit()) return errno = EIO, -1;
        return file_system::openat(dirfd, name, flags, mode);
    }
    ssize_t pwrite(int fd, const void *buf, size_t n, off_t off) override {
        bool first = !tripped;
        if (!hit()) return file_system::pwrite(fd, buf, n, off);
        if (kind == fault::io_error) return errno = EIO, -1;
        int64_t size = file_system::file_size(fd);
        if (off + static_cast<int64_t>(n) <= size) return file_system::pwrite(fd, buf, n, off);
        if (first && n > 1) return file_system::pwrite(fd, buf, n / 2, off);  // short write
        return errno = ENOSPC, -1;
    }
    int datasync(int fd) override {
        if (kind == fault::io_error && hit()) return errno = EIO, -1;
        return file_system::datasync(fd);
    }
    int fsync(int fd) override {
        if (kind == fault::io_error && hit()) return errno = EIO, -1;
        return file_system::fsync(fd);
    }
    int rename(const char *a, const char *b) override {
        if (kind == fault::io_error && hit()) return errno = EIO, -1;
        return file_system::rename(a, b);
    }
    int renameat(int dirfd, const char *a, const char *b) override {
        if (kind == fault::io_error && hit()) return errno = EIO, -1;
        return file_system::renameat(dirfd, a, b);
    }
    int sync_parent_dir(const char *p) override {
        if (kind == fault::io_error && hit()) return errno = EIO, -1;
        return file_system::sync_parent_dir(p);
    }
    int sync_dir(int dirfd) override {
        if (kind == fault::io_error && hit()) return errno = EIO, -1;
        return file_system::sync_dir(dirfd);
    }
};

struct fs_scope {
    explicit fs_scope(file_system *fs) { set_file_system(fs); }
    ~fs_scope() { set_file_system(nullptr); }
};

using state = std::vector<std::pair<std::string, std::string>>;  // name (~ if deleted), data

state state_of(const model &m) {
    state s;
    for (auto &i : m.items) s.emplace_back(i.name + (i.deleted ? "~" : ""), i.deleted ? "" : i.data);
    return s;
}

// The password a rekey moves the archive to.
constexpr const char *new_password = "battery staple";

// State of the archive at a path; false when it does not open under `pw`.
bool open_state(const std::string &path, state *out, const char *pw = password) {
    archive_ptr a(archive_open(path.c_str(), pw));
    if (!a) return false;
    out->clear();
    for (auto *e = archive_first_entry(a.get()); e; e = e->next) {
        bool del = e->flags & entry_deleted;
        out->emplace_back(e->name + (del ? "~" : ""), del ? "" : read(a.get(), e->name));
    }
    return true;
}

struct FaultTest : ::testing::Test {
    fast_keys fk;
    scratch_dir dir;
    std::string path = dir.file("store.zq");
    bytes pristine;
    model start;

    void SetUp() override {
        archive_close(archive_create(path.c_str(), password));
        archive_ptr a(archive_open(path.c_str(), password));
        for (const char *n : {"p1", "p2", "p3"}) {
            put(a.get(), n, std::string("seed ") + n);
            start.put(n, std::string("seed ") + n);
        }
        archive_flush(a.get());
        a.reset();
        pristine = read_file(path);
    }

    // A power loss at any point of a compaction, or of a rekey to
    // `new_password` when given.
    void power_loss_during_rewrite(const char *new_password);
};

// Runs a fixed mix of changes and commits, following every result in a
// model, and collects the states the file may hold afterwards.
struct scenario {
    model m;
    std::vector<state> allowed;  // last commit that succeeded, then attempts since

    void committed() { allowed = {state_of(m)}; }
    void attempted() { allowed.push_back(state_of(m)); }

    // Under injected write faults every failure of a put or a flush is the
    // file's, and is named so.
    std::vector<archive_error> reasons;

    void do_put(zqarc_archive *a, const std::string &n, const std::string &d) {
        archive_error why;
        if (put(a, n, d, &why) == 0) m.put(n, d);
        else reasons.push_back(why);
    }
    void do_delete(zqarc_archive *a, const std::string &n) {
        if (archive_delete(a, n) == 0) m.del(n);
    }
    void do_flush(zqarc_archive *a) {
        archive_error why;
        if (archive_flush(a, &why) == 0) {
            committed();
        } else {
            attempted();
            reasons.push_back(why);
        }
    }
    void do_compact(zqarc_archive *a) {
        if (archive_compact(a) == 0) {
            m.compact();
            committed();
            return;
        }
        attempted();  // its first step may have committed pending changes
        model c = m;
        c.compact();
        allowed.push_back(state_of(c));
        if (listing(a) == c.names()) m = c;  // swapped in, only a sync failed
    }

    // Everything but the final close.
    void run(zqarc_archive *a) {
        do_put(a, "x1", "first new");
        do_flush(a);
        do_put(a, "x2", std::string(100000, 'z'));
        do_delete(a, "p1");
        do_flush(a);
        do_compact(a);
        do_put(a, "p2", "updated");
        do_flush(a);
        do_delete(a, "x1");
        do_put(a, "x3", "third");
    }
};

}  // namespace

TEST_F(FaultTest, FailuresAtEveryWriteLeaveACommittedState) {
    int iterations = 0;
    for (fault kind : {fault::disk_full, fault::io_error}) {
        for (bool recover : {false, true}) {
            for (int k = 1;; k++) {
                write_file(path, pristine);
                std::filesystem::remove(path + ".compact.tmp");
                fault_fs fs;
                fs.kind = kind;
                fs.fail_from = k;
                scenario s;
                s.m = start;
                s.committed();
                archive_ptr a(archive_open(path.c_str(), password));
                ASSERT_TRUE(a);
                {
                    fs_scope use(&fs);
                    s.run(a.get());
                    if (!recover) {
                        s.attempted();  // the close commits what is left, if it can
                        a.reset();
                    }
                }
                iterations++;
                std::string where = std::string(kind == fault::disk_full ? "disk full" : "io error") +
                                    (recover ? ", recovering" : "") + ", from call " + std::to_string(k);
                state got;
                ASSERT_TRUE(open_state(path, &got)) << where;
                bool ok = false;
                for (auto &st : s.allowed) ok = ok || st == got;
                EXPECT_TRUE(ok) << where;
                for (archive_error why : s.reasons) EXPECT_EQ(archive_error::io_failed, why) << where;

                if (recover) {
                    // Space is back: one flush commits everything the handle holds.
                    ASSERT_EQ(0, archive_flush(a.get())) << where;
                    EXPECT_EQ("", compare(a.get(), s.m)) << where;
                    ASSERT_TRUE(open_state(path, &got));
                    EXPECT_EQ(state_of(s.m), got) << where;
                }
                if (!fs.tripped) break;  // the fault came after the last write: all points covered
            }
        }
    }
    EXPECT_GT(iterations, 40);
    std::printf("fault injection: %d runs\n", iterations);
}

// A rekey whose disk fails at any one of its writing calls (creation,
// writes, syncs, the rename, the directory sync), from there on: until the
// rename it reports the archive unchanged, and the path opens under the old
// password (with its pending change committed or not) and not under the new
// one; once renamed, under the new password only, with every entry. A handle
// left unchanged still works under the old password and rekeys once the disk
// is back.
TEST_F(FaultTest, RekeyFailuresAtEveryStepKeepOneWholeArchive) {
    model pending = start;
    pending.put("pend", "pending when the rekey starts");
    model rekeyed = pending;
    rekeyed.compact();
    int runs = 0, unchanged = 0, swapped = 0;
    for (fault kind : {fault::disk_full, fault::io_error}) {
        for (int k = 1;; k++) {
            write_file(path, pristine);
            std::filesystem::remove(path + ".compact.tmp");
            archive_ptr a(archive_open(path.c_str(), password));
            ASSERT_TRUE(a);
            ASSERT_EQ(0, put(a.get(), "pend", "pending when the rekey starts"));
            fault_fs fs;
            fs.kind = kind;
            fs.fail_from = k;
            compact_state st = compact_state::compacted;
            int r;
            {
                fs_scope use(&fs);
                r = archive_rekey(a.get(), new_password, &st);
            }
            runs++;
            const std::string where =
                std::string(kind == fault::disk_full ? "disk full" : "io error") + " from call " + std::to_string(k);
            state got, other;
            if (st == compact_state::unchanged) {
                unchanged++;
                EXPECT_EQ(-1, r) << where;
                ASSERT_TRUE(open_state(path, &got, password)) << where;
                EXPECT_TRUE(got == state_of(start) || got == state_of(pending)) << where;
                EXPECT_FALSE(open_state(path, &other, new_password)) << where;
                EXPECT_STREQ(password, a->password.c_str()) << where;
                // The disk works again: the same handle rekeys.
                ASSERT_EQ(0, archive_rekey(a.get(), new_password)) << where;
            } else {
                swapped++;
                EXPECT_TRUE(st == compact_state::compacted || st == compact_state::not_durable) << where;
                EXPECT_EQ(st == compact_state::compacted ? 0 : -1, r) << where;
                EXPECT_STREQ(new_password, a->password.c_str()) << where;
            }
            ASSERT_TRUE(open_state(path, &got, new_password)) << where;
            EXPECT_EQ(state_of(rekeyed), got) << where;
            EXPECT_FALSE(open_state(path, &other, password)) << where;
            EXPECT_FALSE(std::filesystem::exists(path + ".compact.tmp")) << where;
            if (!fs.tripped) break;
        }
    }
    EXPECT_GT(unchanged, 10);
    EXPECT_GT(swapped, 1);
    std::printf("fault injection (rekey): %d runs, %d left the archive unchanged\n", runs, unchanged);
}

// A compaction that fails names the step and the kernel's reason: a refused
// creation or rename is a permission error, other failures of the new file
// are not; an entry that does not read stops it as damaged; a directory that
// cannot be synced after the swap is an i/o failure of a compacted archive.
TEST_F(FaultTest, CompactionFailuresNameTheirReason) {
    enum class step { create, rename, sync_file, sync_dir };
    struct refusing_fs : file_system {
        step at = step::create;
        int err = EIO;
        int openat(int dirfd, const char *name, int flags, mode_t mode) override {
            if (at == step::create && (flags & O_CREAT)) return errno = err, -1;
            return file_system::openat(dirfd, name, flags, mode);
        }
        int renameat(int dirfd, const char *from, const char *to) override {
            if (at == step::rename) return errno = err, -1;
            return file_system::renameat(dirfd, from, to);
        }
        int fsync(int fd) override {
            if (at == step::sync_file) return errno = err, -1;
            return file_system::fsync(fd);
        }
        int sync_dir(int dirfd) override {
            if (at == step::sync_dir) return errno = err, -1;
            return file_system::sync_dir(dirfd);
        }
    };
    struct row {
        const char *what;
        step at;
        int err;
        compact_state state;
        archive_error why;
    } rows[] = {
        {"creation refused", step::create, EACCES, compact_state::unchanged, archive_error::permission_denied},
        {"creation on a read-only fs", step::create, EROFS, compact_state::unchanged, archive_error::cannot_create},
        {"rename refused", step::rename, EPERM, compact_state::unchanged, archive_error::permission_denied},
        {"rename across devices", step::rename, EXDEV, compact_state::unchanged, archive_error::io_failed},
        {"new file not synced", step::sync_file, EIO, compact_state::unchanged, archive_error::io_failed},
        {"directory not synced", step::sync_dir, EIO, compact_state::not_durable, archive_error::io_failed},
    };
    for (const row &r : rows) {
        write_file(path, pristine);
        std::filesystem::remove(path + ".compact.tmp");
        archive_ptr a(archive_open(path.c_str(), password));
        ASSERT_TRUE(a) << r.what;
        refusing_fs fs;
        fs.at = r.at;
        fs.err = r.err;
        compact_state st = compact_state::compacted;
        archive_error why = archive_error::none;
        {
            fs_scope use(&fs);
            EXPECT_EQ(-1, archive_compact(a.get(), &st, &why)) << r.what;
        }
        EXPECT_EQ(r.state, st) << r.what;
        EXPECT_EQ(static_cast<int>(r.why), static_cast<int>(why)) << r.what << ": " << archive_error_text(why);
    }

    // An entry whose record no longer authenticates: nothing is swapped.
    write_file(path, pristine);
    std::filesystem::remove(path + ".compact.tmp");
    {
        archive_ptr a(archive_open(path.c_str(), password));
        ASSERT_TRUE(a);
        bytes damaged = pristine;
        damaged[archive_first_entry(a.get())->offset + 8 + 40] ^= 1;  // inside the sealed record
        write_file(path, damaged);
        compact_state st = compact_state::compacted;
        archive_error why = archive_error::none;
        EXPECT_EQ(-1, archive_compact(a.get(), &st, &why));
        EXPECT_EQ(compact_state::unchanged, st);
        EXPECT_EQ(archive_error::damaged, why) << archive_error_text(why);
        EXPECT_EQ(damaged, read_file(path));
    }

    // Success clears an earlier reason; a rekey to an empty password is a bad
    // argument.
    write_file(path, pristine);
    archive_ptr a(archive_open(path.c_str(), password));
    archive_error why = archive_error::io_failed;
    EXPECT_EQ(0, archive_compact(a.get(), nullptr, &why));
    EXPECT_EQ(archive_error::none, why);
    EXPECT_EQ(-1, archive_rekey(a.get(), "", nullptr, &why));
    EXPECT_EQ(archive_error::bad_argument, why);
    EXPECT_EQ(-1, archive_compact(nullptr, nullptr, &why));
    EXPECT_EQ(archive_error::bad_argument, why);
}

TEST_F(FaultTest, FailedRenameKeepsTheOldArchive) {
    struct no_rename : file_system {
        int rename(const char *, const char *) override { return errno = EXDEV, -1; }
        int renameat(int, const char *, const char *) override { return errno = EXDEV, -1; }
    } fs;
    archive_ptr a(archive_open(path.c_str(), password));
    ASSERT_EQ(0, archive_delete(a.get(), "p1"));
    {
        fs_scope use(&fs);
        compact_state st = compact_state::compacted;
        EXPECT_EQ(-1, archive_compact(a.get(), &st));
        EXPECT_EQ(compact_state::unchanged, st);
    }
    // The delete was committed by the first step; the file is otherwise as
    // it was, the handle still works on it, the temporary file stays behind.
    EXPECT_TRUE(std::filesystem::exists(path + ".compact.tmp"));
    EXPECT_EQ((std::vector<std::string>{"p3", "p2", "p1~"}), listing(a.get()));
    ASSERT_EQ(0, put(a.get(), "after", "ok"));
    ASSERT_EQ(0, archive_flush(a.get()));
    ASSERT_EQ(0, archive_compact(a.get()));
    EXPECT_FALSE(std::filesystem::exists(path + ".compact.tmp"));
    EXPECT_EQ((std::vector<std::string>{"p2", "p3", "after"}), listing(a.get()));
}

// A directory that cannot be synced: a new archive is not made (its name
// might not survive a power loss); a compaction that already renamed says so
// instead of claiming the archive was left as it was, and its handle goes on
// with the compacted file.
TEST_F(FaultTest, DirectorySyncFailures) {
    struct no_dir_sync : file_system {
        int sync_parent_dir(const char *) override { return errno = EIO, -1; }
        int sync_dir(int) override { return errno = EIO, -1; }
    } fs;
    const std::string fresh = dir.file("new.zq");
    {
        fs_scope use(&fs);
        EXPECT_EQ(nullptr, archive_create(fresh.c_str(), password));
    }
    EXPECT_FALSE(std::filesystem::exists(fresh)) << "a failed create leaves nothing behind";

    archive_ptr a(archive_open(path.c_str(), password));
    ASSERT_EQ(0, archive_delete(a.get(), "p2"));
    compact_state st = compact_state::compacted;
    {
        fs_scope use(&fs);
        EXPECT_EQ(-1, archive_compact(a.get(), &st));
    }
    EXPECT_EQ(compact_state::not_durable, st);
    model m = start;
    m.del("p2");
    m.compact();
    state got;
    ASSERT_TRUE(open_state(path, &got));
    EXPECT_EQ(state_of(m), got) << "the compacted file is at the path";
    EXPECT_EQ(m.names(), listing(a.get()));
    EXPECT_FALSE(std::filesystem::exists(path + ".compact.tmp"));
    ASSERT_EQ(0, put(a.get(), "later", "on the compacted file"));
    ASSERT_EQ(0, archive_flush(a.get()));
    m.put("later", "on the compacted file");
    ASSERT_TRUE(open_state(path, &got));
    EXPECT_EQ(state_of(m), got);
}

TEST_F(FaultTest, HandleThatCannotReloadRefusesEverything) {
    // Reading fails once the compacted file is in place.
    struct no_reload : file_system {
        bool renamed = false;
        int renameat(int dirfd, const char *a, const char *b) override {
            int r = file_system::renameat(dirfd, a, b);
            renamed = r == 0;
            return r;
        }
        ssize_t pread(int fd, void *buf, size_t n, off_t off) override {
            if (renamed) return errno = EIO, -1;
            return file_system::pread(fd, buf, n, off);
        }
    } fs;
    archive_ptr a(archive_open(path.c_str(), password));
    {
        fs_scope use(&fs);
        compact_state st = compact_state::compacted;
        EXPECT_EQ(-1, archive_compact(a.get(), &st));
        EXPECT_EQ(compact_state::handle_unusable, st) << "the archive was replaced, not left as it was";
    }
    const uint8_t one = 1;
    EXPECT_EQ(nullptr, archive_first_entry(a.get()));
    archive_error why = archive_error::none;
    EXPECT_FALSE(archive_read(a.get(), "p1", nullptr, &why));
    EXPECT_EQ(archive_error::unusable, why);
    why = archive_error::none;
    EXPECT_EQ(-1, archive_put(a.get(), "n", &one, 1, &why));
    EXPECT_EQ(archive_error::unusable, why);
    EXPECT_EQ(-1, archive_delete(a.get(), "p1"));
    EXPECT_EQ(-1, archive_compact(a.get()));
    why = archive_error::none;
    EXPECT_EQ(-1, archive_flush(a.get(), &why));
    EXPECT_EQ(archive_error::unusable, why);
    bytes compacted = read_file(path);
    a.reset();  // the close writes nothing
    EXPECT_EQ(compacted, read_file(path));
    state got;
    ASSERT_TRUE(open_state(path, &got));
    model m = start;
    m.compact();
    EXPECT_EQ(state_of(m), got);
}

// Records every write and sync so that the loss of power can be replayed at
// any point, with any subset of the writes not yet forced to disk.
TEST_F(FaultTest, PowerLossAtAnyPointKeepsACommittedState) {
    struct event {
        bool sync;
        uint64_t off;
        bytes data;
        int commits_before;
    };
    struct recording_fs : file_system {
        std::vector<event> log;
        int commits = 0;
        ssize_t pwrite(int fd, const void *buf, size_t n, off_t off) override {
            ssize_t r = file_system::pwrite(fd, buf, n, off);
            if (r > 0) {
                auto *p = static_cast<const uint8_t *>(buf);
                log.push_back({false, static_cast<uint64_t>(off), bytes(p, p + r), commits});
            }
            return r;
        }
        int datasync(int fd) override {
            log.push_back({true, 0, {}, commits});
            return file_system::datasync(fd);
        }
        int fsync(int fd) override { return datasync(fd); }
    } fs;

    model m = start;
    std::vector<state> states = {state_of(m)};
    {
        archive_ptr a(archive_open(path.c_str(), password));
        fs_scope use(&fs);
        for (int c = 0; c < 4; c++) {
            std::string n = "n" + std::to_string(c);
            ASSERT_EQ(0, put(a.get(), n, std::string(300 + 1000 * c, 'a' + c)));
            m.put(n, std::string(300 + 1000 * c, 'a' + c));
            if (c == 2) {
                ASSERT_EQ(0, archive_delete(a.get(), "p2"));
                m.del("p2");
            }
            ASSERT_EQ(0, archive_flush(a.get()));
            states.push_back(state_of(m));
            fs.commits++;
        }
    }

    std::mt19937 rng(7);
    std::string img = dir.file("image.zq");
    int images = 0;
    for (size_t cut = 0; cut <= fs.log.size(); cut++) {
        // Writes followed by a sync before the cut are on disk; the others may
        // or may not have made it, in any combination.
        std::vector<size_t> durable, maybe;
        size_t last_sync = 0;
        for (size_t i = 0; i < cut; i++)
            if (fs.log[i].sync) last_sync = i + 1;
        for (size_t i = 0; i < cut; i++)
            if (!fs.log[i].sync) (i < last_sync ? durable : maybe).push_back(i);
        int committed = cut < fs.log.size() ? fs.log[cut].commits_before : fs.commits;
        size_t subsets = maybe.size() <= 8 ? (size_t(1) << maybe.size()) : 64;
        for (size_t s = 0; s < subsets; s++) {
            uint64_t pick = maybe.size() <= 8 ? s : rng();
            std::vector<size_t> apply = durable;
            for (size_t j = 0; j < maybe.size(); j++)
                if (pick >> (j % 64) & 1) apply.push_back(maybe[j]);
            std::sort(apply.begin(), apply.end());
            bytes b = pristine;
            for (size_t i : apply) {
                auto &e = fs.log[i];
                if (b.size() < e.off + e.data.size()) b.resize(e.off + e.data.size());
                std::copy(e.data.begin(), e.data.end(), b.begin() + e.off);
            }
            write_file(img, b);
            images++;
            state got;
            ASSERT_TRUE(open_state(img, &got)) << "cut " << cut << " subset " << s;
            bool ok = got == states[committed] ||
                      (committed + 1 < static_cast<int>(states.size()) && got == states[committed + 1]);
            ASSERT_TRUE(ok) << "cut " << cut << " subset " << s << " committed " << committed;
        }
    }
    std::printf("power-loss replay: %zu events, %d disk images\n", fs.log.size(), images);
}

// Power lost at any point of a compaction: the archive's path names either
// the old file, holding its last commit, or the complete compacted one; once
// the rename and the directory sync are through, only the compacted one.
// Each file's writes count as on disk once that file is synced, the rename
// once its directory is.
//
// The directory sync stalls, and meanwhile another handle opens the archive
// by its path (which names the new file already) and commits. That commit
// must not be acknowledged before the directory sync is through: until then
// a power loss can bring back the old file, without it.
void FaultTest::power_loss_during_rewrite(const char *new_password) {
    // The old file opens under the old password, the new one under the
    // password it was written under, and neither under the other's.
    const char *after_pw = new_password ? new_password : password;
    struct event {
        enum kind_t { write, sync, rename, dir_sync, ack } kind;
        int file;  // 0: the archive's old file, 1: the compaction's new one
        uint64_t off;
        bytes data;
    };
    struct recording_fs : file_system {
        std::mutex mu;
        std::condition_variable cv;
        bool stall_armed = true, stalled = false, released = false;
        std::vector<event> log;
        std::map<int, int> file_of;  // descriptor -> file
        std::string temp_suffix = ".compact.tmp";
        void add(event e) {
            std::lock_guard<std::mutex> g(mu);
            log.push_back(std::move(e));
        }
        // Descriptors opened before recording began are the old file's.
        int file(int fd) {
            std::lock_guard<std::mutex> g(mu);
            auto it = file_of.find(fd);
            return it == file_of.end() ? 0 : it->second;
        }
        int open(const char *p, int flags, mode_t mode) override {
            return note_open(p, file_system::open(p, flags, mode));
        }
        int openat(int dirfd, const char *name, int flags, mode_t mode) override {
            return note_open(name, file_system::openat(dirfd, name, flags, mode));
        }
        int note_open(const char *p, int fd) {
            if (fd >= 0) {
                std::lock_guard<std::mutex> g(mu);
                std::string s(p);
                bool temp = s.size() > temp_suffix.size() &&
                            s.compare(s.size() - temp_suffix.size(), temp_suffix.size(), temp_suffix) == 0;
                // Opened by its path after the rename, the new file again.
                bool renamed = std::any_of(log.begin(), log.end(), [](const event &e) { return e.kind == event::rename; });
                file_of[fd] = temp || renamed ? 1 : 0;
            }
            return fd;
        }
        ssize_t pwrite(int fd, const void *buf, size_t n, off_t off) override {
            ssize_t r = file_system::pwrite(fd, buf, n, off);
            if (r > 0) {
                auto *p = static_cast<const uint8_t *>(buf);
                add({event::write, file(fd), static_cast<uint64_t>(off), bytes(p, p + r)});
            }
            return r;
        }
        int datasync(int fd) override {
            int r = file_system::datasync(fd);
            add({event::sync, file(fd), 0, {}});
            return r;
        }
        int fsync(int fd) override {
            int r = file_system::fsync(fd);
            add({event::sync, file(fd), 0, {}});
            return r;
        }
        int renameat(int dirfd, const char *a, const char *b) override {
            int r = file_system::renameat(dirfd, a, b);
            if (r == 0) add({event::rename, 1, 0, {}});
            return r;
        }
        int sync_dir(int dirfd) override {
            {
                std::unique_lock<std::mutex> g(mu);
                // The sync that makes the rename durable.
                bool renamed = std::any_of(log.begin(), log.end(), [](const event &e) { return e.kind == event::rename; });
                if (stall_armed && renamed) {
                    stall_armed = false;
                    stalled = true;
                    cv.notify_all();
                    cv.wait_for(g, std::chrono::seconds(10), [&] { return released; });
                }
            }
            int r = file_system::sync_dir(dirfd);
            add({event::dir_sync, 1, 0, {}});
            return r;
        }
    } fs;

    // Pending changes first, so that the compaction's own commit of them is
    // replayed too.
    model m = start;
    archive_ptr a(archive_open(path.c_str(), password));
    ASSERT_EQ(0, put(a.get(), "big", std::string(5000, 'b')));
    ASSERT_EQ(0, archive_delete(a.get(), "p1"));
    m.put("big", std::string(5000, 'b'));
    m.del("p1");
    const state before = state_of(start), committed = state_of(m);
    const bytes old_file = read_file(path);  // with the put's record, not yet committed
    model c = m;
    c.compact();
    const state after = state_of(c);
    c.put("late", "committed during the directory sync");
    const state after_late = state_of(c);

    std::atomic<bool> writer_done{false};
    bool done_before_release = false;
    int compact_result = -2, writer_result = -2;
    {
        fs_scope use(&fs);
        std::thread compactor([&] {
            compact_result = new_password ? archive_rekey(a.get(), new_password) : archive_compact(a.get());
        });
        std::thread writer;
        bool stalled;
        {
            std::unique_lock<std::mutex> g(fs.mu);
            stalled = fs.cv.wait_for(g, std::chrono::seconds(10), [&] { return fs.stalled; });
        }
        EXPECT_TRUE(stalled) << "the compaction never reached its directory sync";
        if (stalled) writer = std::thread([&] {
            archive_ptr w(archive_open(path.c_str(), after_pw));
            writer_result = !w ? -1 : put(w.get(), "late", "committed during the directory sync");
            if (writer_result == 0) writer_result = archive_flush(w.get());
            if (writer_result == 0) fs.add({event::ack, 1, 0, {}});
            writer_done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        done_before_release = writer_done;
        {
            std::lock_guard<std::mutex> g(fs.mu);
            fs.released = true;
        }
        fs.cv.notify_all();
        compactor.join();
        if (writer.joinable()) writer.join();
    }
    ASSERT_EQ(0, compact_result);
    ASSERT_EQ(0, writer_result);
    EXPECT_FALSE(done_before_release) << "a commit was acknowledged while the directory sync was still under way";
    a.reset();

    std::mt19937 rng(11);
    const std::string img = dir.file("image.zq");
    int images = 0, old_seen = 0, new_seen = 0;
    for (size_t cut = 0; cut <= fs.log.size(); cut++) {
        std::vector<size_t> durable[2], maybe[2];
        size_t last_sync[2] = {0, 0};
        bool renamed = false, rename_durable = false, acked = false;
        for (size_t i = 0; i < cut; i++) {
            const event &e = fs.log[i];
            if (e.kind == event::sync) last_sync[e.file] = i + 1;
            if (e.kind == event::rename) renamed = true;
            if (e.kind == event::dir_sync && renamed) rename_durable = true;
            if (e.kind == event::ack) acked = true;
        }
        for (size_t i = 0; i < cut; i++) {
            const event &e = fs.log[i];
            if (e.kind == event::write) (i < last_sync[e.file] ? durable : maybe)[e.file].push_back(i);
        }
        std::vector<int> which;  // the file the path may name
        if (!rename_durable) which.push_back(0);
        if (renamed) which.push_back(1);
        for (int f : which) {
            const size_t n = maybe[f].size();
            const size_t subsets = n <= 8 ? (size_t(1) << n) : 64;
            for (size_t s = 0; s < subsets; s++) {
                const uint64_t pick = n <= 8 ? s : rng();
                std::vector<size_t> apply = durable[f];
                for (size_t j = 0; j < n; j++)
                    if (pick >> (j % 64) & 1) apply.push_back(maybe[f][j]);
                std::sort(apply.begin(), apply.end());
                bytes b = f == 0 ? old_file : bytes();
                for (size_t i : apply) {
                    const event &e = fs.log[i];
                    if (b.size() < e.off + e.data.size()) b.resize(e.off + e.data.size());
                    std::copy(e.data.begin(), e.data.end(), b.begin() + e.off);
                }
                write_file(img, b);
                images++;
                state got;
                const std::string where = "cut " + std::to_string(cut) + " file " + std::to_string(f) + " subset " +
                                          std::to_string(s) + (acked ? " (after the writer's acknowledgement)" : "");
                ASSERT_TRUE(open_state(img, &got, f == 0 ? password : after_pw)) << where;
                if (new_password) {
                    state other;
                    ASSERT_FALSE(open_state(img, &other, f == 0 ? new_password : password))
                        << where << ": opens under the other password too";
                }
                if (f == 0) {
                    ASSERT_FALSE(acked) << where << ": the path may name the old file, without the acknowledged commit";
                    ASSERT_TRUE(got == before || got == committed) << where;
                    old_seen++;
                } else {
                    ASSERT_TRUE(got == after_late || (!acked && got == after)) << where;
                    new_seen++;
                }
            }
        }
    }
    // Both sides of the swap were replayed, the writer's commit came after the
    // directory sync, and the end is the new file with that commit.
    EXPECT_GT(old_seen, 0);
    EXPECT_GT(new_seen, 0);
    auto at = [&](event::kind_t k) {
        return std::find_if(fs.log.begin(), fs.log.end(), [&](const event &e) { return e.kind == k; }) - fs.log.begin();
    };
    EXPECT_LT(at(event::dir_sync), at(event::ack));
    state final_state;
    ASSERT_TRUE(open_state(path, &final_state, after_pw));
    EXPECT_EQ(after_late, final_state);
    std::printf("power-loss replay (%s, stalled directory sync, concurrent writer): %zu events, %d disk images\n",
                new_password ? "rekey" : "compaction", fs.log.size(), images);
}

TEST_F(FaultTest, PowerLossDuringCompactionLeavesOldOrNewArchive) { power_loss_during_rewrite(nullptr); }

// The same for a rekey: at every point the path names a file that opens
// under exactly one of the two passwords, with every entry.
TEST_F(FaultTest, PowerLossDuringRekeyLeavesOldOrNewArchive) { power_loss_during_rewrite(new_password); }
