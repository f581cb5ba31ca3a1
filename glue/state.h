// The per-thread record: all mutable state of the module lives here, one
// record per engine thread, created null-filled and touched only by the
// thread that owns it. Each glue folder owns its part, with its own release
// function; module/ only composes them into the record's release.
//
// - password (loader/password.h owns it): the runtime password, a
//   process-heap copy (survives requests) of all runtime_password_len bytes
//   the script gave, wiped over that whole length on replacement and
//   release; readers use it up to its first zero byte, like every password.
//   ini_password is the engine's copy of zqvault.password for this thread,
//   written by its update handler and never freed here. file is the set of
//   zqvault.password_file in force on this thread: the process-wide one read
//   at module start-up, or one of own_files, the files this thread read when
//   a pool's or virtual host's value took effect on it (kept by path, so a
//   value that comes back is not read again). env_password is its own copy
//   of ZQVAULT_PASSWORD from its last look at the environment, replaced
//   (wiped) at the next look; keys is the memo of derived file keys, made on
//   the first AES-mode file and cleared when the runtime password changes.
// - wrapper: the thread's mounted archive, or null; replaced only by
//   zqarc_mount and zqarc_unmount, closed at release.
// - rule (loader/rule.h owns it): the directories of
//   zqvault.require_encrypted as this thread's value names them, or null
//   when it names none; replaced when the value changes. per_dir is set and
//   cleared by the update handlers of the directives that name code
//   (loader/per_dir.h) as their values change. files is the thread's memo
//   of the local files it judged (a fixed table made on first use): where
//   each lies and whether it authenticates under the server's passwords, by
//   its identity.
#pragma once

#include <cstddef>

#include <openssl/crypto.h>

#include "glue/compat.h"

namespace zqvault {
struct zqarc_archive;
class key_cache;
struct password_file_set;
class password_file_sets;
struct rule_dirs;
struct file_memo;
struct plain_lists;
struct refusal_memory;
}

struct password_part {
    char *runtime_password;
    size_t runtime_password_len;
    char *ini_password;
    const zqvault::password_file_set *file;
    zqvault::password_file_sets *own_files;
    zqvault::key_cache *keys;
    char *env_password;
    size_t env_password_len;
};

struct mount_part {
    zqvault::zqarc_archive *archive;
};

struct rule_part {
    zqvault::rule_dirs *dirs;
    zqvault::file_memo *files;
    // The lists of plain files of the listed directories, as last read
    // (loader/vouched.h).
    zqvault::plain_lists *lists;
    // Which of the directives that name code to compile (loader/per_dir.h)
    // hold a value from a per-directory file (.user.ini, .htaccess) now.
    unsigned per_dir;
};

// loader/refusal_log.h owns it: the refusals this thread has logged.
struct refusal_part {
    zqvault::refusal_memory *logged;
};

struct thread_state {
    password_part password;
    mount_part mount;
    rule_part rule;
    refusal_part refused;
};

// A per-thread record of type T over the engine's per-thread storage
// (glue/compat.h): start() at module start-up with the record's release,
// which each thread's record is handed to when the thread ends; stop() at
// shutdown releases the calling thread's record, then the others'.
template <class T>
struct thread_record {
    static inline void (*release)(T &) noexcept;

    static T &get() { return thread_slot<T>::get(); }
    static constexpr void *ini_base() { return thread_slot<T>::ini_base(); }
    static void start(void (*r)(T &) noexcept) {
        release = r;
        thread_slot<T>::allocate(r);
    }
    static void stop() {
        release(get());
        thread_slot<T>::free();
    }
};

using thread_record_of_state = thread_record<thread_state>;

inline thread_state &zq_state() { return thread_record_of_state::get(); }

// A null or empty password counts as not set.
inline bool zq_password_set(const char *p) { return p && p[0] != '\0'; }

// Wipes and frees a malloc'd secret over its whole stored length: a password
// may hold zero bytes, and what follows the first one is as secret as what
// precedes it.
inline void release_secret(char *&p, size_t &len) noexcept {
    if (!p) return;
    OPENSSL_cleanse(p, len);
    free(p);
    p = nullptr;
    len = 0;
}
