// The HDMI capture thread with the fake device: time-outs and lost input,
// black frames and their rates, device errors, idle inputs and the re-open
// under the switching lock.
#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CsiMipi.h"
#include "EngineProcess.h"
#include "FakeV4l2.h"
#include "Globals.h"
#include "InputsTestSupport.h"
#include "MediaState.h"
#include "RtmpState.h"
#include "StartupCalls.h"
#include "SwitchLock.h"

using namespace inputs_test;
using W = FakeV4l2::Wait;

namespace {

size_t count_of(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

// Slot 2 (HDMI 1) opened on the fake device, with its capture thread.
class HdmiCapture : public ::testing::Test {
protected:
    void SetUp() override {
        reset_engine_state();
        info = &cmdInfo.devInfos[2];
        info->index = 2;
        strcpy(info->device, "/dev/video5");
        strcpy(info->size, "320x240");
        strcpy(info->fps, "30");
        info->rotation = 0;
        info->noDisplay = 0;
        fake.addNode("/dev/video5");
        set_v4l2_io(&fake);
        takeDev.mainChIndex = 2;
        ms.reset(new MediaState("/dev/video5", info, INPUT_DEVICE_HDMI_NV12));
        ASSERT_EQ(ms->openInput(), 1);
    }
    void TearDown() override {
        stop();
        ms.reset();
        set_v4l2_io(nullptr);
        reset_engine_state();
    }
    void start() {
        ASSERT_EQ(pthread_create(&thread, nullptr, capture_thread_2, ms.get()), 0);
        running = true;
    }
    void stop() {
        if (!running) return;
        task_quit = 1;
        pthread_join(thread, nullptr);
        task_quit = 0;
        running = false;
    }
    // Frames that reach a queue in about one second.
    int frames_in_one_second(FrameQueue& q) {
        drain(q);
        int n = 0;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (std::chrono::steady_clock::now() < end) {
            n += (int)drain(q).size();
            usleep(3000);
        }
        return n;
    }

    FakeV4l2 fake;
    devInfo* info = nullptr;
    std::unique_ptr<MediaState> ms;
    pthread_t thread{};
    bool running = false;
};

// Two time-outs keep streaming, a frame resets the count, the third time-out
// in a row declares the input lost and closes the device.
TEST_F(HdmiCapture, ThirdTimeoutInARowLosesTheInput) {
    fake.signal = false;
    fake.script({{W::Timeout}, {W::Timeout}, {W::Frame}, {W::Timeout}, {W::Timeout}, {W::Timeout}});
    LogCapture log;
    start();
    ASSERT_TRUE(wait_until([&] { return ms->noSignal.load() == 1; }));
    EXPECT_TRUE(fake.scriptDone()) << "lost before the third time-out in a row";
    EXPECT_EQ(fake.framesServed.load(), 1);
    EXPECT_TRUE(wait_until([&] { return fake.closes.load() == 1; }));
    std::string out = log.text();
    EXPECT_NE(out.find("start capturing succeed"), std::string::npos);
    EXPECT_EQ(count_of(out, "select timeout capture_thread_2"), 5u);
    EXPECT_EQ(count_of(out, "mipi openInputFaild"), 1u);
}

// Without signal the queues get black frames: 30 a second, 5 while the
// output runs, 30 again for the PGM input in PiP mode.
TEST_F(HdmiCapture, BlackFrameRates) {
    ms->noSignal = 1;
    start();
    // The rates are upper bounds over a second (a loaded machine only
    // delivers fewer); that frames keep coming is waited for, bounded.
    int normal = frames_in_one_second(ms->videoState->frameQueue);
    EXPECT_TRUE(wait_until([&] { return !drain(ms->videoState->frameQueue).empty(); }));
    rtmp_Main.streamState = 3;
    int streaming = frames_in_one_second(ms->videoState->frameQueue);
    EXPECT_TRUE(wait_until([&] { return !drain(ms->videoState->frameQueue).empty(); })) << "black frames stopped";
    cmdInfo.mode = 1;
    int pipPgm = frames_in_one_second(ms->videoState->pipMainQueue);
    EXPECT_TRUE(wait_until([&] { return !drain(ms->videoState->pipMainQueue).empty(); }))
        << "no black frames for the PiP programme";
    stop();
    EXPECT_LE(normal, 32);
    EXPECT_LE(streaming, 7);
    EXPECT_LE(pipPgm, 32);
    // Black NV12: luma 0, chroma 128, at 1920x1080 for the PGM display.
    cmdInfo.mode = 0;
    rtmp_Main.streamState = 0;
    ms->csiDev->process_image(ms->blackNv12, (int)ms->blackNv12Size);
    auto f = drain(ms->videoState->frameQueue, 1, (size_t)1920 * 1080, 2);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].head[0], 0);
    EXPECT_NEAR(f[0].at[0], 128, 1);
}

// Another thread (a monitor, a command) declares the input lost: the device
// is closed and the line logged whether the flag comes while the thread waits
// for a frame or while it reads one (it then goes straight to black frames).
TEST_F(HdmiCapture, NoSignalFromAnotherThreadClosesTheDevice) {
    for (bool duringRead : {false, true}) {
        SCOPED_TRACE(duringRead ? "set while a frame is read" : "set while waiting for a frame");
        TearDown();
        SetUp();
        // The reading thread holds on in its fourth dequeue until this
        // thread has set the flag.
        std::atomic<bool> inRead{false}, flagSet{false};
        fake.onDequeue = [&] {
            if (!duringRead || fake.framesServed.load() != 4) return;
            inRead = true;
            wait_until([&] { return flagSet.load(); }, 2000);
        };
        int closesBefore = fake.closes.load();
        fake.framesServed = 0;
        LogCapture log;
        start();
        if (duringRead)
            ASSERT_TRUE(wait_until([&] { return inRead.load(); }));
        else
            ASSERT_TRUE(wait_until([&] { return fake.framesServed.load() > 3; }));
        ms->noSignal = 1;
        flagSet = true;
        EXPECT_TRUE(wait_until([&] { return fake.closes.load() == closesBefore + 1; })) << "device left open";
        EXPECT_TRUE(
            wait_until([&] { return log.text().find("capture_thread_2 force openInputFaild") != std::string::npos; }));
        stop();
        fake.onDequeue = nullptr;
    }
}

// Device failures end in the no-signal state, never in a dead or spinning
// thread; harmless ones do not.
TEST_F(HdmiCapture, DeviceErrors) {
    struct Row {
        const char* name;
        std::function<void(FakeV4l2&)> inject;
        bool lost;
        const char* log;
    } rows[] = {
        {"dqbuf ENODEV", [](FakeV4l2& f) { f.dqbufErrno = ENODEV; }, true, "VIDIOC_DQBUF"},
        {"dqbuf EINVAL repeated", [](FakeV4l2& f) { f.dqbufErrno = EINVAL; }, true, "mipi openInputFaild"},
        {"select EINTR", [](FakeV4l2& f) { f.script({{W::Error, EINTR}, {W::Error, EINTR}, {W::Error, EINTR}, {W::Error, EINTR}}); },
         false, nullptr},
        {"select EBADF", [](FakeV4l2& f) { f.script({{W::Error, EBADF}}); }, true, "select faild"},
        {"streamon fails", [](FakeV4l2& f) { f.failStreamOn = true; }, true, "start capturing failed"},
    };
    for (Row& r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        fake.dqbufErrno = 0;
        fake.failStreamOn = false;
        fake.framesServed = 0;
        SetUp();
        int closesBefore = fake.closes.load();
        r.inject(fake);
        LogCapture log;
        start();
        if (r.lost) {
            ASSERT_TRUE(wait_until([&] { return ms->noSignal.load() == 1; }));
            EXPECT_TRUE(wait_until([&] { return fake.closes.load() == closesBefore + 1; }));
            EXPECT_NE(log.text().find(r.log), std::string::npos);
            // The thread lives on and feeds black frames.
            EXPECT_TRUE(wait_until([&] { return !drain(ms->videoState->frameQueue).empty(); }));
        } else {
            ASSERT_TRUE(wait_until([&] { return fake.framesServed.load() > 3; }));
            EXPECT_EQ(ms->noSignal.load(), 0u);
        }
        stop();
    }
}

// An input that is neither PGM nor PVW is read at a low rate: at least
// 60 ms between two reads, on the capture thread's own clock (a busy
// machine only makes the gaps longer); once shown, reads follow the frames.
TEST_F(HdmiCapture, IdleInputPollsSlowly) {
    using Clock = std::chrono::steady_clock;
    fake.frameIntervalMs = 1;
    takeDev.mainChIndex = 0;
    takeDev.pvwChIndex = 1;
    std::mutex m;
    std::vector<Clock::time_point> idleReads, shownReads;
    std::atomic<bool> shown{false};
    fake.onDequeue = [&] {
        std::lock_guard<std::mutex> l(m);
        (shown ? shownReads : idleReads).push_back(Clock::now());
    };
    auto count = [&](std::vector<Clock::time_point>& v) {
        std::lock_guard<std::mutex> l(m);
        return v.size();
    };
    auto smallestGap = [&](std::vector<Clock::time_point>& v) {
        std::lock_guard<std::mutex> l(m);
        auto gap = Clock::duration::max();
        for (size_t i = 1; i < v.size(); ++i) gap = std::min(gap, v[i] - v[i - 1]);
        return std::chrono::duration_cast<std::chrono::milliseconds>(gap).count();
    };
    // The thread ends before what its hook writes to, however the test ends.
    std::shared_ptr<void> stopFirst(nullptr, [this](void*) {
        stop();
        fake.onDequeue = nullptr;
    });
    start();
    ASSERT_TRUE(wait_until([&] { return count(idleReads) >= 6; }));
    shown = true;  // before the switch: no read after it counts as idle
    takeDev.mainChIndex = 2;
    ASSERT_TRUE(wait_until([&] { return count(shownReads) >= 30; }));
    stop();
    EXPECT_GE(smallestGap(idleReads), 60);
    EXPECT_LT(smallestGap(shownReads), 60) << "a shown input is still polled slowly";
}

// A re-open waits for the switching lock, drains, aborts and empties the
// queues, runs the ISP priming and opens a new capture object.
TEST_F(HdmiCapture, ReopenUnderTheSwitchingLock) {
    ms->noSignal = 1;
    hdmi_cur_width[0] = 320, hdmi_cur_height[0] = 240, hdmi_cur_frq[0] = 30;
    // A frame nobody takes keeps the drain waiting its ten checks.
    char* buf;
    ASSERT_EQ(ms->videoState->frameQueue.enQueue(&buf, 320, 240), 1);
    ASSERT_EQ(ms->videoState->frameQueue.enQueueEnd(&buf), 1);
    takeDev.mainChIndex = 0;  // black frames of an idle input would refill it
    takeDev.pvwChIndex = 0;
    info->noDisplay = 1;
    // The encoder feed waiting on rtmpQueue is told to let go, once.
    std::atomic<int> consumerGot{0};
    std::atomic<uint32_t> reopenSeen{0};
    std::thread consumer([&] {
        char* b;
        uint32_t w, h;
        int r = ms->videoState->rtmpQueue.deQueue(&b, &w, &h, WAKE_ABORT | WAKE_QUIT);
        reopenSeen = ms->reopenRequest.load();
        consumerGot = r;
    });
    LogCapture log;
    clear_stub_log();
    ASSERT_TRUE(switch_lock_take_within(Deadline::in_ms(5000)));
    ms->reopenRequest = 1;
    start();
    usleep(200000);
    EXPECT_EQ(log.text().find("enter hotCloseInput"), std::string::npos) << "re-open ran under a held lock";
    switch_lock_release();
    ASSERT_TRUE(wait_until([&] { return log.text().find("leave hotCloseInput") != std::string::npos; }));
    consumer.join();
    EXPECT_EQ(consumerGot.load(), WAKE_ABORT);
    EXPECT_EQ(reopenSeen.load(), 1u);
    EXPECT_EQ(ms->videoState->rtmpQueue.abortRequest.load(), 0u);
    EXPECT_EQ(ms->reopenRequest.load(), 0u);
    EXPECT_EQ(waitFlag.load(), 0);
    EXPECT_TRUE(drain(ms->videoState->frameQueue).empty()) << "the stale frame was not emptied";
    std::string out = log.text();
    size_t enter = out.find("enter hotCloseInput");
    size_t flags = out.find("frameQueue index[0]=1");
    size_t leave = out.find("leave hotCloseInput");
    ASSERT_NE(flags, std::string::npos) << out;
    EXPECT_LT(enter, flags);
    EXPECT_LT(flags, leave);
    EXPECT_NE(out.find("packet index[0]=0,index[1]=0,index[2]=0"), std::string::npos);
    auto cmds = stub_log_lines();
    ASSERT_EQ(cmds.size(), 6u);
    EXPECT_EQ(cmds[5],
              "taskset -c 4 nice --20 v4l2-ctl -d /dev/video5 --set-fmt-video=width=320,height=240,pixelformat=NV12 "
              "--stream-mmap=3 --stream-poll --stream-count=120");
    // Back to streaming with a new capture object.
    ASSERT_TRUE(wait_until([&] { return fake.streamOns.load() >= 1 && ms->noSignal.load() == 0; }));
    ASSERT_TRUE(wait_until([&] { return log.text().find("start capturing succeed") != std::string::npos; }));
}

// A timing that no longer matches the stored size leaves the input black.
TEST_F(HdmiCapture, ReopenWithChangedTimingStaysWithoutSignal) {
    ms->noSignal = 1;
    hdmi_cur_width[0] = 640, hdmi_cur_height[0] = 360, hdmi_cur_frq[0] = 30;
    LogCapture log;
    ms->reopenRequest = 1;
    start();
    ASSERT_TRUE(wait_until([&] { return log.text().find("leave hotCloseInput") != std::string::npos; }));
    EXPECT_NE(log.text().find("open csi check format faild: current 640x360,cmd 320x240"), std::string::npos);
    EXPECT_EQ(ms->noSignal.load(), 1u);
    EXPECT_EQ(ms->reopenRequest.load(), 0u);
    EXPECT_TRUE(wait_until([&] { return !drain(ms->videoState->frameQueue).empty(); }));
}

}  // namespace
