/*
 * Turns the bytes of a file into a list of zero-terminated passwords and wipes the buffers they
 * pass through. read_password_file opens and checks the file, read_password_lines reads it in
 * 512-byte chunks into password_lines::feed, and end_line hands each finished line to
 * password_list::add. The parser keeps its first failure in status_ and returns it from later
 * calls. finish must follow the last feed, or a last line without "\n" is lost; only then is the
 * list moved out with take.
 */
#include "files/password_file.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "files/regular.h"

namespace zqvault {

password_list::password_list(password_list &&o) noexcept
    : bytes_(std::move(o.bytes_)),
      used_(std::exchange(o.used_, 0)),
      capacity_(std::exchange(o.capacity_, 0)),
      starts_(std::move(o.starts_)) {
    o.starts_.clear();
}

password_list &password_list::operator=(password_list &&o) noexcept {
    if (this != &o) {
        // Wipes the passwords held so far before their block is replaced. Without the
        // self-assignment test above, this would wipe the source as well.
        clear();
        bytes_ = std::move(o.bytes_);
        used_ = std::exchange(o.used_, 0);
        capacity_ = std::exchange(o.capacity_, 0);
        starts_ = std::move(o.starts_);
        // Offsets left here would refer to a block the source no longer owns.
        o.starts_.clear();
    }
    return *this;
}

// Appends the n bytes and a zero, and records the offset where they start; offsets, unlike
// pointers, survive a move to a larger block. p must not point into this list's own block, which
// growing replaces before p is read.
bool password_list::add(const uint8_t *p, size_t n) {
    try {
        // Room for the offset comes first, so that the push_back below cannot throw after the
        // block has changed.
        starts_.reserve(starts_.size() + 1);
    } catch (...) {
        return false;
    }
    // With 250 of 256 bytes used, a 10-byte password needs 261, so the block doubles to 512.
    if (used_ + n + 1 > capacity_) {
        // A new block, the old one wiped: no copy is left in freed memory.
        size_t cap = capacity_ ? capacity_ * 2 : 256;
        while (cap < used_ + n + 1) cap *= 2;
        byte_buffer grown = byte_buffer::allocate(cap);
        if (!grown) return false;
        if (used_) std::memcpy(grown.data(), bytes_.data(), used_);
        bytes_.wipe();
        bytes_ = std::move(grown);
        capacity_ = cap;
    }
    std::memcpy(bytes_.data() + used_, p, n);
    bytes_.data()[used_ + n] = 0;
    starts_.push_back(used_);
    used_ += n + 1;
    return true;
}

void password_list::clear() noexcept {
    // The whole capacity is wiped, not just used_. A plain memset could be dropped by the
    // compiler, as the memory is released right after.
    if (bytes_ && capacity_) OPENSSL_cleanse(bytes_.data(), capacity_);
    bytes_.reset();
    used_ = capacity_ = 0;
    starts_.clear();
}

// A constructor has no result to return, so a failed allocation is kept in status_, where it stops
// feed from storing into the null line_.
password_lines::password_lines() : line_(byte_buffer::allocate(max_password_length + 1)) {
    if (!line_) status_ = status::no_memory;
}

password_lines::~password_lines() {
    if (line_) OPENSSL_cleanse(line_.data(), max_password_length + 1);
}

// Drops one final "\r", adds what remains unless it is empty, and resets the line state whatever
// the outcome. The result is only returned: feed and finish store it in status_. A password of
// 4096 bytes with a "\r" fills all 4097 bytes of the buffer and passes; 4097 bytes without one are
// line_too_long.
password_lines::status password_lines::end_line() {
    if (len_ && line_.data()[len_ - 1] == '\r') len_--;
    status s = status::ok;
    if (len_ > max_password_length) s = status::line_too_long;
    else if (len_ && !list_.add(line_.data(), len_)) s = status::no_memory;
    OPENSSL_cleanse(line_.data(), max_password_length + 1);
    len_ = 0;
    after_zero_ = false;
    return s;
}

password_lines::status password_lines::feed(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n && status_ == status::ok; i++) {
        const uint8_t c = p[i];
        // Tested before after_zero_, because a newline ends the line even when a zero byte has
        // already ended the password.
        if (c == '\n') {
            status_ = end_line();
        } else if (after_zero_) {
            // The rest of the line after a zero byte is not part of the password.
        } else if (c == 0) {
            after_zero_ = true;
        } else if (len_ == max_password_length + 1) {
            // Room for the longest password and a "\r" after it: anything
            // more is too long whatever follows.
            status_ = status::line_too_long;
        } else {
            line_.data()[len_++] = c;
        }
    }
    // A failure on the third line also discards the passwords of the first two, so a partly parsed
    // input never yields a list.
    if (status_ != status::ok) {
        list_.clear();
        if (line_) OPENSSL_cleanse(line_.data(), max_password_length + 1);
        len_ = 0;
    }
    return status_;
}

password_lines::status password_lines::finish() {
    // after_zero_ alone means a last line that began with a zero byte: it adds no password, but
    // its state is reset. A second call finds nothing pending.
    if (status_ == status::ok && (len_ || after_zero_)) status_ = end_line();
    if (status_ != status::ok) list_.clear();
    return status_;
}

namespace {

password_file_result failed(password_file_error e, int err = 0) {
    password_file_result r;
    r.error = e;
    r.err = err;
    return r;
}

}  // namespace

password_read read_password_lines(int fd, password_lines &lines, bool first_only) {
    password_read r;
    uint8_t chunk[512];
    size_t total = 0;
    // first_only is tested between chunks, so a single chunk may already have added several
    // passwords.
    while (r.status == password_lines::status::ok && !(first_only && !lines.passwords().empty())) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // A read error leaves r.status at ok. The caller has to check read_err and too_large
        // before calling finish, or the start of a file would pass for the whole.
        if (n < 0) r.read_err = errno;
        if (n <= 0) break;
        total += static_cast<size_t>(n);
        // Exactly 65536 bytes are accepted; the chunk that goes past them is not parsed.
        if (total > max_password_file_size) {
            r.too_large = true;
            break;
        }
        r.status = lines.feed(chunk, static_cast<size_t>(n));
    }
    OPENSSL_cleanse(chunk, sizeof chunk);
    return r;
}

password_file_result read_password_file(const char *path, password_list &out) {
    out.clear();
    const regular_open opened = open_regular_file(AT_FDCWD, path, O_RDONLY);
    switch (opened.refusal) {
        case regular_refusal::none: break;
        case regular_refusal::cannot_open: return failed(password_file_error::cannot_open, opened.error);
        case regular_refusal::not_regular: return failed(password_file_error::not_regular);
        case regular_refusal::cannot_stat:
        case regular_refusal::replaced:
        case regular_refusal::cannot_block: return failed(password_file_error::read_failed, opened.error);
    }
    const int fd = opened.fd;
    struct fd_closer {
        int fd;
        ~fd_closer() { close(fd); }
    } closer{fd};

    const struct stat &st = opened.st;
    // Mode 0644 passes and 0664 does not: anyone who can write the file can choose its passwords.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return failed(password_file_error::writable_by_others);
    const uid_t reader = geteuid();
    if (st.st_uid != 0 && st.st_uid != reader) {
        password_file_result r = failed(password_file_error::foreign_owner);
        r.owner = static_cast<unsigned long>(st.st_uid);
        r.reader = static_cast<unsigned long>(reader);
        return r;
    }
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > max_password_file_size)
        return failed(password_file_error::too_large);

    password_lines lines;
    // The file may have grown since fstat: the reader counts again.
    const password_read got = read_password_lines(fd, lines, false);
    if (got.too_large) return failed(password_file_error::too_large);
    if (got.read_err) return failed(password_file_error::read_failed, got.read_err);
    password_lines::status s = got.status;
    // finish is called only after a parse without failure; it adds a last line that lacks its
    // "\n".
    if (s == password_lines::status::ok) s = lines.finish();
    if (s == password_lines::status::line_too_long) return failed(password_file_error::line_too_long);
    if (s == password_lines::status::no_memory) return failed(password_file_error::no_memory);
    if (lines.passwords().empty()) return failed(password_file_error::no_passwords);
    // Reached only when every check has passed, so out stays empty, as cleared at the start, on
    // each refusal above.
    out = lines.take();
    return {};
}

std::string password_file_error_text(const password_file_result &r) {
    switch (r.error) {
        case password_file_error::none: return "read";
        case password_file_error::cannot_open: return std::string("cannot open: ") + strerror(r.err);
        case password_file_error::not_regular: return "not a regular file";
        case password_file_error::writable_by_others: return "writable by group or others";
        case password_file_error::foreign_owner:
            return "owned by uid " + std::to_string(r.owner) + ", neither root nor the reading user (uid " +
                   std::to_string(r.reader) + ")";
        case password_file_error::too_large:
            return "larger than " + std::to_string(max_password_file_size) + " bytes";
        case password_file_error::read_failed: return std::string("read failed: ") + strerror(r.err);
        case password_file_error::line_too_long:
            return "a password is longer than " + std::to_string(max_password_length) + " bytes";
        case password_file_error::no_passwords: return "holds no password";
        case password_file_error::no_memory: return "out of memory";
    }
    // Reached only by a value outside the enumerators, each of which has its case above.
    return "refused";
}

}  // namespace zqvault
