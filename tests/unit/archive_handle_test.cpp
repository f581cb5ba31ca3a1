// The open-archive handle: open/create refusals, list order, commits.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include <grp.h>
#include <sys/wait.h>

#include "archive/format.h"
#include "archive/handle.h"
#include "archive_test_util.h"
#include "reason_texts.h"

using namespace zqvault;
using namespace zqtest;

namespace {

// Counts the files anything tries to open.
struct counting_fs : file_system {
    std::atomic<int> opens{0};
    int open(const char *path, int flags, mode_t mode) override {
        // Counted before the call is forwarded, so an attempt that fails counts as well. The zero
        // expected in OpenRefusesWithoutTouchingTheFile therefore means that no open was even
        // tried.
        opens++;
        return file_system::open(path, flags, mode);
    }
};

// The file with its header rewritten (checksum included) to name another
// index offset.
bytes with_index(bytes file, uint64_t index_offset) {
    // The salt sits at byte 12 of the header and the index offset at byte 28. The salt is copied
    // out first because encode_header writes a whole header over the same bytes, and keeping it
    // leaves the index offset as the only thing that differs. The file comes in by value, so the
    // caller's bytes stay as they were; it must be long enough to hold a header.
    uint8_t salt[salt_size];
    std::memcpy(salt, file.data() + 12, salt_size);
    encode_header(file.data(), salt, index_offset);
    return file;
}

// The tests' bare path, dir and fresh() come from fresh_archive. GoogleTest builds a new fixture
// object for each test, so no test sees an archive left by another.
struct HandleTest : ::testing::Test, fresh_archive {};

}  // namespace

TEST_F(HandleTest, OpenRefusesWithoutTouchingTheFile) {
    archive_ptr a = fresh();
    ASSERT_TRUE(a);
    ASSERT_EQ(0, put(a.get(), "x", "payload"));
    a.reset();
    bytes before = read_file(path);

    // Each refusal names its reason; a success resets it.
    auto refused_for = [](const char *p, const char *pw) {
        archive_error why = archive_error::none;
        // Owned at once, so a handle returned against expectation is closed when the lambda ends
        // and does not stay open through the later cases.
        archive_ptr h(archive_open(p, pw, &why));
        EXPECT_EQ(nullptr, h.get());
        return why;
    };
    EXPECT_EQ(archive_error::not_authentic, refused_for(path.c_str(), "wrong"));
    EXPECT_EQ(before, read_file(path)) << "a wrong password must leave the file byte for byte";
    EXPECT_EQ(archive_error::no_file, refused_for(dir.file("missing").c_str(), password));
    EXPECT_EQ(archive_error::no_file, refused_for(dir.file("missing/store.zq").c_str(), password));
    EXPECT_EQ(archive_error::no_file, refused_for((path + "/store.zq").c_str(), password))
        << "a file on the way is no directory";
    EXPECT_EQ(archive_error::cannot_open, refused_for(dir.path().c_str(), password))
        << "a directory cannot be opened for writing";
    EXPECT_EQ(archive_error::bad_argument, refused_for(nullptr, password));

    // From here until set_file_system(nullptr) the library's opens go through the counter. The
    // reset has to come before the next real open and before fs goes out of scope, since the
    // library is given a pointer to this local.
    counting_fs fs;
    set_file_system(&fs);
    EXPECT_EQ(archive_error::bad_argument, refused_for(path.c_str(), ""));
    EXPECT_EQ(archive_error::bad_argument, refused_for(path.c_str(), nullptr));
    set_file_system(nullptr);
    EXPECT_EQ(0, fs.opens.load()) << "no password, no file opened";

    // A damaged index (one flipped byte in its sealed record) is refused too:
    // the tag cannot tell that from a wrong password.
    bytes broken = before;
    // The header holds the index record's offset at byte 28, and a record is an 8-byte length
    // followed by the sealed bytes. With an index at 500, the flipped byte is 500 + 8 + 70 = 578:
    // inside the sealed part, with header and length left sound, so only the authentication can
    // notice.
    broken[get_le(before.data() + 28, 8) + 8 + 70] ^= 1;
    write_file(path, broken);
    EXPECT_EQ(archive_error::not_authentic, refused_for(path.c_str(), password));
    EXPECT_EQ(broken, read_file(path));

    // What the header alone shows is told apart from that.
    struct {
        const char *what;
        bytes file;
        archive_error why;
    } headers[] = {
        {"not an archive", to_bytes("<?php echo 1;"), archive_error::not_archive},
        {"empty file", {}, archive_error::not_archive},
        {"magic alone", to_bytes("ZQARC001"), archive_error::damaged},
        {"checksum off", [&] { bytes b = before; b[20] ^= 1; return b; }(), archive_error::damaged},
        {"index offset past the end", with_index(before, before.size() + 100), archive_error::damaged},
    };
    // Each case replaces the whole file at path, so the sound bytes saved in before have to be
    // written back before the successful open below.
    for (auto &h : headers) {
        write_file(path, h.file);
        EXPECT_EQ(h.why, refused_for(path.c_str(), password)) << h.what;
    }

    write_file(path, before);
    // Starts at a value other than none, so that the check after the open proves a success writes
    // the reason and does not merely leave it alone.
    archive_error why = archive_error::damaged;
    EXPECT_TRUE(archive_ptr(archive_open(path.c_str(), password, &why)));
    EXPECT_EQ(archive_error::none, why);

}

// A file this process may not open is a permission error, told apart from a
// wrong password and from a missing file. Root opens any file whatever its
// mode, so as root the open runs in a child that has given root up.
TEST_F(HandleTest, OpenNamesAPermissionError) {
    // The handle is a temporary, closed at the end of this statement. What stays is a valid
    // archive at path, so the refusals below can come only from the modes.
    ASSERT_TRUE(fresh());
    const bool root = geteuid() == 0;
    constexpr uid_t nobody = 65534;
    // The reason archive_open gives in a child (as root: one that runs as nobody).
    auto refused_as_user = [&](const std::string &p) -> int {
        const pid_t pid = fork();
        if (pid == 0) {
            // The order matters: once setuid has given root up, the process may no longer change
            // its groups, and a kept root group could still grant access. Exit status 100 means
            // that giving up root failed, so it cannot pass for a refusal by archive_open.
            if (root && (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)) _exit(100);
            archive_error why = archive_error::none;
            zqarc_archive *a = archive_open(p.c_str(), password, &why);
            // _exit ends the child without running the exit handlers or flushing the buffers it
            // inherited from the test program. Status 101 means the archive did open; otherwise
            // the status is the reason's number.
            _exit(a ? 101 : static_cast<int>(why));
        }
        int status = 0;
        // A failed fork, a failed wait or a child ended by a signal gives -1, which no exit status
        // can equal, so it never matches the expected reason.
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    };
    const int denied = static_cast<int>(archive_error::permission_denied);
    struct {
        const char *what;
        // In each row one thing alone stands in the way: the directory is open to all while the
        // file refuses, or the file is open to all while the directory refuses. The file that may
        // only be read is denied because an archive is opened for writing too.
        mode_t dir_mode, file_mode;
    } cases[] = {
        {"no access to the file", 0755, 0000},
        {"a file that may only be read", 0755, 0444},
        {"a directory on the way that may not be searched", 0700, 0666},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(0, chmod(path.c_str(), c.file_mode));
        ASSERT_EQ(0, chmod(dir.path().c_str(), c.dir_mode));
        // Without root the directory is the test's own, which it may search.
        if (!root && c.dir_mode == 0700) continue;
        EXPECT_EQ(denied, refused_as_user(path)) << c.what;
    }
    // The last case leaves the file at 0666 and the directory at 0700; both are put back to the
    // owner's modes so that the final open shows the refusals changed nothing in the archive.
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0700));
    ASSERT_EQ(0, chmod(path.c_str(), 0600));
    EXPECT_TRUE(archive_ptr(archive_open(path.c_str(), password))) << "the owner still opens it";
}

TEST(ArchiveErrors, EveryReasonHasATextOfItsOwn) {
    expect_texts_of_their_own(archive_error_text, archive_error::path_moved);
}

TEST(ArchiveErrors, EveryCompactionOutcomeHasATextOfItsOwn) {
    expect_texts_of_their_own(compact_state_text, compact_state::handle_unusable);
}

TEST_F(HandleTest, HeaderDescriptionMatchesWhatOpenAccepts) {
    archive_ptr a = fresh();
    ASSERT_EQ(0, put(a.get(), "x", "payload"));
    a.reset();
    const bytes good = read_file(path);
    const uint64_t index = get_le(good.data() + 28, 8);
    struct {
        const char *what;
        bytes head;
        // Given apart from the bytes, so a row can claim another file size. In "index at the very
        // end" the header is sound, but the size equals the index offset, which leaves no room for
        // an index record.
        uint64_t size;
        archive_header_state state;
        // Zero where the header itself is refused. An index_outside header has passed its checks,
        // so its offset is still reported, as with 39, which lies inside the 40-byte header.
        uint64_t index_offset;
    } cases[] = {
        {"sound", good, good.size(), archive_header_state::sound, index},
        {"index at the very end", good, index, archive_header_state::index_outside, index},
        {"other magic", to_bytes("ZQARC002" + std::string(32, '\0')), 40, archive_header_state::not_archive, 0},
        {"7 bytes", to_bytes("ZQARC00"), 7, archive_header_state::not_archive, 0},
        {"cut short", bytes(good.begin(), good.begin() + 39), 39, archive_header_state::damaged, 0},
        {"version 4", [&] { bytes b = good; b[8] = 4; return b; }(), good.size(), archive_header_state::damaged, 0},
        {"checksum off", [&] { bytes b = good; b[39] ^= 1; return b; }(), good.size(), archive_header_state::damaged, 0},
        {"index inside the header", with_index(good, 39), good.size(), archive_header_state::index_outside, 39},
    };
    for (auto &c : cases) {
        const archive_header_info i = describe_archive_header(c.head.data(), c.head.size(), c.size);
        EXPECT_EQ(c.state, i.state) << c.what;
        EXPECT_EQ(c.index_offset, i.index_offset) << c.what;
    }
}

TEST_F(HandleTest, CreateRefusesAnExistingFile) {
    write_file(path, to_bytes("not an archive"));
    EXPECT_EQ(nullptr, archive_create(path.c_str(), password));
    EXPECT_EQ(to_bytes("not an archive"), read_file(path));
    // An empty password is refused before anything is created, so no stray file is left under the
    // new name.
    EXPECT_EQ(nullptr, archive_create(dir.file("new").c_str(), ""));
    EXPECT_FALSE(std::filesystem::exists(dir.file("new")));

    std::filesystem::remove(path);
    archive_ptr a = fresh();
    ASSERT_TRUE(a);
    EXPECT_EQ(nullptr, archive_first_entry(a.get()));
}

TEST_F(HandleTest, ListOrderAcrossPutUpdateDeleteRevive) {
    fixed_clock_scope clock(1000);
    archive_ptr a = fresh();
    for (const char *n : {"a", "b", "c"}) ASSERT_EQ(0, put(a.get(), n, std::string("v1-") + n));
    // A new name goes to the front of the list, so the order is newest first. An update, a delete
    // or a revival keeps the entry's place, as the later listings show.
    EXPECT_EQ((std::vector<std::string>{"c", "b", "a"}), listing(a.get()));

    const zqarc_entry *ea = a->entries.find("a");
    uint64_t old_offset = ea->offset;
    fixed_time = 2000;
    ASSERT_EQ(0, put(a.get(), "a", "second version"));
    ea = a->entries.find("a");
    EXPECT_EQ((std::vector<std::string>{"c", "b", "a"}), listing(a.get()));
    // An update appends a new record and points the entry at it, so the offset grows.
    EXPECT_GT(ea->offset, old_offset);
    EXPECT_EQ(2000, ea->mtime);
    EXPECT_EQ(14u, ea->size);
    EXPECT_EQ("second version", read(a.get(), "a"));

    // Meaningless flag bits ride along through delete, revive and reload.
    a->entries.find("b")->flags = 0x6;
    // Bit 0 of the flags marks a deleted entry. Delete sets that bit alone, 0x6 becoming 0x7, and
    // the later put clears it again, giving 0x6. The second delete returns -1 because no live
    // entry of the name is left.
    EXPECT_EQ(0, archive_delete(a.get(), "b"));
    EXPECT_EQ(-1, archive_delete(a.get(), "b"));
    EXPECT_EQ(-1, archive_delete(a.get(), "nope"));
    EXPECT_EQ(0x7u, a->entries.find("b")->flags);
    EXPECT_EQ("", read(a.get(), "b"));
    EXPECT_FALSE(archive_read(a.get(), "b"));
    ASSERT_EQ(0, archive_flush(a.get()));
    EXPECT_EQ((std::vector<std::string>{"c", "b~", "a"}), listing(a.get()));

    ASSERT_EQ(0, put(a.get(), "b", "back"));
    EXPECT_EQ((std::vector<std::string>{"c", "b", "a"}), listing(a.get()));
    EXPECT_EQ(0x6u, a->entries.find("b")->flags);
    EXPECT_EQ("back", read(a.get(), "b"));

    // A close commits; the reload keeps order, flags, mtime and size.
    a.reset();
    // The old handle must be closed in a statement of its own. The argument of reset is evaluated
    // first, so a single reset would open the file before the close had committed the revival of
    // "b", and the new handle would load the older index.
    a.reset(archive_open(path.c_str(), password));
    ASSERT_TRUE(a);
    EXPECT_EQ((std::vector<std::string>{"c", "b", "a"}), listing(a.get()));
    EXPECT_EQ(0x6u, a->entries.find("b")->flags);
    EXPECT_EQ(2000, a->entries.find("a")->mtime);
    EXPECT_EQ(1000, a->entries.find("c")->mtime);
    EXPECT_EQ(14u, a->entries.find("a")->size);
    EXPECT_EQ("v1-c", read(a.get(), "c"));
}

TEST_F(HandleTest, DirtyAndCleanFlush) {
    archive_ptr a = fresh();
    auto size = [&] { return std::filesystem::file_size(path); };
    auto s0 = size();
    EXPECT_EQ(0, a->dirty);
    EXPECT_EQ(0, archive_flush(a.get()));
    EXPECT_EQ(s0, size()) << "a clean flush writes nothing";

    ASSERT_EQ(0, put(a.get(), "k", "v"));
    EXPECT_EQ(1, a->dirty);
    auto s1 = size();
    EXPECT_GT(s1, s0) << "put appends its record at once";
    // Another handle still sees the committed state only.
    {
        // The put has appended a record, but the header still points to the index written at
        // creation, which lists nothing.
        archive_ptr b(archive_open(path.c_str(), password));
        EXPECT_EQ(nullptr, archive_first_entry(b.get()));
    }
    ASSERT_EQ(0, archive_flush(a.get()));
    EXPECT_EQ(0, a->dirty);
    // s1 was the file's length before the flush, so the index was appended right after the put's
    // record and the header now names that spot.
    EXPECT_EQ(a->index_offset, s1);
    EXPECT_EQ(0, archive_flush(a.get()));
    EXPECT_EQ(std::filesystem::file_size(path), size());
    archive_ptr b(archive_open(path.c_str(), password));
    EXPECT_EQ("v", read(b.get(), "k"));
}

TEST_F(HandleTest, PutRefusalsWriteNothing) {
    archive_ptr a = fresh();
    ASSERT_EQ(0, put(a.get(), "keep", "x"));
    ASSERT_EQ(0, archive_flush(a.get()));
    bytes before = read_file(path);
    const uint8_t one = 1;
    struct {
        const char *what;
        // A std::string and not a C string, so that a row can carry a NUL inside the name.
        std::string name;
        const uint8_t *data;
        uint64_t len;

        archive_error why;
    } cases[] = {
        {"empty name", "", &one, 1, archive_error::bad_argument},
        {"empty data", "n", &one, 0, archive_error::bad_argument},
        {"null data", "n", nullptr, 1, archive_error::bad_argument},
        {"name of 65536 bytes", std::string(65536, 'n'), &one, 1, archive_error::name_too_long},
        {"name empty before its NUL", std::string("\0b", 2), &one, 1, archive_error::bad_argument},
    };
    for (auto &c : cases) {
        archive_error why = archive_error::none;
        EXPECT_EQ(-1, archive_put(a.get(), c.name, c.data, c.len, &why)) << c.what;
        EXPECT_EQ(c.why, why) << c.what;
        EXPECT_EQ(0, a->dirty) << c.what;
    }
    EXPECT_EQ(-1, archive_put(nullptr, "n", &one, 1));
    EXPECT_EQ(before, read_file(path));
    EXPECT_EQ((std::vector<std::string>{"keep"}), listing(a.get()));

    // A NUL ends a name for every operation, as for the C strings the
    // script layer hands over.
    ASSERT_EQ(0, put(a.get(), std::string("cut\0off", 7), "short name"));
    EXPECT_EQ((std::vector<std::string>{"cut", "keep"}), listing(a.get()));
    EXPECT_EQ("short name", read(a.get(), std::string("cut\0other", 9)));
    EXPECT_EQ(0, archive_delete(a.get(), std::string("cut\0", 4)));
    EXPECT_EQ((std::vector<std::string>{"cut~", "keep"}), listing(a.get()));

    // The longest name that fits the index goes through a full round trip.
    std::string longest(65535, 'L');
    // 65535 is the largest value 16 bits can hold; the table above has the next length, 65536,
    // refused.
    ASSERT_EQ(0, put(a.get(), longest, "long"));
    a.reset();
    a.reset(archive_open(path.c_str(), password));
    EXPECT_EQ("long", read(a.get(), longest));
}

TEST_F(HandleTest, ReadFailsOnDamageAndFollowsFirstMatch) {
    archive_ptr a = fresh();
    ASSERT_EQ(0, put(a.get(), "same", "first"));
    ASSERT_EQ(0, put(a.get(), "other", "second"));
    ASSERT_EQ(0, archive_flush(a.get()));
    uint64_t first_off = a->entries.find("same")->offset;
    uint64_t other_off = a->entries.find("other")->offset;

    // Write an index by hand that names "same" twice: the first copy deleted,
    // the second live and pointing at other's record.
    entry_list crafted;
    // Flag 1 makes this copy deleted, and the 0 in the next one makes that live. The sizes 5 and 6
    // are the lengths of "first" and "second", matching the records the offsets point to.
    crafted.push_back(std::make_unique<zqarc_entry>(zqarc_entry{"same", first_off, 1, 5, 5, nullptr}));
    crafted.push_back(std::make_unique<zqarc_entry>(zqarc_entry{"same", other_off, 0, 6, 6, nullptr}));
    byte_buffer plain = serialize_index(crafted.first());
    byte_buffer sealed = seal_blob(plain.data(), plain.size(), a->key.data());
    uint64_t at = 0;
    ASSERT_EQ(0, append_record(a->file, sealed.data(), sealed.size(), &at));
    // The header is written last because it needs the offset the append returned. The handle was
    // flushed before and is clean, so closing it commits nothing over the crafted index.
    ASSERT_EQ(0, write_header(a->file, a->salt.data(), at, a->how));
    a.reset(archive_open(path.c_str(), password));
    ASSERT_TRUE(a);
    archive_error why = archive_error::none;
    EXPECT_FALSE(archive_read(a.get(), "same", nullptr, &why)) << "the search stops at the first (deleted) match";
    EXPECT_EQ(archive_error::deleted, why);
    EXPECT_FALSE(archive_read(a.get(), "absent", nullptr, &why));
    EXPECT_EQ(archive_error::no_entry, why);
    EXPECT_EQ(0, archive_delete(a.get(), "same")) << "delete takes the first live one";
    // The entry after the first is the copy that was live. Now both are deleted, so the put that
    // follows has to choose, and it takes the first.
    EXPECT_EQ(1u, a->entries.first()->next->flags & 1);
    ASSERT_EQ(0, put(a.get(), "same", "revived"));
    EXPECT_EQ(0u, a->entries.first()->flags & 1) << "put revives the first of the name";
    EXPECT_EQ("revived", read(a.get(), "same"));

    // A record whose sealed bytes were damaged reads as nothing.
    ASSERT_EQ(0, put(a.get(), "victim", "some data to damage"));
    ASSERT_EQ(0, archive_flush(a.get()));
    uint64_t v = a->entries.find("victim")->offset;
    bytes f = read_file(path);
    // Skips the 8-byte length and flips one bit 61 bytes into the sealed data. The length stays
    // right, so the record is found and read in full but fails as damaged, and the entry "same"
    // still reads.
    f[v + 8 + 61] ^= 0x40;
    write_file(path, f);
    EXPECT_FALSE(archive_read(a.get(), "victim", nullptr, &why));
    EXPECT_EQ(archive_error::damaged, why);
    EXPECT_EQ("revived", read(a.get(), "same"));

    // The bound set by the caller is named as such, and what it measures
    // is the entry's stored length as well.
    output_limit limit;
    // One byte less than the 7 of "revived", so the limit is what refuses the read.
    limit.max_bytes = 6;
    EXPECT_FALSE(archive_read(a.get(), "same", &limit, &why));
    EXPECT_EQ(archive_error::over_limit, why);
    limit = output_limit{};
    EXPECT_TRUE(archive_read(a.get(), "same", &limit, &why));
    EXPECT_EQ(archive_error::none, why);
    const zqarc_entry *same = archive_find_entry(a.get(), "same");
    ASSERT_NE(nullptr, same);
    // f was read after the last flush and altered only inside the victim's record, so the length
    // stored in front of this entry's record can still be compared with it.
    EXPECT_EQ(get_le(f.data() + same->offset, 8), archive_sealed_size(a.get(), same));
    EXPECT_GT(archive_sealed_size(a.get(), same), aes_header_size);
}
