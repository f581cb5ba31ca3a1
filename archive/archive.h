// The archive store: one file ("ZQARC001") holding named, sealed entries and
// an index of them, opened through a zqarc_archive handle.
//
// Contract
// - Engine-free: no PHP header. Failures are reported only through results
//   (0 / -1, a null handle, a null byte_buffer) and, where a caller asks, an
//   archive_error that names the reason; nothing is raised, printed or
//   logged.
// - Ownership: archive_open / archive_create give a handle that the caller
//   releases with archive_close (archive_ptr does it automatically). The handle
//   owns its file, its copies of the path and the password, the key and every
//   zqarc_entry of its list. Buffers returned by archive_read belong to the
//   caller.
// - Secrets: the password copy and the key are wiped (OPENSSL_cleanse) before
//   their memory is released, on every path, including failed opens.
// - Names are byte strings compared byte for byte, with no case folding or
//   path rules. They end at their first NUL byte, as C strings do: a name
//   passed with a NUL inside is the part before it (so "a\0b" names "a", and
//   "\0b" is empty), and so is a name read from a file. Paths and passwords
//   are NUL-terminated.
// - Entry list: traverse with archive_first_entry() and entry->next, in list
//   order. New names go to the head, updates and deletes keep an entry's
//   place, a reload keeps the file's order, compaction reverses it. Deleted
//   entries (flags bit 0) stay in the list until compaction; skip them when
//   listing. Entry pointers stay valid until the next archive_put,
//   archive_delete, archive_flush, archive_compact, archive_rekey or
//   archive_close on the handle (a commit may rebuild the list). A rekey
//   orders the list as a compaction does.
// - Commits: archive_put appends the sealed data at once; archive_put and
//   archive_delete change the list and mark the handle dirty; archive_flush
//   commits (new index record, then the header), and when it returns 0 the
//   commit is on stable storage. archive_close commits what is left and
//   ignores a failure to do so.
// - Limits: a name is 1..65535 bytes, data at least 1 byte; data whose sealed
//   form would exceed 2^30 bytes is refused with -1 before anything is written.
//
// Threads and other handles
// - One handle is used by one thread at a time. Separate handles (threads of
//   one process, or processes) may share one archive file: every change of the
//   file runs under an exclusive lock on the handle's own open file, so
//   records never overlap and no commit drops another handle's entries.
// - A handle's list is the snapshot of its last load plus its own changes.
//   Other handles' commits show after a remount, or after this handle's own
//   next commit, which merges them with its changes. If another handle
//   compacted the file meanwhile, this handle moves to the new file; its
//   uncommitted puts whose data stayed in the replaced file make its next
//   archive_flush fail with -1 (those changes are then dropped, the others stay
//   pending).
// - A handle may be used on both sides of fork(): before it locks, a handle
//   in a process other than the one that opened its file opens the file
//   again, so that parent and child hold locks of their own and exclude each
//   other like any two handles.
// - The path is resolved (symbolic links followed) once, by archive_open and
//   archive_create; the handle, and its compaction, then work on the real
//   file, whatever a link points at later. Whenever a handle opens its path
//   again (following another handle's compaction), it keeps only a regular
//   file: a FIFO or device found there is refused without waiting on it.
// - After a compaction that replaced the file but could not reload it, the
//   handle has no file and every operation fails until archive_close; the
//   compacted archive itself is complete and opens normally.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "codec/buffer.h"
#include "codec/codec.h"

namespace zqvault {

// One entry of the index. Fields in the order of the index record.
struct zqarc_entry {
    std::string name;
    uint64_t offset = 0;  // file offset of the entry's data record
    uint32_t flags = 0;   // bit 0: deleted; other bits carried unchanged
    int64_t mtime = 0;    // seconds since the epoch of the last write
    uint64_t size = 0;    // plaintext length
    zqarc_entry *next = nullptr;
};

constexpr uint32_t entry_deleted = 1u;

struct zqarc_archive;  // opaque; see archive/handle.h for the internals

// Why archive_open, archive_read, archive_put, archive_flush, archive_compact
// or archive_rekey failed. Each sets its `why`, when given, on every call:
// none on success, otherwise the first reason that applied. The 0 / -1 and null results stay what callers
// test; the reason only names the failure.
enum class archive_error {
    none,
    bad_argument,   // a null handle, path, name or data; an empty name or password; no data
    cannot_open,    // open: the path names no regular file that can be opened read-write, for
                    // a reason other than the two below (a directory, a FIFO, a read-only
                    // file system, a loop of links)
    no_file,        // open: nothing exists at the path (or a directory on the way is missing)
    permission_denied,  // open: the file, or a directory on the way, refuses this process
    not_archive,    // open: the file does not begin with the archive magic
    damaged,        // open: the header is refused (version, checksum), or the index record is
                    // unreadable or malformed; read: the entry's record cannot be read, or does
                    // not authenticate or inflate
    not_authentic,  // open: the index does not authenticate: a wrong password, or altered bytes
    no_entry,       // read: no entry of that name
    deleted,        // read: the first entry of that name is deleted
    name_too_long,  // put: a name of more than 65535 bytes
    cannot_seal,    // put: the codec refused the data (too large for it, or no memory)
    too_large,      // put: the sealed data would be longer than a record may be (2^30 bytes)
    over_limit,     // read: the plaintext would exceed the output_limit
    crypto_failed,  // open: the key derivation failed
    no_memory,
    io_failed,      // a read, write, sync or lock of the file failed
    foreign_file,   // flush: the file at the path carries another archive's header now
    changes_lost,   // flush: puts whose data stayed in a file that another handle's
                    // compaction replaced (those changes are dropped)
    unusable,       // the handle has no file since a compaction could not reload it
    cannot_create,  // compact: the new file cannot be made beside the archive (a path too
                    // long for it, a read-only file system, a name in the way)
    path_moved,     // compact: the archive's directory no longer holds the file the handle
                    // has open (moved, renamed, or a directory above swapped)
};

// The words every layer shows a user for the reason (lower case, no final
// stop, to follow "cannot open ...: "); never null or empty.
const char *archive_error_text(archive_error why);

// Opens an existing archive read-write. Null for a null path, a null or empty
// password (no file is opened then), a missing or read-only file, a damaged
// header or index, or a wrong password; `why` tells which. Never writes to
// the file.
zqarc_archive *archive_open(const char *path, const char *password, archive_error *why = nullptr);

// Creates a new, empty archive. Null if a file exists at the path (left
// alone) or anything fails, including the sync of its directory (the file it
// created is removed). No other handle can use the file before it is durable.
// The directory is resolved and opened once; the file is made in it without
// following a link, and the directory is synced through that descriptor.
zqarc_archive *archive_create(const char *path, const char *password);

// The same for `name` (one component) in the directory open as dir_fd, which
// the caller holds and keeps open until the call returns: the file is made
// there, whatever becomes of the path that led the caller to it, and that
// descriptor is synced. The handle's path (for its later look-ups) is where
// the directory stands now, as the kernel names it, or else `dir_hint` (the
// path that led the caller there) resolved; a directory above it moved or
// swapped for a link before that path is checked to lead to the new file
// fails the creation and removes the file. Null with errno set on any
// failure.
zqarc_archive *archive_create_at(int dir_fd, const char *name, const char *password,
                                 const char *dir_hint = nullptr);

// Marks a new handle's file as one nobody else knows of (a temporary that the
// caller renames into place when it is complete): its path is never looked
// at again. Looking would resolve it anew, and a directory swapped above it
// since would lead the handle to a stranger's file, to wait on its lock.
void archive_pin(zqarc_archive *a);

// The plaintext of the first entry of that name in list order; null when
// there is none, it is deleted, or its record cannot be read or opened.
// A limit bounds the plaintext (see output_limit in codec.h).
byte_buffer archive_read(zqarc_archive *a, const std::string &name, output_limit *limit = nullptr,
                         archive_error *why = nullptr);

// Seals and appends the data, then adds or updates (also revives) the entry.
// 0, or -1 with the list and the dirty state unchanged.
int archive_put(zqarc_archive *a, const std::string &name, const uint8_t *data, uint64_t length,
                archive_error *why = nullptr);

// Marks the first live entry of that name deleted; -1 when there is none.
int archive_delete(zqarc_archive *a, const std::string &name);

// Commits the list if it has uncommitted changes; 0 also when clean.
int archive_flush(zqarc_archive *a, archive_error *why = nullptr);

// Drops the changes that are not committed (after a failed archive_flush,
// say), so that archive_close commits nothing of them: the handle is clean
// and its list is the committed index again (their data records stay in the
// file, unreferenced). A header that our own failed commit left half written
// is first rewritten to name the committed index. 0, or -1 when that header
// or the committed index could not be read back or rewritten; the handle is
// clean all the same.
int archive_discard(zqarc_archive *a);

// Commits what is left (ignoring failure), closes, wipes and releases.
// A null handle is allowed.
void archive_close(zqarc_archive *a);

// The path the handle was opened with, which names its file also after a
// compaction; null for a null handle.
const char *archive_path(const zqarc_archive *a);

// Head of the entry list, or null (empty list or null handle).
const zqarc_entry *archive_first_entry(const zqarc_archive *a);

// The first live entry of that name in list order, or null; O(1) on
// average. Same lifetime as archive_first_entry's entries.
const zqarc_entry *archive_find_entry(const zqarc_archive *a, std::string_view name);

// Some live entry's name is longer than `name`, begins with it and has a "/"
// right after it: `name` is then a directory of the archive. O(1) on average.
bool archive_is_directory(const zqarc_archive *a, std::string_view name);

// The length of the entry's data record as stored (compressed and sealed),
// read from the record's length field; 0 when it cannot be read. The entry
// must be one of the handle's (archive_first_entry's lifetime).
uint64_t archive_sealed_size(zqarc_archive *a, const zqarc_entry *e);

// What the first bytes of a file say about it as an archive, for callers
// that describe files without a password.
enum class archive_header_state {
    not_archive,    // no archive magic (or fewer bytes than it)
    damaged,        // the magic, but a header that is cut short, of another version or checksum
    index_outside,  // a sound header whose index offset lies outside the file
    sound,
};
struct archive_header_info {
    archive_header_state state = archive_header_state::not_archive;
    uint64_t index_offset = 0;  // set for index_outside and sound
    key_derivation how = key_derivation::pbkdf2;  // the version's derivation, likewise
};
// How many leading bytes describe_archive_header needs: the whole header.
constexpr size_t archive_probe_size = 40;
// Describes a file of `file_size` bytes from its first bytes: `head` must
// hold the first min(file_size, archive_probe_size) bytes. The header is
// judged as archive_open judges it; nothing else of the file is looked at.
archive_header_info describe_archive_header(const uint8_t *head, uint64_t head_length, uint64_t file_size);

// What a compaction left behind, for a caller that must tell the user.
enum class compact_state {
    // 0: the compacted file stands at the archive's path, on stable storage.
    compacted,
    // -1: the archive file is as it was, apart from the commit of the
    // handle's pending changes that comes first.
    unchanged,
    // -1: the compacted file took the archive's path and the handle works on
    // it, but the directory could not be synced: after a power loss the path
    // may name the old file (with its last commit) again.
    not_durable,
    // -1: the compacted file is in place and complete, but the handle could
    // not load it and refuses all work until archive_close.
    handle_unusable,
};

// The words every layer shows a user for what a compaction or rekey left
// behind, after its own words for the operation ("compacted, but ...",
// "failed: REASON (...)"): lower case, no final stop; never null or empty.
const char *compact_state_text(compact_state state);

// Rewrites the archive with only its live entries, under a new salt, and
// swaps it in; the handle then describes the new file. 0 or -1; `state`, when
// given, says which of the outcomes above it was. The new file takes the old
// one's permission bits and, where the process may change them, its owner
// and group; it is written beside the real file (the path is resolved at
// open), so a symbolic link to the archive stays a link to it. `why`, when
// given, names the failure: for unchanged, the first step that failed (the
// commit of pending changes, reading an entry, making, writing or renaming
// the new file); for not_durable io_failed; for handle_unusable what the
// reload met.
int archive_compact(zqarc_archive *a, compact_state *state = nullptr, archive_error *why = nullptr);

// Rewrites the archive as archive_compact does, with every live entry, but
// under a new salt and a key from `new_password`: one step with all of
// compaction's guarantees (permissions, owner and links kept, other handles
// held back until the new file is durable, after a power loss the path names
// the old file or the new one, complete). `state` says which outcome it was,
// in compaction's terms. When the new file has taken the path (compacted,
// not_durable, handle_unusable) the handle holds the new password and its
// copy of the old one is wiped; the old password no longer opens the file at
// the path, and other handles that hold it fail their next commit (their
// changes are not lost unnoticed: the commit fails, the archive keeps what it
// had). Otherwise the handle keeps the old password. A null or empty
// `new_password` is refused: -1 with state unchanged, nothing touched
// (bad_argument). `why` as for archive_compact.
int archive_rekey(zqarc_archive *a, const char *new_password, compact_state *state = nullptr,
                  archive_error *why = nullptr);

struct archive_closer {
    void operator()(zqarc_archive *a) const noexcept { archive_close(a); }
};
using archive_ptr = std::unique_ptr<zqarc_archive, archive_closer>;

}  // namespace zqvault
