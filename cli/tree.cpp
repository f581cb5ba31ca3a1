/*
 * Walks a directory tree once into a list of entries, recording the identity of each directory,
 * and afterwards reopens parts of that tree only while they are still what the walk saw. `open`
 * must come first: it fills `walked_`, `dirs_` and `real_root_`, on which the other methods rely.
 * Paths are relative to the root, whose own path is the empty string and whose index is 0. Every
 * descent below the root goes through `step_into`, which compares identities, while `resolve_link`
 * follows links one component at a time, so the kernel never follows one on its behalf.
 */
#include "cli/tree.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "cli/beneath.h"
#include "cli/output.h"

namespace zqvault::cli {

namespace {

// Expects the result of a stat that does not follow links, or `symlink` could never come out.
// FIFOs, sockets and devices end up as `other`.
tree_entry::kind_t kind_of(const struct stat &st) {
    if (S_ISDIR(st.st_mode)) return tree_entry::directory;
    if (S_ISREG(st.st_mode)) return tree_entry::file;
    if (S_ISLNK(st.st_mode)) return tree_entry::symlink;
    return tree_entry::other;
}

// "/"-separated parts without empty ones; "." and ".." are kept, the caller
// gives them their meaning.
std::vector<std::string> split_parts(std::string_view path) {
    // "/a//b/" gives {"a", "b"}; "" and "/" give no parts, which stands for the root.
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        if (slash > start) parts.emplace_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

// No parts give the empty string, the key of the root in `dirs_`.
std::string join_parts(const std::vector<std::string> &parts) {
    std::string out;
    for (const std::string &p : parts) out = join_path(out, p);
    return out;
}

// Links met while one link is resolved, as the kernel allows.
constexpr int max_link_hops = 40;

}  // namespace

source_tree::~source_tree() {
    std::vector<int> fds;
    // Starts at 1 because `walked_[0]` holds `root_fd_` itself, which would otherwise be closed
    // twice.
    for (size_t i = 1; i < walked_.size(); i++) fds.push_back(walked_[i].fd);
    fds.push_back(root_fd_);
    close_all(std::move(fds));
}

std::string source_tree::shown(const std::string &rel) const { return join_path(root_, rel); }

// False means that the root could not be opened; trouble further down is reported, counted in
// `errors`, and still returns true. The tables are not cleared here, so the root gets index 0 only
// on a fresh object. `keep` bounds the descriptors below the root that stay open after the walk.
bool source_tree::open(const std::string &root, int &errors, size_t keep) {
    root_ = root;
    keep_ = keep;
    held_ = 0;
    // No O_NOFOLLOW here, unlike below the root: a root given as a link is followed.
    root_fd_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st;
    if (root_fd_ < 0 || fstat(root_fd_, &st) != 0) {
        const int err = errno;
        report_error(printable(root), err == ENOTDIR ? "not a directory" : errno_text(err));
        return false;
    }
    walked_.push_back({"", file_identity::of(st), root_fd_});
    dirs_[""] = 0;
    // What an absolute link target must begin with to point into the tree:
    // the path of the directory that is open, as the kernel knows it.
    const std::string self = "/proc/self/fd/" + std::to_string(root_fd_);
    // The path given by the caller is the fallback where /proc cannot be used. If both fail,
    // `real_root_` stays empty and `resolve_link` takes every absolute target as outside.
    if (char *real = realpath(self.c_str(), nullptr)) {
        real_root_ = split_parts(real);
        free(real);
    } else if (char *real2 = realpath(root.c_str(), nullptr)) {
        real_root_ = split_parts(real2);
        free(real2);
    }
    // One buffer serves the whole recursion: each level copies its names out before it descends.
    std::vector<char> listing(64 * 1024);
    walk_dir(root_fd_, 0, listing, errors);
    return true;
}

// Lists the directory `dir`, open as dir_fd, with getdents64 on that very
// descriptor (its offset matters to no *at() call made through it), then
// looks at each entry and walks each subdirectory.
void source_tree::walk_dir(int dir_fd, size_t dir, std::vector<char> &listing, int &errors) {
    // A copy, not a reference: `walked_` grows during the recursion and may move its elements.
    const std::string rel = walked_[dir].rel;
    std::vector<std::string> names;
    for (;;) {
        const ssize_t n = getdents64(dir_fd, listing.data(), listing.size());
        if (n < 0) {
            report_error(printable(shown(rel)), "cannot read directory: " + errno_text(errno));
            errors++;
            // Names already read are dropped, so the directory has its own entry but none below
            // it; the caller goes on with the next sibling.
            return;
        }
        if (n == 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto *de = reinterpret_cast<const struct dirent64 *>(listing.data() + at);
            // Records vary in length, so the next one is found by `d_reclen`.
            at += de->d_reclen;
            if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
            names.emplace_back(de->d_name);
        }
    }
    // The order of the listing depends on the file system; sorting makes the walk's order
    // repeatable.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        tree_entry e;
        e.rel = join_path(rel, name);
        e.dir = dir;
        if (fstatat(dir_fd, name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) {
            report_error(printable(shown(e.rel)), errno_text(errno));
            errors++;
            continue;
        }
        e.kind = kind_of(e.st);
        if (e.kind == tree_entry::directory) {
            // Entered only if what opens is what lstat just saw.
            e.self = walked_.size();
            // Must be recorded before `step_into` below, which looks up this path and compares
            // this identity. The descriptor stays -1 unless it is kept after the subtree is done.
            walked_.push_back({e.rel, file_identity::of(e.st), -1});
            dirs_[e.rel] = e.self;
        }
        // Added before the descent, so a directory comes before its contents, and has an entry
        // even if it cannot be entered.
        entries_.push_back(e);
        if (e.kind != tree_entry::directory) continue;
        // Descriptors on the way down come first: kept ones make room.
        while (held_ >= keep_ && !kept_.empty()) {
            close(walked_[kept_.back()].fd);
            walked_[kept_.back()].fd = -1;
            kept_.pop_back();
            held_--;
        }
        std::string why;
        fd_guard sub(step_into(dir_fd, name, e.rel, why));
        if (sub.get() < 0) {
            report_error(printable(shown(e.rel)), why);
            errors++;
            continue;
        }
        held_++;
        walk_dir(sub.get(), e.self, listing, errors);
        // `held_` counts the open descriptors below the root, both those on the way down and the
        // kept ones. With a limit of 2 and a/b/c, opening c makes 3, so c is closed again; b and a
        // are then kept. A later sibling d first closes a, the last one kept. Depth may exceed the
        // limit, but only while the walk is down there.
        if (held_ <= keep_) {
            walked_[e.self].fd = sub.release();
            kept_.push_back(e.self);
        } else {
            held_--;
        }
    }
}

// Opens `name` in dir_fd as the directory `rel` of the tree: never through a
// link, and only when it is the directory the walk recorded for `rel`.
int source_tree::step_into(int dir_fd, const std::string &name, const std::string &rel, std::string &why) const {
    const int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        why = err == ELOOP || err == ENOTDIR
                  ? "'" + printable(rel) + "' is no longer a directory (a link or a file now); not following it"
                  : "cannot read directory: " + errno_text(err);
        return -1;
    }
    struct stat st;
    // Checked on the open descriptor, not the name, so a rename after the open cannot change what
    // was compared.
    if (fstat(fd, &st) != 0) {
        why = errno_text(errno);
        close(fd);
        return -1;
    }
    const auto known = dirs_.find(rel);
    if (known == dirs_.end() || walked_[known->second].id != file_identity::of(st)) {
        why = "'" + printable(rel) + "' is no longer the directory the walk found (replaced since); not entered";
        close(fd);
        return -1;
    }
    return fd;
}

// Returns a descriptor the caller owns, or -1 with `why` set. "a/b" is opened as a in the root and
// then b in a, each checked, so a replaced directory anywhere on the way is noticed.
int source_tree::open_dir(const std::string &rel, std::string &why) const {
    // A duplicate, so that an empty `rel` also yields a descriptor that can be closed without
    // losing `root_fd_`.
    fd_guard dir(fcntl(root_fd_, F_DUPFD_CLOEXEC, 0));
    if (dir.get() < 0) {
        why = errno_text(errno);
        return -1;
    }
    std::string walked;
    for (const std::string &part : split_parts(rel)) {
        walked = join_path(walked, part);
        const int next = step_into(dir.get(), part, walked, why);
        if (next < 0) return -1;
        dir.reset(next);
    }
    return dir.release();
}

// The result is borrowed: it belongs either to the tree or to `opened`, which must outlive its
// use. The caller must not close it.
int source_tree::dir_fd(size_t dir, fd_guard &opened, std::string &why) const {
    if (dir >= walked_.size()) {
        why = "not a directory of the walk";
        return -1;
    }
    if (walked_[dir].fd >= 0) return walked_[dir].fd;
    opened.reset(open_dir(walked_[dir].rel, why));
    return opened.get();
}

// The link `leaf` in dir_fd, held while it is checked and read: it must be
// the link the walk saw.
bool source_tree::link_in(int dir_fd, const std::string &leaf, const struct stat &seen, std::string &target,
                          std::string &why) {
    // O_PATH with O_NOFOLLOW opens the link itself; the empty path given to `readlinkat` then
    // reads that very link, even if the name has since been replaced.
    fd_guard link(openat(dir_fd, leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (link.get() < 0 || fstat(link.get(), &st) != 0) {
        why = "cannot read link: " + errno_text(errno);
        return false;
    }
    if (!S_ISLNK(st.st_mode) || !same_file(st, seen)) {
        why = "is no longer the link the walk found (replaced since); not read";
        return false;
    }
    std::string buf(PATH_MAX, '\0');
    const ssize_t n = readlinkat(link.get(), "", buf.data(), buf.size());
    // A completely filled buffer may mean a truncated target, so it counts as too long.
    if (n < 0 || static_cast<size_t>(n) >= buf.size()) {
        why = "cannot read link: " + errno_text(n < 0 ? errno : ENAMETOOLONG);
        return false;
    }
    buf.resize(static_cast<size_t>(n));
    target = std::move(buf);
    return true;
}

bool source_tree::read_link(const std::string &rel, const struct stat &seen, std::string &target,
                            std::string &why) const {
    fd_guard dir(open_dir(parent_of(rel), why));
    if (dir.get() < 0) return false;
    return link_in(dir.get(), leaf_of(rel), seen, target, why);
}

bool source_tree::read_link(size_t dir, const std::string &leaf, const struct stat &seen, std::string &target,
                            std::string &why) const {
    fd_guard opened(-1);
    const int fd = dir_fd(dir, opened, why);
    return fd >= 0 && link_in(fd, leaf, seen, target, why);
}

// An early return with `why` set means the resolution failed; the other returns set `kind`.
source_tree::link_end source_tree::resolve_link(const tree_entry &link) const {
    link_end end;
    if (!read_link(link.rel, link.st, end.target, end.why)) return end;

    // `at` is the directory reached, by its components below the root;
    // `pending` what is left to look up there, first part first.
    std::vector<std::string> at = split_parts(parent_of(link.rel));
    std::vector<std::string> pending;  // reversed: the next part is last
    // Puts a link's text in front of what is left; false when it leaves the
    // tree at once (an absolute path elsewhere).
    auto take = [&](const std::string &text) {
        std::vector<std::string> parts = split_parts(text);
        if (!text.empty() && text[0] == '/') {
            // Compared by whole components, so a root of /srv/data does not match /srv/database.
            if (real_root_.empty() || parts.size() < real_root_.size() ||
                !std::equal(real_root_.begin(), real_root_.end(), parts.begin()))
                return false;
            // With root /srv/data, the target /srv/data/x/y leaves x and y, looked up from the
            // root.
            parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(real_root_.size()));
            at.clear();
        }
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
        return true;
    };
    if (!take(end.target)) {
        end.kind = link_end::outside;
        return end;
    }
    // Rewrites an absolute target inside the tree as one relative to the link: for the link a/b/l
    // and the rest x/y this is ../../x/y. It has to happen before the loop uses up `pending`.
    if (!end.target.empty() && end.target[0] == '/') {
        std::vector<std::string> up(split_parts(parent_of(link.rel)).size(), "..");
        up.insert(up.end(), pending.rbegin(), pending.rend());
        end.relative = up.empty() ? "." : join_parts(up);
    }
    fd_guard dir(open_dir(join_parts(at), end.why));
    if (dir.get() < 0) return end;
    int hops = 0;
    while (!pending.empty()) {
        const std::string part = pending.back();
        pending.pop_back();
        if (part == ".") continue;
        if (part == "..") {
            if (at.empty()) {
                end.kind = link_end::outside;
                return end;
            }
            // Reopened from the root by path instead of through "..", which would follow a
            // directory that has been moved elsewhere.
            at.pop_back();
            dir.reset(open_dir(join_parts(at), end.why));
            if (dir.get() < 0) return end;
            continue;
        }
        struct stat st;
        if (fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int err = errno;
            if (err == ENOENT || err == ENOTDIR) {
                end.kind = link_end::dangling;
            } else {
                end.why = "cannot resolve link: " + errno_text(err);
            }
            return end;
        }
        at.push_back(part);
        const std::string rel = join_parts(at);
        if (S_ISLNK(st.st_mode)) {
            at.pop_back();
            std::string text;
            // The link passed in is not counted: 40 more are followed and the 41st ends as a loop,
            // which is how two links pointing at each other stop.
            if (++hops > max_link_hops) {
                end.kind = link_end::loop;
                return end;
            }
            // `st` is the lstat taken just above, so this notices a link replaced between the two
            // calls.
            if (!read_link(rel, st, text, end.why)) return end;
            if (!take(text)) {
                end.kind = link_end::outside;
                return end;
            }
            // `at` is the link's own directory, or the root after an absolute target.
            dir.reset(open_dir(join_parts(at), end.why));
            if (dir.get() < 0) return end;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (pending.empty()) {
                end.kind = link_end::directory;
                return end;
            }
            dir.reset(step_into(dir.get(), part, rel, end.why));
            if (dir.get() < 0) return end;
            continue;
        }
        if (!pending.empty()) {  // "file/more": nothing there
            end.kind = link_end::dangling;
            return end;
        }
        // For x/y this leaves the parent x and the leaf y. `file` here means neither directory nor
        // link, so a FIFO gets it too; `st` tells them apart.
        at.pop_back();
        end.kind = link_end::file;
        end.parent = join_parts(at);
        end.leaf = part;
        end.st = st;
        return end;
    }
    // The target named a directory ("." or "sub/..").
    end.kind = link_end::directory;
    return end;
}

}  // namespace zqvault::cli
