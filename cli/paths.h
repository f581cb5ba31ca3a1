// Walking a source tree, choosing files by glob, and judging archive entry
// names before they become paths on disk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

namespace zqvault::cli {

struct tree_entry {
    enum kind_t { directory, file, symlink, other };
    std::string rel;  // relative to the root, "/"-separated, no leading "./"
    kind_t kind;
    struct stat st;   // lstat of the entry
};

// Every entry below root (the root itself not included), parents before
// children, siblings in byte order of their names, so runs are reproducible.
// Symbolic links are reported, never followed. Unreadable directories are
// reported through report_error and counted in `errors`; the walk goes on.
std::vector<tree_entry> walk_tree(const std::string &root, int &errors);

// Include/exclude selection. A pattern without "/" is matched (fnmatch) against
// the file name and against every directory name on the way to it, so
// "*.php" picks PHP files anywhere and "tests" a whole directory. A pattern
// with "/" is matched against the whole relative path, where "*" also
// crosses "/" ("vendor/*" is everything under vendor). A leading "./" is
// ignored.
class path_filter {
public:
    path_filter(std::vector<std::string> include, std::vector<std::string> exclude);
    bool selected(std::string_view rel) const;

    static const std::vector<std::string> &default_include();

private:
    static bool matches(const std::vector<std::string> &patterns, std::string_view rel);
    std::vector<std::string> include_, exclude_;
};

// Why an archive entry name must not become a path below a target directory,
// or an empty string when it may: empty names, absolute names, ".."
// components, NUL bytes and names ending in "/" are refused.
std::string unsafe_name_reason(std::string_view name);

// A path given on the command line made into an entry name: "/"-separated,
// without leading "/" or "./", "." components or repeated slashes.
// ".." components are kept, so unsafe_name_reason() still refuses them.
std::string entry_name_from_path(std::string_view path);

// a + "/" + b, without doubling a slash; either may be empty.
std::string join_path(std::string_view a, std::string_view b);

}  // namespace zqvault::cli
