// The tool's command table: a parsed command runs its own handler and no
// other, and a parsed subcommand the table cannot dispatch is an internal
// error that runs nothing (it once fell through to the archive group's last
// command).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/command_table.h"

using namespace zqvault::cli;

namespace {

struct outcome {
    int status;
    std::vector<std::string> ran;  // the handlers that ran, in order
    std::string err;               // what was printed on stderr
};

// Builds a parser from a table shaped like the tool's (plain commands, then
// a group whose last row is a writer), parses args and dispatches.
outcome parse_and_dispatch(std::vector<std::string> args) {
    outcome out{-1, {}, {}};
    std::string value;
    auto handler = [&out, &value](const char *name, int status) {
        return [&out, &value, name, status](const CLI::App &) {
            out.ran.push_back(name + (value.empty() ? "" : "=" + value));
            return status;
        };
    };
    const std::vector<command> group = {
        {"read", "reads", [&](CLI::App &c) { c.add_option("NAME", value); }, handler("group read", 21), {}},
        {"nohandler", "a row whose handler was forgotten", {}, {}, {}},
        {"write", "the group's last row", {}, handler("group write", 22), {}},
    };
    const std::vector<command> table = {
        {"one", "first", [&](CLI::App &c) { c.add_option("--value", value); }, handler("one", 11), {}},
        {"two", "second", {}, handler("two", 12), {}},
        {"group", "a group",
         [&](CLI::App &c) {
             c.require_subcommand(1);
             // Added around the table: parsed, but nothing dispatches it.
             c.add_subcommand("stray", "not in the table");
         },
         {}, group},
    };
    CLI::App app{"test", "zqvault"};
    app.require_subcommand(1);
    add_commands(app, table);
    app.add_subcommand("stray", "not in the table");

    args.insert(args.begin(), "zqvault");
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    app.parse(static_cast<int>(argv.size()), argv.data());

    testing::internal::CaptureStderr();
    out.status = dispatch(app, table);
    out.err = testing::internal::GetCapturedStderr();
    return out;
}

TEST(CommandTable, ParsedCommandRunsItsOwnHandlerOnly) {
    struct {
        std::vector<std::string> args;
        int status;
        std::string ran;
    } cases[] = {
        {{"one", "--value", "x"}, 11, "one=x"},
        {{"two"}, 12, "two"},
        {{"group", "read", "n"}, 21, "group read=n"},
        {{"group", "write"}, 22, "group write"},
    };
    for (const auto &c : cases) {
        const outcome out = parse_and_dispatch(c.args);
        EXPECT_EQ(out.status, c.status) << c.ran;
        EXPECT_EQ(out.ran, std::vector<std::string>{c.ran});
        EXPECT_EQ(out.err, "");
    }
}

TEST(CommandTable, UndispatchedCommandIsInternalErrorAndRunsNothing) {
    struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        // Parsed, but no row of the group names it.
        {{"group", "stray"}, "zqvault: internal error: command 'group stray' has no handler\n"},
        // A row without a handler, placed before the group's last row.
        {{"group", "nohandler"}, "zqvault: internal error: command 'group nohandler' has no handler\n"},
        // The same at the top level.
        {{"stray"}, "zqvault: internal error: command 'stray' has no handler\n"},
    };
    for (const auto &c : cases) {
        const outcome out = parse_and_dispatch(c.args);
        EXPECT_EQ(out.status, exit_failure) << c.err;
        EXPECT_EQ(out.ran, std::vector<std::string>{}) << c.err;
        EXPECT_EQ(out.err, c.err);
    }
}

}  // namespace
