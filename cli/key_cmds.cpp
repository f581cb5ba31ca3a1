// zqvault keygen: a new machine key as the one line of a password file.
//
// The key is 256 bits from OpenSSL's random generator, written as the codec's
// machine key line (codec.h) and a "\n". It never reaches stdout or stderr,
// and its text is wiped when written. A new file is created exclusively and
// without following a link, so an existing file, or a link planted at the
// name, is never written through; --force replaces a regular file (never a
// link or anything else) by a temporary renamed over it, so a reader sees
// the old key or the new one, never half a line.
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/beneath.h"
#include "cli/tool_temp.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "codec/buffer.h"
#include "codec/codec.h"
#include "files/identity.h"
#include "files/path_text.h"
#include "files/whole_file.h"

namespace zqvault::cli {

namespace {

constexpr mode_t key_file_mode = 0400;

// The line: the key's text and its "\n" (the text's zero byte is replaced).
using key_line = secret_bytes<machine_key_text_size + 1>;

bool write_line(int fd, const key_line &line) {
    // The mode is set on the descriptor, so the umask cannot widen or
    // narrow it.
    return fchmod(fd, key_file_mode) == 0 && write_all(fd, line.data(), line.size()) && fsync(fd) == 0;
}

// Creates `leaf` in the directory; false with errno set. A file that was made
// but could not be written whole is removed again, while the name still
// names it.
bool create_new(int dir_fd, const char *leaf, const key_line &line) {
    // Cleanup signals wait until the file is whole or gone: an interrupted
    // run must not leave an empty key file that blocks the next one.
    const creating_temp hold;
    const int fd = openat(dir_fd, leaf, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, key_file_mode);
    if (fd < 0) return false;
    if (write_line(fd, line)) {
        if (close(fd) == 0) return true;
    } else {
        const int err = errno;
        struct stat made, named;
        if (fstat(fd, &made) == 0 && fstatat(dir_fd, leaf, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            same_file(made, named))
            unlinkat(dir_fd, leaf, 0);
        close(fd);
        errno = err;
    }
    return false;
}

// Replaces the regular file `leaf` (or makes it) through a temporary.
bool replace_existing(int dir_fd, const char *leaf, const key_line &line, bool &not_regular) {
    struct stat st;
    if (fstatat(dir_fd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        not_regular = true;
        return false;
    }
    tool_temp tmp;
    if (!tmp.create_file(dir_fd, key_file_mode)) return false;
    if (!write_line(tmp.fd(), line) || renameat(dir_fd, tmp.name().c_str(), dir_fd, leaf) != 0) {
        const int err = errno;
        tmp.discard();
        errno = err;
        return false;
    }
    tmp.renamed();
    return true;
}

}  // namespace

int run_keygen(const keygen_options &o) {
    const std::string where = printable(o.file);
    const std::string dir = directory_of(o.file), leaf = leaf_of(o.file);
    if (leaf.empty() || leaf == "." || leaf == "..") {
        report_error(where, "not a file name");
        return exit_usage;
    }
    const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
        report_error(where, "cannot open its directory: " + errno_text(errno));
        return exit_failure;
    }
    const fd_guard dir_guard(dir_fd);

    key_line line;
    if (make_machine_key(reinterpret_cast<char *>(line.data())) != 0) {
        report_error("keygen", "the random generator failed");
        return exit_failure;
    }
    line.data()[machine_key_text_size] = '\n';

    bool not_regular = false;
    errno = 0;
    const bool written = o.force ? replace_existing(dir_fd, leaf.c_str(), line, not_regular)
                                 : create_new(dir_fd, leaf.c_str(), line);
    const int err = errno;
    line.wipe();
    if (!written) {
        if (not_regular) report_error(where, "is not a regular file (not replaced)");
        else if (err == EEXIST) report_error(where, "exists already (give --force to replace it)");
        else if (err == ELOOP) report_error(where, "is a symbolic link (not written through)");
        else report_error(where, "cannot write: " + errno_text(err ? err : EIO));
        return exit_failure;
    }
    // The new name is durable once its directory is.
    fsync(dir_fd);
    if (!o.quiet) printf("%s: new machine key written (mode 0400)\n", where.c_str());
    return exit_ok;
}

}  // namespace zqvault::cli
