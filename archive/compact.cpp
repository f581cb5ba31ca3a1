// Compaction and rekeying: copy the live entries into a fresh file under a
// new salt (and, for a rekey, a key from the new password) and swap it in
// place of the archive. One path does both, so that a rekey has every
// guarantee a compaction has.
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

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>

#include "archive/archive.h"
#include "archive/file_io.h"
#include "archive/format.h"
#include "archive/handle.h"
#include "files/path_text.h"

namespace zqvault {

namespace {

constexpr char temp_suffix[] = ".compact.tmp";
// The temporary path must fit a 4096-byte buffer with its NUL.
constexpr size_t max_temp_path = 4095;

// `new_password`, when given, is the password the new file is written
// under; otherwise the handle's own. `why` is never null here.
int rewrite_locked(zqarc_archive *a, const char *new_password, compact_state *state, archive_error *why) {
    file_system &fs = current_file_system();
    *state = compact_state::unchanged;

    // Copied before anything is touched: once the new file has taken the
    // archive's path, the handle must be able to take the password on
    // without a step that could fail.
    secret_string next;
    if (new_password && !next.assign(new_password)) return fail(why, archive_error::no_memory);
    const char *target = new_password ? next.c_str() : a->password.c_str();

    // Commit our changes, or, when clean, catch up with other handles'
    // commits: the copy below must start from the committed index.
    if (sync_with_file_locked(a, why) != 0) return -1;

    // Beside the real file (the path was resolved at open): a rename over a
    // symbolic link would replace the link, and handles that opened the
    // archive by its real name would go on with the old file.
    if (a->path.size() + sizeof temp_suffix - 1 > max_temp_path) return fail(why, archive_error::cannot_create);
    const std::string dir_path = directory_of(a->path), name = leaf_of(a->path);
    const std::string temp = name + temp_suffix;

    // Every step below works inside the directory opened here, and that
    // directory must be the one that holds the file we have locked. Whoever
    // may write to a directory above the archive can swap it for a link to
    // another directory at any moment; by name, a process that may write
    // anywhere would then create its file in that other directory, give it
    // the archive's owner and mode, and rename it over a file of the same
    // name there. Through the descriptor a later swap changes nothing, and
    // this check catches one made before.
    directory dir = directory::open(dir_path.c_str());
    if (!dir.is_open()) return fail(why, permission_or(errno, archive_error::cannot_create));
    file_identity held;
    if (a->file.identity(&held) != 0) return fail(why, archive_error::io_failed);
    if (!dir.names_file(name.c_str(), held)) return fail(why, archive_error::path_moved);

    // A leftover of an interrupted run; anything but a plain file there is
    // not ours and blocks the run below.
    struct stat left;
    if (fs.stat_at(dir.fd(), temp.c_str(), &left) == 0 && S_ISREG(left.st_mode)) fs.unlinkat(dir.fd(), temp.c_str());
    if (a->password.empty() || !target[0]) return fail(why, archive_error::bad_argument);

    // Only we may read it until it has the archive's own permissions.
    archive_file made = archive_file::create_at(dir.fd(), temp.c_str(), 0600);
    // Also when something at the temporary name survived.
    if (!made.is_open()) return fail(why, permission_or(errno, archive_error::cannot_create));
    file_identity ours;
    // Cannot tell it apart: left for the next run.
    if (made.identity(&ours) != 0) return fail(why, archive_error::io_failed);
    // Removes the temporary name only while it still is the file we made.
    auto remove_temp = [&] {
        if (dir.names_file(temp.c_str(), ours)) fs.unlinkat(dir.fd(), temp.c_str());
    };

    create_options opt;
    opt.sync_dir = false;
    const std::string temp_path = a->path + temp_suffix;
    std::unique_ptr<zqarc_archive> fresh(
        archive_make_new(std::move(made), temp_path.c_str(), target, opt));
    if (!fresh) {
        remove_temp();
        return fail(why, archive_error::io_failed);
    }
    archive_pin(fresh.get());

    auto abandon = [&](archive_error e) {
        *why = e;
        fresh.reset();  // released without a final commit
        remove_temp();
        return -1;
    };

    // Walking from the head and putting each name at the new head reverses
    // the order; that is the documented effect of a compaction.
    for (const zqarc_entry *e = a->entries.first(); e; e = e->next) {
        if (e->flags & entry_deleted) continue;
        archive_error step = archive_error::none;
        byte_buffer plain = archive_read(a, e->name, nullptr, &step);
        if (!plain) return abandon(step);
        const int copied = archive_put(fresh.get(), e->name, plain.data(), plain.size(), &step);
        plain.wipe();
        if (copied != 0) return abandon(step);
    }
    archive_error flushed = archive_error::none;
    if (archive_flush(fresh.get(), &flushed) != 0) return abandon(flushed);

    // Who may read and write the archive stays as it was: owner and group
    // first (changing them may clear set-id bits), then the mode. A process
    // that may not give files away (not root) keeps its own ownership; the
    // mode is always carried over.
    file_owner o;
    if (fs.owner(a->file.fd(), &o) != 0) return abandon(archive_error::io_failed);
    fs.fchown(fresh->file.fd(), o.uid, o.gid);
    if (fs.fchmod(fresh->file.fd(), o.mode) != 0) return abandon(archive_error::io_failed);

    // Its contents and attributes must be on disk before its name replaces
    // the archive.
    if (fresh->file.fsync() != 0) return abandon(archive_error::io_failed);
    if (fresh->file.lock(lock_kind::exclusive) != 0) return abandon(archive_error::io_failed);

    // Last look before the swap: the names must still be the archive we
    // hold and the file we made, or the rename would put our file in place
    // of something else.
    if (!dir.names_file(name.c_str(), held) || !dir.names_file(temp.c_str(), ours))
        return abandon(archive_error::path_moved);
    if (fs.renameat(dir.fd(), temp.c_str(), name.c_str()) != 0) {
        const int err = errno;
        // The archive is untouched and still open; the temporary file stays
        // behind for the next compaction to remove.
        fresh.reset();
        return fail(why, permission_or(err, archive_error::io_failed));
    }
    const bool durable = fs.sync_dir(dir.fd()) == 0;

    // The handle takes over the new file with its lock (archive.cpp); a
    // reload that fails leaves it with no file, refusing all work.
    if (adopt_rewritten_file(a, std::move(fresh), new_password ? &next : nullptr, why) != 0) {
        *state = compact_state::handle_unusable;
        return -1;
    }
    if (!durable) {
        *state = compact_state::not_durable;
        return fail(why, archive_error::io_failed);
    }
    *state = compact_state::compacted;
    *why = archive_error::none;
    return 0;
}

int rewrite(zqarc_archive *a, const char *new_password, compact_state *state, archive_error *why) {
    compact_state ignored_state;
    if (!state) state = &ignored_state;
    archive_error ignored_why;
    if (!why) why = &ignored_why;
    *state = compact_state::unchanged;
    if (!a) return fail(why, archive_error::bad_argument);
    if (!a->file.is_open()) return fail(why, archive_error::unusable);
    try {
        if (lock_current_file(a, why) != 0) return -1;
        int r = rewrite_locked(a, new_password, state, why);
        if (a->file.is_open()) a->file.unlock();
        return r;
    } catch (...) {
        if (a->file.is_open()) a->file.unlock();
        return fail(why, archive_error::no_memory);
    }
}

}  // namespace

const char *compact_state_text(compact_state state) {
    switch (state) {
        case compact_state::compacted: return "the rewritten archive is in place, on stable storage";
        case compact_state::unchanged: return "the archive was left as it was";
        case compact_state::not_durable:
            return "its directory could not be synced: after a power loss the archive may be the old one again";
        case compact_state::handle_unusable: return "the archive could not be read back";
    }
    return "unknown outcome";
}

int archive_compact(zqarc_archive *a, compact_state *state, archive_error *why) {
    return rewrite(a, nullptr, state, why);
}

int archive_rekey(zqarc_archive *a, const char *new_password, compact_state *state, archive_error *why) {
    if (state) *state = compact_state::unchanged;
    if (!new_password || !new_password[0]) {
        if (why) *why = archive_error::bad_argument;
        return -1;
    }
    return rewrite(a, new_password, state, why);
}

}  // namespace zqvault
