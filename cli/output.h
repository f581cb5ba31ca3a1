// What the tool prints: error lines, escaped names, sizes, JSON strings and
// the terminal progress bar. Everything a user reads goes through here so
// that the conventions hold everywhere: errors on stderr as
// "zqvault: <what>: <why>", results on stdout.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace zqvault::cli {

enum exit_status { exit_ok = 0, exit_failure = 1, exit_usage = 2 };

// Prints "zqvault: <what>: <why>" on stderr. Safe to call from workers.
void report_error(std::string_view what, std::string_view why);

// A name from a file system or an archive, made safe to show on a terminal:
// control bytes, backslashes and bytes that are not valid UTF-8 become \xNN
// escapes, so a hostile entry name cannot move the cursor or forge output.
std::string printable(std::string_view name);

// The text of errno, for the <why> part.
std::string errno_text(int err);

// "512 B", "12.3 KiB", "4.0 MiB", ...
std::string human_bytes(uint64_t n);

// A JSON string literal. Valid UTF-8 passes through; other bytes are written
// as \u00NN (their Latin-1 reading), so the output always parses.
std::string json_string(std::string_view s);

// Seconds with two decimals.
std::string seconds_text(double s);

// A one-line progress bar on stderr, shown only when stdout and stderr are
// terminals, not quiet, and the run has already lasted about a second; short
// runs never flash one. Workers call advance(); the bar redraws itself from a
// thread of its own and is erased by finish() (or destruction).
class progress {
public:
    progress(std::string label, uint64_t total, bool quiet);
    ~progress();
    progress(const progress &) = delete;
    progress &operator=(const progress &) = delete;

    void advance(uint64_t bytes) {
        done_.fetch_add(1, std::memory_order_relaxed);
        bytes_.fetch_add(bytes, std::memory_order_relaxed);
    }
    void finish();

private:
    void run();
    void draw();

    std::string label_;
    uint64_t total_;
    std::atomic<uint64_t> done_{0};
    std::atomic<uint64_t> bytes_{0};
    bool enabled_ = false;
    bool drawn_ = false;
    bool stop_ = false;
    std::mutex mu_;
    std::condition_variable cv_;
    std::thread thread_;
    std::chrono::steady_clock::time_point start_;
};

}  // namespace zqvault::cli
