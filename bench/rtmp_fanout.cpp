// Engine CPU time per second of a 1080p30 programme streamed to one and to
// four nginx RTMP destinations, side by side in one run. Prints both, their
// ratio, and the cost of each extra destination in % of one core: from the
// whole engine (the encoder's share varies more than a destination costs on
// a busy machine) and from the destinations' own sender threads.
//
//   rtmp_fanout [seconds]   (default 15; measured after the channels settled)
//
// Runs itself inside its own IPC and network namespace (the engine's fixed
// UDP port and the RTMP port stay private), like the tests.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string g_tmp;

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& cwd,
            const std::string& out) {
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

// Bounded: a process that does not end on sig within 10 s is killed.
void stop_group(pid_t pid, int sig) {
    kill(-pid, sig);
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        usleep(100 * 1000);
    }
    fprintf(stderr, "warning: %d did not end on signal %d, killed\n", (int)pid, sig);
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// CPU seconds (user + system) of a /proc stat file so far; its comm in *comm.
double stat_cpu_seconds(const std::string& path, std::string* comm = nullptr) {
    std::ifstream f(path);
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t p = s.rfind(')');
    if (p == std::string::npos) return 0;
    size_t open = s.find('(');
    if (comm && open != std::string::npos) *comm = s.substr(open + 1, p - open - 1);
    std::istringstream in(s.substr(p + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

// Engine CPU seconds so far.
double cpu_seconds(pid_t pid) { return stat_cpu_seconds("/proc/" + std::to_string(pid) + "/stat"); }

// CPU seconds so far of the engine's per-destination sender threads
// ("rtmp_send_<i>").
double sender_cpu_seconds(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return 0;
    double sum = 0;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string comm;
        double c = stat_cpu_seconds(dir + "/" + e->d_name + "/stat", &comm);
        if (comm.rfind("rtmp_send_", 0) == 0) sum += c;
    }
    closedir(d);
    return sum;
}

std::string frame(uint8_t serial, uint8_t cmd, uint8_t d1, uint8_t d2, uint8_t d3, uint8_t d4) {
    uint8_t b[8] = {0, serial, cmd, d1, d2, d3, d4, 0};
    for (int i = 0; i < 7; ++i) b[7] = (uint8_t)(b[7] + b[i]);
    char t[20];
    snprintf(t, sizeof t, "<T%02x%02x%02x%02x%02x%02x%02x%02x>", b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
    return t;
}

void send_udp(const std::string& d) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(5560);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, d.data(), d.size(), 0, (struct sockaddr*)&a, sizeof a);
    close(fd);
}

void send_addresses(int n) {
    std::string text = "\"";
    for (int i = 0; i < n; ++i) text += std::string(i ? "," : "") + "rtmp://127.0.0.1:1935/live/d" + std::to_string(i);
    text += "\"";
    std::string payload = std::string(1, '\x01') + text;
    uint8_t sum = 0;
    for (char c : payload) sum = (uint8_t)(sum + (uint8_t)c);
    size_t len = payload.size() + 1;
    send_udp(frame(2, 0xF0, 0xB4, 0, (uint8_t)len, (uint8_t)(len >> 8)) + payload + std::string(1, (char)sum));
}

struct Cpu {
    double engine = -1, senders = -1;  // CPU-s per s
};

// CPU per second of the engine streaming to n destinations.
Cpu measure(int n, const std::string& clip, int seconds) {
    Cpu out;
    std::string dir = g_tmp + "/run" + std::to_string(n);
    std::string cmd = "rm -rf '" + dir + "' && mkdir -p '" + dir + "/nginx' '" + dir + "/root'";
    if (system(cmd.c_str()) != 0) return out;
    std::string conf = dir + "/nginx/nginx.conf";
    cmd = "sed -e 's#@DIR@#" + dir + "/nginx#g' -e 's#@PORT@#1935#g' '" RTMP_CONF "' > '" + conf + "'";
    if (system(cmd.c_str()) != 0) return out;
    pid_t nginx = spawn({"nginx", "-p", dir + "/nginx", "-e", dir + "/nginx/error.log", "-c", conf}, {}, "",
                        dir + "/nginx/out.log");
    pid_t engine = spawn({ENGINE_BINARY}, {"DEVICE_ROOT=" + dir + "/root", "UVC_FILE_VIDEO30=" + clip,
                                           "PATH=" STUBS_DIR ":" + std::string(getenv("PATH") ? getenv("PATH") : "")},
                         dir + "/root", dir + "/engine.log");
    sleep(6);
    send_udp(frame(1, 0x55, 0, 0, 0, 0));
    sleep(1);
    send_addresses(n);
    sleep(8);  // connected, header sent, steady
    double c0 = cpu_seconds(engine), s0 = sender_cpu_seconds(engine);
    sleep((unsigned)seconds);
    double c1 = cpu_seconds(engine), s1 = sender_cpu_seconds(engine);
    std::ifstream log(dir + "/nginx/error.log");
    std::string l((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    int publishing = 0;
    for (size_t p = l.find("publish: name="); p != std::string::npos; p = l.find("publish: name=", p + 1)) ++publishing;
    stop_group(engine, SIGINT);
    stop_group(nginx, SIGKILL);
    if (publishing != n) fprintf(stderr, "warning: %d of %d destinations published\n", publishing, n);
    out.engine = (c1 - c0) / seconds;
    out.senders = (s1 - s0) / seconds;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (!getenv("NSWRAP_INSIDE")) {
        std::vector<char*> a = {strdup(NSWRAP), argv[0]};
        for (int i = 1; i < argc; ++i) a.push_back(argv[i]);
        a.push_back(nullptr);
        execv(NSWRAP, a.data());
        perror("nswrap");
        return 2;
    }
    int seconds = argc > 1 ? atoi(argv[1]) : 15;
    char tmpl[] = "/tmp/rtmp-fanout-XXXXXX";
    g_tmp = mkdtemp(tmpl);
    std::string clip = g_tmp + "/clip.avi";
    std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -t 60 "
                      "-c:v mjpeg -q:v 5 '" + clip + "'";
    if (system(cmd.c_str()) != 0) return 1;
    Cpu one = measure(1, clip, seconds);
    Cpu four = measure(4, clip, seconds);
    printf("engine CPU, 1080p30 programme, %d s each:\n", seconds);
    printf("  1 destination : %.3f CPU-s/s (%.1f%% of one core), senders %.2f%%\n", one.engine, one.engine * 100,
           one.senders * 100);
    printf("  4 destinations: %.3f CPU-s/s (%.1f%% of one core), senders %.2f%%\n", four.engine, four.engine * 100,
           four.senders * 100);
    printf("  ratio 4/1     : %.3f\n", one.engine > 0 ? four.engine / one.engine : 0.0);
    printf("  per extra destination: %.2f%% of one core (engine), %.2f%% (the destinations' sender threads)\n",
           (four.engine - one.engine) / 3 * 100, (four.senders - one.senders) / 3 * 100);
    cmd = "rm -rf '" + g_tmp + "'";
    if (system(cmd.c_str()) != 0) perror("rm");
    return 0;
}
