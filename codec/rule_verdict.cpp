#include "codec/rule_verdict.h"

namespace zqvault {

const char *rule_verdict_text(rule_verdict why) {
    switch (why) {
        case rule_verdict::runs: return "runs under zqvault.require_encrypted";
        case rule_verdict::not_aes: return "not AES-encrypted";
        case rule_verdict::damaged: return decrypt_failure_text(decrypt_failure::damaged);
        case rule_verdict::no_password: return decrypt_failure_text(decrypt_failure::no_password);
        case rule_verdict::wrong_password: return decrypt_failure_text(decrypt_failure::wrong_password);
        case rule_verdict::over_limit: return decrypt_failure_text(decrypt_failure::over_limit);
        case rule_verdict::no_memory: return decrypt_failure_text(decrypt_failure::no_memory);
        case rule_verdict::no_list: return vouch_failure_text(vouch_failure::no_list);
        case rule_verdict::list_unusable: return vouch_failure_text(vouch_failure::list_unusable);
        case rule_verdict::not_listed: return vouch_failure_text(vouch_failure::not_listed);
        case rule_verdict::changed: return vouch_failure_text(vouch_failure::changed);
        case rule_verdict::unread: return "cannot be read";
    }
    return "unknown reason";
}

namespace {

rule_verdict from_decrypt(decrypt_failure why) {
    switch (why) {
        case decrypt_failure::none: return rule_verdict::runs;
        case decrypt_failure::damaged: return rule_verdict::damaged;
        case decrypt_failure::no_password: return rule_verdict::no_password;
        case decrypt_failure::wrong_password: return rule_verdict::wrong_password;
        case decrypt_failure::over_limit: return rule_verdict::over_limit;
        case decrypt_failure::no_memory: return rule_verdict::no_memory;
    }
    return rule_verdict::damaged;
}

rule_verdict from_vouch(vouch_failure why) {
    switch (why) {
        case vouch_failure::none: return rule_verdict::runs;
        case vouch_failure::no_list: return rule_verdict::no_list;
        case vouch_failure::list_unusable: return rule_verdict::list_unusable;
        case vouch_failure::not_listed: return rule_verdict::not_listed;
        // A path named and not there is the tool's finding about a tree;
        // a file at hand that fails is one that changed.
        case vouch_failure::changed:
        case vouch_failure::missing: return rule_verdict::changed;
    }
    return rule_verdict::changed;
}

// The more telling of two reasons: a list that names the file with another
// digest says more than one that does not name it, which says more than a
// list that does not open, which says more than none at all.
vouch_failure telling(vouch_failure a, vouch_failure b) {
    auto rank = [](vouch_failure w) {
        switch (w) {
            case vouch_failure::changed: return 3;
            case vouch_failure::not_listed: return 2;
            case vouch_failure::list_unusable: return 1;
            default: return 0;
        }
    };
    return rank(b) > rank(a) ? b : a;
}

bool whole_of(const rule_sources &from, const uint8_t *&bytes, uint64_t &length) {
    return from.whole && from.whole(from.context, &bytes, &length);
}

}  // namespace

vouch_failure vouch_for(const plain_lookup &lookup, const uint8_t *bytes, uint64_t length, size_t *which) {
    vouch_failure why = lookup.unusable;
    if (!lookup.count) return why;
    plain_digest digest;
    if (!plain_digest_of(bytes, length, digest)) return telling(why, vouch_failure::changed);
    for (size_t i = 0; i < lookup.count; i++) {
        const vouching_list &l = lookup.lists[i];
        const plain_digest *listed = l.list ? l.list->find(l.path, l.path_length) : nullptr;
        if (listed && *listed == digest) {
            if (which) *which = i;
            return vouch_failure::none;
        }
        why = telling(why, listed ? vouch_failure::changed : vouch_failure::not_listed);
    }
    return why;
}

rule_verdict judge_under_rule(const uint8_t *head, uint64_t head_length, uint64_t size, const rule_sources &from,
                              const rule_check &check) {
    if (head_length == 0) return rule_verdict::runs;
    const uint8_t *bytes = nullptr;
    uint64_t length = 0;
    const payload_info info = describe_payload(head, head_length, size);
    if (info.kind == payload_kind::not_encrypted) {
        const plain_lookup lookup = from.lists ? from.lists(from.context) : plain_lookup{};
        if (!lookup.count) return from_vouch(lookup.unusable);
        if (size > check.max_size) return rule_verdict::over_limit;
        if (!whole_of(from, bytes, length)) return rule_verdict::unread;
        return from_vouch(vouch_for(lookup, bytes, length, check.vouched_by));
    }
    const bool aes = info.kind == payload_kind::v3_aes;
    if (!aes && !check.scramble_runs) return rule_verdict::not_aes;
    // No file made of that much code is this long; it would have to be
    // read whole before it could tell.
    if (check.max_size != UINT64_MAX && size > encrypted_size_bound(check.max_size)) return rule_verdict::over_limit;
    if (!whole_of(from, bytes, length)) return rule_verdict::unread;
    decrypt_failure failure = decrypt_failure::none;
    byte_buffer plain;
    const char *first = aes && from.password ? from.password(from.context, 0) : nullptr;
    if (!first) {
        plain = decrypt_payload(bytes, length, nullptr, from.derive, from.derive_context, check.limit, &failure);
    } else {
        for (size_t i = 0; const char *password = i ? from.password(from.context, i) : first; i++) {
            plain = decrypt_payload(bytes, length, password, from.derive, from.derive_context, check.limit, &failure);
            // Only a password that does not authenticate sends it to the
            // next; a damaged file or a full budget fails the same under all.
            if (plain || failure != decrypt_failure::wrong_password) break;
        }
    }
    if (!plain) return from_decrypt(failure);
    if (check.plaintext) *check.plaintext = std::move(plain);
    else plain.wipe();
    return rule_verdict::runs;
}

}  // namespace zqvault
