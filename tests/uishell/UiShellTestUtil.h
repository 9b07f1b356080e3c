// Helpers of the UI shell program tests: processes found by command line,
// bounded polling, and a program run under its own xvfb-run in a session of
// its own, so the test can end it with everything it started.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace uishelltest {

// Pids whose command line (arguments joined by blanks) contains needle.
inline std::vector<pid_t> pidsWithCmdline(const std::string& needle) {
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        char* end;
        long pid = strtol(e->d_name, &end, 10);
        if (*end || pid <= 0) continue;
        // read(), not a stream: a process that ends meanwhile fails the read
        // (ESRCH), which a file stream would throw.
        std::string s;
        int fd = open((std::string("/proc/") + e->d_name + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char buf[4096];
            ssize_t n;
            while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, (size_t)n);
            close(fd);
        }
        for (char& c : s)
            if (c == '\0') c = ' ';
        if (s.find(needle) != std::string::npos) out.push_back(pid_t(pid));
    }
    closedir(d);
    return out;
}

inline void killAll(const std::string& needle, int sig = SIGTERM) {
    for (pid_t p : pidsWithCmdline(needle)) kill(p, sig);
}

// Polls cond every 50 ms until it holds (true) or timeout runs out.
inline bool waitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return cond();
}

inline std::string readAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline int countLines(const std::string& text, const std::string& needle = "") {
    int n = 0;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (l.find(needle) != std::string::npos) ++n;
    return n;
}

}  // namespace uishelltest
