/*
 * Keeps a sorted table of paths and SHA-256 digests, and turns it into a sealed file and back.
 * Sealing serializes the table, derives a separate key from the file key and encrypts under it;
 * opening checks the header, derives the same key, decrypts and parses. Additions are cheap
 * appends, and the sorting is put off until a lookup or a serialization needs it. The parser
 * accepts only the form the serializer writes, so a parsed table needs no sorting.
 */
#include "codec/plain_list.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "codec/encrypt_with_key.h"

namespace zqvault {

namespace {

constexpr char list_magic[] = "ZQPLAIN1";
constexpr size_t list_magic_size = sizeof list_magic - 1;
constexpr char list_key_label[] = "zqvault plain list";

void put32(std::string &out, uint32_t v) {
    // Lowest byte first whatever the machine's byte order: 258 is written as 02 01 00 00.
    for (int i = 0; i < 4; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

bool get32(const uint8_t *&p, const uint8_t *end, uint32_t &v) {
    // On false neither p nor v has changed.
    if (end - p < 4) return false;
    v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
        static_cast<uint32_t>(p[3]) << 24;
    p += 4;
    return true;
}

// The list's own key from the tree's file key: a sealed list is no
// encrypted file, and no encrypted file a sealed list.
bool list_key(const uint8_t file_key[key_size], aes_key &out) {
    unsigned int n = 0;
    // The label goes in without its terminating zero. The label and its length are part of the
    // format: changing either gives another key, under which existing lists no longer open.
    const bool ok = HMAC(EVP_sha256(), file_key, static_cast<int>(key_size),
                         reinterpret_cast<const unsigned char *>(list_key_label), sizeof list_key_label - 1,
                         out.data(), &n) != nullptr &&
                    n == key_size;
    if (!ok) out.wipe();
    return ok;
}

}  // namespace

bool plain_digest_of(const uint8_t *bytes, uint64_t length, plain_digest &out) {
    unsigned int n = 0;
    // An empty file may come as a null pointer with length 0; this gives the digest call a valid
    // address, from which nothing is read.
    static const uint8_t nothing = 0;
    if (length > SIZE_MAX) return false;
    return EVP_Digest(bytes ? bytes : &nothing, static_cast<size_t>(length), out.data(), &n, EVP_sha256(),
                      nullptr) == 1 &&
           n == plain_digest_size;
}

const char *vouch_failure_text(vouch_failure why) {
    switch (why) {
        case vouch_failure::none: return "vouched for by the build's list of plain files";
        case vouch_failure::no_list: return "not encrypted";
        case vouch_failure::list_unusable: return "not encrypted, and the list of plain files does not open";
        case vouch_failure::not_listed: return "not encrypted, and not in the list of plain files";
        case vouch_failure::changed: return "not encrypted, and changed since the build listed it";
        case vouch_failure::missing: return "in the list of plain files, and missing";
    }
    return "unknown reason";
}

bool plain_list_path(const char *path, size_t length) {
    if (!path || length == 0 || length > UINT32_MAX || path[0] == '/' || path[length - 1] == '/') return false;
    if (memchr(path, '\0', length)) return false;
    size_t start = 0;
    // Runs one step past the end so that the last component is checked like the others; the test
    // of i against length keeps path[length] from being read. In "a//b" the second slash, at i =
    // 2, finds start = 2 and so n = 0, which is refused. A name such as "..a" has n = 3 and
    // passes.
    for (size_t i = 0; i <= length; i++) {
        if (i < length && path[i] != '/') continue;
        const size_t n = i - start;
        if (n == 0 || (n == 1 && path[start] == '.') || (n == 2 && path[start] == '.' && path[start + 1] == '.'))
            return false;
        start = i + 1;
    }
    return true;
}

bool plain_list::add(std::string path, const plain_digest &digest) {
    if (!plain_list_path(path.data(), path.size())) return false;
    // Paths added in ascending order keep the table sorted and cost no sort later. An equal path
    // also clears the flag, because sort() is what removes duplicates.
    if (sorted_ && !entries_.empty() && entries_.back().path >= path) sorted_ = false;
    entries_.push_back({std::move(path), digest});
    return true;
}

void plain_list::sort() const {
    if (sorted_) return;
    // Must be stable: equal paths stay in the order they were added, which is what lets the loop
    // below keep the last one. The string comparison is bytewise, the same order parse() demands.
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const entry &a, const entry &b) { return a.path < b.path; });
    // Of a path added twice, the last one added stays.
    std::vector<entry> unique;
    unique.reserve(entries_.size());
    for (auto &e : entries_) {
        if (!unique.empty() && unique.back().path == e.path) unique.back() = std::move(e);
        else unique.push_back(std::move(e));
    }
    entries_ = std::move(unique);
    sorted_ = true;
}

const std::vector<plain_list::entry> &plain_list::entries() const {
    sort();
    return entries_;
}

// The pointer leads into the table and holds only until the list is next changed. Being const does
// not make this a pure read: the first call after an add() may sort, so threads sharing a list
// need a lock.
const plain_digest *plain_list::find(const char *path, size_t length) const {
    sort();
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), std::string_view(path, length),
                                     [](const entry &e, std::string_view p) { return std::string_view(e.path) < p; });
    if (it == entries_.end() || std::string_view(it->path) != std::string_view(path, length)) return nullptr;
    return &it->digest;
}

vouch_failure plain_list::judge(const char *path, size_t length, const uint8_t *bytes, uint64_t size) const {
    const plain_digest *listed = find(path, length);
    if (!listed) return vouch_failure::not_listed;
    plain_digest d;
    // A digest that cannot be computed counts as a mismatch, so the file is not vouched for.
    if (!plain_digest_of(bytes, size, d)) return vouch_failure::changed;
    return d == *listed ? vouch_failure::none : vouch_failure::changed;
}

std::string plain_list::serialize() const {
    // Has to come before the count is written, since removing duplicates can lower it. An empty
    // list gives 8 + 4 = 12 bytes; one entry with the path "a.php" adds 4 + 5 + 32 = 41.
    sort();
    std::string out(list_magic, list_magic_size);
    put32(out, static_cast<uint32_t>(entries_.size()));
    for (const entry &e : entries_) {
        put32(out, static_cast<uint32_t>(e.path.size()));
        out += e.path;
        out.append(reinterpret_cast<const char *>(e.digest.data()), e.digest.size());
    }
    return out;
}

bool plain_list::parse(const uint8_t *bytes, uint64_t length) {
    entries_.clear();
    sorted_ = true;
    if (!bytes || length < list_magic_size + 4 || memcmp(bytes, list_magic, list_magic_size) != 0) return false;
    const uint8_t *p = bytes + list_magic_size, *end = bytes + length;
    uint32_t count = 0;
    if (!get32(p, end, count)) return false;
    // Each entry takes at least 4 + 1 + 32 bytes: a count beyond what the
    // bytes can hold is refused before anything is reserved.
    if (count > static_cast<uint64_t>(end - p) / (4 + 1 + plain_digest_size)) return false;
    // Filled apart from entries_, so that a return of false halfway leaves the list empty and not
    // half read.
    std::vector<entry> parsed;
    parsed.reserve(count);
    for (uint32_t i = 0; i < count; i++) {
        uint32_t n = 0;
        // Added in 64 bits: a path length near the 32-bit maximum cannot wrap round to a small sum
        // and pass the check.
        if (!get32(p, end, n) || static_cast<uint64_t>(end - p) < static_cast<uint64_t>(n) + plain_digest_size)
            return false;
        entry e;
        e.path.assign(reinterpret_cast<const char *>(p), n);
        p += n;
        memcpy(e.digest.data(), p, plain_digest_size);
        p += plain_digest_size;
        if (!plain_list_path(e.path.data(), e.path.size())) return false;
        // Strictly ascending, so duplicates are refused along with disorder. find() relies on
        // this, as sorted_ stays true and no sort follows.
        if (!parsed.empty() && !(parsed.back().path < e.path)) return false;
        parsed.push_back(std::move(e));
    }
    // Bytes left over after the last entry make the list invalid.
    if (p != end) return false;
    entries_ = std::move(parsed);
    return true;
}

byte_buffer seal_plain_list(const plain_list &list, const uint8_t salt[salt_size], const uint8_t file_key[key_size],
                            key_derivation how, encrypt_failure *why) {
    auto fail = [&](encrypt_failure w) {
        if (why) *why = w;
        return byte_buffer();
    };
    if (!salt || !file_key) return fail(encrypt_failure::crypto_failed);
    std::string plain = list.serialize();
    aes_key key;
    if (!list_key(file_key, key)) return fail(encrypt_failure::crypto_failed);
    // The plaintext has at least the magic and the count, so even an empty list is not turned away
    // as empty input.
    byte_buffer sealed = encrypt_payload_with_key(reinterpret_cast<const uint8_t *>(plain.data()), plain.size(),
                                                  salt, key.data(), how);
    // The null result carries no reason, so the size picks one: 64 MiB or more is reported as
    // too_large, anything smaller as crypto_failed.
    if (!sealed) return fail(plain.size() >= plain_list_max_size ? encrypt_failure::too_large
                                                                  : encrypt_failure::crypto_failed);
    if (why) *why = encrypt_failure::none;
    return sealed;
}

bool open_plain_list(const uint8_t *bytes, uint64_t length, const char *password, file_key_source derive,
                     void *context, plain_list &out, decrypt_failure *why_out) {
    out.clear();
    // Holds for each early return below that sets no other reason.
    decrypt_failure why = decrypt_failure::damaged;
    const bool ok = [&] {
        const payload_info info = describe_payload(bytes, length, length);
        if (!bytes || info.kind != payload_kind::v3_aes || info.damage != payload_damage::none) return false;
        // The header as the writer leaves it, to the byte: GCM does not
        // cover it, and a list is refused for any byte that is not its own.
        if (bytes[magic_size] != 3) return false;
        for (size_t i = derivation_offset + 1; i < v3_header_size; i++)
            if (bytes[i] != 0) return false;
        // Checked before the password is used, so an oversized file costs no key derivation.
        if (length > plain_list_max_size) {
            why = decrypt_failure::over_limit;
            return false;
        }
        if (!password || !*password) {
            why = decrypt_failure::no_password;
            return false;
        }
        const uint8_t *salt = bytes + v3_header_size;
        aes_key file_key, key;
        // The caller's function, when given, takes the place of the direct derivation, so a memo
        // of keys can serve lists as well as files.
        const int got = derive ? derive(context, info.derivation, password, salt, file_key.data())
                               : derive_key_as(info.derivation, key_purpose::file, password, salt, file_key.data());
        if (got != 0) {
            why = decrypt_failure::wrong_password;
            return false;
        }
        if (!list_key(file_key.data(), key)) {
            why = decrypt_failure::no_memory;
            return false;
        }
        // The check above bounds the sealed size only; this sets the same 64 MiB as the limit for
        // the opened plaintext, which compression can make much larger than its sealed form.
        output_limit limit;
        limit.max_bytes = plain_list_max_size;
        decrypt_failure opened = decrypt_failure::none;
        byte_buffer plain = open_blob(bytes, length, key.data(), &limit, &opened);
        if (!plain) {
            // The header was whole: a blob that does not open under the key
            // is one of another key.
            why = opened == decrypt_failure::damaged ? decrypt_failure::wrong_password : opened;
            return false;
        }
        // The blob has opened under the key by now, so a parse failure means damaged content and
        // not a wrong password.
        const bool parsed = out.parse(plain.data(), plain.size());
        plain.wipe();
        if (!parsed) why = decrypt_failure::damaged;
        return parsed;
    }();
    if (ok) why = decrypt_failure::none;
    if (why_out) *why_out = why;
    return ok;
}

}  // namespace zqvault
