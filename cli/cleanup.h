// Temporary files of a run, and what is left of them when a run dies.
//
// Every file the tool writes goes first to a temporary name in the target's
// directory, ".zqvault-tmp-<pid>-<n>", and is renamed into place when whole.
// The names are registered here before the file exists, so a SIGINT, SIGTERM,
// SIGHUP or SIGQUIT removes them before the process ends. A run killed
// outright (SIGKILL, power loss) leaves them behind; the pid in the name lets
// a later run tell them from the temporaries of a run still going, and remove
// them.
#pragma once

#include <csignal>
#include <cstddef>
#include <string>

namespace zqvault::cli {

// Installs the handlers that remove registered temporaries and then end the
// process by the same signal. Called once, before any temporary is made.
void install_temp_cleanup();

// A registered temporary name in one directory. The name is unique in the
// process; the file itself is created by the owner (O_CREAT | O_EXCL).
class temp_name {
public:
    explicit temp_name(int dir_fd);
    ~temp_name() { release(); }
    temp_name(const temp_name &) = delete;
    temp_name &operator=(const temp_name &) = delete;
    const std::string &name() const { return name_; }
    // The file was renamed away or removed: a signal must not touch the name.
    void release();

private:
    std::string name_;
    int slot_ = -1;
};

// Brackets the creation of a registered temporary. A cleanup signal handled
// on another thread waits until no file is between its name and its
// existence; otherwise a file made just after the handler removed its name
// would outlive the run. Cleanup signals are held on this thread meanwhile,
// so the handler never waits for the thread it interrupted.
class creating_temp {
public:
    creating_temp();
    ~creating_temp();
    creating_temp(const creating_temp &) = delete;
    creating_temp &operator=(const creating_temp &) = delete;

private:
    sigset_t saved_;
};

// True for a name of the form the tool gives its temporaries.
bool is_temp_name(const std::string &name, long *pid = nullptr);

// Removes, in the directory open as dir_fd, the temporaries of runs whose
// process no longer exists. Returns how many were removed.
size_t remove_stale_temps(int dir_fd);

}  // namespace zqvault::cli
