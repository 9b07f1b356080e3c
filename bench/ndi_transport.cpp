// 1080p UYVY at 30 frames a second from a sender process to a receiver
// process on loopback, through the NDI bridge and its SDK stand-in (the
// engine's path), and the same bytes over plain TCP in the same run. Prints
// per transport the CPU time of both processes per received frame, the
// receiver's wake-ups (context switches of all its threads) per second, the
// frames received, and the NDI / TCP CPU ratio.
//
//   ndi_transport [seconds]   (default 10, measured after 3 s of settling)
//
// Runs in a temporary device root of its own (the registry folder is there).
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ndi_dev.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kW = 1920, kH = 1080, kFps = 30;
constexpr size_t kFrame = (size_t)kW * kH * 2;

struct Shared {
    std::atomic<long> frames{0};  // received so far
    std::atomic<int> port{0};     // the TCP sender's port
    std::atomic<bool> quit{false};
};
Shared* g_shared = nullptr;

std::vector<uint8_t>& picture() {
    static std::vector<uint8_t> p = [] {
        std::vector<uint8_t> v(kFrame);
        for (size_t i = 0; i < v.size(); i++) v[i] = (uint8_t)(i * 7 + (i >> 12));
        return v;
    }();
    return p;
}

// True when the next frame of a kFps clock is due (and moves it on).
bool due(Clock::time_point& next) {
    auto now = Clock::now();
    if (now < next) return false;
    next += std::chrono::nanoseconds(1000000000 / kFps);
    if (now - next > std::chrono::seconds(1)) next = now;
    return true;
}

Clock::time_point g_next;

int video_cb(NDI_VIDEO_FRAME_T* f) {
    if (!due(g_next)) return 0;
    memcpy(f->data, picture().data(), kFrame);
    f->data_length = (uint32_t)kFrame;
    f->width = kW;
    f->height = kH;
    f->fps = kFps;
    return 1;
}

int audio_cb(NDI_AUDIO_FRAME_T*) {
    usleep(2000);  // no audio; waits as the engine's callback does
    return 0;
}

void ndi_send() {
    picture();
    NDI_ENCODE_INFO_T info;
    memset(&info, 0, sizeof info);
    snprintf(info.name, sizeof info.name, "BENCH");
    info.video_type = NDI_ENCODE_VIDEO_UYVY;
    info.high_bandwidth = 1;
    info.clock_video = info.clock_audio = 1;
    info.width = kW;
    info.height = kH;
    info.fps = kFps;
    info.sample_rate = 44100;
    info.channels = 2;
    info.samples = 1024;
    info.video_callback = video_cb;
    info.audio_callback = audio_cb;
    g_next = Clock::now();
    if (NDI_Dev_Init(NDI_MODE_ENCODE, &info, nullptr) != 1 || NDI_Dev_Start(1, 0, nullptr) != 1) _exit(1);
    while (!g_shared->quit) usleep(20000);
    NDI_Dev_Destroy(1);
}

// The engine's consumer: a video thread and an audio thread taking blocks.
void ndi_recv() {
    NDI_DECODE_INFO_T info{NDI_DECODE_VIDEO_FASTEST, 0};
    if (NDI_Dev_Init(NDI_MODE_DECODE, nullptr, &info) != 1) _exit(1);
    NDI_FIND_CHANNEL_T list[8];
    for (int i = 0; i < 50; i++) {
        memset(list, 0, sizeof list);
        if (NDI_Dev_Search_Source(1, list, 8, 200) > 0) break;
    }
    char text[] = "(BENCH)";
    if (NDI_Dev_Start(1, 0, text) != 1) _exit(1);
    std::thread audio([] {
        while (!g_shared->quit)
            if (NDI_Dev_Decode_Get_Audio_Frame(1, 200)) NDI_Dev_Decode_Free_Audio_Frame(1);
    });
    volatile uint8_t sink = 0;
    while (!g_shared->quit) {
        NDI_DECODE_VIDEO_BLOCK_T* b = NDI_Dev_Decode_Get_Video_Frame(1, 200);
        if (!b) continue;
        sink = sink + b->data[b->size / 2];
        g_shared->frames++;
        NDI_Dev_Decode_Free_Video_Frame(1);
    }
    audio.join();
    NDI_Dev_Destroy(1);
}

bool send_all(int fd, const uint8_t* p, size_t n) {
    while (n) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

void tcp_send() {
    picture();
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(l, (sockaddr*)&a, sizeof a) != 0 || listen(l, 1) != 0 || getsockname(l, (sockaddr*)&a, &len) != 0)
        _exit(1);
    g_shared->port = ntohs(a.sin_port);
    int c = accept(l, nullptr, nullptr);
    // A copy per frame, as a sender that queues frames makes.
    std::vector<uint8_t> out(kFrame);
    Clock::time_point next = Clock::now();
    while (!g_shared->quit) {
        if (!due(next)) {
            std::this_thread::sleep_until(next);
            continue;
        }
        memcpy(out.data(), picture().data(), kFrame);
        if (!send_all(c, out.data(), kFrame)) break;
    }
    close(c);
    close(l);
}

void tcp_recv() {
    while (!g_shared->port) usleep(1000);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)g_shared->port.load());
    if (connect(s, (sockaddr*)&a, sizeof a) != 0) _exit(1);
    std::vector<uint8_t> in(kFrame);
    while (!g_shared->quit) {
        size_t got = 0;
        while (got < kFrame) {
            ssize_t r = recv(s, in.data() + got, kFrame - got, 0);
            if (r <= 0) return;
            got += (size_t)r;
        }
        g_shared->frames++;
    }
}

pid_t fork_role(void (*role)()) {
    pid_t pid = fork();
    if (pid == 0) {
        role();
        _exit(0);
    }
    return pid;
}

// CPU seconds (user + system) of a process so far.
double cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t p = s.rfind(')');
    if (p == std::string::npos) return 0;
    std::istringstream in(s.substr(p + 2));
    std::string field;
    double ut = 0, st = 0;
    for (int i = 3; in >> field; i++) {
        if (i == 14) ut = atof(field.c_str());
        if (i == 15) {
            st = atof(field.c_str());
            break;
        }
    }
    return (ut + st) / (double)sysconf(_SC_CLK_TCK);
}

// Context switches of all threads of a process so far.
long switches(pid_t pid) {
    long n = 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(dir + "/" + e->d_name + "/status");
        for (std::string line; std::getline(f, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                n += atol(line.substr(line.find(':') + 1).c_str());
    }
    closedir(d);
    return n;
}

struct Result {
    double cpuPerFrameMs = 0, wakeupsPerS = 0, fps = 0;
};

Result run(void (*sender)(), void (*receiver)(), double seconds) {
    g_shared->frames = 0;
    g_shared->port = 0;
    g_shared->quit = false;
    pid_t tx = fork_role(sender), rx = fork_role(receiver);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    double c0 = cpu_seconds(tx) + cpu_seconds(rx);
    long w0 = switches(rx), f0 = g_shared->frames;
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    double c1 = cpu_seconds(tx) + cpu_seconds(rx);
    long w1 = switches(rx), f1 = g_shared->frames;
    double dt = std::chrono::duration<double>(Clock::now() - t0).count();
    g_shared->quit = true;
    for (pid_t p : {tx, rx}) {
        for (int i = 0; i < 100 && waitpid(p, nullptr, WNOHANG) == 0; i++) usleep(50000);
        if (waitpid(p, nullptr, WNOHANG) == 0) {
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
    }
    Result r;
    long frames = f1 - f0;
    r.fps = frames / dt;
    r.cpuPerFrameMs = frames ? (c1 - c0) * 1000.0 / frames : 0;
    r.wakeupsPerS = (w1 - w0) / dt;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 10;
    char tmpl[] = "/tmp/ndi_transport.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    setenv("DEVICE_ROOT", tmpl, 1);
    g_shared = new (mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0)) Shared;
    Result ndi = run(ndi_send, ndi_recv, seconds);
    Result tcp = run(tcp_send, tcp_recv, seconds);
    printf("1080p UYVY at %d fps, sender -> receiver, two processes on loopback, %.0f s\n", kFps, seconds);
    printf("%-22s %14s %18s %10s\n", "transport", "CPU ms/frame", "rx wake-ups/s", "frames/s");
    printf("%-22s %14.2f %18.0f %10.1f\n", "NDI stand-in (bridge)", ndi.cpuPerFrameMs, ndi.wakeupsPerS, ndi.fps);
    printf("%-22s %14.2f %18.0f %10.1f\n", "plain TCP", tcp.cpuPerFrameMs, tcp.wakeupsPerS, tcp.fps);
    printf("NDI / TCP CPU per frame: %.2f (goal: NDI <= 4 ms/frame, wake-ups bounded by the frame rate)\n",
           tcp.cpuPerFrameMs > 0 ? ndi.cpuPerFrameMs / tcp.cpuPerFrameMs : 0.0);
    std::string cmd = std::string("rm -rf '") + tmpl + "'";
    return system(cmd.c_str()) == 0 ? 0 : 1;
}
