// How an inner path (the text after "zqarc://") names an entry or a
// directory of an archive. A stored name is always taken as it is first;
// only when nothing has exactly that name are "." and ".." segments and
// empty segments resolved, as file paths and phar:// resolve them, so that
// code that builds paths from __DIR__ finds its neighbours. A ".." above the
// root names nothing.
//
// Engine-free and allocation-free where a script's path is on its way into
// engine calls: nothing here raises or throws.
#pragma once

#include <cstddef>
#include <string_view>

#include "archive/archive.h"

namespace zqvault {

constexpr size_t not_a_path = static_cast<size_t>(-1);

// Some segment of the path is empty, "." or "..": resolving could change it.
bool has_dot_segments(std::string_view inner) noexcept;

// Writes the resolved path (never longer than the input) to `out` and gives
// its length, or not_a_path when a ".." climbs above the root. `dir_only`
// tells that the path can only name a directory: it ends in "/", "." or "..".
size_t resolve_dots(std::string_view inner, char *out, bool *dir_only) noexcept;

enum class path_kind { none, file, directory };

// What the stat operation reports for an inner path; `file` is set for a
// file.
path_kind lookup_path(const zqarc_archive *a, std::string_view inner, const zqarc_entry **file) noexcept;

// The live entry an inner path opens, or null. A path that can only name a
// directory opens nothing, as on disk.
const zqarc_entry *entry_to_open(const zqarc_archive *a, std::string_view inner) noexcept;

}  // namespace zqvault
