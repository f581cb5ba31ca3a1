// The server's record of files the loader did not run. An include that is
// refused (zqvault.require_encrypted) or cannot be decrypted throws an Error
// the application may catch and show as its own error page; the operator's
// log gets one line all the same, with the Error's own words:
//   zqvault: refused "PATH": REASON
//   zqvault: cannot decrypt "PATH": REASON
// It goes where the engine logs its errors (error_log, else the server's
// log: FPM's, Apache's, the CLI's stderr), when log_errors is on.
//
// A file that keeps failing is logged once per thread (per worker process
// without threads), not once per request: each thread remembers the last
// pairs of path and reason it logged, a bounded number, so a burst of
// different files is logged in full and cannot grow the memory.
#pragma once

#include <string>

#include "glue/state.h"

namespace zqvault {

// Called just before the Error is thrown, with its parts. Logs nothing when
// the thread already logged the pair. Never bails out and never throws.
void log_refusal(const char *what, const char *path, const char *why) noexcept;

// A line of the module's own start-up (a zqvault.password_file it refused):
//   zqvault: WHAT "PATH": WHY
// always logged, as the engine logs its own start-up errors that nobody
// sees displayed, and as plain text whatever html_errors says: an operator
// reads it in a log, not in a page. Never bails out and never throws.
void log_startup(const char *what, const char *path, const char *why) noexcept;

// PATH as the lines above write it: control bytes and a backslash as \xNN.
std::string log_safe(const char *path);

// The thread's part of the record (glue/state.h's refusal_part): the pairs
// remembered, freed at release.
void refusal_log_release(refusal_part &part) noexcept;

}  // namespace zqvault
