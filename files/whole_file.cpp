/*
 * Reads a file into one buffer sized beforehand, and writes a buffer out in as many calls as that
 * takes.
 */
#include "files/whole_file.h"

#include <cerrno>
#include <cstdio>

#include <unistd.h>

namespace zqvault {

byte_buffer read_whole_file(const char *name) {
    FILE *f = fopen(name, "rb");
    if (!f) return {};
    byte_buffer out;
    long size = -1;
    if (fseek(f, 0, SEEK_END) == 0 && (size = ftell(f)) >= 0) {
        rewind(f);
        out = byte_buffer::allocate(static_cast<uint64_t>(size));
        // A file that shrank after it was measured reads short and gives a null buffer, not a
        // partial one.
        if (out && size > 0 && fread(out.data(), 1, static_cast<size_t>(size), f) != static_cast<size_t>(size))
            out.reset();
    }
    fclose(f);
    return out;
}

bool write_all(int fd, const uint8_t *p, uint64_t n) {
    while (n > 0) {
        // At most 1 GiB per call: 2.5 GiB takes at least three, and a short write leaves the rest
        // to the next round.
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

}  // namespace zqvault
