// Round trip of an acknowledged command that changes nothing (the current
// audio source chosen again): from sending the frame to 127.0.0.1:5560 until
// its reply arrives, through the real receive and command threads. Prints
// the median and the 99th percentile over 1000 commands. The receive thread
// wakes the idle command thread as each datagram arrives, so the figure is
// the two threads' hand-over and the command's own work.
//
// The program moves into a network namespace of its own when it can, so it
// does not meet a running engine on port 5560.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "Globals.h"
#include "PraseCmdInfo.h"
#include "QtCmdDispatch.h"
#include "QtCmdLink.h"

namespace {
bool write_file(const char* path, const std::string& text) {
    int fd = open(path, O_WRONLY);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == (ssize_t)text.size();
    close(fd);
    return ok;
}

bool own_network_namespace() {
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (uid == 0) {
        if (unshare(CLONE_NEWNET) != 0) return false;
    } else {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
        write_file("/proc/self/setgroups", "deny");
        if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return false;
    }
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr {};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    return ok;
}

std::string frame(uint8_t serial, uint8_t command, uint8_t d1) {
    uint8_t b[8] = {0, serial, command, d1, 0, 0, 0, 0};
    b[7] = (uint8_t)(b[0] + b[1] + b[2] + b[3]);
    char text[20];
    text[0] = '<';
    text[1] = 'T';
    for (int i = 0; i < 8; ++i) snprintf(text + 2 + 2 * i, 3, "%02x", b[i]);
    text[18] = '>';
    return std::string(text, 19);
}

struct Client {
    int fd = -1;
    struct sockaddr_in to {};
    bool open() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        struct timeval tv = {2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        to.sin_family = AF_INET;
        to.sin_port = htons(5560);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return fd >= 0;
    }
    void send(const std::string& s) { sendto(fd, s.data(), s.size(), 0, (struct sockaddr*)&to, sizeof to); }
    bool recv(std::string* out) {
        char buf[2048];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0) return false;
        out->assign(buf, (size_t)n);
        return true;
    }
};

std::atomic<uint8_t> g_stop{0};
Client g_client;

void BM_AckedCommandRoundTrip(benchmark::State& state) {
    std::vector<double> us;
    us.reserve(1000);
    uint8_t serial = 0;
    uint8_t source = (uint8_t)cmdInfo.audioType.load();
    std::string reply;
    for (auto _ : state) {
        std::string f = frame(++serial, 0xC3, source);
        auto t0 = std::chrono::steady_clock::now();
        g_client.send(f);
        bool got = false;
        while (g_client.recv(&reply))
            if (reply.size() == 19 && reply.compare(2, 4, f.substr(2, 4)) == 0) {
                got = true;
                break;
            }
        auto t1 = std::chrono::steady_clock::now();
        if (!got) {
            state.SkipWithError("no reply");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    double p50 = us[us.size() / 2];
    double p99 = us[std::min(us.size() - 1, (us.size() * 99) / 100)];
    state.counters["median_us"] = p50;
    state.counters["p99_us"] = p99;
    fprintf(stderr, "acknowledged command round trip over %zu commands: median %.0f us, 99th percentile %.0f us\n",
            us.size(), p50, p99);
}
BENCHMARK(BM_AckedCommandRoundTrip)->Iterations(1000)->Unit(benchmark::kMillisecond);
}  // namespace

int main(int argc, char** argv) {
    if (!own_network_namespace())
        fprintf(stderr, "note: no network namespace of its own; using the host's port 5560\n");
    benchmark::Initialize(&argc, argv);

    // The link logs every command: keep those lines out of the results.
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, STDOUT_FILENO);

    main_init_finish = 1;
    std::thread recvThread([] { qt_cmd_receive_loop(&g_stop); });
    std::thread cmdThread([] { qt_cmd_command_loop(&g_stop); });
    if (!g_client.open()) return 1;
    // First command: connect and take the notices that come with it.
    usleep(200 * 1000);
    g_client.send(frame(0xff, 0x55, 0));
    std::string d;
    while (g_client.recv(&d) && d.find("d00c01") == std::string::npos) {}

    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);

    g_stop = 1;
    recvThread.join();
    cmdThread.join();
    return 0;
}
