// Kill a writing process at random moments and check that the archive it
// leaves behind opens and holds exactly the entries of a committed state.
//
// ZQ_ARCHIVE_CRASH_SECONDS sets how long the test keeps killing writers
// (default 20); for a long soak run e.g. ZQ_ARCHIVE_CRASH_SECONDS=600.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>

#include <chrono>
#include <random>
#include <thread>

#include "archive_test_util.h"

using namespace zqvault;
using namespace zqtest;

namespace {

// Lives in a shared mapping, so what the writer stored last is still readable after SIGKILL.
// During a group started is done + 1; between groups the two are equal.
struct progress {
    volatile int ready;
    volatile int started;  // group number under way (1-based)
    volatile int done;     // groups that completed
};

struct op {
    enum kind { put, del, flush, compact } k;
    std::string name, data;
};

// One plan: groups of changes, each ending in a commit (a flush, or a
// compaction, which commits and rewrites). states[g] is the state after g
// groups.
struct plan {
    std::vector<std::vector<op>> groups;
    // One element longer than groups, because states[0] is the state before any group; done and
    // started can therefore both index it directly.
    std::vector<model> states;
};

// Draws 3 to 7 groups and applies each operation to a model as it is queued, so the expected
// states come from the model and not from the archive.
plan make_plan(std::mt19937 &rng, const model &from) {
    plan p;
    model m = from;
    p.states.push_back(m);
    int ngroups = 3 + rng() % 5;
    for (int g = 0; g < ngroups; g++) {
        std::vector<op> group;
        if (rng() % 6 == 0) {
            group.push_back({op::compact, "", ""});
            m.compact();
        } else {
            int n = 1 + rng() % 3;
            for (int i = 0; i < n; i++) {
                std::vector<std::string> live;
                // Deleted items stay in the model with a flag, so they are filtered out before a
                // victim is picked.
                for (auto &it : m.items)
                    if (!it.deleted) live.push_back(it.name);
                // The empty check comes first: it also keeps the modulo below from dividing by
                // zero.
                if (!live.empty() && rng() % 4 == 0) {
                    std::string victim = live[rng() % live.size()];
                    group.push_back({op::del, victim, ""});
                    m.del(victim);
                } else {
                    // Up to 256 KiB of incompressible bytes so that writes take
                    // long enough to be interrupted inside.
                    std::string name = "f" + std::to_string(rng() % 40);
                    std::string data(1 + rng() % 262144, '\0');
                    for (auto &c : data) c = static_cast<char>(rng());
                    group.push_back({op::put, name, data});
                    m.put(name, data);
                }
            }
            group.push_back({op::flush, "", ""});
        }
        p.groups.push_back(group);
        // Recorded once per group, after its commit. A state halfway through a group is never
        // listed, so an archive that exposes one fails the comparison.
        p.states.push_back(m);
    }
    return p;
}

// Runs in the forked child. started is stored before a group's first operation and done after its
// last one returned, so a kill at any point leaves the two candidate states known. Exit code 3
// means the archive did not open, 4 that an operation failed.
[[noreturn]] void run_child(const std::string &path, const plan &p, progress *pr) {
    archive_ptr a(archive_open(path.c_str(), password));
    if (!a) _exit(3);
    pr->ready = 1;
    for (size_t g = 0; g < p.groups.size(); g++) {
        pr->started = static_cast<int>(g + 1);
        for (auto &o : p.groups[g]) {
            int r = 0;
            switch (o.k) {
                case op::put: r = put(a.get(), o.name, o.data); break;
                case op::del: r = archive_delete(a.get(), o.name); break;
                case op::flush: r = archive_flush(a.get()); break;
                case op::compact: r = archive_compact(a.get()); break;
            }
            if (r != 0) _exit(4);
        }
        pr->done = static_cast<int>(g + 1);
    }
    // _exit runs no destructors, so the archive is closed by hand; _exit itself keeps the child
    // from running the exit handlers and flushing the stdio buffers it inherited from the test.
    a.reset();
    _exit(0);
}

}  // namespace

TEST(ArchiveCrash, KilledWriterLeavesACommittedState) {
    fast_keys fk;
    scratch_dir dir;
    std::string path = dir.file("crash.zq");
    archive_close(archive_create(path.c_str(), password));

    double seconds = 20;
    if (const char *s = std::getenv("ZQ_ARCHIVE_CRASH_SECONDS")) seconds = std::atof(s);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);

    auto *pr = static_cast<progress *>(
        mmap(nullptr, sizeof(progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(MAP_FAILED, static_cast<void *>(pr));

    // The fixed seed does not make runs identical: where a kill lands depends on scheduling, and
    // the next plan depends on the state it left.
    std::mt19937 rng(12345);
    model current;
    int iterations = 0, killed = 0, killed_in_flight = 0, compactions_hit = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        // Built before the fork, so writer and checker hold the same plan.
        plan p = make_plan(rng, current);
        *pr = progress{0, 0, 0};
        int delay_us = static_cast<int>(rng() % 60000);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) run_child(path, p, pr);

        // The delay counts from the moment the archive is open, so kills are not spent on
        // start-up. Polling with WNOHANG notices a writer that died instead of waiting forever.
        while (!pr->ready) {
            int st;
            if (waitpid(pid, &st, WNOHANG) == pid) FAIL() << "writer died before it was ready: " << st;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
        // If the writer has already finished, it remains a zombie until the waitpid below, so the
        // pid cannot belong to another process and the exit status is kept.
        kill(pid, SIGKILL);
        int st = 0;
        ASSERT_EQ(pid, waitpid(pid, &st, 0));
        bool was_killed = WIFSIGNALED(st);
        ASSERT_TRUE(was_killed || (WIFEXITED(st) && WEXITSTATUS(st) == 0)) << "writer failed: " << st;
        killed += was_killed;

        int done = pr->done, started = pr->started;
        // With started 3 and done 2 the kill fell in the third group, groups[2]; the archive may
        // then hold states[2] or states[3].
        if (started > done) {
            killed_in_flight++;
            for (auto &o : p.groups[started - 1]) compactions_hit += o.k == op::compact;
        }
        archive_ptr a(archive_open(path.c_str(), password));
        ASSERT_TRUE(a) << "iteration " << iterations << ": archive does not open";
        std::string at_done = compare(a.get(), p.states[done]);
        std::string at_started = compare(a.get(), p.states[started]);
        // Both are accepted because the commit may be complete on disk before done is stored.
        ASSERT_TRUE(at_done.empty() || at_started.empty())
            << "iteration " << iterations << " done " << done << " started " << started << ": " << at_done;
        // The next plan has to start from what the archive really holds, or its predicted states
        // would be wrong.
        current = at_done.empty() ? p.states[done] : p.states[started];
        iterations++;
    }
    munmap(pr, sizeof(progress));
    std::printf("crash test: %d writers, %d killed, %d inside a commit group, %d inside a compaction\n",
                iterations, killed, killed_in_flight, compactions_hit);
    // A run in which no kill landed inside a group would pass without testing an interrupted
    // commit.
    EXPECT_GT(killed_in_flight, 0);
}
