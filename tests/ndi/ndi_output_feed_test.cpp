// The NDI output sender in-process: its parameters over the real bridge and
// stand-in, the two callbacks as the bridge's send workers call them (with
// the capacities they lend), the queues, the stop, a failed start, and the
// sender's removal while producers push.
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "CNDIStream.h"
#include "PraseCmdInfo.h"
#include "RtmpState.h"
#include "ndi_test_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Buffers lent as the send workers lend them.
struct LentVideo {
    Bytes data = Bytes(10485760), extra = Bytes(10240);
    NDI_VIDEO_FRAME_T f{};
    LentVideo() { reset(); }
    void reset() {
        f = NDI_VIDEO_FRAME_T{};
        f.data = data.data();
        f.data_capacity = (uint32_t)data.size();
        f.extra = extra.data();
        f.extra_capacity = (uint32_t)extra.size();
    }
    Bytes got() const { return Bytes(data.begin(), data.begin() + f.data_length); }
    Bytes gotExtra() const { return Bytes(extra.begin(), extra.begin() + f.extra_length); }
};

Bytes nal(uint8_t header, size_t payload, uint8_t fill) {
    Bytes b = {0, 0, 0, 1, header};
    b.insert(b.end(), payload, fill);
    return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Units numbered by their fill byte.
Bytes header(uint8_t n) { return cat({nal(0x67, 8, n), nal(0x68, 4, n)}); }
Bytes key_unit(uint8_t n) { return cat({header(n), nal(0x65, 32, n)}); }
Bytes idr_unit(uint8_t n) { return nal(0x65, 32, n); }
Bytes p_unit(uint8_t n) { return nal(0x41, 16, n); }

int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// A running sender whose callbacks the test drives (its bridge device is
// never started); it leaves without the 5 s stop of a started one.
struct DrivenSender : CNDIStream {
    explicit DrivenSender(uint32_t ndiType) {
        initNdi(1920, 1080, 30, ndiType, 44100, 2, 1024);
        running = 1;
    }
    ~DrivenSender() { running = 0; }
};

class NdiOutputFeed : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(nditest::kRootSet);
        cmdInfo.scaleType = 0;
    }
    void push(CNDIStream& s, const Bytes& b, uint64_t ts = 0) { s.pushVideo(b.data(), (uint32_t)b.size(), ts, 30.0); }
};

TEST_F(NdiOutputFeed, SenderParametersByKind) {
    struct Row {
        uint32_t ndiType;
        int videoType;
        bool created;
    } rows[] = {{0, NDI_ENCODE_VIDEO_H264, true}, {1, NDI_ENCODE_VIDEO_UYVY, true},
                {2, NDI_ENCODE_VIDEO_NV12, true}, {3, 0, false}, {9, 0, false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.ndiType);
        CNDIStream s("Studio");
        EXPECT_EQ(s.initNdi(1280, 720, 25, r.ndiType, 44100, 6, 1024), r.created);
        if (!r.created) continue;
        const NDI_ENCODE_INFO_T& p = s.params();
        EXPECT_EQ(p.video_type, r.videoType);
        EXPECT_DOUBLE_EQ(p.fps, 60.0) << "whatever rate is given";
        EXPECT_EQ(p.channels, 2) << "whatever count is given";
        EXPECT_EQ(p.width, 1280);
        EXPECT_EQ(p.height, 720);
        EXPECT_EQ(p.sample_rate, 44100);
        EXPECT_EQ(p.samples, 1024);
        EXPECT_STREQ(p.name, "Studio");
        EXPECT_EQ(p.high_bandwidth, 1);
        EXPECT_EQ(p.clock_video, 1);
        EXPECT_EQ(p.clock_audio, 1);
        EXPECT_EQ(p.send_metadata, 0);
        EXPECT_TRUE(p.video_callback && p.audio_callback);
    }
}

// Key unit with its header, an IDR without one (the cached header), a P
// unit (no extra), then a header over the cache: not cached, nothing past it.
TEST_F(NdiOutputFeed, H264UnitsKeyFramesAndTheHeaderCache) {
    DrivenSender s(0);
    LentVideo v;
    Bytes k = key_unit(1);
    push(s, k, 1234);
    ASSERT_EQ(CNDIStream::get_video_frame_data(&v.f), 1);
    EXPECT_EQ(v.f.dts, 12340000);
    EXPECT_EQ(v.f.pts, 12340000);
    EXPECT_EQ(v.f.keyframe, 1);
    EXPECT_EQ(v.got(), k);
    EXPECT_EQ(v.gotExtra(), header(1));
    EXPECT_EQ(v.f.width, 1920);
    EXPECT_EQ(v.f.height, 1080);
    EXPECT_DOUBLE_EQ(v.f.fps, 30.0);

    v.reset();
    push(s, idr_unit(2));
    ASSERT_EQ(CNDIStream::get_video_frame_data(&v.f), 1);
    EXPECT_EQ(v.f.keyframe, 1);
    EXPECT_EQ(v.gotExtra(), header(1)) << "the cached header";

    v.reset();
    push(s, p_unit(3));
    ASSERT_EQ(CNDIStream::get_video_frame_data(&v.f), 1);
    EXPECT_EQ(v.f.keyframe, 0);
    EXPECT_EQ(v.f.extra_length, 0u);

    // SPS, PPS and an oversized SEI before the IDR slice: 1,100+ bytes.
    Bytes bigHeader = cat({header(4), nal(0x06, 1100, 0x55)});
    v.reset();
    push(s, cat({bigHeader, nal(0x65, 32, 4)}));
    ASSERT_EQ(CNDIStream::get_video_frame_data(&v.f), 1);
    EXPECT_EQ(v.f.keyframe, 1);
    EXPECT_EQ(v.gotExtra(), bigHeader) << "still sent with its own unit";
    v.reset();
    push(s, idr_unit(5));
    ASSERT_EQ(CNDIStream::get_video_frame_data(&v.f), 1);
    EXPECT_EQ(v.gotExtra(), header(1)) << "the oversized header was not cached";
}

// Raw frames: the oldest goes, the newer ones are dropped. H.264: the next
// unit handed over is the direct successor or a key frame.
TEST_F(NdiOutputFeed, WhatTheVideoCallbackDrops) {
    {
        DrivenSender raw(1);
        LentVideo v;
        for (uint8_t n = 1; n <= 3; ++n) push(raw, Bytes(64, n));
        ASSERT_EQ(raw.getQueueSize(), 3u);
        ASSERT_EQ(CNDIStream::get_video_frame_data(&v.f), 1);
        EXPECT_EQ(v.got(), Bytes(64, 1));
        EXPECT_EQ(raw.getQueueSize(), 0u);
        EXPECT_EQ(CNDIStream::get_video_frame_data(&v.f), 0);
    }
    // GOP 30, units piling up in bursts of 1 to 7 between two pulls.
    DrivenSender s(0);
    LentVideo v;
    int next = 0, last = -1, handed = 0;
    unsigned seed = 7;
    for (int round = 0; round < 80; ++round) {
        seed = seed * 1103515245 + 12345;
        int burst = 1 + (int)((seed >> 16) % 7);
        for (int i = 0; i < burst; ++i, ++next) {
            Bytes u = next % 30 == 0 ? key_unit((uint8_t)next) : p_unit((uint8_t)next);
            s.pushVideo(u.data(), (uint32_t)u.size(), (uint64_t)next, 30.0);
        }
        v.reset();
        ASSERT_EQ(CNDIStream::get_video_frame_data(&v.f), 1);
        int n = (int)(v.f.dts / 10000);
        bool key = v.f.keyframe == 1;
        EXPECT_TRUE(n == last + 1 || key) << "unit " << n << " after " << last << ": its reference was dropped";
        EXPECT_EQ(key, n % 30 == 0) << n;
        last = n;
        ++handed;
    }
    EXPECT_GT(handed, 0);
    EXPECT_GT(last, 200) << "the queue does not fall behind for ever";
}

TEST_F(NdiOutputFeed, AudioBlocksAndEmptyQueues) {
    struct Row {
        uint32_t ndiType;
        bool aac;
    } rows[] = {{0, true}, {1, false}, {2, false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.ndiType);
        DrivenSender s(r.ndiType);
        Bytes data(r.aac ? 371 : 1024 * 2 * 4), extra(36);
        for (size_t i = 0; i < data.size(); ++i) data[i] = (uint8_t)(i * 7);
        NDI_AUDIO_FRAME_T a{};
        a.data = data.data();
        a.data_capacity = r.aac ? 51200 : (uint32_t)data.size();
        a.extra = r.aac ? extra.data() : nullptr;
        a.extra_capacity = r.aac ? 36 : 0;
        Bytes sent = data;
        s.pushAudio(sent.data(), (uint32_t)sent.size(), 50, 44100);
        std::fill(data.begin(), data.end(), 0);
        ASSERT_EQ(CNDIStream::get_audio_frame_data(&a), 1);
        EXPECT_EQ(a.dts, 500000);
        EXPECT_EQ(a.sample_rate, 44100);
        EXPECT_EQ(Bytes(data.begin(), data.begin() + a.data_length), sent);
        if (r.aac)
            EXPECT_EQ(Bytes(extra.begin(), extra.begin() + a.extra_length), (Bytes{0x12, 0x10}));
        else
            EXPECT_EQ(a.extra_length, 0u);

        int64_t t0 = now_ms();
        EXPECT_EQ(CNDIStream::get_audio_frame_data(&a), 0);
        EXPECT_GE(now_ms() - t0, 2) << "an empty audio queue waits about 2 ms";
        LentVideo v;
        EXPECT_EQ(CNDIStream::get_video_frame_data(&v.f), 0);
        s.pushAudio(sent.data(), (uint32_t)sent.size(), 60, 44100);
        s.CleanAudioCache();
        EXPECT_EQ(CNDIStream::get_audio_frame_data(&a), 0) << "the cache was emptied";
    }
}

TEST_F(NdiOutputFeed, PushesWhileNotRunningAndTheBitRateWindow) {
    CNDIStream s;
    s.initNdi(1920, 1080, 30, 0, 44100, 2, 1024);
    Bytes frame(125000, 1);
    push(s, frame);
    s.pushAudio(frame.data(), 100, 0, 44100);
    EXPECT_EQ(s.getQueueSize(), 0u) << "not running: ignored";
    s.running = 1;
    push(s, frame);
    push(s, frame);
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    push(s, Bytes(10, 1));
    EXPECT_EQ(s.measuredBitrate(), (uint64_t)(2 * 125000 + 10) * 8);
}

// Over the bridge: a started sender's stop empties both queues and leaves no
// worker pulling from them; a sender whose start fails is deleted and never
// published.
TEST_F(NdiOutputFeed, StopAndFailedStart) {
    {
        CNDIStream s("Stop test");
        ASSERT_TRUE(s.initNdi(640, 360, 30, 1, 44100, 2, 1024));
        ASSERT_TRUE(s.startNdi());
        s.pushAudio(Bytes(16, 1).data(), 16, 0, 44100);
        ASSERT_TRUE(s.stopNdi());
        EXPECT_EQ(s.running.load(), 0u);
        EXPECT_EQ(s.getQueueSize(), 0u);
        s.running = 1;
        s.pushVideo(Bytes(640 * 360 * 2, 0x80).data(), 640 * 360 * 2, 0, 30.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(s.getQueueSize(), 1u) << "a send worker still pulls after the stop";
        NDI_AUDIO_FRAME_T a{};
        Bytes buf(64);
        a.data = buf.data();
        a.data_capacity = 64;
        EXPECT_EQ(CNDIStream::get_audio_frame_data(&a), 0) << "the audio queue was emptied";
        s.running = 0;
    }
    setenv("NDI_STANDIN_FAIL_SEND_CREATE", "1", 1);
    cmdInfo.ndiType = 0;
    strcpy(cmdInfo.ndiName, "Fails");
    testing::internal::CaptureStdout();
    EXPECT_EQ(rtmp_Main.init_ndi_streamer(), 0);
    std::string log = testing::internal::GetCapturedStdout();
    unsetenv("NDI_STANDIN_FAIL_SEND_CREATE");
    EXPECT_NE(log.find("startNdi faild"), std::string::npos) << log;
    EXPECT_EQ(rtmp_Main.ndiStream.load(), nullptr);
    EXPECT_EQ(CNDIStream::pCNDIStream.load(), nullptr);
}

// The sender is taken away while three producers and the bridge's video
// callback use it: every use ends before it is deleted (run under TSan and
// ASan).
TEST_F(NdiOutputFeed, UnpublishWaitsForEveryUse) {
    for (int round = 0; round < 5; ++round) {
        CNDIStream* s = new CNDIStream;
        s->running = 1;  // no bridge device: its queues only
        rtmp_Main.ndiStream = s;
        std::atomic<bool> stop{false};
        std::atomic<int> uses{0};
        std::vector<std::thread> producers;
        for (int i = 0; i < 3; ++i)
            producers.emplace_back([&] {
                Bytes frame(4096, 9);
                while (!stop.load()) {
                    NdiSenderUse use;
                    if (CNDIStream* p = use.get()) {
                        if (p->getQueueSize() < 2) p->pushVideo(frame.data(), (uint32_t)frame.size(), 1, 30.0);
                        p->pushAudio(frame.data(), 64, 1, 44100);
                        uses.fetch_add(1);
                    }
                }
            });
        std::thread pull([&] {
            LentVideo v;
            while (!stop.load()) CNDIStream::get_video_frame_data(&v.f);
        });
        while (uses.load() < 50) std::this_thread::yield();
        CNDIStream* taken = ndi_sender_unpublish();
        EXPECT_EQ(taken, s);
        EXPECT_EQ(rtmp_Main.ndiStream.load(), nullptr);
        EXPECT_EQ(CNDIStream::pCNDIStream.load(), nullptr);
        int after = uses.load();
        delete taken;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(uses.load(), after) << "no use after the sender was taken";
        stop = true;
        for (std::thread& t : producers) t.join();
        pull.join();
    }
}

}  // namespace
