// Compaction: layout, order, new salt, refusals.
#include <gtest/gtest.h>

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
