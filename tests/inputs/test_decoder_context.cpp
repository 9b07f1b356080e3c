// An input's decoder context is written by its own thread (HDMI 2's frame
// size, the re-open, a camera re-open that replaces it) while the encoder feed
// reads it for every frame: run together, under ThreadSanitizer and
// AddressSanitizer in the sanitizer builds.
#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "CsiMipi.h"
#include "FakeV4l2.h"
#include "Globals.h"
#include "InputsTestSupport.h"
#include "MediaState.h"
#include "RtmpState.h"
#include "StartupCalls.h"

using namespace inputs_test;

namespace {

// Raw NDI output before its first phase ends: the feed reads the source's
// description for every frame, converts nothing and counts the frame.
void feed_counts_frames_of(MediaState* ms) {
    cmdInfo.scaleType = 2;
    cmdInfo.pushType = 4;
    cmdInfo.ndiType = 1;
    rtmp_Main.frameCount = 0;
    rtmp_Main.firstPhaseLimit = 0;
    rtmp_Main.source = ms;
    rtmp_Main.sourceVideo = ms->videoState;
    rtmp_Main.outputActive = 1;
}

TEST(DecoderContext, CaptureReopenAndEncoderFeedTogether) {
    reset_engine_state();
    FakeV4l2 fake;
    fake.addNode("/dev/video0");
    set_v4l2_io(&fake);
    devInfo* info = &cmdInfo.devInfos[3];
    info->index = 3;
    strcpy(info->device, "/dev/video0");
    strcpy(info->size, "320x240");
    strcpy(info->fps, "30");
    info->rotation = 0;
    info->noDisplay = 1;  // only the encoder feed takes its frames
    hdmi_cur_width[1] = 320, hdmi_cur_height[1] = 240, hdmi_cur_frq[1] = 30;
    takeDev.mainChIndex = 3;
    takeDev.pvwChIndex = 3;
    std::unique_ptr<MediaState> ms(new MediaState("/dev/video0", info, INPUT_DEVICE_HDMI_YUYV));
    ASSERT_EQ(ms->openInput(), 1);
    ms->started = 1;
    feed_counts_frames_of(ms.get());

    pthread_t capture, feed;
    ASSERT_EQ(pthread_create(&capture, nullptr, capture_thread_3, ms.get()), 0);
    ASSERT_EQ(pthread_create(&feed, nullptr, rtmp_task, ms.get()), 0);
    bool before = wait_until([&] { return rtmp_Main.frameCount.load() >= 10; }, 10000);
    // The device monitor re-opens the input while the feed runs.
    int streamOns = fake.streamOns.load();
    ms->reopenRequest = 1;
    ms->noSignal = 1;
    bool reopened = wait_until(
        [&] { return fake.streamOns.load() > streamOns && ms->reopenRequest.load() == 0 && ms->noSignal.load() == 0; },
        10000);
    uint32_t counted = rtmp_Main.frameCount.load();
    bool after = wait_until([&] { return rtmp_Main.frameCount.load() >= counted + 10; }, 10000);
    task_quit = 1;
    pthread_join(capture, nullptr);
    pthread_join(feed, nullptr);
    task_quit = 0;

    EXPECT_TRUE(before) << "no frame reached the encoder feed";
    EXPECT_TRUE(reopened);
    EXPECT_TRUE(after) << "no frame reached the encoder feed after the re-open";
    AVCodecContext* c = ms->videoState->pCodecCtx;  // the threads have ended
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->width, 320);
    EXPECT_EQ(c->height, 240);
    EXPECT_EQ(c->pix_fmt, AV_PIX_FMT_NV12);
    rtmp_Main.source = nullptr;
    rtmp_Main.sourceVideo = nullptr;
    ms.reset();
    set_v4l2_io(nullptr);
    reset_engine_state();
}

// A camera that keeps failing is re-opened by its capture thread; each
// re-open replaces the decoder context (the black placeholder) while the feed
// takes the camera's raw packets.
TEST(DecoderContext, CameraReopensReplaceTheContextWhileTheFeedReadsIt) {
    reset_engine_state();
    devInfo* info = &cmdInfo.devInfos[1];
    info->index = 1;
    strcpy(info->device, "/dev/video20");
    strcpy(info->format, "rawvideo");
    strcpy(info->size, "1920x1080");
    strcpy(info->fps, "30");
    info->rotation = 0;
    info->noDisplay = 1;
    takeDev.mainChIndex = 1;
    takeDev.pvwChIndex = 1;
    std::unique_ptr<MediaState> ms(new MediaState("/dev/video20", info, INPUT_DEVICE_UVC));
    ASSERT_EQ(ms->openInput(), 1);
    ASSERT_EQ(ms->noSignal.load(), 1u);  // no camera: 1920x1080 YUYV packets
    ms->started = 1;
    feed_counts_frames_of(ms.get());

    std::atomic<bool> stop{false};
    std::thread producer([&] {
        AVPacket* pkt = av_packet_alloc();
        if (av_new_packet(pkt, 1920 * 1080 * 2) == 0) {
            memset(pkt->data, 0x80, (size_t)pkt->size);
            while (!stop.load()) {
                ms->videoState->rtmpQueue.enQueue(pkt);
                usleep(5000);
            }
        }
        av_packet_free(&pkt);
    });
    pthread_t feed;
    ASSERT_EQ(pthread_create(&feed, nullptr, rtmp_task, ms.get()), 0);
    bool flowing = wait_until([&] { return rtmp_Main.frameCount.load() >= 5; }, 10000);
    for (int i = 0; i < 3; ++i) ms->hotCloseInput();
    uint32_t counted = rtmp_Main.frameCount.load();
    bool after = wait_until([&] { return rtmp_Main.frameCount.load() >= counted + 5; }, 10000);
    stop = true;
    producer.join();
    task_quit = 1;
    pthread_join(feed, nullptr);
    task_quit = 0;

    EXPECT_TRUE(flowing) << "no packet reached the encoder feed";
    EXPECT_TRUE(after) << "no packet reached the encoder feed after the re-opens";
    rtmp_Main.source = nullptr;
    rtmp_Main.sourceVideo = nullptr;
    ms->videoState->rtmpQueue.cleanAllUserFlag();
    ms.reset();
    reset_engine_state();
}

}  // namespace
