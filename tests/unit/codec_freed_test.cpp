// No copy of the plaintext is left in freed memory by the codec, zlib's own
// buffers included: this program links the freed-block scanner, which looks
// into every block any library of the process gives back to the C heap.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <zlib.h>

#include "codec/codec.h"
#include "faults/freed_scan.h"

using namespace zqvault;

namespace {

using bytes = std::vector<uint8_t>;

const char marker[] = "plaintext-marker:7d31c0f9a4";

// Compressible source text of n bytes holding the marker now and then and
// at its very end, so that every window over it (inflate's 32 KiB of the
// latest output, deflate's of the latest input) holds it too.
bytes plaintext(size_t n) {
    bytes out;
    for (unsigned i = 0; out.size() < n; ++i) {
        std::string line = "$row[" + std::to_string(i) + "] = format_item($items[" + std::to_string(i * 31 % 97) + "]);\n";
        if (i % 200 == 0) line += std::string("// ") + marker + "\n";
        out.insert(out.end(), line.begin(), line.end());
    }
    out.resize(n);
    std::memcpy(out.data() + n - sizeof marker, marker, sizeof marker);
    return out;
}

unsigned long freed_hits(const std::function<void()> &op) { return freed_hits_during(marker, op); }

// The plaintext the caller got back is right, and then wiped.
void expect_and_wipe(byte_buffer got, const bytes &plain) {
    ASSERT_TRUE(got);
    EXPECT_TRUE(got.size() == plain.size() && std::memcmp(got.data(), plain.data(), plain.size()) == 0);
    got.wipe();
}

}  // namespace

// The scanner sees zlib's frees: zlib's default allocator leaves its window
// behind with the plaintext in it.
TEST(FreedMemory, TheScannerSeesWhatZlibsDefaultAllocatorLeaves) {
    const bytes plain = plaintext(100000);
    bytes stream(compressBound(plain.size()));
    uLongf stream_len = stream.size();
    ASSERT_EQ(compress2(stream.data(), &stream_len, plain.data(), plain.size(), Z_DEFAULT_COMPRESSION), Z_OK);
    EXPECT_GT(freed_hits([&] {
                  z_stream zs{};
                  bytes out(plain.size());
                  ASSERT_EQ(inflateInit(&zs), Z_OK);
                  zs.next_in = stream.data();
                  zs.avail_in = static_cast<uInt>(stream_len);
                  for (size_t at = 0; at < out.size(); at += 4096) {
                      zs.next_out = out.data() + at;
                      zs.avail_out = 4096;
                      if (inflate(&zs, Z_NO_FLUSH) != Z_OK) break;
                  }
                  inflateEnd(&zs);
                  std::memset(out.data(), 0, out.size());
              }),
              0u);
}

// Every operation that handles plaintext, on success and on the failures
// that stop it half-way (the output limit, a stream cut short), and across
// the output buffer's growth.
TEST(FreedMemory, NoOperationLeavesPlaintextInFreedMemory) {
    const bytes small = plaintext(200000);
    const bytes large = plaintext(3 << 20);  // beyond the inflate output's first capacity
    uint8_t key[key_size];
    std::memset(key, 0x5a, sizeof key);

    // The encrypted forms hold no plaintext; they are made before scanning.
    byte_buffer stream = payload_deflate(small.data(), small.size());
    byte_buffer large_stream = payload_deflate(large.data(), large.size());
    byte_buffer scrambled = encrypt_payload(small.data(), small.size(), 0, nullptr);
    byte_buffer aes = encrypt_payload(small.data(), small.size(), 1, "pw");
    byte_buffer blob = seal_blob(large.data(), large.size(), key);
    ASSERT_TRUE(stream && large_stream && scrambled && aes && blob);

    const freed_case cases[] = {
        {"payload_deflate",
         [&] {
             byte_buffer s = payload_deflate(small.data(), small.size());
             ASSERT_TRUE(s);
             s.wipe();
         }},
        {"payload_inflate", [&] { expect_and_wipe(payload_inflate(stream.data(), stream.size()), small); }},
        {"payload_inflate past the first capacity",
         [&] { expect_and_wipe(payload_inflate(large_stream.data(), large_stream.size()), large); }},
        {"encrypt_payload, scramble mode",
         [&] { ASSERT_TRUE(encrypt_payload(small.data(), small.size(), 0, nullptr)); }},
        {"encrypt_payload, AES mode", [&] { ASSERT_TRUE(encrypt_payload(small.data(), small.size(), 1, "pw")); }},
        {"decrypt_payload, scramble mode",
         [&] { expect_and_wipe(decrypt_payload(scrambled.data(), scrambled.size(), nullptr), small); }},
        {"decrypt_payload, AES mode", [&] { expect_and_wipe(decrypt_payload(aes.data(), aes.size(), "pw"), small); }},
        {"seal_blob", [&] { ASSERT_TRUE(seal_blob(large.data(), large.size(), key)); }},
        {"open_blob", [&] { expect_and_wipe(open_blob(blob.data(), blob.size(), key), large); }},
        {"inflate stopped by the output limit",
         [&] {
             output_limit limit;
             limit.max_bytes = large.size() - 1;
             EXPECT_FALSE(payload_inflate(large_stream.data(), large_stream.size(), &limit));
             EXPECT_TRUE(limit.exceeded);
         }},
        {"a stream cut short",
         [&] { EXPECT_FALSE(payload_inflate(large_stream.data(), large_stream.size() - 64)); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(freed_hits(c.op), 0u);
    }
}
