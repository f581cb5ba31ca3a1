#include "cli/password.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "cli/output.h"
#include "loader/file_util.h"

namespace zqvault::cli {

secret::secret() : buf_(byte_buffer::allocate(max_length + 1)) {
    if (buf_) std::memset(buf_.data(), 0, max_length + 1);
}

bool secret::push_back(char c) {
    if (!buf_ || len_ >= max_length) return false;
    buf_.data()[len_++] = static_cast<uint8_t>(c);
    buf_.data()[len_] = 0;
    return true;
}

bool secret::assign(const char *s, size_t n) {
    clear();
    for (size_t i = 0; i < n; i++)
        if (!push_back(s[i])) return false;
    return true;
}

void secret::clear() {
    if (buf_) OPENSSL_cleanse(buf_.data(), max_length + 1);
    len_ = 0;
}

bool secret::equals(const secret &o) const {
    return len_ == o.len_ && CRYPTO_memcmp(c_str(), o.c_str(), len_) == 0;
}

namespace {

// The first line of the file, without its line ending. The codec reads a
// password up to its first zero byte, so a NUL ends it here as well.
bool from_file(const std::string &path, secret &out) {
    byte_buffer bytes = read_whole_file(path.c_str());
    if (!bytes) {
        report_error(printable(path), "cannot read password file: " + errno_text(errno));
        return false;
    }
    const char *p = reinterpret_cast<const char *>(bytes.data());
    size_t n = 0;
    while (n < bytes.size() && p[n] != '\n' && p[n] != '\0') n++;
    if (n > 0 && p[n - 1] == '\r') n--;
    const bool fits = out.assign(p, n);
    bytes.wipe();
    if (!fits) {
        report_error(printable(path), "password is longer than " + std::to_string(secret::max_length) + " bytes");
        return false;
    }
    if (out.empty()) {
        report_error(printable(path), "password file is empty");
        return false;
    }
    return true;
}

// Echo must come back even when the user gives up with Ctrl-C at the prompt.
int tty_fd = -1;
struct termios saved_tty;
volatile sig_atomic_t echo_off = 0;
const int prompt_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

void restore_and_reraise(int sig) {
    if (echo_off) tcsetattr(tty_fd, TCSAFLUSH, &saved_tty);
    signal(sig, SIG_DFL);
    raise(sig);
}

// One line from the terminal with echo off; false on EOF, error or overflow.
bool read_hidden(int fd, const char *prompt, secret &out) {
    out.clear();
    struct sigaction sa {}, old[sizeof prompt_signals / sizeof prompt_signals[0]];
    sa.sa_handler = restore_and_reraise;
    sigemptyset(&sa.sa_mask);
    tty_fd = fd;
    const bool have_tty = tcgetattr(fd, &saved_tty) == 0;
    for (size_t i = 0; i < sizeof prompt_signals / sizeof prompt_signals[0]; i++)
        sigaction(prompt_signals[i], &sa, &old[i]);
    if (have_tty) {
        struct termios t = saved_tty;
        t.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
        t.c_lflag |= ICANON;
        if (tcsetattr(fd, TCSAFLUSH, &t) == 0) echo_off = 1;
    }
    // Only now the prompt: whatever is typed after it cannot be echoed.
    bool ok = false, overflow = false;
    if (write(fd, prompt, strlen(prompt)) >= 0) {
        for (;;) {
            char c;
            const ssize_t r = read(fd, &c, 1);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            if (c == '\n' || c == '\r') {
                ok = true;
                break;
            }
            if (!out.push_back(c)) overflow = true;
            c = 0;
        }
    }

    if (echo_off) tcsetattr(fd, TCSAFLUSH, &saved_tty);
    echo_off = 0;
    for (size_t i = 0; i < sizeof prompt_signals / sizeof prompt_signals[0]; i++)
        sigaction(prompt_signals[i], &old[i], nullptr);
    if (write(fd, "\n", 1) < 0) ok = false;
    if (overflow) ok = false;
    if (!ok) out.clear();
    return ok;
}

bool from_prompt(password_use use, const std::string &for_what, secret &out) {
    const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        report_error("password",
                     "none given: use --password-file FILE or set ZQVAULT_PASSWORD "
                     "(no terminal to ask on)");
        return false;
    }
    const std::string prompt = "Password for " + printable(for_what) + ": ";
    bool ok = read_hidden(fd, prompt.c_str(), out);
    if (ok && out.empty()) {
        report_error("password", "empty password");
        ok = false;
    } else if (!ok) {
        report_error("password", "no password entered");
    } else if (use == password_use::create) {
        secret again;
        if (!read_hidden(fd, "Repeat password: ", again) || !again.equals(out)) {
            report_error("password", "the two passwords do not match");
            out.clear();
            ok = false;
        }
    }
    close(fd);
    return ok;
}

}  // namespace

bool obtain_password(const std::string &password_file, password_use use, const std::string &for_what,
                     secret &out) {
    if (!password_file.empty()) return from_file(password_file, out);
    if (const char *env = getenv("ZQVAULT_PASSWORD"); env && *env) {
        if (!out.assign(env, strlen(env))) {
            report_error("ZQVAULT_PASSWORD",
                         "password is longer than " + std::to_string(secret::max_length) + " bytes");
            return false;
        }
        return true;
    }
    return from_prompt(use, for_what, out);
}

}  // namespace zqvault::cli
