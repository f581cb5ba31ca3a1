// Whether a file would run under zqvault.require_encrypted: the one
// verdict the loader acts on and `zqvault verify` reports, so that the two
// cannot disagree. A file runs when it is empty (nothing to run, as
// `zqvault encrypt` leaves it), when it is an AES-mode file (either layout,
// the header kept or not) that authenticates and inflates under one of the
// passwords or keys in force, or when it is a plain file that a list of
// plain files (plain_list.h) names with the digest of its bytes. Anything
// else is refused, for a reason of its own.
//
// Pure as codec.h is: what the verdict needs beyond the file's first bytes
// (the whole file, the passwords, the lists) the caller hands in through
// the callbacks below, each asked for only when the verdict needs it, so
// that an encrypted file costs no look for a list and a plain one no
// password.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/buffer.h"
#include "codec/codec.h"
#include "codec/plain_list.h"

namespace zqvault {

enum class rule_verdict {
    runs,
    not_aes,         // encrypted in scramble mode (either generation)
    damaged,         // the decrypt_failure of an AES-mode file, as the codec names it
    no_password,
    wrong_password,
    over_limit,      // the plaintext over the budget, or the file over the caller's size bound
    no_memory,
    no_list,         // a plain file, and no list at the root of its listed directory
    list_unusable,   // a plain file, and no list that opens
    not_listed,      // a plain file the lists do not name
    changed,         // a plain file named with another digest
    unread,          // the caller could not give the whole file (it says why)
};
// The words every layer shows a user (lower case, no final stop); the
// codec's and the list's reasons keep their own texts.
const char *rule_verdict_text(rule_verdict why);

// One list that may vouch for the file, and the file's path within it.
struct vouching_list {
    const plain_list *list = nullptr;
    const char *path = nullptr;
    size_t path_length = 0;
};
// The lists that may vouch for a plain file, in the order they are looked
// in, and why the others vouch for nothing: no_list (there are none) or
// list_unusable (one that does not open).
struct plain_lookup {
    const vouching_list *lists = nullptr;
    size_t count = 0;
    vouch_failure unusable = vouch_failure::no_list;
};

// none when one of the lists names the bytes with their digest (`which`,
// when given, set to its index), else the most telling reason: changed over
// not_listed over list_unusable over no_list.
vouch_failure vouch_for(const plain_lookup &lookup, const uint8_t *bytes, uint64_t length, size_t *which = nullptr);

struct rule_sources {
    void *context = nullptr;
    // The whole file, of which `head` is the start: false when it cannot
    // be had (the verdict is then unread). Asked for once at most.
    bool (*whole)(void *context, const uint8_t **bytes, uint64_t *length) = nullptr;
    // The i-th password or key line to try on an AES-mode file, in order,
    // or null past the last; with none at all the file is tried under no
    // password, so that a damaged file is told from a missing password.
    const char *(*password)(void *context, size_t i) = nullptr;
    // Keys in place of derive_key_as (a memo), with its own context.
    file_key_source derive = nullptr;
    void *derive_context = nullptr;
    // The lists for a plain file.
    plain_lookup (*lists)(void *context) = nullptr;
};

struct rule_check {
    // Files over this are refused unread (over_limit): a plain file of more
    // bytes, an encrypted one longer than such a plaintext encrypts to.
    uint64_t max_size = UINT64_MAX;
    // The tool's check without --aes: a scramble-mode file that decrypts
    // counts as one that opens. The rule itself never lets one run.
    bool scramble_runs = false;
    // Bounds the plaintext (a request's memory_limit); may be null.
    output_limit *limit = nullptr;
    // Receives the plaintext of an encrypted file that runs; left null
    // otherwise. Null: the plaintext is wiped here.
    byte_buffer *plaintext = nullptr;
    // Set to the index of the list that vouched for a plain file that runs.
    size_t *vouched_by = nullptr;
};

// The verdict on a file of `size` bytes whose first bytes are `head`
// (at least min(size, payload_probe_size) of them, as describe_payload
// takes them; head_length 0 is an empty file).
rule_verdict judge_under_rule(const uint8_t *head, uint64_t head_length, uint64_t size, const rule_sources &from,
                              const rule_check &check = {});

}  // namespace zqvault
