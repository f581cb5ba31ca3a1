// zqvault archive create, add: a tree or files put into an archive.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/archive.h"
#include "cli/archive_shared.h"
#include "cli/beneath.h"
#include "cli/commands.h"
#include "cli/entry_names.h"
#include "cli/input.h"
#include "cli/output.h"
#include "cli/password.h"
#include "cli/tool_temp.h"
#include "cli/tree.h"
#include "files/identity.h"

namespace zqvault::cli {

namespace {

// A file to store, and how to reach it again when it is read.
struct source_file {
    std::string path;  // as the user knows it, for messages
    std::string name;  // in the archive
    const source_tree *tree = nullptr;  // null: a path named on the command line
    std::string parent, leaf;           // in the tree: the file's directory and name
    bool follow = false;                // leaf is a link out of the tree, followed (--follow-links)
    struct stat st{};                   // the file that must be read
};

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
        if (self && same_file(f.st, *self)) {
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
    if (!o.source_dir.empty()) {
        if (stat(o.source_dir.c_str(), &st) != 0) {
            report_error(printable(o.source_dir), errno_text(errno));
            return exit_failure;
        }
        if (!S_ISDIR(st.st_mode)) {
            report_error(printable(o.source_dir), "not a directory");
            return exit_failure;
        }
    }
    // Held until every file is read: the files are read through it.
    source_tree tree;
    if (!o.source_dir.empty()) {
        int errors = 0;
        if (!tree.open(o.source_dir, errors) || !collect_tree(tree, "", files, o, errors)) return exit_failure;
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
        } else if (self && same_file(st, *self)) {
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

}  // namespace zqvault::cli
