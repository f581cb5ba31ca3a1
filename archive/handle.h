// Internals of an open archive, shared by the handle operations, compaction
// and white-box tests. Not part of the public interface.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive.h"
#include "archive/file_io.h"
#include "archive/format.h"
#include "codec/buffer.h"
#include "codec/codec.h"

namespace zqvault {

// A NUL-terminated copy of a password that wipes itself before its memory
// goes back to the heap.
class secret_string {
public:
    secret_string() = default;
    secret_string(const secret_string &) = delete;
    secret_string &operator=(const secret_string &) = delete;
    ~secret_string() { reset(); }
    // False when memory runs out.
    bool assign(const char *s);
    const char *c_str() const { return buf_ ? reinterpret_cast<const char *>(buf_.data()) : ""; }
    bool empty() const { return !buf_ || buf_.data()[0] == 0; }
    void reset() {
        buf_.wipe();
        buf_.reset();
    }
    // Exchanges the two passwords without copying either.
    void swap(secret_string &o) noexcept { std::swap(buf_, o.buf_); }

private:
    byte_buffer buf_;
};

// A change made through this handle and not committed yet. Kept so that it
// can be applied again on top of an index that another handle committed in
// the meantime.
struct pending_change {
    bool is_delete = false;
    std::string name;
    uint64_t offset = 0;
    int64_t mtime = 0;
    uint64_t size = 0;
};

struct zqarc_archive {
    archive_file file;  // closed only after a compaction that could not reload
    std::string path;
    secret_string password;
    secret_bytes<salt_size> salt;
    // How `key` came from the password and salt: the header's version.
    key_derivation how = key_derivation::pbkdf2;
    aes_key key;
    uint64_t index_offset = 0;
    entry_list entries;
    int dirty = 0;

    // Coordination with other handles on the same file.
    std::vector<pending_change> pending;
    // Bumped whenever `key` changes, so that data sealed under the old key
    // is sealed again before it is written.
    uint64_t key_generation = 0;
    // Uncommitted puts were left behind in a file that another handle's
    // compaction replaced: the next commit must fail instead of dropping
    // them unnoticed.
    bool lost_changes = false;
    // Our last header write broke off: an unreadable header is then our own
    // torn write, not a foreign archive, and the next commit rewrites it.
    bool header_torn = false;
    // The file is nobody else's and has no name anyone else uses (the new
    // file of a compaction): no other handle can replace it, so the path is
    // never looked at again. Looking would resolve it anew, and a directory
    // swapped above it would lead the handle to a stranger's file.
    bool pinned = false;
};

// Reads header and index of the handle's file: fills salt, index_offset, key
// and entries. 0 or -1 with `why` (when given) set as archive_open's; on
// failure entries are left as they were.
int archive_load(zqarc_archive *a, archive_error *why = nullptr);
// The same for a caller that holds a lock on the file already.
int archive_load_locked(zqarc_archive *a, archive_error *why = nullptr);

// How archive_create_file makes a file.
struct create_options {
    mode_t mode = 0666;  // less the umask
    // Compaction's temporary file needs no directory sync of its own: its
    // rename is synced, and a lost temporary file is harmless.
    bool sync_dir = true;
    // The open directory that holds the file, synced through its descriptor;
    // -1: the directory of the path, opened by name for the sync.
    int dir_fd = -1;
};

// archive_create with options (opt.dir_fd is not used: the directory of the
// path is opened once, and the file made and synced through it).
zqarc_archive *archive_create_file(const char *path, const char *password, const create_options &opt);
// The steps of archive_create_file after the creation, on a file that the
// caller has just created empty (opt.mode is not used). Null on failure,
// with `f` closed; removing the file is then the caller's job.
zqarc_archive *archive_make_new(archive_file f, const char *path, const char *password, const create_options &opt);

// Sets the caller's reason (when it asked for one) and gives the failure.
inline int fail(archive_error *why, archive_error e) {
    if (why) *why = e;
    return -1;
}

// A refusal by the kernel (EACCES, EPERM) is a permission error whatever the
// step; any other errno is the step's own failure.
inline archive_error permission_or(int err, archive_error otherwise) {
    return err == EACCES || err == EPERM ? archive_error::permission_denied : otherwise;
}

// Moves the handle onto the file that a compaction or rekey of its own
// wrote through `rewritten` (the new file's handle, released here) and
// renamed into place, locked: the old file is closed, its handle's state
// dropped (every change was committed before the copy), the password becomes
// `new_password` when given (which receives the old one), and the new file is
// loaded under the lock it holds. 0, or -1 with `why` (when given) set by the
// load; the handle then has no file and refuses all work until archive_close.
int adopt_rewritten_file(zqarc_archive *a, std::unique_ptr<zqarc_archive> rewritten, secret_string *new_password,
                         archive_error *why = nullptr);

// Takes the exclusive lock on the file that the handle's path names now,
// moving the handle to that file if another handle's compaction replaced it.
// 0 with the lock held, or -1 with no lock held and `why` (when given) set:
// the reason the file the path names now could not be opened or loaded, or
// io_failed for a lock that failed.
int lock_current_file(zqarc_archive *a, archive_error *why = nullptr);

// Under the lock: brings the list up to the committed index (merging this
// handle's pending changes if another handle committed), and, when the
// handle is dirty, appends the index and rewrites the header. 0, or -1 with
// `why` (when given) set as archive_flush's.
int sync_with_file_locked(zqarc_archive *a, archive_error *why = nullptr);

// Key derivation used by the store: derive_key_as(how, key_purpose::archive,
// ...). Tests and fuzz targets may memoise the PBKDF2 one (the installed
// deriver replaces derive_key); HKDF is cheap and always the codec's.
using key_deriver = int (*)(const char *password, const uint8_t salt[salt_size], uint8_t key[key_size]);
void set_key_deriver(key_deriver d);
int archive_derive_key(key_derivation how, const char *password, const uint8_t salt[salt_size],
                       uint8_t key[key_size]);

}  // namespace zqvault
