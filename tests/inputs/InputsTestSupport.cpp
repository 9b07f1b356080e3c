/*
 * Gives the tests control over what the engine shares globally: its state variables, the routers'
 * clock, the output descriptors and the PATH its shell commands see. The stub environment is
 * registered during static initialisation, so g_stubLog and STUB_LOG are set before the first test
 * runs, and the stub log functions depend on that path. A fake clock stays in force until
 * reset_engine_state puts monotonic_us back.
 */
#include "InputsTestSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "CsiMipi.h"
#include "FrameRouter.h"
#include "Globals.h"
#include "MonotonicClock.h"
#include "PipMix.h"
#include "PraseCmdInfo.h"
#include "RecordState.h"
#include "RtmpState.h"
#include "SwitchLock.h"

namespace inputs_test {
namespace {
std::atomic<int64_t> g_nowUs{0};
int64_t fake_now() { return g_nowUs.load(); }
std::string g_stubLog;

// Stub shell tools first on PATH for every test of the program.
class StubToolsEnv : public ::testing::Environment {
public:
    void SetUp() override {
        char tmpl[] = "/tmp/inputs-stublog-XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0) close(fd);
        g_stubLog = tmpl;
        // getenv gives null when PATH is unset, and adding that to a string would be undefined.
        std::string path = std::string(TEST_SUPPORT_DIR) + "/stubs:" + (getenv("PATH") ? getenv("PATH") : "");
        setenv("PATH", path.c_str(), 1);
        setenv("STUB_LOG", g_stubLog.c_str(), 1);
    }
    void TearDown() override { unlink(g_stubLog.c_str()); }
};
::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new StubToolsEnv);
}  // namespace

void reset_engine_state() {
    cmdInfo.mode = 0;
    cmdInfo.scaleType = 0;
    cmdInfo.pushType = 1;
    cmdInfo.ndiType = 0;
    cmdInfo.encBitrate = 6000;
    cmdInfo.encGop = 0;
    cmdInfo.audioType = 0;
    takeDev.clear();
    rtmp_Main.outputActive = 0;
    rtmp_Main.streamState = 0;
    rtmp_Main.ndiStream = nullptr;
    rtmp_Main.takeRequest = 0;
    pipMixDev = nullptr;
    task_quit = 0;
    waitFlag = 0;
    startupSkipCount = STARTUP_SKIP_FRAMES;
    router_clock = monotonic_us;
    hdmi_input_status[0] = 1;
    hdmi_input_status[1] = 1;
}

bool wait_until(const std::function<bool()>& cond, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        usleep(2000);
    }
    // One more check after the deadline catches a condition that came true during the last sleep,
    // and gives a real answer when ms is 0.
    return cond();
}

void use_fake_clock(int64_t startMs) {
    g_nowUs = startMs * 1000;
    router_clock = fake_now;
}
void advance_clock_ms(int64_t ms) { g_nowUs += ms * 1000; }

LogCapture::LogCapture(int fd) : fd_(fd) {
    char tmpl[] = "/tmp/inputs-log-XXXXXX";
    int tmp = mkstemp(tmpl);
    path_ = tmpl;
    // Text still in the stdio buffers belongs to the old target and would land in the file if it
    // were flushed after dup2.
    fflush(stdout);
    fflush(stderr);
    savedFd_ = dup(fd_);
    dup2(tmp, fd_);
    close(tmp);
}

LogCapture::~LogCapture() {
    // Everything written meanwhile (test failures too) goes on to the real output.
    std::string all = text();
    // Must follow text(), which flushes stdio while fd_ still points at the file; restored
    // earlier, the buffered part would be missing from the copy.
    dup2(savedFd_, fd_);
    if (!all.empty() && write(fd_, all.data(), all.size()) < 0) {
    }
    close(savedFd_);
    unlink(path_.c_str());
}

std::string LogCapture::text() {
    fflush(stdout);
    fflush(stderr);
    std::ifstream f(path_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> stub_log_lines() {
    std::vector<std::string> lines;
    std::ifstream f(g_stubLog);
    std::string line;
    while (std::getline(f, line)) lines.push_back(line);
    return lines;
}

void clear_stub_log() {
    FILE* f = fopen(g_stubLog.c_str(), "w");
    if (f) fclose(f);
}

std::vector<Taken> drain(FrameQueue& q, size_t headBytes, size_t atOffset, size_t atBytes) {
    std::vector<Taken> out;
    while (q.getUserFlag(0) || q.getUserFlag(1) || q.getUserFlag(2)) {
        char* buf = nullptr;
        uint32_t w = 0, h = 0;
        // A return other than 1 ends the loop, so a flag that stays set cannot make it spin.
        if (q.deQueue(&buf, &w, &h, WAKE_QUIT) != 1) break;
        Taken t{w, h, {}, {}};
        // Copied before release gives the buffer back to the queue. Callers must keep headBytes
        // and atOffset + atBytes within the frame.
        t.head.assign(buf, buf + headBytes);
        if (atBytes) t.at.assign(buf + atOffset, buf + atOffset + atBytes);
        out.push_back(t);
        q.release(&buf);
    }
    return out;
}

}  // namespace inputs_test
