// zqvault archive ls, cat, extract, verify: what reads an archive and
// changes nothing in it.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/archive.h"
#include "cli/archive_shared.h"
#include "cli/beneath.h"
#include "cli/commands.h"
#include "cli/entry_names.h"
#include "cli/output.h"

namespace zqvault::cli {

namespace {

// The stored (compressed and sealed) length of each entry; 0 where it
// cannot be read.
std::vector<uint64_t> sealed_sizes(zqarc_archive *a, const std::vector<live_entry> &entries) {
    std::vector<uint64_t> out;
    out.reserve(entries.size());
    // The result runs parallel to entries, so a caller pairs sealed[i] with entries[i]. The
    // pointer e.entry leads into the handle's own list, so this must run before anything changes
    // that list.
    for (const live_entry &e : entries) out.push_back(archive_sealed_size(a, e.entry));
    return out;
}

// Gives local time, not UTC. A time that localtime_r cannot convert, or text that would not fit
// buf, comes back as "?", so one odd mtime in an archive does not stop a listing.
std::string time_text(int64_t t) {
    const time_t tt = static_cast<time_t>(t);
    struct tm tm;
    char buf[32];
    if (!localtime_r(&tt, &tm) || strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0) return "?";
    return buf;
}

// An entry's plaintext, never more than its index entry says: a hostile
// archive (made by anyone who has the password) could otherwise hand a
// small record that inflates without bound. A stream that ends short of the
// size is refused as well. Null with `why` set, and `failure` when given.
byte_buffer read_entry(zqarc_archive *a, const std::string &name, uint64_t size, std::string &why,
                       archive_error *failure = nullptr) {
    output_limit limit;
    // Set anew for each entry, from that entry's own size: an entry indexed at 4096 bytes is read
    // with a limit of 4096.
    limit.max_bytes = size;
    archive_error own = archive_error::none;
    // The choice of message below reads *failure, so a local stands in when the caller passed no
    // pointer.
    if (!failure) failure = &own;
    byte_buffer data = archive_read(a, name, &limit, failure);
    if (!data) {
        // The limit here is the index entry's size, which says more than the
        // store's words for an exceeded limit.
        why = *failure == archive_error::over_limit
                  ? "inflates beyond the " + std::to_string(size) + " bytes of its index entry"
                  : archive_error_text(*failure);
        return {};
    }
    // The limit above stops only an excess of data; a shortfall is found here. With 100 bytes in
    // the index and 60 read, why becomes "holds 60 bytes, the index says 100". *failure is not
    // touched on this path, so a caller has to take the reason from why.
    if (data.size() != size) {
        why = "holds " + std::to_string(data.size()) + " bytes, the index says " + std::to_string(size);
        // The caller gets an empty buffer, so the partial plaintext is wiped here, where it is
        // last reachable.
        data.wipe();
        return {};
    }
    return data;
}

}  // namespace

// The whole listing is built in one string and written at the end, so an archive that does not
// open leaves stdout empty and scripts see either no output or a full listing.
int run_archive_ls(const archive_options &o) {
    archive_ptr a = open_archive(o);
    if (!a) return exit_failure;
    const std::vector<live_entry> entries = live_entries(a.get());
    const std::vector<uint64_t> sealed = sealed_sizes(a.get(), entries);
    std::string out;
    if (o.json) {
        // The separator is written before each element but the first, so an archive without live
        // entries gives "[]". Here mtime stays a plain number, while the long format turns it into
        // local time.
        out = "[";
        for (size_t i = 0; i < entries.size(); i++) {
            const live_entry &e = entries[i];
            std::ostringstream s;
            s << (i ? "," : "") << "{\"name\":" << json_string(e.name) << ",\"size\":" << e.size
              << ",\"mtime\":" << e.mtime << ",\"sealed_size\":" << sealed[i] << ",\"offset\":" << e.offset << "}";
            out += s.str();
        }
        out += "]\n";
    } else {
        // The heading is left out when there is nothing to list, so an empty archive prints
        // nothing in either text format.
        if (o.long_format && !entries.empty()) out += "      size     sealed  modified             name\n";
        for (size_t i = 0; i < entries.size(); i++) {
            const live_entry &e = entries[i];
            if (o.long_format) {
                // Large enough for the widest row: two 64-bit numbers of up to 20 digits, a time
                // of up to 31 characters and 5 spaces make 76, plus the terminating null. The name
                // has no bound, so it is appended outside this buffer.
                char buf[96];
                snprintf(buf, sizeof buf, "%10llu %10llu  %s  ", static_cast<unsigned long long>(e.size),
                         static_cast<unsigned long long>(sealed[i]), time_text(e.mtime).c_str());
                out += buf;
            }
            out += printable(e.name) + "\n";
        }
    }
    fwrite(out.data(), 1, out.size(), stdout);
    return fflush(stdout) == 0 ? exit_ok : exit_failure;
}

int run_archive_cat(const archive_options &o) {
    archive_ptr a = open_archive(o);
    if (!a) return exit_failure;
    // At least one name must be present, since front() on an empty vector is undefined. Only the
    // first name is used.
    const std::string &name = o.names.front();
    // The store reads the first entry of a name in list order.
    const zqarc_entry *found = nullptr;
    for (const zqarc_entry *e = archive_first_entry(a.get()); e && !found; e = e->next)
        if (e->name == name) found = e;
    // The loop stops at the first match, deleted or not. If that match carries the deleted flag,
    // the name counts as absent and later entries of the same name are not looked at.
    if (!found || (found->flags & entry_deleted)) {
        report_error(entry_what(o.archive, name), "no such entry");
        return exit_failure;
    }
    std::string why;
    byte_buffer data = read_entry(a.get(), name, found->size, why);
    if (!data) {
        report_error(entry_what(o.archive, name), "cannot be read: " + why);
        return exit_failure;
    }
    // A failed write is kept in status rather than returned at once, so that the wipe below runs
    // on both paths.
    int status = exit_ok;
    if (fwrite(data.data(), 1, data.size(), stdout) != data.size() || fflush(stdout) != 0) {
        report_error("stdout", "write failed: " + errno_text(errno));
        status = exit_failure;
    }
    data.wipe();
    return status;
}

// Entries are extracted independently: a missing name, a refused name, or a failed read or write
// is reported, clears ok and lets the others go on. A failing exit status can therefore come with
// files already written, which the summary counts.
int run_archive_extract(const archive_options &o) {
    archive_ptr a = open_archive(o);
    if (!a) return exit_failure;
    const std::string target = o.target_dir.empty() ? "." : o.target_dir;
    // mkdir -p: the target itself is the user's choice.
    for (size_t pos = 0; pos != std::string::npos;) {
        // Searching from pos + 1 steps over a leading slash. For "a/b/c" the parts are "a", "a/b"
        // and, once find returns npos, the whole "a/b/c", after which the loop ends.
        pos = target.find('/', pos + 1);
        const std::string part = target.substr(0, pos);
        // The result is ignored because a part that already exists makes mkdir fail too. If the
        // target really could not be made, the open below fails and reports it.
        if (!part.empty()) mkdir(part.c_str(), 0777);
    }
    // O_DIRECTORY makes this fail when the target is something other than a directory. Every entry
    // is then written relative to this one descriptor, so the target path is not looked up again
    // per file.
    const int root = open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        report_error(printable(target), errno_text(errno));
        return exit_failure;
    }

    bool ok = true;
    std::vector<live_entry> all = live_entries(a.get()), chosen;
    if (o.names.empty()) {
        chosen = all;
    } else {
        // Names are taken in the order given. A name that is not found fails the run but does not
        // keep the others from being extracted, and a name given twice is chosen twice.
        for (const std::string &n : o.names) {
            auto it = std::find_if(all.begin(), all.end(), [&](const live_entry &e) { return e.name == n; });
            if (it == all.end()) {
                report_error(entry_what(o.archive, n), "no such entry");
                ok = false;
            } else {
                chosen.push_back(*it);
            }
        }
    }
    // Reading the umask means setting it; the scope puts it back at once.
    const mode_t mask = umask_scope(0).previous();
    size_t done = 0;
    uint64_t bytes = 0;
    {
        progress bar("extracting", chosen.size(), o.quiet);
        for (const live_entry &e : chosen) {
            // Counted before the work, so that refused and unreadable entries move the bar as well
            // and it can reach its total.
            bar.advance(e.size);
            // The name is judged before the data is read, so nothing is decrypted for an entry
            // that will be refused.
            const std::string unsafe = unsafe_name_reason(e.name);
            if (!unsafe.empty()) {
                report_error(entry_what(o.archive, e.name), "refused: " + unsafe);
                ok = false;
                continue;
            }
            std::string why;
            byte_buffer data = read_entry(a.get(), e.name, e.size, why);
            if (!data) {
                report_error(entry_what(o.archive, e.name), "cannot be read: " + why);
                ok = false;
                continue;
            }
            // The archive's index supplies the time but not the permissions, which come from the
            // user's umask: a mask of 022 gives 0644. No execute bit is ever requested.
            if (!write_beneath(root, e.name, data.data(), data.size(), 0666 & ~mask, e.mtime, why)) {
                report_error(entry_what(o.archive, e.name), "not extracted: " + why);
                ok = false;
            } else {
                done++;
                bytes += data.size();
            }
            // Reached after a failed write as well as a good one. It has to follow the sum above,
            // which still needs data.size().
            data.wipe();
        }
    }
    close(root);
    if (!o.quiet)
        printf("extracted %zu %s (%s) into %s\n", done, done == 1 ? "entry" : "entries", human_bytes(bytes).c_str(),
               printable(target).c_str());
    return ok ? exit_ok : exit_failure;
}

// Reads each live entry in full through read_entry and drops the plaintext, so a size that
// disagrees with the index fails an entry just as damage does. A failure does not end the loop;
// one failed entry is enough for a failing exit status.
int run_archive_verify(const archive_options &o) {
    archive_ptr a = open_archive(o);
    if (!a) return exit_failure;
    const std::vector<live_entry> entries = live_entries(a.get());
    size_t failed = 0;
    // Built along with the checks whatever the options, but printed only for JSON output.
    std::string json = "{\"archive\":" + json_string(o.archive) + ",\"entries\":[";
    for (size_t i = 0; i < entries.size(); i++) {
        const live_entry &e = entries[i];
        std::string why, problem;
        archive_error failure = archive_error::none;
        byte_buffer data = read_entry(a.get(), e.name, e.size, why, &failure);
        // Only damage gets the authentication wording; other reasons, such as a size mismatch,
        // stand as read_entry put them. From here on an empty problem means that the entry passed.
        if (!data) problem = failure == archive_error::damaged ? "cannot be authenticated: " + why : why;
        data.wipe();
        if (!problem.empty()) {
            failed++;
            report_error(entry_what(o.archive, e.name), "FAILED: " + problem);
        }
        json += (i ? ",{" : "{") + std::string("\"name\":") + json_string(e.name) + ",\"size\":" +
                std::to_string(e.size) + ",\"ok\":" + (problem.empty() ? "true" : "false");
        if (!problem.empty()) json += ",\"problem\":" + json_string(problem);
        json += "}";
    }
    json += "],\"checked\":" + std::to_string(entries.size()) + ",\"failed\":" + std::to_string(failed) +
            ",\"ok\":" + (failed ? "false" : "true") + "}\n";
    // JSON is printed even when quiet is set. In text form, quiet drops only the success line; a
    // summary with failures is still shown.
    if (o.json) {
        fwrite(json.data(), 1, json.size(), stdout);
    } else if (!o.quiet || failed) {
        if (failed)
            printf("%s: %zu of %zu entries FAILED verification\n", printable(o.archive).c_str(), failed,
                   entries.size());
        else
            printf("%s: %zu %s verified, all authentic\n", printable(o.archive).c_str(), entries.size(),
                   entries.size() == 1 ? "entry" : "entries");
    }
    fflush(stdout);
    return failed ? exit_failure : exit_ok;
}

}  // namespace zqvault::cli
