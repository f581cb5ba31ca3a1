// The tool's temporaries, and their removal when a signal ends the run.
//
// Every file the tool writes goes first to a temporary in the target's
// directory (named and locked by the core, see files/temporaries.h) and is
// renamed into place when whole. The names are registered here before the
// file exists, so a SIGINT, SIGTERM, SIGHUP or SIGQUIT removes them before
// the process ends. A run killed outright (SIGKILL, power loss) leaves them
// behind, unlocked; the next run that writes to that directory removes them
// (remove_stale_temps), while those that a live run holds stay.
#pragma once

#include <csignal>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "files/temporaries.h"

namespace zqvault::cli {

// Installs the handlers that remove registered temporaries and then end the
// process by the same signal. Called once, before any temporary is made.
void install_temp_cleanup();

// Brackets the creation of a registered temporary. A cleanup signal handled
// on another thread waits until no file is between its name and its
// existence; otherwise a file made just after the handler removed its name
// would outlive the run. Cleanup signals are held on this thread meanwhile,
// so the handler never waits for the thread it interrupted.
//
// A worker thread started by start_worker() has the cleanup signals blocked
// for all its life, so the handler never runs on it: its brackets cost no
// system call.
class creating_temp {
public:
    creating_temp();
    ~creating_temp();
    creating_temp(const creating_temp &) = delete;
    creating_temp &operator=(const creating_temp &) = delete;

private:
    sigset_t saved_;
    bool masked_ = false;
};

// Starts a thread that runs `work` with the cleanup signals blocked; they
// are handled on the threads that do not block them (the one that waits for
// the workers), which the handler's wait for the workers' creations never
// holds up.
std::thread start_worker(std::function<void()> work);

// Registers one temporary's names for removal by a cleanup signal; given to
// the core, which reports each name before it makes the file.
class temp_registration final : public temp_watch {
public:
    temp_registration() = default;
    ~temp_registration() override { released(); }
    temp_registration(const temp_registration &) = delete;
    temp_registration &operator=(const temp_registration &) = delete;
    void before_create(int dir_fd, const std::string &name, bool held) override;
    void after_create() override;
    void released() override;

private:
    int slot_ = -1;
    std::optional<creating_temp> gate_;
};

// A temporary of the tool: locked while it is written (held_temp), removed
// by a cleanup signal. A held one (a link, a new archive) is made by the
// caller under name(), inside a creating_temp.
class tool_temp {
public:
    bool create_file(int dir_fd, mode_t mode, temp_check check = temp_check::at_create) {
        return temp_.create(dir_fd, mode, false, &registration_, check);
    }
    bool create_held(int dir_fd) { return temp_.create(dir_fd, 0600, true, &registration_); }
    int fd() const { return temp_.fd(); }
    const std::string &name() const { return temp_.name(); }
    int close_file() { return temp_.close_file(); }
    void renamed() { temp_.renamed(); }
    void discard() { temp_.discard(); }

private:
    // Declared first, so that it outlives the temporary that reports to it.
    temp_registration registration_;
    held_temp temp_;
};

}  // namespace zqvault::cli
