/*
 * Exercises the replacing of files through temporaries and the cleaning up of temporaries that
 * nobody holds any more, on real files in scratch directories. A temporary gets its name from
 * new_temp_name, is created and locked by held_temp, and ends either in the caller's rename
 * followed by renamed(), or in discard(). remove_stale_temps goes by the form of a name, the type
 * of the file and whether a lock is still held, so some tests fork a child to have a second
 * process. The fixtures own their directory, and each test compares what is left in it with what
 * should be.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>
#include <string>

#include <csignal>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "codec/buffer.h"
#include "files/temporaries.h"
#include "files/whole_file.h"
#include "tests/unit/scratch_dir.h"

using namespace zqvault;

namespace {

class ReplaceFile : public ::testing::Test {
protected:
    zqtest::scratch_dir scratch{"zq-loader-test"};
    // Copied from `scratch`, which must stay declared above it: members are initialised in the
    // order of their declaration.
    const std::string dir = scratch.path();
    std::string read(const std::string &p) {
        byte_buffer b = read_whole_file(p.c_str());
        return b ? std::string(reinterpret_cast<const char *>(b.data()), b.size()) : "<none>";
    }
};

TEST_F(ReplaceFile, ReplacesKeepingModeAndFollowsSymlinks) {
    const std::string f = dir + "/f", link = dir + "/link";
    ASSERT_EQ(replace_file(f.c_str(), reinterpret_cast<const uint8_t *>("one"), 3), replace_result::ok);
    // Set after the first replacement, so that the 0640 checked below can only have been carried
    // over from the file being replaced.
    chmod(f.c_str(), 0640);
    // The target is relative to the link's own directory, so the replacement has to resolve it
    // from there and not from the working directory.
    ASSERT_EQ(symlink("f", link.c_str()), 0);
    ASSERT_EQ(replace_file(link.c_str(), reinterpret_cast<const uint8_t *>("two!"), 4), replace_result::ok);
    EXPECT_EQ(read(f), "two!");
    struct stat st;
    // lstat looks at the link itself, to show it was not replaced by a regular file; the stat
    // further down follows it to the file.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(read(dir + "/missing"), "<none>");
}

// Each refusal also says why: the errno of the call that failed, or that
// the destination is no regular file.
TEST_F(ReplaceFile, RefusesWhatItCannotReplaceAndLeavesNoTemporary) {
    // The last path fails with "Not a directory" only because the regular file it passes through
    // is created right after the table, before the loop.
    const struct {
        std::string dest;
        std::string why;
    } refused[] = {
        {dir + "/no/such/dir/f", "No such file or directory"},
        {dir, "not a regular file"},
        {"/dev/null", "not a regular file"},
        {dir + "/file/below-a-file", "Not a directory"},
    };
    ASSERT_EQ(replace_file((dir + "/file").c_str(), reinterpret_cast<const uint8_t *>("f"), 1), replace_result::ok);
    for (const auto &r : refused) {
        replace_failure why;
        // A value that no failing call leaves in errno, so the text compared below has to come
        // from what replace_file stored.
        why.error = -1;
        EXPECT_EQ(replace_file(r.dest.c_str(), reinterpret_cast<const uint8_t *>("x"), 1, nullptr, nullptr, &why),
                  replace_result::cannot_create)
            << r.dest;
        EXPECT_EQ(std::string(replace_failure_text(why)), r.why) << r.dest;
    }
    replace_failure why;
    // Set beforehand to show that a success clears what an earlier failure left; otherwise the
    // text would still name a cause.
    why.not_regular = true;
    ASSERT_EQ(replace_file((dir + "/file").c_str(), reinterpret_cast<const uint8_t *>("g"), 1, nullptr, nullptr, &why),
              replace_result::ok);
    EXPECT_STREQ(replace_failure_text(why), "no error");
    // A full disk: /dev/full cannot be a target, so write into a tiny tmpfs
    // only where mounting one works (root); otherwise this part is skipped.
    const std::string mnt = dir + "/small";
    mkdir(mnt.c_str(), 0700);
    // A nonzero status means the mount failed. The skip leaves the test here, after the checks
    // above have already run.
    if (system(("mount -t tmpfs -o size=16k tmpfs '" + mnt + "' 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    }
    const std::string f = mnt + "/f";
    ASSERT_EQ(replace_file(f.c_str(), reinterpret_cast<const uint8_t *>("keep"), 4), replace_result::ok);
    // 1048576 bytes against a file system of 16384, so the write has to run out of room.
    std::string big(1 << 20, 'x');
    replace_failure full;
    EXPECT_EQ(replace_file(f.c_str(), reinterpret_cast<const uint8_t *>(big.data()), big.size(), nullptr, nullptr, &full),
              replace_result::write_error);
    EXPECT_EQ(full.error, ENOSPC) << replace_failure_text(full);
    // The old content must survive the failed write, as the new bytes go to a temporary and take
    // the name only when complete.
    EXPECT_EQ(read(f), "keep");
    // `ls -A` shows dot names too, and `grep -qv` succeeds if any line is not "f". A nonzero
    // status therefore means that nothing else is there.
    EXPECT_EQ(system(("ls -A '" + mnt + "' | grep -qv '^f$'").c_str()) != 0, true) << "a temporary file was left";
    (void)system(("umount '" + mnt + "'").c_str());
}

// The table fixes the forms tightly: a file name has two numbers and exactly 8 lowercase hex
// digits, a held one adds ".held", and a legacy one has either two numbers or exactly 12 hex
// digits. One digit more or less, a capital or a longer suffix makes it none of them, and so no
// candidate for removal.
TEST(TempNames, OneRecogniserForEveryForm) {
    const struct {
        const char *name;
        temp_form form;
    } cases[] = {
        {".zqvault-tmp-12-0-0badc0de", temp_form::file},
        {".zqvault-tmp-4194304-18446744073709551615-ffffffff", temp_form::file},
        {".zqvault-tmp-12-0-0badc0de.held", temp_form::held},
        {".zqvault-tmp-12-0", temp_form::legacy},
        {".zqvault-tmp-00112233aabb", temp_form::legacy},
        {".zqvault-tmp-", temp_form::none},
        {".zqvault-tmp-12", temp_form::none},
        {".zqvault-tmp-12-", temp_form::none},
        {".zqvault-tmp-12-0-", temp_form::none},
        {".zqvault-tmp-12-0-0badc0d", temp_form::none},
        {".zqvault-tmp-12-0-0badc0de0", temp_form::none},
        {".zqvault-tmp-12-0-0BADC0DE", temp_form::none},
        {".zqvault-tmp-12-0-0badc0de.held2", temp_form::none},
        {".zqvault-tmp-12-0-0badc0de.hel", temp_form::none},
        {".zqvault-tmp-12-0x", temp_form::none},
        {".zqvault-tmp-00112233aab", temp_form::none},
        {".zqvault-tmp-00112233aabbc", temp_form::none},
        {"zqvault-tmp-12-0-0badc0de", temp_form::none},
        {"x.zqvault-tmp-12-0-0badc0de", temp_form::none},
        {"index.php", temp_form::none},
    };
    for (const auto &c : cases) EXPECT_EQ(temp_name_form(c.name), c.form) << c.name;
    const std::string a = new_temp_name(), b = new_temp_name();
    EXPECT_EQ(temp_name_form(a), temp_form::file) << a;
    EXPECT_NE(a, b);
    // rfind from position 0 can match only at the start, so 0 means that the name begins with the
    // prefix and this process's pid.
    EXPECT_EQ(a.rfind(".zqvault-tmp-" + std::to_string(getpid()) + "-", 0), 0u) << a;
    // The pid is looked up once; a child made by fork() names its own.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string n = new_temp_name();
        // _exit keeps the child from running the exit handlers and flushing the output buffers it
        // inherited from the test program.
        _exit(write(out[1], n.data(), n.size()) == static_cast<ssize_t>(n.size()) ? 0 : 1);
    }
    // With the parent's copy of the write end closed, a child that dies without writing makes the
    // read return 0 instead of blocking for ever.
    close(out[1]);
    // Zero-filled and read one byte short of its size, so that the name always ends in a null.
    char buf[128] = {};
    const ssize_t got = read(out[0], buf, sizeof buf - 1);
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_GT(got, 0);
    EXPECT_EQ(std::string(buf).rfind(".zqvault-tmp-" + std::to_string(child) + "-", 0), 0u) << buf;
}

class Temporaries : public ::testing::Test {
protected:
    void SetUp() override {
        dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dfd, 0);
    }
    // Runs after the test body's locals are destroyed, so a held_temp there still has a valid
    // directory descriptor in its destructor.
    void TearDown() override { close(dfd); }
    // Leaves a file that no process has open, as a finished run would. O_EXCL makes a name used
    // twice fail the test.
    void put(const std::string &name) {
        const int fd = openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0) << name;
        close(fd);
    }
    // Sets the times of a link itself and not of its target, which the links in these tests do not
    // have.
    void age(const std::string &name, time_t seconds) {
        const struct timespec t[2] = {{time(nullptr) - seconds, 0}, {time(nullptr) - seconds, 0}};
        ASSERT_EQ(utimensat(dfd, name.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
    }
    // Dot names of no known form are left out, "." and ".." among them. The result is sorted
    // because readdir promises no order.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        DIR *d = opendir(dir.c_str());
        while (const struct dirent *de = readdir(d))
            if (de->d_name[0] != '.' || temp_name_form(de->d_name) != temp_form::none) out.push_back(de->d_name);
        closedir(d);
        std::sort(out.begin(), out.end());
        return out;
    }
    zqtest::scratch_dir scratch{"zq-temps-test"};
    const std::string dir = scratch.path();
    int dfd = -1;
};

TEST_F(Temporaries, OnlyWhatNobodyHoldsIsRemoved) {
    // Held by this process: a file, and a link under a held name.
    held_temp file, link;
    ASSERT_TRUE(file.create(dfd, 0600));
    // The third argument asks for a name that is no regular file: create makes the lock file and
    // leaves name(), which is the lock's name plus ".held", free for the caller to fill.
    ASSERT_TRUE(link.create(dfd, 0600, true));
    ASSERT_EQ(symlinkat("target", dfd, link.name().c_str()), 0);
    // Left by runs that are gone, and what must never be touched.
    const std::string stale = new_temp_name(), stale_lock = new_temp_name(), orphan = new_temp_name() + ".held";
    put(stale);
    put(stale_lock);
    // A pair as a dead writer of a link leaves it: an unlocked lock file and the link beside it.
    // The orphan below has no lock file at all.
    ASSERT_EQ(symlinkat("target", dfd, (stale_lock + ".held").c_str()), 0);
    ASSERT_EQ(symlinkat("target", dfd, orphan.c_str()), 0);
    put(".zqvault-tmp-1-2");
    age(".zqvault-tmp-1-2", 3600);
    ASSERT_EQ(symlinkat("target", dfd, ".zqvault-tmp-1-3"), 0);
    age(".zqvault-tmp-1-3", 3600);
    put(".zqvault-tmp-00112233aabb");
    age(".zqvault-tmp-00112233aabb", 3600);
    put(".zqvault-tmp-1-4");  // an earlier release's run may still be writing it
    const std::string fifo = new_temp_name(), subdir = new_temp_name(), other = new_temp_name();
    // These three have names of the file form but are a fifo, a directory and a link, so the name
    // alone must not be enough to remove them.
    ASSERT_EQ(mkfifoat(dfd, fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdirat(dfd, subdir.c_str(), 0700), 0);
    ASSERT_EQ(symlinkat("target", dfd, other.c_str()), 0);  // not a form this tool makes
    put("keep.php");

    // The seven are stale, stale_lock and its link, the orphan, and the three legacy names aged by
    // an hour.
    EXPECT_EQ(remove_stale_temps(dfd), 7u);
    // The held link accounts for two names: its own, and the lock file's, which is the same
    // without the 5 characters of ".held".
    std::vector<std::string> want = {".zqvault-tmp-1-4", fifo, subdir, other, "keep.php",
                                     file.name(), link.name().substr(0, link.name().size() - 5), link.name()};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names(), want);
    EXPECT_EQ(remove_stale_temps(dfd), 0u);

    // The content takes its final name; the lock file goes with the lock.
    ASSERT_EQ(renameat(dfd, link.name().c_str(), dfd, "final-link"), 0);
    // Called only after the rename has succeeded. For a link this also removes the lock file,
    // which would otherwise stay behind under its temporary name.
    link.renamed();
    ASSERT_EQ(renameat(dfd, file.name().c_str(), dfd, "final-file"), 0);
    file.renamed();
    want = {".zqvault-tmp-1-4", fifo, subdir, other, "final-file", "final-link", "keep.php"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names(), want);
}

TEST_F(Temporaries, DiscardRemovesBothNames) {
    held_temp link;
    ASSERT_TRUE(link.create(dfd, 0600, true));
    ASSERT_EQ(symlinkat("target", dfd, link.name().c_str()), 0);
    link.discard();
    EXPECT_EQ(names(), std::vector<std::string>{});
}

// A temporary closed before its rename (close_file) is no longer locked: a
// cleaning run may take it, and the writer's rename then says ENOENT. Until
// then its name is still the writer's, to rename or to discard.
TEST_F(Temporaries, AClosedTemporaryGoesByItsName) {
    held_temp kept, dropped, lost;
    for (held_temp *t : {&kept, &dropped, &lost}) {
        ASSERT_TRUE(t->create(dfd, 0600, false, nullptr, temp_check::by_rename));
        // Closing gives up the lock and the descriptor but keeps the name, which the rename and
        // the discard below still use.
        ASSERT_EQ(t->close_file(), 0);
        EXPECT_LT(t->fd(), 0);
    }
    ASSERT_EQ(renameat(dfd, kept.name().c_str(), dfd, "final"), 0);
    kept.renamed();
    dropped.discard();
    const std::string lost_name = lost.name();
    // Only `lost` still has a temporary name: `kept` is now "final" and `dropped` is gone.
    EXPECT_EQ(remove_stale_temps(dfd), 1u);
    EXPECT_NE(renameat(dfd, lost_name.c_str(), dfd, "other"), 0);
    EXPECT_EQ(errno, ENOENT);
    // Discarding a temporary whose file is already gone must do no harm, and must leave "final"
    // alone.
    lost.discard();
    EXPECT_EQ(names(), std::vector<std::string>{"final"});
}

TEST_F(Temporaries, ALiveProcessKeepsItsTemporaryUntilItDies) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        held_temp t;
        // Created after the fork, so the lock belongs to the child alone and ends with it.
        if (!t.create(dfd, 0600)) _exit(1);
        // The byte is sent only once the temporary exists and is locked, so the parent cannot look
        // too early.
        if (write(ready[1], "x", 1) != 1) _exit(1);
        // Looped because pause returns after a handled signal. The child ends by SIGKILL, which
        // runs no destructor, so the file stays behind.
        for (;;) pause();
    }
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    ASSERT_EQ(names().size(), 1u);
    EXPECT_EQ(remove_stale_temps(dfd), 0u);
    EXPECT_EQ(names().size(), 1u);
    // The kernel drops the lock with its holder: the leftover is stale now.
    kill(child, SIGKILL);
    int status;
    // kill only sends the signal; waiting makes sure the child is gone, and its lock with it,
    // before the next cleaning.
    waitpid(child, &status, 0);
    EXPECT_EQ(remove_stale_temps(dfd), 1u);
    EXPECT_EQ(names(), std::vector<std::string>{});
}

// Records what a writer reports about its temporary.
struct recording_watch : temp_watch {
    // Notes the name as announced, before the file exists, so a test can compare it with the forms
    // and count the attempts.
    void before_create(int, const std::string &name, bool held) override {
        calls.push_back("before " + std::string(held ? "held" : "file"));
        names.push_back(name);
    }
    void after_create() override { calls.push_back("after"); }
    void released() override { calls.push_back("released"); }
    std::vector<std::string> calls, names;
};

TEST_F(Temporaries, ReplaceFileReportsItsTemporary) {
    recording_watch w;
    const std::string f = dir + "/out.php";
    ASSERT_EQ(replace_file(f.c_str(), reinterpret_cast<const uint8_t *>("abc"), 3, &w), replace_result::ok);
    // The announcement must precede the creation, and the release must come last, once the file no
    // longer has its temporary name.
    EXPECT_EQ(w.calls, (std::vector<std::string>{"before file", "after", "released"}));
    ASSERT_EQ(w.names.size(), 1u);
    EXPECT_EQ(temp_name_form(w.names[0]), temp_form::file);
    EXPECT_EQ(names(), std::vector<std::string>{"out.php"});
    recording_watch failed;
    EXPECT_EQ(replace_file((dir + "/no/such/dir/f").c_str(), reinterpret_cast<const uint8_t *>("x"), 1, &failed),
              replace_result::cannot_create);
    // With no directory to create it in, the failure comes before a temporary is announced, so the
    // watcher hears nothing.
    EXPECT_TRUE(failed.calls.empty());
}

}  // namespace
