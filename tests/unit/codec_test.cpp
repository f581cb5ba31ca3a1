// Unit tests for the payload codec.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include "codec/codec.h"
#include "reason_texts.h"

using namespace zqvault;

namespace {

using bytes = std::vector<uint8_t>;

// A null buffer and a valid empty one both become an empty vector, so tests that care about the
// difference check the buffer itself first.
bytes to_vec(const byte_buffer &b) { return b ? bytes(b.data(), b.data() + b.size()) : bytes(); }
bytes to_vec(const std::string &s) { return bytes(s.begin(), s.end()); }

// The standard fixes the output of mt19937, so a seed gives the same bytes on any platform. Such
// bytes hardly compress, which keeps the compressed form about as long as the input.
bytes random_bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    bytes out(n);
    for (auto &b : out) b = static_cast<uint8_t>(rng());
    return out;
}

// Compressible text that still varies from line to line.
bytes php_text(size_t n) {
    bytes out = to_vec(std::string("<?php\n"));
    for (unsigned i = 0; out.size() < n; ++i) {
        const std::string line = "    $row[" + std::to_string(i * 7919 % 1000) + "] = format_item($items[" +
                                 std::to_string(i) + "], 'col_" + std::to_string(i % 13) + "');\n";
        out.insert(out.end(), line.begin(), line.end());
    }
    // The loop overshoots by part of a line, and the cut back to n may fall in the middle of one.
    // For n below 6 even the opening tag is cut.
    out.resize(n);
    return out;
}

// zlib stream made directly with zlib, independent of payload_deflate.
bytes zlib_stream(const bytes &plain, int window_bits = 15, const bytes *dictionary = nullptr) {
    // In zlib, window_bits also picks the wrapper: 15 gives a zlib header with Adler-32, 31 (15 +
    // 16) a gzip wrapper, and -15 raw deflate with no wrapper. The tests use the last two to make
    // streams the reader has to refuse.
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // The dictionary has to go in after the init and before the first deflate call. The stream
    // header then records that one is needed, and a plain inflate stops and asks for it.
    if (dictionary) deflateSetDictionary(&zs, dictionary->data(), static_cast<uInt>(dictionary->size()));
    // deflateBound covers the worst case for this state, so one deflate call with Z_FINISH can
    // complete the stream and no output loop is needed.
    bytes out(deflateBound(&zs, plain.size()) + 64);
    zs.next_in = const_cast<Bytef *>(plain.data());
    zs.avail_in = static_cast<uInt>(plain.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// The layout is 9 bytes of magic, the version byte 3 at offset 9, the mode at offset 10 and zeros
// up to 17 bytes. Tests that patch f[9] or f[10] rely on these offsets.
bytes v3_header(uint8_t mode) {
    bytes h(magic_v3, magic_v3 + magic_size);
    h.push_back(3);
    h.push_back(mode);
    h.resize(v3_header_size, 0);
    return h;
}

// prefix followed by body scrambled over exactly the body's length.
bytes scrambled_file(bytes prefix, bytes body) {
    // Only the body is scrambled, before the prefix goes in front of it, so the header stays
    // readable. body is a by-value copy, which leaves the caller's stream unchanged by the
    // in-place scramble.
    scramble(body.data(), body.size());
    prefix.insert(prefix.end(), body.begin(), body.end());
    return prefix;
}

bytes cat(bytes a, const bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

byte_buffer decrypt(const bytes &f, const char *password = nullptr) {
    return decrypt_payload(f.data(), f.size(), password);
}

const bytes golden_text = to_vec(std::string("<?php echo 'golden';\n"));

// Written by the independent implementation in tests/interop: if the mask
// table, its direction or a layout offset changes, these stop decoding.
const bytes golden_v3_scramble = {
    0x5a, 0x51, 0x5f, 0x45, 0x4e, 0x43, 0x5f, 0x56, 0x33, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x91, 0x8a, 0xc0, 0x09, 0x62, 0x3a, 0x27, 0xc7, 0x6c, 0x96, 0xaf, 0x46, 0x6d, 0x95, 0x13,
    0x6f, 0x26, 0x5f, 0x3a, 0x75, 0x1e, 0x45, 0xe9, 0x95, 0x24, 0x97, 0xdc, 0x88, 0x95};
const bytes golden_v2 = {0x5a, 0x51, 0x5f, 0x45, 0x4e, 0x43, 0x5f, 0x56, 0x32, 0x91, 0xcc, 0xc0, 0x09,
                         0x62, 0x3a, 0x27, 0xc7, 0x6c, 0x96, 0xaf, 0x46, 0x6d, 0x95, 0x13, 0x6f, 0x26,
                         0x5f, 0x3a, 0x75, 0x1e, 0x45, 0xe9, 0x95, 0x24, 0x97, 0xdc, 0x88, 0x95};
// Password "golden", salt 10..1f, IV 20..2b.
const bytes golden_v3_aes = {
    0x5a, 0x51, 0x5f, 0x45, 0x4e, 0x43, 0x5f, 0x56, 0x33, 0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10,
    0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x20, 0x21, 0x22,
    0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x2b, 0x9c, 0x13, 0x3c, 0x60, 0x44, 0x23, 0xbd, 0x21, 0x4a,
    0xd6, 0xaa, 0x19, 0x6e, 0x74, 0xd9, 0xaf, 0x2c, 0x6f, 0x09, 0x9a, 0xf6, 0x0f, 0x76, 0xb0, 0xbb, 0x4d, 0xbd,
    0x88, 0x52, 0xbb, 0x16, 0x1d, 0xd9, 0x82, 0x85, 0xef, 0xb8, 0x2c, 0x66, 0xfa, 0x48, 0x2c, 0x36, 0x50, 0x73};

// ---------------------------------------------------------------- scramble

TEST(Scramble, MaskIsChosenByDistanceFromTheEnd) {
    // The lengths lie on both sides of the 16-entry table. For length 17, position 0 uses entry 17
    // % 16 = 1, position 1 uses entry 0 and the last position, 16, uses entry 1 again.
    for (uint64_t len : {1u, 2u, 15u, 16u, 17u, 40u}) {
        bytes buf(len, 0x00);
        scramble(buf.data(), len);
        for (uint64_t i = 0; i < len; ++i) {
            // Over a zero buffer the result is the mask itself, the complement of the table entry.
            // The cast is needed because ~ promotes to int and would otherwise compare as a
            // negative number.
            ASSERT_EQ(buf[i], static_cast<uint8_t>(~scramble_table[(len - i) % 16]))
                << "length " << len << " position " << i;
        }
        // The same length undoes it.
        scramble(buf.data(), len);
        EXPECT_EQ(buf, bytes(len, 0x00)) << "length " << len;
    }
}

TEST(Scramble, IsItsOwnInverseAndLeavesEmptyBuffersAlone) {
    const bytes original = random_bytes(1000, 1);
    bytes buf = original;
    scramble(buf.data(), buf.size());
    EXPECT_NE(buf, original);
    scramble(buf.data(), buf.size());
    EXPECT_EQ(buf, original);

    // With length 0 the byte next to the pointer must stay as it is, and a null pointer is
    // accepted because nothing is read through it.
    uint8_t one = 0x42;
    scramble(&one, 0);
    EXPECT_EQ(one, 0x42);
    scramble(nullptr, 0);
}

TEST(Format, FilesFromTheIndependentWriterDecode) {
    // These files were not made by the code under test, so a mistake made alike in its writer and
    // reader, which a round trip would hide, shows here.
    EXPECT_EQ(to_vec(decrypt(golden_v3_scramble)), golden_text);
    EXPECT_EQ(to_vec(decrypt(golden_v2)), golden_text);
    EXPECT_EQ(to_vec(decrypt(golden_v3_aes, "golden")), golden_text);
    // The scramble-mode writer is deterministic and matches byte for byte.
    const byte_buffer ours = encrypt_payload(golden_text.data(), golden_text.size(), 0, nullptr);
    // AES mode has no such comparison, because its salt and IV are drawn afresh for each file.
    EXPECT_EQ(to_vec(ours), golden_v3_scramble);
}

// ------------------------------------------------------------------ detect

TEST(Detect, ClassifiesByMagicLengthAndModeByte) {
    struct Case {
        const char *name;
        bytes data;
        int expect;
    };
    const bytes v2 = to_vec(std::string("ZQ_ENC_V2"));
    const bytes v3 = to_vec(std::string("ZQ_ENC_V3"));
    // The mode byte counts only once the 17-byte header is complete: the 16-byte row holds a 1 at
    // offset 10 and still reads as 0. Mode 255 must come back as 255, since a signed read would
    // turn it into -1, the answer for a file that is not encrypted. Literals with zero bytes
    // inside pass their length, 17, or the string would end at the first zero.
    const Case cases[] = {
        {"8 bytes of the v2 magic", bytes(v2.begin(), v2.end() - 1), -1},
        {"exactly the v2 magic", v2, 0},
        {"v2 with body", cat(v2, bytes(100, 0xab)), 0},
        {"exactly the v3 magic", v3, 0},
        {"v3 with 7 more bytes (16)", cat(v3, {3, 1, 0, 0, 0, 0, 0}), 0},
        {"v3 header mode 0 (17)", v3_header(0), 0},
        {"v3 header mode 1 (17)", v3_header(1), 1},
        {"v3 mode 7", cat(v3_header(7), bytes(10, 1)), 7},
        {"v3 mode 255 is unsigned", v3_header(255), 255},
        {"lower-case magic", to_vec(std::string("zq_enc_v3\x03\x01\0\0\0\0\0\0", 17)), -1},
        {"other generation", to_vec(std::string("ZQ_ENC_V4\x03\x00\0\0\0\0\0\0", 17)), -1},
        {"plain php", to_vec(std::string("<?php echo 1; ?>")), -1},
    };
    for (const auto &c : cases) EXPECT_EQ(detect_payload(c.data.data(), c.data.size()), c.expect) << c.name;
    EXPECT_EQ(detect_payload(nullptr, 100), -1);
}

TEST(Detect, DescribesAFileFromItsHead) {
    // The description a tool prints without decrypting; it must classify as
    // the readers do (mode byte 1 alone is AES, a short v3 header reads as
    // scramble mode) and take the body size from the whole file's length.
    struct Case {
        const char *name;
        bytes head;
        // Kept apart from head.size() because a tool may read only the first bytes of a large
        // file; body sizes must come from this number.
        uint64_t file_size;
        payload_kind kind;
        int generation, mode_byte;
        uint64_t body_size;
        payload_damage damage;
    };
    const bytes v2 = to_vec(std::string("ZQ_ENC_V2"));
    const bytes v3 = to_vec(std::string("ZQ_ENC_V3"));
    // The fill is 44 bytes: 16 of salt, 12 of IV and 16 of tag, which takes the 17-byte header to
    // the 61 bytes of an AES header.
    const bytes aes_head = cat(v3_header(1), bytes(aes_header_size - v3_header_size, 0x11));
    using K = payload_kind;
    using D = payload_damage;
    // The body size is the file size less the header of its kind: 1000 - 9 = 991 for v2, 500 - 17
    // = 483 for v3 scramble and 2061 - 61 = 2000 for AES. An AES file of 61 bytes is whole with an
    // empty body, while 60 is too short. A header cut before it is complete reports mode byte -1,
    // even though the byte itself is there.
    const Case cases[] = {
        {"plain", to_vec(std::string("<?php echo 1;")), 13, K::not_encrypted, 0, -1, 0, D::none},
        {"8 bytes of a magic", bytes(v3.begin(), v3.end() - 1), 8, K::not_encrypted, 0, -1, 0, D::none},
        {"v2", cat(v2, bytes(52, 1)), 1000, K::v2, 2, 0, 991, D::none},
        {"v2 magic alone", v2, 9, K::v2, 2, 0, 0, D::none},
        {"v3 cut short", cat(v3, {3, 1}), 11, K::v3_scramble, 3, -1, 0, D::header_cut_short},
        {"v3 scramble", v3_header(0), 500, K::v3_scramble, 3, 0, 483, D::none},
        {"v3 mode 7 reads as scramble", v3_header(7), 17, K::v3_scramble, 3, 7, 0, D::none},
        {"v3 aes", aes_head, 2061, K::v3_aes, 3, 1, 2000, D::none},
        {"v3 aes of 61 bytes", aes_head, 61, K::v3_aes, 3, 1, 0, D::none},
        {"v3 aes too short", v3_header(1), 60, K::v3_aes, 3, 1, 0, D::too_short_for_aes},
    };
    for (const auto &c : cases) {
        const payload_info i = describe_payload(c.head.data(), c.head.size(), c.file_size);
        EXPECT_EQ(i.kind, c.kind) << c.name;
        EXPECT_EQ(i.generation, c.generation) << c.name;
        EXPECT_EQ(i.mode_byte, c.mode_byte) << c.name;
        EXPECT_EQ(i.body_size, c.body_size) << c.name;
        EXPECT_EQ(i.damage, c.damage) << c.name;
    }
    // A null head gives "not encrypted" whatever size is claimed for the file.
    EXPECT_EQ(describe_payload(nullptr, 0, 100).kind, payload_kind::not_encrypted);
}

// ----------------------------------------------------------------- inflate

TEST(Inflate, AcceptsExactlyOneCompleteZlibStream) {
    const bytes plain = php_text(5000);
    const bytes stream = zlib_stream(plain);
    const bytes dict = to_vec(std::string("format_item"));

    const byte_buffer ok = payload_inflate(stream.data(), stream.size());
    EXPECT_EQ(to_vec(ok), plain);

    // Bytes after the end of the stream are ignored.
    const bytes trailing = cat(stream, to_vec(std::string("trailing garbage")));
    EXPECT_EQ(to_vec(payload_inflate(trailing.data(), trailing.size())), plain);

    // A stream of zero bytes is a success with a real (non-null) buffer.
    const bytes empty = zlib_stream({});
    const byte_buffer nothing = payload_inflate(empty.data(), empty.size());
    // Callers tell failure from an empty result by the buffer being null, so a size of 0 alone
    // must not be taken as an error.
    ASSERT_TRUE(nothing);
    EXPECT_EQ(nothing.size(), 0u);

    bytes bad_adler = stream;
    // A zlib stream ends with its Adler-32, so this leaves the compressed data intact and breaks
    // only the checksum.
    bad_adler.back() ^= 1;
    struct Case {
        const char *name;
        bytes data;
    };
    // Each row must give a null buffer. Several of them yield some or all of the plaintext before
    // the fault appears, such as the wrong Adler-32, and none of that output may reach the caller.
    const Case rejects[] = {
        {"cut after the header", bytes(stream.begin(), stream.begin() + 2)},
        {"cut in the middle", bytes(stream.begin(), stream.begin() + stream.size() / 2)},
        {"cut before the last checksum byte", bytes(stream.begin(), stream.end() - 1)},
        {"wrong Adler-32", bad_adler},
        {"gzip wrapper", zlib_stream(plain, 31)},
        {"raw deflate", zlib_stream(plain, -15)},
        {"needs a dictionary", zlib_stream(plain, 15, &dict)},
        {"not zlib at all", php_text(300)},
    };
    for (const auto &c : rejects) {
        const byte_buffer r = payload_inflate(c.data.data(), c.data.size());
        EXPECT_FALSE(r) << c.name;
        EXPECT_EQ(r.size(), 0u) << c.name;
    }
    EXPECT_FALSE(payload_inflate(nullptr, 10));
    // An empty input is no stream at all and is refused, unlike a stream that decodes to nothing.
    EXPECT_FALSE(payload_inflate(stream.data(), 0));
}

TEST(Inflate, GrowsPastTheInitialCapacity) {
    // Around the initial capacity and the chunk size, and well beyond both.
    for (size_t n : {size_t(65535), size_t(65536), inflate_initial_capacity, inflate_initial_capacity + 1,
                     size_t(1) << 20, size_t(3) << 20}) {
        // Random input keeps the compressed stream about as long as the output, so input and
        // output are both consumed over many steps instead of a few highly compressed ones.
        const bytes plain = random_bytes(n, static_cast<uint32_t>(n));
        const bytes stream = zlib_stream(plain);
        const byte_buffer out = payload_inflate(stream.data(), stream.size());
        ASSERT_TRUE(out) << n;
        EXPECT_EQ(out.size(), n);
        EXPECT_TRUE(to_vec(out) == plain) << n;
    }
}

TEST(Deflate, ProducesAStreamPlainZlibReads) {
    const bytes plain = php_text(100000);
    const byte_buffer stream = payload_deflate(plain.data(), plain.size());
    ASSERT_TRUE(stream);
    // Byte equality holds only while payload_deflate uses the same zlib settings as zlib_stream:
    // default level, 15 window bits, memory level 8 and the default strategy. A change to one of
    // them can fail here although the stream is still valid.
    EXPECT_EQ(to_vec(stream), zlib_stream(plain));  // default level, plain wrapper
    bytes back(plain.size());
    uLongf back_len = back.size();
    ASSERT_EQ(uncompress(back.data(), &back_len, stream.data(), stream.size()), Z_OK);
    EXPECT_EQ(back, plain);
}

// --------------------------------------------------------------- round trip

struct RoundTripCase {
    const char *name;
    bytes plain;
};

// The sizes include the inflate buffer's first capacity and one byte more, where it must grow.
// There is no empty case, because the writers refuse empty input.
std::vector<RoundTripCase> round_trip_cases() {
    return {
        {"1 byte", {0x00}},
        {"short text", to_vec(std::string("<?php echo 'hello';\n"))},
        {"64 KiB php", php_text(65536)},
        {"262144 random", random_bytes(inflate_initial_capacity, 2)},
        {"262145 random", random_bytes(inflate_initial_capacity + 1, 3)},
        {"1 MiB random", random_bytes(1 << 20, 4)},
        {"1 MiB php", php_text(1 << 20)},
    };
}

TEST(RoundTrip, ScrambleModeLayoutAndDecode) {
    for (const auto &c : round_trip_cases()) {
        const byte_buffer stream = payload_deflate(c.plain.data(), c.plain.size());
        const byte_buffer file = encrypt_payload(c.plain.data(), c.plain.size(), 0, nullptr);
        ASSERT_TRUE(file) << c.name;
        // Scrambling changes no length, so the file is exactly the deflate stream plus the 17
        // header bytes.
        ASSERT_EQ(file.size(), stream.size() + v3_header_size) << c.name;
        const bytes f = to_vec(file);
        EXPECT_EQ(bytes(f.begin(), f.begin() + v3_header_size), v3_header(0)) << c.name;
        bytes expected_body = to_vec(stream);
        // The expected body is scrambled on its own, which pins down that the writer's scrambled
        // span starts after the header and has the stream's length.
        scramble(expected_body.data(), expected_body.size());
        EXPECT_TRUE(bytes(f.begin() + v3_header_size, f.end()) == expected_body) << c.name;
        EXPECT_EQ(detect_payload(f.data(), f.size()), 0) << c.name;
        // The password is ignored in scramble mode.
        EXPECT_TRUE(to_vec(decrypt(f, "anything")) == c.plain) << c.name;
        EXPECT_TRUE(to_vec(decrypt(f)) == c.plain) << c.name;
    }
}

TEST(RoundTrip, AesModeLayoutAndDecode) {
    const char *password = "correct horse";
    for (const auto &c : round_trip_cases()) {
        const byte_buffer stream = payload_deflate(c.plain.data(), c.plain.size());
        const byte_buffer file = encrypt_payload(c.plain.data(), c.plain.size(), 1, password);
        ASSERT_TRUE(file) << c.name;
        // GCM does not pad, so the ciphertext is as long as the deflate stream and the file adds
        // just the 61 header bytes.
        ASSERT_EQ(file.size(), stream.size() + aes_header_size) << c.name;
        const bytes f = to_vec(file);
        EXPECT_EQ(bytes(f.begin(), f.begin() + v3_header_size), v3_header(1)) << c.name;
        EXPECT_EQ(detect_payload(f.data(), f.size()), 1) << c.name;
        EXPECT_TRUE(to_vec(decrypt(f, password)) == c.plain) << c.name;
    }
}

TEST(RoundTrip, SealedBlobLayoutAndOpen) {
    aes_key key;
    // Bytes 0xa0 to 0xbf, each different, so that a change to the caller's key shows in the
    // comparison at the end.
    for (size_t i = 0; i < key_size; ++i) key.data()[i] = static_cast<uint8_t>(0xa0 + i);
    const aes_key key_before = key;
    for (const auto &c : round_trip_cases()) {
        const byte_buffer stream = payload_deflate(c.plain.data(), c.plain.size());
        const byte_buffer blob = seal_blob(c.plain.data(), c.plain.size(), key.data());
        ASSERT_TRUE(blob) << c.name;
        ASSERT_EQ(blob.size(), stream.size() + aes_header_size) << c.name;
        EXPECT_EQ(bytes(blob.data(), blob.data() + v3_header_size), v3_header(1)) << c.name;
        EXPECT_TRUE(to_vec(open_blob(blob.data(), blob.size(), key.data())) == c.plain) << c.name;
    }
    // The caller's key is neither wiped nor changed.
    EXPECT_EQ(std::memcmp(key.data(), key_before.data(), key_size), 0);
}

// ------------------------------------------------------------------ encrypt

TEST(Encrypt, AesOnlyWithFlagOneAndAPassword) {
    // AES takes exactly the flag 1 and a non-empty password. Any other pair in the table still
    // succeeds, but in scramble mode; a caller who needs AES has to check the mode of the result.
    const bytes plain = php_text(2000);
    struct Case {
        int use_aes;
        const char *password;
        int mode;
    };
    const Case cases[] = {
        {1, "pw", 1}, {0, "pw", 0}, {1, "", 0}, {1, nullptr, 0}, {2, "pw", 0}, {-1, "pw", 0},
    };
    for (const auto &c : cases) {
        const byte_buffer f = encrypt_payload(plain.data(), plain.size(), c.use_aes, c.password);
        ASSERT_TRUE(f) << c.use_aes;
        EXPECT_EQ(detect_payload(f.data(), f.size()), c.mode)
            << "use_aes " << c.use_aes << " password " << (c.password ? c.password : "(null)");
        EXPECT_TRUE(to_vec(decrypt_payload(f.data(), f.size(), c.password)) == plain);
    }
}

TEST(Encrypt, AesFilesDifferEveryTimeScrambleFilesNever) {
    const bytes plain = php_text(3000);
    const byte_buffer a = encrypt_payload(plain.data(), plain.size(), 1, "pw");
    const byte_buffer b = encrypt_payload(plain.data(), plain.size(), 1, "pw");
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a.size(), b.size());
    struct Field {
        const char *name;
        size_t offset, size;
    };
    // The fields follow one another: salt at 17, IV at 17 + 16 = 33, tag at 33 + 12 = 45 and
    // ciphertext at 45 + 16 = 61. The ciphertext differs even for equal plaintext because both the
    // key, through the salt, and the IV are new.
    const Field fields[] = {{"salt", 17, salt_size},
                            {"iv", 33, iv_size},
                            {"tag", 45, tag_size},
                            {"ciphertext", 61, static_cast<size_t>(a.size() - 61)}};
    for (const auto &f : fields) {
        EXPECT_NE(std::memcmp(a.data() + f.offset, b.data() + f.offset, f.size), 0) << f.name;
    }
    const byte_buffer s1 = encrypt_payload(plain.data(), plain.size(), 0, nullptr);
    const byte_buffer s2 = encrypt_payload(plain.data(), plain.size(), 0, "ignored");
    EXPECT_EQ(to_vec(s1), to_vec(s2));

    aes_key key;
    const byte_buffer x = seal_blob(plain.data(), plain.size(), key.data());
    // Both blobs use the same key, so a repeated IV would break GCM; the fresh IV checked below is
    // what makes reusing the key possible.
    const byte_buffer y = seal_blob(plain.data(), plain.size(), key.data());
    ASSERT_TRUE(x && y);
    EXPECT_NE(std::memcmp(x.data() + 17, y.data() + 17, salt_size), 0) << "blob salt field";
    EXPECT_NE(std::memcmp(x.data() + 33, y.data() + 33, iv_size), 0) << "blob iv";
}

// The reason is set on every call: a refused input names its cause (the
// size is refused before a byte is read), a success clears an earlier one.
TEST(Encrypt, FailuresNameTheirReason) {
    // The rows of 4 GiB point at this single byte, so code that touched the input before checking
    // the length would run past it.
    const uint8_t one = 'x';
    const struct {
        const uint8_t *input;
        uint64_t length;
        int aes;
        encrypt_failure why;
    } rows[] = {
        {nullptr, 10, 0, encrypt_failure::empty_input},
        {&one, 0, 1, encrypt_failure::empty_input},
        {&one, UINT64_C(1) << 32, 0, encrypt_failure::too_large},
        {&one, UINT64_C(1) << 32, 1, encrypt_failure::too_large},
        {&one, 1, 0, encrypt_failure::none},
        {&one, 1, 1, encrypt_failure::none},
    };
    for (const auto &r : rows) {
        // why starts at a value the row does not expect, so a call that forgot to set it fails the
        // check.
        encrypt_failure why = r.why == encrypt_failure::none ? encrypt_failure::no_memory : encrypt_failure::none;
        const byte_buffer file = encrypt_payload(r.input, r.length, r.aes, "pw", &why);
        EXPECT_EQ(static_cast<bool>(file), r.why == encrypt_failure::none) << encrypt_failure_text(r.why);
        EXPECT_EQ(why, r.why) << encrypt_failure_text(why);
    }
    EXPECT_STREQ(encrypt_failure_text(encrypt_failure::empty_input), "empty input");
}

TEST(Encrypt, EmptyOrNullInputIsRefused) {
    const uint8_t one = 'x';
    aes_key key;
    EXPECT_FALSE(encrypt_payload(nullptr, 10, 0, nullptr));
    EXPECT_FALSE(encrypt_payload(&one, 0, 0, nullptr));
    EXPECT_FALSE(encrypt_payload(&one, 0, 1, "pw"));
    EXPECT_FALSE(seal_blob(nullptr, 10, key.data()));
    EXPECT_FALSE(seal_blob(&one, 0, key.data()));
    EXPECT_FALSE(payload_deflate(nullptr, 10));
    EXPECT_FALSE(payload_deflate(&one, 0));
    const byte_buffer r = payload_deflate(&one, 0);
    // A refusal leaves a null buffer whose size can still be asked for and is 0.
    EXPECT_EQ(r.size(), 0u);
}

// The room a caller takes before encrypting must hold the file in either
// mode, also for input that does not compress at all.
TEST(Encrypt, SizeBoundHoldsTheFileInBothModes) {
    for (const size_t n : {size_t(1), size_t(60), size_t(4000), size_t(65537), size_t(1) << 20}) {
        // Random bytes are the costly case, where deflate adds its own overhead to the input; the
        // run of one letter is the cheap one. The bound is given only the length, so it has to
        // cover both.
        for (const bytes &plain : {random_bytes(n, static_cast<uint32_t>(n)), bytes(n, 'a')}) {
            for (const int aes : {0, 1}) {
                const byte_buffer file = encrypt_payload(plain.data(), plain.size(), aes, "pw");
                ASSERT_TRUE(file) << n << " bytes, aes " << aes;
                EXPECT_LE(file.size(), encrypted_size_bound(n)) << n << " bytes, aes " << aes;
            }
        }
    }
}

// ------------------------------------------------------------------ decrypt

TEST(Decrypt, RejectsMalformedFiles) {
    const bytes stream = zlib_stream(php_text(4000));
    const bytes good = scrambled_file(v3_header(0), stream);
    // Shows that the base file decodes, so the rows made from it below fail because of what was
    // done to them.
    ASSERT_TRUE(decrypt(good));
    // Whatever the password, none of these can be a complete file: damaged.
    struct Case {
        const char *name;
        bytes data;
    };
    // Dropping offset 17, the first body byte, leaves the other masks right, since they count from
    // the end; the stream is then refused for its missing first byte. The AES rows are 17 + 43 =
    // 60 bytes, one short of a header, and 17 + 44 = 61, a full header with no ciphertext.
    const Case cases[] = {
        {"8 bytes", to_vec(std::string("ZQ_ENC_V"))},
        {"no magic", php_text(100)},
        {"v2 magic only (empty body)", to_vec(std::string("ZQ_ENC_V2"))},
        {"v3 magic only", to_vec(std::string("ZQ_ENC_V3"))},
        {"v3 16 bytes", bytes(good.begin(), good.begin() + 16)},
        {"v3 header only (empty body)", v3_header(0)},
        {"v3 scramble, stream cut short", scrambled_file(v3_header(0), bytes(stream.begin(), stream.end() - 5))},
        {"v2, stream cut short", scrambled_file(to_vec(std::string("ZQ_ENC_V2")),
                                                bytes(stream.begin(), stream.begin() + stream.size() / 3))},
        {"v3 scramble, body unscrambled", cat(v3_header(0), stream)},
        {"v3 scramble, one body byte dropped at the front", cat(v3_header(0), bytes(good.begin() + 18, good.end()))},
        {"aes, 60 bytes", cat(v3_header(1), bytes(43, 0x11))},
        {"aes, 61 bytes (empty ciphertext)", cat(v3_header(1), bytes(44, 0x11))},
    };
    for (const auto &c : cases) {
        // The cast gives both list elements one type, const char *, without which the braced list
        // would not compile. The run without a password shows that a damaged AES file reports
        // damage and not a missing password.
        for (const char *pw : {"pw", static_cast<const char *>(nullptr)}) {
            decrypt_failure why = decrypt_failure::none;
            const byte_buffer r = decrypt_payload(c.data.data(), c.data.size(), pw, nullptr, nullptr, nullptr, &why);
            EXPECT_FALSE(r) << c.name;
            EXPECT_EQ(r.size(), 0u) << c.name;
            EXPECT_EQ(why, decrypt_failure::damaged) << c.name << (pw ? " with" : " without") << " a password";
        }
    }
    EXPECT_FALSE(decrypt_payload(nullptr, 100, "pw"));
}

// The reason comes in a fixed order: damage first, then a missing password,
// then one that does not open the file.
TEST(Decrypt, SaysWhyItFailed) {
    const bytes plain = php_text(4000);
    const bytes aes = to_vec(encrypt_payload(plain.data(), plain.size(), 1, "pw"));
    const bytes scr = to_vec(encrypt_payload(plain.data(), plain.size(), 0, nullptr));
    bytes altered = aes;
    altered.back() ^= 1;
    // Authenticated under the password, but the stream inside is no zlib.
    uint8_t key[key_size];
    // The salt of a real file, at offset 17, is reused so that "pw" leads the reader to this same
    // key.
    ASSERT_EQ(derive_key("pw", aes.data() + 17, key), 0);
    const bytes junk = to_vec(std::string("not a zlib stream"));
    uint8_t iv[iv_size], tag[tag_size];
    // gcm_seal draws the IV and fills in the tag, so it has to finish before the two arrays are
    // copied into the file below.
    const bytes sealed_junk = to_vec(gcm_seal(junk.data(), junk.size(), key, iv, tag));
    // Header and salt come first, then IV, tag and ciphertext. The order must match the reader's,
    // or the tag check would fail and the row would report a wrong password instead of damage.
    bytes broken = cat(v3_header(1), bytes(aes.begin() + 17, aes.begin() + 33));
    broken = cat(cat(cat(broken, bytes(iv, iv + iv_size)), bytes(tag, tag + tag_size)), sealed_junk);
    struct Case {
        const char *name;
        // A reference, so the vectors named in the table must outlive it; they are locals of this
        // test.
        const bytes &file;
        const char *password;
        decrypt_failure why;
    };
    // A wrong password and altered ciphertext both show only as a failed tag and cannot be told
    // apart, so they share one reason. Without a password the tag is not tested, so the altered
    // file reports the missing password. Once the tag has matched, a bad stream inside counts as
    // damage.
    const Case cases[] = {
        {"aes, right password", aes, "pw", decrypt_failure::none},
        {"aes, no password", aes, nullptr, decrypt_failure::no_password},
        {"aes, empty password", aes, "", decrypt_failure::no_password},
        {"aes, wrong password", aes, "other", decrypt_failure::wrong_password},
        {"aes, altered ciphertext", altered, "pw", decrypt_failure::wrong_password},
        {"aes, altered ciphertext, no password", altered, nullptr, decrypt_failure::no_password},
        {"aes, authentic but no stream inside", broken, "pw", decrypt_failure::damaged},
        {"scramble, any password", scr, "whatever", decrypt_failure::none},
    };
    for (const auto &c : cases) {
        decrypt_failure why = decrypt_failure::damaged;
        const byte_buffer r = decrypt_payload(c.file.data(), c.file.size(), c.password, nullptr, nullptr, nullptr, &why);
        EXPECT_EQ(bool(r), c.why == decrypt_failure::none) << c.name;
        EXPECT_EQ(why, c.why) << c.name;
    }
    output_limit tight;
    // One byte less than the plaintext, so the password and the data are right and only the bound
    // can stop the call, in either mode.
    tight.max_bytes = plain.size() - 1;
    for (const bytes *f : {&aes, &scr}) {
        decrypt_failure why = decrypt_failure::none;
        EXPECT_FALSE(decrypt_payload(f->data(), f->size(), "pw", nullptr, nullptr, &tight, &why));
        EXPECT_EQ(why, decrypt_failure::over_limit);
    }
}

TEST(Decrypt, EveryReasonHasATextOfItsOwn) {
    expect_texts_of_their_own(decrypt_failure_text, decrypt_failure::no_memory);
    expect_texts_of_their_own(encrypt_failure_text, encrypt_failure::crypto_failed);
}

TEST(Decrypt, OnlyModeByteOneMeansAes) {
    const bytes plain = php_text(4000);
    const byte_buffer file = encrypt_payload(plain.data(), plain.size(), 0, nullptr);
    for (uint8_t mode : {uint8_t(0), uint8_t(2), uint8_t(7), uint8_t(255)}) {
        bytes f = to_vec(file);
        // The header lies outside the scrambled span, so patching the mode leaves the body
        // decodable, and modes other than 1 take the scramble path.
        f[10] = mode;
        EXPECT_EQ(detect_payload(f.data(), f.size()), mode);
        EXPECT_TRUE(to_vec(decrypt(f)) == plain) << "mode " << int(mode);
    }
    // An AES file whose mode byte is changed is read as scramble mode: garbage.
    bytes aes = to_vec(encrypt_payload(plain.data(), plain.size(), 1, "pw"));
    // The reader now takes the bytes from offset 17, which are salt, IV, tag and ciphertext, as a
    // scrambled zlib stream, and inflating them fails even with the right password.
    aes[10] = 0;
    EXPECT_FALSE(decrypt(aes, "pw"));
}

// Byte 11 is the derivation byte of AES mode (see the MachineKey tests);
// scramble mode has no key and ignores it as well.
TEST(Decrypt, VersionAndReservedBytesAreNotLookedAt) {
    const bytes plain = php_text(4000);
    for (int use_aes : {0, 1}) {
        bytes f = to_vec(encrypt_payload(plain.data(), plain.size(), use_aes, "pw"));
        // The version byte. The magic alone tells the reader which generation it has, so this
        // value makes no difference to the result.
        f[9] = 0x99;
        // Byte 11 is the derivation and byte 12 the layout in AES mode.
        for (size_t i = use_aes ? 13 : 11; i < 17; ++i) f[i] = 0xee;
        EXPECT_TRUE(to_vec(decrypt(f, "pw")) == plain) << "use_aes " << use_aes;
    }
}

TEST(Decrypt, AesNeedsTheExactPassword) {
    const bytes plain = php_text(4000);
    const bytes f = to_vec(encrypt_payload(plain.data(), plain.size(), 1, "correct horse"));
    EXPECT_TRUE(to_vec(decrypt(f, "correct horse")) == plain);
    // Only the bytes before the first zero byte count.
    EXPECT_TRUE(to_vec(decrypt(f, "correct horse\0battery")) == plain);
    // One character short, a trailing space and a change of case each derive another key. The
    // empty and null passwords are refused before a key is derived.
    for (const char *pw : {"correct hors", "correct horse ", "Correct horse", "", static_cast<const char *>(nullptr)}) {
        EXPECT_FALSE(decrypt(f, pw)) << (pw ? pw : "(null)");
    }
}

TEST(Decrypt, AnyAlteredAesFieldFails) {
    const bytes plain = php_text(4000);
    const bytes f = to_vec(encrypt_payload(plain.data(), plain.size(), 1, "pw"));
    // The offsets are the first and last byte of each field: salt 17 and 32, IV 33 and 44, tag 45
    // and 60, ciphertext 61 and the end. The salt is not tested directly; a changed one derives
    // another key, and the tag then fails.
    for (size_t at : {size_t(17), size_t(32), size_t(33), size_t(44), size_t(45), size_t(60), size_t(61),
                      f.size() - 1}) {
        bytes bad = f;
        bad[at] ^= 0x01;
        EXPECT_FALSE(decrypt(bad, "pw")) << "byte " << at;
    }
    EXPECT_FALSE(decrypt(bytes(f.begin(), f.end() - 1), "pw")) << "truncated";
}

TEST(Decrypt, BodyEdgeCases) {
    const bytes plain = php_text(3000);
    const bytes stream = zlib_stream(plain);
    // These bytes stand after the checksum but before the scramble, so they count in the distance
    // from the end and shift the masks of the stream in front of them. The reader must use the
    // whole body length to undo it.
    const bytes junk = to_vec(std::string("\x01\x02 trailing"));
    const bytes empty_stream = zlib_stream({});
    const bytes v2 = to_vec(std::string("ZQ_ENC_V2"));

    // Extra bytes after the stream, inside the scrambled span, are ignored.
    EXPECT_TRUE(to_vec(decrypt(scrambled_file(v3_header(0), cat(stream, junk)))) == plain);
    EXPECT_TRUE(to_vec(decrypt(scrambled_file(v2, cat(stream, junk)))) == plain);
    EXPECT_TRUE(to_vec(decrypt(scrambled_file(v2, stream))) == plain);

    // A stream of nothing decodes to a valid, empty result.
    for (const bytes &f : {scrambled_file(v3_header(0), empty_stream), scrambled_file(v2, empty_stream)}) {
        const byte_buffer r = decrypt(f);
        // The result has to be non-null with size 0, since a null buffer would mean failure.
        ASSERT_TRUE(r);
        EXPECT_EQ(r.size(), 0u);
    }
}

// -------------------------------------------------------------- sealed blob

TEST(Blob, OpensOnlyWithItsKeyAndIgnoresTheSaltField) {
    aes_key key, other;
    ASSERT_EQ(random_salt(key.data()), 0);
    // random_salt fills 16 bytes, so two calls are needed for the 32-byte key.
    ASSERT_EQ(random_salt(key.data() + 16), 0);
    other = key;
    // One bit of difference in the last byte also shows that the whole key is used, not only its
    // first half.
    other.data()[31] ^= 0x80;
    const bytes plain = php_text(20000);
    const bytes blob = to_vec(seal_blob(plain.data(), plain.size(), key.data()));
    ASSERT_FALSE(blob.empty());

    bytes salt_changed = blob;
    std::memset(salt_changed.data() + 17, 0xff, salt_size);
    // The key comes from the caller, so the salt field is not used to derive it, and the tag does
    // not cover it either.
    EXPECT_TRUE(to_vec(open_blob(salt_changed.data(), salt_changed.size(), key.data())) == plain);
    bytes header_changed = blob;
    header_changed[9] = 0;
    header_changed[16] = 0x5a;
    EXPECT_TRUE(to_vec(open_blob(header_changed.data(), header_changed.size(), key.data())) == plain);

    EXPECT_FALSE(open_blob(blob.data(), blob.size(), other.data()));

    const bytes scramble_file = to_vec(encrypt_payload(plain.data(), plain.size(), 0, nullptr));
    bytes mode2 = blob;
    // decrypt_payload would read mode 2 as a scrambled file, but open_blob accepts mode 1 only.
    mode2[10] = 2;
    // A blob that authenticates but holds an empty stream.
    uint8_t iv[iv_size], tag[tag_size];
    const byte_buffer empty_ct = gcm_seal(nullptr, 0, key.data(), iv, tag);
    ASSERT_TRUE(empty_ct);
    // This copy must be made before the next gcm_seal, which reuses iv and tag and overwrites
    // them. The parts add up to 17 + 16 + 12 + 16 = 61 bytes with no ciphertext.
    const bytes empty_blob = cat(cat(cat(v3_header(1), bytes(salt_size, 0)), bytes(iv, iv + iv_size)),
                                 bytes(tag, tag + tag_size));
    ASSERT_EQ(empty_blob.size(), aes_header_size);
    // A blob that authenticates but does not hold a zlib stream.
    const bytes not_zlib = php_text(100);
    const byte_buffer garbage_ct = gcm_seal(not_zlib.data(), not_zlib.size(), key.data(), iv, tag);
    const bytes garbage_blob =
        cat(cat(cat(cat(v3_header(1), bytes(salt_size, 0)), bytes(iv, iv + iv_size)), bytes(tag, tag + tag_size)),
            to_vec(garbage_ct));

    struct Case {
        const char *name;
        bytes data;
    };
    bytes flipped_iv = blob, flipped_tag = blob, flipped_ct = blob;
    // Offset 33 is the first IV byte and offset 60 the last byte of the tag.
    flipped_iv[33] ^= 1;
    flipped_tag[60] ^= 1;
    flipped_ct.back() ^= 1;
    const Case rejects[] = {
        {"scramble-mode file", scramble_file},
        {"v2 file", golden_v2},
        {"mode byte 2", mode2},
        {"60 bytes", bytes(blob.begin(), blob.begin() + 60)},
        {"16 bytes", bytes(blob.begin(), blob.begin() + 16)},
        {"8 bytes", bytes(blob.begin(), blob.begin() + 8)},
        {"wrong magic", cat(to_vec(std::string("ZQ_ENC_V2")), bytes(blob.begin() + 9, blob.end()))},
        {"altered iv", flipped_iv},
        {"altered tag", flipped_tag},
        {"altered ciphertext", flipped_ct},
        {"empty stream", empty_blob},
        {"not a zlib stream", garbage_blob},
    };
    // A failed tag is reported as damage here, not as a wrong password as in decrypt_payload,
    // because the caller supplies a key and no password is involved.
    for (const auto &c : rejects) {
        decrypt_failure why = decrypt_failure::none;
        const byte_buffer r = open_blob(c.data.data(), c.data.size(), key.data(), nullptr, &why);
        EXPECT_FALSE(r) << c.name;
        EXPECT_EQ(r.size(), 0u) << c.name;
        EXPECT_EQ(why, decrypt_failure::damaged) << c.name;
    }
    EXPECT_FALSE(open_blob(nullptr, 100, key.data()));

    // The reason is set on every call: none after a success, over_limit when
    // only the bound stopped it.
    decrypt_failure why = decrypt_failure::damaged;
    EXPECT_TRUE(open_blob(blob.data(), blob.size(), key.data(), nullptr, &why));
    EXPECT_EQ(why, decrypt_failure::none);
    output_limit limit;
    limit.max_bytes = plain.size() - 1;
    EXPECT_FALSE(open_blob(blob.data(), blob.size(), key.data(), &limit, &why));
    EXPECT_EQ(why, decrypt_failure::over_limit);
}

TEST(Blob, DecryptPayloadCannotOpenItWithTheArchivePassword) {
    // The archive derives its key from its own salt; the blob's salt field is
    // random, so the file reader derives a different key.
    uint8_t archive_salt[salt_size];
    ASSERT_EQ(random_salt(archive_salt), 0);
    aes_key key;
    ASSERT_EQ(derive_key("archive pw", archive_salt, key.data()), 0);
    const bytes plain = php_text(5000);
    bytes blob = to_vec(seal_blob(plain.data(), plain.size(), key.data()));
    EXPECT_FALSE(decrypt(blob, "archive pw"));
    // Same layout byte for byte: with the archive salt in that field it opens.
    std::memcpy(blob.data() + 17, archive_salt, salt_size);
    // decrypt_payload now derives the archive's own key from the patched field. It works because
    // the tag covers the ciphertext and not the salt, so the blob needs no resealing.
    EXPECT_TRUE(to_vec(decrypt(blob, "archive pw")) == plain);
}

// -------------------------------------------------------- keys and ciphers

TEST(Keys, DeriveKeyIsPbkdf2Sha256AndRefusesNoPassword) {
    uint8_t salt[salt_size];
    for (size_t i = 0; i < salt_size; ++i) salt[i] = static_cast<uint8_t>(i);
    const uint8_t expected[key_size] = {0xa2, 0x9f, 0xea, 0x0f, 0xed, 0x85, 0xc5, 0xb8, 0x61, 0x0c, 0x2e,
                                        0x56, 0x97, 0xea, 0x41, 0xb5, 0x58, 0x71, 0x39, 0xe5, 0x8a, 0x38,
                                        0x8e, 0x0c, 0x7b, 0x7c, 0xed, 0x30, 0xd4, 0xe6, 0xd8, 0xdf};
    uint8_t key[key_size];
    ASSERT_EQ(derive_key("password", salt, key), 0);
    EXPECT_EQ(std::memcmp(key, expected, key_size), 0);

    for (const char *pw : {"", static_cast<const char *>(nullptr)}) {
        // A known fill makes a write visible: after the refusal the 32 bytes must still be 0xaa.
        std::memset(key, 0xaa, key_size);
        EXPECT_EQ(derive_key(pw, salt, key), -1);
        EXPECT_EQ(bytes(key, key + key_size), bytes(key_size, 0xaa)) << "key must be left untouched";
    }
}

TEST(Keys, RandomSaltsDiffer) {
    uint8_t a[salt_size], b[salt_size];
    ASSERT_EQ(random_salt(a), 0);
    ASSERT_EQ(random_salt(b), 0);
    EXPECT_NE(std::memcmp(a, b, salt_size), 0);
}

TEST(Gcm, SealOpenAndTagCheck) {
    aes_key key;
    key.data()[0] = 1;
    for (size_t n : {size_t(0), size_t(1), size_t(100000)}) {
        const bytes plain = random_bytes(n, 9);
        // iv starts as zeros so that the check below can see that gcm_seal wrote one.
        uint8_t iv[iv_size] = {}, tag[tag_size] = {};
        const byte_buffer ct = gcm_seal(plain.data(), n, key.data(), iv, tag);
        // For n = 0 the ciphertext is empty but the buffer must still be non-null, as null means
        // failure.
        ASSERT_TRUE(ct) << n;
        ASSERT_EQ(ct.size(), n);
        EXPECT_NE(bytes(iv, iv + iv_size), bytes(iv_size, 0)) << "IV drawn";
        const byte_buffer back = gcm_open(ct.data(), ct.size(), key.data(), iv, tag);
        ASSERT_TRUE(back) << n;
        EXPECT_TRUE(to_vec(back) == plain) << n;
        // Ciphertext, key and IV stay right, so only the tag comparison can make the second open
        // fail.
        tag[0] ^= 1;
        EXPECT_FALSE(gcm_open(ct.data(), ct.size(), key.data(), iv, tag)) << n;
    }
}

TEST(Limits, OversizeLengthsAreRefused) {
    // Lengths whose low 32 bits are small: a length passed on to zlib or EVP
    // without the check would be truncated and quietly "succeed" on the
    // first few bytes. The buffers are small, so nothing past them is read.
    const bytes plain = php_text(200);
    const bytes stream = zlib_stream(plain);
    // The control: with its true length this stream inflates, so the refusals below come from the
    // length alone.
    ASSERT_TRUE(payload_inflate(stream.data(), stream.size()));
    // zlib counts input in 32 bits, where 4 GiB + n becomes n and 4 GiB becomes 0. EVP takes an
    // int, whose largest value is 2 GiB - 1, so 2 GiB is the first length that does not fit.
    const uint64_t four_gib = UINT64_C(1) << 32, two_gib = UINT64_C(1) << 31;
    EXPECT_FALSE(payload_inflate(stream.data(), four_gib + stream.size()));
    EXPECT_FALSE(payload_inflate(stream.data(), four_gib));
    EXPECT_FALSE(payload_deflate(plain.data(), four_gib + plain.size()));

    aes_key key;
    uint8_t iv[iv_size], tag[tag_size] = {};
    for (uint64_t len : {two_gib, four_gib + 16}) {
        EXPECT_FALSE(gcm_seal(plain.data(), len, key.data(), iv, tag)) << len;
        EXPECT_FALSE(gcm_open(plain.data(), len, key.data(), iv, tag)) << len;
    }
}

TEST(Concurrency, CallsShareNoState) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &failures] {
            aes_key key;
            key.data()[0] = static_cast<uint8_t>(t);
            for (int i = 0; i < 30; ++i) {
                // Sizes run from 1000 to 1000 + 997 * 29 = 29913 bytes. The seed t * 100 + i is
                // different for each thread and round, so plaintext leaking between calls would
                // show as a mismatch.
                const bytes plain = random_bytes(1000 + 997 * i, static_cast<uint32_t>(t * 100 + i));
                const byte_buffer f = encrypt_payload(plain.data(), plain.size(), 0, nullptr);
                const byte_buffer b = seal_blob(plain.data(), plain.size(), key.data());
                if (to_vec(decrypt_payload(f.data(), f.size(), nullptr)) != plain ||
                    to_vec(open_blob(b.data(), b.size(), key.data())) != plain) {
                    ++failures;
                }
            }
        });
    }
    // Joining first is required: the threads hold a reference to failures, and its final value is
    // known only after they end.
    for (auto &th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
}

// A bound on the plaintext stops an inflation bomb early and says why; a
// result within the bound is unaffected.
TEST(OutputLimit, StopsOversizedPlaintextAndReportsIt) {
    const std::string big(8u << 20, '\0');
    byte_buffer file = encrypt_payload(reinterpret_cast<const uint8_t *>(big.data()), big.size(), 1, "pw");
    ASSERT_TRUE(file);
    // 8 MiB of zeros must fit in under 64 KiB, which makes the file a real bomb: small on disk,
    // and its size gives no hint of the output.
    ASSERT_LT(file.size(), 64u << 10);

    output_limit tight;
    tight.max_bytes = 1u << 20;
    EXPECT_FALSE(decrypt_payload(file.data(), file.size(), "pw", nullptr, nullptr, &tight));
    EXPECT_TRUE(tight.exceeded);

    output_limit exact;
    // The bound is inclusive: output of exactly max_bytes passes, and one byte less, tested
    // further down, is refused.
    exact.max_bytes = big.size();
    byte_buffer plain = decrypt_payload(file.data(), file.size(), "pw", nullptr, nullptr, &exact);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain.size(), big.size());
    EXPECT_FALSE(exact.exceeded);

    // A failure for another reason is not reported as the limit.
    output_limit wrong;
    wrong.max_bytes = 1u << 20;
    // The tag fails before anything is inflated, so the bound is not reached although the
    // plaintext would exceed it.
    EXPECT_FALSE(decrypt_payload(file.data(), file.size(), "other", nullptr, nullptr, &wrong));
    EXPECT_FALSE(wrong.exceeded);

    output_limit short_by_one;
    short_by_one.max_bytes = big.size() - 1;
    EXPECT_FALSE(decrypt_payload(file.data(), file.size(), "pw", nullptr, nullptr, &short_by_one));
    EXPECT_TRUE(short_by_one.exceeded);

    uint8_t key[key_size] = {7};
    byte_buffer blob = seal_blob(reinterpret_cast<const uint8_t *>(big.data()), big.size(), key);
    ASSERT_TRUE(blob);
    output_limit blob_limit;
    // Far below the 8 MiB of plaintext, to check that open_blob applies the bound and sets the
    // flag as decrypt_payload does.
    blob_limit.max_bytes = 4096;
    EXPECT_FALSE(open_blob(blob.data(), blob.size(), key, &blob_limit));
    EXPECT_TRUE(blob_limit.exceeded);
}

// Whichever decoder finishes a stream, the reason for a refusal is the one
// zlib's decoder gives: a limit crossed before the damage is the limit, damage
// before the limit is damage, whatever the buffers tried on the way.
TEST(OutputLimit, TheReasonDependsOnWhereTheStreamBreaks) {
    const bytes plain(8u << 20, 0);
    const bytes stream = zlib_stream(plain);
    bytes bad_adler = stream;
    bad_adler.back() ^= 1;
    // Zeros compress evenly, so half the stream yields roughly 4 MiB. That lies between the two
    // limits used with it, 1 MiB and 8 MiB, so one row crosses the limit before the cut and the
    // other meets the cut first.
    const bytes cut(stream.begin(), stream.begin() + stream.size() / 2);
    struct Case {
        const char *name;
        const bytes &data;
        uint64_t limit;
        decrypt_failure why;
    };
    // With a limit one byte short, the last plaintext byte crosses it before the Adler-32 is
    // reached, so the same bad checksum is reported as the limit. With the full size allowed,
    // decoding gets as far as the checksum and reports damage.
    const Case cases[] = {
        {"whole, within the limit", stream, plain.size(), decrypt_failure::none},
        {"whole, one byte over", stream, plain.size() - 1, decrypt_failure::over_limit},
        {"wrong Adler-32, within the limit", bad_adler, plain.size(), decrypt_failure::damaged},
        {"wrong Adler-32, limit crossed first", bad_adler, plain.size() - 1, decrypt_failure::over_limit},
        {"cut, within the limit", cut, plain.size(), decrypt_failure::damaged},
        {"cut, limit crossed first", cut, 1u << 20, decrypt_failure::over_limit},
    };
    for (const auto &c : cases) {
        // The vector starts as 17 zeros, so the mode byte is already 0 for scramble and only the
        // magic and the version byte need filling in.
        bytes file(v3_header_size);
        std::memcpy(file.data(), magic_v3, magic_size);
        file[magic_size] = 3;
        file.insert(file.end(), c.data.begin(), c.data.end());
        // The pointer is taken after the insert, which may move the vector's storage. The length
        // is that of the possibly cut body, as the masks count from its own end.
        scramble(file.data() + v3_header_size, c.data.size());
        output_limit limit;
        limit.max_bytes = c.limit;
        decrypt_failure why;
        const byte_buffer out = decrypt_payload(file.data(), file.size(), nullptr, nullptr, nullptr, &limit, &why);
        EXPECT_EQ(why, c.why) << c.name;
        // The flag and the reason must agree in each row, so callers may test either one.
        EXPECT_EQ(limit.exceeded, c.why == decrypt_failure::over_limit) << c.name;
        EXPECT_EQ(static_cast<bool>(out), c.why == decrypt_failure::none) << c.name;
        if (out) {
            EXPECT_TRUE(to_vec(out) == plain) << c.name;
        }
    }
}

}  // namespace
