// Files of one encryption run share a salt and a key, never an IV, and read
// back through the loader's path: decrypt_payload with the key memo.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/encrypt_with_key.h"
#include "codec/key_cache.h"

using namespace zqvault;

namespace {

// Bridges decrypt_payload's plain callback to a member call: the context pointer must be the
// key_cache given beside it, and derive's status goes back unchanged, with 0 for success.
int memo_derive(void *context, key_derivation how, const char *password, const uint8_t salt[salt_size],
                uint8_t key[key_size]) {
    return static_cast<key_cache *>(context)->derive(how, password, salt, key);
}

std::vector<uint8_t> text(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace

TEST(RunKey, FilesOfOneRunShareTheSaltDifferInIvAndDecryptThroughTheMemo) {
    const char *password = "run password";
    uint8_t salt[salt_size];
    ASSERT_EQ(random_salt(salt), 0);
    aes_key key;
    ASSERT_EQ(derive_key(password, salt, key.data()), 0);

    // The first and third texts are equal on purpose. With salt and key shared, only the IV can
    // make their ciphertexts differ.
    const std::vector<std::vector<uint8_t>> plains = {text("<?php echo 'first';\n"), text("<?php echo 'second';\n"),
                                                      text("<?php echo 'first';\n")};
    std::vector<byte_buffer> files;
    for (const auto &p : plains) {
        files.push_back(encrypt_payload_with_key(p.data(), p.size(), salt, key.data(), key_derivation::pbkdf2));
        ASSERT_TRUE(files.back());
        ASSERT_EQ(detect_payload(files.back().data(), files.back().size()), 1);
    }
    // A set folds duplicates, so three files give a set of three only if no two IVs match.
    std::set<std::string> ivs;
    for (const byte_buffer &f : files) {
        EXPECT_EQ(std::memcmp(f.data() + v3_header_size, salt, salt_size), 0) << "the salt field holds the run's salt";
        ivs.insert(std::string(reinterpret_cast<const char *>(f.data() + v3_header_size + salt_size), iv_size));
    }
    EXPECT_EQ(ivs.size(), files.size()) << "every file has its own IV, even for equal plaintexts";
    // The comparison starts after salt, IV and tag, which would differ anyway. GCM encrypts by XOR
    // with a key stream, so a repeated IV would give files 0 and 2 the same ciphertext.
    EXPECT_NE(std::memcmp(files[0].data() + aes_header_size, files[2].data() + aes_header_size,
                          files[0].size() - aes_header_size),
              0);

    key_cache memo;
    for (size_t i = 0; i < files.size(); i++) {
        byte_buffer plain = decrypt_payload(files[i].data(), files[i].size(), password, memo_derive, &memo);
        ASSERT_TRUE(plain) << "file " << i;
        EXPECT_EQ(std::vector<uint8_t>(plain.data(), plain.data() + plain.size()), plains[i]);
    }
    // The first file misses the memo and derives; the other two bring the same password and salt
    // and are served from it.
    EXPECT_EQ(memo.derivations(), 1u) << "the whole run costs the reader one derivation";
    EXPECT_FALSE(decrypt_payload(files[0].data(), files[0].size(), "other password"));
}

TEST(RunKey, RefusesMissingInputsAndAKeyOfAnotherSaltOpensNothing) {
    uint8_t salt[salt_size] = {1}, other[salt_size] = {2};
    aes_key key;
    // The key comes from the salt that starts with 2, while the calls below pass the one that
    // starts with 1.
    ASSERT_EQ(derive_key("pw", other, key.data()), 0);
    const auto p = text("x");
    EXPECT_FALSE(encrypt_payload_with_key(nullptr, 1, salt, key.data(), key_derivation::pbkdf2));
    EXPECT_FALSE(encrypt_payload_with_key(p.data(), 0, salt, key.data(), key_derivation::pbkdf2));
    EXPECT_FALSE(encrypt_payload_with_key(p.data(), 1, nullptr, key.data(), key_derivation::pbkdf2));
    EXPECT_FALSE(encrypt_payload_with_key(p.data(), 1, salt, nullptr, key_derivation::pbkdf2));
    // The call gets no password, so it cannot notice that key and salt do not belong together. The
    // file is written, but its reader derives from the stored salt, gets another key and fails.
    byte_buffer f = encrypt_payload_with_key(p.data(), p.size(), salt, key.data(), key_derivation::pbkdf2);
    ASSERT_TRUE(f);
    EXPECT_FALSE(decrypt_payload(f.data(), f.size(), "pw"));
}
