// What the RTMP engine tests share: nginx with its RTMP module started by
// the test on 127.0.0.1 (in the test's own network namespace), the engine
// with its programme camera fed from a clip, commands over UDP, and ffprobe
// or ffmpeg reading what nginx receives.
#pragma once
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "EngineAsk.h"
#include "EngineProcess.h"
#include "EngineSettings.h"
#include "InputParamConf.h"
#include "QtCmdClient.h"

namespace rtmpkit {

using namespace testsupport;

inline std::string run_command(const std::string& cmd) {
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

inline size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        usleep(50 * 1000);
    }
    return cond();
}

inline bool tcp_port_open(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, (struct sockaddr*)&a, sizeof a) == 0;
    close(fd);
    return ok;
}

// A socket listens on the port, seen without connecting to it (a one-shot
// server would take the probe for its client).
inline bool tcp_port_listening(int port) {
    char needle[32];
    snprintf(needle, sizeof needle, ":%04X 00000000:0000 0A", port);
    std::ifstream f("/proc/net/tcp");
    std::string line;
    while (std::getline(f, line))
        if (line.find(needle) != std::string::npos) return true;
    return false;
}

// nginx with the RTMP module ("live" application) on 127.0.0.1:port, all its
// files in its own folder. The master and its worker share a process group,
// so the test can kill or stop both.
class Nginx {
public:
    explicit Nginx(int port) : port_(port) {}
    ~Nginx() { kill(); }
    bool start() {
        std::ifstream in(std::string(RTMP_TEST_DIR) + "/nginx-rtmp.conf.in");
        std::stringstream s;
        s << in.rdbuf();
        std::string conf = s.str();
        auto replace = [&](const std::string& from, const std::string& to) {
            for (size_t at; (at = conf.find(from)) != std::string::npos;) conf.replace(at, from.size(), to);
        };
        replace("@DIR@", dir_.path());
        replace("@PORT@", std::to_string(port_));
        dir_.writeFile("nginx.conf", conf);
        // The worker writes the recordings under its own user.
        chmod(dir_.path().c_str(), 0755);
        mkdir(dir_.file("rec").c_str(), 0777);
        chmod(dir_.file("rec").c_str(), 0777);
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            std::string err = dir_.file("error.log");
            execlp("nginx", "nginx", "-p", dir_.path().c_str(), "-e", err.c_str(), "-c",
                   dir_.file("nginx.conf").c_str(), (char*)nullptr);
            _exit(127);
        }
        setpgid(pid_, pid_);
        // Up once the port takes connections.
        return wait_until([&] { return tcp_port_open(port_); }, std::chrono::seconds(10));
    }
    // Ends master and worker at once: the connections are reset.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGCONT);
        ::kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    void stop() { ::kill(-pid_, SIGSTOP); }
    void cont() { ::kill(-pid_, SIGCONT); }
    std::string log() const { return dir_.readFile("error.log"); }
    // Publications of a stream name so far.
    size_t publishes(const std::string& name) const { return count(log(), "publish: name='" + name + "'"); }
    std::string url(const std::string& name) const {
        return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live/" + name;
    }
    int port() const { return port_; }
    // Everything nginx received on a stream name, as it timed it.
    std::string recording(const std::string& name) const { return dir_.file("rec/" + name + ".flv"); }

private:
    int port_;
    pid_t pid_ = -1;
    TempDir dir_;
};

// rcvBuf: the receive buffer of every connection (0: the system's), set
// before listening so the window a client sees is that small from the start.
inline int listen_on(int port, int rcvBuf = 0) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (rcvBuf) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvBuf, sizeof rcvBuf);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (struct sockaddr*)&a, sizeof a) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A TCP server on 127.0.0.1:port. Each connection it accepts goes to serve
// on a thread of its own; a silent one (no serve) holds every connection and
// never says a word.
class TcpServer {
public:
    using Serve = std::function<void(int fd, const std::atomic<bool>& stop)>;
    explicit TcpServer(int port, Serve serve = nullptr, int rcvBuf = 0)
        : serve_(std::move(serve)), fd_(listen_on(port, rcvBuf)) {
        if (fd_ < 0) return;
        acceptor_ = std::thread([this] {
            while (!stop_) {
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0) continue;
                accepted_++;
                if (serve_)
                    workers_.emplace_back([this, c] {
                        serve_(c, stop_);
                        close(c);
                    });
                else
                    held_.push_back(c);
            }
        });
    }
    ~TcpServer() {
        stop_ = true;
        if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        for (std::thread& t : workers_) t.join();
        if (fd_ >= 0) close(fd_);
        for (int c : held_) close(c);
    }
    bool ok() const { return fd_ >= 0; }
    size_t accepted() const { return accepted_.load(); }

private:
    Serve serve_;
    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> accepted_{0};
    std::vector<int> held_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

// When the bytes a client sent reached a forwarding server (one entry per
// read): the arrival times at the destination, whatever the stream's own
// timestamps say.
class Arrivals {
public:
    using Clock = std::chrono::steady_clock;
    void note() {
        std::lock_guard<std::mutex> l(lock_);
        times_.push_back(Clock::now());
    }
    // The longest time without a byte between from and to, seconds.
    double longestGap(Clock::time_point from, Clock::time_point to) {
        std::lock_guard<std::mutex> l(lock_);
        double g = 0;
        Clock::time_point last = from;
        for (Clock::time_point t : times_) {
            if (t < from || t > to) continue;
            g = std::max(g, std::chrono::duration<double>(t - last).count());
            last = t;
        }
        return std::max(g, std::chrono::duration<double>(to - last).count());
    }

private:
    std::mutex lock_;
    std::vector<Clock::time_point> times_;
};

// Forwards each connection to 127.0.0.1:upstream after holding it delayMs
// without a word (an RTMP server whose handshake is slow), taking at most
// bytesPerSecond from the client (0: no limit; a destination slower than
// the stream: give its server a small receive buffer, so the client feels
// the limit at once rather than after megabytes of buffers), and noting in arrivals when the client's bytes came.
inline TcpServer::Serve forward_to(int upstream, int delayMs, size_t bytesPerSecond = 0, Arrivals* arrivals = nullptr) {
    return [=](int c, const std::atomic<bool>& stop) {
        for (int waited = 0; waited < delayMs && !stop; waited += 10) usleep(10 * 1000);
        int u = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons((uint16_t)upstream);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(u, (struct sockaddr*)&a, sizeof a) == 0) {
            char buf[65536];
            // Bytes the client may still send in this tenth of a second.
            const size_t perTick = bytesPerSecond ? std::max<size_t>(bytesPerSecond / 10, 1) : sizeof buf;
            size_t budget = perTick;
            auto tick = std::chrono::steady_clock::now();
            while (!stop) {
                auto now = std::chrono::steady_clock::now();
                if (now - tick >= std::chrono::milliseconds(100)) {
                    tick = now;
                    budget = perTick;
                }
                struct pollfd p[2] = {{c, (short)(budget ? POLLIN : 0), 0}, {u, POLLIN, 0}};
                if (poll(p, 2, budget ? 100 : 10) <= 0) continue;
                int from = (p[0].revents & (POLLIN | POLLHUP | POLLERR)) ? 0 : 1;
                if (!(p[from].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                size_t want = from == 0 ? std::min(sizeof buf, budget) : sizeof buf;
                ssize_t n = read(p[from].fd, buf, want);
                if (n <= 0 || write(p[1 - from].fd, buf, (size_t)n) != n) break;
                if (from == 0) {
                    if (bytesPerSecond) budget -= (size_t)n;
                    if (arrivals) arrivals->note();
                }
            }
        }
        close(u);
    };
}

// Accepts and then sends one byte every periodMs, never a whole handshake:
// every byte restarts a per-read time-out such as librtmp's own.
inline TcpServer::Serve drip_bytes(int periodMs) {
    return [periodMs](int c, const std::atomic<bool>& stop) {
        while (!stop) {
            if (send(c, "\x03", 1, MSG_NOSIGNAL) != 1) return;
            for (int waited = 0; waited < periodMs && !stop; waited += 10) {
                char junk[4096];
                ssize_t n = recv(c, junk, sizeof junk, MSG_DONTWAIT);
                if (n == 0) return;  // the client gave up
                usleep(10 * 1000);
            }
        }
    };
}

// The presentation times (s) of the video packets of a recording, in order.
inline std::vector<double> video_times(const std::string& flv) {
    std::string out = run_command("timeout 60 ffprobe -v error -select_streams v -show_entries packet=pts_time "
                                  "-of csv=p=0 '" + flv + "'");
    std::vector<double> t;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        char* end = nullptr;
        double v = strtod(line.c_str(), &end);
        if (end != line.c_str()) t.push_back(v);
    }
    return t;
}

// The longest step between two consecutive times, seconds.
inline double longest_gap(const std::vector<double>& t) {
    double g = 0;
    for (size_t i = 1; i < t.size(); ++i) g = std::max(g, t[i] - t[i - 1]);
    return g;
}

// The median step between consecutive times, seconds (0 for fewer than two).
inline double median_step(const std::vector<double>& t) {
    std::vector<double> d;
    for (size_t i = 1; i < t.size(); ++i) d.push_back(t[i] - t[i - 1]);
    if (d.empty()) return 0;
    std::nth_element(d.begin(), d.begin() + d.size() / 2, d.end());
    return d[d.size() / 2];
}

// A moving test picture as a camera clip, made once per name.
inline std::string camera_clip(const std::string& name, const std::string& source) {
    static TempDir* dir = new TempDir();
    std::string path = dir->file(name);
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return path;
    std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i '" + source +
                      "' -t 60 -c:v mjpeg -q:v 5 -pix_fmt yuvj422p '" + path + "'";
    return system(cmd.c_str()) == 0 ? path : "";
}

// The F0/B4 block: enable byte, then the text.
inline std::string f0b4(uint8_t serial, uint8_t enable, const std::string& text) {
    std::string payload = std::string(1, (char)enable) + text;
    size_t len = payload.size() + 1;
    return cmd_frame(0, serial, 0xF0, 0xB4, 0, (uint8_t)(len & 0xFF), (uint8_t)(len >> 8)) + block_with_sum(payload);
}
inline std::string quoted_list(const std::vector<std::string>& urls) {
    std::string t = "\"";
    for (size_t i = 0; i < urls.size(); ++i) t += (i ? "," : "") + urls[i];
    return t + "\"";
}
inline std::string f0b5(uint8_t serial, const std::string& payload) {
    size_t len = payload.size() + 1;
    return cmd_frame(0, serial, 0xF0, 0xB5, 0, (uint8_t)len, 0) + block_with_sum(payload);
}

// The engine with the programme camera (slot 0) fed from a clip, output
// code 2 (848x480) unless the settings say otherwise, and a UI client that
// sent one command first, so it is the reply address.
class EngineRun {
public:
    // With waitFirstPhase, returns once the encoder start file is written.
    void start(const TempDir& root, const std::string& clip, std::map<std::string, std::string> env = {},
               bool waitFirstPhase = true) {
        env["UVC_FILE_VIDEO30"] = clip;
        engine.reset(new EngineProcess());
        ASSERT_TRUE(engine->start(ENGINE_BINARY, root.path(), env));
        ASSERT_TRUE(wait_udp_port(5560)) << engine->output();
        ui.reset(new QtCmdClient());
        ASSERT_TRUE(ui->open());
        Answer a = command(cmd_frame(0, 1, 0x55, 0, 0, 0, 0));
        ASSERT_TRUE(a.got) << engine->output();
        // The encoder runs; the start file is written.
        if (waitFirstPhase)
            ASSERT_TRUE(engine->waitFor("mpp_enc_data->frame_count = ")) << engine->output();
    }
    void stop() {
        if (!engine) return;
        engine->signal(SIGINT);
        engine->wait();
        output = engine->output();
        engine.reset();
    }
    // The whole output of the engine, once stopped.
    std::string output;
    ~EngineRun() { stop(); }
    // Sends a frame and its block; the engine's reply to it. Every datagram
    // that comes meanwhile is kept in seen.
    Answer command(const std::string& frameAndBlock, int limitMs = 120000) {
        Answer a;
        uint8_t req[8];
        if (!decode_frame(frameAndBlock.substr(0, 19), req) || !ui->send(frameAndBlock)) return a;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        std::string d;
        while (std::chrono::steady_clock::now() < end) {
            if (!ui->recv(&d, 200)) continue;
            seen.push_back(d);
            uint8_t b[8];
            if (!decode_frame(d, b) || b[1] != req[1] || b[2] != req[2]) continue;
            std::copy(b, b + 8, a.bytes);
            a.got = true;
            break;
        }
        return a;
    }
    // Waits until frame has come (now or before); true when it did.
    bool waitFrame(const std::string& frame, std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (const std::string& s : seen)
                if (s == frame) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            std::string d;
            if (ui->recv(&d, 200)) seen.push_back(d);
        }
    }
    // Waits until frame has come n times in all.
    bool waitFrameCount(const std::string& frame, size_t n, std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (seenCount(frame) >= n) return true;
            if (std::chrono::steady_clock::now() >= end) return false;
            std::string d;
            if (ui->recv(&d, 200)) seen.push_back(d);
        }
    }
    size_t seenCount(const std::string& frame) const {
        size_t n = 0;
        for (const std::string& s : seen) n += s == frame;
        return n;
    }
    std::vector<std::string> seen;
    // The engine's log reaches the test through a pipe, after the UDP frames
    // that follow it: waits until text has come n times, then a little
    // longer, and gives the count.
    size_t logCount(const std::string& text, size_t n) {
        wait_until([&] { return count(engine->output(), text) >= n; }, std::chrono::seconds(15));
        usleep(300 * 1000);
        return count(engine->output(), text);
    }
    uint8_t nextSerial() { return ++serial_; }

    std::unique_ptr<EngineProcess> engine;
    std::unique_ptr<QtCmdClient> ui;

private:
    uint8_t serial_ = 10;
};

inline std::vector<uint8_t> settings_with_output(uint8_t scaleType) {
    std::vector<uint8_t> rec = default_settings();
    rec[IPC_OFF_SCALE_TYPE] = scaleType;
    return rec;
}

// ffprobe of a live stream: codec, size, rates and format tags.
inline std::string probe(const std::string& url) {
    return run_command("timeout 30 ffprobe -v error -rw_timeout 15000000 -show_entries "
                       "stream=codec_name,width,height,r_frame_rate,sample_rate,channels:format_tags "
                       "-of default=nw=1 '" + url + "'");
}

// Full decode of seconds of a live stream; ffmpeg's errors (empty: none).
inline std::string decode_errors(const std::string& url, int seconds) {
    // Timestamps stay as sent (millisecond time base, no frame-rate
    // conversion), so only decoding and stream errors show.
    return run_command("(timeout " + std::to_string(seconds + 30) +
                       " ffmpeg -nostdin -v error -rw_timeout 15000000 -i '" + url + "' -t " + std::to_string(seconds) +
                       " -fps_mode passthrough -enc_time_base -1 -f null - 2>&1; echo rc=$?)");
}

}  // namespace rtmpkit
