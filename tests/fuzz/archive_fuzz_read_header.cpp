// read_header, and read_record at the offset it gives, on arbitrary bytes.
#include <cstring>

#include "archive/format.h"
#include "archive_fuzz_common.h"

using namespace zqvault;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!zqfuzz::write_input(data, size)) return 0;
    archive_file f = archive_file::open_existing(zqfuzz::scratch_path().c_str());
    uint8_t salt[salt_size];
    uint64_t index_offset = 0;
    key_derivation how = key_derivation::pbkdf2;
    if (read_header(f, salt, &index_offset, nullptr, &how) != 0) return 0;
    // Accepted: the header must say what it holds, and encode back to itself
    // apart from the three bytes after the version that nobody reads.
    uint8_t again[header_size];
    encode_header(again, salt, index_offset, how);
    if (std::memcmp(again, data, 9) != 0 || std::memcmp(again + 12, data + 12, 24) != 0) __builtin_trap();
    byte_buffer r = read_record(f, index_offset);
    if (r && (r.size() < 1 || r.size() > max_record_length || index_offset + 8 + r.size() > size)) __builtin_trap();
    return 0;
}
