// The room's small pieces that every reader shares: a regular file opened
// without waiting, identities, and paths compared by whole components.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/identity.h"
#include "files/path_text.h"
#include "files/regular.h"
#include "tests/unit/scratch_dir.h"

using namespace zqvault;

namespace {

class RegularOpen : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.empty());
        const int fd = ::open((dir + "/file").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "abc", 3), 3);
        ::close(fd);
        ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
        ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0700), 0);
        ASSERT_EQ(::symlink("file", (dir + "/link").c_str()), 0);
        ASSERT_EQ(::symlink("fifo", (dir + "/fifo-link").c_str()), 0);
        dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dfd, 0);
    }
    void TearDown() override { ::close(dfd); }
    // The lowest free descriptor: a refusal that leaks one moves it.
    static int next_fd() {
        const int fd = ::dup(0);
        ::close(fd);
        return fd;
    }
    zqtest::scratch_dir scratch{"zq-files-test"};
    const std::string dir = scratch.path();
    int dfd = -1;
};

// Each kind of name, by path and in an open directory: only a regular file
// is kept, nothing waits (a FIFO nobody writes to would hold a blocking
// open forever), and every refusal closes what it opened.
TEST_F(RegularOpen, KeepsOnlyARegularFileAndNeverWaits) {
    struct row {
        const char *name;
        int flags;
        regular_refusal refusal;
        int error;
    };
    const std::vector<row> rows = {
        {"file", O_RDONLY, regular_refusal::none, 0},
        {"file", O_RDWR, regular_refusal::none, 0},
        {"link", O_RDONLY, regular_refusal::none, 0},
        {"link", O_RDONLY | O_NOFOLLOW, regular_refusal::cannot_open, ELOOP},
        {"fifo", O_RDONLY, regular_refusal::not_regular, 0},
        {"fifo", O_RDWR, regular_refusal::not_regular, 0},
        {"fifo-link", O_RDONLY, regular_refusal::not_regular, 0},
        {"sub", O_RDONLY, regular_refusal::not_regular, 0},
        {"missing", O_RDONLY, regular_refusal::cannot_open, ENOENT},
    };
    const int free_fd = next_fd();
    for (const row &r : rows) {
        for (const bool in_dir : {false, true}) {
            const std::string where = std::string(r.name) + (in_dir ? " in its directory" : " by path");
            const regular_open got = in_dir ? open_regular_file(dfd, r.name, r.flags)
                                            : open_regular_file(AT_FDCWD, (dir + "/" + r.name).c_str(), r.flags);
            EXPECT_EQ(got.refusal, r.refusal) << where;
            EXPECT_EQ(got.error, r.error) << where;
            if (r.refusal == regular_refusal::none) {
                ASSERT_GE(got.fd, 0) << where;
                EXPECT_TRUE(S_ISREG(got.st.st_mode)) << where;
                EXPECT_EQ(got.st.st_size, 3) << where;
                const int fl = ::fcntl(got.fd, F_GETFL);
                EXPECT_TRUE(fl & O_NONBLOCK) << where << ": cleared unasked";
                EXPECT_EQ(fl & O_ACCMODE, r.flags & O_ACCMODE) << where;
                EXPECT_TRUE(::fcntl(got.fd, F_GETFD) & FD_CLOEXEC) << where;
                ::close(got.fd);
            } else {
                EXPECT_EQ(got.fd, -1) << where;
                if (r.error) {
                    EXPECT_EQ(errno, r.error) << where;
                }
            }
            EXPECT_EQ(next_fd(), free_fd) << where << ": a descriptor was left open";
        }
    }
    // What was opened, not a name looked up again, says what it is.
    const regular_open fifo = open_regular_file(dfd, "fifo", O_RDONLY);
    EXPECT_TRUE(S_ISFIFO(fifo.st.st_mode));
}

TEST_F(RegularOpen, ClearsNonBlockingOnRequestAndRefusesAnotherFile) {
    struct stat file_st, sub_st;
    ASSERT_EQ(::fstatat(dfd, "file", &file_st, 0), 0);
    ASSERT_EQ(::fstatat(dfd, "sub", &sub_st, 0), 0);
    const file_identity file = file_identity::of(file_st), other = file_identity::of(sub_st);

    const regular_open blocking = open_regular_file(dfd, "file", O_RDONLY, true, &file);
    ASSERT_EQ(blocking.refusal, regular_refusal::none);
    EXPECT_FALSE(::fcntl(blocking.fd, F_GETFL) & O_NONBLOCK);
    ::close(blocking.fd);

    const int free_fd = next_fd();
    const regular_open replaced = open_regular_file(dfd, "link", O_RDONLY, true, &other);
    EXPECT_EQ(replaced.refusal, regular_refusal::replaced);
    EXPECT_EQ(replaced.fd, -1);
    EXPECT_EQ(next_fd(), free_fd);
}

// A caller's own calls (the archive store's test seam) are the ones made,
// and a failing one is reported with its errno, the descriptor closed.
TEST_F(RegularOpen, MakesItsCallsThroughTheCallersSeam) {
    struct failing : regular_calls {
        std::vector<std::string> calls;
        int fail_at_stat = 0, fail_at_block = 0;
        int openat(int d, const char *n, int f) override {
            calls.push_back(f & O_NONBLOCK ? "openat nonblock" : "openat");
            return regular_calls::openat(d, n, f);
        }
        int fstat(int fd, struct stat *st) override {
            calls.push_back("fstat");
            if (fail_at_stat) return errno = fail_at_stat, -1;
            return regular_calls::fstat(fd, st);
        }
        int set_blocking(int fd) override {
            calls.push_back("set_blocking");
            if (fail_at_block) return errno = fail_at_block, -1;
            return regular_calls::set_blocking(fd);
        }
        int close(int fd) override {
            calls.push_back("close");
            return regular_calls::close(fd);
        }
    };
    failing stat_fails;
    stat_fails.fail_at_stat = EIO;
    regular_open r = open_regular_file(dfd, "file", O_RDONLY, true, nullptr, stat_fails);
    EXPECT_EQ(r.refusal, regular_refusal::cannot_stat);
    EXPECT_EQ(r.error, EIO);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(stat_fails.calls, (std::vector<std::string>{"openat nonblock", "fstat", "close"}));

    failing block_fails;
    block_fails.fail_at_block = ENOMEM;
    r = open_regular_file(dfd, "file", O_RDWR, true, nullptr, block_fails);
    EXPECT_EQ(r.refusal, regular_refusal::cannot_block);
    EXPECT_EQ(r.error, ENOMEM);
    EXPECT_EQ(block_fails.calls, (std::vector<std::string>{"openat nonblock", "fstat", "set_blocking", "close"}));

    failing fifo;
    r = open_regular_file(dfd, "fifo", O_RDONLY, true, nullptr, fifo);
    EXPECT_EQ(r.refusal, regular_refusal::not_regular);
    EXPECT_EQ(fifo.calls, (std::vector<std::string>{"openat nonblock", "fstat", "close"}));
}

TEST(Identity, SameFileByDeviceAndInodeOnly) {
    struct stat a {}, b {};
    a.st_dev = b.st_dev = 8;
    a.st_ino = b.st_ino = 42;
    a.st_mode = S_IFREG | 0600;
    b.st_mode = S_IFLNK | 0777;
    b.st_size = 7;
    EXPECT_TRUE(same_file(a, b));
    EXPECT_EQ(file_identity::of(a), file_identity::of(b));
    b.st_ino = 43;
    EXPECT_FALSE(same_file(a, b));
    b.st_ino = 42;
    b.st_dev = 9;
    EXPECT_FALSE(same_file(a, b));
    EXPECT_NE(file_identity::of(a), file_identity::of(b));
}

// The tool's check that an output tree is not inside its source and the
// loader's check that a file is under a listed directory are this one
// function: by whole components, a path is inside itself, everything is
// inside "/".
TEST(PathText, InsideByWholeComponents) {
    struct row {
        const char *path, *dir;
        bool inside;
    };
    const std::vector<row> rows = {
        {"/a/b", "/a/b", true},   {"/a/b/c", "/a/b", true}, {"/a/bc", "/a/b", false}, {"/a", "/a/b", false},
        {"/a/b", "/", true},      {"/", "/", true},         {"/a/b", "/a/b/", false}, {"/a/b/", "/a/b", true},
        {"/a/b", "", true},       {"a", "", false},         {"", "", true},           {"/ab", "/a", false},
    };
    for (const row &r : rows)
        EXPECT_EQ(is_inside(r.path, r.dir), r.inside) << "'" << r.path << "' in '" << r.dir << "'";
    // By length, not by the C string: a zero byte is a byte of the path.
    EXPECT_TRUE(is_inside(std::string_view("/a/\0b", 5), "/a"));
    EXPECT_FALSE(is_inside(std::string_view("/a\0/b", 5), "/a"));
}

TEST(PathText, PartsAndJoins) {
    struct row {
        const char *path, *directory, *leaf, *parent;
    };
    const std::vector<row> rows = {
        {"a", ".", "a", ""},           {"/a", "/", "a", ""},          {"a/b", "a", "b", "a"},
        {"/a/b/c", "/a/b", "c", "/a/b"}, {"a/", "a", "", "a"},       {"", ".", "", ""},
    };
    for (const row &r : rows) {
        EXPECT_EQ(directory_of(r.path), r.directory) << r.path;
        EXPECT_EQ(leaf_of(r.path), r.leaf) << r.path;
        EXPECT_EQ(parent_of(r.path), r.parent) << r.path;
    }
    EXPECT_EQ(join_path("a", "b"), "a/b");
    EXPECT_EQ(join_path("a/", "b"), "a/b");
    EXPECT_EQ(join_path("", "b"), "b");
    EXPECT_EQ(join_path("a", ""), "a");
    EXPECT_EQ(join_path("/", "b"), "/b");
}

}  // namespace
