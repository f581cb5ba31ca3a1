#include "cli/password.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "cli/output.h"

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

void secret::pop_back() {
    if (len_ == 0) return;
    buf_.data()[--len_] = 0;
}

void secret::clear() {
    if (buf_) OPENSSL_cleanse(buf_.data(), max_length + 1);
    len_ = 0;
}

bool secret::equals(const secret &o) const {
    return len_ == o.len_ && CRYPTO_memcmp(c_str(), o.c_str(), len_) == 0;
}

namespace {

// Reads the password file through the reader and parser the module uses, so
// a file means the same passwords to both. With `first_only` it stops at the
// first password: a pipe's writer need not close it first.
bool read_lines(const std::string &path, bool first_only, password_list &out) {
    out.clear();
    const int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        report_error(printable(path), "cannot read password file: " + errno_text(errno));
        return false;
    }
    password_lines lines;
    const password_read got = read_password_lines(fd, lines, first_only);
    close(fd);
    if (got.read_err) {
        report_error(printable(path), "cannot read password file: " + errno_text(got.read_err));
        return false;
    }
    password_lines::status s = got.status;
    if (s == password_lines::status::ok && !(first_only && !lines.passwords().empty())) {
        if (got.too_large) {
            report_error(printable(path),
                         "password file is larger than " + std::to_string(max_password_file_size) + " bytes");
            return false;
        }
        s = lines.finish();
    }
    if (s == password_lines::status::line_too_long) {
        report_error(printable(path), "password is longer than " + std::to_string(secret::max_length) + " bytes");
        return false;
    }
    if (s == password_lines::status::no_memory) {
        report_error(printable(path), "out of memory");
        return false;
    }
    if (lines.passwords().empty()) {
        report_error(printable(path), "password file is empty");
        return false;
    }
    out = lines.take();
    return true;
}

bool from_file(const std::string &path, secret &out) {
    out.clear();
    password_list list;
    if (!read_lines(path, true, list)) return false;
    return out.assign(list[0], strlen(list[0]));
}

// Echo must come back even when the user gives up with Ctrl-C at the prompt,
// and must be off again when a stopped prompt (Ctrl-Z) is resumed: a shell
// gives the terminal back with its own settings, echo on.
int tty_fd = -1;
struct termios saved_tty, hidden_tty;
const char *shown_prompt = "";
size_t shown_prompt_len = 0;
volatile sig_atomic_t hiding = 0;
const int prompt_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void restore_and_reraise(int sig) {
    if (hiding) tcsetattr(tty_fd, TCSAFLUSH, &saved_tty);
    signal(sig, SIG_DFL);
    raise(sig);
}

void on_stop(int sig);

void install_stop_handler() {
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTSTP, &sa, nullptr);
}

// Ctrl-Z: echo on for whoever gets the terminal, then really stop.
void on_stop(int sig) {
    const int saved = errno;
    if (hiding) tcsetattr(tty_fd, TCSANOW, &saved_tty);
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    // Resumed (on_continue has hidden the input again).
    install_stop_handler();
    errno = saved;
}

// Resumed, after Ctrl-Z or a SIGSTOP: echo off again, before anything more
// is typed, and the prompt shown once more. TCSANOW keeps what was typed.
void on_continue(int) {
    const int saved = errno;
    if (hiding && tcsetattr(tty_fd, TCSANOW, &hidden_tty) == 0) {
        if (write(tty_fd, "\n", 1) >= 0 && write(tty_fd, shown_prompt, shown_prompt_len) >= 0) {
        }
    }
    errno = saved;
}

// One line from the terminal with echo off; false on EOF, error or overflow.
bool read_hidden(int fd, const char *prompt, secret &out) {
    out.clear();
    struct sigaction sa {}, cont {}, old[sizeof prompt_signals / sizeof prompt_signals[0]], old_stop, old_cont;
    sa.sa_handler = restore_and_reraise;
    sigemptyset(&sa.sa_mask);
    cont.sa_handler = on_continue;
    sigemptyset(&cont.sa_mask);
    tty_fd = fd;
    shown_prompt = prompt;
    shown_prompt_len = strlen(prompt);
    const bool have_tty = tcgetattr(fd, &saved_tty) == 0;
    for (size_t i = 0; i < sizeof prompt_signals / sizeof prompt_signals[0]; i++)
        sigaction(prompt_signals[i], &sa, &old[i]);
    sigaction(SIGTSTP, nullptr, &old_stop);
    install_stop_handler();
    sigaction(SIGCONT, &cont, &old_cont);
    if (have_tty) {
        hidden_tty = saved_tty;
        hidden_tty.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
        hidden_tty.c_lflag |= ICANON;
        if (tcsetattr(fd, TCSAFLUSH, &hidden_tty) == 0) hiding = 1;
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

    if (hiding) tcsetattr(fd, TCSAFLUSH, &saved_tty);
    hiding = 0;
    for (size_t i = 0; i < sizeof prompt_signals / sizeof prompt_signals[0]; i++)
        sigaction(prompt_signals[i], &old[i], nullptr);
    sigaction(SIGTSTP, &old_stop, nullptr);
    sigaction(SIGCONT, &old_cont, nullptr);
    if (write(fd, "\n", 1) < 0) ok = false;
    if (overflow) ok = false;
    if (!ok) out.clear();
    return ok;
}

// What a prompt says: the password's name in messages, the two questions,
// and what to use instead when there is no terminal.
struct prompt_text {
    const char *name;
    const char *ask;  // followed by what the password is for
    const char *repeat;
    const char *no_terminal;
};
constexpr prompt_text current_password{"password", "Password for ", "Repeat password: ",
                                       "none given: use --password-file FILE or set ZQVAULT_PASSWORD "
                                       "(no terminal to ask on)"};
constexpr prompt_text new_password{"new password", "New password for ", "Repeat new password: ",
                                   "none given: use --new-password-file FILE (no terminal to ask on)"};

// Asks on the terminal, twice when `twice` (a password being set).
bool from_prompt(const prompt_text &t, bool twice, const std::string &for_what, secret &out) {
    const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        report_error(t.name, t.no_terminal);
        return false;
    }
    const std::string prompt = t.ask + printable(for_what) + ": ";
    bool ok = read_hidden(fd, prompt.c_str(), out);
    if (ok && out.empty()) {
        report_error(t.name, "empty password");
        ok = false;
    } else if (!ok) {
        report_error(t.name, "no password entered");
    } else if (twice) {
        secret again;
        if (!read_hidden(fd, t.repeat, again) || !again.equals(out)) {
            report_error(t.name, "the two passwords do not match");
            out.clear();
            ok = false;
        }
    }
    close(fd);
    return ok;
}

}  // namespace

bool read_password_file_lines(const std::string &path, password_list &out) { return read_lines(path, false, out); }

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
    return from_prompt(current_password, use == password_use::create, for_what, out);
}

bool have_terminal() {
    const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool obtain_new_password(const std::string &password_file, const std::string &for_what, secret &out) {
    if (!password_file.empty()) return from_file(password_file, out);
    return from_prompt(new_password, true, for_what, out);
}

}  // namespace zqvault::cli
