// zqvault encrypt: a source tree in, a deployable tree out.
//
// The tree is planned first (one walk, directories made, links copied), then
// the files are shared out to worker threads through one atomic counter. Each
// worker owns the items it takes, so results need no locking; only error
// lines go through the shared stderr lock. Directory modes and times are put
// back last, deepest first, because writing into a directory changes its
// mtime and a read-only source directory must stay writable until then.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/commands.h"
#include "cli/output.h"
#include "cli/password.h"
#include "cli/paths.h"
#include "codec/codec.h"
#include "loader/file_util.h"

namespace zqvault::cli {

namespace {

enum class outcome { pending, encrypted, copied, skipped, unchanged, failed };

struct item {
    std::string rel;   // shown to the user
    std::string src;   // path read
    std::string dest;  // path written (== src in place)
    tree_entry::kind_t kind;
    struct stat st;
    bool selected = false;  // chosen for encryption by the filter
    bool dest_created = false;
    outcome result = outcome::pending;
    uint64_t bytes_in = 0, bytes_out = 0;
};

struct run_context {
    const encrypt_options &opt;
    const secret &password;
};

// The canonical absolute form of a path that may not exist yet: the longest
// existing ancestor resolved by realpath, the rest appended as given.
std::string canonical_maybe_missing(const std::string &path) {
    std::string head = path.empty() ? "." : path;
    std::string tail;
    for (;;) {
        if (char *real = realpath(head.c_str(), nullptr)) {
            std::string out(real);
            free(real);
            return tail.empty() ? out : join_path(out, tail);
        }
        const size_t slash = head.find_last_of('/');
        const std::string last = slash == std::string::npos ? head : head.substr(slash + 1);
        tail = tail.empty() ? last : join_path(last, tail);
        if (slash == std::string::npos) head = ".";
        else if (slash == 0) head = "/";
        else head = head.substr(0, slash);
    }
}

bool is_inside(const std::string &path, const std::string &dir) {
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                           (dir == "/" || path[dir.size()] == '/'));
}

void set_times(const std::string &path, const struct stat &st, int flags) {
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    utimensat(AT_FDCWD, path.c_str(), times, flags);
}

// A directory of the mirror, made or reused, writable by us until the end.
bool prepare_dir(const std::string &path, bool &created, bool make_writable) {
    created = false;
    if (mkdir(path.c_str(), 0700) == 0) {
        created = true;
        return true;
    }
    const int err = errno;
    struct stat st;
    if (err == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        if (make_writable && (st.st_mode & 0700) != 0700) chmod(path.c_str(), (st.st_mode & 07777) | 0700);
        return true;
    }
    report_error(printable(path), err == EEXIST ? "exists and is not a directory" : "cannot create directory: " + errno_text(err));
    return false;
}

bool copy_link(item &it) {
    std::string target(4096, '\0');
    const ssize_t n = readlink(it.src.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) {
        report_error(printable(it.src), "cannot read link: " + errno_text(errno));
        return false;
    }
    target.resize(static_cast<size_t>(n));
    struct stat st;
    if (lstat(it.dest.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            report_error(printable(it.dest), "is a directory, cannot replace it with a link");
            return false;
        }
        unlink(it.dest.c_str());
    }
    if (symlink(target.c_str(), it.dest.c_str()) != 0) {
        report_error(printable(it.dest), "cannot create link: " + errno_text(errno));
        return false;
    }
    set_times(it.dest, it.st, AT_SYMLINK_NOFOLLOW);
    return true;
}

// In place, each file replaces an original, so each write is made durable on
// its own (replace_file). A mirror is written the same way (temporary file,
// rename: no reader ever sees half a file) but without an fsync per file;
// one syncfs() at the end makes the whole tree durable at once. An fsync per
// file made large trees I/O-bound.
bool write_mirror_file(const item &it, const uint8_t *bytes, uint64_t len) {
    const size_t slash = it.dest.find_last_of('/');
    std::string tmp = (slash == std::string::npos ? std::string(".") : it.dest.substr(0, slash)) +
                      "/.zqvault-tmp-XXXXXX";
    const int fd = mkstemp(tmp.data());
    if (fd < 0) {
        report_error(printable(it.dest), "cannot create: " + errno_text(errno));
        return false;
    }
    const struct timespec times[2] = {it.st.st_atim, it.st.st_mtim};
    bool ok = true;
    for (uint64_t done = 0; ok && done < len;) {
        const ssize_t w = write(fd, bytes + done, std::min<uint64_t>(len - done, 1u << 30));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) ok = false;
        else done += static_cast<uint64_t>(w);
    }
    ok = ok && fchmod(fd, it.st.st_mode & 07777) == 0 && futimens(fd, times) == 0;
    int err = ok ? 0 : errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(tmp.c_str(), it.dest.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        report_error(printable(it.dest), "write failed: " + errno_text(err));
    }
    return ok;
}

bool write_output(const item &it, const uint8_t *bytes, uint64_t len, bool in_place) {
    if (!in_place) {
        // A link left in the mirror by an earlier run is replaced by the
        // rename, never written through; a directory is in the way.
        struct stat st;
        if (lstat(it.dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            report_error(printable(it.dest), "is a directory");
            return false;
        }
        return write_mirror_file(it, bytes, len);
    }
    errno = 0;
    switch (replace_file(it.dest.c_str(), bytes, len)) {
        case replace_result::ok:
            break;
        case replace_result::cannot_create:
            report_error(printable(it.dest), "cannot create: " + errno_text(errno ? errno : EACCES));
            return false;
        case replace_result::write_error:
            report_error(printable(it.dest), "write failed: " + errno_text(errno ? errno : EIO));
            return false;
    }
    set_times(it.dest, it.st, 0);
    return true;
}

void process_file(item &it, const run_context &ctx) {
    const bool in_place = ctx.opt.in_place;
    if (in_place && !it.selected) {
        it.result = outcome::unchanged;
        return;
    }
    errno = 0;
    byte_buffer plain = read_whole_file(it.src.c_str());
    if (!plain) {
        report_error(printable(it.src), "cannot read: " + errno_text(errno ? errno : EIO));
        it.result = outcome::failed;
        return;
    }
    it.bytes_in = plain.size();
    const bool encrypted_already = detect_payload(plain.data(), plain.size()) >= 0;
    if (!it.selected || plain.size() == 0 || encrypted_already) {
        it.result = encrypted_already && it.selected ? outcome::skipped : in_place ? outcome::unchanged : outcome::copied;
        if (in_place) return;
        if (!write_output(it, plain.data(), plain.size(), false)) {
            it.result = outcome::failed;
            return;
        }
        it.bytes_out = plain.size();
        return;
    }
    byte_buffer enc = encrypt_payload(plain.data(), plain.size(), ctx.opt.aes ? 1 : 0,
                                      ctx.opt.aes ? ctx.password.c_str() : nullptr);
    plain.wipe();
    plain.reset();
    if (!enc) {
        report_error(printable(it.src), "encryption failed (file too large or out of memory)");
        it.result = outcome::failed;
        return;
    }
    if (!write_output(it, enc.data(), enc.size(), in_place)) {
        it.result = outcome::failed;
        return;
    }
    it.bytes_out = enc.size();
    it.result = outcome::encrypted;
}

// Only the header is needed to tell what a real run would do.
void plan_file(item &it, bool in_place) {
    it.bytes_in = static_cast<uint64_t>(it.st.st_size);
    if (!it.selected) {
        it.result = in_place ? outcome::unchanged : outcome::copied;
        return;
    }
    uint8_t head[v3_header_size];
    const int fd = open(it.src.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        report_error(printable(it.src), "cannot read: " + errno_text(errno));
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
    }
}

unsigned worker_count(unsigned requested, size_t files) {
    unsigned n = requested ? requested : std::max(1u, std::thread::hardware_concurrency());
    if (files < n) n = static_cast<unsigned>(std::max<size_t>(files, 1));
    return n;
}

std::string count_text(size_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

int run_encrypt(const encrypt_options &o) {
    const auto t0 = std::chrono::steady_clock::now();
    struct stat sst;
    if (stat(o.src.c_str(), &sst) != 0) {
        report_error(printable(o.src), errno_text(errno));
        return exit_failure;
    }
    const bool single = S_ISREG(sst.st_mode);
    if (!single && !S_ISDIR(sst.st_mode)) {
        report_error(printable(o.src), "not a regular file or directory");
        return exit_failure;
    }

    std::string out = o.out;
    if (!o.in_place) {
        struct stat ost;
        if (single && stat(out.c_str(), &ost) == 0 && S_ISDIR(ost.st_mode)) {
            const size_t slash = o.src.find_last_of('/');
            out = join_path(out, slash == std::string::npos ? o.src : o.src.substr(slash + 1));
        }
        const std::string src_c = canonical_maybe_missing(o.src), out_c = canonical_maybe_missing(out);
        if (single ? src_c == out_c : is_inside(out_c, src_c)) {
            report_error(printable(o.out), single ? "is the source file (use --in-place to replace it)"
                                                  : "output lies inside the source tree (use --in-place to "
                                                    "encrypt the tree where it is)");
            return exit_failure;
        }
    }

    secret password;
    if (o.aes && !o.dry_run &&
        !obtain_password(o.password_file, password_use::create, o.in_place ? o.src : out, password))
        return exit_failure;

    // Plan.
    int errors = 0;
    std::vector<item> items;
    const path_filter filter(o.include, o.exclude);
    if (single) {
        item it;
        const size_t slash = o.src.find_last_of('/');
        it.rel = slash == std::string::npos ? o.src : o.src.substr(slash + 1);
        it.src = o.src;
        it.dest = o.in_place ? o.src : out;
        it.kind = tree_entry::file;
        it.st = sst;
        it.selected = true;  // named explicitly: the patterns do not apply
        items.push_back(std::move(it));
    } else {
        for (tree_entry &e : walk_tree(o.src, errors)) {
            item it;
            it.rel = e.rel;
            it.src = join_path(o.src, e.rel);
            it.dest = o.in_place ? it.src : join_path(out, e.rel);
            it.kind = e.kind;
            it.st = e.st;
            it.selected = e.kind == tree_entry::file && filter.selected(e.rel);
            items.push_back(std::move(it));
        }
    }

    // Temporary output files are private until they get the source's mode.
    const mode_t old_umask = umask(077);
    bool root_created = false;
    if (!o.in_place && !o.dry_run && !single) {
        // mkdir -p for the root, so "-o build/app" works in a fresh checkout;
        // parents it makes get the ordinary mode, the root the source's.
        for (size_t pos = 0; pos != std::string::npos;) {
            pos = out.find('/', pos + 1);
            const std::string part = out.substr(0, pos);
            if (pos != std::string::npos && (part.empty() || part == "." || part == "..")) continue;
            bool created = false;
            if (!prepare_dir(part, created, false)) {
                umask(old_umask);
                return exit_failure;
            }
            if (pos == std::string::npos) root_created = created;
            else if (created) chmod(part.c_str(), 0777 & ~old_umask);
        }
    }

    std::vector<item *> files;
    size_t links = 0, others = 0;
    for (item &it : items) {
        switch (it.kind) {
            case tree_entry::file:
                files.push_back(&it);
                break;
            case tree_entry::directory:
                if (!o.in_place && !o.dry_run && !prepare_dir(it.dest, it.dest_created, true)) errors++;
                break;
            case tree_entry::symlink:
                // In place, a link is left alone: what it points to inside
                // the tree is encrypted on its own, and nothing outside the
                // tree is touched.
                if (o.in_place) break;
                if (o.dry_run || copy_link(it)) links++;
                else errors++;
                break;
            case tree_entry::other:
                others++;
                report_error(printable(it.src), "not a regular file, directory or link; left out");
                break;
        }
    }

    // Largest first, so that no big file starts last and runs alone; the
    // report below goes by the tree order in `items`.
    std::vector<item *> order = files;
    std::stable_sort(order.begin(), order.end(),
                     [](const item *a, const item *b) { return a->st.st_size > b->st.st_size; });

    if (o.dry_run) {
        for (item *it : files) plan_file(*it, o.in_place);
    } else {
        progress bar("encrypting", files.size(), o.quiet);
        const run_context ctx{o, password};
        std::atomic<size_t> next{0};
        auto work = [&] {
            for (size_t i; (i = next.fetch_add(1)) < order.size();) {
                process_file(*order[i], ctx);
                bar.advance(order[i]->bytes_in);
            }
        };
        const unsigned n = worker_count(o.jobs, files.size());
        std::vector<std::thread> pool;
        for (unsigned t = 1; t < n; t++) pool.emplace_back(work);
        work();
        for (std::thread &t : pool) t.join();
        bar.finish();

        for (auto it = items.rbegin(); it != items.rend(); ++it) {
            if (it->kind != tree_entry::directory || o.in_place) continue;
            chmod(it->dest.c_str(), it->st.st_mode & 07777);
            set_times(it->dest, it->st, 0);
        }
        if (root_created) {
            chmod(out.c_str(), sst.st_mode & 07777);
            set_times(out, sst, 0);
        }
        if (!o.in_place) {
            const size_t slash = out.find_last_of('/');
            const std::string dir = !single ? out : slash == std::string::npos ? "." : out.substr(0, slash + 1);
            const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0 || syncfs(fd) != 0) {
                report_error(printable(out), "cannot flush the output to disk: " + errno_text(errno));
                errors++;
            }
            if (fd >= 0) close(fd);
        }
    }
    umask(old_umask);
    password.clear();

    size_t n_enc = 0, n_copy = 0, n_skip = 0, n_same = 0, n_fail = 0;
    uint64_t in = 0, outb = 0;
    for (const item *it : files) {
        in += it->bytes_in;
        outb += it->bytes_out;
        switch (it->result) {
            case outcome::encrypted: n_enc++; break;
            case outcome::copied: n_copy++; break;
            case outcome::skipped: n_skip++; break;
            case outcome::unchanged: n_same++; break;
            case outcome::failed: n_fail++; break;
            case outcome::pending: break;
        }
    }
    errors += static_cast<int>(n_fail);

    if (!o.quiet) {
        for (const item *it : files) {
            const std::string rel = printable(it->rel);
            if (o.dry_run) {
                switch (it->result) {
                    case outcome::encrypted: printf("encrypt  %s\n", rel.c_str()); break;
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
        if (o.in_place) {
            line += o.dry_run ? " in place, skip " : " in place, skipped ";
            line += std::to_string(n_skip) + " (already encrypted), " + std::to_string(n_same) +
                    " other files unchanged";
        } else {
            line += o.dry_run ? ", copy " : ", copied ";
            line += std::to_string(n_copy) + (o.dry_run ? ", skip " : ", skipped ") + std::to_string(n_skip) +
                    " (already encrypted)";
            if (links) line += ", " + count_text(links, "link", "links");
        }
        if (n_fail) line += ", " + std::to_string(n_fail) + " failed";
        if (others) line += ", " + std::to_string(others) + " left out";
        line += "; " + human_bytes(in) + " in";
        if (!o.dry_run) line += ", " + human_bytes(outb) + " out; " + seconds_text(secs);
        printf("%s\n", line.c_str());
    }
    fflush(stdout);
    return errors ? exit_failure : exit_ok;
}

}  // namespace zqvault::cli
