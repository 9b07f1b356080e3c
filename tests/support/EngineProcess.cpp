#include "EngineProcess.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#ifndef TEST_SUPPORT_DIR
#error "TEST_SUPPORT_DIR must be defined"
#endif

namespace testsupport {

namespace {

// Removes a tree without following links, giving folders back the rights a
// test may have taken away; a mount point still in use stays.
void remove_tree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        unlink(path.c_str());
        return;
    }
    if ((st.st_mode & 0700) != 0700) chmod(path.c_str(), st.st_mode | 0700);
    std::vector<std::string> names;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        closedir(d);
    }
    for (const std::string& n : names) remove_tree(path + "/" + n);
    rmdir(path.c_str());
}

// Folders made and not yet removed: those of objects that live as long as
// the program are removed when it exits, a failed test's too (never by a
// forked child that exits instead of running its program).
struct LiveDirs {
    std::mutex lock;
    std::set<std::string> paths;
    pid_t owner = getpid();
};
LiveDirs& live_dirs() {
    static LiveDirs* l = new LiveDirs;  // still there for the exit handler
    return *l;
}
void remove_live_dirs() {
    LiveDirs& l = live_dirs();
    if (getpid() != l.owner || getenv("KEEP_DEVROOT")) return;
    std::lock_guard<std::mutex> g(l.lock);
    for (const std::string& p : l.paths) remove_tree(p);
    l.paths.clear();
}

}  // namespace

TempDir::TempDir() {
    static const bool atExit = atexit(remove_live_dirs) == 0;
    (void)atExit;
    // Under /tmp whatever TMPDIR says: socket paths under the root must
    // stay within sun_path's 107 characters. Inside the namespace wrapper,
    // in its folder of this run (short too), which it removes at the end.
    const char* run = getenv("DEVROOT_TMP");
    std::string tmpl = std::string(run && *run && strlen(run) <= 24 ? run : "/tmp") + "/devroot-XXXXXX";
    std::vector<char> name(tmpl.c_str(), tmpl.c_str() + tmpl.size() + 1);
    if (mkdtemp(name.data())) {
        path_ = name.data();
        LiveDirs& l = live_dirs();
        std::lock_guard<std::mutex> g(l.lock);
        l.paths.insert(path_);
    } else {
        path_ = "/tmp";
    }
}

TempDir::~TempDir() {
    LiveDirs& l = live_dirs();
    {
        std::lock_guard<std::mutex> g(l.lock);
        if (!l.paths.erase(path_)) return;  // not made by this object
    }
    if (!getenv("KEEP_DEVROOT")) remove_tree(path_);
}

const TempDir& program_device_root() {
    // Never destroyed: the exit handler removes it after the last test,
    // whatever static objects still use it.
    static const TempDir* root = [] {
        TempDir* d = new TempDir();
        setenv("DEVICE_ROOT", d->path().c_str(), 1);
        return d;
    }();
    return *root;
}

void TempDir::mkdirs(const std::string& rel) const {
    std::string cmd = "mkdir -p '" + file(rel) + "'";
    if (system(cmd.c_str()) != 0) {}
}

void TempDir::writeFile(const std::string& rel, const std::string& content) const {
    std::ofstream f(file(rel), std::ios::binary | std::ios::trunc);
    f.write(content.data(), (std::streamsize)content.size());
}

std::string TempDir::readFile(const std::string& rel) const {
    std::ifstream f(file(rel), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

EngineProcess::~EngineProcess() {
    if (pid_ > 0) {
        // The whole session's group: the program and whatever it started
        // (helpers, servers, shells), also after the program itself ended;
        // and the program itself, which may not have made its group yet
        // (then it has started nothing either).
        kill(-pid_, SIGKILL);
        if (!exited_) kill(pid_, SIGKILL);
        if (!exited_ && wait(std::chrono::seconds(10)) == -1)
            fprintf(stderr, "EngineProcess: pid %d did not end after SIGKILL\n", (int)pid_);
    }
    stopReading_ = true;
    if (reader_.joinable()) reader_.join();
    if (outFd_ >= 0) close(outFd_);
}

bool EngineProcess::start(const std::string& binary, const std::string& root,
                          const std::map<std::string, std::string>& env,
                          const std::vector<std::string>& args) {
    if (reader_.joinable()) {  // started before: that run's reader ends first
        stopReading_ = true;
        reader_.join();
        close(outFd_);
        outFd_ = -1;
    }
    stopReading_ = false;
    outputEnded_ = false;
    exited_ = false;
    status_ = -1;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;  // no other child holds it open
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        setsid();  // its own session and process group, ended as a whole
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        setenv("DEVICE_ROOT", root.c_str(), 1);
        std::string path = std::string(TEST_SUPPORT_DIR) + "/stubs:" + (getenv("PATH") ? getenv("PATH") : "");
        setenv("PATH", path.c_str(), 1);
        setenv("STUB_LOG", (root + "/stub-tools.log").c_str(), 1);
        for (auto& kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
        if (chdir(root.c_str()) != 0) _exit(126);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(binary.c_str()));
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    close(fds[1]);
    pid_ = pid;
    outFd_ = fds[0];
    fcntl(outFd_, F_SETFL, fcntl(outFd_, F_GETFL) | O_NONBLOCK);
    // Polls, so that the destructor can stop it while a process that
    // escaped the group still holds the pipe open.
    reader_ = std::thread([this] {
        while (!stopReading_) {
            pollfd p{outFd_, POLLIN, 0};
            int r = poll(&p, 1, 100);
            if (r < 0 && errno != EINTR) break;
            if (r <= 0) continue;
            if (outputHeld_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            std::lock_guard<std::mutex> l(lock_);
            if (!drainLocked()) break;
        }
        outputEnded_ = true;
    });
    return true;
}

// Reads what the pipe holds now into out_ (under lock_, so chunks keep their
// order whoever reads). The readers of output() call it too: a line the
// process wrote before it answered is there however late the reader thread
// runs on a loaded machine. False at the end of the pipe.
bool EngineProcess::drainLocked() {
    char buf[4096];
    for (;;) {
        ssize_t n = read(outFd_, buf, sizeof buf);
        if (n > 0) {
            out_.append(buf, (size_t)n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && errno == EAGAIN;
    }
}

bool EngineProcess::waitFor(const std::string& text, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (output().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    fprintf(stderr, "EngineProcess: pid %d: no \"%s\" in %lld ms\n", (int)pid_, text.c_str(),
            (long long)timeout.count());
    return false;
}

std::string EngineProcess::output() {
    std::lock_guard<std::mutex> l(lock_);
    if (outFd_ >= 0 && !outputEnded_ && !outputHeld_) drainLocked();
    return out_;
}

void EngineProcess::holdOutput(bool held) {
    std::lock_guard<std::mutex> l(lock_);
    if (held && outFd_ >= 0 && !outputEnded_) {
        drainLocked();
        fcntl(outFd_, F_SETPIPE_SZ, 4096);
    }
    outputHeld_ = held;
}

void EngineProcess::signal(int sig) {
    if (pid_ > 0 && !exited_) kill(pid_, sig);
}

bool EngineProcess::running() {
    if (pid_ <= 0 || exited_) return false;
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        exited_ = true;
        status_ = st;
        return false;
    }
    return true;
}

int EngineProcess::wait(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!exited_) {
        int st;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            exited_ = true;
            status_ = st;
            break;
        }
        if (std::chrono::steady_clock::now() >= end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    waitOutputEnd(std::chrono::seconds(5));
    return status_;
}

// What the process wrote before it ended reaches out_ when the pipe ends,
// unless something it left behind still holds the pipe: then not waited for.
void EngineProcess::waitOutputEnd(std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!outputEnded_ && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

size_t findAfter(const std::string& hay, const std::string& needle, size_t from) {
    return hay.find(needle, from);
}

}  // namespace testsupport
