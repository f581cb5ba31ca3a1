/*
 * Checks the key cache and the file replacement helper through what a caller can observe: return
 * values, counters and the files left on disk. The cache tests read derivations() to tell a served
 * key from a freshly derived one, and several also compare the bytes with derive_key, so a fast
 * but wrong key fails too. One test hands a cache to decrypt_payload through a callback and a
 * context pointer. The replacement tests work in a scratch directory that their fixture makes
 * before each test and removes after it.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "codec/codec.h"
#include "codec/file_util.h"
#include "codec/key_cache.h"

using namespace zqvault;

namespace {

std::array<uint8_t, salt_size> salt_of(uint8_t b) {
    std::array<uint8_t, salt_size> s;
    s.fill(b);
    return s;
}

TEST(KeyCache, DerivesOncePerPasswordAndSaltAndMatchesDeriveKey) {
    key_cache cache;
    const auto s1 = salt_of(1), s2 = salt_of(2);
    uint8_t k[key_size], again[key_size], direct[key_size];
    ASSERT_EQ(cache.derive("pw", s1.data(), k), 0);
    ASSERT_EQ(cache.derive("pw", s1.data(), again), 0);
    ASSERT_EQ(derive_key("pw", s1.data(), direct), 0);
    EXPECT_EQ(memcmp(k, direct, key_size), 0);
    EXPECT_EQ(memcmp(again, direct, key_size), 0);
    EXPECT_EQ(cache.derivations(), 1u);

    // Another salt, or a password that is a prefix of the first, is another
    // key.
    ASSERT_EQ(cache.derive("pw", s2.data(), k), 0);
    // The third distinct pair: ("pw", s1), ("pw", s2) and now ("p", s1), which is why both the
    // derivation count and the size must be 3 below.
    ASSERT_EQ(cache.derive("p", s1.data(), k), 0);
    ASSERT_EQ(derive_key("p", s1.data(), direct), 0);
    EXPECT_EQ(memcmp(k, direct, key_size), 0);
    EXPECT_EQ(cache.derivations(), 3u);
    EXPECT_EQ(cache.size(), 3u);
}

// A roll-out tries each file of a tree (one salt) under the old and the new
// password in turn: both keys stay, so the tree costs one derivation per
// password however often its files are included.
TEST(KeyCache, KeepsOneKeyPerPasswordForTheSameSalt) {
    key_cache cache;
    const auto tree = salt_of(7);
    uint8_t k[key_size], direct[key_size];
    for (int include = 0; include < 5; ++include) {
        ASSERT_EQ(cache.derive("new", tree.data(), k), 0);
        ASSERT_EQ(cache.derive("old", tree.data(), k), 0);
    }
    // Ten calls, five per password, but only the first round derives. A cache that kept one key
    // per salt would have the two passwords push each other out and count 10.
    EXPECT_EQ(cache.derivations(), 2u);
    ASSERT_EQ(derive_key("old", tree.data(), direct), 0);
    EXPECT_EQ(memcmp(k, direct, key_size), 0);
    ASSERT_EQ(cache.derive("new", tree.data(), k), 0);
    ASSERT_EQ(derive_key("new", tree.data(), direct), 0);
    EXPECT_EQ(memcmp(k, direct, key_size), 0);
    EXPECT_EQ(cache.size(), 2u);
}

// Every encrypted file has a salt of its own, and a request includes its
// files in the same order each time: the default must hold such a rotation.
TEST(KeyCache, HoldsARotationOfManyFiles) {
    key_cache cache;
    std::vector<std::array<uint8_t, salt_size>> salts(120);
    for (size_t i = 0; i < salts.size(); ++i) {
        salts[i].fill(0);
        // The index goes into the leading bytes and the rest stay zero, so the 120 salts are
        // distinct. This needs a salt at least as long as a size_t.
        memcpy(salts[i].data(), &i, sizeof i);
    }
    uint8_t k[key_size];
    // The second round must be hits only. With room for fewer than 120 keys, least-recently-used
    // eviction would drop each key just before its turn came again, and the count would reach 240
    // instead of 120.
    for (int round = 0; round < 2; ++round)
        for (auto &s : salts) ASSERT_EQ(cache.derive("pw", s.data(), k), 0);
    EXPECT_EQ(cache.derivations(), salts.size());
}

TEST(KeyCache, EvictsTheLeastRecentlyUsedAndStoresNoFailure) {
    key_cache cache(2);
    const auto a = salt_of(1), b = salt_of(2), c = salt_of(3);
    uint8_t k[key_size];
    cache.derive("pw", a.data(), k);
    cache.derive("pw", b.data(), k);
    cache.derive("pw", a.data(), k);  // a is now the most recent
    cache.derive("pw", c.data(), k);  // evicts b
    EXPECT_EQ(cache.derivations(), 3u);
    cache.derive("pw", a.data(), k);
    EXPECT_EQ(cache.derivations(), 3u);
    // b went out when c came in, so this derives a fourth time and evicts c in turn; the size
    // stays at the capacity of 2.
    cache.derive("pw", b.data(), k);
    EXPECT_EQ(cache.derivations(), 4u);
    EXPECT_EQ(cache.size(), 2u);

    // A refused password must neither take a slot nor push out a stored key, hence the unchanged
    // size.
    EXPECT_EQ(cache.derive("", a.data(), k), -1);
    EXPECT_EQ(cache.derive(nullptr, a.data(), k), -1);
    EXPECT_EQ(cache.size(), 2u);
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
}

TEST(KeyCache, ServesDecryptPayload) {
    const std::string src = "<?php echo 1;";
    byte_buffer file = encrypt_payload(reinterpret_cast<const uint8_t *>(src.data()), src.size(), 1, "pw");
    ASSERT_TRUE(file);
    key_cache cache;
    // Without captures the lambda converts to a plain function pointer, so the cache has to travel
    // in the void pointer that comes back as c.
    auto through = [](void *c, const char *p, const uint8_t s[salt_size], uint8_t k[key_size]) {
        return static_cast<key_cache *>(c)->derive(p, s, k);
    };
    for (int i = 0; i < 3; ++i) {
        byte_buffer plain = decrypt_payload(file.data(), file.size(), "pw", through, &cache);
        ASSERT_TRUE(plain);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(plain.data()), plain.size()), src);
    }
    // The three good rounds cost one derivation together. The wrong password costs the second,
    // since it is only known to be wrong once its key has been tried.
    EXPECT_FALSE(decrypt_payload(file.data(), file.size(), "wrong", through, &cache));
    EXPECT_EQ(cache.derivations(), 2u);
}

class ReplaceFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char t[] = "/tmp/zq-loader-test-XXXXXX";
        dir = mkdtemp(t);
    }
    void TearDown() override { (void)system(("rm -rf '" + dir + "'").c_str()); }
    std::string read(const std::string &p) {
        byte_buffer b = read_whole_file(p.c_str());
        return b ? std::string(reinterpret_cast<const char *>(b.data()), b.size()) : "<none>";
    }
    std::string dir;
};

TEST_F(ReplaceFile, ReplacesKeepingModeAndFollowsSymlinks) {
    const std::string f = dir + "/f", link = dir + "/link";
    ASSERT_EQ(replace_file(f.c_str(), reinterpret_cast<const uint8_t *>("one"), 3), replace_result::ok);
    chmod(f.c_str(), 0640);
    // The target "f" is relative and resolves against the link's own directory, not the working
    // directory of the test.
    ASSERT_EQ(symlink("f", link.c_str()), 0);
    ASSERT_EQ(replace_file(link.c_str(), reinterpret_cast<const uint8_t *>("two!"), 4), replace_result::ok);
    EXPECT_EQ(read(f), "two!");
    struct stat st;
    // lstat looks at the link itself, which must still be a link; the later stat checks the mode
    // of the file behind it.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(read(dir + "/missing"), "<none>");
}

TEST_F(ReplaceFile, RefusesWhatItCannotReplaceAndLeavesNoTemporary) {
    EXPECT_EQ(replace_file((dir + "/no/such/dir/f").c_str(), reinterpret_cast<const uint8_t *>("x"), 1),
              replace_result::cannot_create);
    EXPECT_EQ(replace_file(dir.c_str(), reinterpret_cast<const uint8_t *>("x"), 1), replace_result::cannot_create);
    EXPECT_EQ(replace_file("/dev/null", reinterpret_cast<const uint8_t *>("x"), 1), replace_result::cannot_create);
    // A full disk: /dev/full cannot be a target, so write into a tiny tmpfs
    // only where mounting one works (root); otherwise this part is skipped.
    const std::string mnt = dir + "/small";
    mkdir(mnt.c_str(), 0700);
    if (system(("mount -t tmpfs -o size=16k tmpfs '" + mnt + "' 2>/dev/null").c_str()) != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    }
    const std::string f = mnt + "/f";
    ASSERT_EQ(replace_file(f.c_str(), reinterpret_cast<const uint8_t *>("keep"), 4), replace_result::ok);
    // 1 MiB cannot fit on a 16 KiB file system, so the write fails part way and the old content
    // must survive.
    std::string big(1 << 20, 'x');
    EXPECT_EQ(replace_file(f.c_str(), reinterpret_cast<const uint8_t *>(big.data()), big.size()),
              replace_result::write_error);
    EXPECT_EQ(read(f), "keep");
    // grep succeeds only if it sees a name other than f, so a non-zero status means nothing else
    // was left.
    EXPECT_EQ(system(("ls -A '" + mnt + "' | grep -qv '^f$'").c_str()) != 0, true) << "a temporary file was left";
    (void)system(("umount '" + mnt + "'").c_str());
}

}  // namespace
