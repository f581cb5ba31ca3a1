// zqvault verify: before a deploy, that every PHP file of a tree is
// encrypted and opens (authenticates and inflates) under one of the
// passwords the servers will have.
//
// The files are chosen as `encrypt` chooses them (the same --include and
// --exclude patterns, the same defaults), so a tree made with one command
// line checks with the same patterns. Every password of --password-file is
// tried, in the file's order, as the module tries zqvault.password_file.
// Nothing is written and no plaintext is shown.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/cleanup.h"
#include "cli/beneath.h"
#include "cli/commands.h"
#include "cli/input.h"
#include "cli/output.h"
#include "cli/password.h"
#include "cli/paths.h"
#include "codec/codec.h"
#include "codec/key_cache.h"
#include "codec/password_file.h"

namespace zqvault::cli {

namespace {

struct verdict {
    std::string rel;
    struct stat seen{};   // what the walk found there
    std::string mode;     // "plain", "empty", "scramble", "aes"
    std::string problem;  // empty: the file opens
};

int memo_derive(void *context, key_derivation how, const char *password, const uint8_t salt[salt_size],
                uint8_t key[key_size]) {
    try {
        return static_cast<key_cache *>(context)->derive(how, password, salt, key);
    } catch (...) {
        return derive_key_as(how, key_purpose::file, password, salt, key);
    }
}

// The passwords, asked for once, when the first AES-mode file needs them:
// every line of --password-file, else the one of ZQVAULT_PASSWORD or the
// prompt. A tree without AES files needs none.
class passwords {
public:
    explicit passwords(const verify_options &o) : o_(o) {}

    // False after reporting when there are none to be had.
    bool get(const password_list *&out) {
        if (!asked_) {
            asked_ = true;
            if (!o_.password_file.empty()) {
                ok_ = read_password_file_lines(o_.password_file, list_);
            } else {
                secret one;
                ok_ = obtain_password("", password_use::open, o_.dir, one) && list_.add(
                    reinterpret_cast<const uint8_t *>(one.c_str()), one.size());
            }
        }
        out = &list_;
        return ok_;
    }

private:
    const verify_options &o_;
    bool asked_ = false;
    bool ok_ = false;
    password_list list_;
};

void check_file(const source_tree &tree, verdict &v, const verify_options &o, passwords &pw, key_cache &memo,
                bool &no_passwords) {
    // Read as the walk found it, through the walked directory: a verdict on
    // some other file would be worthless.
    std::string why;
    const fd_guard dir(tree.open_dir(parent_of(v.rel), why));
    byte_buffer file;
    if (dir.get() >= 0) file = read_regular_at(dir.get(), leaf_of(v.rel).c_str(), true, &v.seen, why);
    if (!file) {
        v.problem = "cannot read: " + why;
        return;
    }
    // encrypt leaves an empty file as it is: it has nothing to hide, and the
    // engine runs it as it is.
    if (file.size() == 0) {
        v.mode = "empty";
        return;
    }
    const payload_info info = describe_payload(file.data(), file.size(), file.size());
    if (info.kind == payload_kind::not_encrypted) {
        v.mode = "plain";
        v.problem = "not encrypted";
        return;
    }
    const bool aes = info.kind == payload_kind::v3_aes;
    v.mode = aes ? "aes" : "scramble";
    if (o.require_aes && !aes) {
        v.problem = "not AES-encrypted";
        return;
    }
    decrypt_failure failure = decrypt_failure::none;
    byte_buffer plain;
    if (!aes) {
        plain = decrypt_payload(file.data(), file.size(), nullptr, nullptr, nullptr, nullptr, &failure);
    } else {
        const password_list *list = nullptr;
        if (!no_passwords && !pw.get(list)) no_passwords = true;
        if (no_passwords) {
            failure = decrypt_failure::no_password;
        } else {
            for (size_t i = 0; i < list->size(); i++) {
                plain = decrypt_payload(file.data(), file.size(), (*list)[i], memo_derive, &memo, nullptr, &failure);
                if (plain || failure != decrypt_failure::wrong_password) break;
            }
        }
    }
    if (!plain) v.problem = decrypt_failure_text(failure);
    plain.wipe();
}

}  // namespace

int run_verify(const verify_options &o) {
    struct stat st;
    if (stat(o.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        report_error(printable(o.dir), "not a directory");
        return exit_failure;
    }
    int errors = 0;
    const path_filter filter(o.include, o.exclude);
    std::vector<verdict> verdicts;
    source_tree tree;
    if (!tree.open(o.dir, errors)) return exit_failure;
    for (const tree_entry &e : tree.entries()) {
        if (e.kind != tree_entry::file || !filter.selected(e.rel)) continue;
        if (is_temp_name(leaf_of(e.rel))) continue;
        verdict v;
        v.rel = e.rel;
        v.seen = e.st;
        verdicts.push_back(std::move(v));
    }
    passwords pw(o);
    key_cache memo;
    bool no_passwords = false;
    size_t failed = 0;
    for (verdict &v : verdicts) {
        check_file(tree, v, o, pw, memo, no_passwords);
        if (v.problem.empty()) continue;
        failed++;
        report_error(printable(join_path(o.dir, v.rel)), "FAILED: " + v.problem);
    }
    memo.clear();

    if (o.json) {
        std::string json = "{\"dir\":" + json_string(o.dir) + ",\"files\":[";
        for (size_t i = 0; i < verdicts.size(); i++) {
            const verdict &v = verdicts[i];
            json += (i ? ",{" : "{") + std::string("\"file\":") + json_string(v.rel) +
                    ",\"mode\":" + (v.mode.empty() ? "null" : json_string(v.mode)) +
                    ",\"ok\":" + (v.problem.empty() ? "true" : "false");
            if (!v.problem.empty()) json += ",\"problem\":" + json_string(v.problem);
            json += "}";
        }
        json += "],\"checked\":" + std::to_string(verdicts.size()) + ",\"failed\":" + std::to_string(failed) +
                ",\"walk_errors\":" + std::to_string(errors) +
                ",\"ok\":" + (failed || errors ? "false" : "true") + "}\n";
        fwrite(json.data(), 1, json.size(), stdout);
    } else if (!o.quiet || failed) {
        if (failed)
            printf("%s: %zu of %zu files FAILED verification\n", printable(o.dir).c_str(), failed, verdicts.size());
        else
            printf("%s: %zu %s verified, all open\n", printable(o.dir).c_str(), verdicts.size(),
                   verdicts.size() == 1 ? "file" : "files");
    }
    fflush(stdout);
    return failed || errors ? exit_failure : exit_ok;
}

}  // namespace zqvault::cli
