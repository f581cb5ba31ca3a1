// The verdict of zqvault.require_encrypted over the kinds of file a tree
// holds: what runs, what is refused and for which reason, and that the
// lists are looked at only for a plain file and the passwords only for an
// AES-mode one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/plain_list.h"
#include "codec/rule_verdict.h"
#include "tests/unit/reason_texts.h"

using namespace zqvault;

namespace {

// The text must open with a header that the header-keeping encryption keeps: kept_header() expects
// a kept length above zero for it.
const std::string source = "<?php\n// Plugin Name: kept\necho 'hello';\n";
const std::string plain_source = "<?php echo 'plain';\n";

std::string of(const byte_buffer &b) { return std::string(reinterpret_cast<const char *>(b.data()), b.size()); }

// With `aes` 1 the result is an AES-mode file, with 0 a scrambled one; the password is "pw" both
// times, so a row's password list alone decides whether the AES one opens.
std::string encrypted(int aes) {
    const byte_buffer f = encrypt_payload(reinterpret_cast<const uint8_t *>(source.data()), source.size(), aes, "pw");
    return of(f);
}

// Checks that something was really kept, since otherwise the "kept header" rows would only repeat
// the plain AES ones.
std::string kept_header() {
    uint64_t kept = 0;
    const byte_buffer f = encrypt_payload_keeping_header(reinterpret_cast<const uint8_t *>(source.data()),
                                                         source.size(), "pw", nullptr, &kept);
    EXPECT_GT(kept, 0u);
    return of(f);
}

// A failure is recorded with EXPECT because ASSERT returns without a value and so cannot stand in
// a function that returns one; the caller then goes on with the digest as it is.
plain_digest digest_of(const std::string &s) {
    plain_digest d{};
    EXPECT_TRUE(plain_digest_of(reinterpret_cast<const uint8_t *>(s.data()), s.size(), d));
    return d;
}

// What the lookup offers in a row: `none` and `unusable` both give zero lists and differ only in
// the reason reported, while the other three give exactly one list.
enum class listing { none, unusable, names_it, other_digest, other_path };

// The state behind the three callbacks, which get it as their untyped context. It borrows the
// row's bytes and passwords, so both must outlive it, and it counts the questions asked.
struct probe {
    const std::string *bytes;
    const std::vector<const char *> *passwords;
    std::vector<vouching_list> lists;
    // Handed over with every lookup, but it matters when `lists` is empty: it then tells a missing
    // list from one that does not open.
    vouch_failure unusable = vouch_failure::no_list;
    int lists_asked = 0;
    int passwords_asked = 0;
};

bool whole(void *c, const uint8_t **bytes, uint64_t *length) {
    const auto *p = static_cast<const probe *>(c);
    *bytes = reinterpret_cast<const uint8_t *>(p->bytes->data());
    *length = p->bytes->size();
    return true;
}
// Null ends the passwords: {"nope", "pw"} gives "nope" for 0, "pw" for 1 and null for 2. The count
// goes up before the range check, so even a question that gets null is seen.
const char *password(void *c, size_t i) {
    auto *p = static_cast<probe *>(c);
    p->passwords_asked++;
    return i < p->passwords->size() ? (*p->passwords)[i] : nullptr;
}
// The result points into the probe's own vector, which must therefore stay unchanged until the
// verdict is reached.
plain_lookup lists(void *c) {
    auto *p = static_cast<probe *>(c);
    p->lists_asked++;
    return {p->lists.data(), p->lists.size(), p->unusable};
}

}  // namespace

TEST(RuleVerdict, EachKindOfFile) {
    const std::string aes = encrypted(1), scrambled = encrypted(0), kept = kept_header();
    // One byte short of a full AES header, the file still starts like an encrypted one, so it has
    // to be judged damaged and not plain.
    const std::string cut = aes.substr(0, aes_header_size - 1), empty;
    plain_list names_it, other_digest, other_path;
    ASSERT_TRUE(names_it.add("a.php", digest_of(plain_source)));
    // The right path with the digest of a text one space longer must read as changed; the next
    // list has the right digest under another path, which must read as not listed.
    ASSERT_TRUE(other_digest.add("a.php", digest_of(plain_source + " ")));
    ASSERT_TRUE(other_path.add("b.php", digest_of(plain_source)));
    const std::vector<const char *> right{"pw"}, wrong{"nope"}, second{"nope", "pw"}, none{};

    struct row {
        const char *name;
        const std::string &bytes;
        const std::vector<const char *> &passwords;
        listing list;
        bool scramble_runs;
        rule_verdict expected;
    };
    // Some rows pair two conditions to fix which one wins: damage comes before a missing password,
    // and a list does not rescue an AES file with a wrong password or a scrambled one.
    const row rows[] = {
        {"AES, right password", aes, right, listing::none, false, rule_verdict::runs},
        {"AES, right password second", aes, second, listing::none, false, rule_verdict::runs},
        {"AES, wrong password", aes, wrong, listing::names_it, false, rule_verdict::wrong_password},
        {"AES, no password", aes, none, listing::none, false, rule_verdict::no_password},
        {"AES, damaged", cut, right, listing::none, false, rule_verdict::damaged},
        {"AES, damaged, no password", cut, none, listing::none, false, rule_verdict::damaged},
        {"kept header", kept, right, listing::none, false, rule_verdict::runs},
        {"kept header, wrong password", kept, wrong, listing::none, false, rule_verdict::wrong_password},
        {"scramble", scrambled, right, listing::names_it, false, rule_verdict::not_aes},
        {"scramble, the tool without --aes", scrambled, none, listing::none, true, rule_verdict::runs},
        {"empty", empty, none, listing::none, false, rule_verdict::runs},
        {"plain, no list", plain_source, right, listing::none, false, rule_verdict::no_list},
        {"plain, list does not open", plain_source, right, listing::unusable, false, rule_verdict::list_unusable},
        {"plain, not listed", plain_source, right, listing::other_path, false, rule_verdict::not_listed},
        {"plain, listed", plain_source, none, listing::names_it, false, rule_verdict::runs},
        {"plain, changed", plain_source, right, listing::other_digest, false, rule_verdict::changed},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // A new probe for each row starts both counters at zero and the reason at no_list.
        probe p{&r.bytes, &r.passwords, {}};
        const plain_list *l = r.list == listing::names_it       ? &names_it
                              : r.list == listing::other_digest ? &other_digest
                              : r.list == listing::other_path   ? &other_path
                                                                : nullptr;
        // 5 is the length of "a.php", the path under which the list is asked about this file.
        if (l) p.lists.push_back({l, "a.php", 5});
        if (r.list == listing::unusable) p.unusable = vouch_failure::list_unusable;
        rule_sources from;
        from.context = &p;
        from.whole = whole;
        from.password = password;
        from.lists = lists;
        byte_buffer plain;
        // SIZE_MAX marks an index that was not written, as 0 is a real answer: the first list.
        size_t which = SIZE_MAX;
        rule_check check;
        check.scramble_runs = r.scramble_runs;
        check.plaintext = &plain;
        check.vouched_by = &which;
        const auto *head = reinterpret_cast<const uint8_t *>(r.bytes.data());
        EXPECT_EQ(judge_under_rule(head, r.bytes.size(), r.bytes.size(), from, check), r.expected);

        const payload_kind kind = describe_payload(head, r.bytes.size(), r.bytes.size()).kind;
        // An empty file runs without a list being looked for, so it is left out here whatever kind
        // it is described as.
        const bool is_plain = !r.bytes.empty() && kind == payload_kind::not_encrypted;
        // A list is looked for only for a plain file, a password only for
        // an AES-mode one.
        EXPECT_EQ(p.lists_asked, is_plain ? 1 : 0);
        if (kind != payload_kind::v3_aes) {
            EXPECT_EQ(p.passwords_asked, 0);
        }
        // Text is expected only from an encrypted file that runs. A refused file, a plain one and
        // an empty one must leave the buffer empty.
        const bool decrypted = r.expected == rule_verdict::runs && !r.bytes.empty() && !is_plain;
        EXPECT_EQ(of(plain), decrypted ? source : "");
        EXPECT_EQ(which, r.expected == rule_verdict::runs && is_plain ? 0u : SIZE_MAX);
    }
}

// The tool's bound on what it reads: an over-long file of either kind is
// refused before anything past its head is asked for; within the bound a
// file that cannot be read whole is unread.
TEST(RuleVerdict, OverTheSizeBoundUnread) {
    // Bytes that do not compress, so that the file outgrows the bound's
    // room for a kept header.
    std::string noise = "<?php\n";
    // Seeded with 1, so each run gets the same bytes. The unsigned product wraps at 32 bits and
    // the top byte is taken: the first state is 1103527590, which gives 65, an "A".
    uint32_t x = 1;
    while (noise.size() < 3 * kept_header_window) noise += static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    const byte_buffer sealed = encrypt_payload(reinterpret_cast<const uint8_t *>(noise.data()), noise.size(), 1, "pw");
    const std::string aes = of(sealed);
    // Even with a limit of 0 an encrypted file is allowed this much, so a smaller one would not be
    // over the limit and the test would prove nothing.
    ASSERT_LT(encrypted_size_bound(0), aes.size());
    plain_list names_it;
    ASSERT_TRUE(names_it.add("a.php", digest_of(plain_source)));
    const std::vector<const char *> right{"pw"};
    for (const std::string *bytes : {&aes, &plain_source}) {
        SCOPED_TRACE(*bytes == aes ? "AES" : "plain");
        probe p{bytes, &right, {{&names_it, "a.php", 5}}};
        rule_sources from;
        from.context = &p;
        // The callback below has no capture, so it can count only in something static; as that
        // outlives the turn, it is reset for each file.
        static int reads;
        reads = 0;
        from.whole = [](void *, const uint8_t **, uint64_t *) {
            reads++;
            return false;
        };
        from.password = password;
        from.lists = lists;
        rule_check check;
        check.max_size = 0;
        const auto *head = reinterpret_cast<const uint8_t *>(bytes->data());
        EXPECT_EQ(judge_under_rule(head, bytes->size(), bytes->size(), from, check), rule_verdict::over_limit);
        EXPECT_EQ(reads, 0);
        // One MiB lets both files past the limit, so the failing read is reached. The earlier call
        // added nothing to `reads`, hence exactly 1 below.
        check.max_size = 1 << 20;
        EXPECT_EQ(judge_under_rule(head, bytes->size(), bytes->size(), from, check), rule_verdict::unread);
        EXPECT_EQ(reads, 1);
        // The right password is at hand, yet it must not be asked for while the bytes to try it on
        // are missing.
        EXPECT_EQ(p.passwords_asked, 0);
    }
}

TEST(RuleVerdict, TextsOfTheirOwn) {
    // `unread` must lie below the first value that gives the fallback text, or the check fails.
    expect_texts_of_their_own(rule_verdict_text, rule_verdict::unread);
    // The loader and the tool have always said these words.
    EXPECT_STREQ(rule_verdict_text(rule_verdict::not_aes), "not AES-encrypted");
    EXPECT_STREQ(rule_verdict_text(rule_verdict::no_list), "not encrypted");
    // Compared with the other function's text instead of a literal, so that the two wordings
    // cannot drift apart.
    EXPECT_STREQ(rule_verdict_text(rule_verdict::wrong_password), decrypt_failure_text(decrypt_failure::wrong_password));
}
