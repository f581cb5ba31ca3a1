// Compaction: copy the live entries into a fresh file under a new salt and
// swap it in place of the archive.
//
// The whole copy runs under the exclusive lock of the current archive file.
// That lock is what keeps another handle from committing to the old file
// between our last look at its index and the rename; such a commit would be
// lost with the old file. For the same reason the old file stays open (and
// locked) until the new one has taken its path.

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

int compact_locked(zqarc_archive *a) {
    file_system &fs = current_file_system();

    // Commit our changes, or, when clean, catch up with other handles'
    // commits: the copy below must start from the committed index.
    if (sync_with_file_locked(a, true) != 0) return -1;

    std::string temp = a->path + temp_suffix;
    if (temp.size() > max_temp_path) return -1;
    fs.unlink(temp.c_str());  // leftover of an interrupted run; may be absent
    if (a->password.empty()) return -1;

    std::unique_ptr<zqarc_archive> fresh(archive_create(temp.c_str(), a->password.c_str()));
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
        if (archive_put(fresh.get(), e->name, plain.data(), plain.size()) != 0) return abandon();
    }
    if (archive_flush(fresh.get()) != 0) return abandon();
    // Its contents must be on disk before its name replaces the archive.
    if (fresh->file.fsync() != 0) return abandon();
    fresh.reset();

    if (fs.rename(temp.c_str(), a->path.c_str()) != 0) {
        // The archive is untouched and still open; the temporary file stays
        // behind for the next compaction to remove.
        return -1;
    }
    int durable = fs.sync_parent_dir(a->path.c_str());

    a->file.close();  // lets go of the old file and its lock
    a->entries.clear();
    a->pending.clear();
    a->dirty = 0;
    a->lost_changes = false;
    a->header_torn = false;

    archive_file f = archive_file::open_existing(a->path.c_str());
    if (!f.is_open()) return -1;  // no file: the handle refuses all work now
    a->file = std::move(f);
    if (archive_load(a) != 0) {
        a->file.close();
        a->entries.clear();
        return -1;
    }
    // The swap happened, but it may not survive a power loss.
    return durable == 0 ? 0 : -1;
}

}  // namespace

int archive_compact(zqarc_archive *a) {
    if (!a || !a->file.is_open()) return -1;
    try {
        if (lock_current_file(a) != 0) return -1;
        int r = compact_locked(a);
        if (a->file.is_open()) a->file.unlock();
        return r;
    } catch (...) {
        if (a->file.is_open()) a->file.unlock();
        return -1;
    }
}

}  // namespace zqvault
