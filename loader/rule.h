// zqvault.require_encrypted: directories under which nothing is compiled
// from disk but AES-mode encrypted files that authenticate under the
// password in force (loader/password.h's choice).
//
// The value is a list of directories separated like open_basedir's (':').
// Each is made absolute against the working directory when the value takes
// effect, with "." and ".." resolved as text (never through links); its
// real path is looked up again at every judgement (through the engine's real
// path cache), so a directory that is itself a link (a deploy's "current")
// is followed to where it points now; its device and inode are looked up
// when the value takes effect and whenever that real path changes.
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
//   the engine's opened path or of the names above;
// - the directories on the way from that real path up to the root: one of
//   them that is a listed directory by device and inode (a bind mount of
//   the tree, any other name of the same directory) puts the file under it.
// So a link can carry a file neither into a listed tree nor out of it. The
// last two are remembered per file (its identity, the path the engine opened
// it by, the list), so a file seen before costs no system call here. A hard
// link is another name of the file itself, in a directory of its own: one
// outside the list is outside (fs.protected_hardlinks keeps a user from
// making one to a file that user does not own).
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

#include <cstring>
#include <string>
#include <vector>

#include "glue/compat.h"
#include "glue/state.h"
#include "loader/vouched.h"

extern "C" {
#include "zend_ini.h"
}

namespace zqvault {

// The directive zqvault.require_encrypted, its handler beside it; the
// module registers the table at start-up.
extern const zend_ini_entry_def rule_ini_entries[];

// Whether the thread's list holds a directory.
bool rule_active();

// A local path held in place, as the engine bounds one (MAXPATHLEN): what
// the gate keeps of a file on every include costs no allocation.
struct path_text {
    char text[MAXPATHLEN];
    size_t len = 0;
    path_text() { text[0] = '\0'; }
    path_text(const path_text &o) : len(o.len) { memcpy(text, o.text, len + 1); }
    path_text &operator=(const path_text &o) {
        len = o.len;
        memmove(text, o.text, len + 1);
        return *this;
    }
    const char *c_str() const { return text; }
    const char *data() const { return text; }
    size_t size() const { return len; }
    bool empty() const { return len == 0; }
};

// The judgement of one file, made once it is open and before a byte of it
// is read: `covered` when it lies under the list, `in_archive` when that is
// through a phar:// archive; `shown` is the path it was opened by, for the
// refusal. `fd` is the descriptor of what was opened, or -1 when the handle
// holds no local file, and `st` its fstat() (null when fd is -1);
// `from_stdin` a main script read from standard input, which has no name.
struct rule_coverage {
    bool covered = false;
    bool in_archive = false;
    std::string shown;
    path_text real;  // judge_by_name only, see there
};
rule_coverage judge_coverage(const zend_file_handle *handle, int fd, const zend_stat_t *st, bool from_stdin);

// The same judgement by the handle's names alone, before anything is
// opened, for the gate in front of opcache (which, on a hit, opens nothing
// either): `real` is the real path that the handle's own name leads to
// when it is a plain local path, else empty (another wrapper, a filter,
// standard input); `shown` is empty when it is the handle's own name (an
// absolute name, as nearly every include of a cached script gives: judged
// with no copy of it). A file that the names put outside the list but that is
// opened under it after all (a link changed meanwhile) is caught by
// judge_coverage when it is compiled.
rule_coverage judge_by_name(const zend_file_handle *handle);

// One version of a file, as fstat() describes it: nothing known about a
// file outlives a change of its content (its change time moves with every
// write, and no user can set it back).
struct file_version {
    dev_t dev;
    ino_t ino;
    off_t size;
    time_t mtime;
    long mtime_ns;
    time_t ctime;
    long ctime_ns;
    static file_version of(const zend_stat_t &st);
    bool operator==(const file_version &o) const;
};

// The thread's memo of whether a file, as fstat() describes it (device,
// inode, size, modification and change times), is an AES-mode file that
// authenticates under the server's passwords with the given fingerprint
// (loader/password.h): 1 it is, 0 it is not, -1 not known. Bounded: a slot
// per file, a fixed number of slots.
// A plain file's verdict came from a list of plain files (loader/vouched.h)
// and counts only while that list is as it was read: its stamp is kept
// with the verdict and given back with it.
int remembered_verdict(const zend_stat_t &st, uint64_t fingerprint, vouch_stamp *stamp = nullptr);
void remember_verdict(const zend_stat_t &st, uint64_t fingerprint, bool passed, const vouch_stamp &stamp = {});

// Whether a name (in any wrapper's spelling, or `local`: taken as a local
// path whatever it looks like, as phar opens an archive) lies under the list.
bool path_under_rule(const std::string &name, bool local);

// The guards of the rule outside the compile hook: per-directory values of
// the directives that name code (loader/per_dir.h) and phar's calls that
// load an archive (loader/phar_guard.h). Called once, by module start-up.
void install_rule_guards();
void remove_rule_guards();

// The listed directories that a file at a real path lies in, by their real
// paths or (a bind mount, another name of one) by identity on its way up:
// for each, the path of its list of plain files (codec/plain_list.h) and the
// file's path relative to it. Empty when the file lies in none.
struct list_home {
    std::string list;
    std::string rel;
};
std::vector<list_home> list_homes(const std::string &real);

// The real path of what a descriptor has open, as the kernel says; empty
// for anything but a file.
std::string open_real_path(int fd);

// Called at the start of each request: what the thread remembers of the
// lists of plain files is checked against their files again once in it.
void rule_request_begin() noexcept;

// For the information table: the directories, or "not set".
std::string require_encrypted_status();

void rule_release(rule_part &part) noexcept;

}  // namespace zqvault
