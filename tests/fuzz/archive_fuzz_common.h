// A scratch file per fuzzing process that each input is written into, so
// the targets read real files through the store's own file layer.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace zqfuzz {

inline const std::string &scratch_path() {
    static const std::string p = [] {
        const char *dir = std::getenv("TMPDIR");
        std::string d = dir && dir[0] ? dir : "/tmp";
        return d + "/zqarc-fuzz-" + std::to_string(getpid());
    }();
    return p;
}

inline bool write_input(const uint8_t *data, size_t size) {
    int fd = open(scratch_path().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < size) {
        ssize_t r = write(fd, data + done, size - done);
        if (r <= 0) break;
        done += static_cast<size_t>(r);
    }
    close(fd);
    return done == size;
}

}  // namespace zqfuzz
