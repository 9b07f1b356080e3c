// Frame routing with the fake capture device: which queues get a frame, at
// which declared size, under which switching, mode and output state.
#include <linux/videodev2.h>

#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "CNDIStream.h"
#include "CsiMipi.h"
#include "FakeV4l2.h"
#include "FrameRouter.h"
#include "Globals.h"
#include "InputsTestSupport.h"
#include "MediaState.h"
#include "PipMix.h"
#include "RecordState.h"
#include "RtmpState.h"

using namespace inputs_test;

namespace {

// An HDMI input opened on the fake device, streaming.
struct HdmiInput {
    FakeV4l2 fake;
    std::unique_ptr<MediaState> ms;
    // Slot 2 becomes the NV12 input on /dev/video5, any other slot the YUYV input on /dev/video0.
    // The fake must be installed before openInput, which would otherwise not find the node.
    // Failures are kept in ok, since a constructor cannot return a result; tests assert it before
    // sending frames.
    HdmiInput(int slot, const char* size, uint32_t rotation = 0, uint8_t noDisplay = 0) {
        const char* node = slot == 2 ? "/dev/video5" : "/dev/video0";
        devInfo* info = &cmdInfo.devInfos[slot];
        info->index = (uint8_t)slot;
        strcpy(info->device, node);
        strcpy(info->size, size);
        strcpy(info->fps, "30");
        info->rotation = rotation;
        info->noDisplay = noDisplay;
        fake.addNode(node);
        set_v4l2_io(&fake);
        ms.reset(new MediaState(node, info, slot == 2 ? INPUT_DEVICE_HDMI_NV12 : INPUT_DEVICE_HDMI_YUYV));
        // Capturing is started only if the open succeeded, because && stops at the first failure.
        ok = ms->openInput() == 1 && ms->csiDev->start_capturing() == 1;
        if (ok) ms->csiDev->captureState = 2;
    }
    // The input is destroyed while the fake is still installed, so its closing calls reach the
    // fake. Only then is the global pointer cleared, just before the fake itself goes away.
    ~HdmiInput() {
        ms.reset();
        set_v4l2_io(nullptr);
    }
    // One frame from the device through the capture code.
    int frame() {
        // Each call scripts exactly one ready frame, so a test controls how many arrive and can
        // move the clock between them. The result is 1 even when the frame is later dropped by
        // pacing or for being too short; look at the queues to see what became of it.
        fake.script({{FakeV4l2::Wait::Frame}});
        v4l2_io().waitReadable(ms->csiDev->fd, 1000);
        return ms->csiDev->read_frame();
    }
    bool ok = false;
};

// The count covers a whole case, and the size must hold for each frame taken. With a count of 0
// the size is not compared.
struct Expect {
    int count;
    uint32_t w, h;
};

// One row of the table. The rows are written by position, so a new field must go in at the same
// place in each of them.
struct RouteCase {
    const char* name;
    int slot;           // 2 HDMI 1 (NV12), 3 HDMI 2 (YUYV)
    uint32_t mode;
    int pgm, pvw;
    uint8_t noDisplay;
    uint8_t output, recording, reconfig;
    uint32_t push, ndiType, scale, rotation;
    int pip;            // -1 no mixer, 0 stopped, 1 running
    uint8_t streamState;
    int ndiQueued;      // -1 no sender
    // 20 lets a frame through the 20 ms throttles at each step, while 10 lets through every second
    // one.
    int stepMs;         // clock step before each frame
    Expect frameQ, rtmpQ, pipMainQ, pipSubQ;
};

// The expected counts are built on this number: 6 without a throttle, 3 with a 10 ms step under a
// 20 ms throttle. Changing it means changing the table.
const int kFrames = 6;
const Expect none{0, 0, 0};
const Expect hd6{6, 1920, 1080};

// Display frames are 1920x1080, except an HDMI 1 preview, which keeps its 320x180. Encoder frames
// follow the scale index: 1920x1088, 1280x720 or 848x480, and rotation does not change the
// declared size. Raw UYVY NDI frames are queued at 1920x1080, only with a sender that holds fewer
// than two. In mode 1 the background is 1920x1080 and the window 480x270, the latter only while
// the mixer runs.
const RouteCase kCases[] = {
    // name, slot, mode, pgm, pvw, nodisp, out, rec, reconf, push, ndi, scale, rot, pip, stream, ndiQ, step
    {"pgm only", 2, 0, 2, 0, 0, 0, 0, 0, 1, 0, 0, 0, -1, 0, -1, 10, hd6, none, none, none},
    {"pgm and pvw same input: one frame", 2, 0, 2, 2, 0, 0, 0, 0, 1, 0, 0, 0, -1, 0, -1, 10, hd6, none, none, none},
    {"hdmi1 pvw: own size every 20 ms", 2, 0, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0, -1, 0, -1, 10, {3, 320, 180}, none,
     none, none},
    {"hdmi2 pvw: 1920x1080 every frame", 3, 0, 0, 3, 0, 0, 0, 0, 1, 0, 0, 0, -1, 0, -1, 10, hd6, none, none, none},
    {"hdmi2 pgm", 3, 0, 3, 0, 0, 0, 0, 0, 1, 0, 0, 0, -1, 0, -1, 10, hd6, none, none, none},
    {"no display", 2, 0, 2, 0, 1, 0, 0, 0, 1, 0, 0, 0, -1, 0, -1, 10, none, none, none, none},
    {"idle input", 2, 0, 0, 1, 0, 1, 0, 0, 1, 0, 0, 0, -1, 0, -1, 10, none, none, none, none},
    {"rtmp streaming", 2, 0, 2, 0, 0, 1, 0, 0, 1, 0, 0, 0, -1, 3, -1, 20, hd6, {6, 1920, 1088}, none, none},
    {"stream pacing drops frames under 20 ms", 2, 0, 2, 0, 0, 1, 0, 0, 1, 0, 0, 0, -1, 3, -1, 10, {3, 1920, 1080},
     {3, 1920, 1088}, none, none},
    {"hdmi2 has no stream pacing", 3, 0, 3, 0, 0, 1, 0, 0, 1, 0, 0, 0, -1, 3, -1, 10, hd6, {6, 1920, 1088}, none,
     none},
    {"ndi h264 at index 0: no pacing", 2, 0, 2, 0, 0, 1, 0, 0, 4, 0, 0, 0, -1, 3, -1, 10, hd6, {6, 1920, 1088}, none,
     none},
    {"ndi h264 at index 1: pacing", 2, 0, 2, 0, 0, 1, 0, 0, 4, 0, 1, 0, -1, 3, -1, 10, {3, 1920, 1080},
     {3, 1280, 720}, none, none},
    {"rotation 90 index 0", 2, 0, 2, 0, 0, 1, 0, 0, 1, 0, 0, 90, -1, 3, -1, 20, hd6, {6, 1920, 1088}, none, none},
    {"rotation 270 index 2", 2, 0, 2, 0, 0, 1, 0, 0, 1, 0, 2, 270, -1, 3, -1, 20, hd6, {6, 848, 480}, none, none},
    {"rotation 180 index 1", 2, 0, 2, 0, 0, 1, 0, 0, 1, 0, 1, 180, -1, 3, -1, 20, hd6, {6, 1280, 720}, none, none},
    {"encoder reconfiguration", 2, 0, 2, 0, 0, 1, 0, 1, 1, 0, 0, 0, -1, 3, -1, 20, hd6, none, none, none},
    {"output inactive", 2, 0, 2, 0, 0, 0, 0, 0, 1, 0, 0, 0, -1, 3, -1, 20, hd6, none, none, none},
    {"pvw input never feeds the encoder", 2, 0, 0, 2, 0, 1, 0, 0, 1, 0, 0, 0, -1, 3, -1, 20, {6, 320, 180}, none,
     none, none},
    {"recording encodes despite raw ndi", 2, 0, 2, 0, 0, 0, 1, 0, 4, 1, 0, 0, -1, 3, -1, 20, hd6, {6, 1920, 1088},
     none, none},
    {"raw ndi uyvy, streaming, no sender", 2, 0, 2, 0, 0, 1, 0, 0, 4, 1, 0, 0, -1, 3, -1, 20, hd6, none, none, none},
    {"raw ndi uyvy, sender holds 1", 2, 0, 2, 0, 0, 1, 0, 0, 4, 1, 0, 0, -1, 3, 1, 20, hd6, {6, 1920, 1080}, none,
     none},
    {"raw ndi uyvy, sender holds 2", 2, 0, 2, 0, 0, 1, 0, 0, 4, 1, 0, 0, -1, 3, 2, 20, hd6, none, none, none},
    {"raw ndi nv12 before streaming", 2, 0, 2, 0, 0, 1, 0, 0, 4, 2, 2, 0, -1, 0, -1, 20, hd6, {6, 848, 480}, none,
     none},
    {"other push type", 2, 0, 2, 0, 0, 1, 0, 0, 2, 0, 0, 0, -1, 3, -1, 20, hd6, none, none, none},
    {"pip background, paced while streaming", 2, 1, 2, 0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 3, -1, 10, none, none,
     {3, 1920, 1080}, none},
    {"pip window, mixer running", 2, 1, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, -1, 10, none, none, none, {3, 480, 270}},
    {"pip window, mixer stopped", 2, 1, 0, 2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, -1, 10, none, none, none, none},
    {"pip window, no mixer", 3, 1, 0, 3, 0, 0, 0, 0, 1, 0, 0, 0, -1, 0, -1, 10, none, none, none, none},
    {"pip both roles", 3, 1, 3, 3, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, -1, 10, none, none, hd6, {3, 480, 270}},
    {"unknown mode", 2, 2, 2, 2, 0, 1, 0, 0, 1, 0, 0, 0, -1, 3, -1, 20, none, none, none, none},
};

class Routing : public ::testing::TestWithParam<RouteCase> {
protected:
    void SetUp() override { reset_engine_state(); }
    void TearDown() override { reset_engine_state(); }
};

// A failed ASSERT leaves only this helper, so the queues checked after it are still reported.
void check(const char* queue, const std::vector<Taken>& got, const Expect& e) {
    ASSERT_EQ((int)got.size(), e.count) << queue;
    for (const Taken& t : got) {
        EXPECT_EQ(t.w, e.w) << queue;
        EXPECT_EQ(t.h, e.h) << queue;
    }
}

TEST_P(Routing, QueuesSizesAndThrottles) {
    // All settings and global pointers are in place before the input is opened, because opening
    // already configures the encoder from them.
    const RouteCase& c = GetParam();
    cmdInfo.mode = c.mode;
    cmdInfo.pushType = c.push;
    cmdInfo.ndiType = c.ndiType;
    cmdInfo.scaleType = c.scale;
    takeDev.mainChIndex = (uint8_t)c.pgm;
    takeDev.pvwChIndex = (uint8_t)c.pvw;
    takeDev.encReconfig = c.reconfig;
    rtmp_Main.outputActive = c.output;
    rtmp_Main.streamState = c.streamState;
    RecordState rec;
    rec.recording = c.recording;
    record_Main = &rec;
    // The mixer, the sender and the record state are locals reached through global pointers. They
    // are declared before the input, so they are destroyed after it.
    PipMix pip;
    pip.running = c.pip == 1 ? 1 : 0;
    if (c.pip >= 0) pipMixDev = &pip;
    CNDIStream sender;
    if (c.ndiQueued >= 0) {
        sender.videoQueueLength = (uint32_t)c.ndiQueued;
        rtmp_Main.ndiStream = &sender;
    }
    use_fake_clock();
    // A source of 320x180 differs from each scaled size in the table, so a frame that skipped its
    // scaling shows up at once.
    HdmiInput in(c.slot, "320x180", c.rotation, c.noDisplay);
    ASSERT_TRUE(in.ok);
    // A sentinel shows whether HDMI 2's conversion ran for an unwanted frame.
    memset(gNV12Buffer, 0xEE, 64);

    std::vector<Taken> fq, rq, mq, sq;
    for (int i = 0; i < kFrames; ++i) {
        // The clock also moves before the first frame, so with a 10 ms step the sixth frame
        // arrives at 60 ms.
        advance_clock_ms(c.stepMs);
        ASSERT_EQ(in.frame(), 1);
        VideoState* vs = in.ms->videoState;
        // Queues are emptied after each frame, so a full queue cannot be the reason for a missing
        // frame; only routing and pacing can.
        for (auto& t : drain(vs->frameQueue)) fq.push_back(t);
        for (auto& t : drain(vs->rtmpQueue)) rq.push_back(t);
        for (auto& t : drain(vs->pipMainQueue)) mq.push_back(t);
        for (auto& t : drain(vs->pipSubQueue)) sq.push_back(t);
    }
    check("frameQueue", fq, c.frameQ);
    check("rtmpQueue", rq, c.rtmpQ);
    check("pipMainQueue", mq, c.pipMainQ);
    check("pipSubQueue", sq, c.pipSubQ);
    bool anything = c.frameQ.count || c.rtmpQ.count || c.pipMainQ.count || c.pipSubQ.count;
    if (c.slot == 3 && !anything && c.mode == 0) {
        EXPECT_EQ(gNV12Buffer[0], 0xEE) << "converted an unwanted frame";
    }
    // Repeats the pacing condition in one place: something is being encoded, the push type is 1,
    // or 4 with ndiType 0 at a non-zero scale index, and frames come faster than 20 ms. Index 0
    // with push type 4 is therefore unpaced even at 10 ms.
    bool paced = (c.output || c.recording) && (c.push == 1 || (c.push == 4 && c.ndiType == 0 && c.scale != 0)) &&
                 c.stepMs < 20;
    // The count rises for frames that pass the pacing, whether or not a queue then takes them: the
    // "no display" row still expects 6. HDMI 2 leaves it at 0.
    EXPECT_EQ(in.ms->packetCount.load(), c.slot == 2 ? (paced ? 3u : 6u) : 0u)
        << "process_image counts the frames it routes (hdmi 1 only)";
    // These pointers lead to locals of this function, so they are cleared before the locals go out
    // of scope.
    record_Main = nullptr;
    rtmp_Main.ndiStream = nullptr;
    pipMixDev = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Table, Routing, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RouteCase>& i) {
                             std::string n = i.param.name;
                             // Test names may hold only letters, digits and underscores, so "pgm
                             // only" becomes "pgm_only". Two cases must not become equal this way,
                             // because names have to be unique. The cast keeps isalnum defined for
                             // negative char values.
                             for (char& ch : n)
                                 if (!isalnum((unsigned char)ch)) ch = '_';
                             return n;
                         });

class RouterRules : public ::testing::Test {
protected:
    void SetUp() override { reset_engine_state(); }
    void TearDown() override { reset_engine_state(); }
};

// A 90-degree encoder frame is a 1088x1920 YUYV picture in a slot declared
// 1920x1088; a red source keeps its colours on every path.
TEST_F(RouterRules, RotatedEncoderFrameAndColours) {
    cmdInfo.pushType = 1;
    takeDev.mainChIndex = 2;
    rtmp_Main.outputActive = 1;
    use_fake_clock();
    HdmiInput in(2, "320x180", 90);
    ASSERT_TRUE(in.ok);
    // Red has clearly different U and V, so swapped chroma bytes would be noticed; grey would hide
    // them.
    in.fake.y = 81, in.fake.u = 90, in.fake.v = 240;  // red
    advance_clock_ms(20);
    ASSERT_EQ(in.frame(), 1);
    VideoState* vs = in.ms->videoState;
    // Byte offset of the last pixel pair: row 1919, column 1086, two bytes per pixel, which is
    // 4177916. The four bytes read there end exactly at 4177920, the size of a 1088x1920 YUYV
    // picture. With a wrong line length this position would not hold the expected end of the
    // picture.
    const size_t lastPixel = ((size_t)1919 * 1088 + 1086) * 2;
    auto r = drain(vs->rtmpQueue, 4, lastPixel, 4);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].w, 1920u);
    EXPECT_EQ(r[0].h, 1088u);
    // Y, U, Y, V of the first and the last pixel pair of a 1088-wide picture.
    for (const auto* px : {&r[0].head, &r[0].at}) {
        // A tolerance of 2 allows for rounding in scaling and conversion.
        EXPECT_NEAR((*px)[0], 81, 2);
        EXPECT_NEAR((*px)[1], 90, 2);
        EXPECT_NEAR((*px)[3], 240, 2);
    }
    // NV12 display copy: chroma after 1920x1080 luma bytes, U first.
    auto f = drain(vs->frameQueue, 2, (size_t)1920 * 1080, 2);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_NEAR(f[0].head[0], 81, 2);
    EXPECT_NEAR(f[0].at[0], 90, 2);
    EXPECT_NEAR(f[0].at[1], 240, 2);

    // PiP background: 3-byte RGB, red first.
    cmdInfo.mode = 1;
    // Output is still active with push type 1, so without this step the next frame would be
    // dropped by the pacing.
    advance_clock_ms(20);
    ASSERT_EQ(in.frame(), 1);
    auto m = drain(vs->pipMainQueue, 3);
    ASSERT_EQ(m.size(), 1u);
    // Exchanging red and blue would put a value near 0 here, so this line fixes the channel order.
    EXPECT_GT(m[0].head[0], 230);
    EXPECT_LT(m[0].head[1], 25);
    EXPECT_LT(m[0].head[2], 25);
}

// HDMI 2's YUYV frames become NV12 with the chroma after w x h bytes, U first.
TEST_F(RouterRules, YuyvFrontEndConvertsIntoNv12) {
    takeDev.mainChIndex = 3;
    HdmiInput in(3, "320x180");
    ASSERT_TRUE(in.ok);
    in.fake.y = 81, in.fake.u = 90, in.fake.v = 240;
    ASSERT_EQ(in.frame(), 1);
    // Compared exactly, since this conversion only moves bytes at the source size. The chroma
    // starts at 320 x 180 = 57600. The scaled display copy below needs a tolerance.
    EXPECT_EQ(gNV12Buffer[0], 81);
    EXPECT_EQ(gNV12Buffer[320 * 180], 90);
    EXPECT_EQ(gNV12Buffer[320 * 180 + 1], 240);
    auto f = drain(in.ms->videoState->frameQueue, 2, (size_t)1920 * 1080, 2);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_NEAR(f[0].at[0], 90, 2);
    EXPECT_NEAR(f[0].at[1], 240, 2);
    // The codec context keeps the size of the source; scaling the display copy to 1920x1080 must
    // not write back to it.
    EXPECT_EQ(in.ms->videoState->pCodecCtx->width, 320);
}

TEST_F(RouterRules, FrontEndsRefuseMissingAndOversizeInput) {
    LogCapture log;
    devInfo* info = &cmdInfo.devInfos[4];
    info->index = 4;
    // Without a device the front ends can be called directly with frames made by the test.
    MediaState ms(nullptr, info, INPUT_DEVICE_NDI);
    takeDev.mainChIndex = 4;
    std::vector<uint8_t> frame(1920 * 1080 * 2, 0x80);
    // A null state, a zero width and a null picture each have to be refused before anything is
    // read.
    EXPECT_EQ(Orvex_YUYV_TransCode_NV12_To_Quene(nullptr, 320, 180, frame.data(), nullptr), -1);
    EXPECT_EQ(Orvex_YUYV_TransCode_NV12_To_Quene(&ms, 0, 180, frame.data(), nullptr), -1);
    EXPECT_EQ(Orvex_UYVY_TransCode_NV12_To_Quene(&ms, 320, 180, nullptr, nullptr), -1);
    EXPECT_NE(log.text().find("Error: Incomplete parameters!"), std::string::npos);
    EXPECT_NE(log.text().find("[Orvex_UYVY_TransCode_NV12_To_Quene:"), std::string::npos);
    // Larger than gNV12Buffer: refused before any conversion (ASan checks).
    std::vector<uint8_t> big(3840 * 2160 * 2, 0x80);
    // The buffer passed in is large enough for this size, so a refusal protects the destination:
    // 3840x2160 needs 12441600 bytes as NV12.
    EXPECT_EQ(Orvex_YUYV_TransCode_NV12_To_Quene(&ms, 3840, 2160, big.data(), nullptr), -1);
    EXPECT_EQ(Orvex_UYVY_TransCode_NV12_To_Quene(&ms, 3840, 2160, big.data(), nullptr), -1);
    EXPECT_TRUE(drain(ms.videoState->frameQueue).empty());

    // Raw NDI with a UYVY frame: PGM display at 1920x1080, own buffer reused.
    for (size_t i = 0; i + 3 < 320 * 180 * 2; i += 4) {
        // UYVY puts chroma first: U 90, Y 81, V 240, Y 81. Only the first 115200 bytes are filled,
        // which is 320x180 at two bytes per pixel; the vector is larger than this test needs.
        frame[i] = 90, frame[i + 1] = 81, frame[i + 2] = 240, frame[i + 3] = 81;
    }
    EXPECT_EQ(Orvex_UYVY_TransCode_NV12_To_Quene(&ms, 320, 180, frame.data(), nullptr), 0);
    auto f = drain(ms.videoState->frameQueue, 1, (size_t)1920 * 1080, 2);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_NEAR(f[0].head[0], 81, 2);
    EXPECT_NEAR(f[0].at[0], 90, 2);
    EXPECT_NEAR(f[0].at[1], 240, 2);
}

// The first 30 frames through process_image are dropped once per process,
// counted across both HDMI inputs; later ones are never dropped.
TEST_F(RouterRules, StartupSkipIsSharedAndOnce) {
    // The other tests get their very first frame, so the skip is normally already used up. Setting
    // the count back to 0 starts it again for this test.
    startupSkipCount = 0;
    use_fake_clock();
    takeDev.mainChIndex = 2;
    takeDev.pvwChIndex = 3;
    HdmiInput hdmi1(2, "320x180");
    ASSERT_TRUE(hdmi1.ok);
    devInfo* info = &cmdInfo.devInfos[3];
    strcpy(info->device, "/dev/video0");
    info->index = 3;
    // The second input is never opened, so its codec context, capture size and black frames are
    // supplied by hand. That is enough to call process_image directly.
    MediaState hdmi2("/dev/video0", info, INPUT_DEVICE_HDMI_YUYV);
    CsiMipi csi2(&hdmi2);
    csi2.width = 320, csi2.height = 180;
    hdmi2.videoState->pCodecCtx = avcodec_alloc_context3(nullptr);
    hdmi2.videoState->pCodecCtx->width = 320;
    hdmi2.videoState->pCodecCtx->height = 180;
    hdmi2.initBlackData();
    int got1 = 0, got2 = 0;
    // 20 rounds over two inputs make 40 calls, of which 30 are dropped and 10 arrive. With a
    // separate count for each input, all 40 would be lost, since neither reaches 30.
    for (int i = 0; i < 20; ++i) {
        // The 20 ms step keeps the throttles from dropping frames, so that the skip alone accounts
        // for the loss.
        advance_clock_ms(20);
        hdmi1.ms->csiDev->process_image(hdmi1.ms->blackNv12, (int)hdmi1.ms->blackNv12Size);
        csi2.process_image(hdmi2.blackNv12, (int)hdmi2.blackNv12Size);
        got1 += (int)drain(hdmi1.ms->videoState->frameQueue).size();
        got2 += (int)drain(hdmi2.videoState->frameQueue).size();
    }
    EXPECT_EQ(got1 + got2, 40 - 30);
    // A new capture object (a re-open) loses none.
    CsiMipi again(&hdmi2);
    again.width = 320, again.height = 180;
    advance_clock_ms(20);
    // The count is not part of the capture object, so a new object delivers its first frame at
    // once.
    again.process_image(hdmi2.blackNv12, (int)hdmi2.blackNv12Size);
    EXPECT_EQ(drain(hdmi2.videoState->frameQueue).size(), 1u);
}

// A driver that delivers fewer bytes than a frame: dropped, never read past.
TEST_F(RouterRules, ShortBuffersAreDropped) {
    takeDev.mainChIndex = 2;
    HdmiInput in(2, "320x180");
    ASSERT_TRUE(in.ok);
    // The driver reports 57600 bytes where a 320x180 NV12 frame takes 86400. Converting it would
    // read chroma that was not delivered.
    in.fake.bytesUsedOverride = 320 * 180;  // luma only
    // Dropping a short frame is not a capture error, so the result remains 1 and streaming goes
    // on.
    ASSERT_EQ(in.frame(), 1);
    EXPECT_TRUE(drain(in.ms->videoState->frameQueue).empty());
    // 0 switches the override off. The next complete frame has to arrive, which shows that a short
    // one does not stall the input.
    in.fake.bytesUsedOverride = 0;
    ASSERT_EQ(in.frame(), 1);
    EXPECT_EQ(drain(in.ms->videoState->frameQueue).size(), 1u);
}

}  // namespace
