// Archive entry names as the tool makes them from paths and judges them
// before they become paths below a target directory.
#pragma once

#include <string>
#include <string_view>

namespace zqvault::cli {

// Why an archive entry name must not become a path below a target directory,
// or an empty string when it may: empty names, absolute names, ".."
// components, NUL bytes and names ending in "/" are refused.
std::string unsafe_name_reason(std::string_view name);

// A path given on the command line made into an entry name: "/"-separated,
// without leading "/" or "./", "." components or repeated slashes.
// ".." components are kept, so unsafe_name_reason() still refuses them.
std::string entry_name_from_path(std::string_view path);

}  // namespace zqvault::cli
