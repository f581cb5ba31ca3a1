// Machine keys: the line's form, the HKDF derivation, the byte that records
// which derivation a file used, and passwords and keys side by side in one
// password file.
#include <gtest/gtest.h>

#include <openssl/hmac.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/key_cache.h"
#include "files/password_file.h"
#include "codec/encrypt_with_key.h"

using namespace zqvault;

namespace {

using bytes = std::vector<uint8_t>;

const char key_line[] = "zqvault-key1:00112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a6978";

bytes to_vec(const byte_buffer &b) { return b ? bytes(b.data(), b.data() + b.size()) : bytes(); }

const bytes &source() {
    static const bytes s = [] {
        std::string t = "<?php\n";
        for (int i = 0; i < 200; i++) t += "echo " + std::to_string(i * 31) + ";\n";
        return bytes(t.begin(), t.end());
    }();
    return s;
}

bytes encrypt(const char *password) {
    return to_vec(encrypt_payload(source().data(), source().size(), 1, password));
}

byte_buffer decrypt(const bytes &f, const char *password, decrypt_failure *why = nullptr) {
    return decrypt_payload(f.data(), f.size(), password, nullptr, nullptr, nullptr, why);
}

// RFC 5869 written out with HMAC-SHA256, independent of the EVP_KDF the codec
// uses: PRK = HMAC(salt, IKM), OKM = HMAC(PRK, info | 0x01) (32 bytes: one block).
bytes hkdf_by_hand(const bytes &ikm, const uint8_t *salt, const std::string &info) {
    unsigned char prk[32], okm[32];
    unsigned int n = 0;
    HMAC(EVP_sha256(), salt, salt_size, ikm.data(), ikm.size(), prk, &n);
    bytes msg(info.begin(), info.end());
    msg.push_back(1);
    HMAC(EVP_sha256(), prk, sizeof prk, msg.data(), msg.size(), okm, &n);
    return bytes(okm, okm + 32);
}

bytes key_bytes() {
    bytes raw;
    for (size_t i = machine_key_prefix_size; i < machine_key_text_size; i += 2)
        raw.push_back(static_cast<uint8_t>(std::stoi(std::string(key_line + i, 2), nullptr, 16)));
    return raw;
}

}  // namespace

TEST(MachineKey, OnlyThePrefixAnd64LowerCaseHexDigitsAreAKey) {
    uint8_t raw[key_size];
    ASSERT_EQ(read_machine_key(key_line, raw), 0);
    EXPECT_EQ(bytes(raw, raw + key_size), key_bytes());
    EXPECT_TRUE(is_machine_key(key_line));
    EXPECT_EQ(derivation_for(key_line), key_derivation::hkdf);

    const std::string line = key_line;
    std::string upper = line;
    upper[line.size() - 1] = 'F';
    const std::string not_keys[] = {
        line.substr(0, line.size() - 1),              // 63 digits
        line + "0",                                   // 65 digits
        line + "\n", line + " ", " " + line,          // anything around it
        "ZQVAULT-KEY1:" + line.substr(13),            // the prefix is exact
        "zqvault-key2:" + line.substr(13),
        upper,                                        // lower-case digits only
        line.substr(0, 20) + "g" + line.substr(21),   // not a hex digit
        line.substr(13),                              // digits without the prefix
        "zqvault-key1:", "", "correct horse battery staple",
    };
    for (const std::string &s : not_keys) {
        std::memset(raw, 0x5a, sizeof raw);
        EXPECT_EQ(read_machine_key(s.c_str(), raw), -1) << s;
        EXPECT_EQ(bytes(raw, raw + key_size), bytes(key_size, 0)) << "refused bytes are wiped: " << s;
        EXPECT_EQ(derivation_for(s.c_str()), key_derivation::pbkdf2) << s;
    }
    EXPECT_EQ(read_machine_key(nullptr, raw), -1);
    EXPECT_EQ(derivation_for(nullptr), key_derivation::pbkdf2);

    char a[machine_key_text_size + 1], b[machine_key_text_size + 1];
    ASSERT_EQ(make_machine_key(a), 0);
    ASSERT_EQ(make_machine_key(b), 0);
    EXPECT_EQ(std::strlen(a), machine_key_text_size);
    EXPECT_TRUE(is_machine_key(a) && is_machine_key(b));
    EXPECT_STRNE(a, b);
}

TEST(MachineKey, HkdfIsRfc5869WithThePurposeAsInfoAndPbkdf2IsUnchanged) {
    uint8_t salt[salt_size];
    for (size_t i = 0; i < salt_size; i++) salt[i] = static_cast<uint8_t>(0xa0 + i);
    uint8_t file_key[key_size], archive_key[key_size], direct[key_size];
    ASSERT_EQ(derive_key_as(key_derivation::hkdf, key_purpose::file, key_line, salt, file_key), 0);
    ASSERT_EQ(derive_key_as(key_derivation::hkdf, key_purpose::archive, key_line, salt, archive_key), 0);
    EXPECT_EQ(bytes(file_key, file_key + key_size), hkdf_by_hand(key_bytes(), salt, "zqvault file key"));
    EXPECT_EQ(bytes(archive_key, archive_key + key_size), hkdf_by_hand(key_bytes(), salt, "zqvault archive key"));

    // PBKDF2 is derive_key for either purpose, also of a key line's text.
    uint8_t p1[key_size], p2[key_size];
    ASSERT_EQ(derive_key(key_line, salt, direct), 0);
    ASSERT_EQ(derive_key_as(key_derivation::pbkdf2, key_purpose::file, key_line, salt, p1), 0);
    ASSERT_EQ(derive_key_as(key_derivation::pbkdf2, key_purpose::archive, key_line, salt, p2), 0);
    EXPECT_EQ(std::memcmp(p1, direct, key_size), 0);
    EXPECT_EQ(std::memcmp(p2, direct, key_size), 0);
    EXPECT_NE(std::memcmp(p1, file_key, key_size), 0);

    // HKDF takes nothing but a key line; an unknown derivation nothing at all.
    uint8_t k[key_size];
    EXPECT_EQ(derive_key_as(key_derivation::hkdf, key_purpose::file, "a password", salt, k), -1);
    EXPECT_EQ(derive_key_as(key_derivation::hkdf, key_purpose::file, key_line, nullptr, k), -1);
    EXPECT_EQ(derive_key_as(static_cast<key_derivation>(2), key_purpose::file, key_line, salt, k), -1);
}

// The writer records the derivation in byte 11; the reader goes by that byte
// alone, whatever the password looks like.
TEST(MachineKey, TheFileRecordsItsDerivationAndTheReaderObeysIt) {
    const bytes under_key = encrypt(key_line);
    const bytes under_password = encrypt("a password");
    ASSERT_FALSE(under_key.empty());
    EXPECT_EQ(under_key[derivation_offset], 1);
    EXPECT_EQ(under_password[derivation_offset], 0);
    for (const bytes *f : {&under_key, &under_password})
        for (size_t i = derivation_offset + 1; i < v3_header_size; i++) EXPECT_EQ((*f)[i], 0) << i;
    EXPECT_EQ(to_vec(decrypt(under_key, key_line)), source());
    EXPECT_EQ(to_vec(decrypt(under_password, "a password")), source());

    const payload_info info = describe_payload(under_key.data(), under_key.size(), under_key.size());
    EXPECT_EQ(info.kind, payload_kind::v3_aes);
    EXPECT_EQ(info.derivation, key_derivation::hkdf);
    EXPECT_EQ(info.damage, payload_damage::none);

    // Scramble mode has no key: the byte stays 0 and is not looked at.
    bytes scrambled = to_vec(encrypt_payload(source().data(), source().size(), 0, key_line));
    EXPECT_EQ(scrambled[derivation_offset], 0);
    scrambled[derivation_offset] = 0xee;
    EXPECT_EQ(to_vec(decrypt(scrambled, nullptr)), source());
}

TEST(MachineKey, AnAlteredDerivationByteIsRefused) {
    const bytes under_key = encrypt(key_line);
    const bytes under_password = encrypt("a password");
    struct {
        const char *what;
        const bytes &file;
        uint8_t value;
        const char *password;
        decrypt_failure expected;
    } cases[] = {
        // Another derivation of the same secret is another key: GCM refuses.
        {"key file read as PBKDF2", under_key, 0, key_line, decrypt_failure::wrong_password},
        {"password file read as HKDF", under_password, 1, "a password", decrypt_failure::wrong_password},
        // A value no writer gives: damaged under any password, or none.
        {"derivation 2", under_key, 2, key_line, decrypt_failure::damaged},
        {"derivation 0xff", under_password, 0xff, "a password", decrypt_failure::damaged},
        {"derivation 2, no password", under_key, 2, nullptr, decrypt_failure::damaged},
    };
    for (const auto &c : cases) {
        bytes f = c.file;
        f[derivation_offset] = c.value;
        decrypt_failure why = decrypt_failure::none;
        EXPECT_FALSE(decrypt(f, c.password, &why)) << c.what;
        EXPECT_EQ(why, c.expected) << c.what;
        const payload_info info = describe_payload(f.data(), f.size(), f.size());
        EXPECT_EQ(info.damage == payload_damage::unknown_derivation, c.expected == decrypt_failure::damaged)
            << c.what;
    }
}

// To a file recorded as PBKDF2 a key line is one more password: its text.
// A password never opens a file recorded as HKDF, and another key neither.
TEST(MachineKey, AKeyLineIsOnlyItsTextToAPbkdf2File) {
    uint8_t salt[salt_size] = {7};
    aes_key text_key;
    ASSERT_EQ(derive_key(key_line, salt, text_key.data()), 0);
    const bytes as_text = to_vec(encrypt_payload_with_key(source().data(), source().size(), salt, text_key.data(),
                                                          key_derivation::pbkdf2));
    ASSERT_EQ(as_text[derivation_offset], 0);
    EXPECT_EQ(to_vec(decrypt(as_text, key_line)), source());

    const bytes under_key = encrypt(key_line);
    std::string other = key_line;
    other[20] = other[20] == '0' ? '1' : '0';
    for (const char *wrong : {other.c_str(), "a password", "zqvault-key1:"}) {
        decrypt_failure why = decrypt_failure::none;
        EXPECT_FALSE(decrypt(under_key, wrong, &why)) << wrong;
        EXPECT_EQ(why, decrypt_failure::wrong_password) << wrong;
    }
}

// The memo is keyed on the derivation too: the same line and salt as a
// PBKDF2 password and as an HKDF key are two keys, and neither is handed out
// for the other.
TEST(MachineKey, TheKeyMemoKeepsTheDerivationsApart) {
    key_cache memo;
    uint8_t salt[salt_size] = {9};
    uint8_t as_key[key_size], as_text[key_size], again[key_size], direct[key_size];
    ASSERT_EQ(memo.derive(key_derivation::hkdf, key_line, salt, as_key), 0);
    ASSERT_EQ(memo.derive(key_derivation::pbkdf2, key_line, salt, as_text), 0);
    EXPECT_EQ(memo.derivations(), 2u);
    EXPECT_NE(std::memcmp(as_key, as_text, key_size), 0);
    ASSERT_EQ(derive_key(key_line, salt, direct), 0);
    EXPECT_EQ(std::memcmp(as_text, direct, key_size), 0);
    ASSERT_EQ(memo.derive(key_derivation::hkdf, key_line, salt, again), 0);
    EXPECT_EQ(std::memcmp(again, as_key, key_size), 0);
    EXPECT_EQ(memo.derivations(), 2u);
    EXPECT_EQ(memo.derive(key_derivation::hkdf, "a password", salt, again), -1);
    EXPECT_EQ(memo.size(), 2u);
}

// A rotation from a password to a key: one file holds both lines, and every
// line is tried on every file, as the module's zqvault.password_file does,
// each under the derivation the file records.
TEST(MachineKey, AMixedPasswordFileOpensFilesOfEitherDerivation) {
    const std::string text = std::string("old password\r\n\n") + key_line + "\n";
    password_lines lines;
    ASSERT_EQ(lines.feed(reinterpret_cast<const uint8_t *>(text.data()), text.size()), password_lines::status::ok);
    ASSERT_EQ(lines.finish(), password_lines::status::ok);
    const password_list &list = lines.passwords();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(is_machine_key(list[1]));

    const bytes files[] = {encrypt("old password"), encrypt(key_line)};
    key_cache memo;
    auto through = [](void *c, key_derivation how, const char *p, const uint8_t s[salt_size], uint8_t k[key_size]) {
        return static_cast<key_cache *>(c)->derive(how, p, s, k);
    };
    for (int round = 0; round < 2; round++) {
        for (const bytes &f : files) {
            byte_buffer plain;
            for (size_t i = 0; i < list.size() && !plain; i++)
                plain = decrypt_payload(f.data(), f.size(), list[i], through, &memo);
            EXPECT_EQ(to_vec(plain), source());
        }
    }
    // One derivation per file for both rounds: PBKDF2 of the first line for
    // the first file; for the second, the first line is no key (refused
    // without a derivation) and the key line's HKDF is memoised.
    EXPECT_EQ(memo.derivations(), 2u);
}
