// The recording engine test's fixture: the engine process over UDP with the
// real relay daemon (a df stand-in first on its PATH reading the test's table
// of mounts), the disks as folders under the device root and the programme
// camera fed from a clip.
#pragma once
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EngineAsk.h"
#include "EngineProcess.h"
#include "QtCmdClient.h"
#include "RecordCheck.h"

namespace recordengine {

using namespace std::chrono;
using testsupport::EngineProcess;
using testsupport::QtCmdClient;
using testsupport::TempDir;


inline const std::string& clip() {
    static TempDir dir;
    static const std::string path = [] {
        std::string p = dir.file("camera.mkv");
        recordcheck::run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=640x360:rate=30 -t 20 -c:v mjpeg "
                         "-pix_fmt yuvj422p -q:v 6 " + p);
        return p;
    }();
    return path;
}

struct Mount {
    std::string device, type;
    long availKiB;
    std::string mountPoint;
};

class RecordEngine : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(clip().empty());
        root_.mkdirs("media/usb0");
        root_.mkdirs("media/usb1");
        root_.mkdirs("sys/bus/usb/devices/1-1");
        setMounts({{"/dev/sda1", "ext4", 900000, "/media/usb0"}});
    }
    void TearDown() override {
        stopEngine();
        stopRelay();
    }
    void setMounts(const std::vector<Mount>& mounts) {
        std::string t;
        for (const Mount& m : mounts)
            t += m.device + " " + m.type + " 1000000 1000 " + std::to_string(m.availKiB) + " " + m.mountPoint + "\n";
        root_.writeFile("df-table", t);
    }
    void startRelay() {
        std::string path = std::string(CMAKE_SOURCE_DIR) + "/tests/record/stubs:" + TEST_SUPPORT_DIR + "/stubs:" +
                           getenv("PATH");
        relay_.reset(new EngineProcess());
        ASSERT_TRUE(relay_->start(SHELLRELAY_BINARY, root_.path(), {{"PATH", path}, {"DF_TABLE", root_.file("df-table")}}));
    }
    void stopRelay() {
        if (!relay_) return;
        relay_->signal(SIGKILL);
        relay_->wait();
        relay_.reset();
    }
    void stopEngine(int sig = SIGINT) {
        if (!engine_) return;
        engine_->signal(sig);
        engine_->wait();
    }
    // Starts the relay and the engine; waits until the encoder feed runs.
    void startEngine(std::map<std::string, std::string> env = {}, bool waitRunning = true) {
        startRelay();
        env["UVC_FILE_VIDEO30"] = clip();
        engine_.reset(new EngineProcess());
        ASSERT_TRUE(engine_->start(ENGINE_BINARY, root_.path(), env));
        // A command sent before the engine's socket is bound is lost for good.
        ASSERT_TRUE(testsupport::wait_udp_port(5560)) << engine_->output();
        if (client_.fd() < 0) {
            ASSERT_TRUE(client_.open());
        }
        if (waitRunning) {
            ASSERT_TRUE(engine_->waitFor("mpp_enc_data->frame_count = ", seconds(60))) << engine_->output();
        }
    }
    // Sends one command and returns its reply (false: none within timeoutMs);
    // a data block that the reply announces goes into *block.
    bool command(uint8_t cmd, uint8_t d1, uint8_t d2, uint8_t reply[8], int timeoutMs = 60000,
                 std::string* block = nullptr) {
        return command(testsupport::cmd_frame(0, ++serial_, cmd, d1, d2, 0, 0), reply, timeoutMs, block);
    }
    bool command(const std::string& frame, uint8_t reply[8], int timeoutMs = 60000, std::string* block = nullptr) {
        testsupport::Answer a = testsupport::ask(client_, frame, block != nullptr, timeoutMs);
        std::copy(a.bytes, a.bytes + 8, reply);
        if (block != nullptr) *block = a.block;
        return a.got;
    }
    // C2 with data1/data2: the echo.
    void expectEcho(uint8_t d1, uint8_t d2, int timeoutMs = 60000) {
        uint8_t r[8];
        ASSERT_TRUE(command(0xC2, d1, d2, r, timeoutMs)) << engine_->output();
        EXPECT_EQ(r[3], d1);
        EXPECT_EQ(r[4], d2);
    }
    int recordingByte() {
        uint8_t r[8];
        if (!command(0xC2, 0x01, 0x03, r)) return -1;
        return r[5];
    }
    // The recording's name as F1/45 gives it ("" for an empty reply).
    std::string fileName() {
        uint8_t r[8];
        std::string block;
        if (!command(0xF1, 0x45, 0, r, 5000, &block)) return "<no reply>";
        int n = r[5] | (r[6] << 8);
        uint8_t frame[8];
        // What came after an empty reply may be a notification frame, never a block.
        if (n == 0) return block.empty() || testsupport::decode_frame(block, frame) ? "" : "<unannounced block>";
        if ((int)block.size() != n) return "<block of " + std::to_string(block.size()) + " bytes>";
        return block.substr(0, block.size() - 1);  // without its sum byte
    }
    // The recording's name once a start has opened its file: a start that
    // came while the recorder still worked on a stop is answered first.
    std::string nameAfter(const std::string& old) {
        std::string n;
        for (auto end = steady_clock::now() + seconds(60); steady_clock::now() < end; usleep(100000))
            if ((n = fileName()) != old) break;
        return n;
    }
    // Recordings are fragmented, so a growing file can be probed: waits
    // (bounded generously, a loaded machine encodes slowly) until it holds
    // at least secs seconds; returns what it held last.
    double waitForContent(const std::string& file, double secs) {
        double held = 0;
        for (auto end = steady_clock::now() + seconds(120); steady_clock::now() < end; usleep(250000)) {
            held = recordcheck::probe(file).duration;
            if (held >= secs) break;
        }
        return held;
    }
    std::vector<std::string> files(const std::string& disk) {
        std::string ls = recordcheck::run("ls " + recordcheck::quote(root_.file(disk)) + " 2>/dev/null");
        std::vector<std::string> out;
        for (size_t at = 0; at < ls.size();) {
            size_t end = ls.find('\n', at);
            if (end == std::string::npos) end = ls.size();
            if (end > at) out.push_back(ls.substr(at, end - at));
            at = end + 1;
        }
        return out;
    }

    TempDir root_;
    std::unique_ptr<EngineProcess> relay_, engine_;
    QtCmdClient client_;
    uint8_t serial_ = 0;
};

inline bool matches_record_name(const std::string& name, const std::string& dir) {
    // "<dir>/record_YYYYMMDDhhmmss.mp4"
    std::string prefix = dir + "/record_";
    if (name.compare(0, prefix.size(), prefix) != 0 || name.size() != prefix.size() + 18) return false;
    for (size_t i = prefix.size(); i < prefix.size() + 14; ++i)
        if (!isdigit((unsigned char)name[i])) return false;
    return name.compare(prefix.size() + 14, 4, ".mp4") == 0;
}

// "record_YYYYMMDDhhmmss" of the last second and the coming seconds.
inline std::vector<std::string> coming_names(int seconds) {
    std::vector<std::string> out;
    time_t now = time(nullptr);
    for (int s = -1; s < seconds; ++s) {
        time_t t = now + s;
        struct tm tmv;
        localtime_r(&t, &tmv);
        char base[64];
        strftime(base, sizeof base, "record_%Y%m%d%H%M%S", &tmv);
        out.push_back(base);
    }
    return out;
}

}  // namespace recordengine
