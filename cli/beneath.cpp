#include "cli/beneath.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/tool_temp.h"
#include "cli/output.h"
#include "files/temporaries.h"
#include "files/whole_file.h"

namespace zqvault::cli {

namespace {

// Empty and "." parts are dropped, so "a//./b/" gives "a" and "b", while "" and "/" give an empty
// list.
std::vector<std::string> components(const std::string &name) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        if (slash == std::string::npos) slash = name.size();
        std::string part = name.substr(start, slash - start);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        // With no slash left, slash equals the size, so start passes it and the loop ends.
        start = slash + 1;
    }
    return parts;
}

bool directory_in_the_way(int dir_fd, const std::string &leaf, std::string &why) {
    struct stat st;
    // Not following links means a link to a directory does not count as one here, and the rename
    // replaces the link itself.
    if (fstatat(dir_fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        why = "a directory of that name is in the way";
        return true;
    }
    return false;
}

}  // namespace

void close_all(std::vector<int> fds) {
    std::sort(fds.begin(), fds.end());
    for (size_t i = 0; i < fds.size();) {
        if (fds[i] < 0) {
            i++;
            continue;
        }
        size_t j = i;
        while (j + 1 < fds.size() && fds[j + 1] == fds[j] + 1) j++;
        if (j == i || close_range(static_cast<unsigned>(fds[i]), static_cast<unsigned>(fds[j]), 0) != 0)
            for (size_t k = i; k <= j; k++) close(fds[k]);
        i = j + 1;
    }
}

// Returns a descriptor the caller must close. An empty rel gives a duplicate of root_fd, which
// itself stays open.
int open_dir_beneath(int root_fd, const std::string &rel, bool create, std::string &why) {
    fd_guard dir(dup(root_fd));
    if (dir.get() < 0) {
        why = errno_text(errno);
        return -1;
    }
    std::string walked;
    for (const std::string &part : components(rel)) {
        walked = walked.empty() ? part : walked + "/" + part;
        // EEXIST is accepted whatever the existing entry is; the openat below decides whether it
        // is a real directory.
        if (create && mkdirat(dir.get(), part.c_str(), 0777) != 0 && errno != EEXIST) {
            why = "cannot create directory '" + printable(walked) + "': " + errno_text(errno);
            return -1;
        }
        const int next = openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            const int err = errno;
            // Under these flags a link can be reported as either ELOOP or ENOTDIR, so both share
            // one message.
            why = (err == ELOOP || err == ENOTDIR)
                      ? "'" + printable(walked) + "' in the target is a link or not a directory; not following it"
                      : "cannot open directory '" + printable(walked) + "': " + errno_text(err);
            return -1;
        }
        dir.reset(next);
    }
    return dir.release();
}

bool replace_in_dir(int dir_fd, const std::string &leaf, const uint8_t *bytes, uint64_t length,
                    const file_attrs &attrs, std::string &why) {
    // No look at the leaf first: the rename refuses a directory there by
    // itself, and only then has the temporary been written for nothing.
    // A temporary that another run took for stale and removed (before it was
    // locked, or once closed) makes the rename fail with ENOENT: the bytes
    // are written again under a new name.
    for (int attempt = 0;; attempt++) {
        tool_temp tmp;
        if (!tmp.create_file(dir_fd, 0600, temp_check::by_rename)) {
            why = "cannot create: " + errno_text(errno);
            return false;
        }
        const int fd = tmp.fd();
        bool ok = write_all(fd, bytes, length);
        int err = ok ? 0 : errno;
        // Owner before mode: fchown clears set-id bits.
        if (ok && attrs.set_owner && fchown(fd, attrs.uid, attrs.gid) != 0) {
            err = errno;
            why = "cannot keep owner and group (" + errno_text(err) + "); left as it was";
            ok = false;
        }
        if (ok &&
            (fchmod(fd, attrs.mode) != 0 || futimens(fd, attrs.times) != 0 || (attrs.durable && fsync(fd) != 0))) {
            ok = false;
            err = errno;
        }
        // Closed before the rename, so that its errors are seen first.
        if (tmp.close_file() != 0 && ok) {
            ok = false;
            err = errno;
        }
        bool lost = false;
        if (ok && renameat(dir_fd, tmp.name().c_str(), dir_fd, leaf.c_str()) != 0) {
            ok = false;
            err = errno;
            lost = err == ENOENT;
        }
        if (!ok) {
            tmp.discard();
            if (lost && attempt < 3) continue;
            if (err == EISDIR) why = "a directory of that name is in the way";
            else if (why.empty()) why = "write failed: " + errno_text(err);
            errno = err;
            return false;
        }
        tmp.renamed();
        if (attrs.durable && attrs.sync_dir) fsync(dir_fd);
        return true;
    }
}

bool link_in_dir(int dir_fd, const std::string &leaf, const std::string &target, const struct timespec times[2],
                 std::string &why) {
    if (directory_in_the_way(dir_fd, leaf, why)) return false;
    // A link cannot be locked: it is made under a held name, kept from
    // other runs by the lock on its temporary file.
    tool_temp tmp;
    int made = -1;
    if (tmp.create_held(dir_fd)) {
        const creating_temp gate;
        made = symlinkat(target.c_str(), dir_fd, tmp.name().c_str());
    }
    if (made != 0) {
        why = "cannot create link: " + errno_text(errno);
        return false;
    }
    // Without AT_SYMLINK_NOFOLLOW the times would go to whatever the link points at.
    utimensat(dir_fd, tmp.name().c_str(), times, AT_SYMLINK_NOFOLLOW);
    if (renameat(dir_fd, tmp.name().c_str(), dir_fd, leaf.c_str()) != 0) {
        why = "cannot create link: " + errno_text(errno);
        tmp.discard();
        return false;
    }
    tmp.renamed();
    return true;
}

bool write_beneath(int root_fd, const std::string &name, const uint8_t *bytes, uint64_t length, mode_t mode,
                   int64_t mtime, std::string &why) {
    const std::vector<std::string> parts = components(name);
    if (parts.empty()) {
        why = "empty name";
        return false;
    }
    std::string parent;
    // Joins all parts but the last: "a/b/c" gives "a/b", and "c" gives "", which opens the root
    // itself.
    for (size_t i = 0; i + 1 < parts.size(); i++) parent += (i ? "/" : "") + parts[i];
    fd_guard dir(open_dir_beneath(root_fd, parent, true, why));
    if (dir.get() < 0) return false;
    file_attrs attrs;
    attrs.mode = mode;
    attrs.times[0] = attrs.times[1] = {static_cast<time_t>(mtime), 0};
    return replace_in_dir(dir.get(), parts.back(), bytes, length, attrs, why);
}

}  // namespace zqvault::cli
