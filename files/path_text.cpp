/*
 * Splits and joins paths as plain strings around a slash, and resolves a path whose end may not
 * exist yet by peeling components off it until realpath() succeeds.
 */
#include "files/path_text.h"

#include <cstdlib>

namespace zqvault {

std::string directory_of(const std::string &path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string leaf_of(const std::string &path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name at the top gives "" here, not the "." of directory_of(), so join_path() of this and
// leaf_of() gives the bare name back unchanged.
std::string parent_of(const std::string &rel) {
    const size_t slash = rel.find_last_of('/');
    return slash == std::string::npos ? "" : rel.substr(0, slash);
}

std::string join_path(std::string_view a, std::string_view b) {
    if (a.empty()) return std::string(b);
    if (b.empty()) return std::string(a);
    std::string out(a);
    if (out.back() != '/') out += '/';
    out.append(b);
    return out;
}

std::string canonical_maybe_missing(const std::string &path) {
    std::string head = path.empty() ? "." : path;
    std::string tail;
    for (;;) {
        if (char *real = realpath(head.c_str(), nullptr)) {
            std::string out(real);
            free(real);
            return tail.empty() ? out : join_path(out, tail);
        }
        // If only /a exists, /a/b/c moves c and then b from head to tail, and the result is the
        // real path of /a with b/c appended.
        const size_t slash = head.find_last_of('/');
        const std::string last = slash == std::string::npos ? head : head.substr(slash + 1);
        tail = tail.empty() ? last : join_path(last, tail);
        if (slash == std::string::npos) head = ".";
        else if (slash == 0) head = "/";
        else head = head.substr(0, slash);
    }
}

}  // namespace zqvault
