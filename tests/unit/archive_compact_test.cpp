// Compaction: layout, order, new salt, refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <set>
#include <utility>

#include "archive/format.h"
#include "archive/handle.h"
#include "archive_test_util.h"

using namespace zqvault;
using namespace zqtest;

namespace {

struct CompactTest : ::testing::Test {
    fast_keys fk;
    scratch_dir dir;
    std::string path = dir.file("store.zq");

    archive_ptr make(const std::string &p, std::initializer_list<const char *> names) {
        archive_close(archive_create(p.c_str(), password));
        archive_ptr a(archive_open(p.c_str(), password));
        for (const char *n : names) put(a.get(), n, std::string("data of ") + n);
        archive_flush(a.get());
        return a;
    }
};

// Offsets of the records laid end to end from offset 40.
std::vector<uint64_t> record_offsets(const bytes &f) {
    std::vector<uint64_t> out;
    for (uint64_t p = 40; p + 8 <= f.size(); p += 8 + get_le(f.data() + p, 8)) out.push_back(p);
    return out;
}

}  // namespace

TEST_F(CompactTest, LayoutOrderAndSalt) {
    fixed_clock_scope clock(100);
    archive_ptr a = make(path, {"a", "b", "c"});
    a->entries.find("a")->flags = 0x10;  // a meaningless bit is not copied
    ASSERT_EQ(0, archive_delete(a.get(), "b"));
    ASSERT_EQ(0, put(a.get(), "c", "data of c, again"));
    ASSERT_EQ(0, archive_flush(a.get()));
    bytes old_salt(a->salt.data(), a->salt.data() + 16);

    fixed_time = 5000;
    ASSERT_EQ(0, archive_compact(a.get()));
    EXPECT_EQ((std::vector<std::string>{"a", "c"}), listing(a.get()));
    EXPECT_EQ(0, a->dirty);

    // header | empty index at 40 | record of c | record of a | index
    bytes f = read_file(path);
    auto recs = record_offsets(f);
    ASSERT_EQ(4u, recs.size());
    EXPECT_EQ(40u, recs[0]);
    EXPECT_EQ(recs[1], a->entries.find("c")->offset);
    EXPECT_EQ(recs[2], a->entries.find("a")->offset);
    EXPECT_EQ(recs[3], a->index_offset);
    EXPECT_EQ(recs[3], get_le(f.data() + 28, 8));
    EXPECT_EQ(f.size(), recs[3] + 8 + get_le(f.data() + recs[3], 8));
    EXPECT_NE(old_salt, bytes(f.data() + 12, f.data() + 28));
    EXPECT_EQ(bytes(a->salt.data(), a->salt.data() + 16), bytes(f.data() + 12, f.data() + 28));

    for (const zqarc_entry *e = archive_first_entry(a.get()); e; e = e->next) {
        EXPECT_EQ(5000, e->mtime) << e->name;
        EXPECT_EQ(0u, e->flags) << e->name;
    }
    EXPECT_EQ(16u, a->entries.find("c")->size);
    EXPECT_EQ("data of c, again", read(a.get(), "c"));
    EXPECT_FALSE(std::filesystem::exists(path + ".compact.tmp"));

    // The handle goes on working, and a second compaction reverses again.
    ASSERT_EQ(0, put(a.get(), "d", "new"));
    ASSERT_EQ(0, archive_flush(a.get()));
    ASSERT_EQ(0, archive_compact(a.get()));
    EXPECT_EQ((std::vector<std::string>{"c", "a", "d"}), listing(a.get()));
    a.reset(archive_open(path.c_str(), password));
    ASSERT_TRUE(a);
    EXPECT_EQ((std::vector<std::string>{"c", "a", "d"}), listing(a.get()));
    EXPECT_EQ("data of a", read(a.get(), "a"));
    EXPECT_EQ("new", read(a.get(), "d"));
}

TEST_F(CompactTest, AllDeletedLeavesHeaderAndEmptyIndex) {
    archive_ptr a = make(path, {"x", "y"});
    ASSERT_EQ(0, archive_delete(a.get(), "x"));
    ASSERT_EQ(0, archive_delete(a.get(), "y"));
    ASSERT_EQ(0, archive_compact(a.get()));  // commits the deletes first
    EXPECT_EQ(nullptr, archive_first_entry(a.get()));
    bytes f = read_file(path);
    EXPECT_EQ((std::vector<uint64_t>{40}), record_offsets(f));
    EXPECT_EQ(40u, get_le(f.data() + 28, 8));
    EXPECT_EQ(f.size(), 48 + get_le(f.data() + 40, 8));
}

TEST_F(CompactTest, StaleTemporaryFileIsReplaced) {
    archive_ptr a = make(path, {"x"});
    write_file(path + ".compact.tmp", to_bytes("left over from a crash"));
    ASSERT_EQ(0, archive_compact(a.get()));
    EXPECT_EQ("data of x", read(a.get(), "x"));
    EXPECT_FALSE(std::filesystem::exists(path + ".compact.tmp"));

    // Something at the temporary path that cannot be removed blocks the run
    // and is left alone; the archive stays as it was.
    std::filesystem::create_directory(path + ".compact.tmp");
    std::filesystem::path inside = path + ".compact.tmp/keep";
    write_file(inside, to_bytes("mine"));
    bytes before = read_file(path);
    EXPECT_EQ(-1, archive_compact(a.get()));
    EXPECT_EQ(before, read_file(path));
    EXPECT_EQ(to_bytes("mine"), read_file(inside));
    EXPECT_EQ("data of x", read(a.get(), "x"));
}

TEST_F(CompactTest, PathLengthLimit) {
    // Build paths of an exact length under the scratch directory.
    auto path_of_length = [&](size_t want) {
        std::string p = dir.path();
        while (want - p.size() > 200) {
            p += "/" + std::string(199, 'd');
            std::filesystem::create_directory(p);
        }
        return p + "/" + std::string(want - p.size() - 1, 'f');
    };
    std::string ok = path_of_length(4083);
    ASSERT_EQ(4083u, ok.size());
    archive_ptr a = make(ok, {"p"});
    ASSERT_TRUE(a);
    EXPECT_EQ(0, archive_compact(a.get()));
    EXPECT_EQ("data of p", read(a.get(), "p"));
    a.reset();

    std::string too_long = ok + "g";
    archive_ptr b = make(too_long, {"q"});
    ASSERT_TRUE(b);
    // Uncommitted changes are still committed before the refusal.
    ASSERT_EQ(0, put(b.get(), "r", "late"));
    EXPECT_EQ(-1, archive_compact(b.get()));
    bytes after_refusal = read_file(too_long);
    EXPECT_EQ(0, b->dirty);
    EXPECT_EQ(-1, archive_compact(b.get()));
    EXPECT_EQ(after_refusal, read_file(too_long)) << "a clean refusal writes nothing";
    b.reset(archive_open(too_long.c_str(), password));
    EXPECT_EQ("late", read(b.get(), "r"));
}

TEST_F(CompactTest, UnreadableLiveEntryFailsTheRunOnly) {
    archive_ptr a = make(path, {"good", "bad"});
    bytes f = read_file(path);
    f[a->entries.find("bad")->offset + 8 + 61] ^= 1;
    write_file(path, f);
    EXPECT_EQ(-1, archive_compact(a.get()));
    EXPECT_EQ(f, read_file(path));
    EXPECT_FALSE(std::filesystem::exists(path + ".compact.tmp"));
    EXPECT_EQ("data of good", read(a.get(), "good"));
    ASSERT_EQ(0, put(a.get(), "more", "still usable"));
    ASSERT_EQ(0, archive_flush(a.get()));
    // Deleting the damaged entry makes the archive compactable again.
    ASSERT_EQ(0, archive_delete(a.get(), "bad"));
    ASSERT_EQ(0, archive_compact(a.get()));
    EXPECT_EQ((std::vector<std::string>{"good", "more"}), listing(a.get()));
}

// The compacted file is who the archive was: its permission bits (whatever
// the umask), and its owner and group where the process may set them.
// Checked at the rename, since the new file must be right before it takes
// the archive's name.
TEST_F(CompactTest, KeepsModeOwnerAndGroup) {
    struct watching_fs : file_system {
        bool refuse_chown = false;
        struct stat at_rename {};
        int fchown(int fd, uid_t u, gid_t g) override {
            if (refuse_chown) return errno = EPERM, -1;
            return file_system::fchown(fd, u, g);
        }
        int renameat(int dirfd, const char *from, const char *to) override {
            ::fstatat(dirfd, from, &at_rename, AT_SYMLINK_NOFOLLOW);
            return file_system::renameat(dirfd, from, to);
        }
    };
    const bool root = geteuid() == 0;
    struct {
        const char *what;
        mode_t mode, umask;
        bool give_away;  // chown the archive to another user first (root only)
        bool refuse_chown;
    } cases[] = {
        {"private, another owner", 0600, 022, true, false},
        {"group-readable", 0640, 022, false, false},
        {"wider than the umask allows", 0664, 077, false, false},
        {"owner cannot be set (not root)", 0604, 022, true, true},
    };
    for (auto &c : cases) {
        std::filesystem::remove(path);
        archive_ptr a = make(path, {"a", "b"});
        ASSERT_TRUE(a) << c.what;
        uid_t uid = geteuid();
        gid_t gid = getegid();
        if (c.give_away) {
            if (!root) continue;
            uid = 65534;
            gid = 65534;
            ASSERT_EQ(0, ::chown(path.c_str(), uid, gid)) << c.what;
        }
        ASSERT_EQ(0, ::chmod(path.c_str(), c.mode)) << c.what;
        ASSERT_EQ(0, archive_delete(a.get(), "a"));

        watching_fs fs;
        fs.refuse_chown = c.refuse_chown;
        mode_t old_umask = ::umask(c.umask);
        set_file_system(&fs);
        int r = archive_compact(a.get());
        set_file_system(nullptr);
        ::umask(old_umask);
        ASSERT_EQ(0, r) << c.what;

        struct stat st {};
        ASSERT_EQ(0, ::stat(path.c_str(), &st));
        EXPECT_EQ(c.mode, st.st_mode & 07777) << c.what;
        EXPECT_EQ(c.mode, fs.at_rename.st_mode & 07777) << c.what << ": not yet at the rename";
        if (!c.refuse_chown) {
            EXPECT_EQ(uid, st.st_uid) << c.what;
            EXPECT_EQ(gid, st.st_gid) << c.what;
            EXPECT_EQ(uid, fs.at_rename.st_uid) << c.what;
        } else {
            EXPECT_EQ(geteuid(), st.st_uid) << c.what << ": the compacting process keeps it";
        }
        EXPECT_EQ((std::vector<std::string>{"b"}), listing(a.get())) << c.what;
    }
}

// A symbolic link to the archive (or to its directory) stays a link to it:
// compaction replaces the real file, and handles opened by either name go on
// with one and the same archive.
TEST_F(CompactTest, SymlinkedPathCompactsItsTarget) {
    namespace fs = std::filesystem;
    const std::string real_dir = dir.file("real");
    fs::create_directory(real_dir);
    const std::string real = real_dir + "/b.arc";
    struct {
        const char *what;
        std::string link, target;  // link is made at `link`, pointing at `target`
        std::string opened;        // the path the compacting handle uses
    } cases[] = {
        {"link to the file", dir.file("link.arc"), "real/b.arc", dir.file("link.arc")},
        {"link to a link", dir.file("link2.arc"), "link.arc", dir.file("link2.arc")},
        {"link to the directory", dir.file("dirlink"), "real", dir.file("dirlink") + "/b.arc"},
    };
    fs::create_symlink("real/b.arc", dir.file("link.arc"));
    for (auto &c : cases) {
        fs::remove(real);
        archive_close(archive_create(real.c_str(), password));
        if (!fs::is_symlink(c.link)) fs::create_symlink(c.target, c.link);

        archive_ptr by_link(archive_open(c.opened.c_str(), password));
        archive_ptr by_real(archive_open(real.c_str(), password));
        ASSERT_TRUE(by_link && by_real) << c.what;
        ASSERT_EQ(0, put(by_link.get(), "x", "through the link"));
        ASSERT_EQ(0, archive_flush(by_link.get()));
        ASSERT_EQ(0, archive_compact(by_link.get())) << c.what;

        EXPECT_TRUE(fs::is_symlink(c.link)) << c.what << ": the link was replaced";
        EXPECT_EQ(c.target, fs::read_symlink(c.link).string()) << c.what;
        EXPECT_FALSE(fs::exists(fs::symlink_status(c.opened + ".compact.tmp"))) << c.what;
        EXPECT_FALSE(fs::exists(real + ".compact.tmp")) << c.what;

        // Both handles write after the compaction; both names show both.
        ASSERT_EQ(0, put(by_real.get(), "y", "through the real name"));
        ASSERT_EQ(0, archive_flush(by_real.get())) << c.what;
        ASSERT_EQ(0, put(by_link.get(), "z", "through the link again"));
        ASSERT_EQ(0, archive_flush(by_link.get())) << c.what;
        for (const std::string &p : {c.opened, real}) {
            archive_ptr check(archive_open(p.c_str(), password));
            ASSERT_TRUE(check) << c.what << " " << p;
            EXPECT_EQ((std::vector<std::string>{"z", "y", "x"}), listing(check.get())) << c.what << " " << p;
        }
    }

    // The path is resolved when the archive is opened: a link pointed
    // elsewhere later does not move the handle (nor its compaction).
    const std::string other = dir.file("other.arc");
    archive_close(archive_create(other.c_str(), password));
    const bytes other_before = read_file(other);
    archive_ptr a(archive_open(dir.file("link.arc").c_str(), password));
    ASSERT_TRUE(a);
    fs::remove(dir.file("link.arc"));
    fs::create_symlink("other.arc", dir.file("link.arc"));
    ASSERT_EQ(0, put(a.get(), "w", "still the first archive"));
    ASSERT_EQ(0, archive_compact(a.get()));
    EXPECT_EQ(other_before, read_file(other));
    EXPECT_EQ("other.arc", fs::read_symlink(dir.file("link.arc")).string());
    archive_ptr check(archive_open(real.c_str(), password));
    EXPECT_EQ("still the first archive", read(check.get(), "w"));
}

// Whoever may write to the directory above the archive's can swap the
// archive's directory for a link to another directory while a compaction
// runs, at any step. The other directory (root's, say) must never receive a
// file, and its file of the archive's name must keep content, mode and
// owner; the compaction fails with the archive as it was, or, swapped too
// late to matter, completes on the archive in its real directory.
TEST_F(CompactTest, DirectorySwappedForALinkAtEachStep) {
    namespace fs = std::filesystem;
    // Swaps at the n-th call into the file system, before making it.
    struct swapping_fs : stepping_fs {
        int at = 0, calls = 0;
        std::function<void()> swap;
        void step() override {
            if (++calls == at) swap();
        }
    };
    const bool root = geteuid() == 0;
    const std::string home = dir.file("home"), arc_dir = home + "/arc", moved = home + "/arc.moved";
    const std::string theirs = dir.file("etc"), their_file = theirs + "/store.zq";
    const bytes their_bytes = to_bytes("root:x:0:0:root:/root:/bin/bash\n");
    auto listing_of = [](const std::string &d) {
        std::set<std::string> names;
        for (auto &e : fs::directory_iterator(d)) names.insert(e.path().filename().string());
        return names;
    };

    int failed = 0, completed = 0;
    for (int k = 1;; k++) {
        const std::string where = "swapped at call " + std::to_string(k);
        fs::remove_all(arc_dir);
        fs::create_directories(arc_dir);
        fs::remove_all(theirs);
        fs::create_directory(theirs);
        write_file(their_file, their_bytes);
        ASSERT_EQ(0, ::chmod(their_file.c_str(), 0644));
        struct stat their_before {};
        ASSERT_EQ(0, ::stat(their_file.c_str(), &their_before));
        const std::string p = arc_dir + "/store.zq";
        archive_ptr a = make(p, {"a", "b", "c"});
        ASSERT_TRUE(a) << where;
        ASSERT_EQ(0, archive_delete(a.get(), "b"));
        ASSERT_EQ(0, archive_flush(a.get()));
        ASSERT_EQ(0, ::chmod(p.c_str(), 0600));
        if (root) {
            ASSERT_EQ(0, ::chown(p.c_str(), 4242, 4242));
        }
        const bytes before = read_file(p);

        swapping_fs sfs;
        sfs.at = k;
        bool swapped = false;
        sfs.swap = [&] {
            swapped = ::rename(arc_dir.c_str(), moved.c_str()) == 0 && ::symlink(theirs.c_str(), arc_dir.c_str()) == 0;
        };
        set_file_system(&sfs);
        const int r = archive_compact(a.get());
        set_file_system(nullptr);
        a.reset();
        const std::string real = swapped ? moved : arc_dir;
        if (swapped) {
            fs::remove(arc_dir);
            fs::rename(moved, arc_dir);
        }

        EXPECT_EQ(std::set<std::string>{"store.zq"}, listing_of(theirs))
            << where << ": their directory received a file";
        struct stat st {};
        ASSERT_EQ(0, ::stat(their_file.c_str(), &st)) << where;
        EXPECT_EQ(their_bytes, read_file(their_file)) << where;
        EXPECT_EQ(their_before.st_ino, st.st_ino) << where << ": their file was replaced";
        EXPECT_EQ(0644u, st.st_mode & 07777) << where;
        EXPECT_EQ(their_before.st_uid, st.st_uid) << where;
        EXPECT_EQ(their_before.st_gid, st.st_gid) << where;

        EXPECT_EQ(std::set<std::string>{"store.zq"}, listing_of(arc_dir)) << where << ": a temporary stayed behind";
        if (r != 0) {
            failed++;
            EXPECT_EQ(before, read_file(p)) << where << ": a failed compaction changed the archive";
        } else {
            completed++;
            archive_ptr check(archive_open(p.c_str(), password));
            ASSERT_TRUE(check) << where;
            EXPECT_EQ((std::vector<std::string>{"a", "c"}), listing(check.get())) << where;
            EXPECT_EQ("data of a", read(check.get(), "a")) << where;
            ASSERT_EQ(0, ::stat(p.c_str(), &st));
            EXPECT_EQ(0600u, st.st_mode & 07777) << where;
        }
        if (!swapped) {
            EXPECT_EQ(0, r) << where << ": nothing happened, yet it failed";
            break;  // the run made fewer calls than k: every step was covered
        }
    }
    // A swap before the directory is opened is caught; one after it changes
    // nothing for the run.
    EXPECT_GT(failed, 0);
    EXPECT_GT(completed, 1);
    std::printf("directory swapped at each of %d steps: %d failed, %d completed\n", failed + completed - 1, failed,
                completed - 1);
}

// Right before the rename both names are looked at once more: the archive's
// name must still be the file the handle holds, the temporary's the file the
// compaction wrote. Otherwise the run fails, the stranger's file at either
// name stays, and the archive is as it was.
TEST_F(CompactTest, NamesReplacedBeforeTheRenameAreLeftAlone) {
    namespace fs = std::filesystem;
    // Replaces one name by a stranger's file as soon as the new file has its
    // mode, the last step before the rename.
    struct replacing_fs : file_system {
        std::function<void()> replace;
        int fchmod(int fd, mode_t m) override {
            int r = file_system::fchmod(fd, m);
            if (replace) std::exchange(replace, nullptr)();
            return r;
        }
    };
    const std::string temp = path + ".compact.tmp", aside = dir.file("store.aside");
    const bytes stranger = to_bytes("someone else's file");
    struct {
        const char *what;
        std::string replaced;  // the name that is replaced
        std::string archive_at;  // where the archive is afterwards
    } cases[] = {
        {"the archive's name", path, aside},
        {"the temporary's name", temp, path},
    };
    for (auto &c : cases) {
        fs::remove(path);
        fs::remove(aside);
        fs::remove(temp);
        archive_ptr a = make(path, {"a", "b"});
        ASSERT_EQ(0, archive_delete(a.get(), "a"));
        ASSERT_EQ(0, archive_flush(a.get()));
        const bytes before = read_file(path);

        replacing_fs rfs;
        rfs.replace = [&] {
            if (c.replaced == path) fs::rename(path, aside);
            else fs::remove(temp);
            write_file(c.replaced, stranger);
        };
        set_file_system(&rfs);
        EXPECT_EQ(-1, archive_compact(a.get())) << c.what;
        set_file_system(nullptr);
        EXPECT_FALSE(rfs.replace) << c.what << ": the run never reached its last step";
        EXPECT_EQ(stranger, read_file(c.replaced)) << c.what;
        EXPECT_EQ(before, read_file(c.archive_at)) << c.what;
        EXPECT_EQ(c.replaced == temp, fs::exists(temp)) << c.what << ": only the compaction's own file is removed";
    }
}

// ---- rekey: compaction under a new password ---------------------------------

namespace {
constexpr const char *new_password = "battery staple";

// What a handle opened under `pw` at `p` holds: names in list order with
// their contents, or the reason it does not open.
std::string contents_under(const std::string &p, const char *pw) {
    archive_error why = archive_error::none;
    archive_ptr a(archive_open(p.c_str(), pw, &why));
    if (!a) return "refused: " + std::to_string(static_cast<int>(why));
    std::string out;
    for (const zqarc_entry *e = archive_first_entry(a.get()); e; e = e->next)
        out += e->name + ((e->flags & entry_deleted) ? "~" : "=" + read(a.get(), e->name)) + ";";
    return out;
}
}  // namespace

// The rekeyed file holds what a compaction would have left, byte for byte
// (the list order included: reversed, deleted entries gone, a repeated name
// reduced to the entry that reads), under a new salt and only the new
// password; the handle goes on under the new password.
TEST_F(CompactTest, RekeyKeepsEveryEntryUnderTheNewPasswordOnly) {
    fixed_clock_scope clock(100);
    archive_ptr a = make(path, {"a", "b", "c"});
    const std::string binary("\0\x01\xff zero inside\0", 16);
    ASSERT_EQ(0, put(a.get(), "bin", binary));
    ASSERT_EQ(0, put(a.get(), "big", std::string(300000, 'q')));
    ASSERT_EQ(0, archive_delete(a.get(), "b"));
    ASSERT_EQ(0, archive_flush(a.get()));
    ASSERT_EQ(0, put(a.get(), "c", "pending, committed by the rekey"));
    model m;
    for (const char *n : {"a", "b", "c"}) m.put(n, std::string("data of ") + n);
    m.put("bin", binary);
    m.put("big", std::string(300000, 'q'));
    m.del("b");
    m.put("c", "pending, committed by the rekey");
    bytes old_salt(a->salt.data(), a->salt.data() + salt_size);

    compact_state st = compact_state::unchanged;
    ASSERT_EQ(0, archive_rekey(a.get(), new_password, &st));
    EXPECT_EQ(compact_state::compacted, st);
    m.compact();
    EXPECT_EQ("", compare(a.get(), m));
    EXPECT_STREQ(new_password, a->password.c_str());
    EXPECT_NE(old_salt, bytes(a->salt.data(), a->salt.data() + salt_size));
    EXPECT_FALSE(std::filesystem::exists(path + ".compact.tmp"));

    archive_error why = archive_error::none;
    EXPECT_EQ(nullptr, archive_open(path.c_str(), password, &why)) << "the old password still opens it";
    EXPECT_EQ(archive_error::not_authentic, why);
    archive_ptr b(archive_open(path.c_str(), new_password));
    ASSERT_TRUE(b);
    EXPECT_EQ("", compare(b.get(), m));

    // The handle commits under the new key, and a second rekey goes back.
    ASSERT_EQ(0, put(a.get(), "d", "after"));
    ASSERT_EQ(0, archive_flush(a.get()));
    m.put("d", "after");
    ASSERT_EQ(0, archive_rekey(a.get(), password));
    m.compact();
    EXPECT_EQ("", compare(a.get(), m));
    EXPECT_EQ(nullptr, archive_open(path.c_str(), new_password));
    b.reset(archive_open(path.c_str(), password));
    ASSERT_TRUE(b);
    EXPECT_EQ("", compare(b.get(), m));
}

// A name that the file holds twice (another writer than this store can make
// such a file) is read as its first entry; a rekey keeps exactly that one,
// as a compaction does.
TEST_F(CompactTest, RekeyOfARepeatedNameKeepsTheEntryThatReads) {
    archive_ptr a = make(path, {"dup", "other"});
    auto second = std::make_unique<zqarc_entry>();
    second->name = "dup";
    second->offset = a->entries.find("other")->offset;
    second->size = a->entries.find("other")->size;
    a->entries.push_back(std::move(second));
    a->dirty = 1;
    ASSERT_EQ(0, archive_flush(a.get()));
    a.reset(archive_open(path.c_str(), password));
    ASSERT_EQ((std::vector<std::string>{"other", "dup", "dup"}), listing(a.get()));
    ASSERT_EQ("data of dup", read(a.get(), "dup"));

    ASSERT_EQ(0, archive_rekey(a.get(), new_password));
    archive_ptr b(archive_open(path.c_str(), new_password));
    ASSERT_TRUE(b);
    EXPECT_EQ((std::vector<std::string>{"dup", "other"}), listing(b.get()));
    EXPECT_EQ("data of dup", read(b.get(), "dup"));
    EXPECT_EQ("data of other", read(b.get(), "other"));
}

// Refused before anything is touched: the file, the handle's password and its
// pending changes stay as they were.
TEST_F(CompactTest, RekeyRefusesAnEmptyPassword) {
    archive_ptr a = make(path, {"x"});
    ASSERT_EQ(0, put(a.get(), "pending", "not committed by a refused rekey"));
    const bytes before = read_file(path);
    for (const char *bad : {static_cast<const char *>(nullptr), "", "\0hidden"}) {
        compact_state st = compact_state::compacted;
        EXPECT_EQ(-1, archive_rekey(a.get(), bad, &st));
        EXPECT_EQ(compact_state::unchanged, st);
        EXPECT_EQ(before, read_file(path));
        EXPECT_EQ(1, a->dirty);
        EXPECT_STREQ(password, a->password.c_str());
    }
    EXPECT_EQ(-1, archive_rekey(nullptr, new_password));
    ASSERT_EQ(0, archive_flush(a.get()));
    EXPECT_EQ("data of x", read(a.get(), "x"));
}

// Another handle that holds the old password: its reads go on from the file
// it has open, but nothing it puts afterwards is acknowledged, and the
// rekeyed archive is not touched by it. A handle that opens under the new
// password works.
TEST_F(CompactTest, RekeyLocksOutHandlesOfTheOldPassword) {
    archive_ptr a = make(path, {"a", "b"});
    archive_ptr other(archive_open(path.c_str(), password));
    ASSERT_TRUE(other);
    ASSERT_EQ(0, put(other.get(), "put before", "uncommitted when the rekey runs"));
    ASSERT_EQ(0, archive_rekey(a.get(), new_password));
    const std::string after_rekey = contents_under(path, new_password);

    EXPECT_EQ("data of a", read(other.get(), "a"));
    archive_error why = archive_error::none;
    EXPECT_EQ(-1, archive_flush(other.get(), &why));
    EXPECT_NE(archive_error::none, why);
    EXPECT_EQ(-1, put(other.get(), "put after", "never acknowledged"));
    other.reset();  // its close cannot commit either
    EXPECT_EQ(after_rekey, contents_under(path, new_password));
    EXPECT_EQ(std::string::npos, after_rekey.find("put ")) << after_rekey;

    archive_ptr fresh(archive_open(path.c_str(), new_password));
    ASSERT_TRUE(fresh);
    ASSERT_EQ(0, put(fresh.get(), "c", "under the new password"));
    ASSERT_EQ(0, archive_flush(fresh.get()));
    EXPECT_EQ("under the new password", read(archive_ptr(archive_open(path.c_str(), new_password)).get(), "c"));
}

// The rekeyed file is who the archive was, as a compacted one: its mode, its
// owner and group (as root), and a symbolic link to it stays a link.
TEST_F(CompactTest, RekeyKeepsModeOwnerAndLinks) {
    const std::string real_dir = dir.file("real");
    std::filesystem::create_directory(real_dir);
    const std::string real = real_dir + "/a.zq", link = dir.file("link.zq");
    archive_ptr a = make(real, {"a"});
    std::filesystem::create_symlink("real/a.zq", link);
    ASSERT_EQ(0, ::chmod(real.c_str(), 0640));
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(0, ::chown(real.c_str(), 65534, 65534));
    }
    a.reset(archive_open(link.c_str(), password));
    ASSERT_TRUE(a);
    ASSERT_EQ(0, archive_rekey(a.get(), new_password));

    struct stat st {};
    ASSERT_EQ(0, ::lstat(link.c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ("real/a.zq", std::filesystem::read_symlink(link).string());
    ASSERT_EQ(0, ::stat(real.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    if (root) {
        EXPECT_EQ(65534u, st.st_uid);
        EXPECT_EQ(65534u, st.st_gid);
    }
    EXPECT_EQ("a=data of a;", contents_under(link, new_password));
}
