/*
 * Decides which file or directory of the archive a path names. The three lookups share one order:
 * a leading "./" is taken off and the remainder tried, then the path exactly as written, and last
 * the path with its ".", ".." and empty segments resolved. A stored name therefore wins over what
 * resolving would give. Directories are matched with trailing slashes dropped, and the root is the
 * empty name. Where a lookup needs memory of its own and gets none, the path counts as not found.
 */
#include "wrapper/paths.h"

#include <cstring>
#include <string>

namespace zqvault {

namespace {

// An empty segment comes from "a//b", from a trailing "/" or from an empty path.
bool is_dot_segment(std::string_view s) { return s.empty() || s == "." || s == ".."; }

// Calls f on every segment between the "/" separators, empty ones included.
template <class F>
void for_each_segment(std::string_view p, F f) {
    size_t start = 0;
    for (;;) {
        size_t slash = p.find('/', start);
        f(p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return;
        start = slash + 1;
    }
}

// Resolves into a string. False when nothing could change, when the path
// climbs above the root, or when memory runs out.
bool resolved_form(std::string_view inner, std::string *out, bool *dir_only) noexcept {
    // The callers have already tried the path as written, so without such segments there is no new
    // name to look up.
    if (!has_dot_segments(inner)) return false;
    try {
        // Resolving never lengthens a path, so its own size is room enough. resize can throw, and
        // an exception leaving a noexcept function would end the process.
        out->resize(inner.size());
    } catch (...) {
        return false;
    }
    size_t n = resolve_dots(inner, out->data(), dir_only);
    if (n == not_a_path) return false;
    out->resize(n);
    return true;
}

enum class dot_form { none, root, below };

// Step 1 of reading a path: "." and "./" are the root; "./" and more names
// what follows it (`rest`) first.
dot_form root_form(std::string_view inner, std::string_view *rest) {
    if (inner == "." || inner == "./") return dot_form::root;
    if (inner.size() > 2 && inner[0] == '.' && inner[1] == '/') {
        *rest = inner.substr(2);
        return dot_form::below;
    }
    return dot_form::none;
}

// The root, or a directory implied by a stored name, that `p` names once
// its trailing slashes are dropped.
bool stored_directory(const zqarc_archive *a, std::string_view p, std::string_view *dir) {
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    // An empty name is the root and is not looked up: "/" and "///" arrive here empty and pass.
    // The view handed back points into the caller's string.
    if (!p.empty() && !archive_is_directory(a, p)) return false;
    *dir = p;
    return true;
}

}  // namespace

bool has_dot_segments(std::string_view inner) noexcept {
    bool found = false;
    for_each_segment(inner, [&](std::string_view s) { found = found || is_dot_segment(s); });
    return found;
}

// Uses out as a stack of segments, with n as its length. "a/./b/../c" gives "a", skips ".", grows
// to "a/b", falls back to "a" and ends as "a/c" with n = 3. out needs room for inner.size() bytes
// and gets no terminator.
size_t resolve_dots(std::string_view inner, char *out, bool *dir_only) noexcept {
    size_t n = 0;
    bool above_root = false;
    std::string_view last;
    for_each_segment(inner, [&](std::string_view s) {
        // Recorded before the early returns, because a final ".", ".." or empty segment adds
        // nothing to out and yet decides dir_only.
        last = s;
        if (above_root || s.empty() || s == ".") return;
        if (s == "..") {
            if (n == 0) {
                // Final once set: in "a/../../b" the second ".." finds n = 0, and the "b" after it
                // cannot bring the path back.
                above_root = true;
                return;
            }
            while (n > 0 && out[n - 1] != '/') n--;
            if (n > 0) n--;  // the "/" before the dropped segment
            return;
        }
        if (n > 0) out[n++] = '/';
        memmove(out + n, s.data(), s.size());
        n += s.size();
    });
    *dir_only = is_dot_segment(last);
    // A length of 0 is a valid result, the root, so climbing above it needs a value of its own.
    return above_root ? not_a_path : n;
}

// Read *file only when the result is path_kind::file; the root, for one, returns without writing
// it.
path_kind lookup_path(const zqarc_archive *a, std::string_view inner, const zqarc_entry **file) noexcept {
    std::string_view rest, dir;
    switch (root_form(inner, &rest)) {
        case dot_form::root: return path_kind::directory;
        case dot_form::below:
            if ((*file = archive_find_entry(a, rest))) return path_kind::file;
            if (stored_directory(a, rest, &dir)) return path_kind::directory;
            break;
        case dot_form::none: break;
    }
    if ((*file = archive_find_entry(a, inner))) return path_kind::file;
    if (stored_directory(a, inner, &dir)) return path_kind::directory;
    std::string r;
    bool dir_only = false;
    if (!resolved_form(inner, &r, &dir_only)) return path_kind::none;
    // With "a/b/" the resolved name is "a/b", but the trailing slash asks for a directory, so a
    // file stored as "a/b" does not match.
    if (!dir_only && (*file = archive_find_entry(a, r))) return path_kind::file;
    if (r.empty() || archive_is_directory(a, r)) return path_kind::directory;
    return path_kind::none;
}

// Takes the steps of lookup_path without its directory checks, so a match on a directory does not
// end the search.
const zqarc_entry *entry_to_open(const zqarc_archive *a, std::string_view inner) noexcept {
    std::string_view rest;
    switch (root_form(inner, &rest)) {
        case dot_form::root: return nullptr;
        case dot_form::below:
            if (const zqarc_entry *e = archive_find_entry(a, rest)) return e;
            break;
        case dot_form::none: break;
    }
    if (const zqarc_entry *e = archive_find_entry(a, inner)) return e;
    std::string r;
    bool dir_only = false;
    if (!resolved_form(inner, &r, &dir_only) || dir_only) return nullptr;
    return archive_find_entry(a, r);
}

// scratch must hold inner.size() bytes. *dir can point into scratch or into inner, so both must
// stay alive while it is used; it is written only on success.
bool find_directory(const zqarc_archive *a, std::string_view inner, char *scratch, std::string_view *dir) noexcept {
    std::string_view rest;
    switch (root_form(inner, &rest)) {
        case dot_form::root: *dir = {}; return true;
        case dot_form::below:
            if (stored_directory(a, rest, dir)) return true;
            break;
        case dot_form::none: break;
    }
    if (stored_directory(a, inner, dir)) return true;
    if (!has_dot_segments(inner)) return false;
    bool dir_only = false;
    const size_t n = resolve_dots(inner, scratch, &dir_only);
    if (n == not_a_path) return false;
    const std::string_view r(scratch, n);
    if (!r.empty() && !archive_is_directory(a, r)) return false;
    *dir = r;
    return true;
}

// True when nothing but slashes stands before the last part: "x", "x/" and "/x" pass, "a/x" does
// not. A leading "./" passes whatever follows, so "./a/x" does too.
bool opened_name_is_below_dot(std::string_view name) noexcept {
    if (name == "." || name.substr(0, 2) == "./") return true;
    const size_t last = name.find_last_not_of('/');  // the last part ends here
    if (last == std::string_view::npos) return true;
    const size_t slash = name.find_last_of('/', last);
    // No "/" before the last part, or only slashes before it.
    return slash == std::string_view::npos || name.find_last_not_of('/', slash) == std::string_view::npos;
}

}  // namespace zqvault
