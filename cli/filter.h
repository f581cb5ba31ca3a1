// Which files of a tree a command takes: the --include and --exclude
// patterns.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zqvault::cli {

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

}  // namespace zqvault::cli
