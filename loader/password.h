// The loader's passwords: where they come from, in which order, and the keys
// derived from them. Everything about a password that the module holds lives
// here; the compile hook asks for a file's plaintext, and module/ only wires
// the directives, the script function and the information table to it.
//
// Sources, the first that is set wins (a null or empty password is not set):
//   1. the thread's runtime password (zqvault_set_password());
//   2. zqvault.password, the directive's value on this thread;
//   3. zqvault.password_file: every password of the file, tried in the file's
//      order for an AES-mode file until one authenticates;
//   4. the environment variable ZQVAULT_PASSWORD, read at each file.
// Under zqvault.require_encrypted only 2 and 3 count (server_password()):
// the server sets them, and a script can set 1 and 4.
// Keys come from the thread's memo, one per (password, salt): a tree that
// `zqvault encrypt --aes` made costs one derivation per password tried, not
// one per include.
//
// When zqvault.password_file is read:
// - Set in php.ini (or with -d), once, during module start-up, into one
//   process-wide set that is read-only afterwards: a server that starts as
//   root reads a root-only file before its workers drop privileges, and the
//   workers (forked processes or threads) inherit the passwords, not the file.
// - Set per pool or virtual host (php_admin_value), when the value takes
//   effect on a worker: FPM applies a pool's values once in each new worker,
//   after it has become the pool's user; Apache's module applies a virtual
//   host's values at the start of each of its requests and restores the
//   php.ini value at the end. Each thread (one per process without threads)
//   reads a path the first time its value takes effect there and keeps what
//   it read by path, so a value that comes back costs no read: a request
//   never reads the file again. Without locks, a threaded server reads a
//   virtual host's file once per thread that serves it.
// Started by `zqvault run` (ZQVAULT_RUN_FD set), the process takes the
// passwords the tool hands over instead (loader/inherited_passwords.h),
// once, at module start-up, into that same process-wide set; it then stands
// for every value of zqvault.password_file, and no file is read.
// A later change of the file takes effect when the server restarts or
// reloads. A file that is refused (see files/password_file.h) is reported
// once, naming its path and the reason (at start-up a line in the engine's
// log, later a warning), and counts as not set; a file that then finds no
// password says why (decrypt_failure_words).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "codec/buffer.h"
#include "codec/codec.h"
#include "codec/plain_list.h"
#include "glue/compat.h"
#include "glue/state.h"

extern "C" {
#include "zend_ini.h"
}

namespace zqvault {

// Module start-up brackets the registration of the directives with these,
// so that the php.ini value of zqvault.password_file is read for the whole
// process there. The shutdown releases (and wipes) that set, after the
// threads' records are released.
void password_startup_begin() noexcept;
void password_startup_end() noexcept;
void password_shutdown() noexcept;

// Whether the start-up set came from zqvault run: the process then holds
// passwords of a file as surely as when zqvault.password_file named one.
bool passwords_inherited() noexcept;

// The directives of the passwords, zqvault.password and
// zqvault.password_file, with their handlers beside them; the module
// registers the table at start-up between the two calls above.
extern const zend_ini_entry_def password_ini_entries[];

// Whether this process holds passwords read from a file: set for good once
// zqvault.password_file names one (php.ini, a pool's or a virtual host's
// value) or zqvault run handed some over, since what was read stays in
// memory.
bool file_passwords_held() noexcept;

// Replaces the thread's runtime password with a copy of all len bytes (an
// empty one clears it); keys derived under the old one are dropped.
void set_runtime_password(const char *bytes, size_t len);

// The plaintext of an encrypted file under the passwords above; `why` is
// set on every call (none on success), as decrypt_payload sets it.
byte_buffer decrypt_source(const uint8_t *data, size_t len, output_limit *budget, decrypt_failure *why);

// The i-th of the server's passwords (sources 2 and 3, which only the
// server's configuration sets), in the order they are tried, or null past
// the last: what zqvault.require_encrypted's verdict (codec/rule_verdict.h)
// tries on an AES-mode file. A script's runtime password and the
// environment never count here. thread_key_source() gives the thread's memo
// of keys as the codec's file_key_source, and its context.
const char *server_password(size_t i);
file_key_source thread_key_source(void **context);

// Opens a list of plain files (codec/plain_list.h) under the server's
// passwords alone, as server_password() gives them, with keys from the
// thread's memo (a list shares its tree's salt, so its key is the one the
// tree's files need). false with `why` set as open_plain_list sets it.
bool open_plain_list_server(const uint8_t *data, size_t len, plain_list &out, decrypt_failure *why);

// What a request is told of a failure `why` of a file: the codec's
// text, and after "no password is set" why zqvault.password_file gave none
// when it named a file that was refused:
//   no password is set: zqvault.password_file "P" was refused at start-up (REASON)
// In engine memory, so that a bailout loses nothing; the caller releases it.
zend_string *decrypt_failure_words(decrypt_failure why);

// A fingerprint of the server's passwords in force on this thread (what
// server_password() gives), or 0 when none is set. Keyed by a random key
// made at module start-up: equal in every thread and forked worker of one
// server for equal passwords, and of no use for testing a guessed password.
uint64_t server_passwords_fingerprint();

// For the information table: whether zqvault.password is set on this
// thread, and what zqvault.password_file gave it ("not set", the path with
// the number of passwords, or the path with the reason it was refused).
// Never a password.
bool directive_password_set();
std::string password_file_status();

// The thread's part of the record (glue/state.h's password_part):
// - runtime_password is a process-heap copy (it survives requests) of all
//   runtime_password_len bytes the script gave, wiped over that whole
//   length when replaced and at release; readers use it up to its first zero
//   byte, like every password.
// - ini_password is written by zqvault.password's update handler and never
//   freed here: the engine owns it.
// - file is the process-wide set read at module start-up, or one of
//   own_files, the files this thread read when a pool's or virtual host's
//   value took effect on it (kept by path, so a value that comes back is not
//   read again).
// - env_password is replaced (the old copy wiped) at the next look at the
//   environment.
// - keys is made on the first AES-mode file and cleared when the runtime
//   password changes.
// At release every password copy, file set and key it holds is wiped and
// released.
void password_release(password_part &part) noexcept;

}  // namespace zqvault
