// zqvault encrypt: a source tree in, a deployable tree out.
//
// The tree is planned first (one walk, directories made, links copied), then
// the files are shared out to worker threads through one atomic counter. Each
// worker owns the items it takes, so results need no locking; only error
// lines go through the shared stderr lock. Directory modes and times are put
// back last, deepest first, because writing into a directory changes its
// mtime and a read-only source directory must stay writable until then.
//
// SRC is read only as its walk found it (source_tree in tree.h): each file
// through its walked directory, checked to be the file the walk saw, so an
// owner who swaps a directory for a link while root runs this reads nothing
// of the link's target into OUT. Everything below OUT (and, in place, below
// SRC, where each result goes into the directory its original was read from)
// is reached through descriptors opened beneath the root without following
// links (beneath.h): whatever an earlier run or another user left there, no
// write, mode or time change lands outside the tree.
//
// No path is looked up twice: the walk keeps each source directory open,
// the mirror each directory it makes, and every file is read and written by
// its name in those (openat, renameat, ... on the descriptors), so a file
// costs eleven system calls in a mirror. Only a directory beyond the
// descriptor limit is opened again, by the same checked steps from the root. In AES mode the key is derived once for the
// run; every file carries the run's salt and an IV of its own.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/beneath.h"
#include "cli/tool_temp.h"
#include "cli/commands.h"
#include "cli/input.h"
#include "cli/output.h"
#include "cli/password.h"
#include "cli/filter.h"
#include "cli/tree.h"
#include "codec/codec.h"
#include "codec/plain_list.h"
#include "codec/encrypt_with_key.h"

namespace zqvault::cli {

namespace {

enum class outcome { pending, encrypted, copied, skipped, unchanged, failed };

struct item {
    std::string rel;   // relative to the root written ("" for a single file)
    std::string src;   // path read, as shown to the user
    std::string dest;  // path written (== src in place), as shown to the user
    std::string parent;  // directory of the output below the root fd
    std::string leaf;    // name of the output in that directory
    tree_entry::kind_t kind;
    size_t dir = 0;   // the walked directory that holds it (0: the root)
    size_t self = 0;  // a directory's own index
    struct stat st;  // as the walk (or, for a named file, stat) saw it
    bool selected = false;  // chosen for encryption by the filter
    bool keep_header = false;  // and to keep its leading comment (--keep-header)
    bool follow = false;    // a link out of the tree, read through (--follow-links)
    bool dest_created = false;
    outcome result = outcome::pending;
    uint64_t bytes_in = 0, bytes_out = 0;
    uint64_t kept = 0;  // bytes of header kept in plain text (a dry run: that would be)
    // AES mode: the file stays as it is in the tree written, and the run's
    // list of plain files names it with this digest.
    bool vouched = false;
    plain_digest digest{};
};

// The mirror's directories, kept open as they were made, by the index of
// the walked directory each mirrors ([0] the root, not owned). One that is
// not kept (beyond the descriptor budget, or not made) is opened beneath the
// root by its path when it is needed, with the errors that gives.
class mirror_dirs {
public:
    mirror_dirs(int root_fd, size_t count, size_t keep) : root_fd_(root_fd), fds_(count, -1), keep_(keep) {
        fds_[0] = root_fd;
    }
    ~mirror_dirs() {
        fds_[0] = -1;  // the root's
        close_all(std::move(fds_));
    }
    mirror_dirs(const mirror_dirs &) = delete;
    mirror_dirs &operator=(const mirror_dirs &) = delete;

    int get(size_t dir, const std::string &rel, fd_guard &opened, std::string &why) const {
        if (dir < fds_.size() && fds_[dir] >= 0) return fds_[dir];
        opened.reset(open_dir_beneath(root_fd_, rel, false, why));
        return opened.get();
    }
    // Takes `fd` as directory `dir`: kept, or closed when the budget is spent.
    void keep(size_t dir, int fd) {
        if (keep_ > 0 && dir < fds_.size() && dir > 0) {
            keep_--;
            fds_[dir] = fd;
        } else {
            close(fd);
        }
    }

private:
    int root_fd_;
    std::vector<int> fds_;
    size_t keep_;
};

struct run_context {
    const encrypt_options &opt;
    const source_tree *tree;  // SRC as walked; null for a single file
    int root_fd;  // OUT, SRC in place, or the directory of a single output
    mirror_dirs *out = nullptr;  // below root_fd; unused in place
    const uint8_t *salt = nullptr;  // AES mode: the run's salt, key and derivation
    const uint8_t *key = nullptr;
    key_derivation how = key_derivation::pbkdf2;
};

// A directory of the mirror at the start of the run: made, or reused when
// one is there already (and made writable for us until the end); a link or a
// file in its place is an error, never followed. Kept open for the run.
bool prepare_mirror_dir(const run_context &ctx, const item &it, bool &created) {
    created = false;
    std::string why;
    fd_guard opened(-1);
    const int parent = ctx.out->get(it.dir, it.parent, opened, why);
    if (parent < 0) {
        report_error(printable(it.dest), why);
        return false;
    }
    if (mkdirat(parent, it.leaf.c_str(), 0700) == 0) created = true;
    else if (errno != EEXIST) {
        report_error(printable(it.dest), "cannot create directory: " + errno_text(errno));
        return false;
    }
    const int dir = openat(parent, it.leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        const int err = errno;
        report_error(printable(it.dest), err == ELOOP || err == ENOTDIR
                                             ? "exists and is a link or not a directory; not following it"
                                             : "cannot open directory: " + errno_text(err));
        return false;
    }
    // One that this run made is empty: nothing to make writable or clear.
    struct stat st;
    if (!created) {
        if (fstat(dir, &st) == 0 && (st.st_mode & 0700) != 0700) fchmod(dir, (st.st_mode & 07777) | 0700);
        remove_stale_temps(dir);
    }
    ctx.out->keep(it.self, dir);
    return true;
}

// A mirror belongs to whoever runs the tool (root, on a tree another user
// owns): a set-user-ID or set-group-ID bit copied onto it would make the
// source owner's program run as root. Such a bit is kept only where its
// owner is: in place, or when the source has the runner's own ids.
mode_t kept_mode(const struct stat &st, bool owner_kept) {
    // Asked once: the run never changes its ids, and a file costs no call.
    static const uid_t uid = geteuid();
    static const gid_t gid = getegid();
    mode_t m = st.st_mode & 07777;
    if (!owner_kept) {
        if (st.st_uid != uid) m &= ~static_cast<mode_t>(S_ISUID);
        if (st.st_gid != gid) m &= ~static_cast<mode_t>(S_ISGID);
    }
    return m;
}

// The mode and times of a finished directory, set on its descriptor.
void finish_dir(const run_context &ctx, const item &it) {
    std::string why;
    fd_guard opened(-1);
    const int dir = ctx.out->get(it.self, it.rel, opened, why);
    if (dir < 0) return;
    const struct timespec times[2] = {it.st.st_atim, it.st.st_mtim};
    fchmod(dir, kept_mode(it.st, false));
    futimens(dir, times);
}

bool copy_link(const item &it, const run_context &ctx, const std::string &target) {
    std::string why;
    fd_guard opened(-1);
    const int dir = ctx.out->get(it.dir, it.parent, opened, why);
    const struct timespec times[2] = {it.st.st_atim, it.st.st_mtim};
    if (dir < 0 || !link_in_dir(dir, it.leaf, target, times, why)) {
        report_error(printable(it.dest), why);
        return false;
    }
    return true;
}

// In place, each file replaces an original, so each write is made durable on
// its own (the file synced before its rename) and keeps the original's owner
// and group; the renames are made durable together at the end, with one
// syncfs(). A mirror is written the same way (temporary file, rename: no
// reader ever sees half a file) but without an fsync per file; one syncfs()
// at the end makes the whole tree durable at once. An fsync per file made
// large trees I/O-bound. In place, the result goes into the directory the
// original was read from (src_dir).
bool write_output(const item &it, const uint8_t *bytes, uint64_t len, const run_context &ctx, int src_dir) {
    std::string why;
    fd_guard opened(-1);
    const int dir = ctx.opt.in_place && ctx.tree ? src_dir : ctx.out->get(it.dir, it.parent, opened, why);
    if (dir < 0) {
        if (why.empty()) why = errno_text(errno);
        report_error(printable(it.dest), why);
        return false;
    }
    file_attrs attrs;
    attrs.mode = kept_mode(it.st, ctx.opt.in_place);
    attrs.times[0] = it.st.st_atim;
    attrs.times[1] = it.st.st_mtim;
    attrs.durable = ctx.opt.in_place;
    attrs.sync_dir = false;
    attrs.set_owner = ctx.opt.in_place;
    attrs.uid = it.st.st_uid;
    attrs.gid = it.st.st_gid;
    if (!replace_in_dir(dir, it.leaf, bytes, len, attrs, why)) {
        report_error(printable(it.dest), errno == EISDIR ? "is a directory" : why);
        return false;
    }
    return true;
}

// Where a source file is read from: a tree's file in its directory as the
// walk found it (the walk's descriptor, or one in `opened`), never through a
// link, and only the file the walk saw; a named file by its path, and only
// the file stat saw. Gives the directory (AT_FDCWD for a named file) and
// the name to open there, or -1 with `why` set.
int source_location(const item &it, const run_context &ctx, fd_guard &opened, const char *&name, std::string &why) {
    if (!ctx.tree) {
        name = it.src.c_str();
        return AT_FDCWD;
    }
    name = it.leaf.c_str();
    return ctx.tree->dir_fd(it.dir, opened, why);
}

// A file the tree keeps as it is goes into the list of plain files under
// the run's key, so that zqvault.require_encrypted lets exactly these bytes
// run at this path.
void vouch_for(item &it, const run_context &ctx, const byte_buffer &bytes) {
    if (!ctx.key || !ctx.tree) return;
    it.vouched = plain_digest_of(bytes.data(), bytes.size(), it.digest);
}

void process_file(item &it, const run_context &ctx) {
    const bool in_place = ctx.opt.in_place;
    if (in_place && !it.selected && !(ctx.key && ctx.tree)) {
        it.result = outcome::unchanged;
        return;
    }
    std::string why;
    fd_guard opened(-1);
    const char *name = nullptr;
    byte_buffer plain;
    const int src_dir = source_location(it, ctx, opened, name, why);
    if (src_dir != -1) plain = read_regular_at(src_dir, name, ctx.tree != nullptr && !it.follow, &it.st, why);
    if (!plain) {
        report_error(printable(it.src), "cannot read: " + why);
        it.result = outcome::failed;
        return;
    }
    it.bytes_in = plain.size();
    const bool encrypted_already = detect_payload(plain.data(), plain.size()) >= 0;
    if (!it.selected || plain.size() == 0 || encrypted_already) {
        it.result = encrypted_already && it.selected ? outcome::skipped : in_place ? outcome::unchanged : outcome::copied;
        vouch_for(it, ctx, plain);
        if (in_place) return;
        if (!write_output(it, plain.data(), plain.size(), ctx, src_dir)) {
            it.result = outcome::failed;
            return;
        }
        it.bytes_out = plain.size();
        return;
    }
    byte_buffer enc = ctx.key ? encrypt_payload_with_key(plain.data(), plain.size(), ctx.salt, ctx.key, ctx.how,
                                                         it.keep_header, &it.kept)
                              : encrypt_payload(plain.data(), plain.size(), 0, nullptr);
    plain.wipe();
    plain.reset();
    if (!enc) {
        report_error(printable(it.src), "encryption failed (file too large or out of memory)");
        it.result = outcome::failed;
        return;
    }
    if (!write_output(it, enc.data(), enc.size(), ctx, src_dir)) {
        it.result = outcome::failed;
        return;
    }
    it.bytes_out = enc.size();
    it.result = outcome::encrypted;
}

// Only the header is needed to tell what a real run would do.
void plan_file(item &it, const run_context &ctx) {
    const bool in_place = ctx.opt.in_place;
    it.bytes_in = static_cast<uint64_t>(it.st.st_size);
    if (!it.selected) {
        it.result = in_place ? outcome::unchanged : outcome::copied;
        return;
    }
    uint8_t head[payload_probe_size];
    std::string why;
    struct stat st;
    fd_guard opened(-1);
    const char *name = nullptr;
    const int src_dir = source_location(it, ctx, opened, name, why);
    const int fd =
        src_dir == -1 ? -1 : open_regular_at(src_dir, name, ctx.tree != nullptr && !it.follow, &it.st, &st, why);
    if (fd < 0) {
        report_error(printable(it.src), "cannot read: " + why);
        it.result = outcome::failed;
        return;
    }
    const ssize_t n = read(fd, head, sizeof head);
    close(fd);
    if (n < 0) {
        report_error(printable(it.src), "cannot read: " + errno_text(errno));
        it.result = outcome::failed;
    } else if (n > 0 && detect_payload(head, static_cast<uint64_t>(n)) >= 0) {
        it.result = outcome::skipped;
    } else if (n == 0) {
        it.result = in_place ? outcome::unchanged : outcome::copied;
    } else {
        it.result = outcome::encrypted;
        // What the file keeps ends within its first 8 KiB, which is what was read.
        if (it.keep_header) it.kept = leading_comment(head, static_cast<uint64_t>(n)).kept_size();
    }
}

unsigned worker_count(unsigned requested, size_t files) {
    unsigned n = requested ? requested : std::max(1u, std::thread::hardware_concurrency());
    if (files < n) n = static_cast<unsigned>(std::max<size_t>(files, 1));
    return n;
}

// How many directory descriptors the run may keep open. The soft limit is
// raised to the hard one first (the default soft limit, 1024, is a guard for
// select(), which this tool does not use); what the workers open besides (a
// file read, a temporary, a directory opened again) and the rest of the tool
// stays free.
size_t directory_room(unsigned workers) {
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    if (lim.rlim_cur < lim.rlim_max) {
        struct rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    const rlim_t reserve = 64 + 8 * static_cast<rlim_t>(workers);
    return lim.rlim_cur > reserve ? static_cast<size_t>(lim.rlim_cur - reserve) : 0;
}

std::string count_text(size_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// What the run reads and writes, settled before anything is written.
struct run_paths {
    struct stat src_st;
    bool single = false;  // SRC is one regular file
    std::string out;      // OUT, or OUT/NAME for a single file written into a directory
};

// SRC must be a regular file or a directory, and OUT (unless in place) must
// neither be the source file nor lie inside the source tree.
bool settle_paths(const encrypt_options &o, run_paths &p) {
    if (stat(o.src.c_str(), &p.src_st) != 0) {
        report_error(printable(o.src), errno_text(errno));
        return false;
    }
    p.single = S_ISREG(p.src_st.st_mode);
    if (!p.single && !S_ISDIR(p.src_st.st_mode)) {
        report_error(printable(o.src), "is " + file_kind(p.src_st.st_mode) + ", not a regular file or directory");
        return false;
    }
    p.out = o.out;
    if (o.in_place) return true;
    struct stat ost;
    if (p.single && stat(p.out.c_str(), &ost) == 0 && S_ISDIR(ost.st_mode)) {
        p.out = join_path(p.out, leaf_of(o.src));
    }
    const std::string src_c = canonical_maybe_missing(o.src), out_c = canonical_maybe_missing(p.out);
    if (p.single ? src_c == out_c : is_inside(out_c, src_c)) {
        report_error(printable(o.out), p.single ? "is the source file (use --in-place to replace it)"
                                                : "output lies inside the source tree (use --in-place to "
                                                  "encrypt the tree where it is)");
        return false;
    }
    return true;
}

// One salt and one derivation for the whole run: a reader then derives once
// for the tree as well. A re-run draws a new salt. A machine key line gets
// HKDF, any other password PBKDF2; the files record which. The password is
// wiped as soon as the key exists.
bool derive_run_key(const encrypt_options &o, const run_paths &p, uint8_t salt[salt_size], aes_key &key,
                    key_derivation &how) {
    secret password;
    if (!obtain_password(o.password_file, password_use::create, o.in_place ? o.src : p.out, password)) return false;
    how = derivation_for(password.c_str());
    const bool derived = random_salt(salt) == 0 &&
                         derive_key_as(how, key_purpose::file, password.c_str(), salt, key.data()) == 0;
    password.clear();
    if (!derived) report_error("encrypt", "cannot derive the key (random generator or key derivation failed)");
    return derived;
}

// One walk of the tree (or the single file), with each file's selection by
// the filter; nothing is opened for writing yet.
std::vector<item> plan_items(const encrypt_options &o, const run_paths &p, const source_tree *tree) {
    std::vector<item> items;
    if (!tree) {
        item it;
        it.rel = leaf_of(o.src);
        it.src = o.src;
        it.dest = o.in_place ? o.src : p.out;
        it.leaf = leaf_of(it.dest);
        it.kind = tree_entry::file;
        it.st = p.src_st;
        it.selected = true;  // named explicitly: the patterns do not apply
        it.keep_header = !o.keep_header.empty() && path_filter(o.keep_header, {}).selected(it.rel);
        items.push_back(std::move(it));
        return items;
    }
    const path_filter filter(o.include, o.exclude);
    const path_filter keep(o.keep_header.empty() ? std::vector<std::string>{""} : o.keep_header, {});
    for (const tree_entry &e : tree->entries()) {
        item it;
        it.rel = e.rel;
        it.parent = parent_of(e.rel);
        it.leaf = leaf_of(e.rel);
        // Temporaries of this tool (a run in progress, or one that was
        // killed) are never part of the tree.
        if (e.kind != tree_entry::directory && is_temp_name(it.leaf)) continue;
        // A list of plain files belongs to the tree it was made for: never
        // carried into another, and in place replaced by this run's.
        if (e.rel == plain_list_name && (!o.in_place || (o.aes && !o.dry_run))) continue;
        it.src = tree->shown(e.rel);
        it.dest = o.in_place ? it.src : join_path(p.out, e.rel);
        it.kind = e.kind;
        it.dir = e.dir;
        it.self = e.self;
        it.st = e.st;
        // A link's name selects what --follow-links writes in its place.
        it.selected = e.kind != tree_entry::directory && filter.selected(e.rel);
        it.keep_header = it.selected && !o.keep_header.empty() && keep.selected(e.rel);
        items.push_back(std::move(it));
    }
    return items;
}

// The root everything is written beneath, opened; -1 after reporting. Its
// own path is the user's choice and may go through links; below it nothing
// is followed. In place, a tree's root is the directory the walk opened.
// `user_umask` is the umask the run started with.
int open_root(const encrypt_options &o, const run_paths &p, const source_tree *tree, mode_t user_umask,
              bool &root_created) {
    root_created = false;
    if (o.in_place && tree) {
        const int fd = fcntl(tree->root_fd(), F_DUPFD_CLOEXEC, 0);
        if (fd < 0) report_error(printable(o.src), errno_text(errno));
        else remove_stale_temps(fd);
        return fd;
    }
    std::string root = o.in_place ? o.src : p.out;
    if (p.single) {
        root = directory_of(root);
    } else if (!o.in_place) {
        // mkdir -p for the root, so "-o build/app" works in a fresh
        // checkout; parents it makes get the ordinary mode, the root the
        // source's.
        for (size_t pos = 0; pos != std::string::npos;) {
            pos = p.out.find('/', pos + 1);
            const std::string part = p.out.substr(0, pos);
            if (pos != std::string::npos && (part.empty() || part == "." || part == "..")) continue;
            const bool made = mkdir(part.c_str(), pos == std::string::npos ? 0700 : 0777 & ~user_umask) == 0;
            if (made && pos == std::string::npos) root_created = true;
            else if (made) chmod(part.c_str(), 0777 & ~user_umask);
        }
    }
    const int root_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) {
        const int err = errno;
        report_error(printable(root), err == ENOTDIR ? "exists and is not a directory" : errno_text(err));
        return -1;
    }
    remove_stale_temps(root_fd);
    return root_fd;
}

// What the tree holds besides files, as the run met it.
struct tree_counts {
    size_t links = 0;   // copied (or, in a dry run, to be copied)
    size_t others = 0;  // left out: FIFOs, devices, sockets, links that lead nowhere
};

enum class link_plan { copied, file, left_out, failed };

// A link of the tree in the mirror, which must resolve there as it does in
// SRC wherever the mirror is deployed. One that stays inside the tree is
// copied as a link (an absolute one made relative: as it is, it would lead
// back into SRC). One that leads out of the tree would dangle, or reach
// what the tree does not hold, so it fails the run, as archive create
// refuses it, unless --follow-links: then what it points to is written in
// its place (encrypted when the link's name is selected), read through the
// link in its walked directory and only if it is still the file seen here.
// Only links to files are followed. Links that lead nowhere are left out,
// as archive create leaves them out.
link_plan plan_link(item &it, const run_context &ctx) {
    const tree_entry self{it.rel, tree_entry::symlink, it.st, it.dir, 0};
    const source_tree::link_end end = ctx.tree->resolve_link(self);
    const std::string shown = printable(it.src);
    switch (end.kind) {
        case source_tree::link_end::file:
        case source_tree::link_end::directory:
            return ctx.opt.dry_run || copy_link(it, ctx, end.relative.empty() ? end.target : end.relative)
                       ? link_plan::copied
                       : link_plan::failed;
        case source_tree::link_end::dangling:
            report_error(shown, "dangling link, left out");
            return link_plan::left_out;
        case source_tree::link_end::loop:
            report_error(shown, "too many levels of links, left out");
            return link_plan::left_out;
        case source_tree::link_end::error:
            report_error(shown, end.why);
            return link_plan::failed;
        case source_tree::link_end::outside:
            break;
    }
    if (!ctx.opt.follow_links) {
        report_error(shown, "link to '" + printable(end.target) +
                                "', outside the tree: refused (--follow-links copies what it points to)");
        return link_plan::failed;
    }
    std::string why;
    fd_guard opened(-1);
    const int dir = ctx.tree->dir_fd(it.dir, opened, why);
    struct stat st;
    if (dir < 0) {
        report_error(shown, why);
        return link_plan::failed;
    }
    if (fstatat(dir, it.leaf.c_str(), &st, 0) != 0) {
        const int err = errno;
        if (err != ENOENT && err != ENOTDIR && err != ELOOP) {
            report_error(shown, "cannot follow the link: " + errno_text(err));
            return link_plan::failed;
        }
        report_error(shown, err == ELOOP ? "too many levels of links, left out" : "dangling link, left out");
        return link_plan::left_out;
    }
    if (!S_ISREG(st.st_mode)) {
        report_error(shown, "link to '" + printable(end.target) + "', outside the tree, is " +
                                file_kind(st.st_mode) + ": only links to files are followed; left out");
        return link_plan::failed;
    }
    it.kind = tree_entry::file;
    it.follow = true;
    it.st = st;
    return link_plan::file;
}

// Makes the mirror's directories and copies its links (in place: clears
// stale temporaries); gives the files, in tree order, for the workers.
std::vector<item *> prepare_tree(std::vector<item> &items, const run_context &ctx, tree_counts &counts,
                                 int &errors) {
    const encrypt_options &o = ctx.opt;
    std::vector<item *> files;
    for (item &it : items) {
        switch (it.kind) {
            case tree_entry::file:
                files.push_back(&it);
                break;
            case tree_entry::directory:
                if (o.dry_run) break;
                if (o.in_place) {
                    std::string why;
                    fd_guard opened(-1);
                    const int dir = ctx.tree->dir_fd(it.self, opened, why);
                    if (dir >= 0) remove_stale_temps(dir);
                } else if (!prepare_mirror_dir(ctx, it, it.dest_created)) {
                    errors++;
                }
                break;
            case tree_entry::symlink:
                // In place, a link is left alone: what it points to inside
                // the tree is encrypted on its own, and nothing outside the
                // tree is touched.
                if (o.in_place) break;
                switch (plan_link(it, ctx)) {
                    case link_plan::copied: counts.links++; break;
                    case link_plan::file: files.push_back(&it); break;
                    case link_plan::left_out: counts.others++; break;
                    case link_plan::failed: errors++; break;
                }
                break;
            case tree_entry::other:
                // Never opened: a FIFO would block, a device never end.
                counts.others++;
                errors++;
                report_error(printable(it.src), "is " + file_kind(it.st.st_mode) + ", not a regular file; left out");
                break;
        }
    }
    return files;
}

// Encrypts (or copies) every file on a pool of workers that share one
// atomic counter.
void encrypt_files(const std::vector<item *> &files, const run_context &ctx) {
    // Largest first, so that no big file starts last and runs alone; the
    // report goes by the tree order in `files`.
    std::vector<item *> order = files;
    std::stable_sort(order.begin(), order.end(),
                     [](const item *a, const item *b) { return a->st.st_size > b->st.st_size; });
    progress bar("encrypting", files.size(), ctx.opt.quiet);
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < order.size();) {
            process_file(*order[i], ctx);
            bar.advance(order[i]->bytes_in);
        }
    };
    // Every worker is a thread of its own, with the cleanup signals
    // blocked; this thread waits, and handles them.
    const unsigned n = worker_count(ctx.opt.jobs, files.size());
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < n; t++) pool.push_back(start_worker(work));
    for (std::thread &t : pool) t.join();
    bar.finish();
}

// The run's list of plain files, sealed under its key, at the root of the
// tree written: always one in AES mode, empty when every file was
// encrypted, so that a list an earlier run left there vouches for nothing
// any more. Gives the number of files listed, or -1 after reporting.
long write_plain_list(const std::vector<item *> &files, const run_context &ctx, const run_paths &p) {
    plain_list list;
    for (const item *it : files)
        if (it->vouched && it->result != outcome::failed) list.add(it->rel, it->digest);
    encrypt_failure failure = encrypt_failure::none;
    const byte_buffer sealed = seal_plain_list(list, ctx.salt, ctx.key, ctx.how, &failure);
    const std::string shown = printable(join_path(ctx.opt.in_place ? ctx.opt.src : p.out, plain_list_name));
    if (!sealed) {
        report_error(shown, std::string("cannot seal the list of plain files: ") + encrypt_failure_text(failure));
        return -1;
    }
    file_attrs attrs;
    attrs.mode = 0644;  // read by the server, like the tree's files
    attrs.durable = ctx.opt.in_place;
    attrs.sync_dir = ctx.opt.in_place;
    std::string why;
    if (!replace_in_dir(ctx.root_fd, plain_list_name, sealed.data(), sealed.size(), attrs, why)) {
        report_error(shown, why);
        return -1;
    }
    return static_cast<long>(list.size());
}

// A mirror's directories get their modes and times back, deepest first
// (writing into a directory changes its mtime), and the whole tree is made
// durable at once.
void finish_mirror(const std::vector<item> &items, const run_context &ctx, const run_paths &p, bool root_created,
                   int &errors) {
    for (auto it = items.rbegin(); it != items.rend(); ++it)
        if (it->kind == tree_entry::directory) finish_dir(ctx, *it);
    if (root_created) {
        const struct timespec times[2] = {p.src_st.st_atim, p.src_st.st_mtim};
        fchmod(ctx.root_fd, kept_mode(p.src_st, false));
        futimens(ctx.root_fd, times);
    }
    if (syncfs(ctx.root_fd) != 0) {
        report_error(printable(p.out), "cannot flush the output to disk: " + errno_text(errno));
        errors++;
    }
}

// In place, the directories whose files were replaced are synced once each,
// after all their renames: each file was synced before its rename, so a
// crash before this leaves every file either the original or the result.
// Gives the number of failures, reported.
int sync_replaced(const std::vector<item *> &files, const run_context &ctx) {
    std::vector<bool> synced(ctx.tree ? ctx.tree->dir_count() : 1, false);
    int failures = 0;
    for (const item *it : files) {
        if (it->result != outcome::encrypted || synced[it->dir]) continue;
        synced[it->dir] = true;
        std::string why;
        fd_guard opened(-1);
        const int dir = ctx.tree ? ctx.tree->dir_fd(it->dir, opened, why) : ctx.root_fd;
        if (dir >= 0 && fsync(dir) == 0) continue;
        if (why.empty()) why = errno_text(errno);
        report_error(printable(ctx.tree ? ctx.tree->shown(ctx.tree->dir_rel(it->dir)) : directory_of(it->src)),
                     "cannot flush the directory to disk: " + why);
        failures++;
    }
    return failures;
}

// The per-file lines and the summary line; gives the number of files that
// failed.
size_t report_run(const encrypt_options &o, const std::vector<item *> &files, const tree_counts &counts,
                  long listed, std::chrono::steady_clock::time_point t0) {
    size_t n_enc = 0, n_copy = 0, n_skip = 0, n_same = 0, n_fail = 0, n_kept = 0;
    uint64_t in = 0, outb = 0;
    for (const item *it : files) {
        in += it->bytes_in;
        outb += it->bytes_out;
        if (it->result == outcome::encrypted && it->kept) n_kept++;
        switch (it->result) {
            case outcome::encrypted: n_enc++; break;
            case outcome::copied: n_copy++; break;
            case outcome::skipped: n_skip++; break;
            case outcome::unchanged: n_same++; break;
            case outcome::failed: n_fail++; break;
            case outcome::pending: break;
        }
    }

    if (!o.quiet) {
        for (const item *it : files) {
            const std::string rel = printable(it->rel);
            if (o.dry_run) {
                switch (it->result) {
                    case outcome::encrypted:
                        if (it->kept) printf("encrypt  %s (header kept, %llu bytes)\n", rel.c_str(),
                                             static_cast<unsigned long long>(it->kept));
                        else printf("encrypt  %s\n", rel.c_str());
                        break;
                    case outcome::copied: printf("copy     %s\n", rel.c_str()); break;
                    case outcome::skipped: printf("skip     %s (already encrypted)\n", rel.c_str()); break;
                    default: break;
                }
            } else if (it->result == outcome::skipped) {
                printf("skipped %s: already encrypted%s\n", rel.c_str(), o.in_place ? "" : ", copied as it is");
            }
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::string line = o.dry_run ? "dry run: would encrypt " : "encrypted ";
        line += count_text(n_enc, "file", "files");
        if (!o.keep_header.empty()) line += " (" + std::to_string(n_kept) + " with the header kept)";
        if (o.in_place) {
            line += o.dry_run ? " in place, skip " : " in place, skipped ";
            line += std::to_string(n_skip) + " (already encrypted), " + std::to_string(n_same) +
                    " other files unchanged";
        } else {
            line += o.dry_run ? ", copy " : ", copied ";
            line += std::to_string(n_copy) + (o.dry_run ? ", skip " : ", skipped ") + std::to_string(n_skip) +
                    " (already encrypted)";
            if (counts.links) line += ", " + count_text(counts.links, "link", "links");
        }
        if (listed >= 0) line += ", " + count_text(static_cast<size_t>(listed), "plain file", "plain files") + " listed";
        if (n_fail) line += ", " + std::to_string(n_fail) + " failed";
        if (counts.others) line += ", " + std::to_string(counts.others) + " left out";
        line += "; " + human_bytes(in) + " in";
        if (!o.dry_run) line += ", " + human_bytes(outb) + " out; " + seconds_text(secs);
        printf("%s\n", line.c_str());
    }
    fflush(stdout);
    return n_fail;
}

}  // namespace

int run_encrypt(const encrypt_options &o) {
    const auto t0 = std::chrono::steady_clock::now();
    // A file's buffers and its deflate state (about 260 KiB) are freed at
    // the end of each file; by default a worker's arena hands that memory
    // back with madvise() every time, and larger buffers come from mmap()
    // until the threshold has moved. Kept instead, up to a bound a file of
    // ordinary size does not reach.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
    run_paths paths;
    if (!settle_paths(o, paths)) return exit_failure;

    const bool keyed = o.aes && !o.dry_run;
    uint8_t run_salt[salt_size] = {};
    aes_key run_key;
    key_derivation run_how = key_derivation::pbkdf2;
    if (keyed && !derive_run_key(o, paths, run_salt, run_key, run_how)) return exit_failure;

    int errors = 0;
    // A mirror keeps a descriptor for each directory on both sides, in place
    // one for each.
    const size_t room = directory_room(worker_count(o.jobs, SIZE_MAX));
    const size_t keep_src = o.in_place || o.dry_run ? room : room / 2;
    source_tree tree;
    if (!paths.single && !tree.open(o.src, errors, keep_src)) return exit_failure;
    const source_tree *walked = paths.single ? nullptr : &tree;
    std::vector<item> items = plan_items(o, paths, walked);
    std::vector<item *> files;
    tree_counts counts;
    long listed = -1;
    {
        // Everything the run creates is private to us until it has its
        // final mode.
        const umask_scope private_files(077);
        bool root_created = false;
        const int root_fd = o.dry_run ? -1 : open_root(o, paths, walked, private_files.previous(), root_created);
        if (!o.dry_run && root_fd < 0) return exit_failure;
        const fd_guard root_guard(root_fd);

        mirror_dirs out(root_fd, walked ? walked->dir_count() : 1, room - keep_src);
        run_context ctx{o, walked, root_fd, &out};
        if (keyed) {
            ctx.salt = run_salt;
            ctx.key = run_key.data();
            ctx.how = run_how;
        }
        files = prepare_tree(items, ctx, counts, errors);
        if (o.dry_run) {
            for (item *it : files) plan_file(*it, ctx);
        } else {
            encrypt_files(files, ctx);
            if (keyed && walked) {
                listed = write_plain_list(files, ctx, paths);
                if (listed < 0) errors++;
            }
            if (!o.in_place) finish_mirror(items, ctx, paths, root_created, errors);
            else errors += sync_replaced(files, ctx);
        }
    }
    run_key.wipe();

    errors += static_cast<int>(report_run(o, files, counts, listed, t0));
    return errors ? exit_failure : exit_ok;
}

}  // namespace zqvault::cli
