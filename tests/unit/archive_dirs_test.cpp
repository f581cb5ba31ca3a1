// The directory set beside the name index: archive_is_directory must answer
// exactly what a walk of the live entries answers, through every way a list
// changes (put, delete, revive, flush, another handle's commits, reopen,
// compaction, lists read from foreign files).
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "archive/format.h"
#include "archive/handle.h"
#include "archive_test_util.h"

using namespace zqvault;
using namespace zqtest;

namespace {

// The definition, by walking the list.
bool walk_is_directory(const zqarc_archive *a, const std::string &d) {
    for (const zqarc_entry *e = archive_first_entry(a); e; e = e->next) {
        if (e->flags & entry_deleted) continue;
        if (e->name.size() > d.size() && e->name.compare(0, d.size(), d) == 0 && e->name[d.size()] == '/') return true;
    }
    return false;
}

const std::vector<std::string> pool = {"a",     "a/b",     "a/b/c", "a/bc",  "ab/c",  "docs/readme",
                                       "x//y",  "/root",   "p/q/",  "p/q/r", "deep/1/2/3/4"};

// Every prefix of every pool name, with and without a trailing "/", and a
// few names that are no prefix of anything.
std::vector<std::string> probes() {
    std::set<std::string> s = {"", "/", "nothing", "a/b/c/d", "doc", "docs/", "x", "x/", "p/q//"};
    for (const auto &n : pool)
        for (size_t i = 0; i <= n.size(); i++) {
            s.insert(n.substr(0, i));
            s.insert(n.substr(0, i) + "/");
        }
    return {s.begin(), s.end()};
}

std::string mismatch(const zqarc_archive *a) {
    for (const auto &d : probes())
        if (archive_is_directory(a, d) != walk_is_directory(a, d))
            return "'" + d + "': set says " + (archive_is_directory(a, d) ? "dir" : "no dir") + ", the list says otherwise";
    return "";
}

struct DirsTest : ::testing::Test, fresh_archive {};

}  // namespace

TEST_F(DirsTest, WhatNamesMakeDirectories) {
    archive_ptr a = fresh();
    ASSERT_TRUE(a);
    EXPECT_FALSE(archive_is_directory(a.get(), "")) << "an empty archive has no directory, not even ''";
    for (const char *n : {"a", "a/b", "docs/readme", "lib//x", "/abs"}) ASSERT_EQ(0, put(a.get(), n, "1"));
    const struct {
        const char *dir;
        bool want;
    } cases[] = {
        {"a", true},       {"a/", false},    {"a/b", false}, {"docs", true}, {"doc", false},
        {"docs/", false},  {"lib", true},    {"lib/", true}, {"", true},     {"abs", false},
        {"docs/readme", false},
    };
    for (const auto &c : cases) EXPECT_EQ(c.want, archive_is_directory(a.get(), c.dir)) << "'" << c.dir << "'";
    EXPECT_FALSE(archive_is_directory(nullptr, "a"));
}

TEST_F(DirsTest, LastLiveEntryTakesItsDirectoriesAlong) {
    archive_ptr a = fresh();
    ASSERT_EQ(0, put(a.get(), "docs/a/x", "1"));
    ASSERT_EQ(0, put(a.get(), "docs/b", "1"));
    ASSERT_EQ(0, archive_flush(a.get()));

    ASSERT_EQ(0, archive_delete(a.get(), "docs/a/x"));
    EXPECT_FALSE(archive_is_directory(a.get(), "docs/a"));
    EXPECT_TRUE(archive_is_directory(a.get(), "docs")) << "docs/b still lives";
    ASSERT_EQ(0, archive_delete(a.get(), "docs/b"));
    EXPECT_FALSE(archive_is_directory(a.get(), "docs"));
    EXPECT_EQ(-1, archive_delete(a.get(), "docs/b"));
    EXPECT_FALSE(archive_is_directory(a.get(), "docs")) << "a failed second delete counts nothing";

    // A put revives the deleted entry in its place, and its directories.
    ASSERT_EQ(0, put(a.get(), "docs/a/x", "2"));
    EXPECT_TRUE(archive_is_directory(a.get(), "docs/a"));
    EXPECT_TRUE(archive_is_directory(a.get(), "docs"));
    ASSERT_EQ(0, put(a.get(), "docs/a/x", "3"));  // an update adds nothing
    ASSERT_EQ(0, archive_delete(a.get(), "docs/a/x"));
    EXPECT_FALSE(archive_is_directory(a.get(), "docs"));

    // Deleted entries stay in the committed index; a reload must not count them.
    ASSERT_EQ(0, archive_flush(a.get()));
    a.reset();
    a.reset(archive_open(path.c_str(), password));
    ASSERT_TRUE(a);
    EXPECT_EQ(2u, listing(a.get()).size());
    EXPECT_FALSE(archive_is_directory(a.get(), "docs"));
    EXPECT_EQ("", mismatch(a.get()));
}

// A list read from a foreign file may hold a name twice; each live copy
// counts, each deleted one does not.
TEST_F(DirsTest, RepeatedNamesFromAFile) {
    entry_list src;
    src.push_back(std::make_unique<zqarc_entry>(zqarc_entry{"d/x", 40, 0, 0, 1, nullptr}));
    src.push_back(std::make_unique<zqarc_entry>(zqarc_entry{"d/x", 40, entry_deleted, 0, 1, nullptr}));
    src.push_back(std::make_unique<zqarc_entry>(zqarc_entry{"e/x", 40, entry_deleted, 0, 1, nullptr}));
    byte_buffer s = serialize_index(src.first());
    ASSERT_TRUE(s);
    entry_list back;
    ASSERT_EQ(0, parse_index(s.data(), s.size(), &back));
    EXPECT_TRUE(back.is_directory("d"));
    EXPECT_FALSE(back.is_directory("e"));
    back.set_deleted(back.find("d/x"), true);
    EXPECT_FALSE(back.is_directory("d")) << "the only live copy was deleted";
    back.set_deleted(back.first()->next, false);
    EXPECT_TRUE(back.is_directory("d"));
    back.set_deleted(back.first()->next, false);  // already live: no second count
    back.set_deleted(back.first()->next, true);
    EXPECT_FALSE(back.is_directory("d"));
    back.clear();
    EXPECT_FALSE(back.is_directory("d"));
}

// Random changes through two handles on one file, with reopens and
// compactions, checked against the walk after every step.
TEST_F(DirsTest, MatchesTheWalkThroughEveryChange) {
    archive_ptr a = fresh();
    ASSERT_TRUE(a);
    std::mt19937 rng(12);
    auto pick = [&] { return pool[rng() % pool.size()]; };
    for (int step = 0; step < 400; step++) {
        const unsigned op = rng() % 10;
        std::string what;
        if (op < 4) {
            what = "put " + pick();
            put(a.get(), what.substr(4), "v" + std::to_string(step));
        } else if (op < 7) {
            what = "delete " + pick();
            archive_delete(a.get(), what.substr(7));
        } else if (op == 7) {
            what = "flush";
            ASSERT_EQ(0, archive_flush(a.get()));
        } else if (op == 8) {
            // Another handle commits, or compacts; ours merges that index,
            // or moves to the new file, at its next change.
            const bool compacts = step % 3 == 0;
            what = compacts ? "other handle compacts" : "other handle commits";
            ASSERT_EQ(0, archive_flush(a.get()));  // no put of ours left behind in a replaced file
            archive_delete(a.get(), pick());          // a delete is carried over, and laid over b's index
            archive_ptr b(archive_open(path.c_str(), password));
            ASSERT_TRUE(b);
            put(b.get(), pick(), "b");
            archive_delete(b.get(), pick());
            ASSERT_EQ(0, archive_flush(b.get()));
            if (compacts) {
                ASSERT_EQ(0, archive_compact(b.get()));
            }
            b.reset();
            put(a.get(), pick(), "after b");
            ASSERT_EQ(0, archive_flush(a.get()));
        } else if (step % 2) {
            what = "reopen";
            a.reset();
            a.reset(archive_open(path.c_str(), password));
            ASSERT_TRUE(a);
        } else {
            what = "compact";
            ASSERT_EQ(0, archive_compact(a.get()));
        }
        ASSERT_EQ("", mismatch(a.get())) << "after step " << step << ": " << what;
    }
}
