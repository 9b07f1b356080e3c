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
// BENCH_ENGINE names another engine build to compare.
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

#include "bench_support.h"

namespace {

std::string g_tmp;

// CPU seconds so far of the engine's per-destination sender threads
// ("rtmp_send_<i>").
double sender_cpu_seconds(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return 0;
    double sum = 0;
    while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string task = dir + "/" + e->d_name;
        if (read_whole_file(task + "/comm").rfind("rtmp_send_", 0) == 0)
            sum += stat_cpu_seconds(read_whole_file(task + "/stat"));
    }
    closedir(d);
    return sum;
}

struct Cpu {
    double engine = -1, senders = -1;  // CPU-s per s
};

// CPU per second of the engine streaming to n destinations.
Cpu measure(int n, const std::string& clip, int seconds) {
    Cpu out;
    std::string dir = g_tmp + "/run" + std::to_string(n);
    pid_t nginx = start_nginx(dir, RTMP_CONF);
    if (nginx < 0) return out;
    pid_t engine = start_engine(ENGINE_BINARY, dir, STUBS_DIR, {"UVC_FILE_VIDEO30=" + clip});
    sleep(6);
    send_to_engine(ui_frame(1, 0x55, 0, 0, 0, 0));
    sleep(1);
    send_rtmp_addresses(n);
    sleep(8);  // connected, header sent, steady
    double c0 = process_cpu_seconds(engine), s0 = sender_cpu_seconds(engine);
    sleep((unsigned)seconds);
    double c1 = process_cpu_seconds(engine), s1 = sender_cpu_seconds(engine);
    int publishing = nginx_publishes(dir);
    stop_group(engine, SIGINT);
    stop_group(nginx, SIGKILL);
    if (publishing != n) fprintf(stderr, "warning: %d of %d destinations published\n", publishing, n);
    out.engine = (c1 - c0) / seconds;
    out.senders = (s1 - s0) / seconds;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    reexec_in_own_namespace(NSWRAP, argc, argv);
    int seconds = argc > 1 ? atoi(argv[1]) : 15;
    char tmpl[] = "/tmp/rtmp-fanout-XXXXXX";
    g_tmp = mkdtemp(tmpl);
    std::string clip = g_tmp + "/clip.avi";
    if (!make_mjpeg_clip(clip, "testsrc2=size=1920x1080:rate=30", 60)) return 1;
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
    std::string cmd = "rm -rf '" + g_tmp + "'";
    if (system(cmd.c_str()) != 0) perror("rm");
    return 0;
}
