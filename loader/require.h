// zqvault.require_encrypted: directories under which nothing is compiled
// from disk but AES-mode encrypted files that authenticate under the
// password in force (loader/password.h's choice).
//
// The value is a list of directories separated like open_basedir's (':').
// Each is made absolute against the working directory when the value takes
// effect, with "." and ".." resolved as text (never through links); its
// real path is looked up again at every judgement, so a directory that is
// itself a link (a deploy's "current") is followed to where it points now.
//
// A file is under the list when one of these lies under one of the
// directories, in the lexical or the real form of the directory, "under"
// meaning equal to it or below it by whole path components:
// - a path it was opened by: the name the script gave (for *_once, the
//   operand of the include, since the engine hands the hook the name it
//   already resolved through links), and the name in the handle, each made
//   absolute as the engine found it (include_path, then the including
//   script's directory, else the working directory) with "." and ".."
//   resolved as text;
// - the real path of what was opened: the open descriptor's, else that of
//   the engine's opened path or of the names above.
// So a link can carry a file neither into a listed tree nor out of it.
//
// Stream wrappers, named as the engine reads them (a scheme is matched in
// any case; a scheme no wrapper has is no scheme, the whole name a local
// path): file:// (with its "localhost/"), compress.zlib:// and
// compress.bzip2:// stand for the name they wrap, itself judged again (a
// local file or another wrapper's path); php://filter for its resource,
// likewise; a phar:// path whose archive lies under the list, and a
// zip://ARCHIVE#ENTRY whose ARCHIVE does, is refused outright, whatever the
// entry holds (an archive is no encrypted file). What a wrapper says it
// opened (the handle's opened path: for phar, "phar://" and the archive's
// own file, which resolves an alias) is judged like a name. Every other
// wrapper's path (zqarc:// entries, sealed under the archive's own key;
// http://, data:, a script's own wrappers) is no local path and is not under
// the list, unless the stream it opened is a local file that is.
//
// A file that a per-directory value led to (loader/per_dir.h) is judged as
// under the list in a request whose main script is.
#pragma once

#include <string>

#include "glue/compat.h"
#include "glue/state.h"

extern "C" {
#include "zend_ini.h"
}

namespace zqvault {

// The update handler of zqvault.require_encrypted.
ZEND_INI_MH(on_update_require_encrypted);

// Whether the thread's list holds a directory.
bool require_active();

// The judgement of one file, made once it is open and before a byte of it
// is read: `covered` when it lies under the list, `in_archive` when that is
// through a phar:// archive; `shown` is the path it was opened by, for the
// refusal. `fd` is the descriptor of what was opened, or -1 when the handle
// holds no local file; `from_stdin` a main script read from standard input,
// which has no name.
struct require_verdict {
    bool covered = false;
    bool in_archive = false;
    std::string shown;
};
require_verdict judge_required(const zend_file_handle *handle, int fd, bool from_stdin);

// The two halves of that judgement, for the gate in front of opcache: by
// the names alone (before anything is opened), and by the real path of what
// is open (the descriptor's, else the engine's opened path), which a link
// swapped meanwhile cannot change.
bool required_by_name(const zend_file_handle *handle);
bool required_by_real_path(const zend_file_handle *handle, int fd);

// Whether a name (in any wrapper's spelling, or `local`: taken as a local
// path whatever it looks like, as phar opens an archive) lies under the list.
bool required_path(const std::string &name, bool local);

// The guards of the rule outside the compile hook: per-directory values of
// the directives that name code (loader/per_dir.h) and phar's calls that
// load an archive (loader/phar_guard.h). Called once, by module start-up.
void install_require_guards();
void remove_require_guards();

// For the information table: the directories, or "not set".
std::string require_encrypted_status();

void require_release(require_part &part) noexcept;

}  // namespace zqvault
