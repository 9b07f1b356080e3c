// Helpers of the benches that start the engine and measure it from outside:
// their own namespace, and CPU time from /proc.
#pragma once
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

inline std::string read_whole_file(const std::string& path) {
    std::ifstream f(path);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// utime + stime, in seconds, of a /proc/<pid>[/task/<tid>]/stat text.
inline double stat_cpu_seconds(const std::string& stat) {
    size_t p = stat.rfind(')');
    if (p == std::string::npos) return 0;
    std::istringstream in(stat.substr(p + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

// CPU seconds a process (all its threads) has used so far.
inline double process_cpu_seconds(pid_t pid) {
    return stat_cpu_seconds(read_whole_file("/proc/" + std::to_string(pid) + "/stat"));
}

// Outside the namespace wrapper: runs this program again inside it (own IPC
// and network namespace, loopback up, as the tests), and does not return.
// Inside: returns at once.
inline void reexec_in_own_namespace(const char* nswrap, int argc, char** argv) {
    if (getenv("NSWRAP_INSIDE")) return;
    std::vector<char*> a = {strdup(nswrap), argv[0]};
    for (int i = 1; i < argc; ++i) a.push_back(argv[i]);
    a.push_back(nullptr);
    execv(nswrap, a.data());
    perror("nswrap");
    exit(2);
}
