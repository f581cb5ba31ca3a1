// zqvault run: an application's job as an unprivileged user, with the
// passwords of a root-only password file handed to the module of every PHP
// the job starts (files/password_handover.h), never to a file, the
// environment or a command line the job can read.
//
// The tool stays, as root, the job's parent: it answers the PHP processes'
// requests, passes on the signals a service manager or cron sends it, and
// ends with the job's exit status.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "cli/commands.h"
#include "cli/output.h"
#include "cli/password.h"
#include "files/password_handover.h"

extern char **environ;

namespace zqvault::cli {

namespace {

// The user the job becomes, as the password database has it.
struct job_user {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
    std::string shell;
    std::vector<gid_t> groups;
};

bool find_user(const std::string &name, job_user &u) {
    std::vector<char> buf(16384);
    struct passwd pw {}, *found = nullptr;
    int err;
    while ((err = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 22))
        buf.resize(buf.size() * 2);
    if (err || !found) {
        report_error("run", "no such user '" + printable(name) + "'" + (err ? ": " + errno_text(err) : ""));
        return false;
    }
    u.name = pw.pw_name;
    u.uid = pw.pw_uid;
    u.gid = pw.pw_gid;
    u.home = pw.pw_dir ? pw.pw_dir : "/";
    u.shell = pw.pw_shell && *pw.pw_shell ? pw.pw_shell : "/bin/sh";
    int n = 64;
    for (;;) {
        u.groups.resize(static_cast<size_t>(n));
        const int want = n;
        if (getgrouplist(u.name.c_str(), u.gid, u.groups.data(), &n) >= 0) break;
        if (n <= want) n = want * 2;
        if (n > 65536) {
            report_error("run", "cannot list the groups of '" + printable(name) + "'");
            return false;
        }
    }
    u.groups.resize(static_cast<size_t>(n));
    return true;
}

// What `sudo -u USER` gives a command: the user's own variables, a safe
// PATH, the terminal and locale settings; nothing else of root's.
std::vector<std::string> job_environment(const job_user &u, int fd) {
    std::vector<std::string> env = {
        "HOME=" + u.home,
        "USER=" + u.name,
        "LOGNAME=" + u.name,
        "SHELL=" + u.shell,
        "MAIL=/var/mail/" + u.name,
        "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        std::string(handover_variable) + "=" + std::to_string(fd),
    };
    static const char *const kept[] = {"TERM=", "LANG=", "LANGUAGE=", "TZ=", "LC_"};
    for (char **e = environ; *e; e++)
        for (const char *k : kept)
            if (strncmp(*e, k, strlen(k)) == 0) env.emplace_back(*e);
    return env;
}

// A failure of the child before COMMAND runs, sent to the parent to report.
struct start_failure {
    int stage;
    int err;
};
const char *const stage_text[] = {"cannot set the groups", "cannot become the group", "cannot become the user",
                                  "privileges are left after the change of user", "cannot run the command"};

[[noreturn]] void fail_start(int pipe_fd, int stage, int err) {
    const start_failure f{stage, err};
    if (write(pipe_fd, &f, sizeof f) < 0) {
    }
    _exit(127);
}

// No capability of any kind is left: a service manager may have asked to keep
// some across the change of user (SecureBits=keep-caps).
bool drop_capabilities() {
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capset, &hdr, none) != 0) return false;
    __user_cap_data_struct now[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &hdr, now) != 0) return false;
    for (const auto &d : now)
        if (d.effective || d.permitted || d.inheritable) return false;
    return true;
}

// For kernels before 5.11: every open descriptor from 3 on, as listed.
void close_on_exec_from_3() {
    DIR *d = opendir("/proc/self/fd");
    if (!d) {
        for (int fd = 3; fd < 65536; fd++) fcntl(fd, F_SETFD, FD_CLOEXEC);
        return;
    }
    while (const dirent *e = readdir(d)) {
        const int fd = atoi(e->d_name);
        if (fd >= 3 && fd != dirfd(d)) fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    closedir(d);
}

// The child, between fork and exec: it holds a copy of the answer, wiped
// first; from the change of user on the kernel keeps it undumpable until the
// exec replaces its memory.
[[noreturn]] void start_job(const job_user &u, std::vector<std::string> &env, const std::vector<std::string> &command,
                            int job_fd, int pipe_fd, byte_buffer &answer, const sigset_t &old_mask) {
    if (answer) OPENSSL_cleanse(answer.data(), answer.size());
    // Everything but the job's end of the socket (and the report pipe, which
    // closes at the exec) stays behind.
    if (syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */) != 0) close_on_exec_from_3();
    fcntl(job_fd, F_SETFD, 0);
    if (setgroups(u.groups.size(), u.groups.data()) != 0) fail_start(pipe_fd, 0, errno);
    if (setresgid(u.gid, u.gid, u.gid) != 0) fail_start(pipe_fd, 1, errno);
    if (setresuid(u.uid, u.uid, u.uid) != 0) fail_start(pipe_fd, 2, errno);
    if (u.uid != 0) {
        uid_t r, e, s;
        gid_t rg, eg, sg;
        if (!drop_capabilities() || getresuid(&r, &e, &s) != 0 || r != u.uid || e != u.uid || s != u.uid ||
            getresgid(&rg, &eg, &sg) != 0 || rg != u.gid || eg != u.gid || sg != u.gid || setuid(0) == 0)
            fail_start(pipe_fd, 3, 0);
    }
    // The job ends with its runner (the death signal does not survive the
    // change of user, so it is asked for after it).
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
    if (getppid() != parent) _exit(128 + SIGTERM);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    std::vector<char *> envp, argv;
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (const std::string &a : command) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // execvp looks COMMAND up along the PATH of the job's environment.
    environ = envp.data();
    execvp(argv[0], argv.data());
    fail_start(pipe_fd, 4, errno);
}

// The tool ends as the job ended: a service manager then sees a job that
// its SIGTERM stopped as stopped, not as failed with status 143.
int end_as(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (!WIFSIGNALED(status)) return exit_failure;
    const int sig = WTERMSIG(status);
    signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    sigprocmask(SIG_UNBLOCK, &one, nullptr);
    raise(sig);
    return 128 + sig;
}

// One request on the tool's end of the socket: answered when it is one.
// Never blocks: a job that stops reading its answers only loses them.
bool serve(int fd, const byte_buffer &answer, bool &closed) {
    char req[64];
    const ssize_t n = recv(fd, req, sizeof req, MSG_DONTWAIT);
    if (n == 0) closed = true;
    if (n != static_cast<ssize_t>(handover_request_size) || memcmp(req, handover_request, handover_request_size) != 0)
        return false;
    return send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(answer.size());
}

}  // namespace

int run_job(const run_options &o) {
    if (geteuid() != 0) {
        report_error("run", "must be started as root: it reads the root-only password file and then becomes USER");
        return exit_failure;
    }
    // Neither a core dump nor another process of root's reads the passwords
    // out of this process.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    job_user u;
    if (!find_user(o.user, u)) return exit_failure;

    byte_buffer answer;
    {
        password_list list;
        if (!o.password_file.empty()) {
            // The module's reader and its refusals: the file is the server's key.
            const password_file_result r = read_password_file(o.password_file.c_str(), list);
            if (r.error != password_file_error::none) {
                report_error(printable(o.password_file), "cannot use as password file: " + password_file_error_text(r));
                return exit_failure;
            }
        } else {
            secret s;
            if (!obtain_password("", password_use::open, "the job of " + u.name, s)) return exit_failure;
            if (!list.add(reinterpret_cast<const uint8_t *>(s.c_str()), s.size())) {
                report_error("run", "out of memory");
                return exit_failure;
            }
        }
        answer = handover_answer(list);
    }
    if (!answer) {
        report_error("run", "out of memory");
        return exit_failure;
    }
    struct wipe_answer {
        byte_buffer &b;
        ~wipe_answer() {
            if (b) OPENSSL_cleanse(b.data(), b.size());
        }
    } wiper{answer};

    int pair[2], report[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0 || pipe2(report, O_CLOEXEC) != 0) {
        report_error("run", "cannot make the job's socket: " + errno_text(errno));
        return exit_failure;
    }
    // A caller that ignores SIGCHLD would have the job reaped unseen.
    signal(SIGCHLD, SIG_DFL);
    sigset_t watched, old_mask;
    sigemptyset(&watched);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2}) sigaddset(&watched, sig);
    sigprocmask(SIG_BLOCK, &watched, &old_mask);
    const int sfd = signalfd(-1, &watched, SFD_CLOEXEC);
    std::vector<std::string> env = job_environment(u, pair[1]);
    if (sfd < 0) {
        report_error("run", "cannot watch signals: " + errno_text(errno));
        return exit_failure;
    }

    const pid_t child = fork();
    if (child < 0) {
        report_error("run", "cannot start the job: " + errno_text(errno));
        return exit_failure;
    }
    if (child == 0) start_job(u, env, o.command, pair[1], report[1], answer, old_mask);
    close(pair[1]);
    close(report[1]);

    start_failure f{};
    ssize_t got;
    do got = read(report[0], &f, sizeof f);
    while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == static_cast<ssize_t>(sizeof f)) {
        int status;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        const int stage = f.stage >= 0 && f.stage < 5 ? f.stage : 4;
        std::string why = stage_text[stage];
        if (stage == 4) why += " '" + printable(o.command[0]) + "'";
        if (f.err) why += ": " + errno_text(f.err);
        report_error("run", why + " (as " + printable(u.name) + ")");
        return exit_failure;
    }

    unsigned long answered = 0;
    int status = 0;
    bool job_ended = false, socket_closed = false;
    while (!job_ended) {
        struct pollfd p[2] = {{sfd, POLLIN, 0}, {socket_closed ? -1 : pair[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[1].revents) answered += serve(pair[0], answer, socket_closed) ? 1 : 0;
        if (!(p[0].revents & POLLIN)) continue;
        struct signalfd_siginfo si {};
        if (read(sfd, &si, sizeof si) != static_cast<ssize_t>(sizeof si)) continue;
        if (si.ssi_signo == SIGCHLD) {
            const pid_t w = waitpid(child, &status, WNOHANG | WUNTRACED);
            if (w == child && WIFSTOPPED(status)) {
                // Ctrl-Z stopped the job: the tool stops too, so that the
                // shell gets its terminal back, and its `fg` resumes both.
                raise(SIGSTOP);
                kill(child, SIGCONT);
            } else if (w == child) {
                job_ended = true;
            }
            continue;
        }
        // Sent by a process (kill, a service manager): passed on. One the
        // terminal sent to its foreground group has reached the job already.
        if (si.ssi_code == SI_USER || si.ssi_code == SI_QUEUE)
            kill(child, static_cast<int>(si.ssi_signo));
    }
    // Answer what was asked before the job ended.
    bool ignored = false;
    while (!socket_closed && serve(pair[0], answer, ignored)) answered++;
    close(pair[0]);
    close(sfd);
    // Wiped now: ending by the job's signal runs no destructor.
    OPENSSL_cleanse(answer.data(), answer.size());
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    if (!answered) {
        report_error("run", "no PHP of the job took the passwords: is the zqvault module loaded in the php that "
                            "COMMAND starts (php -m)?");
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return exit_failure;
    }
    return end_as(status);
}

}  // namespace zqvault::cli
