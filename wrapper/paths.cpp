#include "wrapper/paths.h"

#include <cstring>
#include <string>

namespace zqvault {

namespace {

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
    if (!has_dot_segments(inner)) return false;
    try {
        out->resize(inner.size());
    } catch (...) {
        return false;
    }
    size_t n = resolve_dots(inner, out->data(), dir_only);
    if (n == not_a_path) return false;
    out->resize(n);
    return true;
}

}  // namespace

bool has_dot_segments(std::string_view inner) noexcept {
    bool found = false;
    for_each_segment(inner, [&](std::string_view s) { found = found || is_dot_segment(s); });
    return found;
}

size_t resolve_dots(std::string_view inner, char *out, bool *dir_only) noexcept {
    size_t n = 0;
    bool above_root = false;
    std::string_view last;
    for_each_segment(inner, [&](std::string_view s) {
        last = s;
        if (above_root || s.empty() || s == ".") return;
        if (s == "..") {
            if (n == 0) {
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
    return above_root ? not_a_path : n;
}

path_kind lookup_path(const zqarc_archive *a, std::string_view inner, const zqarc_entry **file) noexcept {
    if ((*file = archive_find_entry(a, inner))) return path_kind::file;
    if (inner.empty() || archive_is_directory(a, inner)) return path_kind::directory;
    std::string r;
    bool dir_only = false;
    if (!resolved_form(inner, &r, &dir_only)) return path_kind::none;
    if (!dir_only && (*file = archive_find_entry(a, r))) return path_kind::file;
    if (r.empty() || archive_is_directory(a, r)) return path_kind::directory;
    return path_kind::none;
}

const zqarc_entry *entry_to_open(const zqarc_archive *a, std::string_view inner) noexcept {
    if (const zqarc_entry *e = archive_find_entry(a, inner)) return e;
    std::string r;
    bool dir_only = false;
    if (!resolved_form(inner, &r, &dir_only) || dir_only) return nullptr;
    return archive_find_entry(a, r);
}

}  // namespace zqvault
