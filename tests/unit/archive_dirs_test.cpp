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

// Short names over "a", "b" and "/" share prefixes in every way (one name
// inside another's edge, splits below splits, doubled and leading "/"):
// the counts follow links at both ends and deleted bits set and cleared,
// checked against the walk for every probe of up to six bytes.
TEST(DirsTree, MatchesTheWalkForEveryShortName) {
    std::mt19937 rng(7);
    auto random_name = [&](size_t max) {
        std::string s(rng() % (max + 1), 'a');
        for (char &c : s) c = "ab/"[rng() % 3];
        return s;
    };
    std::vector<std::string> probe_set = {""};
    for (size_t at = 0; probe_set[at].size() < 6; at++)
        for (char c : {'a', 'b', '/'}) probe_set.push_back(probe_set[at] + c);
    entry_list list;
    std::vector<zqarc_entry *> linked;
    for (int step = 0; step < 600; step++) {
        const unsigned op = rng() % 4;
        if (op < 2 || linked.empty()) {
            auto e = std::make_unique<zqarc_entry>(zqarc_entry{random_name(9), 40, rng() % 5 == 0 ? entry_deleted : 0u, 0, 1, nullptr});
            linked.push_back(op == 0 ? list.push_front(std::move(e)) : list.push_back(std::move(e)));
        } else {
            list.set_deleted(linked[rng() % linked.size()], op == 2);
        }
        if (step % 20) continue;
        for (const auto &d : probe_set) {
            bool walk = false;
            for (const zqarc_entry *e = list.first(); e && !walk; e = e->next)
                walk = !(e->flags & entry_deleted) && e->name.size() > d.size() && e->name.compare(0, d.size(), d) == 0 &&
                       e->name[d.size()] == '/';
            ASSERT_EQ(walk, list.is_directory(d)) << "'" << d << "' after step " << step;
        }
    }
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

// ---- cost ------------------------------------------------------------------

namespace {

// Names of the longest length whose every other byte, or every byte, ends a
// directory: four of 65534 slashes and four of "a/" repeated, each with its
// own last byte. Looking at each directory's whole name costs the square
// of a name's length (2^31 bytes for one of them); one walk along the name
// costs its length.
std::vector<std::string> hostile_names() {
    std::vector<std::string> out;
    for (char c : {'1', '2', '3', '4'}) out.push_back(std::string(max_name_length - 1, '/') + c);
    for (char c : {'5', '6', '7', '8'}) {
        std::string s;
        while (s.size() + 3 <= max_name_length) s += "a/";
        out.push_back(s + c);
    }
    return out;
}

double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

}  // namespace

TEST(DirsCost, CountingDirectoriesCostsTheNamesLength) {
    const std::vector<std::string> names = hostile_names();
    uint64_t total = 0;
    entry_list list;
    for (const auto &n : names) {
        list.push_back(std::make_unique<zqarc_entry>(zqarc_entry{n, 40, 0, 0, 1, nullptr}));
        total += n.size();
    }
    EXPECT_LE(list.directory_work(), 3 * total);
    // The counts are still right: every prefix before a "/" is a directory.
    EXPECT_TRUE(list.is_directory(std::string(max_name_length - 2, '/')));
    EXPECT_FALSE(list.is_directory(std::string(max_name_length - 1, '/')));
    EXPECT_TRUE(list.is_directory("a/a/a"));
    EXPECT_FALSE(list.is_directory("a/a/"));
    EXPECT_TRUE(list.is_directory(""));

    // Taking the entries away costs no more than counting them, and leaves
    // nothing.
    for (zqarc_entry *e = list.first(); e; e = e->next) list.set_deleted(e, true);
    EXPECT_LE(list.directory_work(), 5 * total);
    EXPECT_FALSE(list.is_directory(""));
    EXPECT_FALSE(list.is_directory("a"));
    EXPECT_FALSE(list.is_directory("/"));
}

// The whole mount, against one of names as long that make no directory:
// the processor time of the two must be of one order. The bound is loose
// (a loaded machine, a cold cache); squared work misses it by far (seconds
// against milliseconds).
TEST_F(DirsTest, MountingHostileNamesCostsAsMuchAsPlainOnes) {
    const std::string plain_path = dir.file("plain.zq");
    {
        archive_ptr a = fresh();
        for (const auto &n : hostile_names()) ASSERT_EQ(0, put(a.get(), n, "1"));
        archive_ptr b(archive_create(plain_path.c_str(), password));
        for (const auto &n : hostile_names()) ASSERT_EQ(0, put(b.get(), std::string(n.size() - 1, 'p') + n.back(), "1"));
    }
    auto mount_ms = [](const std::string &p) {
        const double t0 = thread_cpu_ms();
        archive_ptr a(archive_open(p.c_str(), password));
        const double t = thread_cpu_ms() - t0;
        EXPECT_TRUE(a) << p;
        return t;
    };
    mount_ms(path);  // warms the key cache for both
    mount_ms(plain_path);
    double hostile = 1e9, plain = 1e9;
    for (int round = 0; round < 3; round++) {
        hostile = std::min(hostile, mount_ms(path));
        plain = std::min(plain, mount_ms(plain_path));
    }
    EXPECT_LT(hostile, 4 * plain + 50) << "hostile " << hostile << " ms, plain " << plain << " ms";
}
