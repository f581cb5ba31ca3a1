#include "archive/archive.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "archive/file_io.h"
#include "archive/format.h"
#include "archive/handle.h"
#include "codec/codec.h"
#include "files/identity.h"
#include "files/path_text.h"

namespace zqvault {

namespace {

std::atomic<key_deriver> installed_deriver{nullptr};

// How often a handle follows a path that keeps being replaced under it before
// it gives up; each round means another handle finished a compaction.
constexpr int max_reopen_rounds = 64;

// Releases the lock on whatever file the handle holds when the scope ends;
// the handle may have moved to another file in between.
struct unlock_on_exit {
    zqarc_archive *a;
    ~unlock_on_exit() {
        if (a->file.is_open()) a->file.unlock();
    }
};

// Names are NUL-terminated in the index and for every caller that hands them
// over as C strings; a name given with a NUL inside it is the part before it.
std::string_view c_name(const std::string &name) {
    size_t nul = name.find('\0');
    return nul == std::string::npos ? std::string_view(name) : std::string_view(name.data(), nul);
}

// open_blob's reason in the store's terms; `authentic` is what a blob that
// does not open means for the record at hand.
archive_error blob_error(decrypt_failure f, archive_error authentic) {
    switch (f) {
        case decrypt_failure::over_limit: return archive_error::over_limit;
        case decrypt_failure::no_memory: return archive_error::no_memory;
        default: return authentic;
    }
}

// Why a path could not be resolved or opened, from the errno the kernel gave.
archive_error open_error(int err) {
    return err == ENOENT || err == ENOTDIR ? archive_error::no_file : permission_or(err, archive_error::cannot_open);
}

// Everything a load produces, kept aside until the load has fully succeeded.
struct loaded_state {
    secret_bytes<salt_size> salt;
    key_derivation how = key_derivation::pbkdf2;
    aes_key key;
    uint64_t index_offset = 0;
    entry_list entries;
};

int read_index(archive_file &f, uint64_t offset, const uint8_t key[key_size], entry_list *out, archive_error *why) {
    byte_buffer sealed = read_record(f, offset);
    if (!sealed) return fail(why, archive_error::damaged);
    decrypt_failure opened;
    byte_buffer plain = open_blob(sealed.data(), sealed.size(), key, nullptr, &opened);
    if (!plain) return fail(why, blob_error(opened, archive_error::not_authentic));
    if (parse_index(plain.data(), plain.size(), out) != 0) return fail(why, archive_error::damaged);
    return 0;
}

int load_locked(archive_file &f, const char *password, loaded_state *out, archive_error *why) {
    if (read_header(f, out->salt.data(), &out->index_offset, why, &out->how) != 0) return -1;
    if (archive_derive_key(out->how, password, out->salt.data(), out->key.data()) != 0) {
        // A password that is not a machine key cannot open an archive made
        // under one: as a wrong password, not a failure of the derivation.
        if (out->how == key_derivation::hkdf && !is_machine_key(password))
            return fail(why, archive_error::not_authentic);
        return fail(why, archive_error::crypto_failed);
    }
    return read_index(f, out->index_offset, out->key.data(), &out->entries, why);
}

void apply_change(entry_list &list, const pending_change &c) {
    if (c.is_delete) {
        // Gone already (deleted or compacted away by another handle): the
        // outcome is the same, so there is nothing to do.
        if (zqarc_entry *e = list.find_live(c.name)) list.set_deleted(e, true);
        return;
    }
    if (zqarc_entry *e = list.find(c.name)) {
        list.set_deleted(e, false);
        e->offset = c.offset;
        e->mtime = c.mtime;
        e->size = c.size;
        return;
    }
    auto e = std::make_unique<zqarc_entry>();
    e->name = c.name;
    e->offset = c.offset;
    e->mtime = c.mtime;
    e->size = c.size;
    list.push_front(std::move(e));
}

// Moves the handle onto `nf`, the file that now stands at its path after
// another handle compacted. Deletes carry over (they are only names); puts
// cannot, their records stayed in the old file.
int adopt_file(zqarc_archive *a, archive_file nf, archive_error *why) {
    loaded_state s;
    if (load_locked(nf, a->password.c_str(), &s, why) != 0) return -1;
    std::vector<pending_change> kept;
    bool lost = false;
    for (auto &c : a->pending) {
        if (c.is_delete) {
            apply_change(s.entries, c);
            kept.push_back(c);
        } else {
            lost = true;
        }
    }
    a->file = std::move(nf);
    a->salt = s.salt;
    a->how = s.how;
    a->key = s.key;
    a->key_generation++;
    a->index_offset = s.index_offset;
    a->entries = std::move(s.entries);
    a->pending = std::move(kept);
    a->lost_changes = a->lost_changes || lost;
    a->header_torn = false;
    return 0;
}

// Opens the file that the handle's path names now, locks it and moves the
// handle onto it. 0 with the lock held, 1 when the path was replaced once
// more meanwhile (nothing changed; try again), -1.
int follow_path(zqarc_archive *a, archive_error *why) {
    file_system &fs = current_file_system();
    errno = 0;
    archive_file nf = archive_file::open_existing(a->path.c_str());
    if (!nf.is_open()) return fail(why, open_error(errno));
    file_identity held, named;
    if (nf.lock(lock_kind::exclusive) != 0 || nf.identity(&held) != 0 ||
        fs.path_identity(a->path.c_str(), &named) != 0)
        return fail(why, archive_error::io_failed);
    if (held != named) return 1;
    return adopt_file(a, std::move(nf), why) == 0 ? 0 : -1;  // adopt_file keeps nf's lock
}

// The handle's descriptor came with fork(): its open file description, and
// the lock that goes with it, is shared with the process we were forked
// from, so locking it would not keep the two of us apart. Opens the file
// again by its path, for a description of our own. 0 when the handle now
// holds its own description of the same file, 1 when the path names another
// file (compacted since), -1.
int own_description(zqarc_archive *a) {
    archive_file nf = archive_file::open_existing(a->path.c_str());
    file_identity held, now;
    if (!nf.is_open() || a->file.identity(&held) != 0 || nf.identity(&now) != 0) return -1;
    if (held != now) return 1;
    a->file = std::move(nf);
    return 0;
}

// `name` in the open directory is, without following a link, the file `id`.
bool names_file_at(int dir_fd, const char *name, const file_identity &id) {
    struct stat st;
    if (current_file_system().stat_at(dir_fd, name, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return file_identity::of(st) == id;
}

// Makes `name` in the open directory (never through a link, never over
// anything that exists) and a new archive on it, with `path` for the
// handle's later look-ups. The path must lead to the file just made: a
// directory on the way moved or swapped for a link since the caller found
// it would have every later look-up land somewhere else, so the creation
// fails then. On failure nothing is left under the name that we made.
zqarc_archive *create_in(int dir_fd, const std::string &path, const char *name, const char *password,
                         create_options opt) {
    file_system &fs = current_file_system();
    archive_file f = archive_file::create_at(dir_fd, name, opt.mode);
    if (!f.is_open()) return nullptr;
    file_identity made, named;
    if (f.identity(&made) != 0) return nullptr;  // cannot tell it apart later: left alone
    auto remove_made = [&](int err) {
        if (names_file_at(dir_fd, name, made)) fs.unlinkat(dir_fd, name);
        errno = err;
        return nullptr;
    };
    if (fs.path_identity(path.c_str(), &named) != 0) return remove_made(errno);
    if (named != made) return remove_made(ENOENT);
    opt.dir_fd = dir_fd;
    zqarc_archive *a = archive_make_new(std::move(f), path.c_str(), password, opt);
    if (!a) return remove_made(errno ? errno : EIO);
    return a;
}

}  // namespace

void set_key_deriver(key_deriver d) { installed_deriver.store(d, std::memory_order_release); }

int archive_derive_key(key_derivation how, const char *password, const uint8_t salt[salt_size],
                       uint8_t key[key_size]) {
    key_deriver d = how == key_derivation::pbkdf2 ? installed_deriver.load(std::memory_order_acquire) : nullptr;
    return d ? d(password, salt, key) : derive_key_as(how, key_purpose::archive, password, salt, key);
}

bool secret_string::assign(const char *s) {
    reset();
    size_t n = std::strlen(s);
    buf_ = byte_buffer::allocate(n + 1);
    if (!buf_) return false;
    std::memcpy(buf_.data(), s, n + 1);
    return true;
}

int archive_load_locked(zqarc_archive *a, archive_error *why) {
    if (!a || !a->file.is_open()) return fail(why, archive_error::unusable);
    loaded_state s;
    if (load_locked(a->file, a->password.c_str(), &s, why) != 0) return -1;
    a->salt = s.salt;
    a->how = s.how;
    a->key = s.key;
    a->key_generation++;
    a->index_offset = s.index_offset;
    a->entries = std::move(s.entries);
    return 0;
}

int adopt_rewritten_file(zqarc_archive *a, std::unique_ptr<zqarc_archive> rewritten, secret_string *new_password,
                         archive_error *why) {
    // Closing the old file lets its waiters go on, to find the new file at
    // the path and wait for its lock. The new file's own handle goes without
    // a final commit: it has nothing left to commit.
    a->file = std::move(rewritten->file);
    rewritten.reset();
    a->entries.clear();
    a->pending.clear();
    a->dirty = 0;
    a->lost_changes = false;
    a->header_torn = false;
    // The file at the path now opens only under the new password; the old
    // one is wiped when the caller's copy goes.
    if (new_password) a->password.swap(*new_password);
    int loaded;
    try {
        loaded = archive_load_locked(a, why);
    } catch (...) {
        loaded = fail(why, archive_error::no_memory);
    }
    if (loaded != 0) {
        a->file.close();
        a->entries.clear();
    }
    return loaded;
}

int archive_load(zqarc_archive *a, archive_error *why) {
    if (!a || !a->file.is_open()) return fail(why, archive_error::unusable);
    // The shared lock keeps a commit from rewriting the header while we read it.
    if (a->file.lock(lock_kind::shared) != 0) return fail(why, archive_error::io_failed);
    int r = archive_load_locked(a, why);
    a->file.unlock();
    return r;
}

int lock_current_file(zqarc_archive *a, archive_error *why) {
    archive_error ignored;
    if (!why) why = &ignored;
    if (!a->file.is_open()) return fail(why, archive_error::unusable);
    if (a->pinned) return a->file.lock(lock_kind::exclusive) == 0 ? 0 : fail(why, archive_error::io_failed);
    file_system &fs = current_file_system();
    for (int round = 0;; round++) {
        file_identity held, named;
        // Set when the path names a newer file than the one we hold.
        bool replaced = false;
        if (a->file.inherited()) {
            int r = own_description(a);
            if (r < 0) return fail(why, archive_error::io_failed);
            replaced = r > 0;
        }
        if (!replaced) {
            if (a->file.lock(lock_kind::exclusive) != 0) return fail(why, archive_error::io_failed);
            errno = 0;
            if (a->file.identity(&held) != 0 || fs.path_identity(a->path.c_str(), &named) != 0) {
                const archive_error e = errno ? open_error(errno) : archive_error::io_failed;
                a->file.unlock();
                return fail(why, e == archive_error::cannot_open ? archive_error::io_failed : e);
            }
            if (held == named) return 0;
            // Another handle compacted: the path names a new file. Follow it,
            // but let go of the old file first so that locks are only ever
            // waited for one at a time.
            a->file.unlock();
        }
        if (round >= max_reopen_rounds) return fail(why, archive_error::io_failed);
        int r = follow_path(a, why);
        if (r <= 0) return r;  // locked and adopted, or failed
    }
}

int sync_with_file_locked(zqarc_archive *a, archive_error *why) {
    secret_bytes<salt_size> hsalt;
    uint64_t hoffset = 0;
    key_derivation hhow = key_derivation::pbkdf2;
    entry_list merged;
    bool use_merged = false;
    if (read_header(a->file, hsalt.data(), &hoffset, nullptr, &hhow) != 0) {
        // Unreadable: if our own header write broke off, rewriting it is how
        // the archive heals; anything else is not ours to overwrite.
        if (!a->header_torn) return fail(why, archive_error::foreign_file);
    } else {
        if (std::memcmp(hsalt.data(), a->salt.data(), salt_size) != 0 || hhow != a->how)
            return fail(why, archive_error::foreign_file);
        if (hoffset != a->index_offset) {
            // Another handle committed since our last load or commit: build on
            // its index, then lay our own changes over it once more.
            if (read_index(a->file, hoffset, a->key.data(), &merged, why) != 0) return -1;
            for (const auto &c : a->pending) apply_change(merged, c);
            use_merged = true;
        }
    }

    // Clean: nothing to commit, but the list catches up with other handles'
    // commits all the same (compaction copies from it).
    if (!a->dirty) {
        if (use_merged) {
            a->entries = std::move(merged);
            a->index_offset = hoffset;
        }
        return 0;
    }
    if (a->lost_changes) {
        // Report the lost puts once; what could be carried over stays pending.
        a->lost_changes = false;
        return fail(why, archive_error::changes_lost);
    }

    const entry_list &list = use_merged ? merged : a->entries;
    byte_buffer plain = serialize_index(list.first());
    if (!plain) return fail(why, archive_error::no_memory);
    byte_buffer sealed = seal_blob(plain.data(), plain.size(), a->key.data());
    if (!sealed) return fail(why, archive_error::no_memory);
    if (sealed.size() > max_record_length) return fail(why, archive_error::too_large);
    uint64_t offset = 0;
    if (append_record(a->file, sealed.data(), sealed.size(), &offset) != 0) return fail(why, archive_error::io_failed);
    // The index (and the data records before it) must be on disk before the
    // header points at it: otherwise a power loss can leave a header naming
    // an index that never arrived, and the whole archive unreadable.
    if (a->file.datasync() != 0) return fail(why, archive_error::io_failed);
    if (write_header(a->file, a->salt.data(), offset, a->how) != 0) {
        a->header_torn = true;
        return fail(why, archive_error::io_failed);
    }
    if (a->file.datasync() != 0) return fail(why, archive_error::io_failed);

    a->header_torn = false;
    if (use_merged) a->entries = std::move(merged);
    a->index_offset = offset;
    a->pending.clear();
    a->dirty = 0;
    return 0;
}

const char *archive_error_text(archive_error why) {
    switch (why) {
        case archive_error::none: return "no error";
        case archive_error::bad_argument: return "missing or empty argument";
        case archive_error::cannot_open: return "not a regular file that can be opened read-write";
        case archive_error::no_file: return "no such file";
        case archive_error::permission_denied: return "permission denied";
        case archive_error::not_archive: return "not a zqvault archive";
        case archive_error::damaged: return "damaged or tampered with";
        case archive_error::not_authentic: return "wrong password or corrupted archive";
        case archive_error::no_entry: return "no such entry";
        case archive_error::deleted: return "the entry is deleted";
        case archive_error::name_too_long: return "name longer than 65535 bytes";
        case archive_error::cannot_seal: return "cannot be sealed (too large, or out of memory)";
        case archive_error::too_large: return "larger than an archive record may be (1 GiB sealed)";
        case archive_error::over_limit: return "larger than the memory allowed for it";
        case archive_error::crypto_failed: return "the key could not be derived";
        case archive_error::no_memory: return "out of memory";
        case archive_error::io_failed: return "reading, writing, syncing or locking the file failed";
        case archive_error::foreign_file: return "the file at the path is another archive now";
        case archive_error::changes_lost:
            return "changes lost: another handle's compaction replaced the file that held their data";
        case archive_error::unusable: return "unusable since a compaction could not reload the archive";
        case archive_error::cannot_create: return "the new file cannot be made beside the archive";
        case archive_error::path_moved: return "the archive is no longer at the path it was opened by";
    }
    return "unknown error";
}

zqarc_archive *archive_open(const char *path, const char *password, archive_error *why) {
    archive_error ignored;
    if (!why) why = &ignored;
    *why = archive_error::bad_argument;
    if (!path || !password || !password[0]) return nullptr;
    try {
        auto a = std::make_unique<zqarc_archive>();
        file_system &fs = current_file_system();
        // Resolved once, here: every later look at the path (is it still our
        // file? where does compaction put its file?) must mean the real file,
        // not whatever a symbolic link points at by then.
        errno = 0;
        if (fs.real_path(path, &a->path) != 0) {
            *why = open_error(errno);
            return nullptr;
        }
        *why = archive_error::no_memory;
        if (!a->password.assign(password)) return nullptr;
        for (int round = 0;; round++) {
            errno = 0;
            archive_file f = archive_file::open_existing(a->path.c_str());
            if (!f.is_open()) {
                *why = open_error(errno);
                return nullptr;
            }
            file_identity held, named;
            *why = archive_error::io_failed;
            if (f.identity(&held) != 0 || fs.path_identity(a->path.c_str(), &named) != 0) return nullptr;
            // Opened just as a compaction swapped files: take the new one.
            if (held != named && round < max_reopen_rounds) continue;
            a->file = std::move(f);
            break;
        }
        if (archive_load(a.get(), why) != 0) return nullptr;
        a->dirty = 0;
        *why = archive_error::none;
        return a.release();
    } catch (...) {
        *why = archive_error::no_memory;
        return nullptr;
    }
}

zqarc_archive *archive_make_new(archive_file f, const char *path, const char *password, const create_options &opt) {
    if (!f.is_open() || !path || !password || !password[0]) return nullptr;
    file_system &fs = current_file_system();
    std::unique_ptr<zqarc_archive> a;
    bool ok = false;
    try {
        a = std::make_unique<zqarc_archive>();
        a->file = std::move(f);
        a->path = path;
        // Nobody may use the file before its first index is committed and,
        // when the directory is synced, before its name is durable: a commit
        // acknowledged to another handle before then could vanish with the
        // whole file on a power loss.
        ok = a->password.assign(password) && a->file.lock(lock_kind::exclusive) == 0;
        if (ok) {
            a->dirty = 1;
            // A machine key line makes an archive of the HKDF version.
            a->how = derivation_for(a->password.c_str());
            ok = random_salt(a->salt.data()) == 0 &&
                 archive_derive_key(a->how, a->password.c_str(), a->salt.data(), a->key.data()) == 0 &&
                 write_header(a->file, a->salt.data(), 0, a->how) == 0 && sync_with_file_locked(a.get()) == 0 &&
                 (!opt.sync_dir || (opt.dir_fd >= 0 ? fs.sync_dir(opt.dir_fd) : fs.sync_parent_dir(path)) == 0);
            a->file.unlock();
        }
    } catch (...) {
        ok = false;
    }
    if (!ok) return nullptr;  // a (or f, when a was never made) closes the file
    a->key_generation++;
    return a.release();
}

zqarc_archive *archive_create_file(const char *path, const char *password, const create_options &opt) {
    if (!path || !password || !password[0]) return nullptr;
    try {
        file_system &fs = current_file_system();
        const std::string p(path);
        const std::string dir = directory_of(p), base = leaf_of(p);
        if (base.empty() || base == "." || base == "..") return errno = EINVAL, nullptr;
        // The caller's path leads to the directory once; from then on it is
        // held, and the file is made and synced through it.
        const directory d = directory::open_path(dir.c_str());
        if (!d.is_open()) return nullptr;
        // The handle's path is the real file's, like archive_open's. Where
        // the kernel cannot name the held directory, the path resolved by
        // name serves: create_in checks that it leads to the file made.
        std::string where;
        if (fs.dir_path(d.fd(), &where) != 0 && fs.real_path(dir.c_str(), &where) != 0) return nullptr;
        if (where.back() != '/') where += '/';
        where += base;
        return create_in(d.fd(), where, base.c_str(), password, opt);
    } catch (...) {
        errno = ENOMEM;
        return nullptr;
    }
}

zqarc_archive *archive_create(const char *path, const char *password) {
    return archive_create_file(path, password, create_options{});
}

void archive_pin(zqarc_archive *a) {
    if (a) a->pinned = true;
}

zqarc_archive *archive_create_at(int dir_fd, const char *name, const char *password, const char *dir_hint) {
    if (dir_fd < 0 || !name || !password || !password[0]) return nullptr;
    try {
        file_system &fs = current_file_system();
        const std::string base(name);
        if (base.empty() || base == "." || base == ".." || base.find('/') != std::string::npos)
            return errno = EINVAL, nullptr;
        std::string path;
        if (fs.dir_path(dir_fd, &path) != 0 && (!dir_hint || fs.real_path(dir_hint, &path) != 0)) return nullptr;
        if (path.back() != '/') path += '/';
        path += base;
        return create_in(dir_fd, path, name, password, create_options{});
    } catch (...) {
        errno = ENOMEM;
        return nullptr;
    }
}

byte_buffer archive_read(zqarc_archive *a, const std::string &name, output_limit *limit, archive_error *why) {
    archive_error ignored;
    if (!why) why = &ignored;
    *why = archive_error::bad_argument;
    if (!a) return {};
    *why = archive_error::unusable;
    if (!a->file.is_open()) return {};
    try {
        const zqarc_entry *e = a->entries.find(c_name(name));
        *why = !e ? archive_error::no_entry : archive_error::deleted;
        if (!e || (e->flags & entry_deleted)) return {};
        byte_buffer sealed = read_record(a->file, e->offset);
        *why = archive_error::damaged;
        if (!sealed) return {};
        decrypt_failure opened;
        byte_buffer plain = open_blob(sealed.data(), sealed.size(), a->key.data(), limit, &opened);
        *why = plain ? archive_error::none : blob_error(opened, archive_error::damaged);
        return plain;
    } catch (...) {
        *why = archive_error::no_memory;
        return {};
    }
}

int archive_put(zqarc_archive *a, const std::string &name, const uint8_t *data, uint64_t length,
                archive_error *why) {
    if (!a || !data || length == 0 || c_name(name).empty()) return fail(why, archive_error::bad_argument);
    if (c_name(name).size() > max_name_length) return fail(why, archive_error::name_too_long);
    if (!a->file.is_open()) return fail(why, archive_error::unusable);
    try {
        uint64_t generation = a->key_generation;
        byte_buffer sealed = seal_blob(data, length, a->key.data());
        if (!sealed) return fail(why, archive_error::cannot_seal);
        if (sealed.size() > max_record_length) return fail(why, archive_error::too_large);

        pending_change c;
        c.name = std::string(c_name(name));
        c.size = length;
        if (a->pending.size() == a->pending.capacity()) a->pending.reserve(a->pending.size() * 2 + 16);

        uint64_t offset = 0;
        {
            if (lock_current_file(a, why) != 0) return -1;
            unlock_on_exit guard{a};
            if (a->key_generation != generation) {
                // The handle moved to a file with another salt: seal anew.
                sealed = seal_blob(data, length, a->key.data());
                if (!sealed) return fail(why, archive_error::cannot_seal);
                if (sealed.size() > max_record_length) return fail(why, archive_error::too_large);
            }
            if (append_record(a->file, sealed.data(), sealed.size(), &offset) != 0)
                return fail(why, archive_error::io_failed);
        }
        c.offset = offset;
        c.mtime = archive_now();
        apply_change(a->entries, c);
        a->pending.push_back(std::move(c));
        a->dirty = 1;
        if (why) *why = archive_error::none;
        return 0;
    } catch (...) {
        return fail(why, archive_error::no_memory);
    }
}

int archive_delete(zqarc_archive *a, const std::string &name) {
    if (!a || !a->file.is_open()) return -1;
    try {
        zqarc_entry *e = a->entries.find_live(c_name(name));
        if (!e) return -1;
        pending_change c;
        c.is_delete = true;
        c.name = e->name;
        a->pending.push_back(std::move(c));
        a->entries.set_deleted(e, true);
        a->dirty = 1;
        return 0;
    } catch (...) {
        return -1;
    }
}

int archive_flush(zqarc_archive *a, archive_error *why) {
    if (why) *why = archive_error::none;
    if (!a) return fail(why, archive_error::bad_argument);
    // A handle without a file (a compaction could not reload) refuses even a
    // flush with nothing to write, so that its caller learns of the state.
    if (!a->file.is_open()) return fail(why, archive_error::unusable);
    if (!a->dirty) return 0;
    try {
        if (lock_current_file(a, why) != 0) return -1;
        unlock_on_exit guard{a};
        return sync_with_file_locked(a, why);
    } catch (...) {
        return fail(why, archive_error::no_memory);
    }
}

int archive_discard(zqarc_archive *a) {
    if (!a) return -1;
    a->pending.clear();
    a->dirty = 0;
    a->lost_changes = false;
    if (!a->file.is_open()) return -1;
    try {
        if (a->header_torn) {
            if (a->file.lock(lock_kind::exclusive) != 0) return -1;
            const bool healed = write_header(a->file, a->salt.data(), a->index_offset, a->how) == 0 && a->file.datasync() == 0;
            a->file.unlock();
            if (!healed) return -1;
            a->header_torn = false;
        }
        return archive_load(a);
    } catch (...) {
        return -1;
    }
}

void archive_close(zqarc_archive *a) {
    if (!a) return;
    if (a->dirty && a->file.is_open()) archive_flush(a);
    // The destructor closes the file and wipes the password copy and the key.
    delete a;
}

const char *archive_path(const zqarc_archive *a) { return a ? a->path.c_str() : nullptr; }

const zqarc_entry *archive_first_entry(const zqarc_archive *a) { return a ? a->entries.first() : nullptr; }

const zqarc_entry *archive_find_entry(const zqarc_archive *a, std::string_view name) {
    return a ? a->entries.find_live(name) : nullptr;
}

uint64_t archive_sealed_size(zqarc_archive *a, const zqarc_entry *e) {
    if (!a || !e || !a->file.is_open()) return 0;
    uint8_t n[8];
    if (a->file.read_at(e->offset, n, sizeof n) != static_cast<int64_t>(sizeof n)) return 0;
    return get_le(n, 8);
}

bool archive_is_directory(const zqarc_archive *a, std::string_view name) {
    return a && a->entries.is_directory(name);
}

}  // namespace zqvault
