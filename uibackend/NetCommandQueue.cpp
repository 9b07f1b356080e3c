/*
 * Runs lists of commands one after another on a single background thread. A queued job goes into a
 * shared deque, the thread takes it out and spawns its commands in turn, and waiters learn through
 * the same condition variable when nothing is left. One mutex guards the deque and both flags, and
 * is released while commands run.
 */
#include "NetCommandQueue.h"

#include <cerrno>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "BoundedWait.h"

extern char** environ;

namespace netconf {

int runCommand(const Command& argv, int timeoutMs) {
    if (argv.empty()) return -1;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    // waitpid gives 0 while the child still runs. An error other than EINTR also counts as ended,
    // instead of polling until the timeout; status then keeps its initial 0.
    auto ended = [&] {
        pid_t r = waitpid(pid, &status, WNOHANG);
        return r == pid || (r < 0 && errno != EINTR);
    };
    if (wait_until(Deadline::in_ms_unclipped(timeoutMs), ended, 20 * 1000)) return status;
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

namespace {
// Lives until the process ends; its thread is detached so that a host that
// quits during a long "ifup" is not held up by it.
struct Worker {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::vector<Command>> jobs;
    bool busy = false;
    bool started = false;

    void loop() {
        std::unique_lock<std::mutex> l(m);
        for (;;) {
            cv.wait(l, [this] { return !jobs.empty(); });
            std::vector<Command> job = std::move(jobs.front());
            jobs.pop_front();
            // Set before the lock is released, or waitCommandsIdle could see an empty deque and
            // report idle while this job still runs.
            busy = true;
            l.unlock();
            for (const Command& c : job) runCommand(c);
            l.lock();
            busy = false;
            cv.notify_all();
        }
    }
};

Worker& worker() {
    static Worker* w = new Worker;  // never destroyed: the thread uses it to the end
    return *w;
}
}  // namespace

void queueCommands(std::vector<Command> job) {
    Worker& w = worker();
    std::lock_guard<std::mutex> l(w.m);
    if (!w.started) {
        std::thread([&w] { w.loop(); }).detach();
        w.started = true;
    }
    w.jobs.push_back(std::move(job));
    // The worker and idle waiters share cv, so notify_one could wake a waiter and leave the worker
    // asleep.
    w.cv.notify_all();
}

bool waitCommandsIdle(int timeoutMs) {
    Worker& w = worker();
    std::unique_lock<std::mutex> l(w.m);
    return w.cv.wait_for(l, std::chrono::milliseconds(timeoutMs),
                         [&w] { return w.jobs.empty() && !w.busy; });
}

}  // namespace netconf
