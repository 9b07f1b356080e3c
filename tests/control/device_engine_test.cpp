// Device information commands, the identity store and the device monitors
// against the engine process over UDP, with the shell relay daemon beside it
// and the device's files as a fake tree under the device root.
#include <linux/netlink.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EngineAsk.h"
#include "EngineProcess.h"
#include "EngineSettings.h"
#include "InputParamConf.h"
#include "PopenMsg.h"
#include "QtCmdClient.h"
#include "ShellRelayClient.h"

using namespace std::chrono;
using testsupport::Answer;
using testsupport::EngineProcess;
using testsupport::QtCmdClient;
using testsupport::TempDir;
using testsupport::cmd_frame;
using testsupport::reply_frame;

namespace {

class DeviceEngine : public testing::Test {
protected:
    void SetUp() override {
        root_.mkdirs("sys/class/gpio/gpio39");
        root_.mkdirs("sys/class/gpio/gpio42");
        root_.mkdirs("sys/class/gpio/gpio125");
        root_.mkdirs("sys/class/gpio/gpio126");
        root_.mkdirs("sys/class/net/eth0");
        root_.mkdirs("sys/bus/usb/devices/1-1");
        root_.mkdirs("etc");
        root_.mkdirs("dev");
        root_.writeFile("sys/class/gpio/gpio39/value", "1\n");  // Type-C off
        root_.writeFile("sys/class/gpio/gpio126/value", "1\n");
        root_.writeFile("sys/class/net/eth0/operstate", "up\n");
    }
    void TearDown() override {
        stop(engine_);
        stop(relay_);
    }
    static void stop(std::unique_ptr<EngineProcess>& p) {
        if (!p) return;
        p->signal(SIGKILL);
        p->wait();
        p.reset();
    }
    void start(std::map<std::string, std::string> env = {}) {
        std::string path = std::string(TEST_SUPPORT_DIR) + "/stubs:" + getenv("PATH");
        relay_.reset(new EngineProcess());
        ASSERT_TRUE(relay_->start(SHELLRELAY_BINARY, root_.path(), {{"PATH", path}}));
        // The engine's first relay reads come early: the daemon serves by then.
        for (auto end = steady_clock::now() + seconds(10); !relay_daemon_present() && steady_clock::now() < end;)
            usleep(2000);
        env["VENDOR_STORAGE_FAKE"] = root_.file("vendor-storage");
        engine_.reset(new EngineProcess());
        ASSERT_TRUE(engine_->start(ENGINE_BINARY, root_.path(), env));
        ASSERT_TRUE(testsupport::wait_udp_port(5560));
        ASSERT_TRUE(ui_.open());
        ASSERT_TRUE(engine_->waitFor("task_check_device pid:")) << engine_->output();
    }
    Answer ask(uint8_t cmd, uint8_t d1, uint8_t d2 = 0, bool block = false) {
        return askFrame(cmd_frame(0, ++serial_, cmd, d1, d2, 0, 0), block);
    }
    // Like testsupport::ask, but notifications that come before the reply
    // are kept for waitNotify.
    Answer askFrame(const std::string& frame, bool block = false, int limitMs = 120000) {
        Answer a;
        uint8_t req[8];
        if (!testsupport::decode_frame(frame.substr(0, 19), req) || !ui_.send(frame)) return a;
        auto end = steady_clock::now() + milliseconds(limitMs);
        std::string d;
        while (steady_clock::now() < end) {
            if (!ui_.recv(&d, 100)) continue;
            uint8_t b[8];
            if (!testsupport::decode_frame(d, b) || b[1] != req[1] || b[2] != req[2]) {
                pending_.push_back(d);
                continue;
            }
            std::copy(b, b + 8, a.bytes);
            a.got = true;
            if (block) ui_.recv(&a.block, 5000);
            break;
        }
        return a;
    }
    std::vector<uint8_t> data(const Answer& a) { return {a.d(1), a.d(2), a.d(3), a.d(4)}; }
    // Waits for a notification frame (D0 d1 d2 d3), skipping everything else.
    bool waitNotify(uint8_t d1, uint8_t d2, uint8_t d3, int limitMs = 15000) {
        const std::string want = reply_frame(0, 0, 0xD0, d1, d2, d3, 0);
        auto end = steady_clock::now() + milliseconds(limitMs);
        std::string d;
        for (;;) {
            if (!pending_.empty()) {
                d = pending_.front();
                pending_.erase(pending_.begin());
            } else if (steady_clock::now() >= end) {
                return false;
            } else if (!ui_.recv(&d, 100)) {
                continue;
            }
            seen_.push_back(d);
            if (d == want) return true;
        }
    }
    int countSeen(uint8_t d1, uint8_t d2, uint8_t d3) {
        int n = 0;
        for (auto& s : seen_) n += s == reply_frame(0, 0, 0xD0, d1, d2, d3, 0);
        return n;
    }
    TempDir root_;
    std::unique_ptr<EngineProcess> relay_, engine_;
    QtCmdClient ui_;
    uint8_t serial_ = 0;
    std::vector<std::string> seen_, pending_;
};

TEST_F(DeviceEngine, InformationCommands) {
    root_.writeFile("etc/issue", "2.7.13\nsecond line\n");
    root_.mkdirs("sys/class/battery/battery_value");
    root_.mkdirs("sys/class/battery1/battery1_value");
    root_.writeFile("sys/class/battery1/battery1_value/batteryvalue1", "1300\n");
    start();

    Answer a = ask(0x68, 0x01);
    ASSERT_TRUE(a.got) << engine_->output();
    EXPECT_EQ(data(a), (std::vector<uint8_t>{0x01, 0x21, 0x00, 0x01}));

    const std::pair<const char*, uint8_t> battery[] = {{"999", 0},  {"1000", 1}, {"1333", 3},
                                                       {"1408", 3}, {"1409", 4}, {"1485", 5}};
    for (auto& b : battery) {
        root_.writeFile("sys/class/battery/battery_value/batteryvalue", std::string(b.first) + "\n");
        a = ask(0x68, 0xB0, 1);
        ASSERT_TRUE(a.got);
        EXPECT_EQ(a.d(3), b.second) << b.first;
        EXPECT_EQ(a.d(2), 1);
    }
    EXPECT_EQ(ask(0x68, 0xB0, 2).d(3), 2);
    EXPECT_EQ(ask(0x68, 0xB0, 3).d(3), 0);

    EXPECT_EQ(ask(0x68, 0xAD).d(2), 1);
    rmdir(root_.file("sys/bus/usb/devices/1-1").c_str());
    EXPECT_EQ(ask(0x68, 0xAD).d(2), 0);

    root_.writeFile("sys/class/gpio/gpio39/value", "0\n");
    EXPECT_EQ(data(ask(0xC1, 0)), (std::vector<uint8_t>{1, 0, 0, 0}));
    root_.writeFile("sys/class/gpio/gpio39/value", "1\n");
    EXPECT_EQ(data(ask(0xC1, 0)), (std::vector<uint8_t>{0, 0, 0, 0}));

    a = ask(0x6A, 0);
    EXPECT_EQ(a.d(2), 3);
    EXPECT_EQ(a.d(3), 92);
    a = ask(0x6A, 1);
    EXPECT_EQ(a.d(2), 2);
    EXPECT_EQ(a.d(3), 7);
    a = ask(0x6A, 2);
    EXPECT_TRUE(a.got);
    EXPECT_EQ(a.d(2), 0);
    EXPECT_EQ(a.d(3), 0);

    EXPECT_EQ(data(ask(0x8E, 0x22)), (std::vector<uint8_t>{0xff, 0xff, 0xff, 0xff}));

    // GPIO 42: data2 0 writes the line and echoes; data2 1 answers nothing.
    a = ask(0x68, 0x10, 0);
    EXPECT_TRUE(a.got);
    EXPECT_EQ(root_.readFile("sys/class/gpio/gpio42/value"), "0\n");
    unlink(root_.file("sys/class/gpio/gpio42/value").c_str());
    EXPECT_FALSE(askFrame(cmd_frame(0, ++serial_, 0x68, 0x10, 1, 0, 0), false, 1500).got);
    struct stat st;
    EXPECT_NE(stat(root_.file("sys/class/gpio/gpio42/value").c_str(), &st), 0);
}

// Without the relay daemon the relayed queries (battery 68/B0, Type-C C1,
// version 6A) are answered as "no value" well within the UI's 6 s command
// time-out, and the log says once that the daemon is missing.
TEST_F(DeviceEngine, RelayedQueriesWithoutTheDaemon) {
    root_.mkdirs("sys/class/battery/battery_value");
    root_.writeFile("sys/class/battery/battery_value/batteryvalue", "1409\n");
    start();
    ASSERT_EQ(ask(0x68, 0xB0, 1).d(3), 4) << engine_->output();
    stop(relay_);
    const int kUiTimeoutMs = 6000;
    struct Case {
        const char* name;
        uint8_t cmd, d1, d2;
        std::vector<uint8_t> data;
    } cases[] = {
        {"battery 1", 0x68, 0xB0, 1, {0xB0, 1, 0, 0}},
        {"battery 2", 0x68, 0xB0, 2, {0xB0, 2, 0, 0}},
        {"Type-C", 0xC1, 0, 0, {1, 0, 0, 0}},
        {"version", 0x6A, 1, 0, {1, 0, 0, 0}},
        {"battery 1 again", 0x68, 0xB0, 1, {0xB0, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto t0 = steady_clock::now();
        Answer a = askFrame(cmd_frame(0, ++serial_, c.cmd, c.d1, c.d2, 0, 0), false, kUiTimeoutMs);
        ASSERT_TRUE(a.got) << "no answer within the UI's time-out after "
                           << duration_cast<milliseconds>(steady_clock::now() - t0).count() << " ms\n"
                           << engine_->output();
        EXPECT_EQ(data(a), c.data);
    }
    // The log reaches the pipe when the engine flushes it, maybe after the
    // answers.
    EXPECT_TRUE(engine_->waitFor("no shellrelay daemon", seconds(60)));
    std::string out = engine_->output();
    size_t lines = 0;
    for (size_t at = out.find("no shellrelay daemon"); at != std::string::npos;
         at = out.find("no shellrelay daemon", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << out;
}

// Whether a child of pid has text in its command line.
bool child_runs(pid_t pid, const std::string& text) {
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(tasks.c_str());
    if (!d) return false;
    bool found = false;
    while (dirent* e = readdir(d)) {
        std::ifstream children(tasks + "/" + e->d_name + "/children");
        for (long child; !found && children >> child;) {
            std::ifstream f("/proc/" + std::to_string(child) + "/cmdline");
            std::string cmdline((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            found = cmdline.find(text) != std::string::npos;
        }
    }
    closedir(d);
    return found;
}

// Ctrl-C ends the engine while a thread runs a shell command: here the
// GPIO 42 write (68/10) blocked on a FIFO that nobody reads.
TEST_F(DeviceEngine, SigintDuringAShellCommandStopsTheEngine) {
    std::string fifo = root_.file("sys/class/gpio/gpio42/value");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    start();
    ASSERT_TRUE(ask(0x68, 0x01).got) << engine_->output();  // commands are handled from now on
    ASSERT_TRUE(ui_.send(cmd_frame(0, ++serial_, 0x68, 0x10, 0, 0, 0)));
    // The shell is up once it has the FIFO open for writing; a reader that
    // opens without waiting then lets it finish, whatever happens below.
    struct Unblock {
        std::string path;
        void release() {
            if (path.empty()) return;
            int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
            if (fd >= 0) {
                usleep(200 * 1000);
                close(fd);
            }
            path.clear();
        }
        ~Unblock() { release(); }
    } unblock{fifo};
    bool shellRuns = false;
    for (auto end = steady_clock::now() + seconds(30); !shellRuns && steady_clock::now() < end; usleep(20000))
        shellRuns = child_runs(engine_->pid(), "gpio42");
    ASSERT_TRUE(shellRuns) << engine_->output();
    engine_->signal(SIGINT);
    bool stopped = engine_->waitFor("stop!!!", seconds(15));
    // The shell outlives the engine and holds its output open: let it end
    // before waiting for the engine, which reads that output to its end.
    unblock.release();
    ASSERT_TRUE(stopped) << "SIGINT did not end the engine\n" << engine_->output();
    int status = engine_->wait(seconds(15));
    ASSERT_NE(status, -1) << engine_->output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(DeviceEngine, WiredNetworkFacts) {
    // A veth pair named eth0 in this test's own network namespace.
    ASSERT_EQ(system("ip link add eth0 type veth peer name veth9 && ip link set eth0 address 02:a1:b2:c3:d4:e5 && "
                     "ip addr add 10.20.30.40/22 dev eth0 && ip link set eth0 up && ip link set veth9 up && "
                     "ip route add default via 10.20.28.1"),
              0);
    start();
    EXPECT_EQ(data(ask(0x85, 0)), (std::vector<uint8_t>{255, 255, 252, 0}));
    EXPECT_EQ(data(ask(0x89, 0)), (std::vector<uint8_t>{10, 20, 30, 40}));
    EXPECT_EQ(data(ask(0x8D, 0)), (std::vector<uint8_t>{10, 20, 28, 1}));
    Answer a = ask(0x8E, 0x21);
    EXPECT_EQ(a.d(1), 0x21);
    EXPECT_EQ(a.d(2), 0x02);
    EXPECT_EQ(a.d(3), 0xa1);
    EXPECT_EQ(a.d(4), 0xb2);
    a = ask(0x8E, 0x23);
    EXPECT_EQ(a.d(2), 0xc3);
    EXPECT_EQ(a.d(3), 0xd4);
    EXPECT_EQ(a.d(4), 0xe5);

    ASSERT_EQ(system("ip addr flush dev eth0"), 0);
    EXPECT_EQ(data(ask(0x89, 0)), (std::vector<uint8_t>{0, 0, 0, 0}));
}

std::string sn_frame(uint8_t serial, const std::string& text) {
    return cmd_frame(0, serial, 0xF0, 0x44, 0, (uint8_t)(text.size() + 1), 0) + testsupport::block_with_sum(text);
}

TEST_F(DeviceEngine, SerialNumberWriteAndRead) {
    start();
    const std::string sn = "PILOT2026ABCDEFGH123";
    Answer a = askFrame(sn_frame(++serial_, sn));
    ASSERT_TRUE(a.got) << engine_->output();
    EXPECT_TRUE(engine_->waitFor("vendor write successful!", seconds(5))) << engine_->output();
    EXPECT_NE(root_.readFile("vendor-storage").find("1 5049"), std::string::npos) << root_.readFile("vendor-storage");

    // Refused values are echoed too, and write nothing.
    ASSERT_TRUE(askFrame(sn_frame(++serial_, "PILOT2026ABCDEFGH12")).got);
    EXPECT_TRUE(engine_->waitFor("ERROR: VENDOR_SN_ID must be 20 bytes!!!", seconds(5)));
    ASSERT_TRUE(askFrame(sn_frame(++serial_, "PILOT2026 ABCDEFGH12")).got);
    EXPECT_TRUE(engine_->waitFor("ERROR: form_error, check cmd with -h", seconds(5)));

    a = ask(0xF1, 0x44, 0, true);
    ASSERT_TRUE(a.got);
    EXPECT_EQ(a.block, testsupport::block_with_sum(sn));
    EXPECT_TRUE(waitNotify(0x06, 0x01, 0x00, 5000));

    root_.writeFile("sys/class/net/eth0/operstate", "down\n");
    a = ask(0xF1, 0x44, 0, true);
    EXPECT_EQ(a.block, testsupport::block_with_sum(sn));
    EXPECT_TRUE(waitNotify(0x06, 0x00, 0x00, 5000));
}

TEST_F(DeviceEngine, FactoryResetRemovesTheTwoFiles) {
    testsupport::write_settings(root_, testsupport::default_settings());
    root_.writeFile("rtmp.ini", "rtmp://127.0.0.1/live/a\n");
    start();
    ASSERT_TRUE(ask(0x68, 0x06).got) << engine_->output();
    struct stat st;
    EXPECT_NE(stat(root_.file("input_param.conf").c_str(), &st), 0);
    EXPECT_NE(stat(root_.file("rtmp.ini").c_str(), &st), 0);
    EXPECT_TRUE(ask(0x68, 0x01).got);  // runs on
    stop(engine_);
    engine_.reset(new EngineProcess());
    ASSERT_TRUE(engine_->start(ENGINE_BINARY, root_.path()));
    ASSERT_TRUE(testsupport::wait_udp_port(5560));
    EXPECT_EQ(stat(root_.file("input_param.conf").c_str(), &st), 0);
}

TEST_F(DeviceEngine, MonitorReportsChangesOnly) {
    rmdir(root_.file("sys/bus/usb/devices/1-1").c_str());  // absent at start
    start();
    ASSERT_TRUE(ask(0x68, 0x01).got);  // the UI is the peer from now on
    EXPECT_TRUE(waitNotify(0x03, 0x00, 0x00)) << engine_->output();

    root_.mkdirs("sys/bus/usb/devices/1-1");
    EXPECT_TRUE(waitNotify(0x03, 0x01, 0x00));
    rmdir(root_.file("sys/bus/usb/devices/1-1").c_str());
    EXPECT_TRUE(waitNotify(0x03, 0x00, 0x00));

    root_.writeFile("sys/class/net/eth0/operstate", "down\n");
    EXPECT_TRUE(waitNotify(0x06, 0x00, 0x00));
    root_.writeFile("sys/class/net/eth0/operstate", "up\n");
    EXPECT_TRUE(waitNotify(0x06, 0x01, 0x00));

    // gpio39 reading 1 at start counts as off: reported once at the first check.
    EXPECT_EQ(countSeen(0x05, 0x00, 0x00), 1);
    root_.writeFile("sys/class/gpio/gpio39/value", "0\n");
    EXPECT_TRUE(waitNotify(0x05, 0x01, 0x00));

    // A camera node missing at start said nothing; plugged in later it is
    // announced and its slot re-opens; removed, it is reported lost.
    EXPECT_EQ(countSeen(0x01, 0x01, 0x02), 0);
    root_.writeFile("dev/video20", "");
    EXPECT_TRUE(waitNotify(0x01, 0x02, 0x02));
    EXPECT_TRUE(engine_->waitFor("uvc1 reconnect", seconds(5)));
    unlink(root_.file("dev/video20").c_str());
    EXPECT_TRUE(waitNotify(0x01, 0x01, 0x02));

    // Quiet once nothing changes: no repeats of any of them.
    seen_.clear();
    waitNotify(0xEE, 0xEE, 0xEE, 3000);
    EXPECT_EQ(countSeen(0x03, 0x00, 0x00) + countSeen(0x06, 0x01, 0x00) + countSeen(0x05, 0x01, 0x00), 0);
    // The analogue monitor stays idle on an HDMI audio source.
    EXPECT_EQ(engine_->output().find("echo 1 > /sys/class/gpio/gpio125/value"), std::string::npos);
}

TEST_F(DeviceEngine, AnalogueMonitorSwitchesTheLine) {
    std::vector<uint8_t> rec = testsupport::default_settings();
    memset(&rec[IPC_OFF_AUDIO_TYPE], 0, 4);  // analogue input
    testsupport::write_settings(root_, rec);
    root_.writeFile("sys/class/gpio/gpio126/value", "0\n");
    start();
    ASSERT_TRUE(engine_->waitFor("#################################echo 1 > /sys/class/gpio/gpio125/value"))
        << engine_->output();
    // The graph is closed and rebuilt for the analogue source.
    const std::string restart = "#################################echo 1";
    bool rebuilt = false;
    for (int i = 0; i < 1200 && !rebuilt; ++i, usleep(100 * 1000)) {
        std::string out = engine_->output();
        size_t at = out.find(restart);
        at = out.find("close audio succeed", at);
        rebuilt = at != std::string::npos && out.find("init audio succeed", at) != std::string::npos;
    }
    EXPECT_TRUE(rebuilt) << engine_->output();
    EXPECT_EQ(root_.readFile("sys/class/gpio/gpio125/value"), "1\n");
    root_.writeFile("sys/class/gpio/gpio126/value", "1\n");
    ASSERT_TRUE(engine_->waitFor("*******************************echo 0 > /sys/class/gpio/gpio125/value"));
    EXPECT_EQ(root_.readFile("sys/class/gpio/gpio125/value"), "0\n");
}

TEST_F(DeviceEngine, TimingSegmentAndUntrustedNetlink) {
    start();
    ASSERT_TRUE(ask(0x68, 0x01).got);
    int id = shmget(2345, 0, 0);
    ASSERT_GE(id, 0);
    struct shmid_ds ds;
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, 22u);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0666u);

    // A user process posing as the HDMI driver on port 399 changes nothing.
    int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_USERSOCK);
    ASSERT_GE(fd, 0);
    struct sockaddr_nl me {}, to {};
    me.nl_family = to.nl_family = AF_NETLINK;
    me.nl_pid = 4242;
    to.nl_pid = 399;
    ASSERT_EQ(bind(fd, (sockaddr*)&me, sizeof me), 0);
    uint8_t msg[36] = {0};
    uint32_t f[5] = {1920, 1080, 148500, 2200, 1125};
    msg[0] = 36;
    memcpy(msg + 16, f, sizeof f);  // little-endian host
    EXPECT_EQ(sendto(fd, msg, sizeof msg, 0, (sockaddr*)&to, sizeof to), 36) << strerror(errno);
    close(fd);
    EXPECT_FALSE(waitNotify(0x02, 0x01, 0x00, 2000));
    EXPECT_EQ(engine_->output().find("hdmi1 from kernel"), std::string::npos);
    // Protocol 1 cannot be opened here: thread 2 logs and ends.
    EXPECT_TRUE(engine_->waitFor("hdmi2 netlink socket (protocol 1) error", seconds(5)));
}

}  // namespace
