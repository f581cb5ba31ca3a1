// libFuzzer target: the codec's inflate (libdeflate, zlib for what it does
// not finish) against zlib's streaming inflate alone, under the same bound on
// the plaintext. Every stream zlib decodes gives the same bytes; every stream
// the codec refuses, zlib refuses for the same reason. The one difference
// allowed: libdeflate is laxer than zlib about code tables no encoder writes
// (length symbols 286 and 287, distance symbols 30 and 31, more than 286 or
// 30 code lengths, a run of lengths past the end of the table, a one-symbol
// incomplete code), so it decodes some such hand-made streams that zlib calls
// damaged; those must then give exactly libdeflate's bytes, within the bound,
// and their count is printed at each power of two. Run bounded with
// tests/fuzz/run.sh SECONDS codec_fuzz_inflate_differential.
//
// Input: two bytes that choose the bound (high bit of the first set: none;
// else 0 to 32767 bytes), then a zlib stream. Random streams almost never
// carry the right Adler-32, so each input is also tried with its checksum
// put right (its deflate data decoded leniently, the trailer rewritten):
// that is what lets the fuzzer reach streams both decoders finish.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <libdeflate.h>
#include <zlib.h>

#include "codec/codec.h"

namespace {

using namespace zqvault;

constexpr size_t scratch_size = 64u << 20;

struct verdict {
    decrypt_failure why = decrypt_failure::none;
    std::vector<uint8_t> bytes;
};

// zlib alone, as the codec always inflated: chunks of inflate_chunk; a bound
// crossed by what inflate produced wins over the error that stopped it.
verdict zlib_reference(const uint8_t *stream, size_t length, uint64_t bound) {
    verdict v;
    z_stream zs{};
    zs.next_in = const_cast<uint8_t *>(stream);
    zs.avail_in = static_cast<uInt>(length);
    if (inflateInit(&zs) != Z_OK) std::abort();
    std::vector<uint8_t> chunk(inflate_chunk);
    for (;;) {
        zs.next_out = chunk.data();
        zs.avail_out = static_cast<uInt>(chunk.size());
        const int rc = inflate(&zs, Z_NO_FLUSH);
        const size_t got = chunk.size() - zs.avail_out;
        v.bytes.insert(v.bytes.end(), chunk.data(), chunk.data() + got);
        if (v.bytes.size() > bound) {
            v.why = decrypt_failure::over_limit;
            break;
        }
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK) {
            v.why = decrypt_failure::damaged;
            break;
        }
    }
    inflateEnd(&zs);
    if (v.why != decrypt_failure::none) v.bytes.clear();
    return v;
}

[[noreturn]] void differ(const char *what, const verdict &ref, const verdict &got) {
    std::fprintf(stderr, "inflate differs (%s): zlib %s, %zu bytes; codec %s, %zu bytes\n", what,
                 decrypt_failure_text(ref.why), ref.bytes.size(), decrypt_failure_text(got.why), got.bytes.size());
    std::abort();
}

// Room for whatever the fuzzer's inputs decode to (deflate expands at most
// 1032 times), allocated once: filling a fresh buffer per input would be
// most of the target's time.
uint8_t *scratch() {
    static uint8_t *room = new uint8_t[scratch_size];
    return room;
}

// libdeflate's whole decoding of a zlib stream.
bool libdeflate_decode(const uint8_t *stream, size_t length, std::vector<uint8_t> &out) {
    libdeflate_decompressor *d = libdeflate_alloc_decompressor();
    if (!d) std::abort();
    size_t produced = 0;
    const bool ok = libdeflate_zlib_decompress_ex(d, stream, length, scratch(), scratch_size, nullptr, &produced) ==
                    LIBDEFLATE_SUCCESS;
    libdeflate_free_decompressor(d);
    out.assign(scratch(), scratch() + (ok ? produced : 0));
    return ok;
}

unsigned long lax_streams = 0;

void lax(const uint8_t *stream, size_t length, bool bounded, uint64_t bound, const verdict &got) {
    std::vector<uint8_t> own;
    if (!libdeflate_decode(stream, length, own)) differ("neither decoder's bytes", verdict{}, got);
    if (own != got.bytes) differ("not libdeflate's bytes", verdict{decrypt_failure::none, own}, got);
    if (bounded && got.bytes.size() > bound) differ("beyond the bound", verdict{}, got);
    const unsigned long n = ++lax_streams;
    if ((n & (n - 1)) == 0) {
        std::fprintf(stderr, "streams zlib refuses that libdeflate decodes: %lu\n", n);
    }
}

void compare(const uint8_t *stream, size_t length, bool bounded, uint64_t bound) {
    const verdict ref = zlib_reference(stream, length, bounded ? bound : UINT64_MAX);

    // The reason comes out of decrypt_payload: the stream as a scramble-mode file.
    std::vector<uint8_t> file(v3_header_size + length);
    std::memcpy(file.data(), magic_v3, magic_size);
    file[magic_size] = 3;
    std::memcpy(file.data() + v3_header_size, stream, length);
    scramble(file.data() + v3_header_size, length);
    output_limit limit{bound};
    verdict got;
    const byte_buffer plain =
        decrypt_payload(file.data(), file.size(), nullptr, nullptr, nullptr, bounded ? &limit : nullptr, &got.why);
    if (plain) got.bytes.assign(plain.data(), plain.data() + plain.size());
    if (got.why == decrypt_failure::none && ref.why == decrypt_failure::damaged) {
        lax(stream, length, bounded, bound, got);
        return;
    }
    if (got.why != ref.why) differ("reason", ref, got);
    if (got.bytes != ref.bytes) differ("bytes", ref, got);
    if (bounded && limit.exceeded != (ref.why == decrypt_failure::over_limit)) differ("exceeded flag", ref, got);

    // payload_inflate is the same decoder without the file around it.
    output_limit direct_limit{bound};
    const byte_buffer direct = payload_inflate(stream, length, bounded ? &direct_limit : nullptr);
    verdict d;
    d.why = direct ? decrypt_failure::none : ref.why;
    if (direct) d.bytes.assign(direct.data(), direct.data() + direct.size());
    if (static_cast<bool>(direct) != (ref.why == decrypt_failure::none) || d.bytes != ref.bytes) {
        differ("payload_inflate", ref, d);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) return 0;
    const bool bounded = !(data[0] & 0x80);
    const uint64_t bound = (static_cast<uint64_t>(data[0] & 0x7f) << 8) | data[1];
    const uint8_t *stream = data + 2;
    const size_t length = size - 2;
    compare(stream, length, bounded, bound);

    // The same deflate data behind a valid header, with the Adler-32 of what
    // it decodes to, then whatever followed it.
    if (length < 2) return 0;
    libdeflate_decompressor *lenient = libdeflate_alloc_decompressor();
    if (!lenient) std::abort();
    size_t used = 0, produced = 0;
    const libdeflate_result rc = libdeflate_deflate_decompress_ex(lenient, stream + 2, length - 2, scratch(),
                                                                  scratch_size, &used, &produced);
    libdeflate_free_decompressor(lenient);
    if (rc != LIBDEFLATE_SUCCESS) return 0;
    std::vector<uint8_t> fixed{0x78, 0x9c};
    fixed.insert(fixed.end(), stream + 2, stream + 2 + used);
    const uLong sum = adler32(adler32(0, nullptr, 0), scratch(), static_cast<uInt>(produced));
    for (int shift = 24; shift >= 0; shift -= 8) fixed.push_back(static_cast<uint8_t>(sum >> shift));
    fixed.insert(fixed.end(), stream + 2 + used, stream + length);
    compare(fixed.data(), fixed.size(), bounded, bound);
    return 0;
}
