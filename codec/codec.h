// Payload codec: zlib streams (inflated by libdeflate), the keyless scramble,
// PBKDF2, machine keys and HKDF, AES-256-GCM, the encrypted-file format
// (generations 2 and 3) and sealed archive blobs.
//
// The folder codec/ is the engine-free core's bottom floor, shared by the
// module and the tool: the format, keys and the owners that wipe. This
// header, encrypt_with_key.h (encrypting under a key the caller derived),
// plain_list.h and rule_verdict.h (the verdict of zqvault.require_encrypted)
// are its pure part (the contract below); buffer.h holds the owners they
// return; key_cache.h is the memo of derived keys (state, owned by one
// thread). Files (reading them, temporaries, replacement, password files)
// are the floor above's, files/.
//
// Contract of this header
// - Memory in, memory out. No files, no state between calls, no output of any
//   kind: every failure is a null byte_buffer (size 0) or -1, and where a
//   caller asks, a decrypt_failure that names the reason.
// - Inputs are never changed, except by scramble(), which works in place.
// - Passwords are zero-terminated; their bytes up to the first zero byte are
//   used as they are. A null or empty password is "no password".
// - Derived keys are wiped (OPENSSL_cleanse) on every path after derivation;
//   so are temporaries that held plaintext (the stream before sealing, the
//   decrypted or unscrambled stream, inflate's chunk) before they are freed,
//   and so is the decoders' own memory (zlib's windows and buffers,
//   libdeflate's tables) on every stream.
//   Growing the inflate output moves it to a new block and wipes the old
//   one, so no earlier copy is left in freed memory. The caller's key is
//   never copied or wiped.
// - A null key, salt, IV or tag pointer fails like any other bad input.
// - Limits: a payload of 4 GiB or more into (de)compression, or a stream of
//   2 GiB or more into the cipher, is refused with a null result. Just below
//   4 GiB, input that hardly compresses can fail as well: deflate's one call
//   has at most 4 GiB - 1 of output room.
//
// File layouts (all produced and accepted here only):
//   generation 2  "ZQ_ENC_V2" | body = scrambled zlib stream   (read only)
//   generation 3  "ZQ_ENC_V3" | version 3 | mode | derivation | 5 zero bytes
//     mode 0      header(17) | scrambled zlib stream
//     mode 1      header(17) | salt(16) | iv(12) | tag(16) | AES-256-GCM(stream)
//     mode 1, header kept (layout byte 12 = 1)
//                 header(17) | "\n" | kept text | salt(16) | iv(12) | tag(16) |
//                 AES-256-GCM(stream), with every byte before the salt as
//                 GCM's additional data; bytes 13..14 hold the kept text's
//                 length (little-endian, 1..kept_text_max), 15..16 are zero,
//                 and the kept text ends in "\n" (see leading_comment)
//   sealed blob   as mode 1, key supplied by the caller, salt field random and
//                 unused by readers, derivation byte 0 and unused.
// The derivation byte (offset 11) says how an AES-mode file's key comes from
// what its reader holds (key_derivation below): 0 PBKDF2 of a password, 1
// HKDF of a machine key; readers refuse any other value as damage. It was a
// reserved zero byte before machine keys, so every earlier file reads as
// PBKDF2. Scramble mode has no key and ignores it, as it ignores bytes
// 12..16. Modules older than machine keys ignore it too: they derive a
// PBKDF2 key from the key line's text, GCM does not authenticate under it,
// and they refuse the file (wrong password or damaged), never mis-decrypt.
//
// The layout byte (offset 12) was a reserved zero byte as well; readers
// refuse an AES-mode file whose layout byte is neither 0 nor 1. The kept
// text lets a reader of the stored file that looks for lines (an
// application reading a PHP file's header comment as data) find the header
// lines of the source; it is never code, and the loader compiles only the
// plaintext. A module older than the layout byte reads salt, IV and tag
// from the kept text, GCM does not authenticate, and it refuses the file as
// a wrong password or damaged file, never runs or shows it.
#pragma once

#include <cstdint>

#include "buffer.h"

namespace zqvault {

// Key material: sizes in bytes, and the PBKDF2 round count; all fixed by
// the file format.
constexpr size_t key_size = 32;
constexpr size_t salt_size = 16;
constexpr size_t iv_size = 12;
constexpr size_t tag_size = 16;
constexpr int pbkdf2_iterations = 100000;
// The layouts above: magic length, generation 3 header, and everything
// before an AES-mode ciphertext; the two magics, compared byte for byte.
constexpr size_t magic_size = 9;
constexpr size_t v3_header_size = 17;
constexpr size_t aes_header_size = 61;
constexpr char magic_v2[] = "ZQ_ENC_V2";
constexpr char magic_v3[] = "ZQ_ENC_V3";
constexpr size_t derivation_offset = magic_size + 2;
// The kept-header form: where the layout byte, the kept text's length and
// the kept text lie, and the window they serve: a reader of the first 8 KiB
// of the stored file (WordPress's get_file_data()) sees all of the kept
// text, which therefore ends within it.
constexpr size_t layout_offset = derivation_offset + 1;         // 12
constexpr size_t kept_length_offset = layout_offset + 1;        // 13, 2 bytes
constexpr size_t kept_text_offset = v3_header_size + 1;         // 18, after "\n"
constexpr size_t kept_header_window = 8192;
constexpr size_t kept_text_max = kept_header_window - kept_text_offset;  // 8174
// Salt, IV and tag: what follows the header, or the kept text.
constexpr size_t aes_fields_size = aes_header_size - v3_header_size;  // 44
enum class aes_layout : uint8_t {
    ordinary = 0,     // header(17) | salt | iv | tag | ciphertext
    header_kept = 1,  // header(17) | "\n" | kept text | salt | iv | tag | ciphertext
};

// How a key comes from what its holder has; the values are the derivation
// byte of a file (and, for archives, archive/format.h's version).
enum class key_derivation : uint8_t {
    pbkdf2 = 0,  // a password: PBKDF2-HMAC-SHA256, pbkdf2_iterations rounds, over the salt
    hkdf = 1,    // a machine key: one HKDF-SHA256 of its 32 bytes over the salt
};
// What the key is for: HKDF's info string names it, so a file key and an
// archive key from the same machine key and salt differ. PBKDF2 has no such
// input (its keys are what they always were).
enum class key_purpose { file, archive };
constexpr char hkdf_info_file[] = "zqvault file key";
constexpr char hkdf_info_archive[] = "zqvault archive key";

// A machine key as a line of a password file: the prefix and 64 lower-case
// hex digits, nothing else. No one types that as a password, and a
// password of that form is still only its text to anything recorded as
// PBKDF2.
constexpr char machine_key_prefix[] = "zqvault-key1:";
constexpr size_t machine_key_prefix_size = sizeof machine_key_prefix - 1;
constexpr size_t machine_key_text_size = machine_key_prefix_size + 2 * key_size;  // 77

// Inflate's working sizes: the chunk one inflate call may fill, and the
// output buffer's first capacity (it then grows to twice what is needed).
constexpr size_t inflate_chunk = 65536;
constexpr size_t inflate_initial_capacity = 262144;

// A derived AES-256 key that wipes itself when destroyed.
using aes_key = secret_bytes<key_size>;

// The scramble mask bytes m0..m15. They belong to the file format: a scramble-mode
// file written with one table cannot be read with another, so these values
// never change:
//   m0..m7   3a c5 71 9e 24 db 68 f0
//   m8..m15  0d b2 47 8c e9 16 5f a3
// scramble(buf, L) replaces buf[i] by (NOT buf[i]) XOR m[(L - i) mod 16]: the
// mask counts from the end (the last byte uses m1), so writer and reader must
// scramble exactly the same span. Applying it twice restores the bytes.
extern const uint8_t scramble_table[16];

// The zlib stream (RFC 1950, default level) of the input, in one deflate
// call. Null for a null input, a length of 0 or of 4 GiB and more, or when
// memory runs out.
byte_buffer payload_deflate(const uint8_t *input, uint64_t length);

// A bound on the plaintext one call may produce, for callers whose memory is
// budgeted (a request's memory_limit): a stream that would inflate beyond
// max_bytes fails, and `exceeded` tells that this was the reason.
struct output_limit {
    uint64_t max_bytes = UINT64_MAX;
    bool exceeded = false;
};

// The bytes of one zlib stream; bytes after its end are ignored. Null for a
// null or empty input, a stream that is corrupt or cut short, one that needs
// a dictionary, output beyond `limit`, or no memory. A stream that decodes to
// nothing gives a valid buffer of size 0. libdeflate decodes it; whatever it
// does not finish, zlib decides, so every refusal is zlib's. libdeflate is
// laxer than zlib only about code tables no encoder writes (length symbols
// 286-287, distance symbols 30-31 and the like): such a hand-made stream may
// decode where zlib called it corrupt.
byte_buffer payload_inflate(const uint8_t *stream, uint64_t length, output_limit *limit = nullptr);

// Masks the buffer in place with scramble_table (see above); its own
// inverse. A null buffer or a length of 0 is left alone.
void scramble(uint8_t *buffer, uint64_t length);

// Fills the salt from the random generator: 0, or -1 when it fails.
int random_salt(uint8_t salt[salt_size]);

// PBKDF2-HMAC-SHA256 of the password and salt, 100000 rounds, into key: 0,
// or -1 for a null or empty password, a null salt or key, or a failed
// derivation (the key is then left wiped or untouched).
int derive_key(const char *password, const uint8_t salt[salt_size], uint8_t key[key_size]);

// The 32 bytes of a machine key line: 0 when `text` (up to its zero byte)
// is exactly machine_key_prefix and 64 lower-case hex digits, else -1 with
// `raw` wiped. is_machine_key is the same test without the bytes.
int read_machine_key(const char *text, uint8_t raw[key_size]);
bool is_machine_key(const char *text);
// A new machine key line from the random generator, zero-terminated into
// `out`: 0, or -1 (out wiped) when the generator fails.
int make_machine_key(char out[machine_key_text_size + 1]);
// What a writer records for a password: hkdf for a machine key line, else
// pbkdf2. Readers never ask this; they read the file's byte.
key_derivation derivation_for(const char *password);

// The key of `how` for `purpose`: pbkdf2 is derive_key (the purpose plays
// no part); hkdf is HKDF-SHA256 (OpenSSL's EVP_KDF "HKDF", extract and
// expand) of the machine key's 32 bytes with the salt and the purpose's info
// string. -1 (key wiped or untouched) for what derive_key refuses, for hkdf
// with a password that is not a machine key line, or an unknown `how`.
int derive_key_as(key_derivation how, key_purpose purpose, const char *password, const uint8_t salt[salt_size],
                  uint8_t key[key_size]);

// AES-256-GCM of the plaintext under key with a fresh random IV, written to
// iv, and the tag, written to tag; the ciphertext is as long as the input.
// `aad` (aad_length bytes, may be null for 0) is authenticated with it.
// Null for a null key, IV or tag, an input or additional data of 2 GiB or
// more, or any failure of the random generator or the cipher.
byte_buffer gcm_seal(const uint8_t *plaintext, uint64_t length, const uint8_t key[key_size],
                     uint8_t iv[iv_size], uint8_t tag[tag_size], const uint8_t *aad = nullptr,
                     uint64_t aad_length = 0);

// The inverse of gcm_seal. Null when the tag does not match (wrong key,
// altered IV, tag, additional data or ciphertext) or on any other failure;
// unauthenticated plaintext is wiped before it is freed.
byte_buffer gcm_open(const uint8_t *ciphertext, uint64_t length, const uint8_t key[key_size],
                     const uint8_t iv[iv_size], const uint8_t tag[tag_size], const uint8_t *aad = nullptr,
                     uint64_t aad_length = 0);

// Why encrypt_payload gave no file, in the order the checks apply.
enum class encrypt_failure {
    none,
    empty_input,      // a null input or a length of 0
    too_large,        // 4 GiB or more of input, or 2 GiB or more of stream for the cipher
    cannot_compress,  // deflate failed: no memory, or output room (input just below 4 GiB)
    no_memory,        // the C heap refused the file's buffer
    crypto_failed,    // the random generator, the key derivation or the cipher failed
    no_password,      // keeping the header asked for without a password (it is an AES-mode form)
};

// The words every layer shows a user for the reason (lower case, no final
// stop, to follow "encryption failed"); never null or empty.
const char *encrypt_failure_text(encrypt_failure why);

// A whole ZQ_ENC_V3 file: AES mode (mode 1, fresh salt and IV, key derived
// from the password as derivation_for(password) says, and that recorded)
// when use_aes is 1 and the password is not empty, else
// scramble mode (mode 0; the same input always gives the same file). Null
// for an empty input or any failure; `why`, when given, is set on every call
// (none on success).
byte_buffer encrypt_payload(const uint8_t *plaintext, uint64_t length, int use_aes, const char *password,
                            encrypt_failure *why = nullptr);

// What of a PHP source the kept-header form keeps in plain text: its first
// `length` bytes, followed by a "\n" when add_newline is set. The source
// must start with "<?php" (any case, after an optional UTF-8 byte order
// mark) and a blank; what is kept runs from its first byte through the
// leading comments: every comment between "<?php" and the first token that
// is not a comment, with the blanks between them (a "//" or "#" comment up
// to and with its line break; one that holds "?>" ends the run before it,
// as its line goes on as code). Past the last comment the rest of its line
// is kept when it is blank, else dropped and the newline added, so no code
// is ever kept and the kept text ends in "\n". Longer than kept_text_max,
// it is cut after its last line break within kept_text_max bytes: the whole
// lines that lie in the stored file's first 8 KiB. Length 0 (nothing kept):
// no such comment, or no line break to cut at.
struct header_span {
    uint64_t length = 0;
    bool add_newline = false;
    uint64_t kept_size() const { return length ? length + (add_newline ? 1 : 0) : 0; }
};
header_span leading_comment(const uint8_t *source, uint64_t length);

// encrypt_payload in AES mode (a fresh salt, derivation_for(password)) in
// the kept-header form with what leading_comment() keeps of the plaintext;
// a plaintext with nothing to keep gets the ordinary AES form. `kept`, when
// given, is set to the kept text's size (0: the ordinary form). A null or
// empty password fails (no_password).
byte_buffer encrypt_payload_keeping_header(const uint8_t *plaintext, uint64_t length, const char *password,
                                           encrypt_failure *why = nullptr, uint64_t *kept = nullptr);

// The one writer of AES-mode files from a compressed stream: the ordinary
// form for a null `kept` or a kept_size of 0, else the kept-header form with
// span's bytes of `kept` (and its newline). The stream is neither copied
// into anything kept nor wiped. Null for a kept text over kept_text_max, a
// failure of the cipher, or no memory.
byte_buffer seal_aes_file(const uint8_t *stream, uint64_t stream_length, const uint8_t salt[salt_size],
                          const uint8_t key[key_size], key_derivation how, const uint8_t *kept = nullptr,
                          header_span span = {});

// How long encrypt_payload's file can be at most for a plaintext of `length`
// bytes, in either mode and either AES layout: for callers that take the
// room before they encrypt.
uint64_t encrypted_size_bound(uint64_t length);

// The mode of an encrypted file: -1 when the bytes are not one (null, fewer
// than 9 bytes, neither magic); 0 for ZQ_ENC_V2 and for a ZQ_ENC_V3 header cut
// short; else the ZQ_ENC_V3 mode byte (0..255, 1 meaning AES mode).
int detect_payload(const uint8_t *bytes, uint64_t length);

// What the header of a file says, for callers that describe files without
// reading (or decrypting) them whole.
enum class payload_kind {
    not_encrypted,  // neither magic (or fewer than 9 bytes)
    v2,             // ZQ_ENC_V2, always scramble mode
    v3_scramble,    // ZQ_ENC_V3 read as scramble mode: any mode byte but 1
    v3_aes,         // ZQ_ENC_V3 mode 1
};
// Why such a file can never be decrypted, as far as its head shows.
enum class payload_damage {
    none,
    header_cut_short,  // ZQ_ENC_V3 with fewer than 17 bytes
    too_short_for_aes, // AES mode with fewer than 61 bytes
    unknown_derivation, // AES mode with a derivation byte that is neither 0 nor 1
    unknown_layout,     // AES mode with a layout byte that is neither 0 nor 1
    kept_header_malformed,  // the kept-header form with a length out of range, a
                            // kept text not on lines of its own, or reserved bytes set
};
// The words every layer shows a user for the damage (lower case, no final
// stop); never null or empty.
const char *payload_damage_text(payload_damage why);
struct payload_info {
    payload_kind kind = payload_kind::not_encrypted;
    int generation = 0;         // 2 or 3 for an encrypted file
    int mode_byte = -1;         // ZQ_ENC_V3: the mode byte; ZQ_ENC_V2: 0; -1 if unknown
    uint64_t body_size = 0;     // bytes after the header (the ciphertext in AES mode)
    // AES mode: the recorded derivation (meaningful unless unknown_derivation).
    key_derivation derivation = key_derivation::pbkdf2;
    // AES mode: the layout, and for the kept-header form the kept text's
    // size (meaningful when damage is none).
    aes_layout layout = aes_layout::ordinary;
    uint64_t kept_size = 0;
    payload_damage damage = payload_damage::none;
};
// How many leading bytes describe_payload needs at most: the kept text ends
// within the window.
constexpr size_t payload_probe_size = kept_header_window;
// Describes a file of `file_size` bytes from its first bytes: `head` must
// hold the first min(file_size, payload_probe_size) bytes (more are
// ignored). Classifies exactly as detect_payload and decrypt_payload do.
payload_info describe_payload(const uint8_t *head, uint64_t head_length, uint64_t file_size);

// Supplies the key of an AES-mode file in place of derive_key_as(how,
// key_purpose::file, ...) (for a cache of derived keys); same contract.
using file_key_source = int (*)(void *context, key_derivation how, const char *password,
                                const uint8_t salt[salt_size], uint8_t key[key_size]);
// Why decrypt_payload or open_blob gave no plaintext, in the order the checks
// apply:
// - damaged: the bytes cannot be a complete encrypted file whatever the
//   password (truncated header, empty body, an unknown derivation or layout
//   byte, a malformed kept header, a stream that does not inflate);
//   for open_blob also a blob that does not authenticate under the key;
// - no_password: an AES-mode file and a null or empty password;
// - wrong_password: an AES-mode file that does not authenticate under the
//   password (or whose key could not be derived: a password that is not a
//   machine key given to a file recorded as hkdf);
// - over_limit: the plaintext would exceed the output_limit;
// - no_memory: the C heap refused a buffer.
enum class decrypt_failure { none, damaged, no_password, wrong_password, over_limit, no_memory };

// The words every layer shows a user for the reason (lower case, no final
// stop, to follow "cannot decrypt ...: "); never null or empty.
const char *decrypt_failure_text(decrypt_failure why);

// The plaintext of an encrypted file of either generation and any mode; the
// password is only looked at in AES mode, and the key derived from it as
// the file's derivation byte says. `derive` replaces derive_key_as when
// given; `limit` bounds the plaintext; `why`, when given, is set on every
// call (none on success). Null on every failure, with nothing to release.
byte_buffer decrypt_payload(const uint8_t *bytes, uint64_t length, const char *password,
                            file_key_source derive = nullptr, void *context = nullptr,
                            output_limit *limit = nullptr, decrypt_failure *why = nullptr);

// An archive record: the AES-mode layout under the caller's key, with a
// random, unused salt field. Null for an empty input or any failure; the
// key is neither copied nor wiped.
byte_buffer seal_blob(const uint8_t *plaintext, uint64_t length, const uint8_t key[key_size]);

// The plaintext of a sealed blob under key. Null for anything but ZQ_ENC_V3
// mode 1 of at least 61 bytes, a blob that does not authenticate or inflate,
// an empty stream, output beyond `limit`, or no memory; `why`, when given,
// is set on every call (damaged, over_limit, no_memory; none on success).
byte_buffer open_blob(const uint8_t *blob, uint64_t length, const uint8_t key[key_size],
                      output_limit *limit = nullptr, decrypt_failure *why = nullptr);

}  // namespace zqvault
