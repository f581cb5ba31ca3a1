#include "loader/rule.h"

#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <sys/stat.h>

#include <memory>
#include <vector>

#include "codec/plain_list.h"
#include "files/path_text.h"
#include "loader/per_dir.h"
#include "loader/phar_guard.h"

extern "C" {
#include "main/php_ini.h"
#include "main/fopen_wrappers.h"
#include "zend_compile.h"
#include "zend_execute.h"
}

namespace zqvault {

file_version file_version::of(const zend_stat_t &st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
            st.st_ctim.tv_nsec};
}

bool file_version::operator==(const file_version &o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime == o.mtime && mtime_ns == o.mtime_ns &&
           ctime == o.ctime && ctime_ns == o.ctime_ns;
}

struct rule_dirs {
    std::string value;              // as configured, to tell a change
    std::vector<std::string> dirs;  // absolute, lexical, no trailing '/'
    // Where each leads, as last resolved ("" when it does not resolve), and
    // that directory's device and inode: looked up when the value takes
    // effect and again only when the engine's (cached) real path of a
    // directory changes, as a deploy's "current" link does.
    std::vector<std::string> reals;
    std::vector<bool> known;  // whether the device and inode below are
    std::vector<dev_t> devs;
    std::vector<ino_t> inos;
    // A digest of all the above: a memo slot made under one list counts
    // under another only when the two are the same (a virtual host's value
    // that comes back, as Apache's module applies them at every request).
    uint64_t generation = 0;
};

// What the thread knows about the local files it has seen, by identity: a
// fixed table of sets of slots, a file's set picked by its (device, inode)
// hash, a file in at most one slot of it, and the slot used longest ago
// given up for a file that has none. A request's files nearly always all
// fit: with one slot per hash, two files of one request that shared it put
// each other out at every request, and each cost a header read again.
// Nothing in it is allowed to hold a file that changed: a slot's verdicts
// count only while the file's size, modification and status change times
// (in nanoseconds) are those it was made for.
struct file_memo {
    struct slot {
        file_version version;
        bool used;
        uint32_t touched;  // `clock` when last asked for
        // Whether the file lies under the list by its real path or by the
        // identity of a directory it is in: for the list's generation and
        // the path the engine opened it by.
        bool placed;
        bool covered;
        uint64_t generation;
        std::string opened;
        // Whether it is an AES-mode file that authenticates under the
        // server's passwords with this fingerprint.
        bool judged;
        bool passed;
        uint64_t fingerprint;
        vouch_stamp stamp;  // a plain file's: the list that vouched for it
    };
    static constexpr size_t ways = 4;
    static constexpr size_t sets = 256;
    slot slots[sets * ways];
    uint32_t clock = 0;
    // The same question by real path alone, for the gate, which looks at a
    // file by its path before anything is opened.
    struct path_slot {
        std::string path;
        uint64_t generation;
        bool covered;
    };
    static constexpr size_t paths = 256;
    path_slot by_path[paths];
};

namespace {

// The non-empty entries of a list separated as include_path and
// open_basedir are.
std::vector<std::string> listed(const std::string &list) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i <= list.size()) {
        size_t end = list.find(DEFAULT_DIR_SEPARATOR, i);
        if (end == std::string::npos) end = list.size();
        if (end > i) out.push_back(list.substr(i, end - i));
        i = end + 1;
    }
    return out;
}

// "." and ".." resolved as text, doubled and trailing slashes dropped;
// `path` is absolute. Never touches the file system.
// Whether an absolute path is already what lexical() makes of it: no empty,
// "." or ".." component and no trailing slash. Nearly every name the engine
// hands over is, and real paths always are.
bool is_lexical(const char *p, size_t n) {
    if (n == 0 || p[0] != '/') return false;
    if (n == 1) return true;
    if (p[n - 1] == '/') return false;
    // From slash to slash: this runs on every include.
    const char *const end = p + n;
    for (const char *s = p; s; s = static_cast<const char *>(memchr(s + 1, '/', static_cast<size_t>(end - s - 1)))) {
        // s[1] exists: the last byte is no slash.
        const char c = s[1];
        if (c == '/') return false;
        if (c == '.') {
            const size_t rest = static_cast<size_t>(end - (s + 1));
            if (rest == 1 || s[2] == '/') return false;
            if (s[2] == '.' && (rest == 2 || s[3] == '/')) return false;
        }
    }
    return true;
}

std::string lexical(const std::string &path) {
    if (is_lexical(path.data(), path.size())) return path;
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/') i++;
        const size_t end = path.find('/', i);
        const std::string part = path.substr(i, end == std::string::npos ? std::string::npos : end - i);
        i = end == std::string::npos ? path.size() : end;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (const auto &p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

// The name made absolute against the engine's working directory (the
// request's own in thread-safe builds), lexically; empty if it cannot be.
std::string absolute(const std::string &name) {
    if (name.empty()) return {};
    if (name[0] == '/') return lexical(name);
    char buf[MAXPATHLEN];
    if (!expand_filepath_with_mode(name.c_str(), buf, nullptr, 0, CWD_EXPAND) || buf[0] != '/') return {};
    return lexical(buf);
}

// The engine looks in its real path cache only while it has a size (and
// an entry expires only while realpath_cache_ttl is set, whatever the time
// it is asked at).
bool realpath_cache_on() { return zend_ini_long("realpath_cache_size", sizeof("realpath_cache_size") - 1, 0) != 0; }

// The engine's real path cache entry for an absolute path that lexical()
// leaves as it is, looked up as the engine's own resolution first looks
// (the entry for the whole path; an expired one is dropped), or null. Its
// real path is the engine's answer for the path, with no system call.
const realpath_cache_bucket *cached_entry(const char *path, size_t n, bool cache_on) {
    if (!cache_on || n == 0 || n >= MAXPATHLEN - 1 || path[0] != '/') return nullptr;
    const realpath_cache_bucket *b = realpath_cache_lookup(path, n, time(nullptr));
    return b && b->realpath_len && b->realpath[0] == '/' && is_lexical(b->realpath, b->realpath_len) ? b : nullptr;
}

std::string real_path(const std::string &path) {
    if (is_lexical(path.data(), path.size())) {
        if (const realpath_cache_bucket *b = cached_entry(path.data(), path.size(), realpath_cache_on()))
            return std::string(b->realpath, b->realpath_len);
    }
    char buf[MAXPATHLEN];
    if (path.empty() || !VCWD_REALPATH(path.c_str(), buf) || buf[0] != '/') return {};
    const size_t n = strlen(buf);
    return is_lexical(buf, n) ? std::string(buf, n) : lexical(buf);
}

// The real path of an absolute path that lexical() leaves as it is, into
// `out` (MAXPATHLEN bytes); its length, 0 when it does not resolve: what
// real_path() gives, with no allocation while the engine's real path cache
// holds the path (`cache_on` as realpath_cache_on() says).
size_t real_path_into(const char *path, size_t n, char *out, bool cache_on) {
    if (const realpath_cache_bucket *b = cached_entry(path, n, cache_on)) {
        memcpy(out, b->realpath, b->realpath_len);
        out[b->realpath_len] = '\0';
        return b->realpath_len;
    }
    const std::string r = n ? real_path(std::string(path, n)) : std::string();
    if (r.size() >= MAXPATHLEN) return 0;
    memcpy(out, r.data(), r.size());
    out[r.size()] = '\0';
    return r.size();
}

// Whether the engine's real path cache holds an absolute path: it resolved
// when last looked at, and the engine's own include_path lookup takes it as
// there without a system call.
bool cached_real(const std::string &path) {
    return is_lexical(path.data(), path.size()) && cached_entry(path.data(), path.size(), realpath_cache_on());
}

// The real path of what a descriptor has open, as the kernel says.
std::string fd_real_path(int fd) {
    if (fd < 0) return {};
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buf[MAXPATHLEN];
    const ssize_t n = readlink(link, buf, sizeof buf - 1);
    // Not a file (a pipe, a socket: "pipe:[…]"), or no /proc.
    if (n <= 0 || buf[0] != '/') return {};
    return lexical(std::string(buf, static_cast<size_t>(n)));
}

bool starts(const std::string &s, const char *prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

bool is_url(const std::string &name) {
    size_t i = 0;
    while (i < name.size() && (isalnum(static_cast<unsigned char>(name[i])) || name[i] == '+' || name[i] == '-' ||
                               name[i] == '.'))
        i++;
    return (i > 1 && name.compare(i, 3, "://") == 0) || starts(name, "data:");
}

bool exists(const std::string &path) {
    zend_stat_t st{};
    return VCWD_STAT(path.c_str(), &st) == 0;
}

// Where the engine finds a relative name, as its include path resolution
// does: the include_path entries in order, then the including script's
// directory; else the working directory. A candidate is there when the
// engine's real path cache holds it (as the engine's lookup takes it),
// else when stat() finds it.
std::string found_as_engine_does(const std::string &name, bool search) {
    const bool anchored = name[0] == '/' || starts(name, "./") || starts(name, "../");
    const char *include_path = PG(include_path);
    if (anchored || !search || !include_path || !*include_path) return absolute(name);
    for (const std::string &entry : listed(include_path)) {
        if (is_url(entry)) continue;
        const std::string tried = absolute(entry + "/" + name);
        if (!tried.empty() && (cached_real(tried) || exists(tried))) return tried;
    }
    if (zend_is_executing()) {
        if (const zend_string *exec = zend_get_executed_filename_ex()) {
            const std::string script(ZSTR_VAL(exec), ZSTR_LEN(exec));
            const size_t slash = script.rfind('/');
            if (slash != std::string::npos && !is_url(script)) {
                const std::string tried = absolute(script.substr(0, slash) + "/" + name);
                if (!tried.empty() && (cached_real(tried) || exists(tried))) return tried;
            }
        }
    }
    return absolute(name);
}

// What one name says about where the file is: the local paths to judge and
// whether the name goes through an archive (phar://, zip://).
struct named {
    std::vector<std::string> paths;
    std::vector<std::string> reals;
    bool archive = false;
    // A relative name that the engine looks up along include_path.
    bool searched = false;
    std::string shown;
    // The real path the handle's own name leads to, when that name is a
    // plain local path (no wrapper).
    std::string plain_real;
};

// The scheme of a name as the engine reads one to find its wrapper
// (php_stream_locate_url_wrapper): two or more of [A-Za-z0-9+.-] before
// "://", or "data:" exactly; lower-cased, since the engine finds a wrapper by
// either spelling. `rest` is where the wrapper's own path starts. Empty for a
// name without one.
std::string scheme_of(const std::string &name, size_t &rest, size_t &len) {
    size_t i = 0;
    while (i < name.size() && (isalnum(static_cast<unsigned char>(name[i])) || name[i] == '+' || name[i] == '-' ||
                               name[i] == '.'))
        i++;
    std::string scheme;
    if (i > 1 && name.compare(i, 3, "://") == 0) {
        scheme = name.substr(0, i);
        rest = i + 3;
    } else if (i == 4 && name.compare(0, 5, "data:") == 0) {
        scheme = "data";
        rest = 5;
    }
    len = scheme.size();
    for (char &c : scheme) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return scheme;
}

// Whether a wrapper goes by that scheme now, looked up as the engine looks it
// up (the name as written, then lower-cased). A scheme no wrapper has is no
// scheme to the engine: the whole name is a local path.
bool wrapper_known(const std::string &name, size_t scheme_len) {
    const HashTable *wrappers = php_stream_get_url_stream_wrappers_hash();
    if (!wrappers) return false;
    if (zend_hash_str_find_ptr(wrappers, name.data(), scheme_len)) return true;
    std::string lower = name.substr(0, scheme_len);
    for (char &c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return zend_hash_str_find_ptr(wrappers, lower.data(), lower.size()) != nullptr;
}

// A name relative to the process's working directory, which is not the
// request's in thread-safe builds: where a library (libzip) that opens the
// path itself finds it.
std::string process_absolute(const std::string &name) {
    if (name.empty() || name[0] == '/') return lexical(name);
    char cwd[MAXPATHLEN];
    if (!getcwd(cwd, sizeof cwd) || cwd[0] != '/') return {};
    return lexical(std::string(cwd) + "/" + name);
}

// Where the kernel takes a name, ".." after a link included (from where the
// link leads, which no reading of the text can tell), as an open() of it
// would: against the request's working directory, or the process's for a
// library that opens the name itself.
std::string kernel_real_path(const std::string &name, bool process_cwd) {
    if (name.empty()) return {};
    std::string raw = name;
    if (name[0] != '/') {
        char cwd[MAXPATHLEN];
        if (process_cwd ? !getcwd(cwd, sizeof cwd) : !VCWD_GETCWD(cwd, sizeof cwd)) return {};
        raw = std::string(cwd) + "/" + name;
    }
    char resolved[PATH_MAX];
    return realpath(raw.c_str(), resolved) && resolved[0] == '/' ? lexical(resolved) : std::string();
}

void add_archive(const std::string &archive_path, const std::string &shown, named &out) {
    if (archive_path.empty()) return;
    if (out.shown.empty()) out.shown = shown;
    out.paths.push_back(archive_path);
    out.reals.push_back(real_path(archive_path));
    out.archive = true;
}

void add_name(const std::string &name, bool search, named &out, int depth = 0) {
    // Deep enough for any chain a script writes; a longer one is judged by
    // what it opened.
    if (name.empty() || depth > 8) return;
    size_t rest = 0;
    size_t scheme_len = 0;
    std::string scheme = scheme_of(name, rest, scheme_len);
    if (!scheme.empty() && !wrapper_known(name, scheme_len)) scheme.clear();
    if (scheme == "file") {
        // The engine's own reading of file://: "localhost/" is this host,
        // any other host is refused, and the path starts at the last of
        // the slashes that follow the scheme.
        size_t at = rest;
        if (name.size() >= at + 10 && strncasecmp(name.c_str() + at, "localhost/", 10) == 0)
            at += 9;
        else if (at < name.size() && name[at] != '/')
            return;
        while (at + 1 < name.size() && name[at] == '/' && name[at + 1] == '/') at++;
        const std::string path = at < name.size() ? absolute(name.substr(at)) : std::string();
        if (path.empty()) return;
        if (out.shown.empty()) out.shown = path;
        out.paths.push_back(path);
        out.reals.push_back(real_path(path));
        return;
    }
    if (scheme == "compress.zlib" || scheme == "compress.bzip2") {
        // Whatever the inner name is opened by: a local file (looked up
        // along include_path as the outer name would be), or another
        // wrapper's path.
        add_name(name.substr(rest), search, out, depth + 1);
        return;
    }
    if (scheme == "php") {
        if (strncasecmp(name.c_str() + rest, "filter/", 7) != 0) return;
        const size_t r = name.find("/resource=", rest + 6);
        if (r != std::string::npos) add_name(name.substr(r + 10), search, out, depth + 1);
        return;
    }
    if (scheme == "zip") {
        // zip://ARCHIVE#ENTRY; libzip opens ARCHIVE itself.
        const std::string inner = name.substr(rest);
        const size_t hash = inner.find('#');
        if (hash == std::string::npos || hash == 0) return;
        const std::string archive = inner.substr(0, hash);
        add_archive(absolute(archive), name, out);
        if (archive[0] != '/') add_archive(process_absolute(archive), name, out);
        out.reals.push_back(kernel_real_path(archive, true));
        return;
    }
    if (scheme == "phar") {
        const std::string path = absolute(name.substr(rest));
        if (path.empty()) return;
        if (out.shown.empty()) out.shown = name;
        out.paths.push_back(path);
        // The archive is the longest leading part of the path that is a file.
        for (std::string p = path; p.size() > 1; p = p.substr(0, p.rfind('/') ? p.rfind('/') : 1)) {
            zend_stat_t st{};
            if (VCWD_STAT(p.c_str(), &st) == 0) {
                if (S_ISREG(st.st_mode)) out.reals.push_back(real_path(p));
                break;
            }
        }
        out.archive = true;
        return;
    }
    // data:, http://, glob://, zqarc://, a script's own wrappers: no local
    // path by name.
    if (!scheme.empty()) return;
    const std::string path = found_as_engine_does(name, search);
    if (path.empty()) return;
    if (search && name[0] != '/' && !starts(name, "./") && !starts(name, "../")) out.searched = true;
    // A name that led nowhere on disk (found inside an archive along
    // include_path) is not the one to show. One that has a real path is
    // there, as the engine's real path cache says without a system call.
    std::string real = real_path(path);
    if (out.shown.empty() && (!real.empty() || exists(path))) out.shown = path;
    out.paths.push_back(path);
    out.reals.push_back(std::move(real));
}

// The operand of the include the engine is executing, when it is a string:
// for *_once the handle carries the name already resolved through links,
// and this is the name the script used.
const zend_string *include_operand() {
    const zend_execute_data *ex = EG(current_execute_data);
    if (!ex || !ex->func || !ZEND_USER_CODE(ex->func->type) || !ex->opline) return nullptr;
    const zend_op *op = ex->opline;
    if (op->opcode != ZEND_INCLUDE_OR_EVAL || op->extended_value == ZEND_EVAL) return nullptr;
    const zval *z = op->op1_type == IS_CONST ? RT_CONSTANT(op, op->op1) : ZEND_CALL_VAR(ex, op->op1.var);
    if (Z_TYPE_P(z) == IS_REFERENCE) z = Z_REFVAL_P(z);
    return Z_TYPE_P(z) == IS_STRING ? Z_STR_P(z) : nullptr;
}

const rule_dirs *thread_dirs() { return zq_state().rule.dirs; }

// FNV-1a over the list as it stands; never 0, which no slot is made for.
void digest(rule_dirs &d) {
    uint64_t h = 1469598103934665603ULL;
    auto mix = [&h](const void *p, size_t n) {
        for (size_t i = 0; i < n; i++) h = (h ^ static_cast<const unsigned char *>(p)[i]) * 1099511628211ULL;
    };
    auto mix_string = [&](const std::string &v) {
        const uint64_t n = v.size();
        mix(&n, sizeof n);
        mix(v.data(), v.size());
    };
    for (size_t i = 0; i < d.dirs.size(); i++) {
        mix_string(d.dirs[i]);
        mix_string(i < d.reals.size() ? d.reals[i] : std::string());
        const bool known = i < d.known.size() && d.known[i];
        const uint64_t dev = known ? static_cast<uint64_t>(d.devs[i]) : 0, ino = known ? static_cast<uint64_t>(d.inos[i]) : 0;
        mix(&known, sizeof known);
        mix(&dev, sizeof dev);
        mix(&ino, sizeof ino);
    }
    d.generation = h ? h : 1;
}

void identify(rule_dirs &d, size_t i, std::string real) {
    d.reals[i] = std::move(real);
    zend_stat_t st{};
    const bool ok = !d.reals[i].empty() && VCWD_STAT(d.reals[i].c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    d.known[i] = ok;
    d.devs[i] = ok ? st.st_dev : 0;
    d.inos[i] = ok ? st.st_ino : 0;
    digest(d);
}

// The list's directories with where they lead now, as the engine's real
// path cache says (no system call while it holds them).
rule_dirs *current_dirs() {
    rule_dirs *d = zq_state().rule.dirs;
    if (!d || d->dirs.empty()) return nullptr;
    const bool cache_on = realpath_cache_on();
    for (size_t i = 0; i < d->dirs.size(); i++) {
        char r[MAXPATHLEN];
        const size_t n = real_path_into(d->dirs[i].data(), d->dirs[i].size(), r, cache_on);
        if (n != d->reals[i].size() || memcmp(r, d->reals[i].data(), n) != 0) identify(*d, i, std::string(r, n));
    }
    return d;
}

// Only picks a slot: every slot holds the whole path it is for.
uint64_t hash_of(const char *p, size_t n) {
    uint64_t h = 1469598103934665603ULL;
    for (size_t i = 0; i < n; i++) h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ULL;
    return h;
}

file_memo::slot &slot_of(const zend_stat_t &st) {
    rule_part &part = zq_state().rule;
    if (!part.files) part.files = new file_memo();
    file_memo &m = *part.files;
    const uint64_t k = (static_cast<uint64_t>(st.st_dev) * 0x9e3779b97f4a7c15ULL) ^ static_cast<uint64_t>(st.st_ino);
    file_memo::slot *set = m.slots + ((k ^ (k >> 29)) % file_memo::sets) * file_memo::ways;
    const file_version now = file_version::of(st);
    // The file's own slot (its identity), else the one used longest ago.
    file_memo::slot *s = nullptr;
    for (size_t i = 0; i < file_memo::ways && !s; i++)
        if (set[i].used && set[i].version.dev == now.dev && set[i].version.ino == now.ino) s = &set[i];
    if (!s) {
        s = set;
        for (size_t i = 1; i < file_memo::ways && s->used; i++)
            if (!set[i].used || m.clock - set[i].touched > m.clock - s->touched) s = &set[i];
    }
    if (!(s->used && s->version == now)) {
        *s = file_memo::slot{};
        s->used = true;
        s->version = now;
    }
    s->touched = ++m.clock;
    return *s;
}

ZEND_INI_MH(on_update_require_encrypted) {
    (void)entry;
    (void)mh_arg1;
    (void)mh_arg2;
    (void)mh_arg3;
    (void)stage;
    rule_part &part = zq_state().rule;
    const std::string value = new_value ? std::string(ZSTR_VAL(new_value), ZSTR_LEN(new_value)) : std::string();
    if (part.dirs && part.dirs->value == value) return SUCCESS;
    try {
        auto next = std::make_unique<rule_dirs>();
        next->value = value;
        for (const std::string &entry : listed(value)) {
            std::string dir = absolute(entry);
            // A directory that cannot be made absolute (no working
            // directory, too long) stands for every file: running less
            // strictly than configured is not an option.
            if (dir.empty()) {
                php_error_docref(nullptr, E_WARNING,
                                 "zqvault.require_encrypted: cannot make \"%s\" absolute; every file is held to it",
                                 entry.c_str());
                dir = "/";
            }
            next->dirs.push_back(std::move(dir));
        }
        next->reals.resize(next->dirs.size());
        next->known.resize(next->dirs.size());
        next->devs.resize(next->dirs.size());
        next->inos.resize(next->dirs.size());
        for (size_t i = 0; i < next->dirs.size(); i++) identify(*next, i, real_path(next->dirs[i]));
        digest(*next);
        delete part.dirs;
        part.dirs = next.release();
    } catch (...) {
        // Out of memory: the old list, never none.
        return FAILURE;
    }
    return SUCCESS;
}

}  // namespace

const zend_ini_entry_def rule_ini_entries[] = {
    ZEND_INI_ENTRY("zqvault.require_encrypted", "", ZEND_INI_SYSTEM, on_update_require_encrypted)
    {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0},
};

bool rule_active() {
    const rule_dirs *d = thread_dirs();
    return d && !d->dirs.empty();
}

namespace {

// The names a handle was opened by (none for standard input).
named names_of(const zend_file_handle *handle, bool from_stdin) {
    named n;
    if (from_stdin) return n;
    // A main script's name is the path it was opened by; every other name
    // was looked up along include_path.
    const bool search = !handle->primary_script && handle->type != ZEND_HANDLE_FP;
    // The operand is most often the handle's name itself (a plain include
    // of a path), which is judged next: the same name under the same
    // lookup says the same.
    const zend_string *op = include_operand();
    if (op && !(handle->filename && zend_string_equals(op, handle->filename)))
        add_name(std::string(ZSTR_VAL(op), ZSTR_LEN(op)), search, n);
    if (handle->filename) {
        const std::string name(ZSTR_VAL(handle->filename), ZSTR_LEN(handle->filename));
        const size_t before = n.reals.size();
        add_name(name, search, n);
        if (!is_url(name) && n.reals.size() > before) n.plain_real = n.reals.back();
    }
    // What the wrapper says it opened: for phar, the archive's own file
    // behind an alias.
    // An absolute opened path equal to the name was judged as the name:
    // include_path plays no part in an absolute one.
    if (handle->opened_path &&
        !(handle->filename && ZSTR_LEN(handle->opened_path) && ZSTR_VAL(handle->opened_path)[0] == '/' &&
          zend_string_equals(handle->opened_path, handle->filename)))
        add_name(std::string(ZSTR_VAL(handle->opened_path), ZSTR_LEN(handle->opened_path)), false, n);
    return n;
}

bool any_under(const std::vector<std::string> &paths, const rule_dirs &d) {
    for (const auto &p : paths) {
        if (p.empty()) continue;
        for (size_t i = 0; i < d.dirs.size(); i++)
            if (is_inside(p, d.dirs[i]) || (!d.reals[i].empty() && is_inside(p, d.reals[i]))) return true;
    }
    return false;
}

// Whether a directory on the way from the file at `path` up to the root is
// one of the listed directories by device and inode: another name of the
// same directory (a bind mount of the tree) leads into the list as well.
bool chain_reaches(const std::string &path, const rule_dirs &d) {
    bool any = false;
    for (size_t i = 0; i < d.dirs.size(); i++) any = any || d.known[i];
    if (!any) return false;
    std::string dir = path;
    while (dir.size() > 1) {
        const size_t slash = dir.rfind('/');
        dir.resize(slash ? slash : 1);
        zend_stat_t st{};
        if (VCWD_STAT(dir.c_str(), &st) != 0) return false;
        for (size_t i = 0; i < d.dirs.size(); i++)
            if (d.known[i] && d.devs[i] == st.st_dev && d.inos[i] == st.st_ino) return true;
    }
    return false;
}

// Whether the open file lies under the list where it really is: by the
// real path of its descriptor, or by a directory's identity on that path.
// Remembered by the file's identity, the path the engine opened it by and
// the list's generation, so that a file seen before costs no system call.
bool placed_under(const rule_dirs &d, const zend_stat_t &st, int fd, const zend_string *opened_path) {
    file_memo::slot &s = slot_of(st);
    const char *opened = opened_path ? ZSTR_VAL(opened_path) : "";
    const size_t opened_len = opened_path ? ZSTR_LEN(opened_path) : 0;
    if (s.placed && s.generation == d.generation && s.opened.size() == opened_len &&
        memcmp(s.opened.data(), opened, opened_len) == 0)
        return s.covered;
    const std::string real = fd_real_path(fd);
    bool covered = any_under({real}, d);
    if (!covered && opened_path)
        covered = any_under({real_path(std::string(ZSTR_VAL(opened_path), ZSTR_LEN(opened_path)))}, d);
    if (!covered && !real.empty()) covered = chain_reaches(real, d);
    s.opened.assign(opened, opened_len);
    s.placed = true;
    s.covered = covered;
    s.generation = d.generation;
    return covered;
}

// Whether a real path lies under the list by a directory's identity on its
// way up, remembered by the path and the list's generation.
bool reached_by_path(const rule_dirs &d, const char *real, size_t n) {
    rule_part &part = zq_state().rule;
    if (!part.files) part.files = new file_memo();
    file_memo::path_slot &s = part.files->by_path[hash_of(real, n) % file_memo::paths];
    if (s.generation == d.generation && s.path.size() == n && memcmp(s.path.data(), real, n) == 0) return s.covered;
    s.path.assign(real, n);
    s.covered = chain_reaches(s.path, d);
    s.generation = d.generation;
    return s.covered;
}

bool under_listed_name(const char *path, size_t n, const rule_dirs &d) {
    for (const std::string &dir : d.dirs)
        if (is_inside({path, n}, dir)) return true;
    return false;
}

bool under_list(const char *path, size_t n, const rule_dirs &d) {
    for (size_t i = 0; i < d.dirs.size(); i++)
        if (is_inside({path, n}, d.dirs[i]) || (!d.reals[i].empty() && is_inside({path, n}, d.reals[i])))
            return true;
    return false;
}

// Whether a handle is named by nothing but one absolute local path, already
// as lexical() leaves it: the name, and the operand and the opened path
// when there are any, all the same. Its judgement by names is that of the
// name alone, with nothing to copy.
bool named_plainly(const zend_file_handle *handle) {
    const zend_string *name = handle->filename;
    if (!name || ZSTR_LEN(name) >= MAXPATHLEN - 1 || ZSTR_VAL(name)[0] != '/' ||
        memchr(ZSTR_VAL(name), '\0', ZSTR_LEN(name)) || !is_lexical(ZSTR_VAL(name), ZSTR_LEN(name)))
        return false;
    if (handle->type == ZEND_HANDLE_FP && handle->handle.fp == stdin) return false;
    if (handle->opened_path && !zend_string_equals(handle->opened_path, name)) return false;
    const zend_string *op = include_operand();
    return !op || zend_string_equals(op, name);
}

}  // namespace

rule_coverage judge_by_name(const zend_file_handle *handle) {
    rule_coverage v;
    if (!rule_active()) return v;
    if (named_plainly(handle)) {
        // What names_of() makes of it: the name as its one path (the name
        // shown), its real path, nothing searched along include_path. A
        // name under a directory as listed is under the list whatever the
        // directories lead to now, which is looked up only otherwise.
        const char *name = ZSTR_VAL(handle->filename);
        const size_t len = ZSTR_LEN(handle->filename);
        v.real.len = real_path_into(name, len, v.real.text, realpath_cache_on());
        if (under_listed_name(name, len, *thread_dirs())) {
            v.covered = true;
            return v;
        }
        const rule_dirs *d = current_dirs();
        v.covered = under_list(name, len, *d) || (!v.real.empty() && under_list(v.real.text, v.real.len, *d)) ||
                    (!v.real.empty() && reached_by_path(*d, v.real.text, v.real.len)) || per_dir_under_rule(handle, false);
        return v;
    }
    const rule_dirs *d = current_dirs();
    if (!d) return v;
    const bool from_stdin = handle->type == ZEND_HANDLE_FP && handle->handle.fp == stdin;
    named n = names_of(handle, from_stdin);
    v.shown = !n.shown.empty() ? n.shown : handle->filename ? ZSTR_VAL(handle->filename) : "";
    if (n.plain_real.size() < MAXPATHLEN) {
        memcpy(v.real.text, n.plain_real.data(), n.plain_real.size());
        v.real.text[n.plain_real.size()] = '\0';
        v.real.len = n.plain_real.size();
    }
    v.covered = any_under(n.paths, *d) || any_under(n.reals, *d) ||
                (!v.real.empty() && reached_by_path(*d, v.real.text, v.real.len)) || per_dir_under_rule(handle, n.searched);
    v.in_archive = v.covered && n.archive;
    return v;
}

rule_coverage judge_coverage(const zend_file_handle *handle, int fd, const zend_stat_t *st, bool from_stdin) {
    rule_coverage v;
    const rule_dirs *d = current_dirs();
    if (!d) return v;
    named n = names_of(handle, from_stdin);
    const zend_string *opened = from_stdin ? nullptr : handle->opened_path;
    v.shown = !n.shown.empty() ? n.shown : handle->filename ? ZSTR_VAL(handle->filename) : "";
    v.covered = any_under(n.paths, *d) || any_under(n.reals, *d) || per_dir_under_rule(handle, n.searched);
    if (!v.covered && fd >= 0 && st) {
        v.covered = placed_under(*d, *st, fd, opened);
    } else if (!v.covered) {
        if (opened) n.reals.push_back(real_path(std::string(ZSTR_VAL(opened), ZSTR_LEN(opened))));
        n.reals.push_back(fd_real_path(fd));
        v.covered = any_under(n.reals, *d);
    }
    v.in_archive = v.covered && n.archive;
    return v;
}

int remembered_verdict(const zend_stat_t &st, uint64_t fingerprint, vouch_stamp *stamp) {
    const file_memo::slot &s = slot_of(st);
    if (!s.judged || s.fingerprint != fingerprint) return -1;
    if (s.passed && s.stamp.loaded && !vouch_holds(s.stamp, fingerprint)) return -1;
    if (stamp) *stamp = s.stamp;
    return s.passed ? 1 : 0;
}

void remember_verdict(const zend_stat_t &st, uint64_t fingerprint, bool passed, const vouch_stamp &stamp) {
    file_memo::slot &s = slot_of(st);
    s.judged = true;
    s.passed = passed;
    s.fingerprint = fingerprint;
    s.stamp = stamp;
}

bool path_under_rule(const std::string &name, bool local) {
    const rule_dirs *d = current_dirs();
    if (!d || name.empty()) return false;
    named n;
    if (local) {
        const std::string path = absolute(name);
        n.paths.push_back(path);
        n.reals.push_back(real_path(path));
        n.reals.push_back(kernel_real_path(name, false));
    } else {
        add_name(name, false, n);
    }
    return any_under(n.paths, *d) || any_under(n.reals, *d);
}

std::vector<list_home> list_homes(const std::string &real) {
    std::vector<list_home> out;
    const rule_dirs *d = current_dirs();
    if (!d || real.empty() || real[0] != '/') return out;
    auto home = [&](const std::string &dir, size_t at) {
        if (real.size() <= at) return;
        std::string list = dir == "/" ? std::string("/") + plain_list_name : dir + "/" + plain_list_name;
        for (const list_home &h : out)
            if (h.list == list) return;
        out.push_back({std::move(list), real.substr(at)});
    };
    for (size_t i = 0; i < d->dirs.size(); i++) {
        const std::string &r = d->reals[i];
        if (!r.empty() && is_inside(real, r)) home(r, r == "/" ? 1 : r.size() + 1);
    }
    if (!out.empty()) return out;
    // Reached through another name of a listed directory: the directory on
    // the way up that is one by device and inode is where the file's path
    // in the list starts.
    std::string dir = real;
    while (dir.size() > 1) {
        const size_t slash = dir.rfind('/');
        dir.resize(slash ? slash : 1);
        zend_stat_t st{};
        if (VCWD_STAT(dir.c_str(), &st) != 0) break;
        for (size_t i = 0; i < d->dirs.size(); i++)
            if (d->known[i] && d->devs[i] == st.st_dev && d->inos[i] == st.st_ino)
                home(d->reals[i], dir == "/" ? 1 : dir.size() + 1);
        if (!out.empty()) break;
    }
    return out;
}

std::string open_real_path(int fd) { return fd_real_path(fd); }

void rule_request_begin() noexcept { vouched_request_begin(zq_state().rule); }

void install_rule_guards() {
    per_dir_startup();
    phar_guard_startup();
}

void remove_rule_guards() {
    phar_guard_shutdown();
    per_dir_shutdown();
}

std::string require_encrypted_status() {
    const rule_dirs *d = thread_dirs();
    if (!d || d->dirs.empty()) return "not set";
    std::string out;
    for (const auto &dir : d->dirs) out += (out.empty() ? "" : ":") + dir;
    return out;
}

void rule_release(rule_part &part) noexcept {
    delete part.dirs;
    part.dirs = nullptr;
    delete part.files;
    part.files = nullptr;
    vouched_release(part);
}

}  // namespace zqvault
