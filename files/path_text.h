// Paths as text: their parts, joined and compared by whole components.
// Nothing here looks at the file system except canonical_maybe_missing(),
// which says so. Entry names inside an archive are not paths on disk and
// have rules of their own (archive/, wrapper/paths.h).
#pragma once

#include <string>
#include <string_view>

namespace zqvault {

// The directory that holds the file a path names, as a path to open ("."
// for a bare name, "/" for a file at the root), and the path's last
// component (the whole path when it has no "/").
std::string directory_of(const std::string &path);
std::string leaf_of(const std::string &path);

// The directory part of a relative "/"-separated name ("" at the top). Its
// last component is leaf_of(), and the directory to open for a path as the
// user typed it directory_of().
std::string parent_of(const std::string &rel);

// a + "/" + b, without doubling a slash; either may be empty.
std::string join_path(std::string_view a, std::string_view b);

// Whether `path` is `dir` or lies below it, by whole components: "/a/bc"
// is not inside "/a/b", everything is inside "/". Both are taken as they
// are, so both must be canonical (no "..", no doubled or trailing slash, as
// realpath() or a lexical resolution leaves them) for the answer to be the
// file system's. Runs on every include under zqvault.require_encrypted.
inline bool is_inside(std::string_view path, std::string_view dir) {
    if (path.size() < dir.size() || path.compare(0, dir.size(), dir) != 0) return false;
    return path.size() == dir.size() || dir == "/" || path[dir.size()] == '/';
}

// The canonical absolute form of a path that may not exist yet: the longest
// existing ancestor resolved by realpath, the rest appended as given.
std::string canonical_maybe_missing(const std::string &path);

}  // namespace zqvault
