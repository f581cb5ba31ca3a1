#include "loader/hook.h"

#include <cerrno>
#include <fcntl.h>
#include <cstdint>
#include <cstring>
#include <unistd.h>

#include <memory>

#include "codec/codec.h"
#include "codec/rule_verdict.h"
#include "files/regular.h"
#include "glue/boundary.h"
#include "glue/budget.h"
#include "glue/engine_string.h"
#include "loader/password.h"
#include "loader/refusal_log.h"
#include "loader/rule.h"
#include "loader/vouched.h"

extern "C" {
#include "main/php_main.h"
#include "zend_exceptions.h"
#include "zend_extensions.h"
}

namespace zqvault {

namespace {

zend_op_array *(*previous_compile_file)(zend_file_handle *, int) = nullptr;

// The op_array slot this module's zend_extension reserves: a script
// compiled under zqvault.require_encrypted from an AES-mode file that
// authenticated under the server's passwords carries their fingerprint
// there. opcache keeps the slot as it is, so the gate can tell a cached
// script that was judged under these passwords from one that was not.
int mark_slot = -1;

void *mark_of(uint64_t fingerprint) { return reinterpret_cast<void *>(static_cast<uintptr_t>(fingerprint)); }

bool name_is(const zend_string *name, const char *what, size_t len) {
    return ZSTR_LEN(name) == len && zend_binary_strcasecmp(ZSTR_VAL(name), ZSTR_LEN(name), what, len) == 0;
}

// The engine's own show_source() and highlight_file() must show a file as it
// is stored. A user's function or method of that name is ordinary code.
bool displaying_source() {
    const zend_execute_data *ex = EG(current_execute_data);
    if (!ex || !ex->func || ex->func->type != ZEND_INTERNAL_FUNCTION || ex->func->common.scope ||
        !ex->func->common.function_name)
        return false;
    const zend_string *fn = ex->func->common.function_name;
    return name_is(fn, "show_source", sizeof("show_source") - 1) ||
           name_is(fn, "highlight_file", sizeof("highlight_file") - 1);
}

// The first bytes of a handle's stream, read to tell an encrypted file from
// any other, and handed back to whoever reads the stream next: the engine's
// compiler, or phar, which may take the handle over without reading it (a
// compressed or tar/zip-based phar reads its own file). So nothing but these
// bytes is read before the compilers behind the hook have seen the handle.
//
// While a peek is active the handle's stream points at it. It gives the
// handle its own stream back as soon as the stream has been read to its end
// (or fails, or is closed), which the engine's reader always does before it
// keeps a copy of the handle; the hook ends whatever is left when the
// compilers return or bail out. It lives on the hook's stack.
struct peek {
    zend_file_handle *owner;
    zend_stream stream;  // the handle's own
    char head[magic_size];
    size_t head_len;
    size_t pos;
    // The engine's reader sizes the stream before it reads, and a stream
    // wrapper's script sees that order; the size is taken once, first.
    size_t size;
    bool read_error;
    bool active;
};

void give_back(peek *p) {
    if (!p->active) return;
    p->active = false;
    zend_stream &s = p->owner->handle.stream;
    if (s.handle == p) s = p->stream;
}

ssize_t peek_reader(void *h, char *buf, size_t len) noexcept {
    auto *p = static_cast<peek *>(h);
    if (p->pos < p->head_len && len) {
        const size_t n = len < p->head_len - p->pos ? len : p->head_len - p->pos;
        memcpy(buf, p->head + p->pos, n);
        p->pos += n;
        return static_cast<ssize_t>(n);
    }
    // The engine's reader asks for 0 bytes once it has the size it expected.
    if (!len) {
        give_back(p);
        return 0;
    }
    const ssize_t n = p->read_error ? -1 : p->stream.reader(p->stream.handle, buf, len);
    if (n <= 0) give_back(p);
    return n;
}

size_t peek_fsizer(void *h) noexcept {
    auto *p = static_cast<peek *>(h);
    if (p->size == static_cast<size_t>(-1)) give_back(p);
    return p->size;
}

void peek_closer(void *h) noexcept {
    auto *p = static_cast<peek *>(h);
    if (p->stream.closer && p->stream.handle) p->stream.closer(p->stream.handle);
    p->stream.handle = nullptr;
    p->active = false;
}

// Ends a peek the compilers left: a handle that still reads through it gets
// its stream back; a stream that was dropped for another (phar's) is closed.
void end_peek(peek *p) {
    if (!p->active) return;
    if (p->owner->type == ZEND_HANDLE_STREAM && p->owner->handle.stream.handle == p) {
        give_back(p);
    } else {
        peek_closer(p);
    }
}

// A C stream as the engine's reader would use it.
ssize_t stdio_reader(void *h, char *buf, size_t len) noexcept { return static_cast<ssize_t>(fread(buf, 1, len, static_cast<FILE *>(h))); }
void stdio_closer(void *h) noexcept {
    if (h && static_cast<FILE *>(h) != stdin) fclose(static_cast<FILE *>(h));
}
size_t stdio_fsizer(void *h) noexcept {
    zend_stat_t st{};
    if (!h || zend_fstat(fileno(static_cast<FILE *>(h)), &st) != 0) return static_cast<size_t>(-1);
    return S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0;
}

enum class opened { ok, failed };

// Opens the handle as the engine's reader would, reading nothing: a stream
// handle after it, whatever the handle was.
opened open_handle(zend_file_handle *handle) {
    if (handle->type == ZEND_HANDLE_FILENAME && zend_stream_open(handle) == FAILURE) return opened::failed;
    // opcache answers the open of a main script or an *_once include that
    // it found in its cache with the cached script's path, opening nothing.
    // A file the gate sent past the cache is opened as the engine opens it.
    if (handle->type == ZEND_HANDLE_FILENAME) {
        if (handle->opened_path) zend_string_release(handle->opened_path);
        handle->opened_path = nullptr;
        if (php_stream_open_for_zend_ex(handle, USE_PATH | REPORT_ERRORS | STREAM_OPEN_FOR_INCLUDE) == FAILURE)
            return opened::failed;
    }
    if (handle->type == ZEND_HANDLE_FP) {
        FILE *fp = handle->handle.fp;
        if (!fp) return opened::failed;
        handle->type = ZEND_HANDLE_STREAM;
        handle->handle.stream.handle = fp;
        handle->handle.stream.isatty = isatty(fileno(fp));
        handle->handle.stream.reader = stdio_reader;
        handle->handle.stream.closer = stdio_closer;
        handle->handle.stream.fsizer = stdio_fsizer;
    }
    return handle->type == ZEND_HANDLE_STREAM ? opened::ok : opened::failed;
}

// The descriptor of the local file an open handle reads, or -1 (a stream
// of another wrapper, a filtered stream's own is still its file's).
int handle_fd(const zend_file_handle *handle, bool &from_stdin) {
    from_stdin = false;
    FILE *fp = nullptr;
    if (handle->type == ZEND_HANDLE_FP) fp = handle->handle.fp;
    const zend_stream &s = handle->handle.stream;
    if (handle->type == ZEND_HANDLE_STREAM && s.reader == stdio_reader) fp = static_cast<FILE *>(s.handle);
    if (fp) {
        from_stdin = fp == stdin;
        return fileno(fp);
    }
    if (handle->type != ZEND_HANDLE_STREAM || !s.handle ||
        s.reader != reinterpret_cast<zend_stream_reader_t>(&_php_stream_read))
        return -1;
    auto *stream = static_cast<php_stream *>(s.handle);
    if (!php_stream_is(stream, PHP_STREAM_IS_STDIO) || !stream->ops->cast) return -1;
    // Asked of the stdio stream itself: for a select() descriptor it only
    // hands its descriptor over, touching neither buffer nor filters.
    int fd = -1;  // a php_socket_t, which is int here
    if (stream->ops->cast(stream, PHP_STREAM_AS_FD_FOR_SELECT, reinterpret_cast<void **>(&fd)) != SUCCESS) return -1;
    return fd;
}

// Opens the handle as the engine's reader would and reads its first bytes.
opened start_peek(zend_file_handle *handle, peek *p) {
    if (open_handle(handle) == opened::failed) return opened::failed;
    *p = peek{};
    p->owner = handle;
    p->stream = handle->handle.stream;
    p->size = p->stream.isatty ? 0 : p->stream.fsizer(p->stream.handle);
    // A stream the engine cannot size it does not read either.
    while (p->size != static_cast<size_t>(-1) && p->head_len < magic_size) {
        const ssize_t n = p->stream.reader(p->stream.handle, p->head + p->head_len, magic_size - p->head_len);
        if (n < 0) p->read_error = true;
        if (n <= 0) break;
        p->head_len += static_cast<size_t>(n);
    }
    p->active = true;
    handle->handle.stream.handle = p;
    handle->handle.stream.reader = peek_reader;
    handle->handle.stream.fsizer = peek_fsizer;
    handle->handle.stream.closer = peek_closer;
    return opened::ok;
}

// Runs the compilers behind the hook. A bailout inside them first ends the
// peek, so that no handle is left reading from this stack frame.
zend_op_array *compile_behind(zend_file_handle *handle, int type, peek *p) {
    zend_op_array *volatile result = nullptr;
    volatile bool bailed = false;
    zend_try {
        result = previous_compile_file(handle, type);
    } zend_catch {
        bailed = true;
    } zend_end_try();
    if (p) end_peek(p);
    if (bailed) zend_bailout();
    return result;
}

// The whole file into the handle's buffer (handle->buf, handle->len), as
// the engine's compiler reads it. A peek in the way (`p`, or null) ends
// first; a bailout releases `shown` (or null) on its way out.
bool read_whole(zend_file_handle *handle, peek *p, zend_string *shown) {
    volatile bool ok = false;
    volatile bool bailed = false;
    char *bytes = nullptr;
    size_t len = 0;
    zend_try {
        ok = zend_stream_fixup(handle, &bytes, &len) == SUCCESS;
    } zend_catch {
        bailed = true;
    } zend_end_try();
    if (p) end_peek(p);
    if (bailed) {
        if (shown) zend_string_release(shown);
        zend_bailout();
    }
    return ok;
}

// What the engine's compiler does when it cannot open or read the file, so
// the user sees its usual message once and not a second attempt.
zend_op_array *cannot_open(zend_file_handle *handle, int type) {
    if (!EG(exception)) {
        zend_message_dispatcher(type == ZEND_REQUIRE ? ZMSG_FAILED_REQUIRE_FOPEN : ZMSG_FAILED_INCLUDE_FOPEN,
                                ZSTR_VAL(handle->filename));
    }
    return nullptr;
}

// Decrypts the handle's buffer into a new engine buffer in its place. The
// stored bytes go only once the plaintext is in engine memory; false leaves
// the handle as it was.
bool decrypt_into(zend_file_handle *handle, const uint8_t *data, size_t len, decrypt_failure &why) {
    size_t n = 0;
    char *buf = engine_buffer_from(
        ZQ_SCANNER_PADDING, [&](output_limit *budget) { return decrypt_source(data, len, budget, &why); }, &n);
    if (!buf) return false;
    efree(handle->buf);
    handle->buf = buf;
    handle->len = n;
    return true;
}

// What the rule's verdict asks of the loader: the bytes read, the server's
// passwords, and the lists for the file the descriptor has open, looked for
// only when the file is plain.
struct rule_context {
    const uint8_t *bytes;
    size_t len;
    int fd;
    std::unique_ptr<vouch_lookup> lists;
};

bool rule_whole(void *c, const uint8_t **bytes, uint64_t *length) {
    const auto *ctx = static_cast<const rule_context *>(c);
    *bytes = ctx->bytes;
    *length = ctx->len;
    return true;
}
const char *rule_password(void *, size_t i) { return server_password(i); }
plain_lookup rule_lists(void *c) {
    auto *ctx = static_cast<rule_context *>(c);
    ctx->lists = std::make_unique<vouch_lookup>(open_real_path(ctx->fd));
    return ctx->lists->lookup();
}

// Compiles what passed the rule and marks it with the passwords it passed
// under.
zend_op_array *compile_marked(zend_file_handle *handle, int type, uint64_t fingerprint) {
    zend_op_array *op = previous_compile_file(handle, type);
    if (op && mark_slot >= 0 && fingerprint) op->reserved[mark_slot] = mark_of(fingerprint);
    return op;
}

// A file under zqvault.require_encrypted: compiled only as the plaintext of
// an AES-mode file that authenticates under the server's passwords, as a
// plain file that the build's list vouches for (loader/vouched.h: its bytes
// as read here, the very buffer compiled), or when it is empty (nothing to
// run, as `zqvault encrypt` leaves it). A script's runtime password and the
// environment do not count: whoever can run one script could otherwise
// choose the key the rule accepts. Whatever else it holds, nothing of it is
// compiled, and for opcache nothing is there to keep. `fd` is the
// descriptor the bytes come from (-1: none), `st` its fstat() (or null).
zend_op_array *compile_under_rule(zend_file_handle *handle, int type, zend_string *shown, bool in_archive, int fd,
                                const zend_stat_t *st) {
    auto refuse = [&](const char *why) -> zend_op_array * {
        log_refusal("refused", ZSTR_VAL(shown), why);
        zend_throw_error(nullptr, "zqvault: refused \"%s\": %s", ZSTR_VAL(shown), why);
        zend_string_release(shown);
        return nullptr;
    };
    // A phar is no encrypted file, whichever entry is asked for.
    if (in_archive) return refuse(rule_verdict_text(rule_verdict::no_list));
    if (!handle->buf && !read_whole(handle, nullptr, shown)) {
        zend_string_release(shown);
        return cannot_open(handle, type);
    }
    const auto *bytes = reinterpret_cast<const uint8_t *>(handle->buf);
    const size_t len = handle->len;
    const uint64_t fingerprint = server_passwords_fingerprint();
    if (len == 0) {
        zend_string_release(shown);
        return compile_marked(handle, type, fingerprint);
    }
    rule_verdict verdict = rule_verdict::runs;
    vouch_stamp stamp;
    char *plain = nullptr;
    size_t plain_len = 0;
    {
        // Only a plain file fills `lists`, and a plain file brings no
        // plaintext to copy into engine memory: when that copy or the
        // budget ends the request, `lists` holds nothing to lose.
        rule_context ctx{bytes, len, fd, nullptr};
        rule_sources from;
        from.context = &ctx;
        from.whole = rule_whole;
        from.password = rule_password;
        from.lists = rule_lists;
        from.derive = thread_key_source(&from.derive_context);
        size_t which = SIZE_MAX;
        plain = engine_buffer_from(
            ZQ_SCANNER_PADDING,
            [&](output_limit *budget) {
                byte_buffer out;
                rule_check check;
                check.limit = budget;
                check.plaintext = &out;
                check.vouched_by = &which;
                verdict = judge_under_rule(bytes, len, len, from, check);
                return out;
            },
            &plain_len);
        if (ctx.lists && which != SIZE_MAX) stamp = ctx.lists->stamp(which);
    }
    if (verdict != rule_verdict::runs) {
        if (verdict != rule_verdict::no_password) return refuse(rule_verdict_text(verdict));
        zend_string *words = decrypt_failure_words(decrypt_failure::no_password);
        refuse(ZSTR_VAL(words));
        zend_string_release(words);
        return nullptr;
    }
    if (plain) {
        efree(handle->buf);
        handle->buf = plain;
        handle->len = plain_len;
    } else if (st && fingerprint && stamp.loaded) {
        // The gate may have taken it for a plain file before its list was
        // there: it may ask opcache again, which runs only what carries the
        // mark.
        remember_verdict(*st, fingerprint, true, stamp);
    }
    zend_string_release(shown);
    return compile_marked(handle, type, fingerprint);
}

// fstat() of the local file an open handle reads.
bool stat_of(int fd, zend_stat_t &st) { return fd >= 0 && zend_fstat(fd, &st) == 0; }

// Judges a handle against zqvault.require_encrypted once it is open and
// before anything is read from it; false when it is not under the list.
bool under_rule(zend_file_handle *handle, int type, zend_op_array *&result) {
    if (!handle->buf && open_handle(handle) == opened::failed) {
        result = cannot_open(handle, type);
        return true;
    }
    bool from_stdin = false;
    const int fd = handle_fd(handle, from_stdin);
    zend_stat_t st{};
    const bool stated = stat_of(fd, st);
    zend_string *shown = nullptr;
    bool in_archive = false;
    {
        const rule_coverage v = judge_coverage(handle, fd, stated ? &st : nullptr, from_stdin);
        if (!v.covered) return false;
        shown = zend_string_init(v.shown.data(), v.shown.size(), 0);
        in_archive = v.in_archive;
    }
    result = compile_under_rule(handle, type, shown, in_archive, fd, stated ? &st : nullptr);
    return true;
}

zend_op_array *compile(zend_file_handle *handle, int type) {
    if (!handle->filename || displaying_source()) return previous_compile_file(handle, type);
    if (rule_active()) {
        zend_op_array *result = nullptr;
        if (under_rule(handle, type, result)) return result;
    }

    peek p;
    p.active = false;
    const bool buffered = handle->buf != nullptr;
    if (!buffered && start_peek(handle, &p) == opened::failed) return cannot_open(handle, type);
    const auto *head = reinterpret_cast<const uint8_t *>(buffered ? handle->buf : p.head);
    const size_t head_len = buffered ? handle->len : p.head_len;
    if (detect_payload(head, head_len) < 0) return compile_behind(handle, type, buffered ? nullptr : &p);

    if (!buffered && !read_whole(handle, &p, nullptr)) return cannot_open(handle, type);
    decrypt_failure why = decrypt_failure::none;
    if (decrypt_into(handle, reinterpret_cast<const uint8_t *>(handle->buf), handle->len, why))
        return previous_compile_file(handle, type);
    // Nothing of the file is compiled: not the stored bytes, and for opcache
    // nothing to keep, so the file runs once it can be decrypted.
    zend_string *words = decrypt_failure_words(why);
    log_refusal("cannot decrypt", ZSTR_VAL(handle->filename), ZSTR_VAL(words));
    zend_throw_error(nullptr, "zqvault: cannot decrypt \"%s\": %s", ZSTR_VAL(handle->filename), ZSTR_VAL(words));
    zend_string_release(words);
    return nullptr;
}

// What post-startup put in front of the hook (opcache), and the gate this
// module puts in front of that in turn.
zend_op_array *(*cache_compile_file)(zend_file_handle *, int) = nullptr;
zend_result (*next_post_startup)() = nullptr;

// opcache's file cache keeps what any run compiled, with or without the
// rule, and loading a script from it declares its functions and classes
// before anything here could look at it: nothing under the list is run
// while it is in use.
bool file_cache_in_use() {
    const char *dir = zend_ini_string_ex("opcache.file_cache", sizeof("opcache.file_cache") - 1, 0, nullptr);
    return dir && *dir;
}

// Whether the file at a real path (as stat() found it) starts as an AES-mode
// file (or is empty: nothing to run): 1 it does, 0 it does not, -1 it could
// not be told (it changed or went away meanwhile), which is not remembered.
// Only the header is read. Whether it authenticates under the server's
// passwords is told by the mark on what opcache returns for it, or by the
// hook, which decrypts it: checking that here as well would cost every new
// worker a key derivation per salt for scripts that opcache already holds.
// Read only what open_basedir lets a script open.
int starts_as_aes(const char *path, const zend_stat_t &st) {
    if (php_check_open_basedir_ex(path, 0) != 0) return -1;
    if (st.st_size == 0) return 1;
    const regular_open opened = open_regular_file(AT_FDCWD, path, O_RDONLY);
    if (opened.fd < 0) return -1;
    const int fd = opened.fd;
    const bool same = file_version::of(opened.st) == file_version::of(st);
    uint8_t head[64];
    ssize_t got = -1;
    if (same) {
        do {
            got = pread(fd, head, sizeof head, 0);
        } while (got < 0 && errno == EINTR);
    }
    close(fd);
    if (got < 0) return -1;
    return detect_payload(head, static_cast<uint64_t>(got)) == 1 ? 1 : 0;
}

// Where the function, class and constant tables end: what a script loaded
// from opcache declared lies beyond.
struct table_ends {
    uint32_t functions, classes, constants;
};
table_ends tables_end() { return {CG(function_table)->nNumUsed, CG(class_table)->nNumUsed, EG(zend_constants)->nNumUsed}; }

// Removes what was declared since, newest first, as the engine removes a
// request's own symbols when it ends.
void drop_since(HashTable *table, uint32_t end) {
    for (uint32_t i = table->nNumUsed; i > end; i--) {
        Bucket *b = table->arData + (i - 1);
        if (Z_TYPE(b->val) != IS_UNDEF) zend_hash_del_bucket(table, b);
    }
}

// A cached script that carries no mark of these passwords was not judged
// under them (another pool or virtual host without the rule or with other
// passwords compiled it, or it was compiled before the rule was on): what
// its loading declared is taken back and the script destroyed unrun.
void discard_unjudged(zend_op_array *op, const table_ends &ends) {
    drop_since(EG(zend_constants), ends.constants);
    drop_since(CG(class_table), ends.classes);
    drop_since(CG(function_table), ends.functions);
    destroy_op_array(op);
    efree_size(op, sizeof(zend_op_array));
}

// opcache finds a cached script by the name it is asked for and by the real
// path of the file that name opens, and serves it whatever compiled it. So
// a file that lies under the list goes to opcache only when what is on disk
// at its real path starts as an AES-mode file (remembered per file identity
// and password fingerprint: one stat() per include), and what opcache
// returns for it runs only when it carries the mark of the server's
// passwords, which only the hook gives, to what it decrypted under them.
// Everything else goes to the hook directly, past the cache: judged,
// refused or compiled, and never cached. Nothing of the module's own is
// alive while opcache or the hook runs (either may end the request).
zend_op_array *gate(zend_file_handle *handle, int type) {
    if (!handle->filename || !rule_active()) return cache_compile_file(handle, type);
    enum class way { cache, judged, hook, refused } go = way::hook;
    zend_string *shown = nullptr;
    zend_stat_t st{};
    uint64_t fingerprint = 0;
    vouch_stamp stamp;
    bool remembered = false;
    {
        // `real` is absolute and already resolved through the engine's real
        // path cache: stated as it is, not resolved a second time.
        const rule_coverage v = judge_by_name(handle);
        if (!v.covered) {
            go = way::cache;
        } else if (file_cache_in_use()) {
            go = way::refused;
            shown = v.shown.empty() ? zend_string_copy(handle->filename)
                                    : zend_string_init(v.shown.data(), v.shown.size(), 0);
        } else if (!v.in_archive && !v.real.empty() && php_sys_stat(v.real.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            // Without a server password nothing but an empty file passes,
            // and no script carries a mark to tell it by.
            fingerprint = server_passwords_fingerprint();
            int passed = fingerprint ? remembered_verdict(st, fingerprint, &stamp) : 0;
            remembered = passed == 1;
            if (passed < 0) {
                passed = starts_as_aes(v.real.c_str(), st);
                // A plain file goes to opcache when the build vouches for it
                // as it is on disk; the hook hashes what it compiles again.
                if (passed == 0) passed = vouched_on_disk(v.real.c_str(), st, stamp);
                // Passed only once a script with the mark came back for it.
                if (passed == 0) remember_verdict(st, fingerprint, false);
            }
            if (passed == 1 && mark_slot >= 0) go = way::judged;
        }
    }
    if (go == way::cache) return cache_compile_file(handle, type);
    if (go == way::refused) {
        log_refusal("refused", ZSTR_VAL(shown), "opcache.file_cache is set");
        zend_throw_error(nullptr, "zqvault: refused \"%s\": opcache.file_cache is set", ZSTR_VAL(shown));
        zend_string_release(shown);
        return nullptr;
    }
    if (go == way::hook) return compile(handle, type);
    const table_ends ends = tables_end();
    zend_op_array *op = cache_compile_file(handle, type);
    if (!op) return op;
    if (op->reserved[mark_slot] == mark_of(fingerprint)) {
        if (!remembered) remember_verdict(st, fingerprint, true, stamp);
        return op;
    }
    discard_unjudged(op, ends);
    return compile(handle, type);
}

zend_op_array *gate_hook(zend_file_handle *handle, int type) {
    return at_boundary([&] { return gate(handle, type); });
}

zend_result post_startup() {
    if (next_post_startup && next_post_startup() != SUCCESS) return FAILURE;
    // With nothing between the hook and the engine's compile call the hook
    // judges alone: no gate, no second reading.
    if (zend_compile_file == compile_file_hook) return SUCCESS;
    cache_compile_file = zend_compile_file;
    zend_compile_file = gate_hook;
    if (rule_active() && file_cache_in_use()) {
        zend_error(E_CORE_WARNING,
                   "zqvault: zqvault.require_encrypted refuses every file under its directories while "
                   "opcache.file_cache is set: the file cache keeps scripts that no rule judged");
    }
    return SUCCESS;
}

int gate_startup(zend_extension *) {
    mark_slot = zend_get_resource_handle("zqvault");
    next_post_startup = zend_post_startup_cb;
    zend_post_startup_cb = post_startup;
    return SUCCESS;
}

}  // namespace

void install_cache_gate(const char *version) {
    // Registered now, a zend_extension starts after those loaded from
    // php.ini (opcache), so its post-startup runs last: after opcache has
    // put its own compiler in front of the hook.
    static zend_extension gate_extension{};
    gate_extension.name = "zqvault";
    gate_extension.version = version;
    gate_extension.author = "The zqvault project";
    gate_extension.URL = "";
    gate_extension.copyright = "Copyright (c) The zqvault project";
    gate_extension.startup = gate_startup;
    zend_register_extension(&gate_extension, nullptr);
}

void install_compile_hook() {
    previous_compile_file = zend_compile_file;
    zend_compile_file = compile_file_hook;
}

void remove_compile_hook() { zend_compile_file = previous_compile_file; }

zend_op_array *compile_file_hook(zend_file_handle *handle, int type) {
    return at_boundary([&] { return compile(handle, type); });
}

}  // namespace zqvault
