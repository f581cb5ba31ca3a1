// Keeping what was typed on the command line out of the tool's usage
// errors: a value there may be a password, and a usage error goes to
// stderr, into logs and terminals that others read.
#pragma once

#include <string>

namespace CLI {
class App;
class ParseError;
}  // namespace CLI

namespace zqvault::cli {

// Refuses (reported on stderr, true) a password given as an option, before
// the arguments are parsed, without repeating the value.
bool password_on_argv(int argc, char **argv);

// CLI11's complaint about the command line `argv`, parsed by `app`, with no
// value that was typed in it: unexpected options are named by their name
// alone, other unexpected words only counted, and every word that is not a
// command name is blanked out of the other messages.
std::string value_free_message(const CLI::ParseError &e, const CLI::App &app, int argc, char **argv);

}  // namespace zqvault::cli
