// zqvault archive rm, compact, rekey: what commits a new index or rewrites
// the archive's file.
#include <cstdio>
#include <string>

#include <sys/stat.h>

#include "archive/archive.h"
#include "cli/archive_shared.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/password.h"

namespace zqvault::cli {

namespace {

// Gives 0 when the file cannot be examined. That suits its use here, which is only to show sizes
// in a message; 0 must not be taken to mean an empty file.
uint64_t file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

}  // namespace

// Deletions are made on the open handle and committed together by one flush. A name that is not
// found makes the exit status a failure, yet the names that were found are still removed.
int run_archive_rm(const archive_options &o) {
    archive_ptr a = open_archive(o);
    if (!a) return exit_failure;
    bool ok = true;
    size_t removed = 0;
    // Kept so that, after a failed commit, each name can be looked up again in what the archive
    // really holds.
    std::vector<std::string> deleted;
    for (const std::string &n : o.names) {
        if (archive_delete(a.get(), n) != 0) {
            report_error(entry_what(o.archive, n), "no such entry");
            ok = false;
        } else {
            removed++;
            deleted.push_back(n);
        }
    }
    if (archive_flush(a.get()) != 0) {
        // A failed flush does not say how much reached the file. Discarding drops the pending
        // deletions and reads the index back, so a name that can no longer be found was truly
        // removed. If three were deleted and one is still there, gone is 2 and the message says "2
        // of 3 entries were removed".
        const bool reread = archive_discard(a.get()) == 0;
        size_t gone = 0;
        for (const std::string &n : deleted)
            if (!archive_find_entry(a.get(), n)) gone++;
        const std::string n = std::to_string(deleted.size()) + (deleted.size() == 1 ? " entry" : " entries");
        std::string why = !reread ? "cannot write the index, and cannot read it back: what the archive holds is "
                                    "unknown (run 'archive verify')"
                          : gone == 0 ? "cannot write the index; nothing was removed"
                          : gone == deleted.size()
                              ? "the index was written but could not be synced to disk: the " + n +
                                    " are removed, but a crash may still bring them back"
                              : "cannot write the index; " + std::to_string(gone) + " of " + n + " were removed";
        report_error(printable(o.archive), why);
        return exit_failure;
    }
    // The handle is closed before success is announced.
    a.reset();
    if (!o.quiet)
        printf("removed %zu %s from %s\n", removed, removed == 1 ? "entry" : "entries", printable(o.archive).c_str());
    return ok ? exit_ok : exit_failure;
}

int run_archive_compact(const archive_options &o) {
    archive_ptr a = open_archive(o);
    if (!a) return exit_failure;
    // Taken before compaction, because afterwards the same path shows the new size.
    const uint64_t before = file_size(o.archive);
    compact_state state = compact_state::unchanged;
    archive_error why = archive_error::none;
    // A failure return does not by itself mean that nothing happened: state tells whether the
    // archive was left as it was. Only for unchanged is why reported; otherwise the message says
    // that the compaction took place and what went wrong after it.
    if (archive_compact(a.get(), &state, &why) != 0) {
        const std::string outcome = compact_state_text(state);
        report_error(printable(o.archive), state == compact_state::unchanged
                                               ? "compaction failed: " + std::string(archive_error_text(why)) +
                                                     " (" + outcome + ")"
                                               : "compacted, but " + outcome);
        return exit_failure;
    }
    // Closed before the path is measured again for the message.
    a.reset();
    if (!o.quiet)
        printf("compacted %s: %s -> %s\n", printable(o.archive).c_str(), human_bytes(before).c_str(),
               human_bytes(file_size(o.archive)).c_str());
    return exit_ok;
}

// The current password is asked (and checked, by opening) before the new
// one, so that a wrong one is not followed by two prompts for nothing.
int run_archive_rekey(const archive_options &o) {
    // Checked before anything else, so that the user is not asked for the current password in a
    // run that has no way to get a new one.
    if (o.new_password_file.empty() && !have_terminal()) {
        report_error("archive rekey", "no new password: give --new-password-file FILE (no terminal to ask on)");
        return exit_usage;
    }
    if (!precheck_archive(o.archive)) return exit_failure;
    secret current;
    if (!obtain_password(o.password_file, password_use::open, o.archive, current)) return exit_failure;
    archive_error failure = archive_error::none;
    // Opened here rather than through open_archive, which clears the password it obtained; this
    // one is still needed for the comparison with the new password.
    archive_ptr a(archive_open(o.archive.c_str(), current.c_str(), &failure));
    if (!a) {
        report_error(printable(o.archive), std::string("cannot open: ") + archive_error_text(failure));
        return exit_failure;
    }
    secret next;
    if (!obtain_new_password(o.new_password_file, o.archive, next)) return exit_failure;
    // Caught before archive_rekey is called, so the archive has not been rewritten when this is
    // refused.
    if (next.equals(current)) {
        report_error(printable(o.archive), "the new password is the current one (to rewrite the archive under the "
                                           "same password, use 'archive compact')");
        return exit_failure;
    }
    // The open handle carries the work from here on, so the old password is cleared before the
    // rewrite, which may take long.
    current.clear();
    compact_state state = compact_state::unchanged;
    archive_error why = archive_error::none;
    const int r = archive_rekey(a.get(), next.c_str(), &state, &why);
    // Cleared before r is examined, so the failure return below is covered too.
    next.clear();
    if (r != 0) {
        // Which password opens the file at the path, as the outcome leaves it.
        const std::string outcome = compact_state_text(state);
        report_error(printable(o.archive),
                     state == compact_state::unchanged
                         ? "rekey failed: " + std::string(archive_error_text(why)) + " (" + outcome +
                               ", under the old password)"
                     : state == compact_state::not_durable
                         ? "rekeyed, but " + outcome + ", under the old password"
                         : "rekeyed, but " + outcome + " (it is in place, under the new password)");
        return exit_failure;
    }
    // Counted while the handle is open, since live_entries walks the handle's list.
    const size_t entries = live_entries(a.get()).size();
    a.reset();
    if (!o.quiet)
        printf("rekeyed %s: %zu %s under the new password\n", printable(o.archive).c_str(), entries,
               entries == 1 ? "entry" : "entries");
    return exit_ok;
}

}  // namespace zqvault::cli
