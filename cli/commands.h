// The commands of the zqvault tool, one function each, called from their
// row of the command table in main.cpp once the arguments are parsed. Each
// returns the process exit status and has already reported every failure on
// stderr.
#pragma once

#include <string>
#include <vector>

namespace zqvault::cli {

struct encrypt_options {
    std::string src;
    std::string out;  // empty with in_place
    bool in_place = false;
    bool aes = false;
    std::vector<std::string> include;  // empty: the default PHP patterns
    std::vector<std::string> exclude;
    // AES files of these (GLOB rules of --exclude; "*": all) keep their
    // leading comment in plain text.
    std::vector<std::string> keep_header;
    unsigned jobs = 0;  // 0: one per core
    bool dry_run = false;
    bool quiet = false;
    bool follow_links = false;  // copy what links out of the tree point to
    std::string password_file;
};
int run_encrypt(const encrypt_options &o);

struct inspect_options {
    std::vector<std::string> files;
    bool json = false;
};
int run_inspect(const inspect_options &o);

struct decrypt_options {
    std::string file;
    std::string out;  // "-": stdout
    std::string password_file;
};
int run_decrypt(const decrypt_options &o);

// How much plaintext verify lets one file inflate to, unless --max-size says
// otherwise: PHP's default memory_limit, which is what bounds the module's
// plaintext of one file on a server that keeps the default.
constexpr uint64_t verify_default_max_size = uint64_t{128} << 20;

struct verify_options {
    std::string dir;
    uint64_t max_size = verify_default_max_size;
    std::vector<std::string> include;  // empty: encrypt's default PHP patterns
    std::vector<std::string> exclude;
    bool require_aes = false;
    bool json = false;
    bool quiet = false;
    std::string password_file;
};
int run_verify(const verify_options &o);

struct keygen_options {
    std::string file;
    bool force = false;  // replace an existing regular file
    bool quiet = false;
};
int run_keygen(const keygen_options &o);
// zqvault run (run_cmds.cpp): COMMAND as USER, the passwords handed to its
// PHP processes.
struct run_options {
    std::string user;
    std::string password_file;
    std::vector<std::string> command;
};
int run_job(const run_options &o);

// Options shared by the archive subcommands; each uses what applies to it.
struct archive_options {
    std::string archive;
    std::string source_dir;          // create: the tree whose files become the entries (none: empty)
    std::string target_dir;          // extract: where the entries are written (none: the current one)
    std::vector<std::string> paths;  // add
    std::vector<std::string> names;  // cat (one), extract, rm
    std::string as_name;
    bool as_given = false;
    bool follow_links = false;  // create, add: store what links out of a tree point to
    bool long_format = false;
    bool json = false;
    bool quiet = false;
    std::string password_file;
    std::string new_password_file;  // rekey
};
int run_archive_create(const archive_options &o);
int run_archive_add(const archive_options &o);
int run_archive_ls(const archive_options &o);
int run_archive_cat(const archive_options &o);
int run_archive_extract(const archive_options &o);
int run_archive_rm(const archive_options &o);
int run_archive_compact(const archive_options &o);
int run_archive_verify(const archive_options &o);
int run_archive_rekey(const archive_options &o);

}  // namespace zqvault::cli
