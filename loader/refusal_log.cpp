#include "loader/refusal_log.h"

#include <syslog.h>

#include <string>
#include <vector>

#include "glue/compat.h"

namespace zqvault {

// The pairs a thread has logged, oldest first replaced.
struct refusal_memory {
    static constexpr size_t capacity = 64;
    std::vector<std::string> keys;  // path, a zero byte, what and why
    size_t next = 0;

    bool seen(const std::string &key) const {
        for (const std::string &k : keys)
            if (k == key) return true;
        return false;
    }
    void remember(std::string key) {
        if (keys.size() < capacity) {
            keys.push_back(std::move(key));
        } else {
            keys[next] = std::move(key);
            next = (next + 1) % capacity;
        }
    }
};

// A file's name may hold a line break or terminal controls; in the log they
// would forge a line of their own.
std::string log_safe(const char *path) {
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (const char *p = path; *p; p++) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f || c == '\\') {
            s += "\\x";
            s += hex[c >> 4];
            s += hex[c & 15];
        } else {
            s += static_cast<char>(c);
        }
    }
    return s;
}

void log_refusal(const char *what, const char *path, const char *why) noexcept {
    if (!PG(log_errors)) return;
    try {
        refusal_part &part = zq_state().refused;
        if (!part.logged) part.logged = new refusal_memory();
        std::string key = std::string(path) + '\0' + what + ": " + why;
        if (part.logged->seen(key)) return;
        const std::string line = std::string("zqvault: ") + what + " \"" + log_safe(path) + "\": " + why;
        part.logged->remember(std::move(key));
        php_log_err_with_severity(line.c_str(), LOG_WARNING);
    } catch (...) {
        // Out of memory: the Error itself still tells the application.
    }
}

void log_startup(const char *what, const char *path, const char *why) noexcept {
    try {
        const std::string line = std::string("zqvault: ") + what + " \"" + log_safe(path) + "\": " + why;
        php_log_err_with_severity(line.c_str(), LOG_WARNING);
    } catch (...) {
    }
}

void refusal_log_release(refusal_part &part) noexcept {
    delete part.logged;
    part.logged = nullptr;
}

}  // namespace zqvault
