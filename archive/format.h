// Byte layout of an archive file and the six operations on its pieces.
//
//   header (40 bytes, offset 0)
//     0  "ZQARC001"        8  version (u32, 3 or 4)   12 salt (16)
//     28 index offset (u64)                           36 CRC-32 of bytes 0..35
//   The version (byte 8; bytes 9..11 are covered by the CRC alone) also says
//   how the archive key comes from what opens the archive, over the salt:
//     3  PBKDF2 of a password (codec.h's key_derivation pbkdf2)
//     4  HKDF of a machine key (hkdf, info "zqvault archive key")
//   Every archive made before machine keys is version 3, and a module from
//   before them refuses version 4 as a damaged header.
//   records from offset 40: u64 length N, then N bytes (one sealed blob)
//   index plaintext: u32 count, then per entry
//     u16 L | name (L) | u64 offset | u32 flags | i64 mtime | u64 size
//
// All integers little-endian, written and read byte by byte. The file only
// grows; the header is the one place that is rewritten, and rewriting it is
// what commits a new index.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "archive/file_io.h"
#include "codec/buffer.h"
#include "codec/codec.h"

namespace zqvault {

constexpr char archive_magic[] = "ZQARC001";
constexpr size_t archive_magic_size = 8;
constexpr size_t header_size = 40;
constexpr uint32_t archive_format_version = 3;  // the PBKDF2 version; see above
constexpr uint32_t archive_machine_key_version = 4;
constexpr uint64_t max_record_length = uint64_t(1) << 30;
// Positions are kept within signed 32 bits: a record may start at or below
// this end of file (and run past it), and no offset beyond it is read.
constexpr uint64_t max_append_position = 0x7fffffffu;
constexpr uint64_t max_read_offset = uint64_t(1) << 31;
constexpr size_t max_name_length = 65535;
constexpr uint64_t max_entry_count = 0xffffffffu;
constexpr size_t entry_fixed_size = 30;

// Name to entry, open addressing over one array: a mount of a large index
// inserts every name once, and a table of chained nodes spent most of that
// time on a cache miss per node (and freeing the nodes at unmount). The
// hash of each name is kept beside its entry so that a probe compares names
// only on a full hash match.
class name_table {
public:
    zqarc_entry *find(std::string_view name) const noexcept;
    // The entry already filed under e's name, or nullptr after filing e.
    // May throw (growing), leaving the table as it was.
    zqarc_entry **find_or_insert(zqarc_entry *e) { return find_or_insert(e, hash_of(e->name)); }
    zqarc_entry **find_or_insert(zqarc_entry *e, size_t hash);
    static size_t hash_of(std::string_view name) noexcept { return std::hash<std::string_view>{}(name); }
    // Starts loading the slot a name of that hash is looked for first: a
    // mount files a whole index at once, and the slots' cache misses then
    // overlap instead of following one another.
    void prefetch(size_t hash) const noexcept {
        if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)], 1);
    }
    // Room for n names without growing (may throw).
    void reserve(size_t n);
    void clear() noexcept {
        slots_.clear();
        slots_.shrink_to_fit();
        used_ = 0;
    }

private:
    struct slot {
        size_t hash = 0;
        zqarc_entry *entry = nullptr;  // null: free
    };
    // A capacity of a power of two, at most three quarters used.
    static size_t capacity_for(size_t n);
    void rehash(size_t capacity);
    std::vector<slot> slots_;
    size_t used_ = 0;
};

// Owner of an entry list. The entries stay linked through `next` in list
// order; beside the links a hash from name to the first entry of that name
// (in list order) keeps lookups O(1). Names are only unique in lists this
// system built; a list read from a file may repeat one, and lookups then
// still answer with the first match in list order.
//
// Beside them a tree of the live names, in which every branch point of
// the names is a node, counts for each node the live entries through it, so
// that a directory test or a miss never walks the list. The deleted bit of a
// linked entry must therefore only change through set_deleted.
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
    bool is_directory(std::string_view dir) const;

    // The work spent so far on keeping the directory counts, as name bytes
    // compared plus tree nodes stepped through: it grows with the length of
    // each name counted, never with its square.
    uint64_t directory_work() const { return directory_work_; }

    // Room for n entries in the list and its name table, so that reading an
    // index of n names links them without growing either (may throw).
    void reserve(size_t n);

    zqarc_entry *push_front(std::unique_ptr<zqarc_entry> e);
    zqarc_entry *push_back(std::unique_ptr<zqarc_entry> e);
    // An index read from a file: every entry appended in order, then all
    // filed and counted at once by link_appended (faster than one by one
    // for a large index). If that throws, the list must only be cleared or
    // dropped.
    void append_unlinked(zqarc_entry &&e);
    void link_appended();
    // Sets or clears the deleted bit of an entry of this list.
    void set_deleted(zqarc_entry *e, bool deleted);
    void clear();

private:
    zqarc_entry *link(zqarc_entry &&e, bool at_front);
    // Puts an owned entry at the head or the tail of the list order.
    void chain(zqarc_entry *p, bool at_front) noexcept;
    void remember(zqarc_entry *e, bool at_front);
    // Adds one live entry to the counts of the directories above it (+1),
    // or takes it away (-1, which cannot fail). Adding counts either every
    // directory or, when memory runs out, none before it throws.
    void count_below(const std::string &name, int delta);
    // Makes sure the tree has a node where `name` ends (what is there
    // already only gets split); counts nothing. May throw, leaving the tree
    // meaning what it meant.
    void make_path(std::string_view name);
    size_t child_of(size_t node, unsigned char first) const noexcept;

    zqarc_entry *head_ = nullptr;
    zqarc_entry *tail_ = nullptr;
    // Entries are moved in and never move again (a deque keeps its
    // elements in place as it grows at either end): the links, the name
    // table and the tree's edges point into them.
    std::deque<zqarc_entry> owned_;
    // Keys view the entries' own names, which never change once linked.
    name_table first_of_;

    // A radix tree of the names counted: the path from the root to a node
    // spells the bytes of the edges on the way, and every name counted ends
    // at a node. A node counts the live names that pass through or end at
    // it; "d" is a directory when the path "d/" leads into a node (or into
    // the edge above one) whose count is not zero. Nodes are not removed
    // when their count drops to zero; there are at most two for every name
    // ever counted. Walking a name compares each of its bytes once, so
    // counting and testing cost the length of the name, however many "/" it
    // holds. Edges view the name of the entry that made them; an entry stays
    // owned until clear(), so the view outlives the node.
    struct tree_node {
        std::string_view edge;  // empty only at the root, nodes_[0]
        size_t live = 0;
        // By the first byte of the child's edge, ascending.
        std::vector<std::pair<unsigned char, size_t>> children;
    };
    std::vector<tree_node> nodes_;
    bool has_duplicates_ = false;
    uint64_t directory_work_ = 0;
};

// The 40 header bytes for a salt, an index offset and the key's derivation,
// and their parse; the parse checks magic, byte 8 (a version above) and the
// CRC, and gives the derivation the version names when `how` is given.
void encode_header(uint8_t out[header_size], const uint8_t salt[salt_size], uint64_t index_offset,
                   key_derivation how = key_derivation::pbkdf2);
int decode_header(const uint8_t in[header_size], uint8_t salt[salt_size], uint64_t *index_offset,
                  key_derivation *how = nullptr);

int write_header(archive_file &f, const uint8_t salt[salt_size], uint64_t index_offset, key_derivation how);
// -1 with `why` (when given) not_archive for a file that does not begin with
// the magic, damaged for a header cut short or refused, io_failed for a
// failed read.
int read_header(archive_file &f, uint8_t salt[salt_size], uint64_t *index_offset, archive_error *why = nullptr,
                key_derivation *how = nullptr);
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
