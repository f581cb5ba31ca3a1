// The archive file's bytes: header, records and index.
#include <gtest/gtest.h>
#include <zlib.h>

#include "archive/format.h"
#include "archive_test_util.h"

using namespace zqvault;
using namespace zqtest;

namespace {

archive_file open_file(const std::string &path) { return archive_file::open_existing(path.c_str()); }

// Builds a header in memory with encode_header, so that a test can damage it before it reaches a
// file.
bytes header_bytes(const uint8_t salt[16], uint64_t index_offset) {
    bytes h(header_size);
    encode_header(h.data(), salt, index_offset);
    return h;
}

// Recomputes the CRC-32 of bytes 0..35 and stores it at 36..39, low byte first. After an edit this
// keeps the checksum valid, so a refusal must come from the edited field itself.
void fix_crc(bytes &h) {
    uint32_t crc = static_cast<uint32_t>(crc32(0L, h.data(), 36));
    put_le(h.data() + 36, crc, 4);
}

// Goes through a real file, because read_header works on an open archive_file. The salt it reads
// back is dropped; a caller that wants the index offset passes off.
int read_header_of(const std::string &path, const bytes &h, uint64_t *off = nullptr) {
    write_file(path, h);
    archive_file f = open_file(path);
    uint8_t salt[16];
    uint64_t o = 0;
    int r = read_header(f, salt, &o);
    if (off) *off = o;
    return r;
}

}  // namespace

TEST(ArchiveFormat, FreshArchiveIsHeaderPlusOneEmptyIndexRecord) {
    fast_keys fk;
    scratch_dir d;
    std::string p = d.file("a.zq");
    archive_close(archive_create(p.c_str(), password));
    bytes f = read_file(p);
    // 40 header bytes plus the 8-byte record length; the fixed offsets read below depend on this,
    // so the test stops here if it fails.
    ASSERT_GT(f.size(), 48u);

    EXPECT_EQ(0, std::memcmp(f.data(), "ZQARC001", 8));
    EXPECT_EQ((bytes{3, 0, 0, 0}), bytes(f.begin() + 8, f.begin() + 12));
    // The index directly follows the header: 8 bytes of magic, 4 for the version, 16 of salt, 8
    // for this offset and 4 of CRC make 40.
    EXPECT_EQ(40u, get_le(f.data() + 28, 8));
    EXPECT_EQ(static_cast<uint32_t>(crc32(0L, f.data(), 36)), get_le(f.data() + 36, 4));
    // Exactly one record, at 40, running to the end of the file.
    uint64_t n = get_le(f.data() + 40, 8);
    EXPECT_EQ(f.size(), 48 + n);

    uint8_t key[32];
    // The key comes from the password and the salt stored at bytes 12..27, so the index is opened
    // from the file's bytes alone, without a handle.
    ASSERT_EQ(0, derive_key(password, f.data() + 12, key));
    byte_buffer plain = open_blob(f.data() + 48, n, key);
    ASSERT_TRUE(plain);
    // The plaintext of an empty index is its 4-byte entry count, zero, and nothing else.
    EXPECT_EQ((bytes{0, 0, 0, 0}), bytes(plain.data(), plain.data() + plain.size()));
}

TEST(ArchiveFormat, HeaderChecks) {
    scratch_dir d;
    std::string p = d.file("h");
    uint8_t salt[16];
    for (int i = 0; i < 16; i++) salt[i] = static_cast<uint8_t>(i * 7 + 1);
    bytes good = header_bytes(salt, 0x0102030405060708ull);

    uint64_t off = 0;
    ASSERT_EQ(0, read_header_of(p, good, &off));
    EXPECT_EQ(0x0102030405060708ull, off);

    // Every byte the CRC covers matters, and so does the CRC itself.
    for (size_t i = 0; i < header_size; i++) {
        bytes h = good;
        h[i] ^= 0x20;
        EXPECT_EQ(-1, read_header_of(p, h)) << "byte " << i;
    }
    // Bytes 9..11 are not the version: with a matching CRC they pass.
    bytes spare = good;
    spare[9] = 1, spare[10] = 2, spare[11] = 0xff;
    fix_crc(spare);
    EXPECT_EQ(0, read_header_of(p, spare));

    struct {
        const char *what;
        void (*edit)(bytes &);
    } refused[] = {
        {"lower-case magic", [](bytes &h) { std::memcpy(h.data(), "zqarc001", 8); }},
        {"version 5", [](bytes &h) { h[8] = 5; }},
        {"version 2", [](bytes &h) { h[8] = 2; }},
    };
    for (auto &c : refused) {
        bytes h = good;
        c.edit(h);
        fix_crc(h);
        EXPECT_EQ(-1, read_header_of(p, h)) << c.what;
    }
    EXPECT_EQ(-1, read_header_of(p, bytes(good.begin(), good.begin() + 39))) << "short file";
}

TEST(ArchiveFormat, RecordLengthLimits) {
    scratch_dir d;
    std::string p = d.file("r");
    // Writes 40 filler bytes where the header would be, a length field of n, then data_bytes bytes
    // of 0xab. The two numbers are separate so that the length can disagree with what is there. No
    // valid header is needed, as read_record is given the offset directly.
    auto file_with_length_field = [&](uint64_t n, uint64_t data_bytes) {
        bytes b(40 + 8 + data_bytes, 0xab);
        put_le(b.data() + 40, n, 8);
        write_file(p, b);
    };

    struct {
        uint64_t n, present;
        bool ok;
    } cases[] = {
        {0, 0, false},
        {1, 1, true},
        {100, 99, false},  // runs past the end of the file
        {100, 200, true},  // trailing bytes belong to later records
        {max_record_length + 1, 16, false},
    };
    for (auto &c : cases) {
        file_with_length_field(c.n, c.present);
        archive_file f = open_file(p);
        byte_buffer r = read_record(f, 40);
        EXPECT_EQ(c.ok, static_cast<bool>(r)) << "N=" << c.n;
        if (r) {
            // With a length of 100 and 200 bytes present the result has 100 bytes: the length
            // field decides, not the end of the file.
            EXPECT_EQ(c.n, r.size());
            EXPECT_EQ(0xab, r.data()[c.n - 1]);
        }
    }

    // The largest record, with every byte present (a sparse file).
    file_with_length_field(max_record_length, 0);
    // Extending the file with truncate supplies the record's bytes as zeros without writing them;
    // 48 is the header plus the length field.
    ASSERT_EQ(0, truncate(p.c_str(), static_cast<off_t>(48 + max_record_length)));
    {
        archive_file f = open_file(p);
        byte_buffer r = read_record(f, 40);
        ASSERT_TRUE(r);
        EXPECT_EQ(max_record_length, r.size());
    }

    // Offsets at 2^31 and above are never read, even when the bytes exist.
    {
        write_file(p, {});
        ASSERT_EQ(0, truncate(p.c_str(), static_cast<off_t>(max_read_offset + 16)));
        archive_file f = open_file(p);
        uint8_t one[8];
        put_le(one, 1, 8);
        // This length field takes 8 bytes and its one data byte is the last before
        // max_read_offset. The record at max_read_offset itself needs 9 bytes and the file has 16
        // there, so its refusal can only be due to the offset.
        ASSERT_EQ(0, f.write_at(max_read_offset - 9, one, 8));
        ASSERT_EQ(0, f.write_at(max_read_offset, one, 8));
        EXPECT_TRUE(read_record(f, max_read_offset - 9));
        EXPECT_FALSE(read_record(f, max_read_offset));
    }
}

TEST(ArchiveFormat, AppendStopsAtTwoGigabytes) {
    scratch_dir d;
    std::string p = d.file("big");
    write_file(p, {});
    const uint8_t data[3] = {1, 2, 3};

    // End exactly at 2^31 - 1: still allowed, and the record may run past.
    ASSERT_EQ(0, truncate(p.c_str(), static_cast<off_t>(max_append_position)));
    {
        archive_file f = open_file(p);
        uint64_t off = 0;
        ASSERT_EQ(0, append_record(f, data, 3, &off));
        EXPECT_EQ(max_append_position, off);
        // 8 bytes of length and 3 of data make the 11 added; the limit applies to where a record
        // starts, not to where it ends.
        EXPECT_EQ(static_cast<int64_t>(max_append_position + 11), f.size());
    }
    // One byte further: refused, nothing written.
    ASSERT_EQ(0, truncate(p.c_str(), static_cast<off_t>(max_append_position + 1)));
    {
        archive_file f = open_file(p);
        uint64_t off = 0;
        EXPECT_EQ(-1, append_record(f, data, 3, &off));
        EXPECT_EQ(static_cast<int64_t>(max_append_position + 1), f.size());
    }
}

TEST(ArchiveFormat, SerializeLayout) {
    byte_buffer empty = serialize_index(nullptr);
    ASSERT_TRUE(empty);
    EXPECT_EQ((bytes{0, 0, 0, 0}), bytes(empty.data(), empty.data() + empty.size()));

    // Built before 'a', which links to it. The values have distinct bytes, a set top bit in the
    // flags and a negative time, so wrong widths, order or sign handling would show.
    zqarc_entry bc{"bc", 0x1122334455667788ull, 0x80000001u, -2, 9, nullptr};
    zqarc_entry a{"a", 40, 0, 1700000000, 5, &bc};
    byte_buffer two = serialize_index(&a);
    // 4 for the count, then for each entry 2 for the name length, the name, and 28 for offset,
    // flags, mtime and size: 4 + (2+1+28) + (2+2+28) = 67.
    ASSERT_EQ(67u, two.size());
    const uint8_t *p = two.data();
    EXPECT_EQ(2u, get_le(p, 4));
    // Second description: starts after the 4-byte count and 31 bytes of 'a'.
    const uint8_t *q = p + 4 + 31;
    EXPECT_EQ(2u, get_le(q, 2));
    EXPECT_EQ(0, std::memcmp(q + 2, "bc", 2));
    EXPECT_EQ(0x1122334455667788ull, get_le(q + 4, 8));
    EXPECT_EQ(0x80000001u, get_le(q + 12, 4));
    // A negative time is stored in two's complement, so -2 reads back as 2^64 - 2.
    EXPECT_EQ(static_cast<uint64_t>(int64_t(-2)), get_le(q + 16, 8));
    EXPECT_EQ(9u, get_le(q + 24, 8));
    // Byte order is fixed, not the host's: the low byte comes first.
    EXPECT_EQ(0x88, q[4]);

    // The name length has 2 bytes and ends at 65535; one byte more makes the whole serialization
    // fail rather than cut the name.
    zqarc_entry too_long{std::string(65536, 'x'), 40, 0, 0, 1, nullptr};
    EXPECT_FALSE(serialize_index(&too_long));
}

TEST(ArchiveFormat, ParseRoundTripAndRefusals) {
    entry_list src;
    auto add = [&](std::string n, uint64_t off, uint32_t flags, int64_t mt, uint64_t sz) {
        src.push_back(std::make_unique<zqarc_entry>(zqarc_entry{std::move(n), off, flags, mt, sz, nullptr}));
    };
    add("docs/readme", 48, 0, 1, 10);
    add("gone", 99, 1, -5, 7);
    add("", 0, 0xfffffffe, INT64_MIN, 0);
    // The longest name with the extremes of the 64-bit fields; parsing does not judge whether such
    // an offset or size is plausible.
    add(std::string(65535, 'n'), 1ull << 40, 0x10, INT64_MAX, UINT64_MAX);
    add("docs/readme", 77, 2, 2, 2);  // repeated name, as a foreign file may hold
    byte_buffer s = serialize_index(src.first());
    ASSERT_TRUE(s);

    entry_list back;
    ASSERT_EQ(0, parse_index(s.data(), s.size(), &back));
    const zqarc_entry *x = src.first(), *y = back.first();
    for (; x && y; x = x->next, y = y->next) {
        EXPECT_EQ(x->name, y->name);
        EXPECT_EQ(x->offset, y->offset);
        EXPECT_EQ(x->flags, y->flags);
        EXPECT_EQ(x->mtime, y->mtime);
        EXPECT_EQ(x->size, y->size);
    }
    // Both lists must end together, or the loop above would have passed with entries missing from
    // one of them.
    EXPECT_FALSE(x);
    EXPECT_FALSE(y);
    // The first of a repeated name wins, also for the live-only lookup.
    EXPECT_EQ(48u, back.find("docs/readme")->offset);
    // With the first copy marked deleted, the live-only lookup has to go on to the second, at
    // offset 77.
    back.find("docs/readme")->flags |= entry_deleted;
    ASSERT_NE(nullptr, back.find_live("docs/readme"));
    EXPECT_EQ(77u, back.find_live("docs/readme")->offset);
    EXPECT_EQ(nullptr, back.find_live("gone"));

    // Trailing bytes are ignored.
    bytes more(s.data(), s.data() + s.size());
    more.insert(more.end(), {9, 9, 9});
    entry_list trailing;
    ASSERT_EQ(0, parse_index(more.data(), more.size(), &trailing));
    EXPECT_EQ(5u, trailing.size());

    // Every cut inside the descriptions is refused, and builds nothing.
    for (uint64_t len = 0; len < s.size(); len++) {
        entry_list out;
        // An entry already in the list shows that a failed parse leaves the caller's list as it
        // was, even when the cut comes after several complete descriptions.
        out.push_back(std::make_unique<zqarc_entry>(zqarc_entry{"keep", 0, 0, 0, 0, nullptr}));
        EXPECT_EQ(-1, parse_index(s.data(), len, &out)) << len;
        ASSERT_EQ(1u, out.size());
        EXPECT_EQ("keep", out.first()->name);
    }

    entry_list none;
    const uint8_t zero[4] = {0, 0, 0, 0};
    ASSERT_EQ(0, parse_index(zero, 4, &none));
    EXPECT_EQ(nullptr, none.first());
}

TEST(ArchiveFormat, NulInsideStoredNameEndsTheName) {
    bytes idx = {1, 0, 0, 0, 3, 0, 'a', 0, 'b'};
    // The 28 zero bytes are the offset, flags, mtime and size that must follow the 3-byte name for
    // the description to be complete.
    idx.resize(idx.size() + 28, 0);
    entry_list out;
    ASSERT_EQ(0, parse_index(idx.data(), idx.size(), &out));
    EXPECT_EQ(std::string("a"), out.first()->name);
    // Written back it is the name the rest of the system saw.
    EXPECT_EQ(4u + 31u, serialize_index(out.first()).size());
}

// An archive made under a machine key line is version 4, its key one HKDF of
// the key with the archive's own info string; the version, not the text of
// what opens it, picks the derivation.
TEST(ArchiveFormat, AMachineKeyMakesVersionFourWithAnHkdfKey) {
    fast_keys fk;
    scratch_dir d;
    const std::string p = d.file("k.zq");
    const char *key_line = "zqvault-key1:ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";
    {
        archive_ptr a(archive_create(p.c_str(), key_line));
        ASSERT_TRUE(a);
        ASSERT_EQ(0, put(a.get(), "x.php", "<?php echo 1;"));
        ASSERT_EQ(0, archive_flush(a.get()));
    }
    bytes f = read_file(p);
    EXPECT_EQ((bytes{4, 0, 0, 0}), bytes(f.begin() + 8, f.begin() + 12));
    const uint64_t index_at = get_le(f.data() + 28, 8);
    const uint64_t n = get_le(f.data() + index_at, 8);
    uint8_t key[32];
    ASSERT_EQ(0, derive_key_as(key_derivation::hkdf, key_purpose::file, key_line, f.data() + 12, key));
    EXPECT_FALSE(open_blob(f.data() + index_at + 8, n, key)) << "an archive key is not a file key";
    ASSERT_EQ(0, derive_key_as(key_derivation::hkdf, key_purpose::archive, key_line, f.data() + 12, key));
    EXPECT_TRUE(open_blob(f.data() + index_at + 8, n, key));

    archive_error why = archive_error::none;
    archive_ptr opened(archive_open(p.c_str(), key_line, &why));
    ASSERT_TRUE(opened);
    EXPECT_EQ("<?php echo 1;", read(opened.get(), "x.php"));
    opened.reset();
    EXPECT_FALSE(archive_open(p.c_str(), password, &why));
    EXPECT_EQ(archive_error::not_authentic, why) << "a password is no key: as a wrong password";

    // Recorded as version 3 (CRC fixed), the key line is only a password.
    bytes v3 = f;
    v3[8] = 3;
    fix_crc(v3);
    write_file(p, v3);
    EXPECT_FALSE(archive_open(p.c_str(), key_line, &why));
    EXPECT_EQ(archive_error::not_authentic, why);
}

// Rotation: rekey moves an archive from a password to a key and back, and
// the version follows what the new file is made under.
TEST(ArchiveFormat, RekeyMovesBetweenAPasswordAndAKey) {
    fast_keys fk;
    scratch_dir d;
    const std::string p = d.file("r.zq");
    const char *key_line = "zqvault-key1:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    archive_ptr a(archive_create(p.c_str(), password));
    ASSERT_TRUE(a);
    ASSERT_EQ(0, put(a.get(), "e", "entry"));
    ASSERT_EQ(0, archive_flush(a.get()));
    EXPECT_EQ(3, read_file(p)[8]);
    ASSERT_EQ(0, archive_rekey(a.get(), key_line));
    EXPECT_EQ(4, read_file(p)[8]);
    EXPECT_EQ("entry", read(a.get(), "e"));
    ASSERT_EQ(0, put(a.get(), "f", "after"));
    ASSERT_EQ(0, archive_flush(a.get()));
    {
        archive_ptr b(archive_open(p.c_str(), key_line));
        ASSERT_TRUE(b);
        EXPECT_EQ("after", read(b.get(), "f"));
        EXPECT_FALSE(archive_open(p.c_str(), password));
    }
    ASSERT_EQ(0, archive_rekey(a.get(), "back to a password"));
    EXPECT_EQ(3, read_file(p)[8]);
    archive_ptr c(archive_open(p.c_str(), "back to a password"));
    ASSERT_TRUE(c);
    EXPECT_EQ("entry", read(c.get(), "e"));
}
