/*
 * Formats names, sizes, times and JSON strings as text, and writes error lines and the progress
 * bar to stderr. printable and json_string walk their input the same way, copying whole UTF-8
 * sequences found by utf8_sequence and escaping other bytes one at a time. Error lines and the bar
 * share the terminal through stderr_mu and bar_on_screen. A progress object adds its own mutex for
 * stopping its thread; the drawing thread takes that one first and stderr_mu second, and code
 * holding stderr_mu must not take it.
 */
#include "cli/output.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include <unistd.h>

namespace zqvault::cli {

namespace {

std::mutex stderr_mu;
// Set while a progress bar occupies the last line of stderr (guarded by
// stderr_mu): an error line then first erases it, and the bar redraws below.
bool bar_on_screen = false;

// Length of the valid UTF-8 sequence starting at s[i] (1..4), or 0 when the
// bytes there are not one (overlong forms and surrogates included).
size_t utf8_sequence(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    size_t n;
    uint32_t cp;
    // Starts at 0xc2 because 0xc0 and 0xc1 could only begin overlong forms. For C3 A9, cp starts
    // as 3 and the loop makes it (3 << 6) | 0x29 = 0xe9.
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
        cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; k++) {
        if ((b(i + k) & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3f);
    }
    // The lead byte alone does not rule these out: E0 80 80 is overlong, ED A0 80 is the surrogate
    // 0xd800, and F4 90 80 80 gives 0x110000, past the last code point.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return n;
}

void append_hex(std::string &out, const char *prefix, unsigned char c) {
    char buf[8];
    snprintf(buf, sizeof buf, "%s%02x", prefix, c);
    out += buf;
}

}  // namespace

void report_error(std::string_view what, std::string_view why) {
    std::string line = "zqvault: ";
    line.append(what);
    line += ": ";
    line.append(why);
    line += '\n';
    // The line is complete before the lock is taken, so it goes out in one write and lines from
    // several workers do not mix.
    std::lock_guard<std::mutex> lock(stderr_mu);
    if (bar_on_screen) fputs("\r\033[K", stderr);
    fwrite(line.data(), 1, line.size(), stderr);
    fflush(stderr);
}

std::string printable(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size();) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        // Backslash is escaped too, so a name that really contains the text \x41 shows as \x5cx41
        // and cannot pass for an escaped byte.
        if (c < 0x20 || c == 0x7f || c == '\\') {
            append_hex(out, "\\x", c);
            i++;
            continue;
        }
        const size_t n = utf8_sequence(name, i);
        if (n == 0) {
            append_hex(out, "\\x", c);
            i++;
            continue;
        }
        // C1 controls (U+0080..U+009F) act on terminals too.
        if (n == 2 && c == 0xc2 && static_cast<unsigned char>(name[i + 1]) < 0xa0) {
            append_hex(out, "\\x", c);
            append_hex(out, "\\x", static_cast<unsigned char>(name[i + 1]));
            i += 2;
            continue;
        }
        out.append(name.substr(i, n));
        i += n;
    }
    return out;
}

std::string errno_text(int err) { return std::strerror(err); }

std::string human_bytes(uint64_t n) {
    static const char *const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    if (n < 1024) return std::to_string(n) + " B";
    double v = static_cast<double>(n);
    int u = 0;
    // 1536 becomes 1.5 KiB. The bound on `u` stops at TiB, the last unit, however large the value.
    while (v >= 1024 && u < 4) {
        v /= 1024;
        u++;
    }
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
    return buf;
}

std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; i++; continue;
            case '\\': out += "\\\\"; i++; continue;
            case '\n': out += "\\n"; i++; continue;
            case '\t': out += "\\t"; i++; continue;
            case '\r': out += "\\r"; i++; continue;
            default: break;
        }
        // 0x7f is escaped here because utf8_sequence would accept it as plain ASCII.
        if (c < 0x20 || c == 0x7f) {
            append_hex(out, "\\u00", c);
            i++;
            continue;
        }
        const size_t n = utf8_sequence(s, i);
        if (n == 0) {
            append_hex(out, "\\u00", c);
            i++;
            continue;
        }
        out.append(s.substr(i, n));
        i += n;
    }
    out += '"';
    return out;
}

std::string seconds_text(double s) {
    char buf[32];
    snprintf(buf, sizeof buf, "%.2f s", s);
    return buf;
}

progress::progress(std::string label, uint64_t total, bool quiet)
    : label_(std::move(label)), total_(total), start_(std::chrono::steady_clock::now()) {
    // A total of 0 starts no thread, which also leaves finish() with nothing to do.
    enabled_ = !quiet && total > 0 && isatty(STDOUT_FILENO) && isatty(STDERR_FILENO);
    if (enabled_) thread_ = std::thread([this] { run(); });
}

progress::~progress() { finish(); }

void progress::run() {
    std::unique_lock<std::mutex> lock(mu_);
    // Runs that end within about a second never show a bar.
    if (cv_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; })) return;
    while (!stop_) {
        draw();
        // Waiting releases mu_, so finish() can set stop_ and end the pause early.
        cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; });
    }
}

void progress::draw() {
    const uint64_t done = done_.load(std::memory_order_relaxed);
    const int width = 30;
    // Rounded down: 5 of 20 gives 5 * 30 / 20 = 7 marks and 23 blanks.
    const int filled = total_ ? static_cast<int>(done * width / total_) : 0;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(width - filled), ' ');
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    char line[256];
    snprintf(line, sizeof line, "\r%s [%s] %llu/%llu  %s  %.0f s", label_.c_str(), bar.c_str(),
             static_cast<unsigned long long>(done), static_cast<unsigned long long>(total_),
             human_bytes(bytes_.load(std::memory_order_relaxed)).c_str(), secs);
    std::lock_guard<std::mutex> err_lock(stderr_mu);
    fputs(line, stderr);
    fflush(stderr);
    drawn_ = true;
    bar_on_screen = true;
}

void progress::finish() {
    // Not joinable when no bar was started or finish() already ran, so the destructor may call it
    // again.
    if (!thread_.joinable()) return;
    {
        // Setting stop_ under mu_ keeps the notify from falling between the thread's test of stop_
        // and its wait.
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
    // Read after the join, so the drawing thread can no longer change drawn_ or put the bar back
    // once it is erased.
    if (drawn_) {
        std::lock_guard<std::mutex> err_lock(stderr_mu);
        fputs("\r\033[K", stderr);
        fflush(stderr);
        bar_on_screen = false;
    }
}

}  // namespace zqvault::cli
