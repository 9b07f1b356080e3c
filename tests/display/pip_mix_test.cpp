// The PiP mixer in-process: six virtual inputs whose PiP queues are fed as
// the routers feed them (RGB24 pictures; YUYV packets on slot 2, decoded
// MJPEG frames on slot 3), with the real switching operations. The
// composite is read from the programme ring (NV12) and the encoder queue,
// and the preview segment once the threads have ended.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "DisplayState.h"
#include "Globals.h"
#include "MediaState.h"
#include "PipMix.h"
#include "PraseCmdInfo.h"
#include "RecordState.h"
#include "RtmpState.h"
#include "SwitchLock.h"
#include "Switching.h"
#include "shm_common.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace {
using namespace std::chrono;

// The window is a quarter of the picture each way, so the far corners start at 1920 - 480 = 1440
// and 1080 - 270 = 810.
constexpr int kW = 1920, kH = 1080, kWinW = 480, kWinH = 270;
constexpr int kPacketSlot = 2, kMjpegSlot = 3;
// Neither size matches the background or the window, so both inputs must be scaled: 640x360 goes
// up for the background and down for the window, 320x180 goes up for both.
constexpr int kPacketW = 640, kPacketH = 360, kMjpegW = 320, kMjpegH = 180;

// Grey level of each input's pictures.
uint8_t levelOf(int slot) { return (uint8_t)(30 + 45 * slot); }
// Luma the ring shows for an input: RGB grey to limited-range luma; the YUYV
// packets are limited range already, so they come back at their level.
int lumaOf(int slot) { return slot == kPacketSlot ? levelOf(slot) : 16 + levelOf(slot) * 219 / 255; }
// The inputs' expected lumas are 41, 80, 120, 157, 196 and 235. The closest two are 37 apart, so a
// tolerance of 6 cannot take one input for another.
bool near(int a, int b) { return std::abs(a - b) <= 6; }

bool waitUntil(const std::function<bool()>& cond, milliseconds limit = seconds(10)) {
    auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
        if (cond()) return true;
        usleep(2000);
    }
    // One last look, for a condition that came true during the final sleep.
    return cond();
}

// Only one stdout capture can be active at a time in googletest, and take() ends it. Each object
// must therefore be taken once, before the next one is made.
struct LogCapture {
    LogCapture() { testing::internal::CaptureStdout(); }
    std::string take() { return testing::internal::GetCapturedStdout(); }
};

// Fills every input's PiP queues whenever they have room.
struct Feeder {
    std::atomic<bool> stop{false};
    std::thread t;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();

    // Builds one packet and one frame that are offered again on every pass. The thread starts
    // last, when both are filled.
    Feeder() {
        av_new_packet(packet, kPacketW * kPacketH * 2);
        for (int i = 0; i < kPacketW * kPacketH; ++i) {
            // YUYV holds two bytes per pixel, luma on the even bytes and chroma on the odd ones;
            // chroma 128 is neutral, so the picture is pure grey.
            packet->data[2 * i] = levelOf(kPacketSlot);
            packet->data[2 * i + 1] = 128;
        }
        frame->format = AV_PIX_FMT_YUVJ420P;
        frame->width = kMjpegW;
        frame->height = kMjpegH;
        // The format and size must be set before this call, which derives the plane layout from
        // them.
        av_frame_get_buffer(frame, 0);
        // The two chroma planes have half the rows of the luma plane. Using linesize fills any
        // padding at the row ends too.
        for (int p = 0; p < 3; ++p)
            memset(frame->data[p], p == 0 ? levelOf(kMjpegSlot) : 128,
                   (size_t)frame->linesize[p] * (p == 0 ? kMjpegH : kMjpegH / 2));
        t = std::thread([this] {
            while (!stop) {
                for (int s = 0; s < 6; ++s) {
                    VideoState* vs = media_by_slot(s)->videoState;
                    if (s == kPacketSlot) {
                        vs->pipMainQueue.enQueue(packet);
                        vs->pipSubQueue.enQueue(packet);
                    } else if (s == kMjpegSlot) {
                        vs->pipMainQueue.enQueue(frame);
                        vs->pipSubQueue.enQueue(frame);
                    } else {
                        // The other inputs deliver RGB24 already at its final size: full size for
                        // the background queue, window size for the other.
                        pushRgb(vs->pipMainQueue, kW, kH, levelOf(s));
                        pushRgb(vs->pipSubQueue, kWinW, kWinH, levelOf(s));
                    }
                }
                usleep(5000);
            }
        });
    }
    static void pushRgb(FrameQueue& q, int w, int h, uint8_t level) {
        char* buf;
        // Any result but 1 means there is no buffer to fill, so this picture is dropped; the
        // feeder tries again on its next pass. A buffer that was obtained must be completed with
        // enQueueEnd.
        if (q.enQueue(&buf, (uint32_t)w, (uint32_t)h) != 1) return;
        memset(buf, level, (size_t)w * h * 3);
        q.enQueueEnd(&buf);
    }
};

struct Rig {
    Feeder* feeder = nullptr;
    // The order is needed: the feeder thread looks up all six slots at once, so it can only start
    // when every MediaState is in place.
    Rig() {
        removeDisplayIpc();
        for (int s = 0; s < 6; ++s) {
            devInfo* info = &cmdInfo.devInfos[s];
            info->index = (uint8_t)s;
            MediaState* ms = new MediaState(nullptr, info, INPUT_DEVICE_NDI);
            // No codec is attached or opened; the context only carries a size and a pixel format.
            // For the MJPEG slot it says 1920x1080 NV12, while the frames fed there are 320x180
            // YUVJ420P.
            AVCodecContext* c = avcodec_alloc_context3(nullptr);
            c->width = s == kPacketSlot ? kPacketW : kW;
            c->height = s == kPacketSlot ? kPacketH : kH;
            c->pix_fmt = s == kPacketSlot ? AV_PIX_FMT_YUYV422 : AV_PIX_FMT_NV12;
            ms->videoState->pCodecCtx = c;
            ms->videoState->videoStreamIndex = 1;
            ms->videoState->frameRate = 30;
            // The packet and MJPEG slots both count as not raw; needsDecode below is what tells
            // them apart.
            ms->rawInput = s == kPacketSlot || s == kMjpegSlot ? 0 : 1;
            if (s == kMjpegSlot) {
                ms->videoState->needsDecode = 1;
                ms->videoState->codecId = 7;
            }
            ms->started = 1;
            MediaState** slots[6] = {&media_0, &media_1, &media_2, &media_3, &media_4, &media_5};
            *slots[s] = ms;
        }
        takeDev.clear();
        cmdInfo.mode = 1;
        play_Main.mallco_display_shared_mem(0);
        play_Pvw.mallco_display_shared_mem(1);
        record_Main = new RecordState();
        feeder = new Feeder();
    }
};

Rig& rig() {
    static Rig* r = new Rig();  // lives for the whole test program
    return *r;
}

// Luma at points of the next composite in the programme ring.
struct Pt {
    int x, y;
};
// Acts as the ring's reader: takes the slot at readIndex, copies the wanted points and gives the
// slot back. Returns false if no slot fills within 10 seconds.
bool nextRingLuma(const std::vector<Pt>& pts, std::vector<int>* out, uint32_t* w = nullptr, uint32_t* h = nullptr) {
    shared_manage_t* ctrl = play_Main.ringCtrl;
    auto end = steady_clock::now() + seconds(10);
    for (;;) {
        int32_t r = __atomic_load_n(&ctrl->readIndex, __ATOMIC_ACQUIRE);
        // An index outside the three slots falls back to 0 instead of reaching past the arrays.
        if (r < 0 || r > 2) r = 0;
        if (__atomic_load_n(&ctrl->full[r], __ATOMIC_ACQUIRE)) {
            shared_data_t* s = play_Main.ringSlot[r];
            out->clear();
            // The luma plane comes first in NV12, one byte per pixel, so this index gives luma
            // directly.
            for (const Pt& p : pts) out->push_back(s->pixels[(size_t)p.y * s->width + p.x]);
            if (w) *w = s->width;
            if (h) *h = s->height;
            // The slot is released only after its pixels were read, as the writer may refill it
            // from then on. The index then moves on, from 2 back to 0.
            __atomic_store_n(&ctrl->full[r], 0, __ATOMIC_RELEASE);
            __atomic_store_n(&ctrl->readIndex, (r + 1) % 3, __ATOMIC_RELEASE);
            return true;
        }
        if (steady_clock::now() > end) return false;
        usleep(1000);
    }
}

// Waits for a composite with the window of input win at (x, y), flush with
// its corner, over the background of input bg.
bool ringShows(int x, int y, int win, int bg) {
    // These are the window's exact corner pixels, and the points below lie one pixel beyond its
    // edges, so a shift by a single pixel is caught. For a window at (1440, 0), (1440, 0) must be
    // window and (1439, 0) background; the picture's centre lies outside all four windows.
    std::vector<Pt> inside = {{x, y}, {x + kWinW - 1, y}, {x, y + kWinH - 1}, {x + kWinW - 1, y + kWinH - 1}};
    std::vector<Pt> outside = {{x == 0 ? kWinW : x - 1, y}, {x, y == 0 ? kWinH : y - 1}, {kW / 2, kH / 2}};
    std::vector<Pt> pts = inside;
    pts.insert(pts.end(), outside.begin(), outside.end());
    auto end = steady_clock::now() + seconds(10);
    std::vector<int> v;
    while (steady_clock::now() < end) {
        // Composites made before a change may still be in the ring; they fail the comparison and
        // are used up until a matching one arrives.
        if (!nextRingLuma(pts, &v)) return false;
        bool ok = true;
        for (size_t i = 0; i < pts.size(); ++i) ok = ok && near(v[i], i < inside.size() ? lumaOf(win) : lumaOf(bg));
        if (ok) return true;
    }
    return false;
}

// Owns a running mixer for one test scope. The indexes in takeDev are set to the same inputs that
// are passed to pipMixInit, so the take operations find a consistent state.
struct Mixer {
    PipMix* pip = new PipMix();
    Mixer(uint32_t corner, int bg, int win) {
        rig();
        takeDev.mainChIndex = (uint8_t)bg;
        takeDev.pvwChIndex = (uint8_t)win;
        pipMixDev = pip;
        EXPECT_EQ(pip->pipMixInit(corner, media_by_slot(bg), media_by_slot(win)), 1);
    }
    ~Mixer() {
        // The global pointer is cleared first, so it does not refer to the mixer while it stops
        // and is deleted.
        pipMixDev = nullptr;
        pip->pipMixStop();
        delete pip;
    }
};

TEST(PipMix, WindowCornersAndCornerChangesThatKeepThePictures) {
    Mixer m(0, 0, 1);
    struct {
        uint32_t corner;
        int x, y;
    } cases[] = {{0, 0, 0}, {1, 1440, 0}, {2, 0, 810}, {3, 1440, 810}, {7, 0, 0}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.corner);
        LogCapture log;
        // The mixer already starts in corner 0, so the first case only checks the initial
        // geometry. The last case shows that corner 7, which is none of the four, puts the window
        // at the top left.
        if (c.corner != 0) EXPECT_EQ(m.pip->changPipPose(c.corner), 1);
        std::string out = log.take();
        EXPECT_TRUE(ringShows(c.x, c.y, 1, 0));
        // Entries 4 to 7 of pipRect are the window's x, y, width and height; the first four
        // describe the background.
        EXPECT_EQ(m.pip->pipRect[4].load(), c.x);
        EXPECT_EQ(m.pip->pipRect[5].load(), c.y);
        EXPECT_EQ(m.pip->pipRect[6].load(), kWinW);
        EXPECT_EQ(m.pip->pipRect[7].load(), kWinH);
        if (c.corner == 0) continue;
        EXPECT_NE(out.find("change new roi\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("change new backGroundPtr"), std::string::npos) << out;
        EXPECT_EQ(out.find("change new frontPtr"), std::string::npos) << out;
    }
    // A window outside the background is refused and the mixer runs on.
    int32_t outside[8] = {0, 0, kW, kH, kW - 100, 0, kWinW, kWinH};
    LogCapture log;
    EXPECT_EQ(m.pip->pipMixChangeRect(outside), 0);
    std::string out = log.take();
    EXPECT_NE(out.find("new pip roi mat faild"), std::string::npos) << out;
    EXPECT_EQ(m.pip->pipRect[4].load(), 0) << "geometry unchanged";
    // Progress of the counter proves that the thread survived the refusal; the corner change after
    // it proves that the mixer still accepts a valid geometry.
    uint64_t n = m.pip->composites.load();
    EXPECT_TRUE(waitUntil([&] { return m.pip->composites.load() > n + 5; }));
    EXPECT_EQ(m.pip->changPipPose(1), 1);
    EXPECT_TRUE(ringShows(1440, 0, 1, 0));
}

TEST(PipMix, PacketAndMjpegInputsAreConvertedForBackgroundAndWindow) {
    {
        // The scope ends this mixer before the second one is made. The second swaps the two
        // inputs, so each format is seen both as background and as window.
        Mixer m(3, kPacketSlot, kMjpegSlot);
        EXPECT_TRUE(ringShows(1440, 810, kMjpegSlot, kPacketSlot));
    }
    Mixer m(0, kMjpegSlot, kPacketSlot);
    EXPECT_TRUE(ringShows(0, 0, kPacketSlot, kMjpegSlot));
}

// Composites for the encoder only while an output takes them or a recording
// runs, never while the encoders are rebuilt; the ring gets every one as
// NV12 1920x1080; the preview is written without its semaphores.
TEST(PipMix, WhereTheCompositeGoes) {
    int sem0 = semValue(0), sem1 = semValue(1);
    FrameQueue& enc = media_0->videoState->rtmpQueue;
    enc.cleanAllUserFlag();
    // Adds the flags of the queue's three buffers, which gives the number of filled ones: 0 is
    // empty and 3 is full.
    auto queued = [&] { return enc.getUserFlag(0) + enc.getUserFlag(1) + enc.getUserFlag(2); };
    auto composites = [](PipMix* p, uint64_t n) {
        uint64_t from = p->composites.load();
        return waitUntil([&] { return p->composites.load() >= from + n; });
    };
    {
        // Taken before the mixer starts, so the elapsed time used for the preview limit below
        // cannot come out too short.
        auto started = steady_clock::now();
        Mixer m(1, 0, 1);
        rtmp_Main.outputActive = 0;
        ASSERT_TRUE(composites(m.pip, 10));
        EXPECT_EQ(queued(), 0) << "no output, no recording";

        std::vector<int> v;
        uint32_t w = 0, h = 0;
        ASSERT_TRUE(nextRingLuma({{0, 0}}, &v, &w, &h));
        EXPECT_EQ(w, (uint32_t)kW);
        EXPECT_EQ(h, (uint32_t)kH);

        rtmp_Main.outputActive = 1;
        ASSERT_TRUE(waitUntil([&] { return queued() == 3; })) << "a full queue drops the composite";
        char* buf;
        uint32_t bw = 0, bh = 0;
        ASSERT_EQ(enc.deQueue(&buf, &bw, &bh, 2), 1);
        EXPECT_EQ(bw, (uint32_t)kW);
        EXPECT_EQ(bh, (uint32_t)kH);
        const uint8_t* px = reinterpret_cast<uint8_t*>(buf);
        // Column 1500, row 10 lies in the top right window. The queue holds RGB24, three bytes per
        // pixel, so the value is the input's grey level 75 and not its ring luma 80.
        EXPECT_EQ(px[(1500 + 10 * kW) * 3], levelOf(1)) << "window at the top right";
        EXPECT_EQ(px[(100 + 500 * kW) * 3], levelOf(0));
        enc.release(&buf);

        takeDev.encReconfig = 1;
        // The flag has to be set before the queue is emptied, because the output is still active
        // and would fill it again.
        enc.cleanAllUserFlag();
        ASSERT_TRUE(composites(m.pip, 10));
        EXPECT_EQ(queued(), 0) << "held off while the encoders are rebuilt";
        takeDev.encReconfig = 0;

        rtmp_Main.outputActive = 0;
        enc.cleanAllUserFlag();
        record_Main->recording = 1;
        EXPECT_TRUE(waitUntil([&] { return queued() > 0; })) << "a recording takes composites";
        record_Main->recording = 0;

        // Every composite goes to the ring, at most one each 20 ms to the preview.
        uint64_t previews = m.pip->previewWrites.load();
        // The time is read after the counter, so it covers every write counted. After 400 ms, for
        // example, at most 400 / 20 + 1 = 21 writes are allowed.
        auto ms = duration_cast<milliseconds>(steady_clock::now() - started).count();
        EXPECT_GT(previews, 0u);
        EXPECT_LE(previews, (uint64_t)ms / 20 + 1);
    }
    // Threads joined: the preview holds a whole composite.
    ASSERT_NE(play_Pvw.pvwShm, nullptr);
    EXPECT_EQ(play_Pvw.pvwShm->width, (uint32_t)kW);
    EXPECT_EQ(play_Pvw.pvwShm->height, (uint32_t)kH);
    EXPECT_EQ(play_Pvw.pvwShm->pixels[(1500 + 10 * kW) * 3], levelOf(1));
    EXPECT_EQ(play_Pvw.pvwShm->pixels[(kW * kH - 1) * 3], levelOf(0));
    EXPECT_EQ(semValue(0), sem0);
    EXPECT_EQ(semValue(1), sem1);
    enc.cleanAllUserFlag();
}

// The window and background changes of the PiP takes, answered by the
// mixer's threads; the encoder's take is answered here. Slots 4 and 5 are
// acknowledged and change nothing.
TEST(PipMix, SourceChangesThroughTheHandshakes) {
    Mixer m(0, 0, 1);
    std::atomic<bool> stop{false};
    std::atomic<int> encoderTakes{0};
    // Plays the encoder's side of the handshake. Testing takeDone as well keeps one request from
    // being counted twice.
    std::thread encoder([&] {
        while (!stop) {
            if (rtmp_Main.takeRequest.load() == 1 && !rtmp_Main.takeDone.load()) {
                ++encoderTakes;
                rtmp_Main.takeDone = 1;
            }
            usleep(500);
        }
    });
    LogCapture log;
    // The first argument chooses what changes, 0 for the window and 1 for the background; the
    // second is the slot to show.
    switchTakePip(0, 5);
    switchTakePip(1, 4);
    EXPECT_EQ(m.pip->pipSource.load(), media_1);
    EXPECT_EQ(m.pip->mainSource.load(), media_0);
    EXPECT_EQ(takeDev.mainChIndex.load(), 0);
    EXPECT_EQ(takeDev.pvwChIndex.load(), 1);
    EXPECT_EQ(encoderTakes.load(), 0) << "the encoder stays on the composite";
    EXPECT_TRUE(ringShows(0, 0, 1, 0)) << "the window still updates";

    switchTakePip(1, 1);  // background 1: window and background are one input
    EXPECT_EQ(m.pip->mainSource.load(), media_1);
    EXPECT_EQ(takeDev.mainChIndex.load(), 1);
    // Only the background change asked the encoder for a take; the window change that follows
    // needs none.
    EXPECT_EQ(encoderTakes.load(), 1);
    switchTakePip(0, 0);
    EXPECT_EQ(m.pip->pipSource.load(), media_0);
    EXPECT_EQ(takeDev.pvwChIndex.load(), 0);
    EXPECT_TRUE(ringShows(0, 0, 0, 1)) << "colours swapped";
    std::string out = log.take();
    stop = true;
    encoder.join();
    EXPECT_EQ(out.find("no acknowledgement"), std::string::npos) << out;
    EXPECT_EQ(m.pip->mainRequest.load(), 0);
    EXPECT_EQ(m.pip->pipRequest.load(), 0);
    EXPECT_EQ(waitFlag.load(), 0);
}

TEST(PipMix, LeavingPipModeEndsBothThreads) {
    // No Mixer is used here: switchMode creates the PipMix itself from cmdInfo and takeDev, so the
    // inputs must already exist.
    rig();
    takeDev.mainChIndex = 0;
    takeDev.pvwChIndex = 1;
    cmdInfo.mode = 1;
    cmdInfo.poxType = 2;
    switchMode();
    PipMix* pip = pipMixDev.load();
    ASSERT_NE(pip, nullptr);
    EXPECT_EQ(pip->running.load(), 1u);
    EXPECT_TRUE(ringShows(0, 810, 1, 0));
    LogCapture log;
    cmdInfo.mode = 0;
    switchMode();
    std::string out = log.take();
    // Checked without waiting: by the time switchMode returns, the mixer is gone and both threads
    // have logged their end. The local pip must not be used from here on.
    EXPECT_EQ(pipMixDev.load(), nullptr);
    EXPECT_NE(out.find("pipMix_Main_task normal stop!"), std::string::npos) << out;
    EXPECT_NE(out.find("pipMix_Pip_task normal stop!"), std::string::npos) << out;
    EXPECT_NE(out.find("switch mode finish"), std::string::npos) << out;
}

}  // namespace
