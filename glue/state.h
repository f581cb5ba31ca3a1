// The per-thread record: all mutable state of the module lives here.
//
// One record per engine thread, created null-filled by the engine's resource
// manager. Fields are touched only by the thread that owns the record:
// - runtime_password: process-heap copy (survives requests) of all
//   runtime_password_len bytes the script gave, wiped over that whole length
//   and freed on replacement and at module shutdown. Readers use it up to its
//   first zero byte, like every password.
// - ini_password: the engine's copy of zqvault.password for this thread,
//   written by its update handler and never freed here.
// - mounted_archive: the thread's open archive, or null; closed only by
//   zqarc_mount, zqarc_unmount and module shutdown (or the thread's end).
// - env_password: the loader's own copy of ZQVAULT_PASSWORD from its last
//   look at the environment, or null; replaced (wiped) at the next look.
// - keys: the loader's memo of derived file keys, made on the first AES-mode
//   file; cleared when the runtime password changes.
// When the engine ends a thread, its record is released with the password
// wiped, the archive closed and the keys wiped.
#pragma once

#include "glue/compat.h"

namespace zqvault {
struct zqarc_archive;
class key_cache;
}

struct thread_state {
    char *runtime_password;
    size_t runtime_password_len;
    char *ini_password;
    zqvault::zqarc_archive *mounted_archive;
    zqvault::key_cache *keys;
    char *env_password;
    size_t env_password_len;
};

#ifdef ZTS
extern int thread_state_id;
inline thread_state &zq_state() { return *ZQ_STATE_SLOT(thread_state, thread_state_id); }
#else
extern thread_state thread_state_global;
inline thread_state &zq_state() { return thread_state_global; }
#endif

// A null or empty password counts as not set.
inline bool zq_password_set(const char *p) { return p && p[0] != '\0'; }

// Replaces the runtime password; the old copy is wiped before it is freed.
// Null releases it.
void zq_set_runtime_password(const char *bytes, size_t len);

// Replaces env_password with a copy of ZQVAULT_PASSWORD taken under the
// engine's environment lock, or null when it is unset or empty. The
// environment's own string may be freed by another thread (putenv() strings
// go when their request ends), so no pointer into it is kept. Returns the
// copy.
const char *zq_take_env_password(thread_state &st);

// Releases everything the record owns: passwords, mount and keys.
void zq_release_state(thread_state &st);
