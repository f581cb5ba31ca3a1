// Several handles on one archive file: threads of one process and separate
// processes. Every commit that reported success must survive the others.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>

#include <thread>

#include "archive/format.h"
#include "archive/handle.h"
#include "archive_test_util.h"

using namespace zqvault;
using namespace zqtest;

namespace {

std::string payload(int writer, int i) {
    // Sizes vary so that records of different writers interleave unevenly.
    return "w" + std::to_string(writer) + "#" + std::to_string(i) + std::string(37 * ((writer * 7 + i) % 40), '.');
}

// Puts every name with its own commit, retrying a commit that fails (only
// expected when another handle compacted between our put and our flush).
int write_names(const std::string &path, int writer, int count) {
    archive_ptr a(archive_open(path.c_str(), password));
    if (!a) return -1;
    for (int i = 0; i < count; i++) {
        std::string name = "w" + std::to_string(writer) + "/" + std::to_string(i);
        int tries = 0;
        while (put(a.get(), name, payload(writer, i)) != 0 || archive_flush(a.get()) != 0)
            if (++tries > 50) return -1;
    }
    return 0;
}

struct ConcurrencyTest : ::testing::Test {
    fast_keys fk;
    scratch_dir dir;
    std::string path = dir.file("shared.zq");
    void SetUp() override { archive_close(archive_create(path.c_str(), password)); }

    void expect_all(int writers, int count) {
        archive_ptr a(archive_open(path.c_str(), password));
        ASSERT_TRUE(a);
        size_t live = 0;
        for (auto *e = archive_first_entry(a.get()); e; e = e->next) live += !(e->flags & entry_deleted);
        EXPECT_EQ(static_cast<size_t>(writers * count), live);
        for (int w = 0; w < writers; w++)
            for (int i = 0; i < count; i++) {
                std::string name = "w" + std::to_string(w) + "/" + std::to_string(i);
                EXPECT_EQ(payload(w, i), read(a.get(), name)) << name;
            }
    }
};

}  // namespace

TEST_F(ConcurrencyTest, TwoHandlesMergeTheirCommits) {
    archive_ptr a(archive_open(path.c_str(), password));
    archive_ptr b(archive_open(path.c_str(), password));
    ASSERT_EQ(0, put(a.get(), "base", "1"));
    ASSERT_EQ(0, put(a.get(), "doomed", "2"));
    ASSERT_EQ(0, archive_flush(a.get()));

    ASSERT_EQ(0, put(b.get(), "from-b", "B"));  // b has not seen a's commit
    ASSERT_EQ(0, put(a.get(), "from-a", "A"));
    ASSERT_EQ(0, archive_delete(a.get(), "doomed"));
    ASSERT_EQ(0, archive_flush(a.get()));
    EXPECT_EQ((std::vector<std::string>{"from-b"}), listing(b.get())) << "a snapshot until b's own commit";
    ASSERT_EQ(0, archive_flush(b.get()));
    EXPECT_EQ((std::vector<std::string>{"from-b", "from-a", "doomed~", "base"}), listing(b.get()));

    archive_ptr c(archive_open(path.c_str(), password));
    EXPECT_EQ((std::vector<std::string>{"from-b", "from-a", "doomed~", "base"}), listing(c.get()));
    EXPECT_EQ("A", read(c.get(), "from-a"));
    EXPECT_EQ("B", read(c.get(), "from-b"));
    // b reads a's entries from the shared file with the shared key.
    EXPECT_EQ("1", read(b.get(), "base"));
}

TEST_F(ConcurrencyTest, CompactionByAnotherHandle) {
    archive_ptr a(archive_open(path.c_str(), password));
    archive_ptr b(archive_open(path.c_str(), password));
    ASSERT_EQ(0, put(a.get(), "keep", "k"));
    ASSERT_EQ(0, put(a.get(), "drop", "d"));
    ASSERT_EQ(0, archive_flush(a.get()));

    // b commits behind a's back; a's compaction must still carry it.
    ASSERT_EQ(0, put(b.get(), "b1", "from b"));
    ASSERT_EQ(0, archive_flush(b.get()));
    ASSERT_EQ(0, put(b.get(), "stranded", "x"));  // record lands in the old file
    ASSERT_EQ(0, archive_delete(b.get(), "drop"));
    ASSERT_EQ(0, archive_compact(a.get()));
    EXPECT_EQ((std::vector<std::string>{"keep", "drop", "b1"}), listing(a.get()));

    // b's uncommitted put stayed behind in the replaced file: its commit
    // fails once, then the rest of b's changes (the delete) goes through.
    archive_error why = archive_error::none;
    EXPECT_EQ(-1, archive_flush(b.get(), &why));
    EXPECT_EQ(archive_error::changes_lost, why);
    EXPECT_EQ(0, archive_flush(b.get(), &why));
    EXPECT_EQ(archive_error::none, why);
    EXPECT_EQ((std::vector<std::string>{"keep", "drop~", "b1"}), listing(b.get()));
    EXPECT_EQ("from b", read(b.get(), "b1"));

    // And a's next change merges b's delete instead of undoing it.
    ASSERT_EQ(0, put(a.get(), "a2", "later"));
    ASSERT_EQ(0, archive_flush(a.get()));
    archive_ptr c(archive_open(path.c_str(), password));
    EXPECT_EQ((std::vector<std::string>{"a2", "keep", "drop~", "b1"}), listing(c.get()));
    EXPECT_EQ("k", read(c.get(), "keep"));
}

TEST_F(ConcurrencyTest, ThreadsWithOwnHandles) {
    constexpr int writers = 8, count = 30;
    std::vector<std::thread> ts;
    std::vector<int> results(writers + 1, 0);
    for (int w = 0; w < writers; w++) ts.emplace_back([&, w] { results[w] = write_names(path, w, count); });
    // A ninth handle compacts now and then while the others write.
    ts.emplace_back([&] {
        archive_ptr a(archive_open(path.c_str(), password));
        for (int i = 0; i < 6 && a; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
            if (archive_compact(a.get()) != 0) results[writers] = -1;
        }
        if (!a) results[writers] = -1;
    });
    for (auto &t : ts) t.join();
    for (int w = 0; w <= writers; w++) EXPECT_EQ(0, results[w]) << "writer " << w;
    expect_all(writers, count);
}

TEST_F(ConcurrencyTest, Processes) {
    constexpr int writers = 5, count = 30;
    std::vector<pid_t> kids;
    for (int w = 0; w < writers; w++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int r = write_names(path, w, count);
            if (r == 0 && w == 0) {  // one writer also compacts at the end
                archive_ptr a(archive_open(path.c_str(), password));
                r = a ? archive_compact(a.get()) : -1;
            }
            _exit(r == 0 ? 0 : 1);
        }
        kids.push_back(pid);
    }
    for (pid_t k : kids) {
        int st = 0;
        ASSERT_EQ(k, waitpid(k, &st, 0));
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    expect_all(writers, count);
}

// One handle opened before fork() and used on both sides. Each side puts and
// commits its own names and notes which commits were acknowledged; the
// parent also compacts now and then. Every acknowledged commit of either side
// must be in the archive afterwards. ZQ_FORK_COMMITS sets the commits a side
// (default 150).
TEST_F(ConcurrencyTest, HandleUsedOnBothSidesOfFork) {
    int count = 150;
    if (const char *s = std::getenv("ZQ_FORK_COMMITS")) count = std::max(1, std::atoi(s));
    auto *acked = static_cast<uint8_t *>(
        mmap(nullptr, 2 * count, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(MAP_FAILED, static_cast<void *>(acked));
    std::memset(acked, 0, 2 * count);

    archive_ptr a(archive_open(path.c_str(), password));
    ASSERT_TRUE(a);
    auto write_side = [&](int side) {
        for (int i = 0; i < count; i++) {
            std::string name = "w" + std::to_string(side) + "/" + std::to_string(i);
            // A commit that fails (the other side compacted in between) is
            // tried again; only the acknowledged ones are counted.
            for (int tries = 0; tries < 5; tries++) {
                if (put(a.get(), name, payload(side, i)) == 0 && archive_flush(a.get()) == 0) {
                    acked[side * count + i] = 1;
                    break;
                }
            }
            if (side == 0 && i % 50 == 49) archive_compact(a.get());
        }
    };
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        write_side(1);
        a.reset();
        _exit(0);
    }
    write_side(0);
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    a.reset();

    archive_ptr c(archive_open(path.c_str(), password));
    ASSERT_TRUE(c) << "the archive no longer opens";
    int acknowledged = 0, missing = 0;
    for (int side = 0; side < 2; side++)
        for (int i = 0; i < count; i++) {
            if (!acked[side * count + i]) continue;
            acknowledged++;
            std::string name = "w" + std::to_string(side) + "/" + std::to_string(i);
            missing += read(c.get(), name) != payload(side, i);
        }
    munmap(acked, 2 * count);
    std::printf("forked writers: %d acknowledged commits of 2 processes, %d missing or unreadable\n", acknowledged,
                missing);
    EXPECT_EQ(0, missing);
    EXPECT_GT(acknowledged, count) << "both sides must get commits through";
}

// The child's first commit comes after another handle compacted: the file it
// inherited is no longer the archive, so it follows the path to the new one
// (opening the old one anew would not do). Its commit and the parent's land
// in the compacted archive.
TEST_F(ConcurrencyTest, ForkedChildFollowsACompactionMadeSinceTheFork) {
    archive_ptr a(archive_open(path.c_str(), password));
    ASSERT_EQ(0, put(a.get(), "before", "fork"));
    ASSERT_EQ(0, archive_flush(a.get()));
    int go[2];
    ASSERT_EQ(0, pipe(go));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char c;
        close(go[1]);
        int r = read(go[0], &c, 1) == 1 ? 0 : 1;
        r = r || put(a.get(), "child", "after the compaction") != 0 || archive_flush(a.get()) != 0;
        a.reset();
        _exit(r);
    }
    close(go[0]);
    {
        archive_ptr other(archive_open(path.c_str(), password));
        ASSERT_EQ(0, archive_compact(other.get()));
    }
    ASSERT_EQ(1, write(go[1], "x", 1));
    close(go[1]);
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the child's commit failed";
    ASSERT_EQ(0, put(a.get(), "parent", "after the child"));
    ASSERT_EQ(0, archive_flush(a.get()));
    archive_ptr c(archive_open(path.c_str(), password));
    EXPECT_EQ((std::vector<std::string>{"parent", "child", "before"}), listing(c.get()));
    EXPECT_EQ("after the compaction", read(c.get(), "child"));
}
