#include "ShellCommand.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "LogSink.h"

namespace {

// Process groups of the children that run now (0: a free slot). More
// children at once than slots run untracked: only the SIGINT path misses them.
constexpr int kLiveSlots = 32;
std::atomic<pid_t> g_liveGroups[kLiveSlots];
std::atomic<bool> g_stopping{false};
std::atomic<bool> g_untrackedLogged{false};

// How long a killed child may take to be reaped before a thread of its own
// waits for it (a child in uninterruptible sleep dies only when its I/O ends).
constexpr int64_t kReapMs = 200;

int track(pid_t group) {
    for (int i = 0; i < kLiveSlots; ++i) {
        pid_t free = 0;
        if (g_liveGroups[i].compare_exchange_strong(free, group)) return i;
    }
    if (!g_untrackedLogged.exchange(true))
        orvx_printf("shell: more than %d commands at once: the rest are not ended at stop\n", kLiveSlots);
    return -1;
}

void untrack(int slot) {
    if (slot >= 0) g_liveGroups[slot].store(0);
}

// True once pid has ended and was reaped into *status.
bool reaped(pid_t pid, int* status) {
    int r = waitpid(pid, status, WNOHANG);
    if (r == pid) return true;
    if (r < 0 && errno == ECHILD) {  // reaped elsewhere: no status to give
        *status = -1;
        return true;
    }
    return false;
}

// Starts "/bin/sh -c command" in a group of its own, its standard output to
// outFd when that is not -1. SIGINT is held off this thread meanwhile, so
// the stop path never runs between the spawn and the tracking.
int spawn_tracked(const char* command, int outFd, pid_t* pid, int* slot) {
    sigset_t intOnly, before;
    sigemptyset(&intOnly);
    sigaddset(&intOnly, SIGINT);
    pthread_sigmask(SIG_BLOCK, &intOnly, &before);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // The child starts with default actions and nothing blocked.
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outFd >= 0) posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
    char sh[] = "sh", dashC[] = "-c";
    char* argv[] = {sh, dashC, const_cast<char*>(command), nullptr};
    int err = posix_spawn(pid, "/bin/sh", &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err == 0) {
        *slot = track(*pid);
        // The stop path ran on another thread before the tracking saw it.
        if (g_stopping.load()) kill(-*pid, SIGKILL);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return err;
}

// Reads the child's output until its end or d; keeps at most max bytes.
void read_output(int fd, const Deadline& d, std::string* out, size_t max) {
    char buf[512];
    for (;;) {
        int64_t leftUs = d.left_us();
        if (leftUs <= 0) return;
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, (int)std::min<int64_t>((leftUs + 999) / 1000, 1000));
        if (r < 0 && errno != EINTR) return;
        if (r <= 0) continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0) return;
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return;
        }
        if (out->size() < max) out->append(buf, std::min<size_t>((size_t)n, max - out->size()));
    }
}

}  // namespace

ShellRun run_shell_within(const char* command, const Deadline& d, std::string* output, size_t outputMax) {
    ShellRun run;
    if (d.passed()) {
        run.ranOut = true;
        orvx_printf("shell: no time left to run \"%s\"\n", command);
        return run;
    }
    int fds[2] = {-1, -1};
    if (output && pipe2(fds, O_CLOEXEC) != 0) {
        orvx_printf("shell: no pipe for \"%s\"\n", command);
        return run;
    }
    const int64_t startUs = monotonic_us();
    pid_t pid = -1;
    int slot = -1;
    int err = spawn_tracked(command, fds[1], &pid, &slot);
    if (fds[1] >= 0) close(fds[1]);
    if (err != 0) {
        if (fds[0] >= 0) close(fds[0]);
        // As system() reports a shell it could not run.
        if (err == ENOENT || err == EACCES || err == ENOEXEC) run.status = 127 << 8;
        return run;
    }
    if (output) {
        read_output(fds[0], d, output, outputMax);
        close(fds[0]);
    }
    int status = -1;
    if (wait_until(d, [&] { return reaped(pid, &status); })) {
        untrack(slot);
        run.status = status;
        return run;
    }
    run.ranOut = true;
    kill(-pid, SIGKILL);
    orvx_printf("shell: \"%s\" still running after %lld ms: killed\n", command,
                (long long)((monotonic_us() - startUs) / 1000));
    if (wait_until(Deadline::in_ms_unclipped(kReapMs), [&] { return reaped(pid, &status); })) {
        untrack(slot);
        return run;
    }
    // Ends when its I/O does; until then SIGINT still finds its group.
    std::thread([pid, slot] {
        int st;
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        untrack(slot);
    }).detach();
    return run;
}

void kill_live_shell_groups() {
    g_stopping.store(true);
    for (int i = 0; i < kLiveSlots; ++i) {
        pid_t group = g_liveGroups[i].load();
        if (group > 0) kill(-group, SIGKILL);
    }
}
