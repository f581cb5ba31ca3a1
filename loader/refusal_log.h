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

#include "glue/state.h"

namespace zqvault {

// Called just before the Error is thrown, with its parts. Logs nothing when
// the thread already logged the pair. Never bails out and never throws.
void log_refusal(const char *what, const char *path, const char *why) noexcept;

void refusal_log_release(refusal_part &part) noexcept;

}  // namespace zqvault
