// The list of plain files: its plaintext form, its seal under a tree's key,
// and what a reader refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/plain_list.h"
#include "codec/encrypt_with_key.h"
#include "reason_texts.h"

using namespace zqvault;

namespace {

plain_digest digest_of(const std::string &s) {
    plain_digest d;
    EXPECT_TRUE(plain_digest_of(reinterpret_cast<const uint8_t *>(s.data()), s.size(), d));
    return d;
}

// A tree's key as `zqvault encrypt --aes` derives it once for a run.
struct tree_key {
    // Drawn anew for each tree_key, so the same password gives a different key each time. It has
    // to travel with the key: sealing writes it into the header, and a reader derives the key
    // again from it and the password.
    uint8_t salt[salt_size];
    aes_key key;
    // Follows from the password's text: HKDF for a well-formed key line, PBKDF2 for anything else.
    key_derivation how;
    explicit tree_key(const char *password) : how(derivation_for(password)) {
        EXPECT_EQ(random_salt(salt), 0);
        EXPECT_EQ(derive_key_as(how, key_purpose::file, password, salt, key.data()), 0);
    }
};

// A machine key: one HKDF per open, so the tables below stay fast.
std::string machine_key() {
    char text[machine_key_text_size + 1];
    EXPECT_EQ(make_machine_key(text), 0);
    return text;
}

// Four adds give three entries, which read back sorted by path: assets, defaults, wp-content.
plain_list sample() {
    plain_list l;
    // Out of order, one path twice: the later digest stays.
    EXPECT_TRUE(l.add("wp-content/themes/t/patterns/footer.php", digest_of("footer")));
    EXPECT_TRUE(l.add("defaults.php", digest_of("old")));
    EXPECT_TRUE(l.add("assets/site.css", digest_of("css")));
    EXPECT_TRUE(l.add("defaults.php", digest_of("defaults")));
    return l;
}

// Least significant byte first: 5, the length of "a.php", becomes 05 00 00 00.
std::string u32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

// A plaintext list written by hand, entry by entry.
std::string raw(const std::vector<std::string> &paths, uint32_t count = UINT32_MAX) {
    // UINT32_MAX stands for the true number of paths; any other count is written as given, even if
    // it is a lie. The layout is an 8-byte magic, a 4-byte count, then for each entry a 4-byte
    // length, the path and a 32-byte digest, so one "a.php" makes 8 + 4 + 4 + 5 + 32 = 53 bytes.
    // Paths go in unchecked and in the given order, which is what lets the refusal cases be built;
    // the digest is filler.
    std::string s = "ZQPLAIN1" + u32(count == UINT32_MAX ? static_cast<uint32_t>(paths.size()) : count);
    for (const auto &p : paths) s += u32(static_cast<uint32_t>(p.size())) + p + std::string(32, 'd');
    return s;
}

bool parses(const std::string &s) {
    plain_list l;
    return l.parse(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

}  // namespace

TEST(PlainList, SealedUnderTheTreeKeyOpensUnderItsPasswordAndJudgesBytes) {
    // Once for each derivation: the first password goes through PBKDF2, the machine key through
    // HKDF.
    for (const std::string &password : {std::string("tree password"), machine_key()}) {
        const tree_key k(password.c_str());
        const plain_list in = sample();
        const byte_buffer sealed = seal_plain_list(in, k.salt, k.key.data(), k.how);
        ASSERT_TRUE(sealed);
        // The tree's own header: the magic, AES mode, its derivation and salt.
        ASSERT_EQ(detect_payload(sealed.data(), sealed.size()), 1);
        EXPECT_EQ(sealed.data()[derivation_offset], static_cast<uint8_t>(k.how));
        EXPECT_EQ(memcmp(sealed.data() + v3_header_size, k.salt, salt_size), 0);

        plain_list out;
        // Starts as a failure, so that none afterwards proves the call wrote it.
        decrypt_failure why = decrypt_failure::damaged;
        ASSERT_TRUE(open_plain_list(sealed.data(), sealed.size(), password.c_str(), nullptr, nullptr, out, &why));
        EXPECT_EQ(why, decrypt_failure::none);
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out.entries()[0].path, "assets/site.css");
        EXPECT_EQ(out.entries()[1].path, "defaults.php");
        EXPECT_EQ(out.entries()[2].path, "wp-content/themes/t/patterns/footer.php");

        auto judge = [&](const std::string &path, const std::string &bytes) {
            return out.judge(path.data(), path.size(), reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
        };
        EXPECT_EQ(judge("defaults.php", "defaults"), vouch_failure::none);
        // The digest that was replaced in sample() must no longer vouch for anything.
        EXPECT_EQ(judge("defaults.php", "old"), vouch_failure::changed);
        EXPECT_EQ(judge("defaults.php", "defaultS"), vouch_failure::changed);
        // The whole path has to match: neither a listed path under another directory nor one cut a
        // letter short will do, even with the right bytes.
        EXPECT_EQ(judge("copy/defaults.php", "defaults"), vouch_failure::not_listed);
        EXPECT_EQ(judge("defaults.ph", "defaults"), vouch_failure::not_listed);
    }
}

TEST(PlainList, AnEmptyListSealsAndVouchesForNothing) {
    const std::string password = machine_key();
    const tree_key k(password.c_str());
    // No entries is still a valid list with a header and a seal, so it opens successfully and
    // answers not_listed.
    const byte_buffer sealed = seal_plain_list(plain_list(), k.salt, k.key.data(), k.how);
    ASSERT_TRUE(sealed);
    plain_list out;
    decrypt_failure why;
    ASSERT_TRUE(open_plain_list(sealed.data(), sealed.size(), password.c_str(), nullptr, nullptr, out, &why));
    EXPECT_EQ(out.size(), 0u);
    EXPECT_EQ(out.judge("a.php", 5, reinterpret_cast<const uint8_t *>("x"), 1), vouch_failure::not_listed);
}

TEST(PlainList, EveryChangedByteOfASealedListIsRefused) {
    const std::string password = machine_key();
    const tree_key k(password.c_str());
    const byte_buffer sealed = seal_plain_list(sample(), k.salt, k.key.data(), k.how);
    ASSERT_TRUE(sealed);
    std::vector<uint8_t> bytes(sealed.data(), sealed.data() + sealed.size());
    for (size_t i = 0; i < bytes.size(); i++) {
        // One low and one high bit of every byte, each tried alone.
        for (const uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}}) {
            // Byte 11 set to PBKDF2 would cost a derivation per case; any
            // other value there is refused unread.
            if (i == derivation_offset && flip == 0x01) continue;
            // Undone by the same XOR at the end of the round, so exactly one byte differs at a
            // time and the buffer is whole again for the cuts below. At the derivation byte,
            // HKDF's 1 becomes 0x81, which no writer gives.
            bytes[i] ^= flip;
            plain_list out;
            decrypt_failure why = decrypt_failure::none;
            EXPECT_FALSE(open_plain_list(bytes.data(), bytes.size(), password.c_str(), nullptr, nullptr, out, &why))
                << "byte " << i;
            // Both reasons are right, depending on the byte: a header that makes no sense is
            // damaged, while a failed GCM tag cannot tell altered bytes from a wrong password.
            EXPECT_TRUE(why == decrypt_failure::wrong_password || why == decrypt_failure::damaged) << "byte " << i;
            EXPECT_EQ(out.size(), 0u);
            bytes[i] ^= flip;
        }
    }
    // Cut short anywhere, or with a byte more.
    for (size_t n : {size_t{0}, size_t{9}, size_t{16}, aes_header_size - 1, aes_header_size, bytes.size() - 1}) {
        plain_list out;
        decrypt_failure why;
        EXPECT_FALSE(open_plain_list(bytes.data(), n, password.c_str(), nullptr, nullptr, out, &why)) << n;
    }
    bytes.push_back(0);
    plain_list out;
    decrypt_failure why;
    EXPECT_FALSE(open_plain_list(bytes.data(), bytes.size(), password.c_str(), nullptr, nullptr, out, &why));
}

TEST(PlainList, OnlyTheTreeKeyOpensItAndNeitherFormPassesForTheOther) {
    const std::string password = machine_key();
    const tree_key k(password.c_str());
    const plain_list in = sample();
    const byte_buffer sealed = seal_plain_list(in, k.salt, k.key.data(), k.how);
    ASSERT_TRUE(sealed);
    plain_list out;
    decrypt_failure why;
    // machine_key() makes a new random key on each call, so this one has the right form and the
    // right derivation but is another key.
    EXPECT_FALSE(open_plain_list(sealed.data(), sealed.size(), machine_key().c_str(), nullptr, nullptr, out, &why));
    EXPECT_EQ(why, decrypt_failure::wrong_password);
    // An empty password counts as none, the same as null, and is told apart from a wrong one.
    EXPECT_FALSE(open_plain_list(sealed.data(), sealed.size(), "", nullptr, nullptr, out, &why));
    EXPECT_EQ(why, decrypt_failure::no_password);
    EXPECT_FALSE(open_plain_list(sealed.data(), sealed.size(), nullptr, nullptr, nullptr, out, &why));
    EXPECT_EQ(why, decrypt_failure::no_password);

    // The list's plaintext sealed as one of the tree's files (the file key
    // itself): no list. And the sealed list is no file of the tree.
    const std::string plain = in.serialize();
    // Same salt, same key and same derivation as the sealed list, so only the way the two are
    // sealed can keep them apart. Were this to open, any encrypted file whose content has the form
    // of a list could vouch for paths.
    const byte_buffer as_file = encrypt_payload_with_key(reinterpret_cast<const uint8_t *>(plain.data()), plain.size(),
                                                         k.salt, k.key.data(), k.how);
    ASSERT_TRUE(as_file);
    EXPECT_FALSE(open_plain_list(as_file.data(), as_file.size(), password.c_str(), nullptr, nullptr, out, &why));
    EXPECT_EQ(why, decrypt_failure::wrong_password);
    decrypt_failure file_why;
    // The other direction: with the right password the sealed list must still not decrypt as a
    // file.
    EXPECT_FALSE(decrypt_payload(sealed.data(), sealed.size(), password.c_str(), nullptr, nullptr, nullptr, &file_why));
    EXPECT_EQ(file_why, decrypt_failure::wrong_password);

    // A plain file with the list's name is no list either.
    EXPECT_FALSE(open_plain_list(reinterpret_cast<const uint8_t *>(plain.data()), plain.size(), password.c_str(),
                                 nullptr, nullptr, out, &why));
    EXPECT_EQ(why, decrypt_failure::damaged);
}

TEST(PlainList, ThePlaintextFormAcceptsOnlyWhatAWriterMakes) {
    EXPECT_TRUE(parses(raw({})));
    // Names that only begin with dots are fine; just the components "." and ".." are refused. The
    // order is by byte value, where '.' comes before 'c'.
    EXPECT_TRUE(parses(raw({"a.php", "b/..x", "b/c.php", "b/d/.hidden", "z"})));
    const plain_list s = sample();
    EXPECT_TRUE(parses(s.serialize()));

    // Each row breaks one rule. The count of 0x40000000 has no entry behind it; a parser that
    // reserved room for that many first would ask for gigabytes, so the count has to be held
    // against the bytes that are there.
    const struct {
        const char *what;
        std::string bytes;
    } refused[] = {
        {"nothing", ""},
        {"another magic", "ZQPLAIN2" + u32(0)},
        {"no count", "ZQPLAIN1"},
        {"unsorted", raw({"b.php", "a.php"})},
        {"a path twice", raw({"a.php", "a.php"})},
        {"an empty path", raw({""})},
        {"an absolute path", raw({"/etc/passwd"})},
        {"a trailing slash", raw({"a/"})},
        {"an empty component", raw({"a//b"})},
        {"a dot component", raw({"./a"})},
        {"a dot-dot component", raw({"a/../b"})},
        {"a zero byte", raw({std::string("a\0b", 3)})},
        {"more entries counted than there are", raw({"a.php"}, 2)},
        {"a count no bytes could hold", raw({}, 0x40000000)},
        {"bytes after the last entry", raw({"a.php"}) + "x"},
        {"an entry cut short", raw({"a.php"}).substr(0, raw({"a.php"}).size() - 1)},
    };
    for (const auto &c : refused) {
        plain_list l;
        // Gives the list an entry beforehand, so size 0 below shows that a failed parse also drops
        // what the list held, and not merely that it added nothing.
        EXPECT_TRUE(l.add("kept.php", digest_of("x")));
        EXPECT_FALSE(l.parse(reinterpret_cast<const uint8_t *>(c.bytes.data()), c.bytes.size())) << c.what;
        EXPECT_EQ(l.size(), 0u) << c.what;
    }
    // A writer cannot list what a reader would refuse.
    plain_list l;
    // A refused add leaves the list as it was. Order and repeated paths need no refusal here,
    // since add sorts and replaces by itself.
    for (const char *p : {"", "/a", "a/", "a//b", "./a", "a/./b", "..", "a/.."}) EXPECT_FALSE(l.add(p, digest_of(p))) << p;
    EXPECT_EQ(l.size(), 0u);
}

TEST(PlainList, ReasonsHaveTextsOfTheirOwn) {
    expect_texts_of_their_own(vouch_failure_text, vouch_failure::missing);
    // A plain file without a list is refused with the words it always was.
    EXPECT_STREQ(vouch_failure_text(vouch_failure::no_list), "not encrypted");
}
