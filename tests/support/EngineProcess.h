// Starts a program (normally the engine) as a child process under a
// temporary DEVICE_ROOT, collects its standard output and error, and lets a
// test wait for log lines, send signals and read the exit status. The child
// leads a session of its own: the destructor ends it with everything it
// started (a test that fails at any point leaves nothing running), and never
// waits without bound for output that a leftover process keeps open.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A fresh folder under /tmp, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& rel) const { return path_ + "/" + rel; }
    void mkdirs(const std::string& rel) const;
    void writeFile(const std::string& rel, const std::string& content) const;
    std::string readFile(const std::string& rel) const;
private:
    std::string path_;
};

// The device root of an in-process test program: a TempDir made on first
// use, with DEVICE_ROOT set to it (call it before anything computes a device
// path), removed when the program exits.
const TempDir& program_device_root();

// How long a test waits for what a process should do (start-up included),
// unless it says otherwise: far above what a slow start on a busy machine
// needs, so that running out of it is a fault, reported loudly.
constexpr std::chrono::seconds kWaitLimit{180};

class EngineProcess {
public:
    EngineProcess() = default;
    ~EngineProcess();
    // Starts binary with DEVICE_ROOT=root, in folder root, with the stub
    // tools first on PATH (their log: root/stub-tools.log) and extra env.
    bool start(const std::string& binary, const std::string& root,
               const std::map<std::string, std::string>& env = {},
               const std::vector<std::string>& args = {});
    // Waits until the output contains text (true) or the time runs out
    // (false, and says so on stderr).
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout = kWaitLimit);
    std::string output();
    pid_t pid() const { return pid_; }
    void signal(int sig);
    // Waits for the process to end and then (a few seconds at most) for the
    // end of its output; returns the raw wait status or -1 on time-out.
    int wait(std::chrono::milliseconds timeout = kWaitLimit);
    bool running();
    // Stops reading the process's output (a reader that stalls: the pipe is
    // shrunk to one page, so the process's writes block as soon as it
    // fills), or reads it again.
    void holdOutput(bool held);
private:
    void waitOutputEnd(std::chrono::milliseconds timeout);
    bool drainLocked();
    pid_t pid_ = -1;
    int outFd_ = -1;
    std::thread reader_;
    std::mutex lock_;
    std::string out_;
    int status_ = -1;
    bool exited_ = false;
    std::atomic<bool> stopReading_{false}, outputEnded_{false}, outputHeld_{false};
};

// Byte offset of needle in hay after from, or npos.
size_t findAfter(const std::string& hay, const std::string& needle, size_t from = 0);

}  // namespace testsupport
