// Which file a name or a descriptor leads to: its device and inode. Two
// stats of the same identity are the same file, whatever names led to
// them; a name looked up again that gives another identity leads elsewhere
// now (replaced, or swapped for a link).
#pragma once

#include <cstdint>

#include <sys/stat.h>

namespace zqvault {

struct file_identity {
    uint64_t dev = 0;
    uint64_t ino = 0;
    bool operator==(const file_identity &o) const { return dev == o.dev && ino == o.ino; }
    bool operator!=(const file_identity &o) const { return !(*this == o); }
    static file_identity of(const struct stat &st) {
        return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    }
};

// Same device and inode: the same file.
inline bool same_file(const struct stat &a, const struct stat &b) {
    return file_identity::of(a) == file_identity::of(b);
}

}  // namespace zqvault
