// How `zqvault run` hands a job's PHP processes their passwords, and how a
// PHP process takes them: one format and one exchange for both sides.
//
// The tool, as root, keeps one end of a socket pair (AF_UNIX,
// SOCK_SEQPACKET) and answers on it; the job inherits the other end, whose
// number is in the environment variable ZQVAULT_RUN_FD (the number only).
// A PHP process sends one request and reads one answer: the passwords, each
// followed by a zero byte. Every PHP the job starts asks for itself, so a
// shell script that runs php several times works each time.
//
// Why a socket and not a file of passwords such as a memfd: every process
// of the job's user can open another process's /proc/PID/fd/N when the
// kernel's ptrace read check lets it (same user, a dumpable process: the
// job's shell is one), and Yama does not restrict that check. A socket
// cannot be opened through /proc; taking one from another process
// (pidfd_getfd, ptrace) needs the ptrace attach check, which Yama's
// ptrace_scope 1 or more limits to the caller's descendants.
//
// Answers all carry the same passwords, so processes of one job that ask at
// the same time may take each other's answer: each takes exactly one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/buffer.h"
#include "files/password_file.h"

namespace zqvault {

constexpr const char *handover_variable = "ZQVAULT_RUN_FD";

// The request, as sent.
constexpr char handover_request[] = "zqvault-run 1 take";
constexpr size_t handover_request_size = sizeof handover_request - 1;

// The largest answer: the passwords come from one password file.
constexpr size_t handover_max_answer = 64 + max_password_file_size;

// The answer that carries `list`, or a null buffer when memory runs out.
byte_buffer handover_answer(const password_list &list);

// Why a process did not take the passwords.
enum class handover_error {
    none,
    bad_number,   // ZQVAULT_RUN_FD is no descriptor number
    not_open,     // no descriptor of that number is open
    not_ours,     // it is open but no socket of zqvault run (left alone, not closed)
    send_failed,  // the request could not be sent: zqvault run is gone
    no_answer,    // the socket closed, or no answer within the time
    bad_answer,   // the answer is not of the format above
    no_memory,
};
const char *handover_error_text(handover_error e);

// Reads the variable's value, asks on that descriptor and fills `out` (empty
// unless the result is none). The descriptor is closed whenever it is the
// socket of zqvault run, whatever came of the request; `fd` is set to its
// number when the value is one. Every byte of the answer is wiped.
handover_error take_handed_passwords(const char *value, password_list &out, int &fd);

}  // namespace zqvault
