// Byte layout of an archive file and the six operations on its pieces.
//
//   header (40 bytes, offset 0)
//     0  "ZQARC001"        8  version (u32, 3)   12 salt (16)
//     28 index offset (u64)                      36 CRC-32 of bytes 0..35
//   records from offset 40: u64 length N, then N bytes (one sealed blob)
//   index plaintext: u32 count, then per entry
//     u16 L | name (L) | u64 offset | u32 flags | i64 mtime | u64 size
//
// All integers little-endian, written and read byte by byte. The file only
// grows; the header is the one place that is rewritten, and rewriting it is
// what commits a new index.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "archive/archive.h"
#include "archive/file_io.h"
#include "codec/buffer.h"
#include "codec/codec.h"

namespace zqvault {

constexpr char archive_magic[] = "ZQARC001";
constexpr size_t archive_magic_size = 8;
constexpr size_t header_size = 40;
constexpr uint32_t archive_format_version = 3;
constexpr uint64_t max_record_length = uint64_t(1) << 30;
// Positions are kept within signed 32 bits: a record may start at or below
// this end of file (and run past it), and no offset beyond it is read.
constexpr uint64_t max_append_position = 0x7fffffffu;
constexpr uint64_t max_read_offset = uint64_t(1) << 31;
constexpr size_t max_name_length = 65535;
constexpr uint64_t max_entry_count = 0xffffffffu;
constexpr size_t entry_fixed_size = 30;

// Owner of an entry list. The entries stay linked through `next` in list
// order; beside the links a hash from name to the first entry of that name
// (in list order) keeps lookups O(1). Names are only unique in lists this
// system built; a list read from a file may repeat one, and lookups then
// still answer with the first match in list order.
//
// A second hash counts, for every directory (each prefix of a name that a
// "/" follows), the live entries below it, so that a directory test or a
// miss never walks the list. The deleted bit of a linked entry must
// therefore only change through set_deleted.
class entry_list {
public:
    entry_list() = default;
    entry_list(const entry_list &) = delete;
    entry_list &operator=(const entry_list &) = delete;
    entry_list(entry_list &&) noexcept = default;
    entry_list &operator=(entry_list &&) noexcept = default;

    zqarc_entry *first() const { return head_; }
    size_t size() const { return owned_.size(); }
    bool empty() const { return owned_.empty(); }

    // First entry of that name, deleted or not.
    zqarc_entry *find(std::string_view name) const;
    // First entry of that name whose deleted bit is clear.
    zqarc_entry *find_live(std::string_view name) const;

    // Some live entry's name is longer than `dir`, begins with it and has a
    // "/" right after it.
    bool is_directory(std::string_view dir) const { return live_below_.count(dir) != 0; }

    zqarc_entry *push_front(std::unique_ptr<zqarc_entry> e);
    zqarc_entry *push_back(std::unique_ptr<zqarc_entry> e);
    // Sets or clears the deleted bit of an entry of this list.
    void set_deleted(zqarc_entry *e, bool deleted);
    void clear();

private:
    zqarc_entry *link(std::unique_ptr<zqarc_entry> e, bool at_front);
    void remember(zqarc_entry *e, bool at_front);
    // Adds one live entry to the counts of the directories above it (+1),
    // or takes it away (-1, which cannot fail). Adding counts either every
    // directory or, when memory runs out, none before it throws.
    void count_below(const std::string &name, int delta);

    zqarc_entry *head_ = nullptr;
    zqarc_entry *tail_ = nullptr;
    std::vector<std::unique_ptr<zqarc_entry>> owned_;
    // Keys view the entries' own names, which never change once linked.
    std::unordered_map<std::string_view, zqarc_entry *> first_of_;
    // Keys view a prefix of the name of the entry that first added them;
    // an entry stays owned until clear(), so the view outlives the count.
    std::unordered_map<std::string_view, size_t> live_below_;
    bool has_duplicates_ = false;
};

// The 40 header bytes for a salt and an index offset, and their parse; the
// parse checks magic, byte 8 and the CRC.
void encode_header(uint8_t out[header_size], const uint8_t salt[salt_size], uint64_t index_offset);
int decode_header(const uint8_t in[header_size], uint8_t salt[salt_size], uint64_t *index_offset);

int write_header(archive_file &f, const uint8_t salt[salt_size], uint64_t index_offset);
// -1 with `why` (when given) not_archive for a file that does not begin with
// the magic, damaged for a header cut short or refused, io_failed for a
// failed read.
int read_header(archive_file &f, uint8_t salt[salt_size], uint64_t *index_offset, archive_error *why = nullptr);
int append_record(archive_file &f, const uint8_t *data, uint64_t length, uint64_t *offset);
byte_buffer read_record(archive_file &f, uint64_t offset);
byte_buffer serialize_index(const zqarc_entry *first);
int parse_index(const uint8_t *bytes, uint64_t length, entry_list *out);

// Little-endian helpers shared with the handle code.
inline void put_le(uint8_t *p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint64_t get_le(const uint8_t *p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

}  // namespace zqvault
