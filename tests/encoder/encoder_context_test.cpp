// Encoder contexts of the input slots: the input-format rule, the
// configuration handed to the codec, sizes per output resolution and
// rotation checked on decoded pictures, key marks after IDR requests,
// failed set-ups, packet routing, the start-file header and the send queue.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "CNDIStream.h"
#include "CRTMPStream.h"
#include "EncoderTestKit.h"
#include "mpp_standin.h"

using namespace enckit;

namespace {

// Runs one encode of the programme input: draws picture n into its input
// buffer (in the encoder's own layout) and calls process_image_enc.
int encode_picture(MediaState* ms, int n) {
    EncoderContext* e = &ms->mppEncData;
    if (e->frm_ptr) {
        uint8_t* in = static_cast<uint8_t*>(e->frm_ptr);
        if (e->fmt == 0)
            mppclip::draw_nv12(in, (int)e->width, (int)e->height, (int)e->hor_stride, (int)e->ver_stride, n);
        else
            mppclip::draw_yuyv(in, (int)e->width, (int)e->height, (int)e->hor_stride, n);
    }
    rtmp_Main.source = ms;
    return process_image_enc(nullptr, 0, &rtmp_Main);
}

int32_t applied(MediaState* ms, const char* key) {
    MppEncCfg cfg = nullptr;
    RK_S32 v = -12345;
    if (mpp_standin_enc_get_applied_cfg(ms->mppEncData.ctx, &cfg) == MPP_OK) mpp_enc_cfg_get_s32(cfg, key, &v);
    return v;
}

class EncoderContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset_settings();
        rtmp_Main.paramFile = nullptr;
        rtmp_Main.streamState = 0;
        rtmp_Main.frameCount = 0;
        rtmp_Main.firstPhaseLimit = 0;
        rtmp_Main.outputActive = 0;
        rtmp_Main.pushMode = 0;
        rtmp_Main.waitSps = 0;
        drain_send_queue();
    }
    void TearDown() override {
        rtmp_Main.source = nullptr;
        for (MediaState** m : {&media_0, &media_1, &media_2}) {
            delete *m;
            *m = nullptr;
        }
    }
};

TEST(EncoderFormat, InputFormatRuleFirstMatchingRowWins) {
    struct Row {
        uint32_t mode;
        int32_t pixFmt, codecId, rotation, scaled;
        uint32_t want;
    } rows[] = {
        {1, 1, 13, 90, 0, 0},   // PiP: always NV12
        {0, 0, 27, 90, 0, 8},   // rotated H.264 source
        {0, 23, 0, 180, 1, 8},  // rotated NV12
        {0, 1, 13, 270, 0, 0},  // rotated, other
        {0, 1, 27, 0, 0, 0},    // H.264 before the pixel-format rows
        {0, 23, 0, 0, 0, 0},
        {0, 0, 13, 0, 1, 0},
        {0, 0, 13, 0, 0, 8},
        {0, 1, 13, 0, 1, 0},
        {0, 4, 7, 0, 0, 8},
        {0, 12, 7, 0, 1, 0},
        {0, 13, 7, 0, 0, 8},
        {0, 3, 7, 0, 1, 8},  // any other pixel format
    };
    for (const Row& r : rows) {
        cmdInfo.mode = r.mode;
        EXPECT_EQ(getMppEncodeFormat(r.pixFmt, r.codecId, r.rotation, r.scaled), r.want)
            << r.mode << " " << r.pixFmt << " " << r.codecId << " " << r.rotation << " " << r.scaled;
    }
    cmdInfo.mode = 0;
}

TEST_F(EncoderContextTest, ConfigurationReachesTheCodec) {
    cmdInfo.encBitrate = 6000;
    cmdInfo.encGop = 25;
    MediaState* ms = make_raw_input(0, 1920, 1080);
    EncoderContext* e = &ms->mppEncData;
    ASSERT_NE(e->ctx, nullptr);
    EXPECT_EQ(e->hor_stride, 1920u);
    EXPECT_EQ(e->ver_stride, 1088u);
    EXPECT_EQ(e->frame_size, 3133440u);
    EXPECT_EQ(e->rc_cfg.bps_max, 6375000);
    EXPECT_EQ(e->rc_cfg.bps_min, 5625000);
    EXPECT_EQ(applied(ms, "rc:bps_target"), 6000000);
    EXPECT_EQ(applied(ms, "rc:bps_max"), 6375000);
    EXPECT_EQ(applied(ms, "rc:bps_min"), 5625000);
    EXPECT_EQ(applied(ms, "rc:gop"), 25);
    EXPECT_EQ(applied(ms, "rc:fps_out_num"), 30);
    EXPECT_EQ(applied(ms, "prep:hor_stride"), 1920);
    EXPECT_EQ(applied(ms, "prep:ver_stride"), 1088);
    EXPECT_EQ(applied(ms, "prep:format"), 0);
    EXPECT_EQ(applied(ms, "h264:profile"), 77);
    EXPECT_EQ(applied(ms, "h264:level"), 42);
    EXPECT_EQ(applied(ms, "split:mode"), 0) << "no split_mode in the environment";

    // A rotated NV12 input is encoded from packed YUYV: twice the pixels.
    cmdInfo.devInfos[1].rotation = 180;
    MediaState* rot = make_raw_input(1, 1920, 1080);
    EXPECT_EQ(rot->mppEncData.fmt, 8u);
    EXPECT_EQ(rot->mppEncData.frame_size, 4177920u);
    EXPECT_EQ(applied(rot, "prep:format"), 8);
}

TEST_F(EncoderContextTest, SplitModeFromTheEnvironment) {
    mpp_env_set_u32("split_mode", 1);
    mpp_env_set_u32("split_arg", 1200);
    MediaState* ms = make_raw_input(0, 848, 480);
    mpp_env_set_u32("split_mode", 0);
    mpp_env_set_u32("split_arg", 0);
    EXPECT_EQ(ms->mppEncData.split_mode, 1u);
    EXPECT_EQ(applied(ms, "split:mode"), 1);
    EXPECT_EQ(applied(ms, "split:arg"), 1200);
}

// The picture size the stream states, per output resolution code and
// rotation, from a 1080p source: decoded pictures have the encoder's size
// and show the picture that was put in.
TEST_F(EncoderContextTest, DecodedSizePerResolutionCodeAndRotation) {
    struct Case {
        uint8_t scale;
        uint32_t rotation;
        int w, h;
    } cases[] = {
        {0, 0, 1920, 1080}, {1, 0, 1280, 720}, {2, 0, 848, 480}, {7, 0, 1920, 1080},
        {0, 90, 1088, 1920}, {1, 270, 720, 1280}, {2, 90, 480, 848}, {2, 180, 848, 480},
    };
    Recorder recorder;
    recorder.rec.recording = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.scale) + "/" + std::to_string(c.rotation));
        cmdInfo.scaleType = c.scale;
        cmdInfo.devInfos[0].rotation = c.rotation;
        MediaState* ms = make_raw_input(0, 1920, 1080);
        ASSERT_NE(ms->mppEncData.ctx, nullptr);
        EXPECT_EQ((int)ms->mppEncData.width, c.w);
        EXPECT_EQ((int)ms->mppEncData.height, c.h);
        recorder.clear();
        for (int n = 0; n < 3; ++n) ASSERT_EQ(encode_picture(ms, 40 + n), 1);
        std::vector<Bytes> packets;
        for (auto& p : recorder.packets()) packets.push_back(p.first);
        ASSERT_EQ(packets.size(), 3u) << "one packet per frame";
        EXPECT_TRUE(starts_idr_with_headers(packets[0]));
        std::vector<Picture> pics = decode(packets);
        ASSERT_EQ(pics.size(), 3u);
        for (int n = 0; n < 3; ++n) {
            EXPECT_EQ(pics[n].width, c.w);
            EXPECT_EQ(pics[n].height, c.h);
            EXPECT_EQ(pics[n].number, 40 + n);
        }
        delete ms;
        media_0 = nullptr;
    }
}

// The recorder's key flag follows the real IDR pictures, also after an IDR
// request in the middle of a GOP; with GOP 1 every packet is a key frame.
TEST_F(EncoderContextTest, KeyMarksFollowTheIdrPictures) {
    Recorder recorder;
    recorder.rec.recording = 1;
    cmdInfo.scaleType = 2;
    cmdInfo.encGop = 10;
    MediaState* ms = make_raw_input(0, 848, 480);
    for (int n = 0; n < 25; ++n) {
        if (n == 13) setIdrNext(&ms->mppEncData);
        ASSERT_EQ(encode_picture(ms, n), 1);
    }
    auto packets = recorder.packets();
    ASSERT_EQ(packets.size(), 25u);
    std::vector<int> keys;
    for (size_t i = 0; i < packets.size(); ++i) {
        bool idr = has_nal(packets[i].first, mpp_standin::NAL_IDR);
        EXPECT_EQ(packets[i].second, idr) << i;
        if (packets[i].second) keys.push_back((int)i);
    }
    EXPECT_EQ(keys, (std::vector<int>{0, 10, 13, 23}));

    recorder.clear();
    cmdInfo.pushType = 4;  // NDI: GOP 1
    ms->reInitMppEnc();
    EXPECT_EQ(ms->mppEncData.gop, 1u);
    for (int n = 0; n < 4; ++n) ASSERT_EQ(encode_picture(ms, n), 1);
    for (auto& p : recorder.packets()) EXPECT_TRUE(p.second);
}

// A context whose set-up failed has nothing left over and is never called:
// IDR requests, encodes and closes are harmless.
TEST_F(EncoderContextTest, FailedSetUpLeavesNothingAndIsNeverCalled) {
    MediaState* ms = make_raw_input(0, 848, 480);
    EncoderContext* e = &ms->mppEncData;
    mpp_close_enc(e);
    e->width = 0;  // the codec refuses a zero size
    LogCapture log;
    EXPECT_EQ(init_mpp_enc(e), -1);
    std::string out = log.take();
    EXPECT_NE(out.find("init mpp failed!\n"), std::string::npos) << out;
    EXPECT_EQ(e->ctx, nullptr);
    EXPECT_EQ(e->mpi, nullptr);
    EXPECT_EQ(e->frm_buf, nullptr);
    EXPECT_EQ(e->frm_ptr, nullptr);
    EXPECT_EQ(e->cfg, nullptr) << "the configuration is freed too";
    Recorder recorder;
    recorder.rec.recording = 1;
    EXPECT_EQ(setIdrNext(e), 0);
    EXPECT_EQ(encode_picture(ms, 1), 1);
    EXPECT_TRUE(recorder.packets().empty());
    mpp_close_enc(e);
    EXPECT_EQ(pthread_mutex_trylock(&e->lock), 0) << "lock left free";
    pthread_mutex_unlock(&e->lock);

    // A context that was never configured at all.
    EncoderContext never;
    memset(&never, 0, sizeof never);
    pthread_mutex_init(&never.lock, nullptr);
    mpp_close_enc(&never);
    EXPECT_EQ(setIdrNext(&never), 0);
    EXPECT_EQ(pthread_mutex_trylock(&never.lock), 0);
    pthread_mutex_unlock(&never.lock);
    pthread_mutex_destroy(&never.lock);
}

// An encoder rebuild that fails says so; one that works again says so too.
TEST_F(EncoderContextTest, RebuildReportsAFailedSetUp) {
    MediaState* ms = make_raw_input(0, 848, 480);
    mpp_env_set_u32("split_mode", 7);  // a slice mode the codec refuses
    int failed = ms->reInitMppEnc();
    mpp_env_set_u32("split_mode", 0);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(ms->mppEncData.ctx, nullptr);
    EXPECT_EQ(ms->reInitMppEnc(), 1);
    EXPECT_NE(ms->mppEncData.ctx, nullptr);
}

// A picture the codec refuses: logged, nothing queued or counted, the
// context's lock free, and the next good picture is encoded.
TEST_F(EncoderContextTest, PutFrameFailure) {
    MediaState* ms = make_raw_input(0, 848, 480);
    Recorder recorder;
    recorder.rec.recording = 1;
    EncoderContext* e = &ms->mppEncData;
    uint32_t width = e->width;
    e->width = width - 16;  // not the size the codec was configured for
    LogCapture log;
    EXPECT_EQ(encode_picture(ms, 1), 1);
    std::string out = log.take();
    e->width = width;
    EXPECT_NE(out.find("mpp encode put frame failed\n"), std::string::npos) << out;
    EXPECT_TRUE(recorder.packets().empty());
    EXPECT_EQ(rtmp_Main.frameCount.load(), 0u);
    ASSERT_EQ(pthread_mutex_trylock(&e->lock), 0) << "lock left held";
    pthread_mutex_unlock(&e->lock);
    EXPECT_EQ(encode_picture(ms, 2), 1);
    EXPECT_EQ(recorder.packets().size(), 1u);
    EXPECT_EQ(rtmp_Main.frameCount.load(), 1u);
}

// Where an encoded packet goes; the controller counts every packet.
TEST_F(EncoderContextTest, PacketRoutingPrecedence) {
    cmdInfo.scaleType = 2;
    MediaState* ms = make_raw_input(0, 848, 480);
    Recorder recorder;
    CNDIStream sender;
    cmdInfo.rtmpUrls = {"rtmp://127.0.0.1/live/pgm"};  // one channel in use
    char path[] = "/tmp/enc-route-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE* file = fdopen(fd, "wb+");

    struct Case {
        const char* name;
        bool fileOpen, recording;
        uint32_t push;
        bool ndiRunning;
        uint8_t state, active;
        int wantFile, wantRecorder, wantQueued;
    } cases[] = {
        {"start file open", true, false, 1, false, 1, 1, 1, 0, 0},
        {"recording", false, true, 1, false, 3, 1, 0, 1, 0},
        {"recording beats NDI", false, true, 4, true, 3, 1, 0, 1, 0},
        {"rtmp", false, false, 1, false, 3, 1, 0, 0, 1},
        {"rtmp not active", false, false, 1, false, 3, 0, 0, 0, 0},
        {"rtmp before state 3", false, false, 1, false, 2, 1, 0, 0, 0},
        {"ndi", false, false, 4, true, 3, 1, 0, 0, 1},
        {"ndi not running", false, false, 4, false, 3, 1, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        long before = ftell(file);
        rtmp_Main.paramFile = c.fileOpen ? file : nullptr;
        recorder.rec.recording = c.recording ? 1 : 0;
        recorder.clear();
        cmdInfo.pushType = c.push;
        rtmp_Main.pushMode = c.push;
        sender.running = c.ndiRunning ? 1 : 0;
        rtmp_Main.ndiStream = c.push == 4 ? &sender : nullptr;
        rtmp_Main.streamState = c.state;
        rtmp_Main.outputActive = c.active;
        uint32_t count = rtmp_Main.frameCount.load();
        ASSERT_EQ(encode_picture(ms, 5), 1);
        EXPECT_EQ(rtmp_Main.frameCount.load(), count + 1);
        EXPECT_EQ(ftell(file) > before, c.wantFile == 1);
        EXPECT_EQ((int)recorder.packets().size(), c.wantRecorder);
        EXPECT_EQ((int)drain_send_queue().size(), c.wantQueued);
    }
    rtmp_Main.paramFile = nullptr;
    rtmp_Main.ndiStream = nullptr;
    cmdInfo.rtmpUrls.clear();
    fclose(file);
    unlink(path);
}

// process_image_enc reports the end of the first phase once the counter
// reaches the limit, unless the controller already runs.
TEST_F(EncoderContextTest, FirstPhaseLimit) {
    cmdInfo.scaleType = 2;
    MediaState* ms = make_raw_input(0, 848, 480);
    rtmp_Main.firstPhaseLimit = 3;
    rtmp_Main.streamState = 1;
    LogCapture log;
    EXPECT_EQ(encode_picture(ms, 0), 1);
    EXPECT_EQ(encode_picture(ms, 1), 1);
    EXPECT_EQ(encode_picture(ms, 2), 0);
    EXPECT_NE(log.take().find("encode max 3 frames\n"), std::string::npos);
    rtmp_Main.streamState = 3;
    EXPECT_EQ(encode_picture(ms, 3), 1);
}

TEST_F(EncoderContextTest, StartFileHeader) {
    cmdInfo.scaleType = 2;
    MediaState* ms = make_raw_input(0, 848, 480);
    rtmp_Main.source = ms;
    EXPECT_EQ(RtmpState::write_header(&rtmp_Main, 1), 1) << "no file open";
    char path[] = "/tmp/enc-header-XXXXXX";
    int fd = mkstemp(path);
    FILE* f = fdopen(fd, "wb+");
    rtmp_Main.paramFile = f;
    EXPECT_EQ(RtmpState::write_header(&rtmp_Main, 0), 1);
    EXPECT_EQ(ftell(f), 0) << "flag 0 writes nothing";
    EXPECT_EQ(RtmpState::write_header(&rtmp_Main, 1), 0);
    rtmp_Main.paramFile = nullptr;
    long n = ftell(f);
    Bytes header((size_t)n);
    rewind(f);
    ASSERT_EQ(fread(header.data(), 1, header.size(), f), header.size());
    fclose(f);
    unlink(path);
    EXPECT_EQ(nal_types(header), (std::vector<int>{7, 8}));
    EXPECT_EQ(header[4], 0x67);
}

// Only the send queue's own rules: the wait for an SPS after a take, and
// no queueing without an output mode.
TEST_F(EncoderContextTest, WriteFrameWaitsForSpsAndNeedsAPushMode) {
    Bytes p = {0, 0, 0, 1, 0x41, 1, 2, 3};
    Bytes sps = {0, 0, 0, 1, 0x67, 9, 9, 0, 0, 0, 1, 0x68, 1, 0, 0, 0, 1, 0x65, 7};
    rtmp_Main.pushMode = 1;
    rtmp_Main.waitSps = 1;
    EXPECT_EQ(rtmp_Main.write_frame(p.data(), (int)p.size()), 0);
    EXPECT_TRUE(drain_send_queue().empty()) << "dropped before the SPS";
    rtmp_Main.write_frame(sps.data(), (int)sps.size());
    rtmp_Main.write_frame(p.data(), (int)p.size());
    EXPECT_EQ(rtmp_Main.waitSps.load(), 0);
    EXPECT_EQ(drain_send_queue(), (std::vector<Bytes>{sps, p}));
    for (uint32_t mode : {0u, 2u, 3u}) {
        rtmp_Main.pushMode = mode;
        rtmp_Main.write_frame(p.data(), (int)p.size());
    }
    EXPECT_TRUE(drain_send_queue().empty());
    rtmp_Main.pushMode = 4;
    rtmp_Main.write_frame(p.data(), (int)p.size());
    EXPECT_EQ(drain_send_queue().size(), 1u);
}

TEST(EncoderHelpers, IdrDetectionAndLoggedAddresses) {
    Bytes idr = {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2, 0, 0, 1, 0x65, 3};
    Bytes p = {0, 0, 0, 1, 0x41, 0x65, 0x65, 0, 0, 3, 0x65};
    EXPECT_TRUE(h264_packet_has_idr(idr.data(), (uint32_t)idr.size()));
    EXPECT_FALSE(h264_packet_has_idr(p.data(), (uint32_t)p.size()));
    EXPECT_FALSE(h264_packet_has_idr(idr.data(), 14)) << "a start code cut at the end";
    EXPECT_EQ(rtmp_url_for_log("rtmp://live.example.com/app/secret-key"), "rtmp://live.example.com/app");
    EXPECT_EQ(rtmp_url_for_log("rtmp://host:1935/live/a/b"), "rtmp://host:1935") << "the key may be in the application";
    EXPECT_EQ(rtmp_url_for_log("rtmp://host/live"), "rtmp://host") << "a lone segment may be the key";
}

}  // namespace
