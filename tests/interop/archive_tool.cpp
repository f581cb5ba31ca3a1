// Command-line access to the archive store for the interoperability test.
//
//   archive_tool create  ARCHIVE PASSWORD
//   archive_tool put     ARCHIVE PASSWORD NAME_HEX FILE [NAME_HEX FILE ...]
//   archive_tool delete  ARCHIVE PASSWORD NAME_HEX
//   archive_tool compact ARCHIVE PASSWORD
//   archive_tool dump    ARCHIVE PASSWORD
//
// dump prints one line per entry in list order:
//   NAME_HEX FLAGS MTIME SIZE DATA_HEX     ("-" for data of a deleted entry)
// Names travel as hex so that any byte survives the shell.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "archive/archive.h"

using namespace zqvault;

namespace {

std::string unhex(const char *h) {
    std::string out;
    for (size_t i = 0; h[i] && h[i + 1]; i += 2) {
        unsigned v = 0;
        std::sscanf(h + i, "%2x", &v);
        out.push_back(static_cast<char>(v));
    }
    return out;
}

std::string hex(const uint8_t *p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; i++) {
        s.push_back(d[p[i] >> 4]);
        s.push_back(d[p[i] & 15]);
    }
    return s;
}

int usage() {
    std::fprintf(stderr, "usage: archive_tool create|put|delete|compact|dump ARCHIVE PASSWORD ...\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) return usage();
    std::string cmd = argv[1];
    const char *path = argv[2], *pw = argv[3];
    if (cmd == "create") {
        zqarc_archive *a = archive_create(path, pw);
        archive_close(a);
        return a ? 0 : 1;
    }
    archive_ptr a(archive_open(path, pw));
    if (!a) {
        std::fprintf(stderr, "cannot open %s\n", path);
        return 1;
    }
    if (cmd == "put") {
        for (int i = 4; i + 1 < argc; i += 2) {
            std::ifstream in(argv[i + 1], std::ios::binary);
            std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (archive_put(a.get(), unhex(argv[i]), reinterpret_cast<const uint8_t *>(data.data()), data.size()) != 0)
                return 1;
        }
        return archive_flush(a.get()) == 0 ? 0 : 1;
    }
    if (cmd == "delete" && argc == 5) {
        if (archive_delete(a.get(), unhex(argv[4])) != 0) return 1;
        return archive_flush(a.get()) == 0 ? 0 : 1;
    }
    if (cmd == "compact") return archive_compact(a.get()) == 0 ? 0 : 1;
    if (cmd == "dump") {
        for (const zqarc_entry *e = archive_first_entry(a.get()); e; e = e->next) {
            std::string data = "-";
            if (!(e->flags & entry_deleted)) {
                byte_buffer b = archive_read(a.get(), e->name);
                if (!b) return 1;
                data = hex(b.data(), b.size());
            }
            std::printf("%s %u %lld %llu %s\n", hex(reinterpret_cast<const uint8_t *>(e->name.data()), e->name.size()).c_str(),
                        e->flags, static_cast<long long>(e->mtime), static_cast<unsigned long long>(e->size),
                        data.c_str());
        }
        return 0;
    }
    return usage();
}
