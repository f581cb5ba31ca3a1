#include "cli/filter.h"

#include <fnmatch.h>

namespace zqvault::cli {

namespace {

std::string_view strip_dot_slash(std::string_view p) {
    while (p.size() >= 2 && p[0] == '.' && p[1] == '/') p.remove_prefix(2);
    return p;
}

}  // namespace

path_filter::path_filter(std::vector<std::string> include, std::vector<std::string> exclude)
    : include_(include.empty() ? default_include() : std::move(include)), exclude_(std::move(exclude)) {}

const std::vector<std::string> &path_filter::default_include() {
    static const std::vector<std::string> d = {"*.php", "*.phtml", "*.inc"};
    return d;
}

bool path_filter::matches(const std::vector<std::string> &patterns, std::string_view rel) {
    const std::string path(rel);
    for (const std::string &raw : patterns) {
        const std::string pat(strip_dot_slash(raw));
        if (pat.find('/') != std::string::npos) {
            if (fnmatch(pat.c_str(), path.c_str(), 0) == 0) return true;
            continue;
        }
        size_t start = 0;
        for (;;) {
            const size_t slash = path.find('/', start);
            const std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            if (fnmatch(pat.c_str(), part.c_str(), 0) == 0) return true;
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
    }
    return false;
}

bool path_filter::selected(std::string_view rel) const {
    return matches(include_, rel) && !matches(exclude_, rel);
}

}  // namespace zqvault::cli
