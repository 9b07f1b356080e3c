// CPU share and wake-ups of an idle engine: no inputs (no camera feeds, no
// HDMI, no NDI source), no outputs, no user interface. Prints the process's
// share of one core, its wake-ups per second (voluntary + non-voluntary
// context switches of all its threads) and the threads that cost most.
//
//   idle_engine [seconds] [--no-relay]   (default 20 s, measured after
//                                          start-up settled)
//
// The shell relay daemon runs beside the engine, as on the device (its own
// cost is printed apart); --no-relay leaves it out, so the engine's relay
// calls wait out their time-outs. BENCH_ENGINE names another engine (an
// older build, for a same-run comparison).
// Runs itself inside its own IPC and network namespace, like the tests, with
// a temporary DEVICE_ROOT and the stub tools first on PATH. On a loaded
// machine the CPU share is noisy; the wake-up counts are not.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

struct TaskSample {
    std::string name;
    double cpu = 0;          // seconds
    unsigned long long switches = 0;
};

unsigned long long status_switches(const std::string& s) {
    unsigned long long total = 0;
    std::istringstream in(s);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            total += std::stoull(line.substr(line.find(':') + 1));
    }
    return total;
}

std::map<int, TaskSample> sample(pid_t pid) {
    std::map<int, TaskSample> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        int tid = atoi(e->d_name);
        std::string base = dir + "/" + e->d_name;
        TaskSample t;
        t.name = read_whole_file(base + "/comm");
        if (!t.name.empty() && t.name.back() == '\n') t.name.pop_back();
        t.cpu = stat_cpu_seconds(read_whole_file(base + "/stat"));
        t.switches = status_switches(read_whole_file(base + "/status"));
        out[tid] = t;
    }
    closedir(d);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    reexec_in_own_namespace(NSWRAP, argc, argv);
    int seconds = 20;
    bool relay = true;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--no-relay") == 0) relay = false;
        else if (atoi(argv[i]) > 0) seconds = atoi(argv[i]);
    }
    char tmpl[] = "/tmp/idle-engine-XXXXXX";
    std::string root = mkdtemp(tmpl);
    std::string log = root + "/engine.log";
    std::string stubPath = std::string(STUBS_DIR) + ":" + (getenv("PATH") ? getenv("PATH") : "");

    pid_t relayPid = -1;
    if (relay) {
        relayPid = fork();
        if (relayPid == 0) {
            setpgid(0, 0);
            FILE* f = fopen((root + "/relay.log").c_str(), "w");
            if (f) {
                dup2(fileno(f), 1);
                dup2(fileno(f), 2);
            }
            setenv("DEVICE_ROOT", root.c_str(), 1);
            setenv("PATH", (std::string(RUN_TOOLS_DIR) + ":" + stubPath).c_str(), 1);
            setenv("STUB_LOG", (root + "/stub-tools.log").c_str(), 1);
            execl(SHELLRELAY_BINARY, SHELLRELAY_BINARY, (char*)nullptr);
            _exit(127);
        }
    }

    pid_t engine = fork();
    if (engine == 0) {
        setpgid(0, 0);
        if (chdir(root.c_str()) != 0) _exit(126);
        FILE* f = fopen(log.c_str(), "w");
        if (f) {
            dup2(fileno(f), 1);
            dup2(fileno(f), 2);
        }
        setenv("DEVICE_ROOT", root.c_str(), 1);
        setenv("PATH", stubPath.c_str(), 1);
        setenv("STUB_LOG", (root + "/stub-tools.log").c_str(), 1);
        std::string binary = bench_engine_binary(ENGINE_BINARY);
        execl(binary.c_str(), binary.c_str(), (char*)nullptr);
        _exit(127);
    }
    sleep(10);  // start-up sleeps (audio graph cycling, reconnect threads) are over
    auto a = sample(engine);
    auto ra = relay ? sample(relayPid) : std::map<int, TaskSample>();
    double cpu0 = process_cpu_seconds(engine);
    sleep((unsigned)seconds);
    auto b = sample(engine);
    auto rb = relay ? sample(relayPid) : std::map<int, TaskSample>();
    double cpu1 = process_cpu_seconds(engine);
    kill(-engine, SIGINT);
    waitpid(engine, nullptr, 0);
    if (relay) {
        kill(-relayPid, SIGTERM);
        waitpid(relayPid, nullptr, 0);
    }

    struct Row {
        int tid;
        std::string name;
        double cpu;
        double wakes;
    };
    // Threads not named yet: the name their start-up log line gives.
    std::string text = read_whole_file(log);
    auto log_name = [&](int tid) -> std::string {
        std::string key = " pid:" + std::to_string(tid) + ",tid:";
        size_t p = text.find(key);
        if (p == std::string::npos) return "";
        size_t b = text.rfind("] ", p);
        return b == std::string::npos ? "" : "(" + text.substr(b + 2, p - b - 2) + ")";
    };
    std::string process = b.count(engine) ? b[engine].name : "";
    std::vector<Row> rows;
    double wakes = 0;
    for (auto& kv : b) {
        auto it = a.find(kv.first);
        double c = kv.second.cpu - (it != a.end() ? it->second.cpu : 0);
        double w = (double)(kv.second.switches - (it != a.end() ? it->second.switches : 0)) / seconds;
        wakes += w;
        std::string name = kv.second.name;
        if (name == process && kv.first != engine) {
            std::string n = log_name(kv.first);
            if (!n.empty()) name = n;
        }
        rows.push_back({kv.first, name, c / seconds, w});
    }
    printf("idle engine, %d s, %zu threads, relay daemon %s:\n", seconds, b.size(), relay ? "running" : "absent");
    printf("  CPU    : %.2f%% of one core (goal <= 3%%)\n", (cpu1 - cpu0) / seconds * 100);
    printf("  wake-ups: %.0f /s (goal <= 1000)\n", wakes);
    std::sort(rows.begin(), rows.end(), [](const Row& x, const Row& y) { return x.wakes > y.wakes; });
    printf("  threads by wake-ups/s:\n");
    for (size_t i = 0; i < rows.size() && i < 12; ++i)
        printf("    %-24s tid %-7d %8.1f /s  %5.2f%%\n", rows[i].name.c_str(), rows[i].tid, rows[i].wakes,
               rows[i].cpu * 100);
    std::sort(rows.begin(), rows.end(), [](const Row& x, const Row& y) { return x.cpu > y.cpu; });
    printf("  threads by CPU:\n");
    for (size_t i = 0; i < rows.size() && i < 8; ++i)
        printf("    %-24s tid %-7d %5.2f%%  %8.1f /s\n", rows[i].name.c_str(), rows[i].tid, rows[i].cpu * 100,
               rows[i].wakes);
    if (relay) {
        double rc = 0, rw = 0;
        for (auto& kv : rb) {
            auto it = ra.find(kv.first);
            rc += kv.second.cpu - (it != ra.end() ? it->second.cpu : 0);
            rw += (double)(kv.second.switches - (it != ra.end() ? it->second.switches : 0));
        }
        printf("  relay daemon (not counted above): %.2f%% of one core, %.0f wake-ups/s\n", rc / seconds * 100,
               rw / seconds);
    }
    std::string cmd = "rm -rf '" + root + "'";
    if (system(cmd.c_str()) != 0) perror("rm");
    return 0;
}
