// The AAC encoder in process, against the real sinks: the recorder's queue
// (a RecordState whose recording byte the test sets), the RTMP channel slots
// of rtmp_Main over a recording link, and a CNDIStream whose audio queue the
// test empties through the bridge's callback.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "AudioEncAac.h"
#include "CNDIStream.h"
#include "CRTMPStream.h"
#include "FakeRtmpLink.h"
#include "FlvAmf.h"
#include "Globals.h"
#include "PraseCmdInfo.h"
#include "RecordState.h"
#include "RtmpState.h"

using Bytes = std::vector<uint8_t>;
using namespace std::chrono;

namespace {

constexpr size_t kFrameBytes = 4096;  // 1,024 stereo 16-bit samples

bool wait_until(const std::function<bool()>& cond, milliseconds limit = seconds(30)) {
    auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
        if (cond()) return true;
        usleep(2000);
    }
    return cond();
}

struct LogCapture {
    LogCapture() { testing::internal::CaptureStdout(); }
    std::string take() { return testing::internal::GetCapturedStdout(); }
};

// The encoder with its observation points opened.
struct Encoder : AudioEncAac {
    using AudioEncAac::findAacEncoder;
    using AudioEncAac::inputQueued;
    using AudioEncAac::outputHandled;
    using AudioEncAac::outputLimit_;
    using AudioEncAac::outputPushed;
    using AudioEncAac::outputQueued;
    // Every message put on the output queue has been dealt with.
    bool settled() { return outputPushed() == outputHandled(); }
};

void put_s16(Bytes& b, size_t at, int16_t v) {
    b[at] = (uint8_t)(v & 0xFF);
    b[at + 1] = (uint8_t)((uint16_t)v >> 8);
}

// Stereo S16: a sine of hz on both channels, samples first..first+count.
Bytes sine_pcm(size_t first, size_t count, double hz, double amp = 0.5) {
    Bytes b(count * 4);
    for (size_t i = 0; i < count; ++i) {
        auto v = (int16_t)std::lround(amp * 32767.0 * std::sin(2 * M_PI * hz * (double)(first + i) / 44100.0));
        put_s16(b, i * 4, v);
        put_s16(b, i * 4 + 2, v);
    }
    return b;
}

// One frame whose left samples are all v and right samples all -v.
Bytes level_frame(int16_t v) {
    Bytes b(kFrameBytes);
    for (size_t i = 0; i < kFrameBytes / 4; ++i) {
        put_s16(b, i * 4, v);
        put_s16(b, i * 4 + 2, (int16_t)-v);
    }
    return b;
}

Bytes noise_frame(std::mt19937& rng) {
    Bytes b(kFrameBytes);
    std::uniform_int_distribution<int> d(-12000, 12000);
    for (size_t i = 0; i < kFrameBytes; i += 2) put_s16(b, i, (int16_t)d(rng));
    return b;
}

void offer_all(const Bytes& pcm, const std::vector<size_t>& blockSizes) {
    size_t at = 0, k = 0;
    while (at < pcm.size()) {
        size_t n = std::min(blockSizes[k++ % blockSizes.size()], pcm.size() - at);
        ASSERT_EQ(AudioEncAac::offer(pcm.data() + at, (uint32_t)n, 44100), 1) << "block at " << at;
        at += n;
    }
}

// What the recorder has queued (ADTS frames), taken out; audio it holds
// for its time is queued first.
std::vector<Bytes> take_recorded() {
    std::vector<Bytes> out;
    record_Main->settle_audio();
    std::lock_guard<std::mutex> l(record_Main->queueLock);
    for (msgRecord* m : record_Main->packetQueue) {
        EXPECT_EQ(m->RecordType, (uint32_t)RECORD_TYPE_AUDIO);
        EXPECT_EQ(m->keyFrame, 0);
        out.emplace_back(m->data[0], m->data[0] + m->size[0]);
        delete m;
    }
    record_Main->packetQueue.clear();
    return out;
}

size_t recorded_count() {
    record_Main->settle_audio();
    std::lock_guard<std::mutex> l(record_Main->queueLock);
    return record_Main->packetQueue.size();
}

// The AAC payload of an ADTS frame, after checking its header against it.
Bytes adts_payload(const Bytes& f) {
    EXPECT_GE(f.size(), 8u);
    EXPECT_EQ(f[0], 0xFF);
    EXPECT_EQ(f[1], 0xF1);
    EXPECT_EQ(f[2], 0x50);
    EXPECT_EQ(f[3] & 0xFC, 0x80);
    size_t len = ((size_t)(f[3] & 3) << 11) | ((size_t)f[4] << 3) | (f[5] >> 5);
    EXPECT_EQ(len, f.size());
    return Bytes(f.begin() + 7, f.end());
}

struct NdiBlock {
    Bytes data;
    int64_t pts;
    int32_t rate;
};

// Everything the NDI sender has queued, through the bridge's callback.
std::vector<NdiBlock> take_ndi_audio() {
    std::vector<NdiBlock> out;
    std::vector<uint8_t> buf(51200), extra(36);
    for (;;) {
        NDI_AUDIO_FRAME_T f{};
        f.data = buf.data();
        f.data_capacity = (uint32_t)buf.size();
        f.extra = extra.data();
        f.extra_capacity = (uint32_t)extra.size();
        if (CNDIStream::get_audio_frame_data(&f) <= 0) break;
        out.push_back({Bytes(buf.begin(), buf.begin() + f.data_length), f.pts, f.sample_rate});
    }
    return out;
}

// The AAC bodies the RTMP link carried (without the FLV audio tag), with
// the address of the channel.
struct RtmpAudio {
    std::string url;
    Bytes aac;
};
std::vector<RtmpAudio> rtmp_audio() {
    std::vector<RtmpAudio> out;
    for (const fakertmp::Message& m : fakertmp::messages()) {
        if (m.type != RTMP_MSG_AUDIO) continue;
        EXPECT_GE(m.body.size(), 3u);
        EXPECT_EQ(m.body[0], 0xAF);
        EXPECT_EQ(m.body[1], 0x01) << "raw AAC, not the sequence header";
        out.push_back({m.url, Bytes(m.body.begin() + 2, m.body.end())});
    }
    return out;
}

const char* kUrls[RTMP_CHANNEL_SLOTS] = {"rtmp://127.0.0.1/live/a", "rtmp://127.0.0.1/live/b",
                                         "rtmp://127.0.0.1/live/c", "rtmp://127.0.0.1/live/d"};

class Env : public testing::Environment {
public:
    void SetUp() override {
        cmdInfo.recordFlag = 0;  // no disk supervision of the test recordings
        record_Main = new RecordState();
        fakertmp::install();
    }
    void TearDown() override {
        record_Main->recording = 0;
        take_recorded();
        delete record_Main;
        record_Main = nullptr;
        fakertmp::uninstall();
    }
};
testing::Environment* const kEnv = testing::AddGlobalTestEnvironment(new Env);

class AudioEncTest : public testing::Test {
protected:
    void SetUp() override { outputs_off(); }
    void TearDown() override {
        enc_.reset();
        outputs_off();
    }

    void outputs_off() {
        record_Main->recording = 0;
        rtmp_Main.outputActive = 0;
        rtmp_Main.streamState = 0;
        cmdInfo.pushType = 1;
        cmdInfo.ndiType = 0;
        pthread_rwlock_wrlock(&rtmp_mutex);
        cmdInfo.rtmpUrls.clear();
        pthread_rwlock_unlock(&rtmp_mutex);
        for (CRTMPStream* c : rtmp_Main.channels) {
            c->CRTMPStreamClose();
            c->enabled = 0;
            c->connected = 0;
        }
        if (CNDIStream* s = ndi_sender_unpublish()) {
            s->running = 0;
            delete s;
        }
        take_recorded();
        fakertmp::reset();
    }

    // RTMP output running with four addresses; channel i is enabled and
    // connected as the masks say.
    void rtmp_on(unsigned enabledMask, unsigned connectedMask) {
        pthread_rwlock_wrlock(&rtmp_mutex);
        cmdInfo.rtmpUrls.assign(std::begin(kUrls), std::end(kUrls));
        pthread_rwlock_unlock(&rtmp_mutex);
        for (int i = 0; i < RTMP_CHANNEL_SLOTS; ++i) {
            CRTMPStream* c = rtmp_Main.channels[i];
            ASSERT_TRUE(c->installLink(fakertmp::open_link(kUrls[i])));
            c->enabled = (enabledMask >> i) & 1;
            c->connected = (connectedMask >> i) & 1;
        }
        cmdInfo.pushType = 1;
        rtmp_Main.streamState = 3;
        rtmp_Main.outputActive = 1;
    }

    // A published, running NDI sender (no bridge device behind it).
    CNDIStream* ndi_sender() {
        auto* s = new CNDIStream("audio test");
        s->running = 1;
        rtmp_Main.ndiStream = s;
        return s;
    }

    void ndi_on(uint32_t ndiType) {
        ndi_sender();
        cmdInfo.pushType = 4;
        cmdInfo.ndiType = ndiType;
        rtmp_Main.streamState = 3;
        rtmp_Main.outputActive = 1;
    }

    Encoder& start_encoder() {
        enc_.reset(new Encoder);
        EXPECT_EQ(enc_->running.load(), 1);
        EXPECT_EQ(AudioEncAac::audioEncAacDev.load(), enc_.get());
        return *enc_;
    }

    std::unique_ptr<Encoder> enc_;
};

// ---------------------------------------------------------------------------

TEST(AdtsHeader, Table) {
    AVCodecContext* ctx = avcodec_alloc_context3(nullptr);
    ASSERT_NE(ctx, nullptr);
    struct Row {
        int rate, channels, payload;
        uint8_t expect[7];
    } rows[] = {
        {44100, 2, 371, {0xFF, 0xF1, 0x50, 0x80, 0x2F, 0x5F, 0xFC}},
        {44100, 2, 8184, {0xFF, 0xF1, 0x50, 0x83, 0xFF, 0xFF, 0xFC}},  // frame length 8,191
        // 8,192 does not fit the 13-bit length: the bits above stay out of
        // the copyright bits next to it.
        {44100, 2, 8185, {0xFF, 0xF1, 0x50, 0x80, 0x00, 0x1F, 0xFC}},
        {48000, 2, 371, {0xFF, 0xF1, 0x4C, 0x80, 0x2F, 0x5F, 0xFC}},
        {8000, 2, 0, {0xFF, 0xF1, 0x6C, 0x80, 0x00, 0xFF, 0xFC}},
        {7350, 2, 0, {0xFF, 0xF1, 0x70, 0x80, 0x00, 0xFF, 0xFC}},
        {96000, 2, 0, {0xFF, 0xF1, 0x40, 0x80, 0x00, 0xFF, 0xFC}},
        {44000, 2, 371, {0xFF, 0xF1, 0x50, 0x80, 0x2F, 0x5F, 0xFC}},  // not in the table: index 4
        {44100, 1, 371, {0xFF, 0xF1, 0x50, 0x40, 0x2F, 0x5F, 0xFC}},
        {44100, 6, 371, {0xFF, 0xF1, 0x51, 0x80, 0x2F, 0x5F, 0xFC}},
    };
    ctx->profile = FF_PROFILE_AAC_LOW;
    for (const Row& r : rows) {
        ctx->sample_rate = r.rate;
        av_channel_layout_uninit(&ctx->ch_layout);
        av_channel_layout_default(&ctx->ch_layout, r.channels);
        uint8_t h[7] = {0};
        AudioEncAac::get_adts_header(ctx, h, r.payload);
        EXPECT_EQ(Bytes(h, h + 7), Bytes(r.expect, r.expect + 7))
            << r.rate << " Hz, " << r.channels << " channels, " << r.payload << " bytes";
    }
    avcodec_free_context(&ctx);
}

TEST_F(AudioEncTest, EnableAudioEncTruthTable) {
    struct Row {
        bool recording;
        uint32_t pushType;
        bool sender, senderRunning;
        uint8_t active, state;
        size_t urls;
        bool expect;
    } rows[] = {
        {true, 1, false, false, 0, 0, 0, true},  // a recording alone
        {true, 4, false, false, 0, 0, 0, true},
        {false, 1, false, false, 1, 3, 1, true},
        {false, 1, false, false, 1, 3, 0, false},  // no channel
        {false, 1, false, false, 0, 3, 2, false},  // not active
        {false, 1, false, false, 1, 1, 2, false},  // first phase
        {false, 1, true, true, 1, 3, 0, false},    // RTMP mode ignores the sender
        {false, 4, true, true, 1, 3, 0, true},
        {false, 4, true, false, 1, 3, 0, false},  // sender not running
        {false, 4, false, false, 1, 3, 4, false},  // no sender: channels do not count
        {false, 4, true, true, 0, 3, 0, false},
        {false, 4, true, true, 1, 2, 0, false},
        {false, 0, false, false, 1, 3, 1, true},  // any push type but 4 is RTMP
    };
    for (const Row& r : rows) {
        outputs_off();
        record_Main->recording = r.recording ? 1 : 0;
        cmdInfo.pushType = r.pushType;
        if (r.sender) ndi_sender()->running = r.senderRunning ? 1 : 0;
        rtmp_Main.outputActive = r.active;
        rtmp_Main.streamState = r.state;
        pthread_rwlock_wrlock(&rtmp_mutex);
        cmdInfo.rtmpUrls.assign(kUrls, kUrls + r.urls);
        pthread_rwlock_unlock(&rtmp_mutex);
        EXPECT_EQ(AudioEncAac::enableAudioEnc(), r.expect)
            << "recording " << r.recording << " push " << r.pushType << " sender " << r.sender << "/"
            << r.senderRunning << " active " << (int)r.active << " state " << (int)r.state << " urls " << r.urls;
    }
}

// Which sink gets what, by push type and NDI type. A recording runs in every
// row: the recorder always gets the ADTS frames, and they tell which AAC
// packets the encoder made.
TEST_F(AudioEncTest, DispatchByPushTypeAndNdiType) {
    enum Ndi { NONE, AAC, FLOAT };
    struct Row {
        uint32_t pushType, ndiType;
        bool rtmp;
        Ndi ndi;
    } rows[] = {
        {1, 0, true, NONE}, {4, 0, false, AAC}, {4, 1, false, FLOAT}, {4, 2, false, FLOAT}, {4, 3, false, NONE},
    };
    constexpr int kFrames = 12;
    for (const Row& r : rows) {
        SCOPED_TRACE("push type " + std::to_string(r.pushType) + ", NDI type " + std::to_string(r.ndiType));
        outputs_off();
        // Channel 0 enabled and connected, 1 connected only, 2 enabled only.
        rtmp_on(0b101, 0b011);
        ndi_on(r.ndiType);
        cmdInfo.pushType = r.pushType;
        record_Main->recording = 1;
        Encoder& enc = start_encoder();

        uint64_t before = rtmp_Main.getTimestamp() / 1000;
        for (int i = 0; i < kFrames; ++i) {
            Bytes f = level_frame((int16_t)(1000 + 37 * i));
            ASSERT_EQ(AudioEncAac::offer(f.data(), (uint32_t)f.size(), 44100), 1);
        }
        // One frame stays inside the encoder.
        ASSERT_TRUE(wait_until([] { return recorded_count() >= kFrames - 1; }));
        ASSERT_TRUE(wait_until([&] { return enc.settled(); }));
        uint64_t after = rtmp_Main.getTimestamp() / 1000;

        std::vector<Bytes> aac;
        for (const Bytes& f : take_recorded()) aac.push_back(adts_payload(f));
        ASSERT_EQ(aac.size(), (size_t)kFrames - 1);

        std::vector<RtmpAudio> sent = rtmp_audio();
        if (r.rtmp) {
            ASSERT_EQ(sent.size(), aac.size());
            for (size_t i = 0; i < sent.size(); ++i) {
                EXPECT_EQ(sent[i].url, kUrls[0]) << "only the enabled, connected channel";
                EXPECT_EQ(sent[i].aac, aac[i]) << "packet " << i;
            }
        } else {
            EXPECT_TRUE(sent.empty());
        }

        std::vector<NdiBlock> ndi = take_ndi_audio();
        switch (r.ndi) {
            case NONE:
                EXPECT_TRUE(ndi.empty());
                break;
            case AAC:
                ASSERT_EQ(ndi.size(), aac.size());
                for (size_t i = 0; i < ndi.size(); ++i) {
                    EXPECT_EQ(ndi[i].data, aac[i]) << "packet " << i;
                    EXPECT_EQ(ndi[i].rate, 44100);
                    int64_t ms = ndi[i].pts / 10000;
                    EXPECT_GE(ms, (int64_t)before);
                    EXPECT_LE(ms, (int64_t)after);
                }
                break;
            case FLOAT: {
                ASSERT_EQ(ndi.size(), aac.size());
                int prev = -1;
                for (const NdiBlock& b : ndi) {
                    ASSERT_EQ(b.data.size(), 8192u);
                    EXPECT_EQ(b.rate, 44100);
                    std::vector<float> s(2048);
                    memcpy(s.data(), b.data.data(), 8192);
                    // Left plane, then right plane, each one frame's level.
                    int v = (int)std::lround(s[0] * 32768.0f);
                    int frame = (v - 1000) / 37;
                    ASSERT_EQ(v, 1000 + 37 * frame) << "a level that was offered";
                    for (int k = 0; k < 1024; ++k) {
                        ASSERT_FLOAT_EQ(s[k], (float)v / 32768.0f) << "left sample " << k;
                        ASSERT_FLOAT_EQ(s[1024 + k], (float)-v / 32768.0f) << "right sample " << k;
                    }
                    EXPECT_EQ(frame, prev < 0 ? frame : prev + 1) << "frames in order";
                    prev = frame;
                }
                break;
            }
        }
        enc_.reset();
    }
}

TEST_F(AudioEncTest, IdleUntilFourBlocksUnlessRecording) {
    rtmp_on(0b1, 0b1);
    Encoder& enc = start_encoder();
    Bytes f = sine_pcm(0, 1024, 1000);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(AudioEncAac::offer(f.data(), (uint32_t)f.size(), 44100), 1);
    usleep(300 * 1000);
    EXPECT_EQ(enc.inputQueued(), 3u) << "three blocks are not taken";
    EXPECT_TRUE(rtmp_audio().empty());
    ASSERT_EQ(AudioEncAac::offer(f.data(), (uint32_t)f.size(), 44100), 1);
    EXPECT_TRUE(wait_until([&] { return enc.inputQueued() == 0 && !rtmp_audio().empty(); }));

    // A recording is encoded from its first block.
    outputs_off();
    Encoder& rec = start_encoder();
    record_Main->recording = 1;
    for (int i = 0; i < 2; ++i) ASSERT_EQ(AudioEncAac::offer(f.data(), (uint32_t)f.size(), 44100), 1);
    EXPECT_TRUE(wait_until([] { return recorded_count() >= 1; }));
    EXPECT_EQ(rec.inputQueued(), 0u);
    EXPECT_TRUE(rtmp_audio().empty()) << "only the recorder gets audio";
}

TEST_F(AudioEncTest, OfferOnlyToARunningEncoderWhileAnOutputIsActive) {
    Bytes f = sine_pcm(0, 1024, 1000);
    EXPECT_EQ(AudioEncAac::offer(f.data(), (uint32_t)f.size(), 44100), 0) << "no encoder";
    record_Main->recording = 1;
    EXPECT_EQ(AudioEncAac::offer(f.data(), (uint32_t)f.size(), 44100), 0) << "no encoder";
    Encoder& enc = start_encoder();
    EXPECT_EQ(AudioEncAac::offer(f.data(), 0, 44100), 0);
    EXPECT_EQ(AudioEncAac::offer(nullptr, 4096, 44100), 0);
    record_Main->recording = 0;
    EXPECT_EQ(AudioEncAac::offer(f.data(), (uint32_t)f.size(), 44100), 0) << "no output active";
    EXPECT_EQ(enc.inputQueued(), 0u);
    enc_.reset();
    record_Main->recording = 1;
    EXPECT_EQ(AudioEncAac::offer(f.data(), (uint32_t)f.size(), 44100), 0) << "deleted";
    EXPECT_EQ(AudioEncAac::audioEncAacDev.load(), nullptr);
}

TEST_F(AudioEncTest, FailedConstructionIsNeverRunningNorFed) {
    record_Main->recording = 1;
    auto saved = Encoder::findAacEncoder;
    Encoder::findAacEncoder = [] { return (const AVCodec*)nullptr; };
    LogCapture log;
    {
        Encoder enc;
        EXPECT_EQ(enc.running.load(), 0);
        EXPECT_EQ(AudioEncAac::audioEncAacDev.load(), nullptr);
        Bytes f = sine_pcm(0, 1024, 1000);
        EXPECT_EQ(AudioEncAac::offer(f.data(), (uint32_t)f.size(), 44100), 0);
        EXPECT_EQ(enc.inputQueued(), 0u);
    }  // and it is deleted without threads to join
    Encoder::findAacEncoder = saved;
    EXPECT_NE(log.take().find("Codec not found"), std::string::npos);
}

// The producers' test-and-hand-over against the destructor: under ASan a
// hand-over to a freed encoder fails the test.
TEST_F(AudioEncTest, OfferRacingDeletionNeverReachesAFreedEncoder) {
    record_Main->recording = 1;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> handed{0};
    std::thread producer([&] {
        Bytes f = sine_pcm(0, 1024, 1000);
        while (!stop.load()) handed += AudioEncAac::offer(f.data(), (uint32_t)f.size(), 44100);
    });
    for (int i = 0; i < 10; ++i) {
        start_encoder();
        EXPECT_TRUE(wait_until([&, n = handed.load()] { return handed.load() > n; }));
        enc_.reset();
    }
    stop = true;
    producer.join();
}

TEST_F(AudioEncTest, StartWaitIsAcknowledgedFromIdle) {
    Encoder& enc = start_encoder();
    // Blocks left from before the request are gone with the acknowledgement.
    Bytes f = sine_pcm(0, 1024, 1000);
    enc.receive_handle(msgAudio::copyOf(f.data(), (uint32_t)f.size(), 44100));
    enc.receive_handle(msgAudio::copyOf(f.data(), (uint32_t)f.size(), 44100));
    for (int round = 0; round < 3; ++round) {
        enc.enableStartWait();
        EXPECT_TRUE(wait_until([&] { return enc.getStartWait() == 0; }, seconds(10))) << "round " << round;
        EXPECT_EQ(enc.inputQueued(), 0u);
    }
}

TEST_F(AudioEncTest, StartWaitIsAcknowledgedWhileEncoding) {
    record_Main->recording = 1;
    Encoder& enc = start_encoder();
    std::atomic<bool> stop{false};
    std::thread source([&] {
        for (size_t n = 0; !stop.load(); n += 1024) {
            Bytes f = sine_pcm(n, 1024, 1000);
            AudioEncAac::offer(f.data(), (uint32_t)f.size(), 44100);
            usleep(5000);
        }
    });
    ASSERT_TRUE(wait_until([] { return recorded_count() >= 2; }));
    LogCapture log;
    for (int round = 0; round < 3; ++round) {
        enc.enableStartWait();
        EXPECT_TRUE(wait_until([&] { return enc.getStartWait() == 0; }, seconds(10))) << "round " << round;
    }
    stop = true;
    source.join();
    EXPECT_NE(log.take().find("AudioEncAac goto START!"), std::string::npos);
}

// A stalled RTMP send holds up the dispatch thread: a start-wait request
// still empties both queues, and nothing queued before it is sent later.
TEST_F(AudioEncTest, GotoStartEmptiesBothQueues) {
    rtmp_on(0b1, 0b1);
    Encoder& enc = start_encoder();
    std::unique_lock<std::mutex> stall(fakertmp::state().lock);
    Bytes pcm = sine_pcm(0, 1024 * 12, 1000);
    offer_all(pcm, {kFrameBytes});
    ASSERT_TRUE(wait_until([&] { return enc.outputQueued() >= 3; }));
    // The encoding thread waits at its next look at the outputs: the blocks
    // queued now stay in the input queue.
    pthread_rwlock_wrlock(&rtmp_mutex);
    for (int i = 0; i < 6; ++i) enc.receive_handle(msgAudio::copyOf(pcm.data(), kFrameBytes, 44100));
    size_t queuedIn = enc.inputQueued();
    LogCapture log;
    enc.enableStartWait();
    pthread_rwlock_unlock(&rtmp_mutex);
    EXPECT_GE(queuedIn, 5u);
    ASSERT_TRUE(wait_until([&] { return enc.getStartWait() == 0; }));
    EXPECT_EQ(enc.inputQueued(), 0u);
    EXPECT_EQ(enc.outputQueued(), 0u);
    EXPECT_NE(log.take().find("AudioEncAac goto START!"), std::string::npos);
    stall.unlock();
    ASSERT_TRUE(wait_until([&] { return enc.settled(); }));
    // Only the frame the send was already holding went out.
    EXPECT_LE(rtmp_audio().size(), 1u);
}

// The output queue has a cap: with the send stalled, the oldest frames go
// and the newest are sent once it moves again.
TEST_F(AudioEncTest, StalledSendDropsTheOldestFrames) {
    rtmp_on(0b1, 0b1);
    record_Main->recording = 1;
    Encoder& enc = start_encoder();
    enc.outputLimit_ = 8;
    LogCapture log;
    std::unique_lock<std::mutex> stall(fakertmp::state().lock);
    constexpr int kFrames = 40;
    std::mt19937 rng(7);
    for (int i = 0; i < kFrames; ++i) {
        Bytes f = noise_frame(rng);
        ASSERT_EQ(AudioEncAac::offer(f.data(), (uint32_t)f.size(), 44100), 1);
    }
    ASSERT_TRUE(wait_until([] { return recorded_count() >= kFrames - 1; }));
    // Full (less the one the dispatch thread may have taken since).
    EXPECT_GE(enc.outputQueued(), 7u);
    EXPECT_LE(enc.outputQueued(), 8u);
    stall.unlock();
    ASSERT_TRUE(wait_until([&] { return enc.settled(); }));
    record_Main->recording = 0;
    EXPECT_NE(log.take().find("AudioEncAac output queue full"), std::string::npos);

    std::vector<Bytes> aac;
    for (const Bytes& f : take_recorded()) aac.push_back(adts_payload(f));
    ASSERT_EQ(aac.size(), (size_t)kFrames - 1);
    std::vector<int> index;
    for (const RtmpAudio& s : rtmp_audio()) {
        auto it = std::find(aac.begin(), aac.end(), s.aac);
        ASSERT_NE(it, aac.end());
        index.push_back((int)(it - aac.begin()));
    }
    // At most the frame held by the stalled send, then the newest eight.
    ASSERT_GE(index.size(), 8u);
    ASSERT_LE(index.size(), 9u);
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(index[index.size() - 8 + i], kFrames - 9 + (int)i);
    if (index.size() == 9) {
        EXPECT_LT(index[0], kFrames - 9);
    }
}

// Decodes the recorder's ADTS frames: AAC LC, 44.1 kHz, stereo, and the
// sine that went in, whatever the sizes of the blocks it came in.
std::vector<float> decode_adts(const std::vector<Bytes>& frames) {
    const AVCodec* dec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    EXPECT_NE(dec, nullptr);
    AVCodecContext* ctx = avcodec_alloc_context3(dec);
    EXPECT_EQ(avcodec_open2(ctx, dec, nullptr), 0);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<float> left;
    float channelsApart = 0;
    for (const Bytes& f : frames) {
        Bytes padded(f);
        padded.resize(f.size() + AV_INPUT_BUFFER_PADDING_SIZE);
        pkt->data = padded.data();
        pkt->size = (int)f.size();
        EXPECT_EQ(avcodec_send_packet(ctx, pkt), 0);
        while (avcodec_receive_frame(ctx, frame) == 0) {
            EXPECT_EQ(ctx->profile, FF_PROFILE_AAC_LOW);
            EXPECT_EQ(frame->sample_rate, 44100);
            EXPECT_EQ(frame->ch_layout.nb_channels, 2);
            EXPECT_EQ(frame->format, AV_SAMPLE_FMT_FLTP);
            const float* l = reinterpret_cast<const float*>(frame->data[0]);
            const float* r = reinterpret_cast<const float*>(frame->data[1]);
            for (int i = 0; i < frame->nb_samples; ++i) {
                left.push_back(l[i]);
                channelsApart = std::max(channelsApart, std::fabs(l[i] - r[i]));
            }
        }
    }
    EXPECT_LT(channelsApart, 0.05f) << "both channels carry the sine";
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return left;
}

TEST_F(AudioEncTest, RecordingDecodesToTheInputSine) {
    const std::vector<std::vector<size_t>> blockings = {
        {4096},                                    // the captures' periods
        {3760},                                    // a 48 kHz file after resampling
        {1236, 6000, 4, 8188, 2050, 2046, 4096}};  // whatever comes
    constexpr size_t kSamples = 44100 * 2;
    const double hz = 1000;
    for (const auto& sizes : blockings) {
        SCOPED_TRACE("first block size " + std::to_string(sizes[0]));
        outputs_off();
        record_Main->recording = 1;
        start_encoder();
        offer_all(sine_pcm(0, kSamples, hz), sizes);
        const size_t frames = kSamples / 1024;  // the part frame at the end waits
        ASSERT_TRUE(wait_until([&] { return recorded_count() >= frames - 1; }));
        enc_.reset();
        std::vector<float> y = decode_adts(take_recorded());
        // Every whole frame once: one is still inside the encoder.
        ASSERT_EQ(y.size(), (frames - 1) * 1024);

        // Fit a*sin + b*cos at the input frequency, past the encoder's start
        // and before its end; what is left must be small everywhere.
        const size_t from = 4096, to = y.size() - 2048;
        double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
        for (size_t n = from; n < to; ++n) {
            double s = std::sin(2 * M_PI * hz * n / 44100.0), c = std::cos(2 * M_PI * hz * n / 44100.0);
            ss += s * s;
            sc += s * c;
            cc += c * c;
            ys += y[n] * s;
            yc += y[n] * c;
        }
        double det = ss * cc - sc * sc;
        double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
        EXPECT_NEAR(std::hypot(a, b), 0.5, 0.05) << "the sine's amplitude at its frequency";
        double worst = 0;
        for (size_t n = from; n < to; ++n) {
            double fit = a * std::sin(2 * M_PI * hz * n / 44100.0) + b * std::cos(2 * M_PI * hz * n / 44100.0);
            worst = std::max(worst, std::fabs(y[n] - fit));
        }
        EXPECT_LT(worst, 0.05) << "no gap, repeat or stale sample";
    }
}

}  // namespace
