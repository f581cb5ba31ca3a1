// Compaction: copy the live entries into a fresh file under a new salt and
// swap it in place of the archive.
//
// The whole copy runs under the exclusive lock of the current archive file.
// That lock is what keeps another handle from committing to the old file
// between our last look at its index and the rename; such a commit would be
// lost with the old file. For the same reason the old file stays open (and
// locked) until the new one has taken its path.
//
// The new file is locked too, from before the rename until its directory is
// synced: until then a power loss can bring the old file back, and a commit
// that another handle made to the new file in that window would be lost
// although it was acknowledged.

#include <memory>
#include <string>

#include "archive/archive.h"
#include "archive/file_io.h"
#include "archive/format.h"
#include "archive/handle.h"

namespace zqvault {

namespace {

constexpr char temp_suffix[] = ".compact.tmp";
// The temporary path must fit a 4096-byte buffer with its NUL.
constexpr size_t max_temp_path = 4095;

int compact_locked(zqarc_archive *a, compact_state *state) {
    file_system &fs = current_file_system();
    *state = compact_state::unchanged;

    // Commit our changes, or, when clean, catch up with other handles'
    // commits: the copy below must start from the committed index.
    if (sync_with_file_locked(a) != 0) return -1;

    // Beside the real file (the path was resolved at open): a rename over a
    // symbolic link would replace the link, and handles that opened the
    // archive by its real name would go on with the old file.
    std::string temp = a->path + temp_suffix;
    if (temp.size() > max_temp_path) return -1;
    fs.unlink(temp.c_str());  // leftover of an interrupted run; may be absent
    if (a->password.empty()) return -1;

    // Only we may read it until it has the archive's own permissions.
    create_options opt;
    opt.mode = 0600;
    opt.sync_dir = false;
    std::unique_ptr<zqarc_archive> fresh(archive_create_file(temp.c_str(), a->password.c_str(), opt));
    if (!fresh) return -1;  // also when a file at the temporary path survived the unlink

    auto abandon = [&] {
        fresh.reset();  // released without a final commit
        fs.unlink(temp.c_str());
        return -1;
    };

    // Walking from the head and putting each name at the new head reverses
    // the order; that is the documented effect of a compaction.
    for (const zqarc_entry *e = a->entries.first(); e; e = e->next) {
        if (e->flags & entry_deleted) continue;
        byte_buffer plain = archive_read(a, e->name);
        if (!plain) return abandon();
        const int copied = archive_put(fresh.get(), e->name, plain.data(), plain.size());
        plain.wipe();
        if (copied != 0) return abandon();
    }
    if (archive_flush(fresh.get()) != 0) return abandon();

    // Who may read and write the archive stays as it was: owner and group
    // first (changing them may clear set-id bits), then the mode. A process
    // that may not give files away (not root) keeps its own ownership; the
    // mode is always carried over.
    file_owner o;
    if (fs.owner(a->file.fd(), &o) != 0) return abandon();
    fs.fchown(fresh->file.fd(), o.uid, o.gid);
    if (fs.fchmod(fresh->file.fd(), o.mode) != 0) return abandon();

    // Its contents and attributes must be on disk before its name replaces
    // the archive.
    if (fresh->file.fsync() != 0) return abandon();
    if (fresh->file.lock(lock_kind::exclusive) != 0) return abandon();

    if (fs.rename(temp.c_str(), a->path.c_str()) != 0) {
        // The archive is untouched and still open; the temporary file stays
        // behind for the next compaction to remove.
        fresh.reset();
        return -1;
    }
    const bool durable = fs.sync_parent_dir(a->path.c_str()) == 0;

    // Take over the new file with its lock; closing the old one lets its
    // waiters go on, to find the new file and wait for its lock.
    a->file = std::move(fresh->file);
    fresh.reset();
    a->entries.clear();
    a->pending.clear();
    a->dirty = 0;
    a->lost_changes = false;
    a->header_torn = false;

    int loaded;
    try {
        loaded = archive_load_locked(a);
    } catch (...) {
        loaded = -1;
    }
    if (loaded != 0) {
        // No file: the handle refuses all work now.
        a->file.close();
        a->entries.clear();
        *state = compact_state::handle_unusable;
        return -1;
    }
    if (!durable) {
        *state = compact_state::not_durable;
        return -1;
    }
    *state = compact_state::compacted;
    return 0;
}

}  // namespace

int archive_compact(zqarc_archive *a, compact_state *state) {
    compact_state ignored;
    if (!state) state = &ignored;
    *state = compact_state::unchanged;
    if (!a || !a->file.is_open()) return -1;
    try {
        if (lock_current_file(a) != 0) return -1;
        int r = compact_locked(a, state);
        if (a->file.is_open()) a->file.unlock();
        return r;
    } catch (...) {
        if (a->file.is_open()) a->file.unlock();
        return -1;
    }
}

}  // namespace zqvault
