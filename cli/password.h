// Where the tool gets a password from, and the buffer that holds it.
//
// Never from argv: any user of the machine can read another process's
// command line. The sources, in order: --password-file FILE (its first
// password, read as the module reads zqvault.password_file: empty lines
// skipped, a "\r" before the line end dropped; a pipe or /dev/stdin works
// too, it is read without seeking and without a stdio buffer),
// the environment variable ZQVAULT_PASSWORD, an interactive prompt on the
// controlling terminal with echo off (asked twice when the password is about
// to protect something new, so a typo cannot lock the user out).
#pragma once

#include <cstddef>
#include <string>

#include "codec/buffer.h"
#include "files/password_file.h"

namespace zqvault::cli {

// A NUL-terminated password in a fixed heap buffer that is never reallocated
// (so no stray copies are left behind) and is wiped when destroyed.
class secret {
public:
    static constexpr size_t max_length = max_password_length;

    secret();
    ~secret() { clear(); }
    secret(const secret &) = delete;
    secret &operator=(const secret &) = delete;

    const char *c_str() const { return buf_ ? reinterpret_cast<const char *>(buf_.data()) : ""; }
    size_t size() const { return len_; }
    bool empty() const { return len_ == 0; }
    // False when the byte does not fit.
    bool push_back(char c);
    void pop_back();
    bool assign(const char *s, size_t n);
    void clear();
    bool equals(const secret &o) const;

private:
    byte_buffer buf_;
    size_t len_ = 0;
};

enum class password_use {
    open,    // decrypting or opening something that exists
    create,  // protecting something new: the prompt asks twice
};

// Fills `out` from the first source that is present. `for_what` names the
// file in the prompt. On failure reports "zqvault: password: <why>" (or names
// the password file) and returns false.
bool obtain_password(const std::string &password_file, password_use use, const std::string &for_what,
                     secret &out);

// A password that is to replace the one `for_what` has now: the first line
// of `password_file` (read as --password-file is), or without one the
// terminal's answer, asked twice. Never from ZQVAULT_PASSWORD, which holds
// the current password. On failure reports and returns false.
bool obtain_new_password(const std::string &password_file, const std::string &for_what, secret &out);

// A prompt could be shown: the process has a controlling terminal.
bool have_terminal();

// Every password of the file, in its order (for commands that accept any of
// them). On failure reports and returns false.
bool read_password_file_lines(const std::string &path, password_list &out);

}  // namespace zqvault::cli
