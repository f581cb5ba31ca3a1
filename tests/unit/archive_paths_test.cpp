// Creating and opening archives where someone else may change the path on
// the way: a directory swapped for a link during a creation, and a FIFO or
// device standing where the archive was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "archive/file_io.h"
#include "archive/handle.h"
#include "archive_test_util.h"

using namespace zqvault;
using namespace zqtest;
namespace fs = std::filesystem;

namespace {

struct PathsTest : ::testing::Test, fresh_archive {};

// Swaps before the n-th call into the file system that follows the first
// call naming a path under `start` (the first use of the caller's path; or,
// with no `start`, before the n-th call).
struct swapping_fs : stepping_fs {
    std::string start;
    bool counting = false;
    bool no_proc = false;  // the kernel cannot name an open directory
    int at = 0, calls = 0;
    std::function<void()> swap;
    void step() override {
        if (counting && ++calls == at) swap();
    }
    // After a call that looked at a path.
    void saw(const char *p) override {
        if (!counting && !start.empty() && std::string(p).compare(0, start.size(), start) == 0) counting = true;
    }
    int dir_path(int d, std::string *o) override {
        step();
        return no_proc ? (errno = ENOENT, -1) : file_system::dir_path(d, o);
    }
};

std::set<std::string> listing_of(const std::string &d) {
    std::set<std::string> names;
    for (auto &e : fs::directory_iterator(d)) names.insert(e.path().filename().string());
    return names;
}

// Runs `work` in a child process and gives its exit status, or -1 when it
// has not ended within the time (the child is killed then): a call that
// blocks must not hang the test.
int exit_status_within(const std::function<int()> &work, std::chrono::milliseconds limit) {
    const pid_t pid = fork();
    if (pid == 0) _exit(work());
    if (pid < 0) return -2;
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

}  // namespace

// Whoever may write to the directory above the one an archive is created in
// can swap that directory for a link to another directory (root's, say) at
// any step. Once the creator has looked at the path, the other directory
// must never receive a file (there is none of the new archive's name in it,
// so nothing but the directory keeps one out) and its file must stay as it
// was; the creation fails with nothing left behind, or makes the archive in
// the directory it opened, with a handle whose path names that directory.
TEST_F(PathsTest, CreateWhileTheDirectoryIsSwappedForALink) {
    const std::string home = dir.file("home"), arc_dir = home + "/arc", moved = home + "/arc.moved";
    const std::string theirs = dir.file("etc"), their_file = theirs + "/passwd";
    const bytes their_bytes = to_bytes("root:x:0:0:root:/root:/bin/bash\n");
    struct how {
        const char *what;
        bool held;     // the caller opens the directory and hands it over
        bool no_proc;  // the path is found by name, not from the descriptor
    };
    for (const how h : {how{"by path", false, false}, how{"in a held directory", true, false},
                        how{"by path, no /proc", false, true}, how{"in a held directory, no /proc", true, true}}) {
        int failed = 0, created = 0;
        for (int k = 1;; k++) {
            const std::string where = std::string(h.what) + ", swapped at call " + std::to_string(k);
            fs::remove_all(home);
            fs::create_directories(arc_dir);
            fs::remove_all(theirs);
            fs::create_directory(theirs);
            write_file(their_file, their_bytes);
            struct stat their_before {};
            ASSERT_EQ(0, ::stat(their_file.c_str(), &their_before));
            const int held = h.held ? ::open(arc_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
            ASSERT_TRUE(!h.held || held >= 0);

            swapping_fs sfs;
            sfs.at = k;
            sfs.no_proc = h.no_proc;
            if (h.held)
                sfs.counting = true;
            else
                sfs.start = arc_dir;
            bool swapped = false;
            sfs.swap = [&] {
                swapped = ::rename(arc_dir.c_str(), moved.c_str()) == 0 && ::symlink(theirs.c_str(), arc_dir.c_str()) == 0;
            };
            set_file_system(&sfs);
            archive_ptr a(h.held ? archive_create_at(held, "new.zq", password, arc_dir.c_str())
                                 : archive_create((arc_dir + "/new.zq").c_str(), password));
            set_file_system(nullptr);
            if (held >= 0) ::close(held);
            const std::string real = swapped ? moved : arc_dir;
            if (a) {
                // The handle's path, for its later look-ups, is where the
                // directory it made the file in stood: never the other one.
                const std::string p = archive_path(a.get());
                EXPECT_TRUE(p == fs::canonical(real).string() + "/new.zq" ||
                            p == fs::canonical(dir.path()).string() + "/home/arc/new.zq")
                    << where << ": " << p;
                a.reset();
            }
            if (swapped) {
                fs::remove(arc_dir);
                fs::rename(moved, arc_dir);
            }

            EXPECT_EQ(std::set<std::string>{"passwd"}, listing_of(theirs)) << where << ": their directory received a file";
            struct stat st {};
            ASSERT_EQ(0, ::stat(their_file.c_str(), &st)) << where;
            EXPECT_EQ(their_before.st_ino, st.st_ino) << where << ": their file was replaced";
            EXPECT_EQ(their_bytes, read_file(their_file)) << where;
            if (sfs.calls < k && !swapped) {
                EXPECT_EQ(std::set<std::string>{"new.zq"}, listing_of(arc_dir)) << where << ": nothing happened, yet";
                break;  // fewer calls than k: every step was covered
            }
            if (listing_of(arc_dir).empty()) {
                failed++;
            } else {
                created++;
                EXPECT_EQ(std::set<std::string>{"new.zq"}, listing_of(arc_dir)) << where;
                archive_ptr check(archive_open((arc_dir + "/new.zq").c_str(), password));
                EXPECT_TRUE(check) << where << ": what was made is no archive";
            }
        }
        // Both outcomes occur: early swaps are caught by the check of the
        // path against the file, later ones change nothing.
        EXPECT_GT(failed + created, 3) << h.what;
        EXPECT_GT(created, 0) << h.what << ": no run got as far as making the archive";
    }
}

// A FIFO or a device where the archive's path leads (put there by whoever
// may write to a directory on the way) is refused at once: neither an open
// nor a handle following its path after a compaction waits on it, even when
// someone holds a lock on it, or reads from it.
TEST_F(PathsTest, FifoOrDeviceAtThePathIsRefusedWithoutWaiting) {
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0666));
    // Held by "someone else": a lock that an open by our code would wait for.
    const int holder = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    ASSERT_EQ(0, ::fcntl(holder, F_OFD_SETLK, &fl));

    struct target {
        const char *what;
        std::string path;
    };
    constexpr int handle_given = 100;
    for (const target &t : {target{"a locked FIFO", fifo}, target{"/dev/null", "/dev/null"}}) {
        // Opened by name.
        const int opened = exit_status_within(
            [&] {
                archive_error why = archive_error::none;
                zqarc_archive *a = archive_open(t.path.c_str(), password, &why);
                return a ? handle_given : static_cast<int>(why);
            },
            std::chrono::seconds(5));
        EXPECT_EQ(static_cast<int>(archive_error::cannot_open), opened)
            << t.what << ": opened (-1: still waiting after 5 s)";

        // Found by a handle whose file was replaced: it follows the path.
        archive_ptr a = fresh();
        ASSERT_TRUE(a);
        ASSERT_EQ(0, ::unlink(path.c_str()));
        ASSERT_EQ(0, ::symlink(t.path.c_str(), path.c_str()));
        const int followed = exit_status_within(
            [&] {
                archive_error why = archive_error::none;
                return put(a.get(), "x", "data", &why) == 0 ? handle_given : static_cast<int>(why);
            },
            std::chrono::seconds(5));
        EXPECT_EQ(static_cast<int>(archive_error::io_failed), followed)
            << t.what << ": followed (-1: still waiting after 5 s)";
        a.reset();
        ASSERT_EQ(0, ::unlink(path.c_str()));
    }
    ::close(holder);
}
