// The camera threads fed from test clips made with the ffmpeg tool: which
// queues get the pictures (with the clip's own numbers, size and format),
// the 20 ms limit of the PVW display, raw packets, H.264 through the
// hardware decoder, black packets of a missing camera, the pause while the
// mode switches, lost cameras and their re-open, and format changes asked
// for during a re-open.
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EngineProcess.h"
#include "FrameQueue.h"
#include "FrameRouter.h"
#include "Globals.h"
#include "InputsTestSupport.h"
#include "MediaState.h"
#include "RtmpState.h"
#include "StartupCalls.h"
#include "SwitchLock.h"
#include "UvcInput.h"
#include "UvcTestSupport.h"

using namespace inputs_test;
using uvc_test::Clip;
using uvc_test::count_of;

namespace {

testsupport::TempDir* g_dir = nullptr;
std::string g_clip[4];
// Pictures in each clip before it loops (the band holds 8 bits). The order
// checks read a step of more than half a loop as a step back, so a loop
// lasts seconds: a loaded machine that stalls a thread for a second skips
// that far ahead, which is no step back. The raw YUYV clip is large and
// short (two seconds).
int loop_of(Clip c) {
    switch (c) {
        case Clip::Mjpeg1080p30: return 120;
        case Clip::H264_720p30: return 240;
        case Clip::Yuyv480p30: return 60;
        case Clip::Mjpeg360p100: return 250;
    }
    return 60;
}
class ClipsEnv : public ::testing::Environment {
public:
    void SetUp() override {
        g_dir = new testsupport::TempDir();
        g_dir->mkdirs("root/dev");
        setenv("DEVICE_ROOT", g_dir->file("root").c_str(), 1);
        for (Clip c : {Clip::Mjpeg1080p30, Clip::H264_720p30, Clip::Yuyv480p30, Clip::Mjpeg360p100})
            g_clip[(int)c] = uvc_test::make_clip(g_dir->path(), c, loop_of(c));
    }
    void TearDown() override { delete g_dir; }
};
::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new ClipsEnv);
const std::string& clip(Clip c) { return g_clip[(int)c]; }

bool wait_until(const std::function<bool()>& cond, int ms = 30000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        usleep(2000);
    }
    return cond();
}

// What a consumer took from a queue.
struct Got {
    int w = 0, h = 0, fmt = -1, bytes = 0, number = -1;
    uint8_t first[4] = {0, 0, 0, 0};
};
enum class Kind { Frame, Packet, Raw };

// Takes everything a queue holds now. Packets are YUYV of w x h.
std::vector<Got> take(FrameQueue& q, Kind kind, int w = 0, int h = 0) {
    std::vector<Got> out;
    while (q.getUserFlag(0) || q.getUserFlag(1) || q.getUserFlag(2)) {
        Got g;
        if (kind == Kind::Frame) {
            AVFrame* f = nullptr;
            if (q.deQueue(&f, WAKE_QUIT) != 1) break;
            g.w = f->width, g.h = f->height, g.fmt = f->format;
            g.number = uvc_test::read_number(f->data[0], f->linesize[0], 1, f->width, f->height);
            q.release(f);
        } else if (kind == Kind::Packet) {
            AVPacket* p = av_packet_alloc();
            if (q.deQueue(p, WAKE_QUIT) != 1) {
                av_packet_free(&p);
                break;
            }
            g.w = w, g.h = h, g.bytes = p->size;
            memcpy(g.first, p->data, 4);
            if (p->size >= w * h * 2) g.number = uvc_test::read_number(p->data, w * 2, 2, w, h);
            q.release(p);
            av_packet_free(&p);
        } else {
            char* buf = nullptr;
            uint32_t bw = 0, bh = 0;
            if (q.deQueue(&buf, &bw, &bh, WAKE_QUIT) != 1) break;
            g.w = (int)bw, g.h = (int)bh;
            g.number = uvc_test::read_number(reinterpret_cast<uint8_t*>(buf), (int)bw, 1, (int)bw, (int)bh);
            q.release(&buf);
        }
        out.push_back(g);
    }
    return out;
}

// Drains the queues as consumers would for a while.
struct Drain {
    FrameQueue* q;
    Kind kind;
    int w, h;
    std::vector<Got> got;
};
void consume(std::vector<Drain*> drains, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        for (Drain* d : drains) {
            auto g = take(*d->q, d->kind, d->w, d->h);
            d->got.insert(d->got.end(), g.begin(), g.end());
        }
        usleep(3000);
    }
}

// Drains until done() holds (bounded generously: a loaded machine is slow);
// returns the milliseconds it took.
int consume_until(std::vector<Drain*> drains, const std::function<bool()>& done, int boundMs = 120000) {
    auto start = std::chrono::steady_clock::now();
    while (!done() && std::chrono::steady_clock::now() < start + std::chrono::milliseconds(boundMs)) consume(drains, 10);
    return (int)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Step from one picture number to the next (the clip loops after `loop`).
int step_of(int from, int to, int loop) { return (to - from + loop) % loop; }

// Pictures whose number moved forward from the one before: what a test
// waits for, since a busy machine also brings repeats (a full packet ring
// drops an H.264 packet, and the picture after it repeats the one before).
int forward_steps(const std::vector<Got>& got, int loop) {
    int n = 0;
    for (size_t i = 1; i < got.size(); ++i) {
        if (got[i].number < 0 || got[i - 1].number < 0) continue;
        int step = step_of(got[i - 1].number, got[i].number, loop);
        n += step > 0 && step < loop / 2;
    }
    return n;
}

// Numbers in order, none unreadable; repeats allowed (see forward_steps).
void expect_in_order(const std::vector<Got>& got, int loop, const char* what) {
    int inOrder = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_GE(got[i].number, 0) << what << " picture " << i << " unreadable";
        if (i == 0 || got[i].number < 0 || got[i - 1].number < 0) continue;
        inOrder += step_of(got[i - 1].number, got[i].number, loop) < loop / 2;
    }
    // A machine that stalls can skip far ahead once; going backwards is rare.
    std::string numbers;
    for (const Got& g : got) numbers += " " + std::to_string(g.number);
    EXPECT_GE(inOrder + 1 + (int)got.size() / 10, (int)got.size() - 1)
        << what << " pictures out of order:" << numbers;
}

std::atomic<int> g_failCount{0};
std::atomic<int> g_failCode{0};
int failing_read(MediaState* ms, AVPacket* pkt) {
    if (g_failCount.load() > 0) {
        g_failCount--;
        return g_failCode.load();
    }
    return uvc_read_packet(ms, pkt);
}

// A camera slot (0 or 1) fed from a clip (or from a missing file), with its
// three threads.
class Camera {
public:
    Camera(int slot, const std::string& file, uint8_t noDisplay = 0) : slot_(slot) {
        devInfo* info = &cmdInfo.devInfos[slot];
        memset(info, 0, sizeof *info);
        info->noDisplay = noDisplay;
        info->index = (uint8_t)slot;
        strcpy(info->device, slot == 0 ? "/dev/video30" : "/dev/video20");
        strcpy(info->format, "mjpeg");
        strcpy(info->size, "1920x1080");
        strcpy(info->fps, "30");
        setenv(envName(), file.c_str(), 1);
        ms.reset(new MediaState(info->device, info, INPUT_DEVICE_UVC));
        opened = ms->openInput();
        pthread_create(&capture_, nullptr, slot == 0 ? capture_thread_0 : capture_thread_1, ms.get());
        ms->videoState->video_play(ms.get());
    }
    const char* envName() const { return slot_ == 0 ? "UVC_FILE_VIDEO30" : "UVC_FILE_VIDEO20"; }
    void stop() {
        if (stopped_) return;
        stopped_ = true;
        task_quit = 1;
        pthread_join(capture_, nullptr);
        pthread_join(ms->packetThread, nullptr);
        pthread_join(ms->decodeThread, nullptr);
        task_quit = 0;
    }
    // Stops several cameras under one stop flag: a camera stopped on its own
    // would leave the others' threads half-stopped once the flag is cleared.
    static void stopAll(std::initializer_list<Camera*> cams) {
        task_quit = 1;
        for (Camera* c : cams) {
            if (c->stopped_) continue;
            c->stopped_ = true;
            pthread_join(c->capture_, nullptr);
            pthread_join(c->ms->packetThread, nullptr);
            pthread_join(c->ms->decodeThread, nullptr);
        }
        task_quit = 0;
    }
    ~Camera() {
        stop();
        ms.reset();
        unsetenv(envName());
    }
    VideoState* vs() { return ms->videoState; }
    std::unique_ptr<MediaState> ms;
    uint8_t opened = 0;

private:
    int slot_;
    pthread_t capture_{};
    bool stopped_ = false;
};

class UvcThreads : public ::testing::Test {
protected:
    void SetUp() override {
        reset_engine_state();
        for (const std::string& c : g_clip) ASSERT_FALSE(c.empty()) << "clip not made";
        uvc_read_fn = uvc_read_packet;
    }
    void TearDown() override {
        uvc_read_fn = uvc_read_packet;
        reset_engine_state();
    }
};

// MJPEG on PGM, PVW mode, output on: the decoded frames reach the display and
// the encoder queue as they are (own size and format), in the clip's order;
// the threads stop with their log lines.
TEST_F(UvcThreads, MjpegOnPgmFeedsDisplayAndEncoder) {
    takeDev.mainChIndex = 0;
    takeDev.pvwChIndex = 1;
    rtmp_Main.outputActive = 1;
    LogCapture log;
    Camera cam(0, clip(Clip::Mjpeg1080p30));
    const int loop = loop_of(Clip::Mjpeg1080p30);
    ASSERT_EQ(cam.opened, 1);
    EXPECT_EQ(cam.ms->noSignal.load(), 0u);
    Drain display{&cam.vs()->frameQueue, Kind::Frame, 0, 0, {}};
    Drain encoder{&cam.vs()->rtmpQueue, Kind::Frame, 0, 0, {}};
    consume_until({&display, &encoder},
                  [&] { return forward_steps(display.got, loop) >= 8 && forward_steps(encoder.got, loop) >= 8; });
    cam.stop();
    EXPECT_GE(display.got.size(), 8u);
    EXPECT_GE(encoder.got.size(), 8u);
    for (const Got& g : display.got) {
        EXPECT_EQ(g.w, 1920);
        EXPECT_EQ(g.h, 1080);
        EXPECT_EQ(g.fmt, AV_PIX_FMT_YUVJ422P);
    }
    expect_in_order(display.got, loop, "display");
    expect_in_order(encoder.got, loop, "encoder");
    EXPECT_TRUE(take(cam.vs()->pipMainQueue, Kind::Frame).empty());
    std::string out = log.text();
    for (const char* l : {"capture_thread_0 normal stop!", "process_0 normal stop!", "decode_0 normal stop!"})
        EXPECT_NE(out.find(l), std::string::npos) << l;
}

// An MJPEG camera on PVW only: at most one display frame per 20 ms (the clock
// stands still, then moves 20 ms once). In PiP mode the window queue gets
// every frame, without limit and without a running mixer.
TEST_F(UvcThreads, PvwDisplayLimitAndPipWindow) {
    takeDev.mainChIndex = 0;
    takeDev.pvwChIndex = 1;
    use_fake_clock();
    Camera cam(1, clip(Clip::Mjpeg360p100));
    Drain display{&cam.vs()->frameQueue, Kind::Frame, 0, 0, {}};
    consume({&display}, 400);
    EXPECT_EQ(display.got.size(), 0u);
    advance_clock_ms(19);
    consume({&display}, 300);
    EXPECT_EQ(display.got.size(), 0u);
    advance_clock_ms(1);
    consume({&display}, 300);
    ASSERT_EQ(display.got.size(), 1u);
    EXPECT_EQ(display.got[0].w, 640);
    EXPECT_GE(display.got[0].number, 0);

    cmdInfo.mode = 1;
    Drain window{&cam.vs()->pipSubQueue, Kind::Frame, 0, 0, {}};
    const int loop = loop_of(Clip::Mjpeg360p100);
    consume_until({&window}, [&] { return forward_steps(window.got, loop) >= 8; });
    EXPECT_GE(window.got.size(), 8u) << "the PiP window is limited";
    expect_in_order(window.got, loop, "window");
    EXPECT_TRUE(take(cam.vs()->pipMainQueue, Kind::Frame).empty());
}

// Raw YUYV: packets go to the encoder queue (PGM, output on, PVW mode) and to
// the display queue as they are; with the no-display byte set, only to the
// encoder queue.
TEST_F(UvcThreads, RawYuyvPackets) {
    takeDev.mainChIndex = 0;
    takeDev.pvwChIndex = 1;
    rtmp_Main.outputActive = 1;
    Camera cam(0, clip(Clip::Yuyv480p30));
    const int loop = loop_of(Clip::Yuyv480p30);
    EXPECT_EQ(cam.vs()->needsDecode.load(), 0);
    Drain display{&cam.vs()->frameQueue, Kind::Packet, 640, 480, {}};
    Drain encoder{&cam.vs()->rtmpQueue, Kind::Packet, 640, 480, {}};
    consume_until({&display, &encoder},
                  [&] { return forward_steps(display.got, loop) >= 8 && forward_steps(encoder.got, loop) >= 8; });
    EXPECT_GE(display.got.size(), 8u);
    EXPECT_GE(encoder.got.size(), 8u);
    for (const Got& g : display.got) EXPECT_EQ(g.bytes, 640 * 480 * 2);
    expect_in_order(display.got, loop, "display");
    expect_in_order(encoder.got, loop, "encoder");

    cam.stop();

    // The same camera with the no-display byte set.
    Camera hidden(0, clip(Clip::Yuyv480p30), 1);
    Drain hiddenDisplay{&hidden.vs()->frameQueue, Kind::Packet, 640, 480, {}};
    Drain hiddenEncoder{&hidden.vs()->rtmpQueue, Kind::Packet, 640, 480, {}};
    consume_until({&hiddenDisplay, &hiddenEncoder}, [&] { return forward_steps(hiddenEncoder.got, loop) >= 8; });
    EXPECT_EQ(hiddenDisplay.got.size(), 0u);
    EXPECT_GE(hiddenEncoder.got.size(), 8u);
    expect_in_order(hiddenEncoder.got, loop, "encoder");
}

// Both camera slots at once, as the engine starts them: PGM slot 0 an H.264
// camera (through the hardware decoder and the router: 1920x1080 NV12 on
// the display, the encoder frame at the output size), PVW slot 1 an MJPEG
// camera (its own size). Each queue carries its own clip's pictures.
TEST_F(UvcThreads, BothSlotsH264OnPgmMjpegOnPvw) {
    takeDev.mainChIndex = 0;
    takeDev.pvwChIndex = 1;
    rtmp_Main.outputActive = 1;
    cmdInfo.scaleType = 1;
    Camera pgm(0, clip(Clip::H264_720p30));
    Camera pvw(1, clip(Clip::Mjpeg360p100));
    const int pgmLoop = loop_of(Clip::H264_720p30), pvwLoop = loop_of(Clip::Mjpeg360p100);
    ASSERT_EQ(pgm.vs()->codecId.load(), (uint32_t)AV_CODEC_ID_H264);
    Drain pgmDisplay{&pgm.vs()->frameQueue, Kind::Raw, 0, 0, {}};
    Drain pgmEncoder{&pgm.vs()->rtmpQueue, Kind::Raw, 0, 0, {}};
    Drain pvwDisplay{&pvw.vs()->frameQueue, Kind::Frame, 0, 0, {}};
    int tookMs = consume_until({&pgmDisplay, &pgmEncoder, &pvwDisplay}, [&] {
        return forward_steps(pgmDisplay.got, pgmLoop) >= 8 && forward_steps(pgmEncoder.got, pgmLoop) >= 8 &&
               forward_steps(pvwDisplay.got, pvwLoop) >= 8;
    });
    EXPECT_GE(forward_steps(pgmDisplay.got, pgmLoop), 8);
    EXPECT_GE(forward_steps(pgmEncoder.got, pgmLoop), 8);
    EXPECT_GE(forward_steps(pvwDisplay.got, pvwLoop), 8);
    // One per 20 ms while it was drained, one more at the edge, and the
    // queue's three slots full before the drain began (a late start).
    EXPECT_LE(pvwDisplay.got.size(), (size_t)tookMs / 20 + 4) << "PVW above one frame per 20 ms";
    for (const Got& g : pgmDisplay.got) EXPECT_TRUE(g.w == 1920 && g.h == 1080);
    for (const Got& g : pgmEncoder.got) EXPECT_TRUE(g.w == 1280 && g.h == 720);
    for (const Got& g : pvwDisplay.got) EXPECT_TRUE(g.w == 640 && g.h == 360);
    expect_in_order(pgmDisplay.got, pgmLoop, "PGM display");
    expect_in_order(pgmEncoder.got, pgmLoop, "PGM encoder");
    expect_in_order(pvwDisplay.got, pvwLoop, "PVW display");
    Camera::stopAll({&pgm, &pvw});
}

// A missing camera opens as a black 1920x1080 YUYV input: black packets at 30
// a second, 5 while the stream output runs, and the threads keep going.
TEST_F(UvcThreads, MissingCameraSendsBlackPackets) {
    takeDev.mainChIndex = 0;
    Camera cam(0, g_dir->file("no-such-clip.avi"));
    EXPECT_EQ(cam.opened, 1);
    EXPECT_EQ(cam.ms->noSignal.load(), 1u);
    Drain display{&cam.vs()->frameQueue, Kind::Packet, 1920, 1080, {}};
    consume({&display}, 200);
    display.got.clear();
    consume({&display}, 1000);
    size_t normal = display.got.size();
    if (normal == 0) {  // a loaded machine: wait (bounded) for the first one
        consume_until({&display}, [&] { return !display.got.empty(); });
        normal = display.got.size();
    }
    ASSERT_GT(normal, 0u);
    for (const Got& g : display.got) {
        EXPECT_EQ(g.bytes, 1920 * 1080 * 2);
        EXPECT_EQ(std::vector<uint8_t>(g.first, g.first + 4), (std::vector<uint8_t>{0x00, 0x80, 0x00, 0x80}));
    }
    rtmp_Main.streamState = 3;
    consume({&display}, 300);
    display.got.clear();
    consume({&display}, 1000);
    size_t streaming = display.got.size();
    // Rates are upper bounds (a loaded machine only delivers fewer); that
    // packets keep coming while streaming is waited for, bounded.
    EXPECT_LE(normal, 32u);
    EXPECT_LE(streaming, 7u);
    consume_until({&display}, [&] { return display.got.size() > streaming; });
    EXPECT_GT(display.got.size(), streaming) << "black packets stopped while streaming";
}

// While the mode switch runs, the packet thread holds back; then goes on.
TEST_F(UvcThreads, PausesWhileTheModeSwitches) {
    takeDev.mainChIndex = 0;
    Camera cam(0, clip(Clip::Yuyv480p30));
    Drain display{&cam.vs()->frameQueue, Kind::Packet, 640, 480, {}};
    ASSERT_TRUE(wait_until([&] {
        consume({&display}, 10);
        return !display.got.empty();
    }));
    takeDev.modeSwitchState = 1;
    display.got.clear();
    consume({&display}, 1000);
    // At most what the queue held (three slots) and the one packet already
    // past the check when the switch began, however late each comes.
    EXPECT_LE(display.got.size(), 4u);
    takeDev.modeSwitchState = 0;
    consume_until({&display}, [&] { return display.got.size() >= 5; });
    EXPECT_GE(display.got.size(), 5u);
}

// A read that fails as an unplug (-19), an end of file or an I/O error is a
// lost camera: re-opened at once (with the pause hand-shake), black packets
// when the re-open fails, a re-open on request brings the pictures back,
// and the capture thread never ends.
TEST_F(UvcThreads, LostCameraIsReopened) {
    takeDev.mainChIndex = 0;
    struct Row {
        const char* what;
        int code;
    } rows[] = {{"unplug", AVERROR(ENODEV)}, {"end of file", AVERROR_EOF}, {"I/O error", AVERROR(EIO)}};
    uvc_read_fn = failing_read;
    LogCapture log;
    Camera cam(0, clip(Clip::Yuyv480p30));
    Drain frames{&cam.vs()->frameQueue, Kind::Packet, 640, 480, {}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        setenv("UVC_FILE_VIDEO30", g_dir->file("gone.nut").c_str(), 1);
        g_failCode = r.code;
        g_failCount = 1;
        ASSERT_TRUE(wait_until([&] { return cam.ms->noSignal.load() == 1 && cam.ms->reopenRequest.load() == 0; }));
        Drain black{&cam.vs()->frameQueue, Kind::Packet, 1920, 1080, {}};
        ASSERT_TRUE(wait_until([&] {
            consume({&black}, 10);
            return !black.got.empty() && black.got.back().bytes == 1920 * 1080 * 2;
        }));
        setenv("UVC_FILE_VIDEO30", clip(Clip::Yuyv480p30).c_str(), 1);
        cam.ms->reopenRequest = 1;
        ASSERT_TRUE(wait_until([&] { return cam.ms->noSignal.load() == 0 && cam.ms->reopenRequest.load() == 0; }));
        frames.got.clear();
        ASSERT_TRUE(wait_until([&] {
            consume({&frames}, 10);
            return frames.got.size() >= 3 && frames.got.back().number >= 0;
        }));
    }
    std::string out = log.text();
    EXPECT_NE(out.find("capture_thread_0 ret : -19"), std::string::npos);
    EXPECT_NE(out.find("capture_thread_0 ret : " + std::to_string(AVERROR_EOF)), std::string::npos);
    EXPECT_EQ(count_of(out, "enter hotCloseInput"), 6u);
    EXPECT_EQ(out.find("did not pause"), std::string::npos) << "the packet thread did not answer the pause";
    EXPECT_EQ(out.find("capture_thread_0 normal stop"), std::string::npos);
}

// A format change asked for while a re-open waits for the switching lock is
// not lost: a second re-open follows.
TEST_F(UvcThreads, FormatChangeDuringReopenIsHonoured) {
    takeDev.mainChIndex = 0;
    LogCapture log;
    Camera cam(0, clip(Clip::Yuyv480p30));
    ASSERT_TRUE(switch_lock_take_within(Deadline::in_ms(5000)));
    EXPECT_EQ(cam.ms->changeFormats(), 1);
    ASSERT_TRUE(wait_until([&] { return cam.ms->hotCloseRequest.load() == 0; }));
    EXPECT_EQ(cam.ms->changeFormats(), 1);
    switch_lock_release();
    ASSERT_TRUE(wait_until([&] { return count_of(log.text(), "leave hotCloseInput") == 2; }));
    EXPECT_EQ(cam.ms->hotCloseRequest.load(), 0u);
    Drain display{&cam.vs()->frameQueue, Kind::Packet, 640, 480, {}};
    ASSERT_TRUE(wait_until([&] {
        consume({&display}, 10);
        return display.got.size() >= 3;
    }));
}

}  // namespace
