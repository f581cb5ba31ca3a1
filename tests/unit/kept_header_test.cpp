// The kept-header form of AES-mode files: what of a source is kept, the
// layout, its authentication, and what a reader of the ordinary layout
// makes of it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "codec/encrypt_with_key.h"
#include "reason_texts.h"

using namespace zqvault;

namespace {

using bytes = std::vector<uint8_t>;

// A null buffer becomes an empty vector, so a failed encryption shows up as empty() in the tests.
bytes to_vec(const byte_buffer &b) { return b ? bytes(b.data(), b.data() + b.size()) : bytes(); }

std::string kept_text(const std::string &source) {
    const header_span span = leading_comment(reinterpret_cast<const uint8_t *>(source.data()), source.size());
    if (!span.length) return "";
    return source.substr(0, span.length) + (span.add_newline ? "\n" : "");
}

// As WordPress's hello.php begins: a docblock, then the header comment.
const std::string plugin =
    "<?php\n/**\n * @package Demo\n */\n/*\nPlugin Name: Demo\nVersion: 1.0\n*/\n\nfunction demo() { return 1; }\n";
// The first 68 bytes of plugin: it stops after the line that closes the second comment, so the
// blank line and the function stay out.
const std::string plugin_kept = "<?php\n/**\n * @package Demo\n */\n/*\nPlugin Name: Demo\nVersion: 1.0\n*/\n";

// An empty result means that encryption failed. The kept count is written only for callers that
// pass a pointer.
bytes keep_encrypt(const std::string &source, const char *password = "pw", uint64_t *kept = nullptr) {
    return to_vec(encrypt_payload_keeping_header(reinterpret_cast<const uint8_t *>(source.data()), source.size(),
                                                 password, nullptr, kept));
}

// Besides returning the reason, checks on each call that the two results agree: a null buffer
// comes with a reason, and a buffer comes with none.
decrypt_failure reason(const bytes &f, const char *password = "pw") {
    decrypt_failure why = decrypt_failure::none;
    byte_buffer plain = decrypt_payload(f.data(), f.size(), password, nullptr, nullptr, nullptr, &why);
    EXPECT_EQ(!plain, why != decrypt_failure::none);
    return why;
}

// A failure turns into the text "(null)", which equals none of the sources used here, so a
// comparison with the source fails and prints it.
std::string decrypted(const bytes &f, const char *password = "pw") {
    byte_buffer plain = decrypt_payload(f.data(), f.size(), password);
    return plain ? std::string(reinterpret_cast<const char *>(plain.data()), plain.size()) : "(null)";
}

// What a module from before the layout byte does with an AES-mode file:
// salt, IV and tag right after the 17-byte header, no additional data.
bool ordinary_reader_opens(const bytes &f, const char *password) {
    // At least one byte of ciphertext must follow the fields. This also keeps the reads of salt,
    // IV and tag below within the file.
    if (f.size() <= aes_header_size) return false;
    aes_key key;
    if (derive_key_as(key_derivation::pbkdf2, key_purpose::file, password, f.data() + v3_header_size, key.data()))
        return false;
    const uint8_t *iv = f.data() + v3_header_size + salt_size;
    // The tag is read right after the IV. No additional data is passed, so a tag that was computed
    // with some cannot match.
    const byte_buffer stream =
        gcm_open(f.data() + aes_header_size, f.size() - aes_header_size, key.data(), iv, iv + iv_size);
    // Only whether the tag verified counts; the opened bytes are not looked at.
    return static_cast<bool>(stream);
}

}  // namespace

// Each case gives a source and the exact text to keep, where an empty string means that no header
// is kept. The cases cover where the run of comments ends, which line ends are accepted, and when
// a line break is added.
TEST(LeadingComment, KeepsTheCommentsBeforeTheFirstCodeAndNoCode) {
    // Ten bytes more than may be kept, all on the opening line, so there is no line break within
    // the limit at which the text could be cut.
    const std::string long_line(kept_text_max + 10, 'x');
    const struct {
        const char *name;
        std::string source, kept;
    } cases[] = {
        {"two comments, as hello.php", plugin, plugin_kept},
        {"code after the comment on its line is dropped", "<?php /* Template Name: W */ get_header();\n",
         "<?php /* Template Name: W */\n"},
        {"a blank rest of the line is kept", "<?php /* a */  \t\ncode();\n", "<?php /* a */  \t\n"},
        {"line comments", "<?php\n// Template Name: L\n# Version: 3\ncode();\n", "<?php\n// Template Name: L\n# Version: 3\n"},
        {"CRLF lines", "<?php\r\n/*\r\n Name: C\r\n */\r\ncode();\r\n", "<?php\r\n/*\r\n Name: C\r\n */\r\n"},
        {"two on one line", "<?php\n/* a */ /* b */\ncode();\n", "<?php\n/* a */ /* b */\n"},
        {"a comment that is the whole file, no line end", "<?PHP\n/* a */", "<?PHP\n/* a */\n"},
        {"a byte order mark", "\xEF\xBB\xBF<?php\n/* a */\nx();\n", "\xEF\xBB\xBF<?php\n/* a */\n"},
        {"a line comment ended by ?> ends the run", "<?php\n/* a */\n// b ?> html\n", "<?php\n/* a */\n"},
        {"only such a comment: nothing", "<?php // a ?> html\n", ""},
        {"an attribute is code", "<?php\n#[Attr]\nclass X {}\n", ""},
        {"code first", "<?php\nnamespace X;\n/* Plugin Name: N */\n", ""},
        {"an unterminated comment", "<?php\n/* Plugin Name: N\n", ""},
        {"no blank after <?php", "<?php/* a */\n", ""},
        {"not PHP first", "<html>\n<?php /* a */ ?>\n", ""},
        {"<?php alone", "<?php", ""},
        {"one line longer than the window", "<?php /*" + long_line + "*/\n", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(kept_text(c.source), c.kept) << c.name;
}

TEST(LeadingComment, ALongCommentIsCutToTheWholeLinesWithinTheWindow) {
    // Lines of 10 bytes: the kept text is a prefix of the source that ends
    // in its last line break within kept_text_max bytes.
    std::string source = "<?php\n/*\n";
    while (source.size() < 3 * kept_header_window) source += " * abcdef\n";
    source += " */\ncode();\n";
    const std::string kept = kept_text(source);
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(source.compare(0, kept.size(), kept), 0);
    EXPECT_LE(kept.size(), kept_text_max);
    // With lines of 10 bytes, the last line break within the limit is at most 9 bytes before it. A
    // shorter result would mean that a whole line was lost.
    EXPECT_GT(kept.size(), kept_text_max - 10);
    EXPECT_EQ(kept.back(), '\n');
    // A comment whose kept text is exactly kept_text_max is kept whole; one
    // byte more and its last line goes.
    for (size_t extra : {0, 1}) {
        std::string s = "<?php\n/*\n";
        const std::string end = " */\n";
        s += std::string(kept_text_max - s.size() - end.size() - 1 + extra, 'y') + "\n" + end + "code();\n";
        const std::string k = kept_text(s);
        EXPECT_EQ(k.size(), extra ? kept_text_max + 1 - end.size() : kept_text_max) << extra;
    }
}

TEST(KeptForm, RoundTripWithTheLayoutTheCodecDefines) {
    uint64_t kept = 0;
    const bytes f = keep_encrypt(plugin, "pw", &kept);
    ASSERT_FALSE(f.empty());
    ASSERT_EQ(kept, plugin_kept.size());
    // Nine bytes of magic and four single bytes, the last of them the layout byte. It has to be
    // memcmp, as a string comparison would stop at the zero in byte 11.
    EXPECT_EQ(std::memcmp(f.data(), "ZQ_ENC_V3\x03\x01\x00\x01", 13), 0);
    // The length is stored low byte first: 68 is the bytes 68 and 0. The shift binds tighter than
    // the |, so no brackets are needed.
    EXPECT_EQ(f[kept_length_offset] | f[kept_length_offset + 1] << 8, static_cast<int>(kept));
    EXPECT_EQ(f[15] | f[16], 0);
    EXPECT_EQ(f[17], '\n');
    EXPECT_EQ(std::string(f.begin() + kept_text_offset, f.begin() + kept_text_offset + kept), plugin_kept);
    EXPECT_EQ(decrypted(f), plugin);
    EXPECT_EQ(detect_payload(f.data(), f.size()), 1);

    const payload_info info = describe_payload(f.data(), f.size(), f.size());
    EXPECT_EQ(info.kind, payload_kind::v3_aes);
    EXPECT_EQ(info.damage, payload_damage::none);
    EXPECT_EQ(info.layout, aes_layout::header_kept);
    EXPECT_EQ(info.kept_size, kept);
    // The body is what remains after the fixed start, the kept text, and the salt, IV and tag that
    // follow that text.
    EXPECT_EQ(info.body_size, f.size() - kept_text_offset - kept - aes_fields_size);
    EXPECT_LE(f.size(), encrypted_size_bound(plugin.size()));

    // A machine key (HKDF, byte 11) and the tool's run key take it as well.
    char key_line[machine_key_text_size + 1];
    ASSERT_EQ(make_machine_key(key_line), 0);
    const bytes h = keep_encrypt(plugin, key_line);
    EXPECT_EQ(h[derivation_offset], 1);
    EXPECT_EQ(h[layout_offset], 1);
    EXPECT_EQ(decrypted(h, key_line), plugin);
    // The file's derivation byte selects HKDF, and an ordinary password tried against it ends as a
    // wrong password, not as damage.
    EXPECT_EQ(reason(h, "pw"), decrypt_failure::wrong_password);
    uint8_t salt[salt_size];
    aes_key key;
    ASSERT_EQ(random_salt(salt), 0);
    ASSERT_EQ(derive_key_as(key_derivation::hkdf, key_purpose::file, key_line, salt, key.data()), 0);
    const auto *src = reinterpret_cast<const uint8_t *>(plugin.data());
    const bytes r = to_vec(encrypt_payload_with_key(src, plugin.size(), salt, key.data(), key_derivation::hkdf, true, &kept));
    EXPECT_EQ(kept, plugin_kept.size());
    // In this form the salt stands right after the kept text, so its offset depends on the text's
    // length and is not v3_header_size.
    EXPECT_EQ(std::memcmp(r.data() + kept_text_offset + kept, salt, salt_size), 0);
    EXPECT_EQ(decrypted(r, key_line), plugin);

    // Nothing to keep: the ordinary form, as encrypt_payload writes it.
    const std::string bare = "<?php\necho 1;\n";
    // kept still holds 68 from the call above, so the 0 expected below shows that the count is
    // written even when nothing is kept.
    const bytes o = keep_encrypt(bare, "pw", &kept);
    EXPECT_EQ(kept, 0u);
    EXPECT_EQ(o[layout_offset], 0);
    // Sizes are compared, not bytes: each call makes its own random values, so two encryptions of
    // one source differ.
    EXPECT_EQ(o.size(), to_vec(encrypt_payload(reinterpret_cast<const uint8_t *>(bare.data()), bare.size(), 1, "pw")).size());
    EXPECT_EQ(decrypted(o), bare);
    // This source does have a header to keep, but with the flag false the file takes the ordinary
    // form and the count is 0.
    EXPECT_EQ(to_vec(encrypt_payload_with_key(src, plugin.size(), salt, key.data(), key_derivation::hkdf, false, &kept))[layout_offset], 0);
    EXPECT_EQ(kept, 0u);

    encrypt_failure why = encrypt_failure::none;
    // The cast gives both entries the type const char *; a bare nullptr beside "" would leave the
    // list without a single type to deduce.
    for (const char *none : {static_cast<const char *>(nullptr), ""}) {
        EXPECT_FALSE(encrypt_payload_keeping_header(src, plugin.size(), none, &why));
        EXPECT_EQ(why, encrypt_failure::no_password);
    }
}

TEST(KeptForm, EveryChangedByteBeforeTheCiphertextIsRefused) {
    // Under a machine key: one HKDF per try, not PBKDF2's rounds.
    char key_line[machine_key_text_size + 1];
    ASSERT_EQ(make_machine_key(key_line), 0);
    // The :: is needed: inside its own initializer, plain reason would name this lambda and not
    // the helper above.
    const auto reason = [&](const bytes &f) { return ::reason(f, key_line); };
    const bytes f = keep_encrypt(plugin, key_line);
    const size_t kept = plugin_kept.size();
    const size_t salt_at = kept_text_offset + kept;
    bytes g = f;
    // The last byte of the file is ciphertext, so this gives the failure that the other changes
    // are measured against.
    g.back() ^= 1;
    const decrypt_failure ciphertext_changed = reason(g);
    EXPECT_EQ(ciphertext_changed, decrypt_failure::wrong_password);
    // Runs over everything ahead of the ciphertext: the fixed start, the kept text, then salt, IV
    // and tag.
    for (size_t at = 0; at < salt_at + aes_fields_size; at++) {
        g = f;
        // Flipping the lowest bit turns the layout byte from 1 to 0, a value that is still known,
        // so it is the tag that has to catch it. The line break that ends the kept text becomes
        // another character, which already breaks the layout; the strict comparison below
        // therefore leaves that byte out.
        g[at] ^= 1;
        const decrypt_failure why = reason(g);
        // A byte of the kept text fails as a byte of the ciphertext; so do the
        // generation and the layout byte, which the additional data holds.
        if ((at > kept_text_offset && at < salt_at - 1) || at == magic_size || at == layout_offset)
            EXPECT_EQ(why, ciphertext_changed) << "offset " << at;
        else
            EXPECT_TRUE(why == decrypt_failure::damaged || why == decrypt_failure::wrong_password) << "offset " << at;
    }
}

TEST(KeptForm, AReaderOfTheOrdinaryLayoutRefusesIt) {
    const bytes f = keep_encrypt(plugin);
    const std::string bare = "<?php\necho 1;\n";
    const bytes o = to_vec(encrypt_payload(reinterpret_cast<const uint8_t *>(bare.data()), bare.size(), 1, "pw"));
    // The control for the next check: without it, an emulation that could open nothing would pass
    // as a refusal.
    ASSERT_TRUE(ordinary_reader_opens(o, "pw")) << "the emulated reader opens the ordinary form";
    EXPECT_FALSE(ordinary_reader_opens(f, "pw"));
    // This reader with the layout byte set back to 0 is the same reading.
    bytes g = f;
    // With 0 here the salt is looked for at byte 17, where this form has its line break and the
    // kept text. The key derived from those bytes is a wrong one, hence a wrong password and not
    // damage.
    g[layout_offset] = 0;
    EXPECT_EQ(reason(g), decrypt_failure::wrong_password);
}

TEST(KeptForm, DescribeNamesEachDamage) {
    const bytes f = keep_encrypt(plugin);
    const size_t kept = plugin_kept.size();
    // Changes one byte in a copy, so every case starts from the same intact file.
    auto with = [&](size_t at, uint8_t v) {
        bytes g = f;
        g[at] = v;
        return g;
    };
    // size is the length the file is said to have, and the two cut cases make it shorter than the
    // bytes held. In the case over the window, the high length byte 0x20 turns 68 into 8192 + 68 =
    // 8260.
    const struct {
        const char *name;
        bytes file;
        uint64_t size;
        payload_damage damage;
    } cases[] = {
        {"layout byte 2", with(layout_offset, 2), f.size(), payload_damage::unknown_layout},
        {"derivation first", with(derivation_offset, 9), f.size(), payload_damage::unknown_derivation},
        {"length 0", with(kept_length_offset, 0), f.size(), payload_damage::kept_header_malformed},
        {"length over the window", with(kept_length_offset + 1, 0x20), f.size(), payload_damage::kept_header_malformed},
        {"reserved byte 15", with(15, 1), f.size(), payload_damage::kept_header_malformed},
        {"reserved byte 16", with(16, 1), f.size(), payload_damage::kept_header_malformed},
        {"no line break at 17", with(17, ' '), f.size(), payload_damage::kept_header_malformed},
        {"kept text not ending its line", with(kept_text_offset + kept - 1, ' '), f.size(),
         payload_damage::kept_header_malformed},
        {"cut before the tag's end", f, kept_text_offset + kept + aes_fields_size - 1, payload_damage::too_short_for_aes},
        {"cut in the kept text", f, kept_text_offset + 3, payload_damage::too_short_for_aes},
    };
    for (const auto &c : cases) {
        // describe_payload gets the first bytes and the full size apart, so a caller needs to read
        // no more than payload_probe_size bytes. The head must not exceed the size either, or a
        // cut file would show bytes it does not have.
        const uint64_t head = c.size < payload_probe_size ? c.size : payload_probe_size;
        const payload_info info = describe_payload(c.file.data(), head, c.size);
        EXPECT_EQ(info.damage, c.damage) << c.name;
        EXPECT_EQ(info.kind, payload_kind::v3_aes) << c.name;
        // The decrypter refuses what describe calls damaged, before any key.
        bytes cut(c.file.begin(), c.file.begin() + static_cast<long>(c.size));
        EXPECT_EQ(reason(cut), decrypt_failure::damaged) << c.name;
    }
    // Exactly the tag's end: describe finds no damage, the decrypter an empty body.
    bytes bare(f.begin(), f.begin() + static_cast<long>(kept_text_offset + kept + aes_fields_size));
    // One byte less is the "cut before the tag's end" case above, so this is the smallest size
    // that passes as long enough.
    EXPECT_EQ(describe_payload(bare.data(), bare.size(), bare.size()).damage, payload_damage::none);
    EXPECT_EQ(reason(bare), decrypt_failure::damaged);
    expect_texts_of_their_own(payload_damage_text, payload_damage::kept_header_malformed);
    expect_texts_of_their_own(encrypt_failure_text, encrypt_failure::no_password);
}
