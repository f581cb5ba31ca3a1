// Test helper: writes an archive with exactly the entry names given, through
// the store itself, including names that zqvault refuses to create.
//   zqvault_test_archive ARCHIVE NAME=FILE[@SIZE]...   (password from ZQVAULT_PASSWORD)
// A name may hold \xNN escapes, so that control bytes can be put in. @SIZE
// makes the index claim that plaintext size for the entry, as a hostile
// archive would.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archive/archive.h"
#include "archive/handle.h"
#include "files/whole_file.h"

namespace {

std::string unescape(const char *s) {
    std::string out;
    for (; *s; s++) {
        if (s[0] == '\\' && s[1] == 'x' && s[2] && s[3]) {
            const char hex[3] = {s[2], s[3], 0};
            out += static_cast<char>(strtol(hex, nullptr, 16));
            s += 3;
        } else {
            out += *s;
        }
    }
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    const char *pw = getenv("ZQVAULT_PASSWORD");
    if (argc < 2 || !pw || !*pw) {
        fprintf(stderr, "usage: ZQVAULT_PASSWORD=... %s ARCHIVE NAME=FILE...\n", argv[0]);
        return 2;
    }
    zqvault::archive_ptr a(zqvault::archive_create(argv[1], pw));
    if (!a) {
        fprintf(stderr, "cannot create %s\n", argv[1]);
        return 1;
    }
    for (int i = 2; i < argc; i++) {
        const char *eq = strrchr(argv[i], '=');
        if (!eq) return 2;
        const std::string name = unescape(std::string(argv[i], static_cast<size_t>(eq - argv[i])).c_str());
        std::string file = eq + 1;
        const size_t at = file.rfind('@');
        const char *claimed = at == std::string::npos ? nullptr : argv[i] + (eq + 1 - argv[i]) + at + 1;
        if (claimed) file.resize(at);
        zqvault::byte_buffer data = zqvault::read_whole_file(file.c_str());
        if (!data || zqvault::archive_put(a.get(), name, data.data(), data.size()) != 0) {
            fprintf(stderr, "cannot put %s\n", argv[i]);
            return 1;
        }
        if (claimed) a->entries.find(name)->size = strtoull(claimed, nullptr, 10);
    }
    return zqvault::archive_flush(a.get()) == 0 ? 0 : 1;
}
