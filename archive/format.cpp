/*
 * Turns archive headers, records and the index into bytes and back, and keeps the index entries in
 * memory in a form that answers name and directory lookups quickly. Reading goes from read_header
 * to an index offset, from there through read_record to a blob, and from the index plaintext
 * through parse_index to an entry_list. Writing runs the other way through serialize_index and
 * append_record, and write_header comes last because it makes the new index the current one. An
 * entry_list holds the same entries in four linked structures (storage, list links, name table,
 * name tree), so a change to one must keep the others in step. Failures come back as -1, an empty
 * buffer or std::bad_alloc.
 */
#include "archive/format.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <cstring>
#include <new>

namespace zqvault {

// ---- entry_list -----------------------------------------------------------

size_t name_table::capacity_for(size_t n) {
    // The size stays a power of two because probes wrap with a mask. 16 slots serve up to 12 names
    // (16 - 4), so n = 13 gives 32, which serves 24. The check before the shift keeps c from
    // overflowing to zero and looping forever.
    size_t c = 16;
    while (c - c / 4 < n) {
        if (c > (SIZE_MAX >> 2)) throw std::bad_alloc();
        c <<= 1;
    }
    return c;
}

// The probe ends at the first free slot, which proves the name absent. That holds because single
// names are never taken out of the table, and it terminates because at least a quarter of the
// slots stay free.
zqarc_entry *name_table::find(std::string_view name) const noexcept {
    if (slots_.empty()) return nullptr;
    const size_t h = std::hash<std::string_view>{}(name), mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
        const slot &s = slots_[i];
        if (!s.entry) return nullptr;
        if (s.hash == h && s.entry->name == name) return s.entry;
    }
}

// Places the slots again by their stored hashes, without reading a name. The new array is
// allocated first, so a throw leaves the old one in use. The capacity must be a power of two with
// room for a free slot.
void name_table::rehash(size_t capacity) {
    std::vector<slot> grown(capacity);
    const size_t mask = capacity - 1;
    for (const slot &s : slots_) {
        if (!s.entry) continue;
        size_t i = s.hash & mask;
        while (grown[i].entry) i = (i + 1) & mask;
        grown[i] = s;
    }
    slots_.swap(grown);
}

void name_table::reserve(size_t n) {
    const size_t c = capacity_for(n);
    if (c > slots_.size()) rehash(c);
}

// Growth is decided before the search, so no slot moves during the probe, though a name already
// filed can also trigger it. With 16 slots and 12 used, 13 exceeds 12 and the table goes to 32.
// The pointer returned leads into the slot array and is good only until the next growth or clear.
zqarc_entry **name_table::find_or_insert(zqarc_entry *e, size_t h) {
    if (slots_.empty() || used_ + 1 > slots_.size() - slots_.size() / 4) reserve(used_ + 1);
    const std::string_view name(e->name);
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
        slot &s = slots_[i];
        if (!s.entry) {
            s.hash = h;
            s.entry = e;
            used_++;
            return nullptr;
        }
        if (s.hash == h && s.entry->name == name) return &s.entry;
    }
}

zqarc_entry *entry_list::find(std::string_view name) const { return first_of_.find(name); }

// The table files only the first entry of a name. If that one is deleted, another can exist only
// when has_duplicates_ is set, and it must come later in list order, so the walk starts at the
// next link.
zqarc_entry *entry_list::find_live(std::string_view name) const {
    zqarc_entry *e = find(name);
    if (!e || !(e->flags & entry_deleted)) return e;
    if (!has_duplicates_) return nullptr;
    // Only a list read from a foreign file can hold a name twice; walk it.
    for (e = e->next; e; e = e->next)
        if (!(e->flags & entry_deleted) && e->name == name) return e;
    return nullptr;
}

// An entry appended behind one of the same name leaves the table alone, since the earlier one is
// still first in list order.
void entry_list::remember(zqarc_entry *e, bool at_front) {
    zqarc_entry **filed = first_of_.find_or_insert(e);
    if (filed) {
        has_duplicates_ = true;
        if (at_front) *filed = e;  // the new head now comes first
    }
}

// Siblings never share a first byte, because make_path splits an edge where two names part. One
// byte therefore settles which child to take; npos means there is none.
size_t entry_list::child_of(size_t node, unsigned char first) const noexcept {
    const auto &kids = nodes_[node].children;
    auto it = std::lower_bound(kids.begin(), kids.end(), first,
                               [](const std::pair<unsigned char, size_t> &k, unsigned char b) { return k.first < b; });
    return it != kids.end() && it->first == first ? it->second : std::string_view::npos;
}

// The position (node, matched) carries over from walking `dir` to walking "/", since the path may
// stop inside an edge. With "a/b" as the only live name, "a" passes one byte of the edge "a/b",
// "/" passes the second, and the node's count of 1 makes "a" a directory.
bool entry_list::is_directory(std::string_view dir) const {
    if (nodes_.empty()) return false;
    size_t node = 0, matched = 0;  // matched: how much of the node's edge the walk has passed
    auto walk = [&](std::string_view s) {
        while (!s.empty()) {
            const tree_node &n = nodes_[node];
            // Stepping to a child consumes no byte of s; the comparison on the next round does.
            // The root's edge is empty, so the walk leaves it at once.
            if (matched == n.edge.size()) {
                const size_t c = child_of(node, static_cast<unsigned char>(s[0]));
                if (c == std::string_view::npos) return false;
                node = c;
                matched = 0;
                continue;
            }
            const size_t m = std::min(n.edge.size() - matched, s.size());
            if (std::memcmp(n.edge.data() + matched, s.data(), m) != 0) return false;
            matched += m;
            s.remove_prefix(m);
        }
        return true;
    };
    // The count must be tested as well, because nodes stay in the tree after their last live name
    // is deleted.
    return walk(dir) && walk("/") && nodes_[node].live > 0;
}

// Follows the name down and adds at most one split and one leaf. With "docs/a" present, adding
// "docs/b" cuts the edge to "docs/", hangs the old node below it as "a", and the next round adds
// the leaf "b". New edges view the bytes of `name`, so it must be the string of an entry the list
// owns.
void entry_list::make_path(std::string_view name) {
    if (nodes_.empty()) nodes_.emplace_back();
    size_t node = 0;
    while (!name.empty()) {
        const unsigned char first = static_cast<unsigned char>(name[0]);
        const size_t c = child_of(node, first);
        directory_work_++;
        if (c == std::string_view::npos) {
            // A new leaf for the rest of the name. Room is made in both
            // vectors before either changes.
            nodes_[node].children.reserve(nodes_[node].children.size() + 1);
            tree_node leaf;
            leaf.edge = name;
            // From here `nodes_` may have moved, so `kids` is looked up by index afterwards. The
            // leaf starts with a count of zero; count_below raises it.
            nodes_.push_back(std::move(leaf));
            auto &kids = nodes_[node].children;
            auto at = std::lower_bound(kids.begin(), kids.end(), first,
                                       [](const std::pair<unsigned char, size_t> &k, unsigned char b) { return k.first < b; });
            kids.insert(at, {first, nodes_.size() - 1});
            return;
        }
        // A copy of the view, not a reference: the push_back below may move the nodes, while the
        // bytes stay in the entry's name.
        const std::string_view edge = nodes_[c].edge;
        const size_t common = static_cast<size_t>(
            std::mismatch(edge.begin(), edge.end(), name.begin(), name.end()).first - edge.begin());
        directory_work_ += common;
        if (common < edge.size()) {
            // The name leaves (or ends inside) the edge: a node where it does,
            // holding what the edge led to.
            tree_node mid;
            mid.edge = edge.substr(0, common);
            // Every name counted at c also passes through the new node, so it starts with the same
            // count.
            mid.live = nodes_[c].live;
            mid.children.push_back({static_cast<unsigned char>(edge[common]), c});
            // The last step of the split that can throw. Before it the tree is untouched; the
            // changes after it only adjust existing values.
            nodes_.push_back(std::move(mid));
            // The old node keeps its index and its children and only loses the front of its edge.
            // The parent's key byte stays right too, since the new node's edge begins with the
            // same byte.
            nodes_[c].edge.remove_prefix(common);
            auto &kids = nodes_[node].children;
            for (auto &k : kids)
                if (k.second == c) k.second = nodes_.size() - 1;
        }
        // Looked up again because after a split this child is the new node, not c.
        node = child_of(node, first);
        name.remove_prefix(common);
    }
}

// With "docs/a" counted, adding "docs/b" brings the node "docs/" to 2 and the node "b" to 1. Later
// splits only divide edges at node boundaries, so the path of a counted name can still be found
// when it is taken away. An empty name changes no count.
void entry_list::count_below(const std::string &name, int delta) {
    std::string_view n(name);
    if (delta > 0) make_path(n);
    // The path exists now (or did when the name was counted): step along
    // it by the edges' lengths.
    for (size_t node = 0; !n.empty() && !nodes_.empty();) {
        node = child_of(node, static_cast<unsigned char>(n[0]));
        if (node == std::string_view::npos || nodes_[node].edge.size() > n.size()) return;  // not a counted name
        directory_work_++;
        tree_node &t = nodes_[node];
        t.live = delta > 0 ? t.live + 1 : t.live - 1;
        n.remove_prefix(t.edge.size());
    }
}

zqarc_entry *entry_list::link(zqarc_entry &&e, bool at_front) {
    // Each step may throw; each one before it is undone, so that a list
    // that ran out of memory still means what it meant.
    owned_.push_back(std::move(e));
    zqarc_entry *p = &owned_.back();
    const bool live = !(p->flags & entry_deleted);
    try {
        if (live) count_below(p->name, +1);
    } catch (...) {
        owned_.pop_back();
        throw;
    }
    try {
        remember(p, at_front);
    } catch (...) {
        if (live) count_below(p->name, -1);
        owned_.pop_back();
        throw;
    }
    // Linking comes last and cannot throw, so an entry enters the list order only once it is
    // counted and filed.
    chain(p, at_front);
    return p;
}

// head_ and tail_ are either both null or both set; the first entry becomes both.
void entry_list::chain(zqarc_entry *p, bool at_front) noexcept {
    if (at_front) {
        p->next = head_;
        head_ = p;
        if (!tail_) tail_ = p;
    } else {
        p->next = nullptr;
        if (tail_)
            tail_->next = p;
        else
            head_ = p;
        tail_ = p;
    }
}

void entry_list::reserve(size_t n) { first_of_.reserve(n); }

// The entry is moved into the list's own storage and the emptied original is freed on return.
// Callers must go on with the returned pointer, and must not pass null.
zqarc_entry *entry_list::push_front(std::unique_ptr<zqarc_entry> e) { return link(std::move(*e), true); }

zqarc_entry *entry_list::push_back(std::unique_ptr<zqarc_entry> e) { return link(std::move(*e), false); }

// Until link_appended runs, the entry is reachable through the links but find and is_directory do
// not know it.
void entry_list::append_unlinked(zqarc_entry &&e) {
    owned_.push_back(std::move(e));
    chain(&owned_.back(), false);
}

// Files and counts everything in owned_, so none of it may have been filed before: such an entry
// would meet itself as a duplicate and be counted twice. Storage order equals list order here
// because append_unlinked adds at the tail of both.
void entry_list::link_appended() {
    const size_t n = owned_.size();
    // With room for all n names the table does not grow in the loop below, so the slots prefetched
    // are the ones the probes start at.
    first_of_.reserve(n);
    std::vector<size_t> hashes(n);
    for (size_t i = 0; i < n; i++) hashes[i] = name_table::hash_of(owned_[i].name);
    constexpr size_t ahead = 16;
    for (size_t i = 0; i < n && i < ahead; i++) first_of_.prefetch(hashes[i]);
    for (size_t i = 0; i < n; i++) {
        if (i + ahead < n) first_of_.prefetch(hashes[i + ahead]);
        zqarc_entry *p = &owned_[i];
        if (first_of_.find_or_insert(p, hashes[i])) has_duplicates_ = true;  // the first in order stays filed
    }
    // Repeated names are counted once per live entry, so deleting one of them leaves the directory
    // standing for the others.
    for (zqarc_entry &e : owned_)
        if (!(e.flags & entry_deleted)) count_below(e.name, +1);
}

// A call that changes nothing returns early, or the counts would move twice. When an entry is
// revived the count goes first, as it may throw and the flag must then still say deleted.
void entry_list::set_deleted(zqarc_entry *e, bool deleted) {
    if (deleted == bool(e->flags & entry_deleted)) return;
    if (deleted) {
        count_below(e->name, -1);
        e->flags |= entry_deleted;
    } else {
        count_below(e->name, +1);
        e->flags &= ~entry_deleted;
    }
}

// The name table and the tree point into the entries, so they go before the storage does.
void entry_list::clear() {
    first_of_.clear();
    nodes_.clear();
    owned_.clear();
    head_ = tail_ = nullptr;
    has_duplicates_ = false;
}

// ---- header ---------------------------------------------------------------

void encode_header(uint8_t out[header_size], const uint8_t salt[salt_size], uint64_t index_offset,
                   key_derivation how) {
    std::memcpy(out, archive_magic, archive_magic_size);
    put_le(out + 8, how == key_derivation::hkdf ? archive_machine_key_version : archive_format_version, 4);
    std::memcpy(out + 12, salt, salt_size);
    put_le(out + 28, index_offset, 8);
    // Covers bytes 0 to 35 and so must follow the other fields.
    uLong crc = crc32(0L, out, 36);
    put_le(out + 36, static_cast<uint32_t>(crc), 4);
}

int decode_header(const uint8_t in[header_size], uint8_t salt[salt_size], uint64_t *index_offset,
                  key_derivation *how) {
    // The outputs are written only after magic, version and CRC have passed, so a refused header
    // leaves them untouched.
    if (std::memcmp(in, archive_magic, archive_magic_size) != 0) return -1;
    // Only byte 8 is the version; bytes 9..11 are covered by the CRC alone.
    if (in[8] != archive_format_version && in[8] != archive_machine_key_version) return -1;
    uint32_t crc = static_cast<uint32_t>(crc32(0L, in, 36));
    if (crc != static_cast<uint32_t>(get_le(in + 36, 4))) return -1;
    std::memcpy(salt, in + 12, salt_size);
    *index_offset = get_le(in + 28, 8);
    if (how) *how = in[8] == archive_machine_key_version ? key_derivation::hkdf : key_derivation::pbkdf2;
    return 0;
}

// Does not sync. The record that index_offset names has to be durable before this write, or a
// power loss could leave a header pointing at nothing.
int write_header(archive_file &f, const uint8_t salt[salt_size], uint64_t index_offset, key_derivation how) {
    uint8_t h[header_size];
    encode_header(h, salt, index_offset, how);
    return f.write_at(0, h, header_size);
}

int read_header(archive_file &f, uint8_t salt[salt_size], uint64_t *index_offset, archive_error *why,
                key_derivation *how) {
    archive_error ignored;
    if (!why) why = &ignored;
    uint8_t h[header_size];
    const int64_t n = f.read_at(0, h, header_size);
    if (n < 0) {
        *why = archive_error::io_failed;
        return -1;
    }
    // The magic is judged before the length. A 5-byte file is not_archive, while a 20-byte file
    // that starts with the magic is a damaged archive.
    if (n < static_cast<int64_t>(archive_magic_size) || std::memcmp(h, archive_magic, archive_magic_size) != 0) {
        *why = archive_error::not_archive;
        return -1;
    }
    if (n != static_cast<int64_t>(header_size) || decode_header(h, salt, index_offset, how) != 0) {
        *why = archive_error::damaged;
        return -1;
    }
    *why = archive_error::none;
    return 0;
}

static_assert(archive_probe_size == header_size, "the probe is the whole header");

// Works on bytes already read and leaves the default result when the magic is absent. The salt is
// decoded only because decode_header needs somewhere to put it.
archive_header_info describe_archive_header(const uint8_t *head, uint64_t head_length, uint64_t file_size) {
    archive_header_info info;
    if (!head || head_length < archive_magic_size || std::memcmp(head, archive_magic, archive_magic_size) != 0)
        return info;
    secret_bytes<salt_size> salt;
    info.state = archive_header_state::damaged;
    if (head_length < header_size || decode_header(head, salt.data(), &info.index_offset, &info.how) != 0) return info;
    // An index can start neither inside the header nor at or after the end. In a file of 100
    // bytes, offsets 40 to 99 are sound and 100 is outside.
    info.state = info.index_offset < header_size || info.index_offset >= file_size
                     ? archive_header_state::index_outside
                     : archive_header_state::sound;
    return info;
}

// ---- records --------------------------------------------------------------

int append_record(archive_file &f, const uint8_t *data, uint64_t length, uint64_t *offset) {
    // The record goes at the current end. `*offset` is set only when both writes succeed, so a
    // partial record left by a failure is never reported to the caller.
    int64_t end = f.size();
    // The highest start allowed, 0x7fffffff, is also the highest offset read_record accepts.
    if (end < 0 || static_cast<uint64_t>(end) > max_append_position) return -1;
    if (length && !data) return -1;
    if (length > SIZE_MAX) return -1;
    uint8_t n[8];
    put_le(n, length, 8);
    uint64_t at = static_cast<uint64_t>(end);
    if (f.write_at(at, n, sizeof n) != 0) return -1;
    if (length && f.write_at(at + 8, data, static_cast<size_t>(length)) != 0) return -1;
    *offset = at;
    return 0;
}

// Every failure, from a bad offset to a short read, gives the same empty buffer. Valid records
// hold at least one byte, so empty cannot be mistaken for data.
byte_buffer read_record(archive_file &f, uint64_t offset) {
    if (offset >= max_read_offset) return {};
    uint8_t n[8];
    if (f.read_at(offset, n, sizeof n) != 8) return {};
    uint64_t length = get_le(n, 8);
    if (length < 1 || length > max_record_length) return {};
    // A record that would run past the end is refused before its memory is
    // taken, so a damaged length field cannot make us allocate a gigabyte.
    int64_t end = f.size();
    // The sum cannot wrap: offset is below 2^31 and length at most 2^30.
    if (end < 0 || offset + 8 + length > static_cast<uint64_t>(end)) return {};
    byte_buffer buf = byte_buffer::allocate(length);
    if (!buf) return {};
    if (f.read_at(offset + 8, buf.data(), static_cast<size_t>(length)) != static_cast<int64_t>(length)) return {};
    return buf;
}

// ---- index ----------------------------------------------------------------

byte_buffer serialize_index(const zqarc_entry *first) {
    // The first pass measures and the second writes, so the list must not change between them. One
    // entry named "a.txt" takes 4 + 30 + 5 = 39 bytes, and an empty list takes 4. Deleted entries
    // are written too, with their flag.
    uint64_t count = 0, total = 4;
    for (const zqarc_entry *e = first; e; e = e->next) {
        // A name the 16-bit length field cannot describe must never reach an
        // index: its length and its bytes would disagree.
        if (e->name.size() > max_name_length) return {};
        count++;
        total += entry_fixed_size + e->name.size();
    }
    if (count > max_entry_count) return {};
    byte_buffer buf = byte_buffer::allocate(total);
    if (!buf) return {};
    uint8_t *p = buf.data();
    put_le(p, count, 4);
    p += 4;
    for (const zqarc_entry *e = first; e; e = e->next) {
        size_t l = e->name.size();
        put_le(p, l, 2);
        std::memcpy(p + 2, e->name.data(), l);
        p += 2 + l;
        put_le(p, e->offset, 8);
        put_le(p + 8, e->flags, 4);
        put_le(p + 12, static_cast<uint64_t>(e->mtime), 8);
        put_le(p + 20, e->size, 8);
        p += 28;
    }
    return buf;
}

int parse_index(const uint8_t *bytes, uint64_t length, entry_list *out) {
    if (!bytes || length < 4 || !out) return -1;
    uint64_t count = get_le(bytes, 4);
    uint64_t p = 4;
    // Built aside and moved out only at the end, so a refused index leaves `*out` as it was.
    entry_list list;
    try {
        // The count is the file's word: an entry takes at least 30 bytes of
        // the index, so no more is reserved than the bytes can hold.
        for (uint64_t i = 0; i < count; i++) {
            // p never passes length, so these subtractions cannot wrap. In the 39-byte index of
            // one "a.txt", p is 6 after the name length, and the 33 bytes left are exactly 5 + 28.
            if (length - p < 2) return -1;
            uint64_t l = get_le(bytes + p, 2);
            p += 2;
            if (length - p < l + 28) return -1;
            zqarc_entry e;
            const char *name = reinterpret_cast<const char *>(bytes + p);
            // Names end at a NUL, as they would once copied into a
            // NUL-terminated string: every later use sees the same name.
            const void *nul = std::memchr(name, 0, l);
            e.name.assign(name, nul ? static_cast<size_t>(static_cast<const char *>(nul) - name) : l);
            const uint8_t *f = bytes + p + l;
            e.offset = get_le(f, 8);
            e.flags = static_cast<uint32_t>(get_le(f + 8, 4));
            e.mtime = static_cast<int64_t>(get_le(f + 12, 8));
            e.size = get_le(f + 20, 8);
            // Advances by the stored length even when the name was cut at a NUL, or the next entry
            // would be read from the wrong place.
            p += l + 28;
            list.append_unlinked(std::move(e));
        }
        list.link_appended();
    } catch (const std::bad_alloc &) {
        return -1;
    }
    *out = std::move(list);
    return 0;
}

}  // namespace zqvault
