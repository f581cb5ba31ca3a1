// zqvault archive ...: building and managing archives from the shell.
//
// What can be told before a password is asked for (does the file exist, is
// it an archive at all, can it be opened read-write) is checked first, so
// that a user is not prompted for nothing; the store's own reasons name the
// rest.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/archive.h"
#include "cli/beneath.h"
#include "cli/tool_temp.h"
#include "cli/commands.h"
#include "cli/input.h"
#include "cli/output.h"
#include "cli/password.h"
#include "cli/entry_names.h"
#include "cli/tree.h"

namespace zqvault::cli {

namespace {

struct live_entry {
    std::string name;
    uint64_t size;
    int64_t mtime;
    uint64_t offset;
    const zqarc_entry *entry;  // valid while the handle's list is unchanged
};

std::string entry_what(const std::string &archive, const std::string &name) {
    return printable(archive) + ": entry '" + printable(name) + "'";
}

// Names the reason archive_open would fail for, where it can be told.
bool precheck_archive(const std::string &path, struct stat *st_out = nullptr) {
    struct stat st;
    std::string why;
    const int fd = open_regular(path.c_str(), false, &st, why);
    if (fd < 0) {
        report_error(printable(path), why);
        return false;
    }
    if (st_out) *st_out = st;
    uint8_t head[archive_probe_size];
    ssize_t n = 0;
    for (ssize_t got; n < static_cast<ssize_t>(sizeof head) && (got = read(fd, head + n, sizeof head - n)) > 0;)
        n += got;
    close(fd);
    if (describe_archive_header(head, static_cast<uint64_t>(n), static_cast<uint64_t>(st.st_size)).state ==
        archive_header_state::not_archive) {
        report_error(printable(path), archive_error_text(archive_error::not_archive));
        return false;
    }
    if (access(path.c_str(), W_OK) != 0) {
        report_error(printable(path), "cannot open: archives are opened read-write (" + errno_text(errno) + ")");
        return false;
    }
    return true;
}

archive_ptr open_archive(const archive_options &o, struct stat *st = nullptr) {
    if (!precheck_archive(o.archive, st)) return nullptr;
    secret password;
    if (!obtain_password(o.password_file, password_use::open, o.archive, password)) return nullptr;
    archive_error failure = archive_error::none;
    archive_ptr a(archive_open(o.archive.c_str(), password.c_str(), &failure));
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
    out.erase(std::unique(out.begin(), out.end(),
                          [](const live_entry &x, const live_entry &y) { return x.name == y.name; }),
              out.end());
    return out;
}

// The stored (compressed and sealed) length of each entry; 0 where it
// cannot be read.
std::vector<uint64_t> sealed_sizes(zqarc_archive *a, const std::vector<live_entry> &entries) {
    std::vector<uint64_t> out;
    out.reserve(entries.size());
    for (const live_entry &e : entries) out.push_back(archive_sealed_size(a, e.entry));
    return out;
}

std::string time_text(int64_t t) {
    const time_t tt = static_cast<time_t>(t);
    struct tm tm;
    char buf[32];
    if (!localtime_r(&tt, &tm) || strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm) == 0) return "?";
    return buf;
}

uint64_t file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// A file to store, and how to reach it again when it is read.
struct source_file {
    std::string path;  // as the user knows it, for messages
    std::string name;  // in the archive
    const source_tree *tree = nullptr;  // null: a path named on the command line
    std::string parent, leaf;           // in the tree: the file's directory and name
    bool follow = false;                // leaf is a link out of the tree, followed (--follow-links)
    struct stat st{};                   // the file that must be read
};

bool same_file(const struct stat &a, const struct stat *b) { return b && same_identity(a, *b); }

// What a link in the tree stores, if anything: a link to a file inside the
// tree stores that file (found inside the tree, by descriptor); one that
// leads outside is refused unless --follow-links; links to directories are
// never entered (so a cycle cannot trap the walk), dangling ones left out.
// False when the link gives nothing to store; `failed` when that fails the
// run.
bool resolve_tree_link(const source_tree &tree, const tree_entry &e, const archive_options &o, source_file &f,
                       bool &failed) {
    failed = false;
    const source_tree::link_end end = tree.resolve_link(e);
    switch (end.kind) {
        case source_tree::link_end::file:
            f.parent = end.parent;
            f.leaf = end.leaf;
            f.st = end.st;
            return true;
        case source_tree::link_end::directory:
            if (!o.quiet) report_error(printable(f.path), "link to a directory, not followed");
            return false;
        case source_tree::link_end::dangling:
            report_error(printable(f.path), "dangling link, left out");
            return false;
        case source_tree::link_end::loop:
            report_error(printable(f.path), "too many levels of links, left out");
            return false;
        case source_tree::link_end::error:
            report_error(printable(f.path), end.why);
            failed = true;
            return false;
        case source_tree::link_end::outside:
            break;
    }
    if (!o.follow_links) {
        report_error(printable(f.path), "link to '" + printable(end.target) +
                                            "', outside the tree: refused (--follow-links stores what it points to)");
        failed = true;
        return false;
    }
    std::string why;
    const fd_guard dir(tree.open_dir(f.parent, why));
    if (dir.get() < 0) {
        report_error(printable(f.path), why);
        failed = true;
        return false;
    }
    if (fstatat(dir.get(), f.leaf.c_str(), &f.st, 0) != 0) {
        report_error(printable(f.path), "dangling link, left out");
        return false;
    }
    if (S_ISDIR(f.st.st_mode)) {
        if (!o.quiet) report_error(printable(f.path), "link to a directory, not followed");
        return false;
    }
    f.follow = true;
    return true;
}

// The regular files of a walked tree, named below prefix (links as
// resolve_tree_link says). Empty files cannot be stored and are left out
// with a note; the archive being written (`self`) is never one of them;
// anything that is not a regular file fails the run.
bool collect_tree(const source_tree &tree, const std::string &prefix, std::vector<source_file> &out,
                  const archive_options &o, int errors, const struct stat *self = nullptr) {
    for (const tree_entry &e : tree.entries()) {
        if (e.kind == tree_entry::directory) continue;
        // Another run's file in the making (or its leftover) is not part of
        // the tree, as for encrypt.
        if (is_temp_name(leaf_of(e.rel))) continue;
        source_file f{tree.shown(e.rel), join_path(prefix, e.rel), &tree, parent_of(e.rel), leaf_of(e.rel), false,
                      e.st};
        if (e.kind == tree_entry::symlink) {
            bool failed = false;
            if (!resolve_tree_link(tree, e, o, f, failed)) {
                if (failed) errors++;
                continue;
            }
        }
        if (!S_ISREG(f.st.st_mode)) {
            report_error(printable(f.path), "is " + file_kind(f.st.st_mode) + ", not a regular file; left out");
            errors++;
            continue;
        }
        if (same_file(f.st, self)) {
            if (!o.quiet) report_error(printable(f.path), "is the archive itself, left out");
            continue;
        }
        if (f.st.st_size == 0) {
            if (!o.quiet)
                report_error(printable(f.path), "empty file, left out (an archive entry holds at least one byte)");
            continue;
        }
        out.push_back(std::move(f));
    }
    return errors == 0;
}

// The directory of the file read last, held open: files come in tree order,
// so each directory is opened (and checked against the walk) once, not once
// per file in it.
struct held_dir {
    const source_tree *tree = nullptr;
    std::string rel;
    fd_guard fd{-1};

    int get(const source_tree *t, const std::string &r, std::string &why) {
        if (fd.get() >= 0 && t == tree && r == rel) return fd.get();
        fd.reset(t->open_dir(r, why));
        tree = t;
        rel = r;
        return fd.get();
    }
};

// Reads and stores one file; reports and returns false on failure.
bool put_file(zqarc_archive *a, const source_file &f, const std::string &archive, held_dir &held, uint64_t &bytes) {
    std::string why;
    byte_buffer data;
    if (f.tree) {
        const int dir = held.get(f.tree, f.parent, why);
        if (dir >= 0) data = read_regular_at(dir, f.leaf.c_str(), !f.follow, &f.st, why);
    } else {
        data = read_regular_at(AT_FDCWD, f.path.c_str(), false, &f.st, why);
    }
    if (!data) {
        report_error(printable(f.path), "cannot read: " + why);
        return false;
    }
    if (data.size() == 0) {
        report_error(printable(f.path), "empty file: an archive entry holds at least one byte");
        return false;
    }
    archive_error refused = archive_error::none;
    const int r = archive_put(a, f.name, data.data(), data.size(), &refused);
    data.wipe();
    if (r != 0 && refused == archive_error::name_too_long) {
        report_error(entry_what(archive, f.name.substr(0, 60) + "..."), "name longer than 65535 bytes");
        return false;
    }
    if (r != 0) {
        report_error(entry_what(archive, f.name), std::string("cannot store: ") + archive_error_text(refused));
        return false;
    }
    bytes += data.size();
    return true;
}

// An entry's plaintext, never more than its index entry says: a hostile
// archive (made by anyone who has the password) could otherwise hand a
// small record that inflates without bound. A stream that ends short of the
// size is refused as well. Null with `why` set, and `failure` when given.
byte_buffer read_entry(zqarc_archive *a, const std::string &name, uint64_t size, std::string &why,
                       archive_error *failure = nullptr) {
    output_limit limit;
    limit.max_bytes = size;
    archive_error own = archive_error::none;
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
    if (data.size() != size) {
        why = "holds " + std::to_string(data.size()) + " bytes, the index says " + std::to_string(size);
        data.wipe();
        return {};
    }
    return data;
}

// Gives the finished temporary file its final name, which must still be free.
int rename_noreplace(int dir_fd, const std::string &from, const std::string &to) {
    if (renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    // A file system without the flag: a hard link cannot replace either.
    if (linkat(dir_fd, from.c_str(), dir_fd, to.c_str(), 0) != 0) return -1;
    unlinkat(dir_fd, from.c_str(), 0);
    return 0;
}

}  // namespace

int run_archive_create(const archive_options &o) {
    struct stat st;
    if (lstat(o.archive.c_str(), &st) == 0) {
        report_error(printable(o.archive), "already exists (refusing to overwrite it)");
        return exit_failure;
    }
    std::vector<source_file> files;
    if (!o.dir.empty()) {
        if (stat(o.dir.c_str(), &st) != 0) {
            report_error(printable(o.dir), errno_text(errno));
            return exit_failure;
        }
        if (!S_ISDIR(st.st_mode)) {
            report_error(printable(o.dir), "not a directory");
            return exit_failure;
        }
    }
    // Held until every file is read: the files are read through it.
    source_tree tree;
    if (!o.dir.empty()) {
        int errors = 0;
        if (!tree.open(o.dir, errors) || !collect_tree(tree, "", files, o, errors)) return exit_failure;
    }
    secret password;
    if (!obtain_password(o.password_file, password_use::create, o.archive, password)) return exit_failure;
    // All or nothing: the archive is built under a temporary name beside it
    // and takes its name only when complete, so a failure or an interruption
    // leaves no archive (and nothing that makes a re-run refuse).
    //
    // The directory is found by the user's path once, here, and held: the
    // temporary, the archive made on it, the rename and the sync all work
    // through this descriptor. Whoever may write above it can swap it for a
    // link meanwhile; a run that may write anywhere then still creates
    // nothing in the link's target.
    const std::string dir = directory_of(o.archive), leaf = leaf_of(o.archive);
    const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
        report_error(printable(o.archive), "cannot create: " + errno_text(errno));
        return exit_failure;
    }
    const fd_guard dir_guard(dir_fd);
    remove_stale_temps(dir_fd);
    // The store makes the archive's file itself, under a held name, kept
    // from other runs by the lock on its temporary file.
    tool_temp tmp;
    errno = 0;
    archive_ptr a;
    if (tmp.create_held(dir_fd)) {
        const creating_temp gate;
        a.reset(archive_create_at(dir_fd, tmp.name().c_str(), password.c_str(), dir.c_str()));
        archive_pin(a.get());
    }
    password.clear();
    if (!a) {
        report_error(printable(o.archive), "cannot create: " + errno_text(errno ? errno : EIO));
        return exit_failure;
    }

    bool ok = true;
    uint64_t bytes = 0;
    {
        progress bar("archiving", files.size(), o.quiet);
        held_dir held;
        for (const source_file &f : files) {
            const uint64_t before = bytes;
            if (!put_file(a.get(), f, o.archive, held, bytes)) {
                ok = false;
                break;
            }
            bar.advance(bytes - before);
        }
    }
    // One commit for the whole tree.
    if (ok && archive_flush(a.get()) != 0) {
        report_error(printable(o.archive), "cannot write the index: " + errno_text(errno ? errno : EIO));
        ok = false;
    }
    a.reset();
    if (ok && rename_noreplace(dir_fd, tmp.name(), leaf) != 0) {
        report_error(printable(o.archive), errno == EEXIST ? "already exists (made while this archive was built); "
                                                             "refusing to overwrite it"
                                                           : "cannot create: " + errno_text(errno));
        ok = false;
    }
    if (!ok) {
        tmp.discard();
        return exit_failure;
    }
    tmp.renamed();
    fsync(dir_fd);
    if (!o.quiet) {
        const uint64_t size = fstatat(dir_fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_size : 0;
        printf("created %s: %zu entries, %s in, %s archive\n", printable(o.archive).c_str(), files.size(),
               human_bytes(bytes).c_str(), human_bytes(size).c_str());
    }
    return exit_ok;
}

int run_archive_add(const archive_options &o) {
    if (o.as_given && o.paths.size() != 1) {
        report_error("archive add", "--as needs exactly one PATH");
        return exit_usage;
    }
    // Everything is checked before the archive is touched.
    bool ok = true;
    struct stat arc_st;
    const struct stat *self = stat(o.archive.c_str(), &arc_st) == 0 ? &arc_st : nullptr;
    std::vector<source_file> files;
    std::vector<std::unique_ptr<source_tree>> trees;  // read through until the end
    for (const std::string &p : o.paths) {
        struct stat st;
        if (stat(p.c_str(), &st) != 0) {
            report_error(printable(p), errno_text(errno));
            ok = false;
            continue;
        }
        const std::string name = entry_name_from_path(o.as_given ? o.as_name : p);
        if (S_ISDIR(st.st_mode)) {
            trees.push_back(std::make_unique<source_tree>());
            int errors = 0;
            if (!trees.back()->open(p, errors) || !collect_tree(*trees.back(), name, files, o, errors, self))
                ok = false;
        } else if (same_file(st, self)) {
            report_error(printable(p), "is the archive itself; an archive cannot hold itself");
            ok = false;
        } else if (S_ISREG(st.st_mode)) {
            // Named by the user, so followed; read later only if it is still
            // this file.
            source_file f;
            f.path = p;
            f.name = name;
            f.st = st;
            files.push_back(std::move(f));
        } else {
            report_error(printable(p), "is " + file_kind(st.st_mode) + ", not a regular file or directory");
            ok = false;
        }
    }
    for (const source_file &f : files) {
        const std::string why = unsafe_name_reason(f.name);
        if (!why.empty()) {
            report_error(printable(f.path), "cannot be stored as '" + printable(f.name) + "': " + why +
                                                " (choose a name with --as NAME)");
            ok = false;
        }
    }
    if (!ok) return exit_failure;

    archive_ptr a = open_archive(o);
    if (!a) return exit_failure;
    size_t added = 0;
    uint64_t bytes = 0;
    // Where each stored entry's data went, to tell after a failed commit
    // which of them the archive holds.
    std::vector<std::pair<std::string, uint64_t>> stored;
    {
        progress bar("adding", files.size(), o.quiet);
        held_dir held;
        for (const source_file &f : files) {
            const uint64_t before = bytes;
            if (put_file(a.get(), f, o.archive, held, bytes)) {
                added++;
                if (const zqarc_entry *e = archive_find_entry(a.get(), f.name)) stored.emplace_back(f.name, e->offset);
            } else {
                ok = false;
            }
            bar.advance(bytes - before);
        }
    }
    if (archive_flush(a.get()) != 0) {
        // Closing must not commit later what this message calls lost: drop
        // the changes, read back what the archive holds, and say that.
        const bool reread = archive_discard(a.get()) == 0;
        size_t kept = 0;
        for (const auto &[name, offset] : stored)
            if (const zqarc_entry *e = archive_find_entry(a.get(), name); e && e->offset == offset) kept++;
        const std::string n = std::to_string(stored.size()) + (stored.size() == 1 ? " entry" : " entries");
        std::string why = !reread ? "cannot write the index, and cannot read it back: what the archive holds is "
                                    "unknown (run 'archive verify')"
                          : kept == 0 ? "cannot write the index; nothing was added (" + n + " dropped)"
                          : kept == stored.size()
                              ? "the index was written but could not be synced to disk: the " + n +
                                    " are in the archive, but a crash may still lose them"
                              : "cannot write the index; " + std::to_string(kept) + " of " + n +
                                    " are in the archive, the others were dropped";
        report_error(printable(o.archive), why);
        return exit_failure;
    }
    a.reset();
    if (!o.quiet)
        printf("added %zu %s to %s (%s)\n", added, added == 1 ? "entry" : "entries", printable(o.archive).c_str(),
               human_bytes(bytes).c_str());
    return ok ? exit_ok : exit_failure;
}

int run_archive_ls(const archive_options &o) {
    archive_ptr a = open_archive(o);
    if (!a) return exit_failure;
    const std::vector<live_entry> entries = live_entries(a.get());
    const std::vector<uint64_t> sealed = sealed_sizes(a.get(), entries);
    std::string out;
    if (o.json) {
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
        if (o.long_format && !entries.empty()) out += "      size     sealed  modified             name\n";
        for (size_t i = 0; i < entries.size(); i++) {
            const live_entry &e = entries[i];
            if (o.long_format) {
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
    const std::string &name = o.names.front();
    // The store reads the first entry of a name in list order.
    const zqarc_entry *found = nullptr;
    for (const zqarc_entry *e = archive_first_entry(a.get()); e && !found; e = e->next)
        if (e->name == name) found = e;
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
    int status = exit_ok;
    if (fwrite(data.data(), 1, data.size(), stdout) != data.size() || fflush(stdout) != 0) {
        report_error("stdout", "write failed: " + errno_text(errno));
        status = exit_failure;
    }
    data.wipe();
    return status;
}

int run_archive_extract(const archive_options &o) {
    archive_ptr a = open_archive(o);
    if (!a) return exit_failure;
    const std::string target = o.dir.empty() ? "." : o.dir;
    // mkdir -p: the target itself is the user's choice.
    for (size_t pos = 0; pos != std::string::npos;) {
        pos = target.find('/', pos + 1);
        const std::string part = target.substr(0, pos);
        if (!part.empty()) mkdir(part.c_str(), 0777);
    }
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
            bar.advance(e.size);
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
            if (!write_beneath(root, e.name, data.data(), data.size(), 0666 & ~mask, e.mtime, why)) {
                report_error(entry_what(o.archive, e.name), "not extracted: " + why);
                ok = false;
            } else {
                done++;
                bytes += data.size();
            }
            data.wipe();
        }
    }
    close(root);
    if (!o.quiet)
        printf("extracted %zu %s (%s) into %s\n", done, done == 1 ? "entry" : "entries", human_bytes(bytes).c_str(),
               printable(target).c_str());
    return ok ? exit_ok : exit_failure;
}

int run_archive_rm(const archive_options &o) {
    archive_ptr a = open_archive(o);
    if (!a) return exit_failure;
    bool ok = true;
    size_t removed = 0;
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
    a.reset();
    if (!o.quiet)
        printf("removed %zu %s from %s\n", removed, removed == 1 ? "entry" : "entries", printable(o.archive).c_str());
    return ok ? exit_ok : exit_failure;
}

int run_archive_compact(const archive_options &o) {
    archive_ptr a = open_archive(o);
    if (!a) return exit_failure;
    const uint64_t before = file_size(o.archive);
    compact_state state = compact_state::unchanged;
    archive_error why = archive_error::none;
    if (archive_compact(a.get(), &state, &why) != 0) {
        switch (state) {
            case compact_state::not_durable:
                report_error(printable(o.archive),
                             "compacted, but its directory could not be synced: after a power loss the archive may "
                             "be the old one again");
                break;
            case compact_state::handle_unusable:
                report_error(printable(o.archive), "compacted, but the compacted archive could not be read back");
                break;
            default:
                report_error(printable(o.archive), std::string("compaction failed: ") + archive_error_text(why) +
                                                       " (the archive was left as it was)");
                break;
        }
        return exit_failure;
    }
    a.reset();
    if (!o.quiet)
        printf("compacted %s: %s -> %s\n", printable(o.archive).c_str(), human_bytes(before).c_str(),
               human_bytes(file_size(o.archive)).c_str());
    return exit_ok;
}

int run_archive_verify(const archive_options &o) {
    archive_ptr a = open_archive(o);
    if (!a) return exit_failure;
    const std::vector<live_entry> entries = live_entries(a.get());
    size_t failed = 0;
    std::string json = "{\"archive\":" + json_string(o.archive) + ",\"entries\":[";
    for (size_t i = 0; i < entries.size(); i++) {
        const live_entry &e = entries[i];
        std::string why, problem;
        archive_error failure = archive_error::none;
        byte_buffer data = read_entry(a.get(), e.name, e.size, why, &failure);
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

// The current password is asked (and checked, by opening) before the new
// one, so that a wrong one is not followed by two prompts for nothing.
int run_archive_rekey(const archive_options &o) {
    if (o.new_password_file.empty() && !have_terminal()) {
        report_error("archive rekey", "no new password: give --new-password-file FILE (no terminal to ask on)");
        return exit_usage;
    }
    if (!precheck_archive(o.archive)) return exit_failure;
    secret current;
    if (!obtain_password(o.password_file, password_use::open, o.archive, current)) return exit_failure;
    archive_error failure = archive_error::none;
    archive_ptr a(archive_open(o.archive.c_str(), current.c_str(), &failure));
    if (!a) {
        report_error(printable(o.archive), std::string("cannot open: ") + archive_error_text(failure));
        return exit_failure;
    }
    secret next;
    if (!obtain_new_password(o.new_password_file, o.archive, next)) return exit_failure;
    if (next.equals(current)) {
        report_error(printable(o.archive), "the new password is the current one (to rewrite the archive under the "
                                           "same password, use 'archive compact')");
        return exit_failure;
    }
    current.clear();
    compact_state state = compact_state::unchanged;
    archive_error why = archive_error::none;
    const int r = archive_rekey(a.get(), next.c_str(), &state, &why);
    next.clear();
    if (r != 0) {
        switch (state) {
            case compact_state::not_durable:
                report_error(printable(o.archive),
                             "rekeyed, but its directory could not be synced: after a power loss the archive may be "
                             "the old one again, under the old password");
                break;
            case compact_state::handle_unusable:
                report_error(printable(o.archive),
                             "rekeyed, but the rekeyed archive could not be read back (it is in place, under the new "
                             "password)");
                break;
            default:
                report_error(printable(o.archive), std::string("rekey failed: ") + archive_error_text(why) +
                                                       " (the archive was left as it was, under the old password)");
                break;
        }
        return exit_failure;
    }
    const size_t entries = live_entries(a.get()).size();
    a.reset();
    if (!o.quiet)
        printf("rekeyed %s: %zu %s under the new password\n", printable(o.archive).c_str(), entries,
               entries == 1 ? "entry" : "entries");
    return exit_ok;
}

}  // namespace zqvault::cli
