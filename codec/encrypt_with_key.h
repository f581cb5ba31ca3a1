// Encrypting under a key the caller derived: AES-mode files that share one
// derived key, as a tree encrypted in one run does.
// Pure as codec.h is: memory in, memory out, no files, no state.
//
// An AES-mode file names the salt its key was derived from, and a reader
// derives the key from the password and that salt. Files that carry the same
// salt (and derivation) therefore share one derivation, for the writer and, through
// the loader's key memo, for every process that runs them. That is what a
// build of a whole source tree wants: one derivation for the run, not one per
// file.
#pragma once

#include <cstdint>

#include "codec/buffer.h"
#include "codec/codec.h"

namespace zqvault {

// Encrypts `plaintext` into an AES-mode ZQ_ENC_V3 file, the same layout and
// the same reader (decrypt_payload) as encrypt_payload's, under a key the
// caller derived once.
//
// Contract
// - `key` must be derive_key_as(how, key_purpose::file, password, salt): the
//   file stores `salt` in its salt field and `how` in its derivation byte,
//   and a reader derives its key from the password, that field and that
//   byte. A key that does not belong to them gives a file no password opens.
// - Every call draws a fresh random 96-bit IV, so files that share the key
//   never share an IV (AES-GCM's one requirement). Random IVs keep that
//   margin for up to 2^32 files under one key; a run uses a key for one tree.
// - Neither the salt nor the key is copied or wiped here; the caller owns and
//   wipes the key. The compressed plaintext is wiped before it is freed.
// - A null pointer or a length of 0 gives a null result, as do the codec's
//   limits (codec.h).
// - keep_header: the kept-header form with what leading_comment() keeps of
//   the plaintext (the ordinary form when it keeps nothing); `kept`, when
//   given, is set to the kept text's size (0: the ordinary form).
byte_buffer encrypt_payload_with_key(const uint8_t *plaintext, uint64_t length, const uint8_t salt[salt_size],
                                     const uint8_t key[key_size], key_derivation how, bool keep_header = false,
                                     uint64_t *kept = nullptr);

}  // namespace zqvault
