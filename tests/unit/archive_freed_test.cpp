// No copy of an entry's plaintext is left in freed memory by the archive
// store: this program links the freed-block scanner, which looks into every
// block any library of the process gives back to the C heap.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include <openssl/crypto.h>

#include "archive_test_util.h"
#include "faults/freed_scan.h"

using namespace zqvault;
using namespace zqtest;

namespace {

const char marker[] = "entry-marker:51e8b27cd0";

// Entry contents of n bytes holding the marker now and then and at the end.
std::string entry_text(size_t n) {
    std::string out;
    for (unsigned i = 0; out.size() < n; ++i) {
        out += "<p>row " + std::to_string(i) + " of the page</p>\n";
        if (i % 300 == 0) out += std::string("<!-- ") + marker + " -->\n";
    }
    out.resize(n - sizeof marker);
    out += marker;
    return out;
}

unsigned long freed_hits(const std::function<void()> &op) { return freed_hits_during(marker, op); }

struct ArchiveFreedMemory : ::testing::Test, fresh_archive {};

}  // namespace

// Writing entries, reading them back (the caller wipes what it got, as every
// caller does) and compacting, which reads and seals every live entry again.
TEST_F(ArchiveFreedMemory, PutReadAndCompactLeaveNoPlaintextInFreedMemory) {
    const std::string small = entry_text(50000), large = entry_text(1 << 20);
    archive_ptr a = fresh();
    ASSERT_TRUE(a);

    const freed_case cases[] = {
        {"put and flush",
         [&] {
             ASSERT_EQ(put(a.get(), "small.html", small), 0);
             ASSERT_EQ(put(a.get(), "large.html", large), 0);
             ASSERT_EQ(put(a.get(), "old.html", small), 0);
             ASSERT_EQ(archive_flush(a.get()), 0);
         }},
        {"read",
         [&] {
             for (const char *name : {"small.html", "large.html"}) {
                 byte_buffer got = archive_read(a.get(), name);
                 ASSERT_TRUE(got);
                 EXPECT_EQ(got.size(), std::string(name) == "small.html" ? small.size() : large.size());
                 got.wipe();
             }
         }},
        {"read over the limit",
         [&] {
             output_limit limit;
             limit.max_bytes = large.size() / 2;
             EXPECT_FALSE(archive_read(a.get(), "large.html", &limit));
         }},
        {"delete and compact",
         [&] {
             ASSERT_EQ(archive_delete(a.get(), "old.html"), 0);
             ASSERT_EQ(archive_flush(a.get()), 0);
             ASSERT_EQ(archive_compact(a.get()), 0);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(freed_hits(c.op), 0u);
    }
    EXPECT_EQ(listing(a.get()).size(), 2u);
}

// A rekey leaves no password in freed memory: the handle's copy of the old
// one is wiped when it takes on the new one, and the copies of the new one
// (the caller's, the new file's handle, the handle's own) when they go. The
// codec's key derivation is used as it is (no memo, which keeps passwords in
// plain strings).
TEST(ArchiveFreedPasswords, RekeyLeavesNoPasswordInFreedMemory) {
    scratch_dir dir;
    const std::string path = dir.file("rekey.zq");
    const std::string old_pw = "old-password:9a41c7e2b0", new_pw = "new-password:3f08d5a6e1",
                      third_pw = "third-password:c0e7b5a913";
    archive_close(archive_create(path.c_str(), old_pw.c_str()));
    archive_ptr a(archive_open(path.c_str(), old_pw.c_str()));
    ASSERT_TRUE(a);
    ASSERT_EQ(put(a.get(), "page.html", entry_text(20000)), 0);
    ASSERT_EQ(archive_flush(a.get()), 0);

    const struct {
        const char *what;
        const std::string &marker;
        std::function<void()> op;
    } cases[] = {
        {"the old password, at a rekey", old_pw, [&] { ASSERT_EQ(archive_rekey(a.get(), new_pw.c_str()), 0); }},
        {"the password rekeyed to", third_pw,
         [&] {
             std::string given = third_pw;  // the caller's copy is the caller's to wipe
             ASSERT_EQ(archive_rekey(a.get(), given.c_str()), 0);
             OPENSSL_cleanse(given.data(), given.size());
         }},
        {"the password at the close", third_pw, [&] { a.reset(); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        freed_scan_arm(c.marker.data(), c.marker.size());
        c.op();
        EXPECT_EQ(freed_scan_hits(), 0u);
        freed_scan_arm(nullptr, 0);
    }
    a.reset(archive_open(path.c_str(), third_pw.c_str()));
    ASSERT_TRUE(a);
    EXPECT_EQ(read(a.get(), "page.html"), entry_text(20000));
}
