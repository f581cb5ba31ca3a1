#include "cli/beneath.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/output.h"
#include "loader/file_util.h"

namespace zqvault::cli {

namespace {

class fd_guard {
public:
    explicit fd_guard(int fd) : fd_(fd) {}
    ~fd_guard() {
        if (fd_ >= 0) close(fd_);
    }
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;
    int get() const { return fd_; }
    void reset(int fd) {
        if (fd_ >= 0) close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

std::vector<std::string> components(const std::string &name) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        if (slash == std::string::npos) slash = name.size();
        std::string part = name.substr(start, slash - start);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        start = slash + 1;
    }
    return parts;
}

std::atomic<unsigned> temp_counter{0};

}  // namespace

bool write_beneath(int root_fd, const std::string &name, const uint8_t *bytes, uint64_t length, mode_t mode,
                   int64_t mtime, std::string &why) {
    const std::vector<std::string> parts = components(name);
    if (parts.empty()) {
        why = "empty name";
        return false;
    }
    fd_guard dir(dup(root_fd));
    if (dir.get() < 0) {
        why = errno_text(errno);
        return false;
    }
    std::string walked;
    for (size_t i = 0; i + 1 < parts.size(); i++) {
        walked = walked.empty() ? parts[i] : walked + "/" + parts[i];
        if (mkdirat(dir.get(), parts[i].c_str(), 0777) != 0 && errno != EEXIST) {
            why = "cannot create directory '" + printable(walked) + "': " + errno_text(errno);
            return false;
        }
        const int next = openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            const int err = errno;
            why = (err == ELOOP || err == ENOTDIR)
                      ? "'" + printable(walked) + "' in the target is a link or not a directory; not following it"
                      : "cannot open directory '" + printable(walked) + "': " + errno_text(err);
            return false;
        }
        dir.reset(next);
    }
    const std::string &leaf = parts.back();
    struct stat st;
    if (fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        why = "a directory of that name is in the way";
        return false;
    }

    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; attempt++) {
        char buf[64];
        snprintf(buf, sizeof buf, ".zqvault-tmp-%ld-%u", static_cast<long>(getpid()), temp_counter.fetch_add(1));
        tmp = buf;
        fd = openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        why = "cannot create: " + errno_text(errno);
        return false;
    }
    const struct timespec times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
    bool ok = write_all(fd, bytes, length) && fchmod(fd, mode) == 0 && futimens(fd, times) == 0 && fsync(fd) == 0;
    int err = ok ? 0 : errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && renameat(dir.get(), tmp.c_str(), dir.get(), leaf.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlinkat(dir.get(), tmp.c_str(), 0);
        why = "write failed: " + errno_text(err);
        return false;
    }
    fsync(dir.get());
    return true;
}

}  // namespace zqvault::cli
