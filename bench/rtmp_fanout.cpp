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
    std::string cmd = "rm -rf '" + dir + "' && mkdir -p '" + dir + "/nginx' '" + dir + "/root'";
    if (system(cmd.c_str()) != 0) return out;
    std::string conf = dir + "/nginx/nginx.conf";
    cmd = "sed -e 's#@DIR@#" + dir + "/nginx#g' -e 's#@PORT@#1935#g' '" RTMP_CONF "' > '" + conf + "'";
    if (system(cmd.c_str()) != 0) return out;
    pid_t nginx = spawn_logged({"nginx", "-p", dir + "/nginx", "-e", dir + "/nginx/error.log", "-c", conf}, {}, "",
                        dir + "/nginx/out.log");
    pid_t engine = spawn_logged({ENGINE_BINARY}, {"DEVICE_ROOT=" + dir + "/root", "UVC_FILE_VIDEO30=" + clip,
                                           "PATH=" STUBS_DIR ":" + std::string(getenv("PATH") ? getenv("PATH") : "")},
                                dir + "/root", dir + "/engine.log");
    sleep(6);
    send_to_engine(ui_frame(1, 0x55, 0, 0, 0, 0));
    sleep(1);
    send_rtmp_addresses(n);
    sleep(8);  // connected, header sent, steady
    double c0 = process_cpu_seconds(engine), s0 = sender_cpu_seconds(engine);
    sleep((unsigned)seconds);
    double c1 = process_cpu_seconds(engine), s1 = sender_cpu_seconds(engine);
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
    reexec_in_own_namespace(NSWRAP, argc, argv);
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
