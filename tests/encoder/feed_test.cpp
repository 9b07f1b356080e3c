// The encoder feed thread against real encoder contexts: the first phase and
// its start file, the starts at its end, takes with an output active (also
// while the old input re-opens), encoder rebuilds while feeding, the raw NDI
// path, every source kind, the decision table and the rate report.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "CNDIStream.h"
#include "CRTMPStream.h"
#include "DevicePath.h"
#include "EncoderTestKit.h"
#include "EngineProcess.h"
#include "FakeRtmpLink.h"
#include "ProcessServices.h"
#include "RtmpPush.h"

using namespace enckit;
using namespace std::chrono;

namespace {

constexpr int kW = 848, kH = 480;  // output resolution code 2

// The device root (for the recording-disk check) and the working folder
// (for "./output.h264") of this test program.
testsupport::TempDir& root() {
    static testsupport::TempDir* d = [] {
        auto* t = new testsupport::TempDir();
        setenv("DEVICE_ROOT", t->path().c_str(), 1);
        if (chdir(t->path().c_str()) != 0) perror("chdir");
        return t;
    }();
    return *d;
}

std::string read_all(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Feeds numbered NV12 pictures (slot x 100 + k) into the encoder queue of
// the current programme input, as the router does.
struct Producer {
    std::atomic<bool> stop{false};
    std::atomic<bool> paused{false};
    std::atomic<int> pushed[6] = {};
    std::thread t;
    void start() {
        t = std::thread([this] {
            while (!stop) {
                int slot = takeDev.mainChIndex.load();
                MediaState* ms = media_by_slot(slot);
                if (!paused && ms && push_nv12(ms, kW, kH, slot * 100 + pushed[slot] % 100)) pushed[slot]++;
                usleep(4000);
            }
        });
    }
    ~Producer() {
        stop = true;
        if (t.joinable()) t.join();
    }
};

class FeedTest : public ::testing::Test {
protected:
    void SetUp() override {
        root();
        unlink("output.h264");
        reset_settings();
        cmdInfo.scaleType = 2;
        task_quit = 0;
        rtmp_Main.close_rtmp();
        rtmp_Main.streamState = 0;
        rtmp_Main.frameCount = 0;
        rtmp_Main.firstPhaseLimit = 0;
        rtmp_Main.waitSps = 0;
        rtmp_Main.takeRequest = 0;
        rtmp_Main.takeDone = 0;
        rtmp_Main.ndiStream = nullptr;
        drain_send_queue();
    }
    void TearDown() override {
        stopThreads();
        rtmp_Main.close_rtmp();
        for (int i = 0; i < RTMP_CHANNEL_SLOTS; ++i) rtmp_Main.close_rtmp(i);
        fakertmp::uninstall();
        rtmp_Main.ndiStream = nullptr;
        drain_send_queue();
        record_Main = nullptr;
        for (int s = 0; s < 6; ++s) {
            MediaState* ms = media_by_slot(s);
            delete ms;
        }
        media_0 = media_1 = media_2 = media_3 = media_4 = media_5 = nullptr;
    }
    static void stopThreads() {
        task_quit = 1;
        if (rtmp_Main.feedThread) pthread_join(rtmp_Main.feedThread, nullptr);
        if (rtmp_Main.pushThread) pthread_join(rtmp_Main.pushThread, nullptr);
        if (reconnectThread()) pthread_join(reconnectThread(), nullptr);
        rtmp_Main.feedThread = 0;
        rtmp_Main.pushThread = 0;
        reconnectThread() = 0;
        task_quit = 0;
    }
    // Slot 0's reconnect thread, as main starts it: it makes the slot's
    // connections, the first one included.
    static pthread_t& reconnectThread() {
        static pthread_t t = 0;
        return t;
    }
    static void startReconnectThread() {
        static uint32_t slot0 = 0;
        ASSERT_EQ(pthread_create(&reconnectThread(), nullptr, task_check_rtmp_status, &slot0), 0);
    }
    // The feed alone, already running with an RTMP output (no send thread:
    // the test takes the queued packets itself).
    static void startRunningFeed(MediaState* pgm) {
        cmdInfo.rtmpUrls = {"rtmp://127.0.0.1/live/pgm"};  // slot 0 in use
        rtmp_Main.streamState = 3;
        rtmp_Main.pushMode = 1;
        rtmp_Main.outputActive = 1;
        rtmp_Main.source = pgm;
        rtmp_Main.sourceVideo = pgm->videoState;
        ASSERT_EQ(pthread_create(&rtmp_Main.feedThread, nullptr, rtmp_task, pgm), 0);
    }
    static bool take(int slot) {
        takeDev.mainChIndex = (uint8_t)slot;
        rtmp_Main.takeDone = 0;
        rtmp_Main.takeRequest = 1;
        bool ok = wait_until([] { return rtmp_Main.takeDone.load() == 1; }, seconds(20));
        rtmp_Main.takeRequest = 0;
        rtmp_Main.takeDone = 0;
        return ok;
    }
};

TEST(FeedWay, EncodeRawOrRelease) {
    struct Row {
        uint32_t mode, push, ndi;
        bool rec;
        FeedWay want;
    } rows[] = {
        {0, 1, 0, false, FEED_ENCODE},  {0, 1, 2, false, FEED_ENCODE},  {0, 4, 0, false, FEED_ENCODE},
        {0, 4, 1, false, FEED_RAW},     {0, 4, 2, false, FEED_RAW},     {0, 4, 1, true, FEED_ENCODE},
        {0, 4, 2, true, FEED_ENCODE},   {0, 0, 0, false, FEED_RELEASE}, {0, 0, 0, true, FEED_ENCODE},
        {0, 4, 3, false, FEED_RELEASE}, {1, 1, 0, false, FEED_ENCODE},  {1, 4, 0, false, FEED_ENCODE},
        {1, 4, 1, false, FEED_RAW},     {1, 4, 1, true, FEED_RAW},      {1, 4, 2, false, FEED_RELEASE},
        {1, 4, 2, true, FEED_RELEASE},  {1, 0, 0, true, FEED_RELEASE},
    };
    for (const Row& r : rows)
        EXPECT_EQ(rtmp_feed_way(r.mode, r.push, r.ndi, r.rec), r.want) << r.mode << r.push << r.ndi << r.rec;
}

TEST(FeedRate, ReportEveryThirtySeconds) {
    RtmpState& r = rtmp_Main;
    r.rateFrames = 0;
    r.measuredFps = 0;
    const int64_t t0 = 1000 * 1000;
    r.rateStartMs = t0;
    LogCapture log;
    for (int i = 0; i < 929; ++i) rtmp_rate_tick(&r, t0 + 29900);
    EXPECT_EQ(log.take().find("rtmpRata"), std::string::npos);
    LogCapture log2;
    rtmp_rate_tick(&r, t0 + 31000);
    EXPECT_NE(log2.take().find("0.rtmpRata = 31\r\n"), std::string::npos);
    EXPECT_EQ(r.measuredFps.load(), 31u);
    EXPECT_EQ(r.rateFrames.load(), 0u);
    EXPECT_EQ(r.rateStartMs, t0 + 31000);
}

// The first encoded second after start goes into "./output.h264": the
// header, then one packet per frame for one second, the first an IDR with
// SPS and PPS. Then the channels connect, audio starts 3 s later, and the
// file is never written again in this run.
TEST_F(FeedTest, FirstPhaseWritesTheStartFileOnceThenStartsTheOutputs) {
    fakertmp::install();  // TearDown puts librtmp back once the threads stopped
    cmdInfo.rtmpUrls = {"rtmp://127.0.0.1/live/secret-stream-key"};
    MediaState* pgm = make_raw_input(0, kW, kH, 30);
    // The state before the start, sampled here: the watcher may start late on a loaded machine.
    std::vector<uint8_t> states{rtmp_Main.streamState.load()};
    std::atomic<bool> watching{true};
    std::thread watch([&] {
        uint8_t last = states.front();
        while (watching) {
            uint8_t s = rtmp_Main.streamState.load();
            if (s != last) states.push_back(last = s);
            usleep(200);
        }
    });
    LogCapture log;
    Producer producer;
    startReconnectThread();
    ASSERT_EQ(rtmp_Main.init_rtmp(&cmdInfo, pgm), 1);
    EXPECT_EQ(rtmp_Main.firstPhaseLimit.load(), 30u);
    producer.start();
    bool running = wait_until([] { return rtmp_Main.streamState.load() == 3; }, seconds(30));
    bool audio = wait_until([] { return rtmp_Main.startAudio.load() == 1; }, seconds(10));
    watching = false;
    watch.join();
    std::string out = log.take();
    ASSERT_TRUE(running) << out;
    EXPECT_TRUE(audio) << out;
    ASSERT_FALSE(states.empty());
    for (size_t i = 1; i < states.size(); ++i) EXPECT_GT(states[i], states[i - 1]) << "state never goes back";
    EXPECT_EQ(states.front(), 0);
    EXPECT_EQ(states.back(), 3);
    EXPECT_NE(out.find("encode max 30 frames\n"), std::string::npos) << out;
    EXPECT_NE(out.find("mpp_enc_data->frame_count = 30\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("RTMP connect succeed 0 channel\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Start Audio Rtmp\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("secret-stream-key"), std::string::npos) << "stream key in the log";
    EXPECT_EQ(rtmp_Main.pushMode.load(), 1u);
    EXPECT_EQ(rtmp_Main.outputActive.load(), 1);
    EXPECT_TRUE(wait_until([] { return fakertmp::count(9) > 2; })) << "header and packets reach the channel";

    std::string file = read_all("output.h264");
    Bytes bytes(file.begin(), file.end());
    std::vector<int> types = nal_types(bytes);
    ASSERT_GE(types.size(), 5u);
    EXPECT_EQ(std::vector<int>(types.begin(), types.begin() + 5), (std::vector<int>{7, 8, 7, 8, 5}));
    int pictures = 0;  // slices that start a picture (first_mb_in_slice 0)
    for (const mpp_standin::NalUnit& n : mpp_standin::split_annexb(bytes.data(), bytes.size()))
        pictures += (n.type() == 1 || n.type() == 5) && n.size > 1 && (n.data[1] & 0x80);
    EXPECT_EQ(pictures, 30);
    std::string probe = run_command("ffprobe -v error -count_frames -show_entries "
                            "stream=codec_name,profile,width,height,nb_read_frames -of default=nw=1 output.h264");
    EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
    EXPECT_NE(probe.find("profile=Main"), std::string::npos) << probe;
    EXPECT_NE(probe.find("width=848\nheight=480"), std::string::npos) << probe;
    EXPECT_NE(probe.find("nb_read_frames=30"), std::string::npos) << probe;

    // Switching asks for the start file again after an encoder restart; it
    // is written once per run all the same.
    rtmp_Main.encodeFlag = 1;
    rtmp_Main.firstPhaseLimit = 30;
    int before = producer.pushed[0].load();
    ASSERT_TRUE(wait_until([&] { return producer.pushed[0].load() > before + 40; }, seconds(20)));
    EXPECT_EQ(read_all("output.h264"), file);
    EXPECT_EQ(rtmp_Main.streamState.load(), 3);
}

// Recording asked for by the settings starts at the end of the first phase
// (here no relay names a disk, so none starts); with no address
// the output is off again, so the routers stop feeding.
TEST_F(FeedTest, EndOfFirstPhaseRecordStartAndNoAddresses) {
    mkdir((root().path() + "/sys").c_str(), 0755);
    mkdir((root().path() + "/sys/bus").c_str(), 0755);
    mkdir((root().path() + "/sys/bus/usb").c_str(), 0755);
    mkdir((root().path() + "/sys/bus/usb/devices").c_str(), 0755);
    mkdir((root().path() + "/sys/bus/usb/devices/1-1").c_str(), 0755);
    g_statfs_fn = [](const char*, struct statfs* s) {
        memset(s, 0, sizeof *s);
        s->f_bsize = 4096;
        s->f_bfree = 1 << 20;
        return 0;
    };
    std::unique_ptr<Recorder> recorder(new Recorder());
    cmdInfo.recordFlag = 1;
    MediaState* pgm = make_raw_input(0, kW, kH, 10);
    LogCapture log;
    Producer producer;
    rtmp_Main.init_rtmp(&cmdInfo, pgm);
    producer.start();
    bool running = wait_until([] { return rtmp_Main.streamState.load() == 3; }, seconds(30));
    stopThreads();  // the outputs start after state 3: let the feed finish that
    uint8_t recording = recorder->rec.recording.load();
    recorder.reset();  // the recorder's disk worker has run the start the feed asked for
    std::string out = log.take();
    g_statfs_fn = ::statfs;
    ASSERT_TRUE(running) << out;
    // No relay daemon here: the disk query (channel 6, this program's first
    // relay call) fails at once and says so.
    EXPECT_NE(out.find("relay: no shellrelay daemon serves the queue: channel 6"), std::string::npos)
        << "the disk was asked for" << out;
    EXPECT_EQ(out.find("record init finish"), std::string::npos) << out;
    EXPECT_EQ(rtmp_Main.outputActive.load(), 0);
    EXPECT_EQ(recording, 0);
}

// A take while an RTMP output runs: the feed moves to the new input, whose
// first queued packet is an IDR with SPS and PPS even in the middle of its
// GOP, and it shows the new input's pictures.
TEST_F(FeedTest, TakeWithAnOutputActive) {
    MediaState* a = make_raw_input(0, kW, kH);
    MediaState* b = make_raw_input(1, kW, kH);
    startRunningFeed(a);
    Producer producer;
    producer.start();
    struct Leg {
        int slot;
        MediaState* ms;
    } legs[] = {{0, a}, {1, b}, {0, a}, {1, b}};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const Leg& leg = legs[i];
        if (i > 0) {
            producer.paused = true;
            usleep(50 * 1000);
            ASSERT_TRUE(take(leg.slot));
            // The take is answered after the frame in hand: what is queued
            // now is the old input's.
            drain_send_queue();
            EXPECT_EQ(rtmp_Main.source.load(), leg.ms);
            EXPECT_EQ(rtmp_Main.sourceVideo.load(), leg.ms->videoState);
            producer.paused = false;
        }
        std::vector<Bytes> packets;
        ASSERT_TRUE(wait_until([&] {
            for (Bytes& p : drain_send_queue()) packets.push_back(p);
            return packets.size() >= 6;
        }));
        EXPECT_TRUE(starts_idr_with_headers(packets[0]));
        for (size_t k = 1; k < packets.size(); ++k) EXPECT_FALSE(has_nal(packets[k], 5)) << k;
        std::vector<Picture> pics = decode(packets);
        ASSERT_EQ(pics.size(), packets.size());
        for (const Picture& p : pics) EXPECT_EQ(p.number / 100, leg.slot) << p.number;
    }
}

// A take empties the new input's encoder queue: pictures that waited there
// since it was last on programme never reach the encoder.
TEST_F(FeedTest, TakeEmptiesTheNewInputsEncoderQueue) {
    MediaState* a = make_raw_input(0, kW, kH);
    MediaState* b = make_raw_input(1, kW, kH);
    startRunningFeed(a);
    for (int n = 90; n < 93; ++n) ASSERT_TRUE(push_nv12(b, kW, kH, n));
    ASSERT_TRUE(take(1));
    drain_send_queue();
    std::vector<Bytes> packets;
    int n = 0;
    ASSERT_TRUE(wait_until([&] {
        if (n < 30 && push_nv12(b, kW, kH, n)) ++n;
        for (Bytes& p : drain_send_queue()) packets.push_back(p);
        return packets.size() >= 4;
    }));
    std::vector<Picture> pics = decode(packets);
    ASSERT_FALSE(pics.empty());
    for (const Picture& p : pics) EXPECT_LT(p.number, 90) << "a picture from before the take was encoded";
}

// At a take the new input's encoder is asked for an IDR only while an output
// is active (or a recording runs): with nothing active, the first packet
// after it is not a key frame. The new frame rate reaches the channels.
TEST_F(FeedTest, TakeIdrOnlyWithAnOutputAndFrameRateToTheChannels) {
    MediaState* a = make_raw_input(0, kW, kH, 30);
    MediaState* b = make_raw_input(1, kW, kH, 25);
    startRunningFeed(a);
    // Call right after a take: what is queued before is the old input's.
    auto firstPacketOf = [&](MediaState* ms, int base) {
        drain_send_queue();
        std::vector<Bytes> packets;
        int k = 0;
        wait_until([&] {
            if (k < 10 && push_nv12(ms, kW, kH, base + k)) ++k;
            for (Bytes& p : drain_send_queue()) packets.push_back(p);
            return packets.size() >= 3;
        });
        return packets.empty() ? Bytes() : packets.front();
    };
    ASSERT_TRUE(take(1));
    EXPECT_EQ(rtmp_Main.fps.load(), 25u);
    EXPECT_EQ(rtmp_Main.channels[0]->frameRate.load(), 25u);
    ASSERT_FALSE(firstPacketOf(b, 10).empty());  // b's encoder is now inside its GOP
    struct Case {
        uint8_t outputActive;
        bool idr;
    } cases[] = {{0, false}, {1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE((int)c.outputActive);
        ASSERT_TRUE(take(0));
        EXPECT_EQ(rtmp_Main.channels[0]->frameRate.load(), 30u);
        ASSERT_TRUE(has_nal(firstPacketOf(a, 50), 5));  // its key frame ends the wait for an SPS
        rtmp_Main.outputActive = c.outputActive;
        ASSERT_TRUE(take(1));
        EXPECT_EQ(rtmp_Main.channels[0]->frameRate.load(), 25u);
        rtmp_Main.outputActive = 1;  // packets reach the send queue only now
        Bytes first = firstPacketOf(b, 20);
        ASSERT_FALSE(first.empty());
        EXPECT_EQ(has_nal(first, 5), c.idr);
    }
}

// The input being re-opened holds the feed off; a take must still be
// answered then (the re-open waits for the lock the take holds).
TEST_F(FeedTest, TakeWhileTheOldInputReopensDoesNotHang) {
    MediaState* a = make_raw_input(0, kW, kH);
    MediaState* b = make_raw_input(1, kW, kH);
    a->reopenRequest = 1;
    startRunningFeed(a);
    usleep(100 * 1000);
    EXPECT_TRUE(take(1));
    EXPECT_EQ(rtmp_Main.source.load(), b);
    a->reopenRequest = 0;
    Producer producer;
    producer.start();
    std::vector<Bytes> packets;
    ASSERT_TRUE(wait_until([&] {
        for (Bytes& p : drain_send_queue()) packets.push_back(p);
        return packets.size() >= 2;
    }));
    EXPECT_TRUE(starts_idr_with_headers(packets[0]));
}

// An input rebuilding its encoder (as the NDI receiver and the file player
// do for their own slot, without holding the feed off) while the feed
// converts into it: the feed never touches a freed input buffer and goes on.
TEST_F(FeedTest, EncoderRebuildsWhileFeeding) {
    MediaState* a = make_raw_input(0, kW, kH);
    startRunningFeed(a);
    Producer producer;
    producer.start();
    for (int i = 0; i < 15; ++i) {
        usleep(20 * 1000);
        a->reInitMppEnc();
    }
    drain_send_queue();
    std::vector<Bytes> packets;
    ASSERT_TRUE(wait_until([&] {
        for (Bytes& p : drain_send_queue()) packets.push_back(p);
        return packets.size() >= 3;
    }));
}

// Raw NDI output: no start file; state 2 after the first-phase frames, 3
// with the output off on the next; frames go to the sender only once it
// was started, converted to UYVY at the output size.
TEST_F(FeedTest, RawNdiFirstPhaseThenFramesToTheSender) {
    cmdInfo.pushType = 4;
    cmdInfo.ndiType = 1;
    strcpy(cmdInfo.ndiName, "ORVX");
    MediaState* pgm = make_raw_input(0, kW, kH, 10);
    LogCapture log;
    Producer producer;
    rtmp_Main.init_rtmp(&cmdInfo, pgm);
    producer.start();
    ASSERT_TRUE(wait_until([] { return rtmp_Main.streamState.load() == 3; }, seconds(20)));
    EXPECT_EQ(rtmp_Main.frameCount.load(), 10u);
    EXPECT_EQ(rtmp_Main.outputActive.load(), 0);
    EXPECT_NE(access("output.h264", F_OK), 0) << "no start file in the raw modes";
    ASSERT_EQ(rtmp_Main.init_ndi_streamer(), 1);
    std::string out = log.take();
    EXPECT_NE(out.find("encode max 10 frames\n"), std::string::npos) << out;
    EXPECT_NE(out.find("startNdi succeed\r\n"), std::string::npos) << out;
    EXPECT_EQ(rtmp_Main.pushMode.load(), 4u);
    CNDIStream* sender = rtmp_Main.ndiStream.load();
    ASSERT_NE(sender, nullptr);
    ASSERT_TRUE(wait_until([&] { return sender->pushedFrames.load() >= 3; }));
    EXPECT_EQ(sender->lastPushedLength.load(), (uint32_t)(kW * kH * 2));
    stopThreads();
    rtmp_Main.ndiStream = nullptr;
    delete sender;
}

// Every source kind through the three ways: encoded (a packet showing the
// picture at the output size), raw UYVY and raw NV12 (the byte counts the
// sender is given).
TEST_F(FeedTest, EverySourceKind) {
    enum KindCase { RAW_INPUT, RAW_PACKET, DECODED, MPP_DECODED, PIP };
    for (KindCase kind : {RAW_INPUT, RAW_PACKET, DECODED, MPP_DECODED, PIP}) {
        SCOPED_TRACE((int)kind);
        reset_settings();
        cmdInfo.scaleType = 2;
        cmdInfo.mode = kind == PIP ? 1 : 0;
        MediaState* ms = make_raw_input(0, kW, kH);
        VideoState* vs = ms->videoState;
        AVCodecContext* c = vs->pCodecCtx;
        if (kind == RAW_PACKET) {
            ms->rawInput = 0;
            vs->needsDecode = 0;
            vs->codecId = AV_CODEC_ID_RAWVIDEO;
            c->codec_id = AV_CODEC_ID_RAWVIDEO;
            c->pix_fmt = AV_PIX_FMT_YUYV422;
        } else if (kind == DECODED) {
            ms->rawInput = 0;
            vs->needsDecode = 1;
            vs->codecId = AV_CODEC_ID_MJPEG;
            c->codec_id = AV_CODEC_ID_MJPEG;
            c->pix_fmt = AV_PIX_FMT_YUVJ420P;
        } else if (kind == MPP_DECODED) {
            ms->rawInput = 0;
            vs->needsDecode = 1;
            vs->codecId = AV_CODEC_ID_H264;
            c->codec_id = AV_CODEC_ID_H264;
        }
        ms->reInitMppEnc();
        ASSERT_NE(ms->mppEncData.ctx, nullptr);

        auto put = [&](int n) {
            FrameQueue& q = vs->rtmpQueue;
            if (kind == RAW_PACKET) {
                AVPacket* p = av_packet_alloc();
                av_new_packet(p, kW * kH * 2);
                mppclip::draw_yuyv(p->data, kW, kH, kW, n);
                q.enQueue(p);
                av_packet_free(&p);
            } else if (kind == DECODED) {
                AVFrame* f = av_frame_alloc();
                f->format = AV_PIX_FMT_YUVJ420P;
                f->width = kW;
                f->height = kH;
                av_frame_get_buffer(f, 0);
                for (int y = 0; y < kH; ++y)
                    for (int x = 0; x < kW; ++x) f->data[0][y * f->linesize[0] + x] = mppclip::pattern_y(x, y, kW, n);
                for (int y = 0; y < kH / 2; ++y)
                    for (int x = 0; x < kW / 2; ++x) {
                        f->data[1][y * f->linesize[1] + x] = mppclip::pattern_u(x, y, n);
                        f->data[2][y * f->linesize[2] + x] = mppclip::pattern_v(x, y, n);
                    }
                q.enQueue(f);
                av_frame_free(&f);
            } else if (kind == PIP) {
                char* buf = nullptr;
                if (q.enQueue(&buf, 1920, 1080) != 1) return;
                memset(buf, 0x80, 1920 * 1080 * 3);
                q.enQueueEnd(&buf);
            } else {
                push_nv12(ms, kW, kH, n);
            }
        };
        auto queue_empty = [&] {
            return !vs->rtmpQueue.getUserFlag(0) && !vs->rtmpQueue.getUserFlag(1) && !vs->rtmpQueue.getUserFlag(2);
        };

        startRunningFeed(ms);
        // Encoded.
        cmdInfo.pushType = 1;
        put(77);
        std::vector<Bytes> packets;
        ASSERT_TRUE(wait_until([&] {
            for (Bytes& p : drain_send_queue()) packets.push_back(p);
            return !packets.empty();
        }));
        std::vector<Picture> pics = decode(packets);
        ASSERT_EQ(pics.size(), 1u);
        EXPECT_EQ(pics[0].width, kW);
        EXPECT_EQ(pics[0].height, kH);
        if (kind != PIP) {
            EXPECT_EQ(pics[0].number, 77);
        }

        // Raw, to a running sender.
        // Running with no bridge device: nothing pulls, so its queue shows
        // what was pushed (two frames per sender, below the skip at 2).
        CNDIStream sender;
        sender.running = 1;
        rtmp_Main.ndiStream = &sender;
        cmdInfo.pushType = 4;
        for (uint32_t ndi : {1u, 2u}) {
            SCOPED_TRACE(ndi);
            cmdInfo.ndiType = ndi;
            sender.lastPushedLength = 0;
            uint32_t pushed = sender.pushedFrames.load();
            put(5);
            ASSERT_TRUE(wait_until(queue_empty));
            usleep(20 * 1000);
            if (ndi == 2 && kind == PIP) {
                EXPECT_EQ(sender.pushedFrames.load(), pushed) << "not offered in PiP mode";
                continue;
            }
            ASSERT_TRUE(wait_until([&] { return sender.pushedFrames.load() == pushed + 1; }));
            EXPECT_EQ(sender.lastPushedLength.load(), ndi == 1 ? (uint32_t)(kW * kH * 2) : (uint32_t)(kW * kH * 3 / 2));
        }
        stopThreads();
        rtmp_Main.ndiStream = nullptr;
        rtmp_Main.close_rtmp();
        delete ms;
        media_0 = nullptr;
    }
}

}  // namespace
