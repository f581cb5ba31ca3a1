// zqvault: encrypt PHP sources for deployment and manage encrypted archives.
//
// This file only declares the commands (one table: name, options, handler;
// see command_table.h) and parses arguments (CLI11); each command lives in
// its own file. Exit status: 0 success, 1 failure, 2 usage error.
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/tool_temp.h"
#include "cli/command_table.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/scrub.h"
#include "zqvault_version.h"

using namespace zqvault::cli;

namespace {

constexpr const char *version = ZQVAULT_VERSION;

constexpr const char *password_help =
    "The password is read from --password-file FILE (its first password: empty lines are skipped), else from the environment variable "
    "ZQVAULT_PASSWORD, else asked for on the terminal without echo. It is never taken from the command line.";

// CLI11 takes an empty string from a check as success and any other text as the error, so an empty
// FILE fails while parsing and no command receives one from here. `target` is bound by reference
// and must outlive the parse.
void add_password_file(CLI::App *cmd, std::string &target) {
    cmd->add_option("--password-file", target, "Read the password from the first line of FILE that holds one")
        ->type_name("FILE")
        ->check([](const std::string &v) { return v.empty() ? std::string("must not be empty") : std::string(); });
}

void add_quiet(CLI::App *cmd, bool &target) {
    cmd->add_flag("-q,--quiet", target, "No summary and no progress bar; errors are still reported");
}

// get_subcommands() without a filter lists just the subcommands seen on the command line, so this
// descends from the root through `archive` to `create`, and returns `app` itself when none was
// reached.
const CLI::App *deepest_parsed(const CLI::App *app) {
    for (const CLI::App *sub : app->get_subcommands())
        if (sub->parsed()) return deepest_parsed(sub);
    return app;
}

}  // namespace

int main(int argc, char **argv) {
    if (password_on_argv(argc, argv)) return exit_usage;
    install_temp_cleanup();

    CLI::App app{"Encrypt PHP sources for deployment and manage zqvault encrypted archives.", "zqvault"};
    app.set_version_flag("--version", version, "Print the version (" + std::string(version) + ") and exit");
    app.require_subcommand(1);
    app.footer("Run 'zqvault COMMAND --help' for the options of a command.");

    // What the parser fills in and the handlers read.
    encrypt_options enc;
    std::string jobs = "all";
    inspect_options ins;
    decrypt_options dec;
    verify_options ver;
    keygen_options kg;
    run_options job;
    archive_options arc;

    // Every archive command takes ARCHIVE and a password; those that write
    // or check the whole archive also take -q.
    auto archive_setup = [&](bool quiet, std::function<void(CLI::App &)> more = {}) {
        return [&arc, quiet, more](CLI::App &c) {
            c.add_option("ARCHIVE", arc.archive, "Archive file")->required();
            add_password_file(&c, arc.password_file);
            if (quiet) add_quiet(&c, arc.quiet);
            c.footer(password_help);
            if (more) more(c);
        };
    };
    auto on_archive = [&](int (*handler)(const archive_options &)) {
        return [&arc, handler](const CLI::App &) { return handler(arc); };
    };
    const char *follow_help =
        "Store what a link in a tree points to even when that lies outside the tree (default: such a link "
        "fails the run)";
    const std::string links_help =
        "In a tree, a link to a file inside the tree stores that file's contents under the link's name; a link "
        "leading outside the tree is refused unless --follow-links is given; links to directories are not "
        "entered and dangling links are left out. ";

    const std::vector<command> archive_commands = {
        {"create", "Create a new archive, optionally filled from a directory tree",
         archive_setup(true,
                       [&](CLI::App &c) {
                           c.add_option("DIR", arc.dir,
                                        "Directory whose files become entries, named relative to it with '/'");
                           c.add_flag("--follow-links", arc.follow_links, follow_help);
                           c.footer(std::string("Refuses to overwrite an existing file. The password is asked twice "
                                                "at the prompt. ") +
                                    links_help + password_help);
                       }),
         on_archive(run_archive_create), {}},
        {"add", "Add or replace entries from files or directory trees",
         archive_setup(true,
                       [&](CLI::App &c) {
                           c.add_option("PATH", arc.paths, "Files or directories to add")->required();
                           c.add_option("--as", arc.as_name,
                                        "Entry name for the one PATH (or name prefix for a directory)")
                               ->type_name("NAME");
                           c.add_flag("--follow-links", arc.follow_links, follow_help);
                           c.footer("A PATH named on the command line is followed if it is a link. " + links_help +
                                    password_help);
                       }),
         [&](const CLI::App &c) {
             arc.as_given = c.count("--as") > 0;
             return run_archive_add(arc);
         },
         {}},
        {"ls", "List the entries",
         archive_setup(false,
                       [&](CLI::App &c) {
                           c.add_flag("-l,--long", arc.long_format,
                                      "Also show size, modification time and sealed (stored) size");
                           c.add_flag("--json", arc.json, "Print a JSON array with every field");
                       }),
         on_archive(run_archive_ls), {}},
        {"cat", "Write one entry to standard output",
         archive_setup(false,
                       [&](CLI::App &c) { c.add_option("NAME", arc.names, "Entry name")->required()->expected(1); }),
         on_archive(run_archive_cat), {}},
        {"extract", "Extract entries into a directory",
         archive_setup(true,
                       [&](CLI::App &c) {
                           c.add_option("NAME", arc.names, "Entries to extract (default: all)");
                           c.add_option("-C,--directory", arc.dir, "Target directory (default: the current one)")
                               ->type_name("DIR");
                           c.footer(std::string("Never writes outside DIR: entry names that are absolute, contain "
                                                "'..' or a NUL byte are refused, and links found in DIR are not "
                                                "followed. ") +
                                    password_help);
                       }),
         on_archive(run_archive_extract), {}},
        {"rm", "Delete entries",
         archive_setup(true, [&](CLI::App &c) { c.add_option("NAME", arc.names, "Entries to delete")->required(); }),
         on_archive(run_archive_rm), {}},
        {"compact", "Rewrite the archive with only its live entries, under a new salt", archive_setup(true),
         on_archive(run_archive_compact), {}},
        {"rekey", "Move the archive to a new password: rewritten under a new salt and key",
         archive_setup(true,
                       [&](CLI::App &c) {
                           c.add_option("--new-password-file", arc.new_password_file,
                                        "Read the new password from the first line of FILE")
                               ->type_name("FILE")
                               ->check([](const std::string &v) {
                                   return v.empty() ? std::string("must not be empty") : std::string();
                               });
                           c.footer(std::string("Every live entry is kept; the old password no longer opens the "
                                                "archive, and writers that hold it fail instead of committing. "
                                                "Without --new-password-file the new password is asked twice on "
                                                "the terminal (never taken from ZQVAULT_PASSWORD). ") +
                                    password_help);
                       }),
         on_archive(run_archive_rekey), {}},
        {"verify", "Authenticate every entry; exit status 1 if any fails",
         archive_setup(true, [&](CLI::App &c) { c.add_flag("--json", arc.json, "Print a JSON object"); }),
         on_archive(run_archive_verify), {}},
    };

    const std::vector<command> commands = {
        {"encrypt", "Encrypt the PHP files of a tree into a mirror tree (or in place)",
         [&](CLI::App &c) {
             c.add_option("SRC", enc.src, "Source directory (or a single file)")->required();
             CLI::Option *out_opt =
                 c.add_option("-o,--output", enc.out, "Output directory (or file) to write")->type_name("OUT");
             CLI::Option *in_place = c.add_flag("--in-place", enc.in_place, "Replace the files of SRC, one by one");
             out_opt->excludes(in_place);
             CLI::Option *aes_opt =
                 c.add_flag("--aes", enc.aes, "AES-256-GCM with a password (default: keyless scramble mode)");
             c.add_option("--include", enc.include,
                          "Encrypt files matching GLOB (repeatable; default *.php, *.phtml, *.inc). A GLOB without "
                          "'/' matches a file or directory name anywhere, one with '/' the whole relative path")
                 ->type_name("GLOB")
                 ->expected(1)
                 ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
             c.add_option("--exclude", enc.exclude,
                          "Do not encrypt files matching GLOB (repeatable); they are copied unchanged")
                 ->type_name("GLOB")
                 ->expected(1)
                 ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
             // A flag, so that a bare --keep-header never takes SRC for its GLOB.
             c.add_flag("--keep-header{*}", enc.keep_header,
                        "With --aes: keep the leading comment of every encrypted file (--keep-header=GLOB: of those "
                        "matching GLOB, repeatable, as for --exclude) in plain text, for applications that read a "
                        "PHP file's header comment (WordPress)")
                 ->type_name("GLOB")
                 ->needs(aes_opt);
             c.add_option("-j,--jobs", jobs, "Parallel workers: a number, or 'all' for one per core (default)")
                 ->type_name("N")
                 ->check([](const std::string &v) {
                     if (v == "all") return std::string();
                     try {
                         size_t used = 0;
                         const long n = std::stol(v, &used);
                         if (used == v.size() && n >= 1 && n <= 1024) return std::string();
                     } catch (const std::exception &) {
                     }
                     return std::string("must be a number from 1 to 1024, or 'all'");
                 });
             c.add_flag("-n,--dry-run", enc.dry_run, "Show what would be done; write nothing");
             c.add_flag("--follow-links", enc.follow_links,
                        "Copy what a link in SRC points to when that lies outside the tree, encrypted when the "
                        "link's name is selected (default: such a link fails the run)")
                 ->excludes(in_place);
             add_quiet(&c, enc.quiet);
             add_password_file(&c, enc.password_file);
             c.footer(std::string("Other files are copied unchanged, files that are already encrypted are skipped, "
                                  "permission bits and times are kept and every file is written atomically. A link in "
                                  "SRC that stays inside the tree is copied as a link (an absolute one made relative); "
                                  "one leading outside the tree is refused unless --follow-links is given; dangling "
                                  "links are left out. In place, links are left alone.\n") +
                      password_help);
         },
         [&](const CLI::App &) {
             if (enc.out.empty() && !enc.in_place) {
                 report_error("encrypt", "give -o OUT, or --in-place to replace the files of SRC");
                 return int{exit_usage};
             }
             enc.jobs = jobs == "all" ? 0 : static_cast<unsigned>(std::stoul(jobs));
             return run_encrypt(enc);
         },
         {}},
        {"inspect", "Describe encrypted files and archives (never their contents)",
         [&](CLI::App &c) {
             c.add_option("FILE", ins.files, "Files to describe")->required();
             c.add_flag("--json", ins.json, "Print a JSON array");
         },
         [&](const CLI::App &) { return run_inspect(ins); }, {}},
        {"decrypt", "Decrypt one encrypted file (for recovery and audits)",
         [&](CLI::App &c) {
             c.add_option("FILE", dec.file, "Encrypted file")->required();
             c.add_option("-o,--output", dec.out, "Where to write the plaintext ('-' for standard output)")
                 ->type_name("OUT")
                 ->required();
             add_password_file(&c, dec.password_file);
             c.footer(std::string("Scramble-mode files need no password. ") + password_help);
         },
         [&](const CLI::App &) { return run_decrypt(dec); }, {}},
        {"verify", "Check that every PHP file of a tree is encrypted and opens under a password",
         [&](CLI::App &c) {
             c.add_option("DIR", ver.dir, "The tree (as it will be deployed)")->required();
             c.add_option("--include", ver.include, "Check files matching GLOB (repeatable; as for encrypt)")
                 ->type_name("GLOB")
                 ->expected(1)
                 ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
             c.add_option("--exclude", ver.exclude, "Leave out files matching GLOB (repeatable; as for encrypt)")
                 ->type_name("GLOB")
                 ->expected(1)
                 ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
             c.add_flag("--require-aes", ver.require_aes, "A scramble-mode file fails too");
             c.add_option("--max-size", ver.max_size,
                          "A file whose code would be larger than N bytes (K, M, G: powers of 1024) fails; "
                          "default 128M, PHP's default memory_limit")
                 ->type_name("N")
                 ->transform(CLI::AsSizeValue(false).description(""))
                 ->check(CLI::Range(uint64_t{1}, uint64_t{0xFFFFFFFF}).description(""));
             c.add_flag("--json", ver.json, "Print a JSON object");
             add_quiet(&c, ver.quiet);
             c.add_option("--password-file", ver.password_file,
                          "Try every password of FILE, one a line, as the module's zqvault.password_file")
                 ->type_name("FILE")
                 ->check([](const std::string &v) {
                     return v.empty() ? std::string("must not be empty") : std::string();
                 });
             c.footer("Exit status 1 when a file is not encrypted or does not open (each is named with its "
                      "reason). Without --password-file the password of AES-mode files is taken from "
                      "ZQVAULT_PASSWORD or the prompt.");
         },
         [&](const CLI::App &) { return run_verify(ver); }, {}},
        {"keygen", "Write a new random 256-bit machine key as the one line of a password file",
         [&](CLI::App &c) {
             c.add_option("FILE", kg.file, "The password file to create (mode 0400)")->required();
             c.add_flag("--force", kg.force, "Replace FILE if it is a regular file already");
             add_quiet(&c, kg.quiet);
             c.footer("The key is never printed. Files, trees and archives made under it (--password-file FILE) "
                      "derive their key with one HKDF instead of PBKDF2, and record that; the module's "
                      "zqvault.password_file takes the file as it is, also beside the lines of passwords. Exit "
                      "status 1 when FILE exists (without --force), is not a regular file, or cannot be written.");
         },
         [&](const CLI::App &) { return run_keygen(kg); }, {}},
        {"run", "Run COMMAND as USER, handing the passwords to the PHP processes it starts",
         [&](CLI::App &c) {
             c.add_option("--user", job.user, "The user the job runs as (its groups, its HOME, USER, LOGNAME, SHELL)")
                 ->type_name("USER")
                 ->required();
             c.add_option("--password-file", job.password_file,
                          "Hand every password of FILE, one a line, checked as the module checks "
                          "zqvault.password_file")
                 ->type_name("FILE")
                 ->check([](const std::string &v) {
                     return v.empty() ? std::string("must not be empty") : std::string();
                 });
             c.add_option("COMMAND", job.command, "The command and its arguments, after --")->required();
             c.footer("Started as root. Every password of FILE (every line, as the module's zqvault.password_file) "
                      "goes to each PHP of the job through an inherited socket that the module reads once at "
                      "start-up and closes before the first script runs; nothing of them is in the job's "
                      "environment, command line or files. Exit status: the job's (ended by a signal, the tool ends "
                      "by the same one), 1 when it could not start or no PHP of it took the passwords, 2 for a usage "
                      "error. Without --password-file the one password is taken from ZQVAULT_PASSWORD or asked for "
                      "on the terminal.");
         },
         [&](const CLI::App &) { return run_job(job); }, {}},
        {"archive", "Create and manage encrypted archives",
         [&](CLI::App &c) {
             c.require_subcommand(1);
             c.footer(password_help);
         },
         {}, archive_commands},
    };
    add_commands(app, commands);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e) == 0 ? exit_ok : exit_usage;
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e) == 0 ? exit_ok : exit_usage;
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e) == 0 ? exit_ok : exit_usage;
    } catch (const CLI::ParseError &e) {
        const CLI::App *where = deepest_parsed(&app);
        const std::string path = command_path(where);
        // CLI11 only says a subcommand is missing; name what was typed instead.
        std::string why = value_free_message(e, app, argc, argv);
        const std::vector<std::string> rest = app.remaining(true);
        if (!where->get_subcommands({}).empty() && !rest.empty() && rest.front()[0] != '-')
            why = "unknown command '" + rest.front() + "'";
        report_error(path.empty() ? "usage" : path, why);
        fprintf(stderr, "Run 'zqvault%s%s --help' for usage.\n", path.empty() ? "" : " ", path.c_str());
        return exit_usage;
    }

    return dispatch(app, commands);
}
