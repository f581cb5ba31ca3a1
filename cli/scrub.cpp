// The tool's usage errors, without the values that were typed.
#include "cli/scrub.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/output.h"

namespace zqvault::cli {

// A password typed as an option would be visible to every user in the
// process list, and CLI11 would echo it back in its "not expected" error.
// Refuse it before parsing, without repeating the value.
bool password_on_argv(int argc, char **argv) {
    for (int i = 1; i < argc; i++) {
        const std::string_view a = argv[i];
        if (a == "--") break;
        if (a == "--password" || a.rfind("--password=", 0) == 0 || a == "--pass" || a.rfind("--pass=", 0) == 0) {
            report_error(std::string(a.substr(0, a.find('='))),
                         "passwords are not accepted on the command line (other users can read it); use "
                         "--password-file FILE, the environment variable ZQVAULT_PASSWORD, or the prompt");
            return true;
        }
        if (a == "--new-password" || a.rfind("--new-password=", 0) == 0) {
            report_error("--new-password", "passwords are not accepted on the command line (other users can read "
                                           "it); use --new-password-file FILE, or the prompt");
            return true;
        }
    }
    return false;
}

namespace {

void collect_command_names(const CLI::App *app, std::vector<std::string> &out) {
    for (const CLI::App *sub : app->get_subcommands({})) {
        out.push_back(sub->get_name());
        collect_command_names(sub, out);
    }
}

bool is_option_word(const std::string &w) { return w.size() > 1 && w[0] == '-'; }

// The option name in "--name=value" or "-xVALUE".
std::string option_name(const std::string &w) {
    if (w.rfind("--", 0) == 0) return w.substr(0, w.find('='));
    return w.substr(0, 2);
}

}  // namespace

// What CLI11 says about a bad command line can quote what was typed ("The
// following arguments were not expected: hunter2 --passwd"), and a value
// typed after a misspelt option may well be a secret. So no value reaches the
// message: unexpected arguments are named only when they are options (by
// their name alone), and every other word of the command line that is not a
// command name is blanked out of the other messages.
std::string value_free_message(const CLI::ParseError &e, const CLI::App &app, int argc, char **argv) {
    if (dynamic_cast<const CLI::ExtrasError *>(&e)) {
        std::string names;
        size_t values = 0, options = 0;
        for (const std::string &w : app.remaining(true)) {
            if (is_option_word(w)) {
                names += (options++ ? ", '" : "'") + option_name(w) + "'";
            } else {
                values++;
            }
        }
        std::string why;
        if (options) why = (options == 1 ? "unknown option " : "unknown options ") + names;
        if (values) {
            why += why.empty() ? "" : " and ";
            why += std::to_string(values) + (options ? " more" : "") +
                   (values == 1 ? " unexpected argument" : " unexpected arguments") + " (not shown)";
        }
        return why.empty() ? "unexpected arguments" : why;
    }
    std::vector<std::string> commands;
    collect_command_names(&app, commands);
    std::string msg = e.what();
    auto boundary = [](char c) { return c == ' ' || c == ',' || c == ':' || c == '=' || c == '[' || c == ']'; };
    for (int i = 1; i < argc; i++) {
        std::string w = argv[i];
        if (is_option_word(w)) {
            const size_t eq = w.find('=');
            if (w.rfind("--", 0) != 0 || eq == std::string::npos) continue;
            w = w.substr(eq + 1);
        } else if (std::find(commands.begin(), commands.end(), w) != commands.end()) {
            continue;
        }
        if (w.empty()) continue;
        for (size_t pos = msg.find(w); pos != std::string::npos; pos = msg.find(w, pos + 1)) {
            const size_t end = pos + w.size();
            if ((pos == 0 || boundary(msg[pos - 1])) && (end == msg.size() || boundary(msg[end]))) {
                msg.replace(pos, w.size(), "(value not shown)");
                pos += 16;
            }
        }
    }
    return msg;
}

}  // namespace zqvault::cli
