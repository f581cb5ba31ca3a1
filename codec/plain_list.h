// The list of plain files a build vouches for: every file `zqvault encrypt
// --aes` wrote into a tree unchanged, by its path relative to the tree's root
// and the SHA-256 of its bytes, sealed under the tree's key. Under
// zqvault.require_encrypted a plain file runs only when the list at the root
// of the listed directory it lies in names it with the digest of the bytes
// about to be compiled. Pure as codec.h is: memory in, memory out.
//
// Sealed form: an AES-mode file of codec.h's layout (ZQ_ENC_V3, mode 1, the
// tree's derivation byte and salt), its stream sealed under a key of its own
// made from the tree's file key, HMAC-SHA256(file key, "zqvault plain list"):
// whoever can open the tree's files can open and make its list, nobody else,
// and neither form passes for the other (an encrypted file renamed to the
// list's name does not open as a list, the list included as code does not
// decrypt). A reader takes the header only as the writer leaves it (version
// 3, bytes 12..16 zero): GCM does not cover it, and no byte of a list is
// anybody else's to change.
//
// Plaintext: "ZQPLAIN1", u32 count, then per entry u32 path length, the path,
// 32 digest bytes; little-endian, entries sorted by path (bytewise), no
// duplicates. A path is relative, '/'-separated, with no empty, "." or ".."
// component and no zero byte. Anything else is refused as damaged.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/buffer.h"
#include "codec/codec.h"

namespace zqvault {

// The list's name at the root of a tree.
constexpr char plain_list_name[] = ".zqvault-plain";
// Beyond this, a list (sealed or open) is refused unread: a tree of a
// million files lists in well under that.
constexpr uint64_t plain_list_max_size = uint64_t{64} << 20;

constexpr size_t plain_digest_size = 32;
using plain_digest = std::array<uint8_t, plain_digest_size>;

// SHA-256 of the bytes: false only when the digest cannot be computed.
bool plain_digest_of(const uint8_t *bytes, uint64_t length, plain_digest &out);

// Why a plain file does not run under the rule (or why the tool calls it
// failed); every value has a text of its own. `no_list` keeps the words a
// plain file was always refused with.
enum class vouch_failure {
    none,
    no_list,        // no list at the root of its listed directory
    list_unusable,  // a list that does not open under the server's passwords
    not_listed,     // a list that does not name its path
    changed,        // named, with another digest
    missing,        // named, and not there (the tool's check of a tree)
};
const char *vouch_failure_text(vouch_failure why);

class plain_list {
public:
    struct entry {
        std::string path;
        plain_digest digest;
    };

    // False for a path that is no list path (see above); a path added again
    // keeps its last digest.
    bool add(std::string path, const plain_digest &digest);
    const plain_digest *find(const char *path, size_t length) const;
    // none when `path` is listed with the digest of the bytes, not_listed or
    // changed otherwise.
    vouch_failure judge(const char *path, size_t length, const uint8_t *bytes, uint64_t size) const;
    // Sorted by path.
    const std::vector<entry> &entries() const;
    size_t size() const { return entries_.size(); }
    void clear() {
        entries_.clear();
        sorted_ = true;
    }

    // The plaintext form, and back: parse() replaces the list, and on false
    // leaves it empty.
    std::string serialize() const;
    bool parse(const uint8_t *bytes, uint64_t length);

private:
    // Sorted (and rid of paths added twice) on the first look after add().
    void sort() const;
    mutable std::vector<entry> entries_;
    mutable bool sorted_ = true;
};

// Whether a path is one a list may hold.
bool plain_list_path(const char *path, size_t length);

// The sealed list under the tree's file key (derive_key_as(how,
// key_purpose::file, password, salt)), recording the salt and derivation
// as the tree's files do. Null on any failure (`why` says which when given).
byte_buffer seal_plain_list(const plain_list &list, const uint8_t salt[salt_size], const uint8_t file_key[key_size],
                            key_derivation how, encrypt_failure *why = nullptr);

// Opens a sealed list under one password: the file key comes from `derive`
// (when given) as decrypt_payload's does. false with `why` set: damaged
// (no sealed list, or one that authenticates and does not parse),
// no_password, wrong_password, over_limit (beyond plain_list_max_size),
// no_memory. `out` is left empty on failure.
bool open_plain_list(const uint8_t *bytes, uint64_t length, const char *password, file_key_source derive,
                     void *context, plain_list &out, decrypt_failure *why);

}  // namespace zqvault
