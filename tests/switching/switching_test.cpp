// Switching with the real display threads, the real queue waits and the
// real encoder feed: six virtual inputs fed with flat grey NV12 frames of
// their own level, and a preview reader that follows the semaphore protocol.
#include <gtest/gtest.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DisplayState.h"
#include "Globals.h"
#include "MediaState.h"
#include "PipMix.h"
#include "PraseCmdInfo.h"
#include "QtCmdDispatch.h"
#include "RtmpState.h"
#include "SwitchLock.h"
#include "Switching.h"

namespace {
using namespace std::chrono;
constexpr uint32_t kW = 64, kH = 36;

uint8_t levelOf(int slot) { return (uint8_t)(40 + 30 * slot); }

// Feeds every input's display queue like a frame router.
struct Producers {
    std::atomic<bool> stop{false};
    std::atomic<bool> autoFeed[6];
    std::thread t;
    void start() {
        for (auto& a : autoFeed) a = true;
        t = std::thread([this] {
            while (!stop) {
                for (int s = 0; s < 6; ++s)
                    if (autoFeed[s]) push(s, levelOf(s));
                usleep(5000);
            }
        });
    }
    static bool push(int slot, uint8_t level) {
        FrameQueue& q = media_by_slot(slot)->videoState->frameQueue;
        char* buf;
        if (q.enQueue(&buf, kW, kH) != 1) return false;
        memset(buf, level, kW * kH);
        memset(buf + kW * kH, 128, kW * kH / 2);
        q.enQueueEnd(&buf);
        return true;
    }
    // Queues one frame and waits until its consumer gave it back.
    static bool pushAndWait(int slot, uint8_t level) {
        FrameQueue& q = media_by_slot(slot)->videoState->frameQueue;
        auto end = steady_clock::now() + seconds(5);
        while (!push(slot, level))
            if (steady_clock::now() > end) return false;
        while (q.getUserFlag(0) || q.getUserFlag(1) || q.getUserFlag(2)) {
            if (steady_clock::now() > end) return false;
            usleep(1000);
        }
        return true;
    }
};

// Reads preview frames as the user interface does; keeps the luma-ish red
// value of each frame.
struct PreviewReader {
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::vector<int> reds;
    std::thread t;
    void start() {
        t = std::thread([this] {
            int sem = semget(1234, 2, 0600);
            int shm = shmget(4101, 0x900008, 0666);
            auto* seg = static_cast<uint8_t*>(shmat(shm, nullptr, SHM_RDONLY));
            while (!stop) {
                struct sembuf take = {1, -1, 0};
                struct timespec ts = {0, 50 * 1000000};
                if (semtimedop(sem, &take, 1, &ts) != 0) continue;
                uint32_t w, h;
                memcpy(&w, seg, 4);
                memcpy(&h, seg + 4, 4);
                if (w == kW && h == kH) {
                    std::lock_guard<std::mutex> l(lock);
                    reds.push_back(seg[8]);
                }
                struct sembuf give = {0, 1, 0};
                semop(sem, &give, 1);
            }
            shmdt(seg);
        });
    }
    size_t count() {
        std::lock_guard<std::mutex> l(lock);
        return reds.size();
    }
    int last() {
        std::lock_guard<std::mutex> l(lock);
        return reds.empty() ? -1 : reds.back();
    }
    std::vector<int> since(size_t from) {
        std::lock_guard<std::mutex> l(lock);
        return std::vector<int>(reds.begin() + (long)std::min(from, reds.size()), reds.end());
    }
};

// Red of a flat grey NV12 level (limited range).
int redOf(uint8_t level) { return std::max(0, std::min(255, (int)((level - 16) * 1.164 + 0.5))); }
bool near(int a, int b) { return std::abs(a - b) <= 3; }

bool waitUntil(const std::function<bool()>& cond, milliseconds limit = seconds(5)) {
    auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
        if (cond()) return true;
        usleep(2000);
    }
    return cond();
}

struct Engine {
    Producers producers;
    PreviewReader reader;
    Engine() {
        for (key_t k : {4101, 5100, 5101, 5102, 5103}) {
            int id = shmget(k, 0, 0);
            if (id >= 0) shmctl(id, IPC_RMID, nullptr);
        }
        cmdInfo.mode = 0;
        for (int s = 0; s < 6; ++s) {
            devInfo* info = &cmdInfo.devInfos[s];
            info->index = (uint8_t)s;
            info->noDisplay = 0;
            MediaState* ms = new MediaState(nullptr, info, INPUT_DEVICE_NDI);
            AVCodecContext* c = avcodec_alloc_context3(nullptr);
            c->width = kW;
            c->height = kH;
            c->pix_fmt = AV_PIX_FMT_NV12;
            ms->videoState->pCodecCtx = c;
            ms->videoState->videoStreamIndex = 1;
            ms->videoState->frameRate = 30;
            ms->rawInput = 1;
            ms->started = 1;
            MediaState** slots[6] = {&media_0, &media_1, &media_2, &media_3, &media_4, &media_5};
            *slots[s] = ms;
        }
        takeDev.clear();
        takeDev.mainChIndex = 0;
        takeDev.pvwChIndex = 1;
        is_connect_qt = 1;
        play_Main.init_displayer(&cmdInfo.devInfos[0], 0);
        play_Pvw.init_displayer(&cmdInfo.devInfos[1], 1);
        rtmp_Main.init_rtmp(&cmdInfo, media_0);
        producers.start();
        reader.start();
    }
};

Engine& engine() {
    static Engine* e = new Engine();  // lives for the whole test program
    return *e;
}

struct LogCapture {
    LogCapture() { testing::internal::CaptureStdout(); }
    std::string take() { return testing::internal::GetCapturedStdout(); }
};

TEST(Switching, PreviewShowsThePvwInputAndSelectMovesIt) {
    Engine& e = engine();
    ASSERT_TRUE(waitUntil([&] { return near(e.reader.last(), redOf(levelOf(1))); })) << e.reader.last();
    LogCapture log;
    switchTakePvw(2);
    ASSERT_TRUE(waitUntil([&] { return near(e.reader.last(), redOf(levelOf(2))); })) << e.reader.last();
    std::string out = log.take();
    EXPECT_EQ(takeDev.pvwChIndex.load(), 2);
    EXPECT_EQ(play_Pvw.source, media_2);
    EXPECT_NE(out.find("new pvwChIndex=2\r\n"), std::string::npos) << out;
    EXPECT_EQ(takeDev.pgmEqualsPvw.load(), 0);
}

TEST(Switching, NoOpRequestsReturnAtOnceAndLogNothing) {
    engine();
    LogCapture log;
    // None of them takes the switching lock: they return while it is held.
    switch_lock_take();
    std::atomic<bool> returned{false};
    std::thread caller([&] {
        switchTakePvw(takeDev.pvwChIndex.load());
        uint8_t main = takeDev.mainChIndex.load();
        takeDev.mainChIndex = takeDev.pvwChIndex.load();
        switchTakePgm();
        takeDev.mainChIndex = main;
        switchTakePip(0, 3);  // no PiP mixer
        returned = true;
    });
    bool withoutLock = waitUntil([&] { return returned.load(); });
    switch_lock_release();
    caller.join();
    std::string out = log.take();
    EXPECT_TRUE(withoutLock) << "a no-op waited for the switching lock";
    EXPECT_EQ(out.find("take succeed"), std::string::npos);
    EXPECT_EQ(out.find("new pvwChIndex"), std::string::npos);
    EXPECT_EQ(waitFlag.load(), 0);
}

TEST(Switching, TakeMovesDisplayAndEncoderAndSkipsThreeFrames) {
    Engine& e = engine();
    ASSERT_EQ(takeDev.pvwChIndex.load(), 2);
    e.producers.autoFeed[2] = false;
    usleep(20 * 1000);
    LogCapture log;
    switchTakePgm();
    std::string out = log.take();
    EXPECT_NE(out.find("take succeed\r\n"), std::string::npos) << out;
    EXPECT_EQ(takeDev.mainChIndex.load(), 2);
    EXPECT_EQ(play_Main.source, media_2);
    EXPECT_EQ(rtmp_Main.source.load(), media_2);
    EXPECT_EQ(takeDev.pgmEqualsPvw.load(), 1);
    // display_Main now feeds the preview (no monitor, PGM equals PVW) and
    // skips the first three frames of its new input.
    size_t before = e.reader.count();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Producers::pushAndWait(2, 200));
    ASSERT_TRUE(Producers::pushAndWait(2, 100));
    ASSERT_TRUE(waitUntil([&] { return near(e.reader.last(), redOf(100)); })) << e.reader.last();
    for (int r : e.reader.since(before)) EXPECT_FALSE(near(r, redOf(200))) << "a skipped frame was shown";
    e.producers.autoFeed[2] = true;
}

TEST(Switching, SelectOfTheOldProgrammeNeverGivesAQueueTwoReaders) {
    Engine& e = engine();
    ASSERT_EQ(takeDev.mainChIndex.load(), 2);
    e.producers.autoFeed[0] = false;
    usleep(20 * 1000);
    media_0->videoState->frameQueue.cleanAllUserFlag();  // no reader now: drop old frames
    switchTakePvw(0);
    ASSERT_TRUE(waitUntil([&] { return play_Pvw.source == media_0; }));
    EXPECT_EQ(play_Main.source, media_2) << "the PGM display must not read the PVW input";
    EXPECT_EQ(takeDev.pgmEqualsPvw.load(), 0);
    // After a PVW switch the first frame is not shown.
    size_t before = e.reader.count();
    ASSERT_TRUE(Producers::pushAndWait(0, 210));
    ASSERT_TRUE(Producers::pushAndWait(0, 110));
    ASSERT_TRUE(waitUntil([&] { return near(e.reader.last(), redOf(110)); })) << e.reader.last();
    for (int r : e.reader.since(before)) EXPECT_FALSE(near(r, redOf(210)));
    e.producers.autoFeed[0] = true;
}

TEST(Switching, TakeCompletesWhileTheProgrammeInputReopens) {
    engine();
    ASSERT_EQ(takeDev.pvwChIndex.load(), 0);
    MediaState* pgm = media_by_slot(takeDev.mainChIndex.load());
    // A re-open is requested (display threads hold off) and its capture
    // thread holds the switching lock for a while.
    pgm->reopenRequest = 1;
    std::thread reopen([&] {
        switch_lock_take();
        usleep(300 * 1000);
        switch_lock_release();
    });
    usleep(20 * 1000);
    LogCapture log;
    std::thread take([] { switchTakePgm(); });
    take.join();
    reopen.join();
    std::string out = log.take();
    pgm->reopenRequest = 0;
    EXPECT_NE(out.find("take succeed"), std::string::npos) << out;
    EXPECT_EQ(out.find("no acknowledgement"), std::string::npos) << out;
    EXPECT_EQ(takeDev.mainChIndex.load(), 0);
    EXPECT_EQ(play_Main.source, media_0);
}

TEST(Switching, ModeSwitchBothWaysAndOutputChangeRunTheirHandshakes) {
    engine();
    LogCapture log;
    cmdInfo.mode = 1;
    switchMode();
    EXPECT_NE(pipMixDev.load(), nullptr);
    EXPECT_EQ(takeDev.modeSwitchState.load(), 0);
    cmdInfo.mode = 0;
    switchMode();
    EXPECT_EQ(pipMixDev.load(), nullptr);
    std::atomic<bool> sawReconfig{false};
    std::atomic<bool> done{false};
    std::thread watch([&] {
        while (!done) {
            if (takeDev.encReconfig.load()) sawReconfig = true;
            usleep(1000);
        }
    });
    changeRtmpParameter();
    done = true;
    watch.join();
    std::string out = log.take();
    for (int i = 0; i < 6; ++i) {
        EXPECT_NE(out.find("pip reInitMppEnc index : " + std::to_string(i) + "\n"), std::string::npos);
        EXPECT_NE(out.find("pvw reInitMppEnc index : " + std::to_string(i) + "\n"), std::string::npos);
    }
    EXPECT_NE(out.find("switch mode finish\n"), std::string::npos);
    EXPECT_NE(out.find("change Rtmp Parameter finish\n"), std::string::npos);
    EXPECT_TRUE(sawReconfig.load());
    EXPECT_EQ(takeDev.encReconfig.load(), 0);
    EXPECT_EQ(waitFlag.load(), 0);
    // Still switching afterwards.
    switchTakePvw(3);
    EXPECT_TRUE(waitUntil([] { return takeDev.pvwChIndex.load() == 3; }));
}

TEST(Switching, AnUnansweredHandshakeIsWithdrawnAndKeepsState) {
    engine();
    // A PiP mixer that runs but whose threads never answer.
    PipMix* pip = new PipMix();
    pip->running = 1;
    pipMixDev = pip;
    g_switch_handshake_timeout_ms = 200;
    uint8_t pvw = takeDev.pvwChIndex.load(), main = takeDev.mainChIndex.load();
    LogCapture log;
    switchTakePip(0, (pvw + 1) % 4);
    switchTakePip(1, (main + 1) % 4);
    std::string out = log.take();
    g_switch_handshake_timeout_ms = 3000;
    pipMixDev = nullptr;
    EXPECT_NE(out.find("PiP window: no acknowledgement after 200 ms"), std::string::npos) << out;
    EXPECT_NE(out.find("PiP take: background: no acknowledgement"), std::string::npos) << out;
    EXPECT_EQ(takeDev.pvwChIndex.load(), pvw);
    EXPECT_EQ(takeDev.mainChIndex.load(), main) << "PGM moves only when the encoder moved";
    EXPECT_EQ(pip->pipRequest.load(), 0) << "request withdrawn";
    EXPECT_EQ(pip->mainRequest.load(), 0);
    EXPECT_EQ(rtmp_Main.takeRequest.load(), 0);
    EXPECT_EQ(waitFlag.load(), 0) << "lock released";
    usleep(50 * 1000);
    delete pip;
}

}  // namespace
