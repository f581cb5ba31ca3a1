#include "loader/require.h"

#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <memory>
#include <vector>

#include "loader/per_dir.h"
#include "loader/phar_guard.h"

extern "C" {
#include "main/php_ini.h"
#include "main/fopen_wrappers.h"
#include "zend_compile.h"
#include "zend_execute.h"
}

namespace zqvault {

struct require_dirs {
    std::string value;              // as configured, to tell a change
    std::vector<std::string> dirs;  // absolute, lexical, no trailing '/'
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
std::string lexical(const std::string &path) {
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

std::string real_path(const std::string &path) {
    char buf[MAXPATHLEN];
    if (path.empty() || !VCWD_REALPATH(path.c_str(), buf) || buf[0] != '/') return {};
    return lexical(buf);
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

// Equal to dir or below it, by whole components.
bool under(const std::string &path, const std::string &dir) {
    if (path.size() < dir.size() || path.compare(0, dir.size(), dir) != 0) return false;
    return path.size() == dir.size() || dir == "/" || path[dir.size()] == '/';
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
// directory; else the working directory.
std::string found_as_engine_does(const std::string &name, bool search) {
    const bool anchored = name[0] == '/' || starts(name, "./") || starts(name, "../");
    const char *include_path = PG(include_path);
    if (anchored || !search || !include_path || !*include_path) return absolute(name);
    for (const std::string &entry : listed(include_path)) {
        if (is_url(entry)) continue;
        const std::string tried = absolute(entry + "/" + name);
        if (!tried.empty() && exists(tried)) return tried;
    }
    if (zend_is_executing()) {
        if (const zend_string *exec = zend_get_executed_filename_ex()) {
            const std::string script(ZSTR_VAL(exec), ZSTR_LEN(exec));
            const size_t slash = script.rfind('/');
            if (slash != std::string::npos && !is_url(script)) {
                const std::string tried = absolute(script.substr(0, slash) + "/" + name);
                if (!tried.empty() && exists(tried)) return tried;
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
    // include_path) is not the one to show.
    if (out.shown.empty() && exists(path)) out.shown = path;
    out.paths.push_back(path);
    out.reals.push_back(real_path(path));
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

const require_dirs *thread_dirs() { return zq_state().required.dirs; }

}  // namespace

ZEND_INI_MH(on_update_require_encrypted) {
    (void)entry;
    (void)mh_arg1;
    (void)mh_arg2;
    (void)mh_arg3;
    (void)stage;
    require_part &part = zq_state().required;
    const std::string value = new_value ? std::string(ZSTR_VAL(new_value), ZSTR_LEN(new_value)) : std::string();
    if (part.dirs && part.dirs->value == value) return SUCCESS;
    try {
        auto next = std::make_unique<require_dirs>();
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
        delete part.dirs;
        part.dirs = next.release();
    } catch (...) {
        // Out of memory: the old list, never none.
        return FAILURE;
    }
    return SUCCESS;
}

bool require_active() {
    const require_dirs *d = thread_dirs();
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
    if (const zend_string *op = include_operand()) add_name(std::string(ZSTR_VAL(op), ZSTR_LEN(op)), search, n);
    if (handle->filename) add_name(std::string(ZSTR_VAL(handle->filename), ZSTR_LEN(handle->filename)), search, n);
    // What the wrapper says it opened: for phar, the archive's own file
    // behind an alias.
    if (handle->opened_path)
        add_name(std::string(ZSTR_VAL(handle->opened_path), ZSTR_LEN(handle->opened_path)), false, n);
    return n;
}

// The real paths of what is open.
std::vector<std::string> opened_reals(const zend_file_handle *handle, int fd) {
    std::vector<std::string> reals;
    if (fd >= 0) {
        reals.push_back(fd_real_path(fd));
    } else if (handle->opened_path) {
        reals.push_back(real_path(std::string(ZSTR_VAL(handle->opened_path), ZSTR_LEN(handle->opened_path))));
    }
    return reals;
}

// The list's directories, as configured and where they lead now.
std::vector<std::string> dir_forms(const require_dirs &d) {
    std::vector<std::string> forms = d.dirs;
    for (const auto &dir : d.dirs) {
        std::string r = real_path(dir);
        if (!r.empty() && r != dir) forms.push_back(std::move(r));
    }
    return forms;
}

bool any_under(const std::vector<std::string> &paths, const std::vector<std::string> &forms) {
    for (const auto &p : paths)
        for (const auto &dir : forms)
            if (!p.empty() && under(p, dir)) return true;
    return false;
}

}  // namespace

require_verdict judge_required(const zend_file_handle *handle, int fd, bool from_stdin) {
    require_verdict v;
    const require_dirs *d = thread_dirs();
    if (!d || d->dirs.empty()) return v;
    named n = names_of(handle, from_stdin);
    if (!from_stdin && handle->opened_path)
        n.reals.push_back(real_path(std::string(ZSTR_VAL(handle->opened_path), ZSTR_LEN(handle->opened_path))));
    n.reals.push_back(fd_real_path(fd));
    v.shown = !n.shown.empty() ? n.shown : handle->filename ? ZSTR_VAL(handle->filename) : "";
    const std::vector<std::string> forms = dir_forms(*d);
    v.covered = any_under(n.paths, forms) || any_under(n.reals, forms) || per_dir_required(handle, n.searched);
    v.in_archive = v.covered && n.archive;
    return v;
}

bool required_by_name(const zend_file_handle *handle) {
    const require_dirs *d = thread_dirs();
    if (!d || d->dirs.empty()) return false;
    const bool from_stdin = handle->type == ZEND_HANDLE_FP && handle->handle.fp == stdin;
    const named n = names_of(handle, from_stdin);
    const std::vector<std::string> forms = dir_forms(*d);
    return any_under(n.paths, forms) || any_under(n.reals, forms) || per_dir_required(handle, n.searched);
}

bool required_by_real_path(const zend_file_handle *handle, int fd) {
    const require_dirs *d = thread_dirs();
    return d && !d->dirs.empty() && any_under(opened_reals(handle, fd), dir_forms(*d));
}

bool required_path(const std::string &name, bool local) {
    const require_dirs *d = thread_dirs();
    if (!d || d->dirs.empty() || name.empty()) return false;
    named n;
    if (local) {
        const std::string path = absolute(name);
        n.paths.push_back(path);
        n.reals.push_back(real_path(path));
        n.reals.push_back(kernel_real_path(name, false));
    } else {
        add_name(name, false, n);
    }
    const std::vector<std::string> forms = dir_forms(*d);
    return any_under(n.paths, forms) || any_under(n.reals, forms);
}

void install_require_guards() {
    per_dir_startup();
    phar_guard_startup();
}

void remove_require_guards() {
    phar_guard_shutdown();
    per_dir_shutdown();
}

std::string require_encrypted_status() {
    const require_dirs *d = thread_dirs();
    if (!d || d->dirs.empty()) return "not set";
    std::string out;
    for (const auto &dir : d->dirs) out += (out.empty() ? "" : ":") + dir;
    return out;
}

void require_release(require_part &part) noexcept {
    delete part.dirs;
    part.dirs = nullptr;
}

}  // namespace zqvault
