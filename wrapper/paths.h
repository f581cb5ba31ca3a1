// How an inner path (the text after "zqarc://") names an entry or a
// directory of an archive, and how an opened entry's own name is spelled.
//
// An inner path is read in this order:
// 1. "." and "./" are the root, and "./" followed by a name names that
//    name first: these are the forms the wrapper gives to entries at the
//    root (see opened_name_is_below_dot), so they must always lead back to
//    the entry they were given to, whatever else is stored.
// 2. A stored name is taken as it is.
// 3. Only when nothing has exactly that name are "." and ".." segments and
//    empty segments resolved, as file paths and phar:// resolve them, so
//    that code that builds paths from __DIR__ finds its neighbours. A ".."
//    above the root names nothing.
//
// Directories are implied by names: every prefix of a name that a "/"
// follows is a directory, and a directory's listing holds what follows
// that "/" up to the next one. A path with trailing slashes names the
// directory without them, for the stat and the listing alike. So the one
// name "a//b.txt" implies the directory "a" (also reached as "a/" and "a//"),
// which exists but lists nothing: its only child would be the empty name
// between the two slashes, which no listing can hold. The file itself is
// reached by its full name. Stat and opendir look directories up the same
// way (find_directory), so a path that is no file is a directory for one
// exactly when it is for the other.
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

// The directory an inner path names, as the directory test of the stat
// operation finds it: true with `dir` set to its name (empty for the root),
// which views `inner` or `scratch`; `scratch` must have room for
// inner.size() bytes.
bool find_directory(const zqarc_archive *a, std::string_view inner, char *scratch, std::string_view *dir) noexcept;

// The engine keeps an opened entry under "zqarc://" followed by an inner
// path (its __FILE__; what include_once compares), and takes __DIR__ as
// everything before its last "/"-separated part. That path is the entry's
// name itself, or "./" and the name when this is true: for a name without a
// directory part before its last part (whose __DIR__ would otherwise be
// "zqarc:", no longer in the archive), and for a name that reads as one of
// the forms of step 1 ("." and names beginning "./"), which must not stand
// for the name they lead to. Either way the path leads back to that entry
// alone, so no two entries share one.
bool opened_name_is_below_dot(std::string_view name) noexcept;

}  // namespace zqvault
