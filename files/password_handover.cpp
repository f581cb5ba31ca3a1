/*
 * Carries a password list across a socket as one packet: a 24-byte heading, then each password
 * with its zero byte. handover_answer builds the packet; take_handed_passwords fetches it through
 * parse_fd, is_ours, ask and decode. The socket is checked before the request is sent, so that a
 * descriptor of another kind is neither written to nor closed.
 */
#include "files/password_handover.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

namespace zqvault {

namespace {

constexpr char answer_magic[] = "zqvault-run 1 passwords\n";
constexpr size_t answer_magic_size = sizeof answer_magic - 1;
// zqvault run answers at once; a job whose tool is stopped must not hang.
constexpr int answer_wait_ms = 10000;

// Accepts decimal digits only, so "12" gives 12 while "-1", "+3" and " 3" are refused. fd is left
// untouched on failure.
bool parse_fd(const char *value, int &fd) {
    if (!value || !*value) return false;
    long n = 0;
    for (const char *p = value; *p; p++) {
        if (*p < '0' || *p > '9') return false;
        n = n * 10 + (*p - '0');
        if (n > INT_MAX) return false;
    }
    fd = static_cast<int>(n);
    return true;
}

// The socket that zqvault run made: a Unix sequenced-packet socket whose
// peer (the process that made the pair) is root.
bool is_ours(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    int v = 0;
    socklen_t len = sizeof v;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &v, &len) != 0 || v != AF_UNIX) return false;
    // getsockopt overwrites len with the size it returned, so it is set again before each call.
    len = sizeof v;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &v, &len) != 0 || v != SOCK_SEQPACKET) return false;
    struct ucred cred {};
    len = sizeof cred;
    // The kernel records these credentials when the pair is made, so they still name root after
    // the job has changed to another user.
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == 0;
}

handover_error decode(const uint8_t *p, size_t n, password_list &out) {
    if (n < answer_magic_size || std::memcmp(p, answer_magic, answer_magic_size) != 0) return handover_error::bad_answer;
    size_t i = answer_magic_size;
    // The last byte must be zero, or strlen below could run past the packet.
    if (i == n || p[n - 1] != 0) return handover_error::bad_answer;
    while (i < n) {
        // For "ab" and "c" the packet has 29 bytes, and i goes from 24 to 27 to 29. An error
        // midway leaves the earlier passwords in out for take_handed_passwords to clear.
        const size_t len = strlen(reinterpret_cast<const char *>(p + i));
        if (len == 0 || len > max_password_length) return handover_error::bad_answer;
        if (!out.add(p + i, len)) return handover_error::no_memory;
        i += len + 1;
    }
    return handover_error::none;
}

handover_error ask(int fd, password_list &out) {
    ssize_t sent;
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
    // process.
    do sent = send(fd, handover_request, handover_request_size, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(handover_request_size)) return handover_error::send_failed;
    struct pollfd pfd {fd, POLLIN, 0};
    int ready;
    do ready = poll(&pfd, 1, answer_wait_ms);
    while (ready < 0 && errno == EINTR);
    if (ready <= 0) return handover_error::no_answer;
    // A 65536-byte password file gives at most 65537 bytes here, as its last line may lack the
    // "\n"; with the heading that is 65561, within the 65600 allocated.
    byte_buffer buf = byte_buffer::allocate(handover_max_answer);
    if (!buf) return handover_error::no_memory;
    ssize_t got;
    // MSG_TRUNC returns the packet's real length, so one too large for the buffer is noticed and
    // not parsed cut short.
    do got = recv(fd, buf.data(), handover_max_answer, MSG_TRUNC | MSG_DONTWAIT);
    while (got < 0 && errno == EINTR);
    // Stands when recv fails or returns 0 because the other end has closed.
    handover_error e = handover_error::no_answer;
    if (got > static_cast<ssize_t>(handover_max_answer)) e = handover_error::bad_answer;
    else if (got > 0) e = decode(buf.data(), static_cast<size_t>(got), out);
    OPENSSL_cleanse(buf.data(), handover_max_answer);
    return e;
}

}  // namespace

byte_buffer handover_answer(const password_list &list) {
    size_t n = answer_magic_size;
    for (size_t i = 0; i < list.size(); i++) n += strlen(list[i]) + 1;
    byte_buffer b = byte_buffer::allocate(n);
    if (!b) return b;
    std::memcpy(b.data(), answer_magic, answer_magic_size);
    size_t at = answer_magic_size;
    for (size_t i = 0; i < list.size(); i++) {
        const size_t len = strlen(list[i]);
        // Copies the zero byte too, which is the separator decode relies on. An empty list gives
        // the bare heading, which decode refuses.
        std::memcpy(b.data() + at, list[i], len + 1);
        at += len + 1;
    }
    return b;
}

const char *handover_error_text(handover_error e) {
    switch (e) {
        case handover_error::none: return "taken";
        case handover_error::bad_number: return "not a descriptor number";
        case handover_error::not_open: return "no descriptor of that number is open";
        case handover_error::not_ours: return "the descriptor is not zqvault run's";
        case handover_error::send_failed: return "zqvault run is no longer there to ask";
        case handover_error::no_answer: return "zqvault run did not answer";
        case handover_error::bad_answer: return "zqvault run's answer is damaged";
        case handover_error::no_memory: return "out of memory";
    }
    return "refused";
}

handover_error take_handed_passwords(const char *value, password_list &out, int &fd) {
    out.clear();
    fd = -1;
    int n = -1;
    if (!parse_fd(value, n)) return handover_error::bad_number;
    fd = n;
    if (fcntl(n, F_GETFD) < 0) return handover_error::not_open;
    if (!is_ours(n)) return handover_error::not_ours;
    const handover_error e = ask(n, out);
    // Closed even when ask failed, so another call with the same value finds not_open unless the
    // number has been reused.
    close(n);
    if (e != handover_error::none) out.clear();
    return e;
}

}  // namespace zqvault
