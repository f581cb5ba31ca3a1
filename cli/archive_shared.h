// What the archive subcommands share: the checks made before a password is
// asked for, the opening of the archive, and how its entries are listed and
// named in messages (cli/archive_*_cmds.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "cli/commands.h"

namespace zqvault::cli {

struct live_entry {
    std::string name;
    uint64_t size;
    int64_t mtime;
    uint64_t offset;
    const zqarc_entry *entry;  // valid while the handle's list is unchanged
};

// "ARCHIVE: entry 'NAME'", both printable, to begin a message about an entry.
std::string entry_what(const std::string &archive, const std::string &name);

// What can be told before a password is asked for (does the file exist, is
// it an archive at all, can it be opened read-write) is checked first, so
// that a user is not prompted for nothing; the store's own reasons name the
// rest. Reports and returns false when the archive would not open.
bool precheck_archive(const std::string &path);

// The archive of the options, opened under the password they lead to; null
// after reporting why not.
archive_ptr open_archive(const archive_options &o);

// The live entries in name order, one per name: the one the store answers
// with (the first in list order).
std::vector<live_entry> live_entries(const zqarc_archive *a);

}  // namespace zqvault::cli
