// A file of passwords, one a line, as the module's zqvault.password_file and
// the tool's --password-file read it: one parser for both, so that one file
// means the same passwords to the server and to the tool. Engine-free; the
// parser works on memory, read_password_file opens and reads the file.
//
// The format: a line ends at "\n" (the last one may lack it). A password is
// the line's bytes up to its first zero byte (as every password is read),
// without one "\r" that ends them (a file written on Windows). A line whose
// password is empty is skipped. No other byte is special: spaces, tabs and
// '#' belong to the password.
//
// Every byte of the file that passes through here is wiped before its memory
// is released, and the passwords live in one block that is wiped when the
// list is cleared or destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/buffer.h"

namespace zqvault {

// The longest password a line may hold (the tool's own limit too).
constexpr size_t max_password_length = 4096;
// A password file larger than this is not read: it cannot be one.
constexpr size_t max_password_file_size = 65536;

// The passwords of a file, in the file's order, each zero-terminated.
class password_list {
public:
    password_list() = default;
    password_list(const password_list &) = delete;
    password_list &operator=(const password_list &) = delete;
    password_list(password_list &&o) noexcept;
    password_list &operator=(password_list &&o) noexcept;
    ~password_list() { clear(); }

    size_t size() const noexcept { return starts_.size(); }
    bool empty() const noexcept { return starts_.empty(); }
    const char *operator[](size_t i) const noexcept {
        return reinterpret_cast<const char *>(bytes_.data()) + starts_[i];
    }
    // False when memory runs out (the list is left as it was).
    bool add(const uint8_t *p, size_t n);
    void clear() noexcept;

private:
    byte_buffer bytes_;  // capacity_ bytes, used_ of them in use
    size_t used_ = 0;
    size_t capacity_ = 0;
    std::vector<size_t> starts_;
};

// Reads the format above from bytes that come in pieces (a pipe, a file).
class password_lines {
public:
    enum class status { ok, line_too_long, no_memory };

    password_lines();
    ~password_lines();
    password_lines(const password_lines &) = delete;
    password_lines &operator=(const password_lines &) = delete;

    // Takes the next bytes; complete lines go to passwords(). A failure is
    // kept: later calls do nothing and return it again.
    status feed(const uint8_t *p, size_t n);
    // The end of the input ends the last line.
    status finish();
    const password_list &passwords() const noexcept { return list_; }
    password_list take() noexcept { return std::move(list_); }

private:
    status end_line();

    byte_buffer line_;  // the current line's password bytes so far (one more for a "\r")
    size_t len_ = 0;
    bool after_zero_ = false;
    status status_ = status::ok;
    password_list list_;
};

// Why a password file given to the module is not used. The checks look at
// the file that was opened (its descriptor), not at the path: the path may be
// a link, as mounted secrets often are.
enum class password_file_error {
    none,
    cannot_open,         // open() failed; `err` holds its errno
    not_regular,         // a directory, FIFO, device or socket
    writable_by_others,  // group or other may write it
    foreign_owner,       // owned neither by root nor by the reading user
    too_large,           // more than max_password_file_size bytes
    read_failed,         // read() failed; `err` holds its errno
    line_too_long,       // a password longer than max_password_length
    no_passwords,        // nothing but empty lines
    no_memory,
};

struct password_file_result {
    password_file_error error = password_file_error::none;
    int err = 0;                // errno, for cannot_open and read_failed
    unsigned long owner = 0;    // the file's owner, for foreign_owner
    unsigned long reader = 0;   // the reading process's effective user
};

// Reads an open descriptor through `lines` until its end, a read error, more
// than max_password_file_size bytes, a parse failure, or (first_only) a
// first complete password: with plain read(), since a pipe cannot seek and a
// stdio buffer would be freed with passwords in it, a small chunk at a time,
// wiped afterwards. lines.finish() is left to the caller.
struct password_read {
    password_lines::status status = password_lines::status::ok;
    int read_err = 0;        // errno of a failed read
    bool too_large = false;  // more bytes came than a password file may hold
};
password_read read_password_lines(int fd, password_lines &lines, bool first_only);

// Opens the file as files/regular.h does (without blocking on a FIFO and
// without becoming its controlling terminal), checks what was opened, and
// reads its passwords into `out`. `out` is empty unless the result is none.
password_file_result read_password_file(const char *path, password_list &out);

// A short English text for the reason ("writable by group or others", ...).
std::string password_file_error_text(const password_file_result &r);

}  // namespace zqvault
