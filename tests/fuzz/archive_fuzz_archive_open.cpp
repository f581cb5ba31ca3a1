// archive_open on arbitrary file bytes with the password "fuzz", then every
// operation on what it opened. The seed corpus holds real archives made with
// that password; mutations then reach framing, index and record handling
// past the authentication. The key derivation is memoised per salt so that
// inputs sharing a seed's salt cost no PBKDF2.
#include <cstring>
#include <map>
#include <string>

#include "archive/archive.h"
#include "archive/handle.h"
#include "archive_fuzz_common.h"

using namespace zqvault;

namespace {

int memo_derive(const char *pw, const uint8_t salt[salt_size], uint8_t key[key_size]) {
    static std::map<std::string, std::string> cache;
    std::string k(reinterpret_cast<const char *>(salt), salt_size);
    k += pw;
    auto it = cache.find(k);
    if (it == cache.end()) {
        if (cache.size() > 4096) cache.clear();
        std::string v(key_size, '\0');
        if (derive_key(pw, salt, reinterpret_cast<uint8_t *>(&v[0])) != 0) return -1;
        it = cache.emplace(k, v).first;
    }
    std::memcpy(key, it->second.data(), key_size);
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool installed = (set_key_deriver(memo_derive), true);
    (void)installed;
    if (!zqfuzz::write_input(data, size)) return 0;
    archive_ptr a(archive_open(zqfuzz::scratch_path().c_str(), "fuzz"));
    if (!a) return 0;
    std::string first_live;
    for (const zqarc_entry *e = archive_first_entry(a.get()); e; e = e->next) {
        byte_buffer b = archive_read(a.get(), e->name);
        if (b && first_live.empty() && !(e->flags & entry_deleted)) first_live = e->name;
    }
    const uint8_t x[] = "x";
    if (archive_put(a.get(), "fuzz/new", x, 1) == 0 && archive_flush(a.get()) == 0) {
        byte_buffer b = archive_read(a.get(), "fuzz/new");
        if (!b || b.size() != 1 || b.data()[0] != 'x') __builtin_trap();
    }
    if (!first_live.empty()) archive_delete(a.get(), first_live);
    return 0;  // the close commits the delete
}
