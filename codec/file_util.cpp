/*
 * Reads whole files into memory and replaces files so that a crash leaves either the old bytes or
 * the new ones. A replacement goes through a randomly named temporary file in the target's own
 * directory, because a rename cannot cross file systems. The order of mode, write, fsync, close
 * and rename matters: the target's name moves only once the data has been synced.
 */
#include "codec/file_util.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

namespace zqvault {

byte_buffer read_whole_file(const char *name) {
    FILE *f = fopen(name, "rb");
    if (!f) return {};
    byte_buffer out;
    // Stays -1 when seeking or telling fails, as on a pipe; out is then still the null buffer.
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0 && (size = ftell(f)) >= 0) {
        rewind(f);
        out = byte_buffer::allocate(static_cast<uint64_t>(size));
        if (out && size > 0 && fread(out.data(), 1, static_cast<size_t>(size), f) != static_cast<size_t>(size))
            out.reset();
    }
    fclose(f);
    return out;
}

namespace {

// "a/b.php" gives "a", "b.php" gives "." and "/b.php" gives "/", so the result can be opened as a
// directory in each case.
std::string directory_of(const std::string &path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A temporary file beside dest, created exclusively so that no other file
// is ever opened by mistake. The kernel applies the umask to 0666.
int create_temp(const std::string &dir, std::string &name) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        unsigned char r[6];
        if (RAND_bytes(r, sizeof r) != 1) return -1;
        char suffix[16];
        snprintf(suffix, sizeof suffix, "%02x%02x%02x%02x%02x%02x", r[0], r[1], r[2], r[3], r[4], r[5]);
        name = dir + "/.zqvault-tmp-" + suffix;
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Only a name already taken is worth another draw; a missing directory or a refused
        // permission is returned at once as -1.
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

}  // namespace

bool write_all(int fd, const uint8_t *p, uint64_t n) {
    while (n > 0) {
        // At most 1 GiB per call. A short write just advances p, and the loop goes on with the
        // rest.
        const size_t chunk = n > (1u << 30) ? (1u << 30) : static_cast<size_t>(n);
        const ssize_t w = write(fd, p, chunk);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<uint64_t>(w);
    }
    return true;
}

replace_result replace_file(const char *dest, const uint8_t *bytes, uint64_t length) {
    // A symlinked destination is replaced where it points, not unlinked.
    std::string target(dest);
    struct stat st;
    if (lstat(dest, &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char *real = realpath(dest, nullptr)) {
            target = real;
            free(real);
        }
    }
    const bool exists = stat(target.c_str(), &st) == 0;
    // Never rename over a directory, device or pipe.
    if (exists && !S_ISREG(st.st_mode)) return replace_result::cannot_create;

    const std::string dir = directory_of(target);
    std::string tmp;
    const int fd = create_temp(dir, tmp);
    if (fd < 0) return replace_result::cannot_create;

    bool ok = !exists || fchmod(fd, st.st_mode & 07777) == 0;
    ok = ok && write_all(fd, bytes, length) && fsync(fd) == 0;
    // close comes first in the expression so that it runs even after a failure, and its own error
    // counts too.
    ok = (close(fd) == 0) && ok;
    ok = ok && rename(tmp.c_str(), target.c_str()) == 0;
    if (!ok) {
        unlink(tmp.c_str());
        return replace_result::write_error;
    }
    // The rename itself is made durable by syncing the directory.
    const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // dest already holds the new bytes here, so a failure to open or sync the directory does not
    // change the result.
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return replace_result::ok;
}

}  // namespace zqvault
