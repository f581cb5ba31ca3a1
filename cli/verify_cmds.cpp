// zqvault verify: before a deploy, that every PHP file of a tree is
// encrypted and opens (authenticates and inflates) under one of the
// passwords the servers will have.
//
// The files are chosen as `encrypt` chooses them (the same --include and
// --exclude patterns, the same defaults), so a tree made with one command
// line checks with the same patterns. Every password of --password-file is
// tried, in the file's order, as the module tries zqvault.password_file.
// Nothing is written and no plaintext is shown. A file is classified from
// its header, and only an encrypted one is read whole: a tree may hold
// anything, and one file of it must not cost more memory than the module
// would give its plaintext (--max-size).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include <unistd.h>

#include "cli/tool_temp.h"
#include "cli/beneath.h"
#include "cli/commands.h"
#include "cli/input.h"
#include "cli/output.h"
#include "cli/password.h"
#include "cli/filter.h"
#include "cli/tree.h"
#include "codec/codec.h"
#include "codec/key_cache.h"
#include "codec/plain_list.h"
#include "codec/rule_verdict.h"
#include "files/password_file.h"
#include "files/temporaries.h"

namespace zqvault::cli {

namespace {

struct verdict {
    std::string rel;
    struct stat seen{};   // what the walk found there
    std::string mode;     // "plain", "empty", "scramble", "aes"
    std::string problem;  // empty: the file opens
    bool unread = false;  // the problem is that it could not be read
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

// Reads at most `n` bytes from the file's start, without moving its offset.
bool read_head(int fd, uint8_t *head, size_t n, size_t &got, std::string &why) {
    got = 0;
    while (got < n) {
        const ssize_t r = pread(fd, head + got, n - got, static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            why = errno_text(errno);
            return false;
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return true;
}

// The tree's list of plain files, as the module would read it at the root
// of a listed directory: `list` null when there is none (`why` no_list) or
// it does not open (list_unusable, after reporting it as a failed file).
struct vouching {
    plain_list list;
    const plain_list *in_force = nullptr;
    vouch_failure why = vouch_failure::no_list;
};

// What the rule's verdict asks of the tool for one file: the rest of it
// read only when the verdict needs it, the passwords asked for only when an
// AES-mode file needs them, and the tree's list for a plain one.
struct file_context {
    file_context(int f, uint64_t n, passwords &p, bool &none) : fd(f), size(n), pw(p), no_passwords(none) {}
    int fd;
    uint64_t size;
    std::string why;  // why the file could not be read
    byte_buffer file;
    passwords &pw;
    bool &no_passwords;
    const password_list *list = nullptr;
    vouching_list in_list;
    plain_lookup lookup;
};

bool file_whole(void *c, const uint8_t **bytes, uint64_t *length) {
    auto *ctx = static_cast<file_context *>(c);
    ctx->file = read_open_file(ctx->fd, ctx->size, ctx->why);
    *bytes = ctx->file.data();
    *length = ctx->file.size();
    return static_cast<bool>(ctx->file);
}

const char *file_password(void *c, size_t i) {
    auto *ctx = static_cast<file_context *>(c);
    if (!ctx->list && !ctx->no_passwords && !ctx->pw.get(ctx->list)) ctx->no_passwords = true;
    if (ctx->no_passwords || !ctx->list) return nullptr;
    return i < ctx->list->size() ? (*ctx->list)[i] : nullptr;
}

plain_lookup file_lists(void *c) { return static_cast<file_context *>(c)->lookup; }

// Judges the file open at `fd` as the module would under the rule, with
// --aes (and without it, a scramble-mode file that opens as well).
void judge_file(int fd, const struct stat &st, verdict &v, const verify_options &o, passwords &pw, key_cache &memo,
                bool &no_passwords, const vouching &vouch) {
    uint8_t head[payload_probe_size];
    size_t got = 0;
    std::string why;
    if (!read_head(fd, head, sizeof head, got, why)) {
        v.problem = "cannot read: " + why;
        v.unread = true;
        return;
    }
    // encrypt leaves an empty file as it is: it has nothing to hide, and the
    // engine runs it as it is.
    if (got == 0) {
        v.mode = "empty";
        return;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const payload_kind kind = describe_payload(head, got, size).kind;
    v.mode = kind == payload_kind::not_encrypted ? "plain" : kind == payload_kind::v3_aes ? "aes" : "scramble";
    file_context ctx(fd, size, pw, no_passwords);
    if (vouch.in_force) {
        ctx.in_list = {vouch.in_force, v.rel.data(), v.rel.size()};
        ctx.lookup = {&ctx.in_list, 1, vouch_failure::none};
    } else {
        ctx.lookup.unusable = vouch.why;
    }
    rule_sources from;
    from.context = &ctx;
    from.whole = file_whole;
    from.password = file_password;
    from.lists = file_lists;
    from.derive = memo_derive;
    from.derive_context = &memo;
    output_limit bound;
    bound.max_bytes = o.max_size;
    rule_check check;
    check.max_size = o.max_size;
    check.scramble_runs = !o.require_aes;
    check.limit = &bound;
    rule_verdict said = judge_under_rule(head, got, size, from, check);
    ctx.file.wipe();
    // With no password to be had the tool has always named that first,
    // where the module, which tries the file under none, finds the damage.
    if (said == rule_verdict::damaged && kind == payload_kind::v3_aes && no_passwords) said = rule_verdict::no_password;
    switch (said) {
        case rule_verdict::runs:
            return;
        case rule_verdict::over_limit:
            v.problem = "over the size bound of " + std::to_string(o.max_size) + " bytes (--max-size)";
            return;
        case rule_verdict::unread:
            v.problem = "cannot read: " + ctx.why;
            v.unread = true;
            return;
        default:
            v.problem = rule_verdict_text(said);
    }
}

// The verdict's file opened as the walk found it, through the walked
// directory: a verdict on some other file would be worthless. -1 with the
// verdict saying why it could not be read.
int open_as_walked(const source_tree &tree, verdict &v, struct stat &st) {
    std::string why;
    const fd_guard dir(tree.open_dir(parent_of(v.rel), why));
    const int fd = dir.get() < 0 ? -1 : open_regular_at(dir.get(), leaf_of(v.rel).c_str(), true, &v.seen, &st, why);
    if (fd < 0) {
        v.problem = "cannot read: " + why;
        v.unread = true;
    }
    return fd;
}

void check_file(const source_tree &tree, verdict &v, const verify_options &o, passwords &pw, key_cache &memo,
                bool &no_passwords, const vouching &vouch) {
    struct stat st;
    const fd_guard fd(open_as_walked(tree, v, st));
    if (fd.get() < 0) return;
    judge_file(fd.get(), st, v, o, pw, memo, no_passwords, vouch);
}

// A file the list names that the patterns did not select: is it still the
// file the build listed, byte for byte, whatever it holds now.
void check_listed(const source_tree &tree, verdict &v, const verify_options &o, const vouching &vouch) {
    struct stat st;
    const fd_guard fd(open_as_walked(tree, v, st));
    if (fd.get() < 0) return;
    v.mode = "plain";
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > o.max_size) {
        v.problem = "over the size bound of " + std::to_string(o.max_size) + " bytes (--max-size)";
        return;
    }
    std::string why;
    const byte_buffer file = read_open_file(fd.get(), size, why);
    if (!file && size) {
        v.problem = "cannot read: " + why;
        v.unread = true;
        return;
    }
    const vouching_list in_list{vouch.in_force, v.rel.data(), v.rel.size()};
    const vouch_failure w = vouch_for({&in_list, 1, vouch_failure::none}, file.data(), file.size());
    if (w != vouch_failure::none) v.problem = vouch_failure_text(w);
}

// Opens the list at the tree's root under the passwords, when there is one.
// One that does not open is a failed file of its own: under the rule it
// vouches for nothing.
void load_list(const source_tree &tree, passwords &pw, key_cache &memo, bool &no_passwords,
               vouching &vouch, std::vector<verdict> &failed_list) {
    const tree_entry *found = nullptr;
    for (const tree_entry &e : tree.entries())
        if (e.rel == plain_list_name) found = &e;
    if (!found) return;
    vouch.why = vouch_failure::list_unusable;
    verdict v;
    v.rel = plain_list_name;
    v.seen = found->st;
    v.mode = "list";
    std::string why;
    const fd_guard dir(tree.open_dir("", why));
    struct stat st;
    const fd_guard fd(dir.get() < 0 ? -1 : open_regular_at(dir.get(), plain_list_name, true, &v.seen, &st, why));
    byte_buffer bytes;
    if (fd.get() >= 0 && static_cast<uint64_t>(st.st_size) <= plain_list_max_size)
        bytes = read_open_file(fd.get(), static_cast<uint64_t>(st.st_size), why);
    else if (fd.get() >= 0)
        why = decrypt_failure_text(decrypt_failure::over_limit);
    if (!bytes) {
        v.problem = "cannot read: " + why;
        v.unread = true;
        failed_list.push_back(std::move(v));
        return;
    }
    const password_list *list = nullptr;
    if (!no_passwords && !pw.get(list)) no_passwords = true;
    decrypt_failure failure = decrypt_failure::no_password;
    bool opened = false;
    for (size_t i = 0; !no_passwords && i < list->size() && !opened; i++) {
        opened = open_plain_list(bytes.data(), bytes.size(), (*list)[i], memo_derive, &memo, vouch.list, &failure);
        if (!opened && failure != decrypt_failure::wrong_password) break;
    }
    if (!opened) {
        v.problem = decrypt_failure_text(failure);
        failed_list.push_back(std::move(v));
        return;
    }
    vouch.in_force = &vouch.list;
    vouch.why = vouch_failure::none;
}

// The links of the tree that lead nowhere, whatever the patterns: whatever
// reads through one (an include, a web server serving a file) finds nothing,
// and a tree copied from elsewhere may hold many (a link out of the source
// tree copied as it was). Each is a verdict of its own, mode "link";
// gives how many failed, reported, and counts in `unread` those that could
// not be looked at. A link that leads out of the tree is followed by
// fstatat() in its walked directory, to see that something is there: its
// target is never opened.
size_t check_links(const source_tree &tree, const verify_options &o, std::vector<verdict> &verdicts, size_t &unread) {
    size_t failed = 0;
    for (const tree_entry &e : tree.entries()) {
        if (e.kind != tree_entry::symlink) continue;
        const source_tree::link_end end = tree.resolve_link(e);
        verdict v;
        v.rel = e.rel;
        v.seen = e.st;
        v.mode = "link";
        const std::string to = "link to '" + printable(end.target) + "'";
        switch (end.kind) {
            case source_tree::link_end::file:
            case source_tree::link_end::directory:
                continue;
            case source_tree::link_end::dangling:
                v.problem = "dangling " + to;
                break;
            case source_tree::link_end::loop:
                v.problem = to + " goes round in a loop (too many levels of links)";
                break;
            case source_tree::link_end::error:
                v.problem = end.why;
                v.unread = true;
                break;
            case source_tree::link_end::outside: {
                std::string why;
                fd_guard opened(-1);
                const int dir = tree.dir_fd(e.dir, opened, why);
                struct stat st;
                if (dir >= 0 && fstatat(dir, leaf_of(e.rel).c_str(), &st, 0) == 0) continue;
                const int err = dir < 0 ? 0 : errno;
                if (err == ENOENT || err == ENOTDIR) {
                    v.problem = "dangling " + to + ", outside the tree";
                } else if (err == ELOOP) {
                    v.problem = to + ", outside the tree, goes round in a loop (too many levels of links)";
                } else {
                    v.problem = "cannot follow the link: " + (dir < 0 ? why : errno_text(err));
                    v.unread = true;
                }
                break;
            }
        }
        failed++;
        if (v.unread) unread++;
        report_error(printable(join_path(o.dir, v.rel)), "FAILED: " + v.problem);
        verdicts.push_back(std::move(v));
    }
    return failed;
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
    vouching vouch;
    std::vector<verdict> listed;
    load_list(tree, pw, memo, no_passwords, vouch, listed);
    if (vouch.in_force) {
        // What the list names besides the selected files: each there, a
        // regular file, with its digest.
        std::unordered_map<std::string, const tree_entry *> by_rel;
        for (const tree_entry &e : tree.entries()) by_rel.emplace(e.rel, &e);
        for (const plain_list::entry &l : vouch.list.entries()) {
            const auto at = by_rel.find(l.path);
            const tree_entry *found = at == by_rel.end() ? nullptr : at->second;
            if (found && found->kind == tree_entry::file && filter.selected(found->rel) &&
                !is_temp_name(leaf_of(found->rel)))
                continue;
            verdict v;
            v.rel = l.path;
            if (!found) {
                v.problem = vouch_failure_text(vouch_failure::missing);
            } else if (found->kind != tree_entry::file) {
                v.mode = "plain";
                v.problem = vouch_failure_text(vouch_failure::changed);
            } else {
                v.seen = found->st;
                check_listed(tree, v, o, vouch);
            }
            listed.push_back(std::move(v));
        }
    }
    // What the walk could not list or look at, and files it found but that
    // could not be read: none of it was verified.
    size_t unread = static_cast<size_t>(errors);
    for (verdict &v : verdicts) check_file(tree, v, o, pw, memo, no_passwords, vouch);
    for (verdict &v : listed) verdicts.push_back(std::move(v));
    for (verdict &v : verdicts) {
        if (v.problem.empty()) continue;
        failed++;
        if (v.unread) unread++;
        report_error(printable(join_path(o.dir, v.rel)), "FAILED: " + v.problem);
    }
    memo.clear();
    failed += check_links(tree, o, verdicts, unread);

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
    } else if (!o.quiet || failed || unread) {
        const std::string not_read = std::to_string(unread) + " could not be read";
        if (failed)
            printf("%s: %zu of %zu files FAILED verification%s\n", printable(o.dir).c_str(), failed,
                   verdicts.size(), unread ? (", " + not_read).c_str() : "");
        else
            printf("%s: %zu %s verified, %s\n", printable(o.dir).c_str(), verdicts.size(),
                   verdicts.size() == 1 ? "file" : "files", unread ? not_read.c_str() : "all open");
    }
    fflush(stdout);
    return failed || errors ? exit_failure : exit_ok;
}

}  // namespace zqvault::cli
