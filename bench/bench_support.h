// Helpers of the benches that start the engine and measure it from outside:
// their own namespace, and CPU time from /proc.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

inline std::string read_whole_file(const std::string& path) {
    std::ifstream f(path);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// What a shell command prints on its standard output.
inline std::string command_output(const std::string& cmd) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    pclose(f);
    return out;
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

// Starts a program in its own process group with its output in a file;
// env entries are "NAME=value".
inline pid_t spawn_logged(const std::vector<std::string>& args, const std::vector<std::string>& env,
                          const std::string& cwd, const std::string& out) {
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        FILE* f = fopen(out.c_str(), "w");
        if (f) {
            dup2(fileno(f), 1);
            dup2(fileno(f), 2);
        }
        for (const std::string& e : env) putenv(strdup(e.c_str()));
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(strdup(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Ends a process group started by spawn_logged and reaps its leader;
// bounded: a group that does not end on sig within 10 s is killed.
inline void stop_group(pid_t pid, int sig) {
    kill(-pid, sig);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        usleep(100 * 1000);
    }
    fprintf(stderr, "warning: %d did not end on signal %d, killed\n", (int)pid, sig);
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// One command frame of the user interface's UDP protocol.
inline std::string ui_frame(uint8_t serial, uint8_t cmd, uint8_t d1, uint8_t d2, uint8_t d3, uint8_t d4) {
    uint8_t b[8] = {0, serial, cmd, d1, d2, d3, d4, 0};
    for (int i = 0; i < 7; ++i) b[7] = (uint8_t)(b[7] + b[i]);
    char t[20];
    snprintf(t, sizeof t, "<T%02x%02x%02x%02x%02x%02x%02x%02x>", b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
    return t;
}

// Sends bytes to the engine's command port on loopback, from fd when given
// (the engine answers there), else from a socket of its own.
inline void send_to_engine(const std::string& d, int fd = -1) {
    int s = fd >= 0 ? fd : socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(5560);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(s, d.data(), d.size(), 0, (struct sockaddr*)&a, sizeof a);
    if (fd < 0) close(s);
}

// The RTMP address list as the user interface sends it (F0/B4 with a data
// block): n destinations rtmp://127.0.0.1:1935/live/d0, d1, ...
inline void send_rtmp_addresses(int n) {
    std::string text = "\"";
    for (int i = 0; i < n; ++i) text += std::string(i ? "," : "") + "rtmp://127.0.0.1:1935/live/d" + std::to_string(i);
    text += "\"";
    std::string payload = std::string(1, '\x01') + text;
    uint8_t sum = 0;
    for (char c : payload) sum = (uint8_t)(sum + (uint8_t)c);
    size_t len = payload.size() + 1;
    send_to_engine(ui_frame(2, 0xF0, 0xB4, 0, (uint8_t)len, (uint8_t)(len >> 8)) + payload + std::string(1, (char)sum));
}

// The engine a bench starts: BENCH_ENGINE names another build (an older one,
// for a same-run comparison), else the one built with the bench.
inline std::string bench_engine_binary(const char* built) {
    const char* other = getenv("BENCH_ENGINE");
    return other && *other ? other : built;
}

// nginx with its RTMP module on port 1935 (confTemplate: the tests' config
// with @DIR@ and @PORT@), its files in dir/nginx, made afresh with dir/root
// beside it for the engine. Its process group, or -1.
inline pid_t start_nginx(const std::string& dir, const char* confTemplate) {
    std::string conf = dir + "/nginx/nginx.conf";
    // nginx records what it receives in nginx/rec, writing as its worker's user.
    std::string cmd = "rm -rf '" + dir + "' && mkdir -p '" + dir + "/nginx/rec' '" + dir + "/root' && chmod 0777 '" +
                      dir + "/nginx/rec' && sed -e 's#@DIR@#" +
                      dir + "/nginx#g' -e 's#@PORT@#1935#g' '" + confTemplate + "' > '" + conf + "'";
    if (system(cmd.c_str()) != 0) return -1;
    return spawn_logged({"nginx", "-p", dir + "/nginx", "-e", dir + "/nginx/error.log", "-c", conf}, {}, "",
                        dir + "/nginx/out.log");
}

// The streams nginx (started by start_nginx in dir) took as published.
inline int nginx_publishes(const std::string& dir) {
    std::string l = read_whole_file(dir + "/nginx/error.log");
    int n = 0;
    for (size_t p = l.find("publish: name="); p != std::string::npos; p = l.find("publish: name=", p + 1)) ++n;
    return n;
}

// The engine (bench_engine_binary of built) in dir/root as its device root,
// the stub tools first on PATH, env added ("NAME=value"); its output in
// dir/engine.log.
inline pid_t start_engine(const char* built, const std::string& dir, const char* stubsDir,
                          std::vector<std::string> env) {
    env.push_back("DEVICE_ROOT=" + dir + "/root");
    env.push_back(std::string("PATH=") + stubsDir + ":" + (getenv("PATH") ? getenv("PATH") : ""));
    return spawn_logged({bench_engine_binary(built)}, env, dir + "/root", dir + "/engine.log");
}

// An MJPEG clip of seconds of an ffmpeg lavfi source.
inline bool make_mjpeg_clip(const std::string& path, const std::string& source, int seconds) {
    std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i " + source + " -t " +
                      std::to_string(seconds) + " -c:v mjpeg -q:v 5 '" + path + "'";
    return system(cmd.c_str()) == 0;
}
