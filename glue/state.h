// The per-thread record: all mutable state of the module lives here, one
// record per engine thread, created null-filled and touched only by the
// thread that owns it. Each part belongs to one glue folder: its comment
// here says what it holds and names the owner, whose header says when each
// field is set, replaced, wiped and released (beside the owner's
// `*_release()`); module/ only composes the releases into the record's.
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

// The passwords the loader holds for this thread and the keys derived from
// them (loader/password.h).
struct password_part {
    char *runtime_password;  // zqvault_set_password()'s, all runtime_password_len bytes
    size_t runtime_password_len;
    char *ini_password;  // the engine's copy of zqvault.password
    const zqvault::password_file_set *file;  // zqvault.password_file's set in force
    zqvault::password_file_sets *own_files;  // the sets this thread read, by path
    zqvault::key_cache *keys;                // derived file keys
    char *env_password;  // ZQVAULT_PASSWORD as last seen, env_password_len bytes
    size_t env_password_len;
};

// The mounted archive, or null (wrapper/wrapper.h).
struct mount_part {
    zqvault::zqarc_archive *archive;
};

// What zqvault.require_encrypted judges by (loader/rule.h).
struct rule_part {
    zqvault::rule_dirs *dirs;     // the directories the value names, or null
    zqvault::file_memo *files;    // the local files judged, by identity
    zqvault::plain_lists *lists;  // the lists of plain files read (loader/vouched.h)
    unsigned per_dir;             // the directives that name code set per directory (loader/per_dir.h)
};

// The refusals this thread has logged (loader/refusal_log.h).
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
