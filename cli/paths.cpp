/*
 * Lists a directory tree depth first, decides by glob which relative paths are wanted, and turns
 * paths into entry names and back into disk paths. The walk and the filter meet in the relative
 * path: the walk builds it with "/" between components, and the filter splits it there again.
 * Cleaning a name and judging it are separate steps, so a cleaned name can still be refused.
 */
#include "cli/paths.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include "cli/output.h"

namespace zqvault::cli {

namespace {

// Expects the result of lstat: with stat a link would show up as its target, and the walk would
// descend into linked directories.
tree_entry::kind_t kind_of(const struct stat &st) {
    if (S_ISDIR(st.st_mode)) return tree_entry::directory;
    if (S_ISREG(st.st_mode)) return tree_entry::file;
    if (S_ISLNK(st.st_mode)) return tree_entry::symlink;
    return tree_entry::other;
}

void walk_dir(const std::string &root, const std::string &rel, std::vector<tree_entry> &out, int &errors) {
    const std::string dir = join_path(root, rel);
    DIR *d = opendir(dir.c_str());
    if (!d) {
        report_error(printable(dir), "cannot read directory: " + errno_text(errno));
        errors++;
        return;
    }
    // The names are collected and the directory closed before any recursion, so a deep tree does
    // not hold one open descriptor per level.
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent *de = readdir(d)) {
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
        names.emplace_back(de->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        tree_entry e;
        e.rel = rel.empty() ? name : rel + "/" + name;
        const std::string full = join_path(root, e.rel);
        // An entry that cannot be examined, for instance one removed since it was listed, is
        // counted and left out; its siblings are still visited.
        if (lstat(full.c_str(), &e.st) != 0) {
            report_error(printable(full), errno_text(errno));
            errors++;
            continue;
        }
        e.kind = kind_of(e.st);
        out.push_back(e);
        // e.rel, not out.back().rel: the recursion grows `out`.
        if (e.kind == tree_entry::directory) walk_dir(root, e.rel, out, errors);
    }
}

std::string_view strip_dot_slash(std::string_view p) {
    while (p.size() >= 2 && p[0] == '.' && p[1] == '/') p.remove_prefix(2);
    return p;
}

}  // namespace

std::vector<tree_entry> walk_tree(const std::string &root, int &errors) {
    std::vector<tree_entry> out;
    walk_dir(root, "", out, errors);
    return out;
}

path_filter::path_filter(std::vector<std::string> include, std::vector<std::string> exclude)
    : include_(include.empty() ? default_include() : std::move(include)), exclude_(std::move(exclude)) {}

// Stands in for an empty include list, so giving no include patterns selects PHP sources, not
// nothing.
const std::vector<std::string> &path_filter::default_include() {
    static const std::vector<std::string> d = {"*.php", "*.phtml", "*.inc"};
    return d;
}

bool path_filter::matches(const std::vector<std::string> &patterns, std::string_view rel) {
    const std::string path(rel);
    for (const std::string &raw : patterns) {
        // The pattern is copied because fnmatch needs a terminating NUL, which a string_view does
        // not promise.
        const std::string pat(strip_dot_slash(raw));
        if (pat.find('/') != std::string::npos) {
            if (fnmatch(pat.c_str(), path.c_str(), 0) == 0) return true;
            continue;
        }
        // Tries each component in turn: for "src/tests/a.php" the pattern "tests" fails on "src"
        // and matches the second part, so everything below that directory matches too.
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
    // An exclude match wins over any include match, whatever the order of the patterns.
    return matches(include_, rel) && !matches(exclude_, rel);
}

std::string unsafe_name_reason(std::string_view name) {
    if (name.empty()) return "empty name";
    if (name.find('\0') != std::string_view::npos) return "name contains a NUL byte";
    if (name.front() == '/') return "absolute name";
    if (name.back() == '/') return "name ends with '/' (not a file)";
    size_t start = 0;
    for (;;) {
        const size_t slash = name.find('/', start);
        const std::string_view part = name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
        // Only a whole component counts: "a/../b" is refused, "a..b" passes.
        if (part == "..") return "name contains '..', which would leave the target directory";
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return "";
}

std::string entry_name_from_path(std::string_view path) {
    std::string out;
    size_t start = 0;
    // Empty parts vanish, so "/./a//b/" becomes "a/b", while "/" or "." gives an empty name. The
    // last part sets start to size + 1, which ends the loop.
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view part = path.substr(start, slash - start);
        if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out.append(part);
        }
        start = slash + 1;
    }
    return out;
}

std::string join_path(std::string_view a, std::string_view b) {
    if (a.empty()) return std::string(b);
    if (b.empty()) return std::string(a);
    std::string out(a);
    if (out.back() != '/') out += '/';
    out.append(b);
    return out;
}

}  // namespace zqvault::cli
