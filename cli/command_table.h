// The commands of the tool as one table: each row names a command, sets up
// its CLI11 subcommand and says what runs when it is the one parsed. The
// parser is built from the table and dispatch walks the same table, so a
// command cannot be parsed by one list and run by another; a parsed
// subcommand the table has no handler for is an internal error, never a
// fall-through into some other command.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/output.h"

namespace zqvault::cli {

struct command {
    const char *name;
    const char *what;  // its line in the parent's --help
    // Adds the options and help of the command to its subcommand.
    std::function<void(CLI::App &)> setup;
    // The exit status of a run; given the parsed subcommand, for what only
    // the parser knows (was an option given). Empty for a group.
    std::function<int(const CLI::App &)> run;
    // A group's commands (archive's); exactly one of them is run.
    std::vector<command> group;
};

// "archive ls": the words that name a subcommand below the tool.
inline std::string command_path(const CLI::App *app) {
    std::string path;
    for (const CLI::App *a = app; a && a->get_parent(); a = a->get_parent())
        path = path.empty() ? a->get_name() : a->get_name() + " " + path;
    return path;
}

// Adds every command of the table (and of its groups) under parent, in the
// table's order, which is the order --help lists them in.
inline void add_commands(CLI::App &parent, const std::vector<command> &table) {
    for (const command &c : table) {
        CLI::App *sub = parent.add_subcommand(c.name, c.what);
        if (c.setup) c.setup(*sub);
        add_commands(*sub, c.group);
    }
}

// Runs the handler of the subcommand parsed under parent. The parser
// requires one, so a parsed subcommand that is not in the table, a row
// without a handler or a group with nothing parsed under it is the tool's
// own fault: it is reported as such and nothing runs.
inline int dispatch(const CLI::App &parent, const std::vector<command> &table) {
    const CLI::App *sub = nullptr;
    for (const CLI::App *a : parent.get_subcommands())
        if (a->parsed()) {
            sub = a;
            break;
        }
    if (!sub) {
        const std::string path = command_path(&parent);
        report_error("internal error", "no command was parsed" + (path.empty() ? "" : " under '" + path + "'"));
        return exit_failure;
    }
    for (const command &c : table) {
        if (sub->get_name() != c.name) continue;
        if (!c.group.empty()) return dispatch(*sub, c.group);
        if (c.run) return c.run(*sub);
        break;
    }
    report_error("internal error", "command '" + command_path(sub) + "' has no handler");
    return exit_failure;
}

}  // namespace zqvault::cli
