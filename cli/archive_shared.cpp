// The helpers of cli/archive_shared.h.
#include "cli/archive_shared.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/input.h"
#include "cli/output.h"
#include "cli/password.h"

namespace zqvault::cli {

std::string entry_what(const std::string &archive, const std::string &name) {
    return printable(archive) + ": entry '" + printable(name) + "'";
}

// Names the reason archive_open would fail for, where it can be told.
bool precheck_archive(const std::string &path) {
    struct stat st;
    std::string why;
    const int fd = open_regular(path.c_str(), false, &st, why);
    if (fd < 0) {
        report_error(printable(path), why);
        return false;
    }
    uint8_t head[archive_probe_size];
    ssize_t n = 0;
    // A single read may return fewer bytes than asked for, so reading goes on until the buffer is
    // full, the file ends or an error occurs. A file shorter than the buffer leaves n below its
    // size, and only those n bytes are described.
    for (ssize_t got; n < static_cast<ssize_t>(sizeof head) && (got = read(fd, head + n, sizeof head - n)) > 0;)
        n += got;
    close(fd);
    // Only a header that is no archive at all is turned away here. Any other state passes on to
    // archive_open, which gives its own reason.
    if (describe_archive_header(head, static_cast<uint64_t>(n), static_cast<uint64_t>(st.st_size)).state ==
        archive_header_state::not_archive) {
        report_error(printable(path), archive_error_text(archive_error::not_archive));
        return false;
    }
    // An early answer only: the file can change before archive_open runs, so its result still has
    // to be checked.
    if (access(path.c_str(), W_OK) != 0) {
        report_error(printable(path), "cannot open: archives are opened read-write (" + errno_text(errno) + ")");
        return false;
    }
    return true;
}

archive_ptr open_archive(const archive_options &o) {
    if (!precheck_archive(o.archive)) return nullptr;
    secret password;
    if (!obtain_password(o.password_file, password_use::open, o.archive, password)) return nullptr;
    archive_error failure = archive_error::none;
    archive_ptr a(archive_open(o.archive.c_str(), password.c_str(), &failure));
    // Cleared before the handle is tested, so that a failed open does not leave the password
    // behind either.
    password.clear();
    if (!a) report_error(printable(o.archive), std::string("cannot open: ") + archive_error_text(failure));
    return a;
}

std::vector<live_entry> live_entries(const zqarc_archive *a) {
    std::vector<live_entry> out;
    for (const zqarc_entry *e = archive_first_entry(a); e; e = e->next)
        if (!(e->flags & entry_deleted)) out.push_back({e->name, e->size, e->mtime, e->offset, e});
    // An archive file may repeat a name; the store answers with the first
    // in list order, so that is the one shown.
    std::stable_sort(out.begin(), out.end(), [](const live_entry &x, const live_entry &y) { return x.name < y.name; });
    // std::unique keeps the first of each run of equal names, and the stable sort has left equal
    // names in list order, so the earliest survives. From b at offset 10, a at 20 and b at 30,
    // sorting gives a 20, b 10, b 30, and b 30 is dropped. With an unstable sort either b could
    // remain.
    out.erase(std::unique(out.begin(), out.end(),
                          [](const live_entry &x, const live_entry &y) { return x.name == y.name; }),
              out.end());
    return out;
}

}  // namespace zqvault::cli
