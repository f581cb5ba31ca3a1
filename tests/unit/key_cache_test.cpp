#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "codec/codec.h"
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
    ASSERT_EQ(cache.derive(key_derivation::pbkdf2, "pw", s1.data(), k), 0);
    ASSERT_EQ(cache.derive(key_derivation::pbkdf2, "pw", s1.data(), again), 0);
    ASSERT_EQ(derive_key("pw", s1.data(), direct), 0);
    EXPECT_EQ(memcmp(k, direct, key_size), 0);
    EXPECT_EQ(memcmp(again, direct, key_size), 0);
    EXPECT_EQ(cache.derivations(), 1u);

    // Another salt, or a password that is a prefix of the first, is another
    // key.
    ASSERT_EQ(cache.derive(key_derivation::pbkdf2, "pw", s2.data(), k), 0);
    ASSERT_EQ(cache.derive(key_derivation::pbkdf2, "p", s1.data(), k), 0);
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
        ASSERT_EQ(cache.derive(key_derivation::pbkdf2, "new", tree.data(), k), 0);
        ASSERT_EQ(cache.derive(key_derivation::pbkdf2, "old", tree.data(), k), 0);
    }
    EXPECT_EQ(cache.derivations(), 2u);
    ASSERT_EQ(derive_key("old", tree.data(), direct), 0);
    EXPECT_EQ(memcmp(k, direct, key_size), 0);
    ASSERT_EQ(cache.derive(key_derivation::pbkdf2, "new", tree.data(), k), 0);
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
        memcpy(salts[i].data(), &i, sizeof i);
    }
    uint8_t k[key_size];
    for (int round = 0; round < 2; ++round)
        for (auto &s : salts) ASSERT_EQ(cache.derive(key_derivation::pbkdf2, "pw", s.data(), k), 0);
    EXPECT_EQ(cache.derivations(), salts.size());
}

TEST(KeyCache, EvictsTheLeastRecentlyUsedAndStoresNoFailure) {
    key_cache cache(2);
    const auto a = salt_of(1), b = salt_of(2), c = salt_of(3);
    uint8_t k[key_size];
    cache.derive(key_derivation::pbkdf2, "pw", a.data(), k);
    cache.derive(key_derivation::pbkdf2, "pw", b.data(), k);
    cache.derive(key_derivation::pbkdf2, "pw", a.data(), k);  // a is now the most recent
    cache.derive(key_derivation::pbkdf2, "pw", c.data(), k);  // evicts b
    EXPECT_EQ(cache.derivations(), 3u);
    cache.derive(key_derivation::pbkdf2, "pw", a.data(), k);
    EXPECT_EQ(cache.derivations(), 3u);
    cache.derive(key_derivation::pbkdf2, "pw", b.data(), k);
    EXPECT_EQ(cache.derivations(), 4u);
    EXPECT_EQ(cache.size(), 2u);

    EXPECT_EQ(cache.derive(key_derivation::pbkdf2, "", a.data(), k), -1);
    EXPECT_EQ(cache.derive(key_derivation::pbkdf2, nullptr, a.data(), k), -1);
    EXPECT_EQ(cache.size(), 2u);
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
}

TEST(KeyCache, ServesDecryptPayload) {
    const std::string src = "<?php echo 1;";
    byte_buffer file = encrypt_payload(reinterpret_cast<const uint8_t *>(src.data()), src.size(), 1, "pw");
    ASSERT_TRUE(file);
    key_cache cache;
    auto through = [](void *c, key_derivation how, const char *p, const uint8_t s[salt_size], uint8_t k[key_size]) {
        return static_cast<key_cache *>(c)->derive(how, p, s, k);
    };
    for (int i = 0; i < 3; ++i) {
        byte_buffer plain = decrypt_payload(file.data(), file.size(), "pw", through, &cache);
        ASSERT_TRUE(plain);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(plain.data()), plain.size()), src);
    }
    EXPECT_FALSE(decrypt_payload(file.data(), file.size(), "wrong", through, &cache));
    EXPECT_EQ(cache.derivations(), 2u);
}

}  // namespace
