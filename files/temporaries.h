// Crash-safe replacement of a file, and the temporaries that every writer
// makes on the way (the archive store has its own, through its test seam
// archive/file_io.h). Engine-free: used by the encryption
// function and by the command-line tool. Its one state is the
// process's counter of temporary names. Nothing here handles a signal: the
// tool removes temporaries on one through temp_watch, the engine owns its
// signals.
#pragma once

#include <cstdint>
#include <string>

#include <sys/stat.h>
#include <sys/types.h>

namespace zqvault {

// Temporaries
//
// A file is written under a temporary name in its target's directory and
// renamed into place when complete:
//   .zqvault-tmp-<pid>-<n>-<r>       a temporary file
//   .zqvault-tmp-<pid>-<n>-<r>.held  a link or an archive being made, held
//                                    by the file of the name without .held
// pid and n (a counter of that process) tell a person which run made it, r
// (random) keeps apart runs whose pids coincide (other PID namespaces). A
// pid says nothing about whether its run lives (in another namespace, or
// reused, it names another process or none), so it decides nothing: while a
// run writes a temporary it holds an exclusive flock() on the file (for a
// .held name, on its file), and a temporary that nobody holds is stale. The
// kernel drops the lock when its holder dies in any way, so a killed run's
// temporaries become stale at once, and a live run's never do, in whatever
// namespace or container either runs.
enum class temp_form {
    none,    // not a temporary's name
    file,    // a temporary file, or the lock file of a held name
    held,    // <file>.held: stale when its file is missing or unlocked
    legacy,  // .zqvault-tmp-<pid>-<n> or .zqvault-tmp-<12 hex digits>: made by
             // earlier releases, which held no lock
};
temp_form temp_name_form(const std::string &name);
constexpr char temp_held_suffix[] = ".held";
inline bool is_temp_name(const std::string &name) { return temp_name_form(name) != temp_form::none; }

// A fresh name of the file form, unique in the process. Made without a
// system call: the pid is the process's own, looked up once (and again in a
// child after fork), the random part drawn from a key the process took once.
std::string new_temp_name();

// Told about each temporary before its file exists and when it is gone, so
// that a caller can remove what exists when a signal ends the process (the
// tool does). Calls come from the thread that makes the temporary.
class temp_watch {
public:
    virtual ~temp_watch() = default;
    // The file `name` (with a held name beside it, `name`.held, when held)
    // is about to be made in dir_fd.
    virtual void before_create(int dir_fd, const std::string &name, bool held) = 0;
    // The system call that makes it returned, successfully or not.
    virtual void after_create() = 0;
    // Nothing under the names is this process's any more.
    virtual void released() = 0;
};

// How a new temporary is known to be still this process's file. Between
// its creation and its lock another run may judge it stale and remove it.
enum class temp_check {
    // create() looks its name up again once locked, and tries another name
    // when the file was lost.
    at_create,
    // The writer renames the file into place, and takes ENOENT from that
    // rename as the file lost (then or after close_file()): it writes again
    // under a new name. Spares a look-up per file; only for the file form.
    by_rename,
};

// One temporary, locked for as long as this object holds it. The directory
// descriptor must stay open meanwhile; it is not owned.
class held_temp {
public:
    held_temp() = default;
    ~held_temp() { discard(); }
    held_temp(const held_temp &) = delete;
    held_temp &operator=(const held_temp &) = delete;

    // Makes a new temporary file (mode less the umask) in dir_fd, exclusively
    // and without following a link, and locks it. With `held`, the file is
    // only the lock: the caller makes what it writes (a link, or a file that
    // another layer creates by name) under name(). False with errno set.
    bool create(int dir_fd, mode_t mode, bool held = false, temp_watch *watch = nullptr,
                temp_check check = temp_check::at_create);
    // The locked descriptor (read-write): the file itself, or the lock file.
    int fd() const { return fd_; }
    // Where the content is: the file, or the held name.
    const std::string &name() const { return content_; }
    // Closes the file of a by_rename temporary before its rename, so that
    // the close's own errors (where a network file system reports a failed
    // write) are seen first; the lock goes with it, the name stays this
    // object's. close()'s result, errno set.
    int close_file();
    // The content took its final name: the lock file goes, the lock with it.
    void renamed();
    // Removes the content and the lock file, and drops the lock.
    void discard();

private:
    void drop();
    int dir_fd_ = -1;
    int fd_ = -1;
    bool held_ = false;
    std::string file_, content_;
    temp_watch *watch_ = nullptr;
};

// Removes, in the directory open as dir_fd, the temporaries that nobody
// holds: unlocked temporary files (with their held names), held names whose
// file is gone, and names of earlier releases that have not changed for ten
// minutes and are not locked. A temporary that cannot be opened or locked to
// be tested is left alone. Returns how many names were removed.
size_t remove_stale_temps(int dir_fd);

enum class replace_result { ok, cannot_create, write_error };

// Why replace_file failed: the errno of the system call that failed, taken
// at that call, or not_regular when dest is there and is no regular file
// (no call failed then).
struct replace_failure {
    int error = 0;
    bool not_regular = false;
};
// The words for it ("Permission denied", "not a regular file"), to follow a
// message in parentheses; never empty.
const char *replace_failure_text(const replace_failure &why);

// Writes the bytes to a new temporary file in dest's directory, syncs it and
// renames it over dest, so dest is either left exactly as it was or holds all
// of the bytes, also after a crash. An existing dest keeps its permission
// bits; a new one gets 0666 under the umask. cannot_create: the directory
// cannot take the temporary file. write_error: writing, syncing or renaming
// failed (the temporary file is removed). The temporary is a held_temp,
// reported to `watch` when one is given. `attrs`, when given, are set on the
// temporary's descriptor before the rename, never by name afterwards: a
// name looked up again could by then lead somewhere else. `why`, when given,
// is set on every call (error 0 on success).
struct replace_attrs {
    mode_t mode = 0;  // permission bits
    struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};  // atime, mtime
};
replace_result replace_file(const char *dest, const uint8_t *bytes, uint64_t length, temp_watch *watch = nullptr,
                            const replace_attrs *attrs = nullptr, replace_failure *why = nullptr);

}  // namespace zqvault
