// Input slots: size texts, black frames, the encoder configuration rule, the
// HDMI timing query, the ISP commands and opening UVC and HDMI inputs.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "CsiMipi.h"
#include "EngineProcess.h"
#include "FakeV4l2.h"
#include "InputsTestSupport.h"
#include "MediaState.h"
#include "MppDecoder.h"

using namespace inputs_test;

namespace {

// The engine keeps its state in globals, so each test starts and ends with a reset. Without the
// second one, settings written here would leak into whichever test runs next in the process.
class InputSlots : public ::testing::Test {
protected:
    void SetUp() override { reset_engine_state(); }
    void TearDown() override {
        // A fake device is a local of the test body and is already destroyed when TearDown runs,
        // so the global pointer to it has to be dropped before anything uses it again.
        set_v4l2_io(nullptr);
        reset_engine_state();
    }
};

// Component 0 is the width and 1 the height. Text without a separator, or a null pointer, gives
// 1920x1080, but a separator without digits gives 0 for both, so a caller can still receive a zero
// size.
TEST_F(InputSlots, ParseSizeComponent) {
    struct {
        const char* text;
        uint32_t w, h;
    } rows[] = {{"1280x720", 1280, 720}, {"1280X720", 1280, 720}, {"abc", 1920, 1080},
                {"x", 0, 0},             {"0x0", 0, 0},           {nullptr, 1920, 1080}};
    for (auto& r : rows) {
        EXPECT_EQ(parse_size_component(r.text, 0), r.w) << (r.text ? r.text : "null");
        EXPECT_EQ(parse_size_component(r.text, 1), r.h) << (r.text ? r.text : "null");
    }
}

TEST_F(InputSlots, BlackFramesForTheInputSize) {
    devInfo* info = &cmdInfo.devInfos[4];
    // No device is opened. initBlackData takes its size from the codec context, so the test
    // allocates one by hand and fills in only the width and height.
    MediaState ms(nullptr, info, INPUT_DEVICE_NDI);
    ms.videoState->pCodecCtx = avcodec_alloc_context3(nullptr);
    ms.videoState->pCodecCtx->width = 640;
    ms.videoState->pCodecCtx->height = 360;
    ms.initBlackData();
    // At 640x360 the YUYV frame takes 460800 bytes and the NV12 frame 345600. These are asserted,
    // not merely expected, because the loops below index up to the same sizes.
    ASSERT_EQ(ms.blackYuyvSize, 640u * 360 * 2);
    ASSERT_EQ(ms.blackNv12Size, 640u * 360 * 3 / 2);
    const uint8_t yuyv[4] = {0x00, 0x80, 0x00, 0x80};
    // Black means luma 0 and neutral chroma 0x80. YUYV alternates the two bytes, whereas NV12
    // holds 230400 luma bytes first and then nothing but chroma.
    for (uint32_t i = 0; i < ms.blackYuyvSize; ++i) ASSERT_EQ(ms.blackYuyv[i], yuyv[i % 4]) << i;
    for (uint32_t i = 0; i < ms.blackNv12Size; ++i) ASSERT_EQ(ms.blackNv12[i], i < 640u * 360 ? 0 : 128) << i;
    // A size beyond the black buffers is held at 1920x1080 (ASan checks).
    ms.videoState->pCodecCtx->width = 3840;
    // As NV12 this size would need 12441600 bytes, so following the codec context blindly would
    // write far past the buffer.
    ms.videoState->pCodecCtx->height = 2160;
    ms.initBlackData();
    EXPECT_EQ(ms.blackNv12Size, BLACK_NV12_BYTES);
}

// With kbps set, bps is kbps x 1000. With kbps 0 it is width x height x fps / 8: 1920x1080 at 25
// gives 6480000, and a rate of 60 is first replaced by 30, giving 7776000. A gop of 0 becomes 30
// in mode 0, but takes the frame rate in mode 1, 20 in the last such row.
TEST_F(InputSlots, EncoderConfigurationRule) {
    // mode, scale, rot, inW, inH, codec, pixfmt, push, kbps, gop, fps, reinit -> create, w, h, fmt, gop, fps, bps
    struct Row {
        // Rows are filled by position, so a field added to or moved in either struct shifts the
        // numbers below. Two sizes are easy to misread: rotation 90 at index 1 swaps 1280x720 to
        // 720x1280, and rotation 180 at index 0 lifts 1080 to 1088, the next multiple of 16.
        EncoderRuleInput in;
        EncoderConfig out;
        const char* name;
    } rows[] = {
        {{0, 1, 90, 1280, 720, 7, 12, 1, 6000, 30, 30, false}, {true, false, 720, 1280, 0, 30, 30, 6000000},
         "index 1 rot 90, 720p input"},
        {{0, 1, 90, 1920, 1080, 7, 12, 1, 6000, 30, 30, false}, {true, true, 720, 1280, 0, 30, 30, 6000000},
         "index 1 rot 90, 1080p input"},
        {{0, 0, 180, 1920, 1080, 0, 23, 1, 6000, 30, 30, false}, {true, false, 1920, 1088, 8, 30, 30, 6000000},
         "index 0 rot 180: rounded to 16"},
        {{0, 0, 0, 1920, 1080, 13, 1, 1, 6000, 25, 30, false}, {true, false, 1920, 1080, 8, 25, 30, 6000000},
         "raw yuyv at output size: no scaling, yuyv input"},
        {{0, 2, 0, 1920, 1080, 13, 1, 1, 6000, 25, 30, false}, {true, true, 848, 480, 0, 25, 30, 6000000},
         "scaled yuyv: nv12 input"},
        {{0, 0, 0, 1920, 1080, 27, 0, 1, 6000, 25, 30, false}, {true, false, 1920, 1080, 0, 25, 30, 6000000},
         "h264 source"},
        {{0, 0, 0, 1920, 1080, 7, 12, 4, 6000, 25, 30, false}, {true, false, 1920, 1080, 8, 1, 30, 80000000},
         "ndi output: gop 1, 80 Mbit/s"},
        {{0, 0, 0, 1920, 1080, 7, 12, 1, 0, 25, 25, false}, {true, false, 1920, 1080, 8, 25, 25, 6480000},
         "bit rate from size and rate"},
        {{0, 0, 0, 1920, 1080, 7, 12, 1, 0, 25, 60, false}, {true, false, 1920, 1080, 8, 25, 30, 7776000},
         "rate 60 becomes 30"},
        {{0, 0, 0, 1920, 1080, 7, 12, 1, 6000, 25, 0, false}, {true, false, 1920, 1080, 8, 25, 30, 6000000},
         "rate 0 becomes 30"},
        {{0, 0, 0, 1920, 1080, 7, 12, 1, 6000, 0, 30, false}, {true, false, 1920, 1080, 8, 30, 30, 6000000},
         "gop 0 at open becomes 30"},
        {{0, 0, 0, 1920, 1080, 7, 12, 1, 6000, 0, 30, true}, {true, false, 1920, 1080, 8, 30, 30, 6000000},
         "gop 0 at re-init becomes 30"},
        {{0, 0, 0, 1920, 1080, 86, 12, 1, 6000, 25, 30, false}, {false, false, 0, 0, 0, 0, 0, 0},
         "other codec: no encoder"},
        {{1, 1, 90, 1920, 1080, 86, 12, 1, 6000, 25, 20, false}, {true, false, 1280, 720, 0, 20, 20, 6000000},
         "pip at open: gop = rate, no rotation"},
        {{1, 1, 0, 1920, 1080, 7, 12, 4, 6000, 25, 20, true}, {true, false, 1280, 720, 0, 25, 20, 6000000},
         "pip at re-init: gop from settings, ndi changes nothing"},
        {{1, 0, 0, 1920, 1080, 7, 12, 1, 6000, 0, 20, true}, {true, false, 1920, 1080, 0, 20, 20, 6000000},
         "pip at re-init without gop"},
        {{2, 0, 0, 1920, 1080, 7, 12, 1, 6000, 25, 30, false}, {false, false, 0, 0, 0, 0, 0, 0},
         "other mode: no encoder"},
    };
    for (const Row& r : rows) {
        cmdInfo.mode = r.in.mode;  // the encoder's format choice reads it
        EncoderConfig c = encoder_config_rule(r.in);
        EXPECT_EQ(c.create, r.out.create) << r.name;
        // When no encoder is wanted the other result fields carry no meaning, so the zeros in
        // those rows are fillers and are not compared.
        if (!r.out.create) continue;
        EXPECT_EQ(c.width, r.out.width) << r.name;
        EXPECT_EQ(c.height, r.out.height) << r.name;
        EXPECT_EQ(c.format, r.out.format) << r.name;
        EXPECT_EQ(c.gop, r.out.gop) << r.name;
        EXPECT_EQ(c.fps, r.out.fps) << r.name;
        EXPECT_EQ(c.bps, r.out.bps) << r.name;
    }
}

// The rows probe both sides of each limit. Those logged as "over size" exceed 124416000 pixels per
// second, which 3840x2160 at 15 meets exactly and is accepted, while 4096x2160 at 15 makes
// 132710400. The rate has a bound of its own: 1280x720 passes at 60 and fails at 61, although its
// pixel rate is small.
TEST_F(InputSlots, HdmiTimingRecord) {
    struct {
        uint32_t w, h, f;
        int result;
        const char* log;
    } rows[] = {{3840, 2160, 30, -1, "over size"},      {3840, 2160, 15, 0, "Get HDMI1 info:3840, 2160, 15"},
                {4096, 2160, 15, -1, "over size"},      {199, 1080, 30, -1, "too big or too small size"},
                {1920, 1080, 0, -1, "too big or too small"}, {1920, 1080, 61, -1, "over size"}, {1280, 720, 61, -1, "too big or too small"},
                {1280, 720, 60, 0, "Get HDMI1 info:1280, 720, 60"}};
    for (auto& r : rows) {
        // A fresh capture for each row keeps a message from an earlier row from satisfying the
        // search below.
        LogCapture log;
        // The query reads the current timing from these globals, where index 0 belongs to HDMI 1
        // and index 1 to HDMI 2.
        hdmi_cur_width[0] = r.w, hdmi_cur_height[0] = r.h, hdmi_cur_frq[0] = r.f;
        uint8_t rec[6] = {0};
        uint32_t len = 0;
        EXPECT_EQ(get_info_str_hdmi("/dev/orvex", rec, &len, nullptr), r.result) << r.w << "x" << r.h << "@" << r.f;
        EXPECT_NE(log.text().find(r.log), std::string::npos) << log.text();
        if (r.result == 0) {
            // The record is a leading 1, then width and height with the low byte first, then the
            // rate. 1280x720 at 60 becomes 1, 0x00, 0x05, 0xD0, 0x02, 60. Width and height need
            // two bytes each, while the rate fits in one.
            const uint8_t want[6] = {1, (uint8_t)r.w, (uint8_t)(r.w >> 8), (uint8_t)r.h, (uint8_t)(r.h >> 8),
                                     (uint8_t)r.f};
            EXPECT_EQ(len, 6u);
            EXPECT_EQ(memcmp(rec, want, 6), 0);
        }
    }
    // "/dev/orvex2" reads HDMI 2; no signal gives -1.
    hdmi_cur_width[1] = 1280, hdmi_cur_height[1] = 720, hdmi_cur_frq[1] = 50;
    uint8_t rec[6];
    uint32_t len = 0;
    {
        LogCapture log;
        EXPECT_EQ(get_info_str_hdmi("/dev/orvex2", rec, &len, nullptr), 0);
        EXPECT_NE(log.text().find("Get HDMI2/SDI info:1280, 720, 50"), std::string::npos);
    }
    // The timing globals still hold a valid 1280x720 at 50, so the -1 below comes from the cleared
    // status alone: old timing must not be reported once the signal is gone.
    hdmi_input_status[1] = 0;
    EXPECT_EQ(get_info_str_hdmi("/dev/orvex2", rec, &len, nullptr), -1);
    EXPECT_EQ(check_is_hdmi_input(2), 0);
    EXPECT_EQ(check_is_hdmi_input(3), 1);
    // One capture spans all three calls, so the exact comparison also proves that each null
    // argument prints its line once and that nothing else is written.
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_info_str_hdmi(nullptr, rec, &len, nullptr), -1);
    EXPECT_EQ(get_info_str_hdmi("/dev/orvex", nullptr, &len, nullptr), -1);
    EXPECT_EQ(get_info_str_hdmi("/dev/orvex", rec, nullptr, nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "wrong para\nwrong para\nwrong para\n");
}

// The ISP set-up: five commands, plus the priming stream when re-opening.
TEST_F(InputSlots, IspCommands) {
    // The number in the first column selects both nodes: 1 goes with /dev/media1 and /dev/video5,
    // 0 with /dev/media0 and /dev/video0. The last column is the part of the priming command that
    // differs between NV12 and YUYV, and is null where no priming is expected.
    struct {
        int which;
        INPUT_DEVICE_TYPE_T kind;
        uint32_t reopen;
        const char* media;
        const char* video;
        const char* pix;
    } rows[] = {{1, INPUT_DEVICE_HDMI_NV12, 0, "/dev/media1", "/dev/video5", nullptr},
                {0, INPUT_DEVICE_HDMI_YUYV, 0, "/dev/media0", "/dev/video0", nullptr},
                {1, INPUT_DEVICE_HDMI_NV12, 1, "/dev/media1", "/dev/video5", ",pixelformat=NV12 --stream-mmap=3"},
                {0, INPUT_DEVICE_HDMI_YUYV, 1, "/dev/media0", "/dev/video0",
                 ",pixelformat=YUYV --set-crop=top=0,left=0, --stream-mmap=3"}};
    for (auto& r : rows) {
        // The stub log keeps growing across commands, so without this the second row would also
        // see the five commands of the first.
        clear_stub_log();
        MediaState ms(nullptr, &cmdInfo.devInfos[2], r.kind);
        CsiMipi csi(&ms);
        // Nothing is opened here, so the size that goes into the command texts is set by hand.
        csi.width = 1280, csi.height = 720;
        csi.setMediaCtrl(r.reopen, (uint8_t)r.which);
        // The shared prefix names the ISP sub-device. The digit appended after it is the pad, and
        // pads 0 and 2 both get the same format and crop, so the picture passes through at its
        // full size.
        std::string mc = std::string("media-ctl -d ") + r.media + " --set-v4l2 \"rkisp1-isp-subdev\":";
        std::vector<std::string> want = {
            mc + "0[fmt:UYVY8_2X8/1280x720]", mc + "0[crop:(0,0)/1280x720]", mc + "2[fmt:UYVY8_2X8/1280x720]",
            mc + "2[crop:(0,0)/1280x720]",
            std::string("v4l2-ctl -d ") + r.video + " --set-selection=target=crop,top=0,left=0,width=1280,height=720"};
        // Re-opening appends a sixth command, which streams 120 frames from the same video node
        // after the format and crop have been set.
        if (r.reopen)
            want.push_back(std::string("taskset -c 4 nice --20 v4l2-ctl -d ") + r.video +
                           " --set-fmt-video=width=1280,height=720" + r.pix + " --stream-poll --stream-count=120");
        // Comparing whole vectors checks the order as well as the texts, and an unexpected extra
        // command fails too.
        EXPECT_EQ(stub_log_lines(), want);
    }
}

// A UVC slot: a text longer than 11 characters. A missing camera still opens
// as a black 1920x1080 YUYV input; a file stands in for a camera.
class UvcOpen : public InputSlots {
protected:
    // The base reset has to run first, because the slot settings are written into the same global
    // state that it resets. "/dev/video20" has 12 characters, one more than an HDMI node such as
    // "/dev/video5".
    void SetUp() override {
        InputSlots::SetUp();
        info = &cmdInfo.devInfos[1];
        info->index = 1;
        strcpy(info->device, "/dev/video20");
        strcpy(info->format, "mjpeg");
        strcpy(info->size, "1920x1080");
        strcpy(info->fps, "30");
    }
    void TearDown() override {
        // The environment belongs to the whole process. A leftover value would give the
        // missing-camera test a file to open.
        unsetenv("UVC_FILE_VIDEO20");
        InputSlots::TearDown();
    }
    // Makes a five-frame 320x240 clip at 25 frames per second. The arguments choose the codec and
    // pixel format, the extension of the name the container. It needs an ffmpeg program on the
    // path, and it uses EXPECT because the ASSERT macros work only in functions returning void.
    std::string makeClip(const char* args, const char* name) {
        std::string path = dir.file(name);
        std::string cmd = std::string("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25 -frames:v 5 ") +
                          args + " " + path;
        EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
        return path;
    }
    // Points into the global command settings, so the fixture does not own it.
    devInfo* info;
    testsupport::TempDir dir;
};

TEST_F(UvcOpen, MissingCameraIsABlackPlaceholder) {
    LogCapture log;
    MediaState ms("/dev/video20", info, INPUT_DEVICE_UVC);
    // Opening reports success even though the camera is absent. Callers must look at noSignal to
    // tell the placeholder from a live picture.
    EXPECT_EQ(ms.openInput(), 1);
    AVCodecContext* c = ms.videoState->pCodecCtx;
    EXPECT_EQ(ms.noSignal.load(), 1u);
    EXPECT_EQ(ms.rawInput.load(), 0u);
    EXPECT_EQ(c->width, 1920);
    EXPECT_EQ(c->height, 1080);
    EXPECT_EQ(c->codec_id, AV_CODEC_ID_RAWVIDEO);
    EXPECT_EQ(c->pix_fmt, AV_PIX_FMT_YUYV422);
    EXPECT_EQ(ms.videoState->frameRate.load(), 30);
    EXPECT_EQ(ms.videoState->videoStreamIndex, 0);
    // The placeholder is already raw YUYV, so there is nothing to decode.
    EXPECT_EQ(ms.videoState->needsDecode.load(), 0);
    EXPECT_EQ(ms.blackYuyvSize, 1920u * 1080 * 2);
    std::string out = log.text();
    EXPECT_NE(out.find("devName:/dev/video20,format:mjpeg,size:1920x1080,rate:30"), std::string::npos);
    EXPECT_NE(out.find("avformat_open_input false"), std::string::npos);
    // For a UVC input a format change is answered by raising the close request. An HDMI input
    // returns 0 from the same call, as the last test here shows.
    EXPECT_EQ(ms.changeFormats(), 1);
    EXPECT_EQ(ms.hotCloseRequest.load(), 1u);
}

TEST_F(UvcOpen, FileCamerasByCodec) {
    // needsDecode is 0 only for raw YUYV. Raw yuv420p has no compression either, yet it is flagged
    // 1 and reported as a format that is not taken. Rows with a null text must not produce that
    // report.
    struct {
        const char* args;
        const char* name;
        AVCodecID codec;
        uint8_t needsDecode;
        const char* log;
    } rows[] = {{"-c:v mjpeg -pix_fmt yuvj422p", "clip.avi", AV_CODEC_ID_MJPEG, 1, nullptr},
                {"-c:v mjpeg -pix_fmt yuvj420p", "j420.avi", AV_CODEC_ID_MJPEG, 1, nullptr},
                {"-c:v libx264 -pix_fmt yuv420p", "clip.mkv", AV_CODEC_ID_H264, 1, nullptr},
                {"-c:v rawvideo -pix_fmt yuyv422", "yuyv.nut", AV_CODEC_ID_RAWVIDEO, 0, nullptr},
                // Opened, but no picture of theirs is ever shown: said once.
                // (ffmpeg's MJPEG encoder picks 4:4:4 for RGB sources.)
                {"-c:v mjpeg", "j444.avi", AV_CODEC_ID_MJPEG, 1,
                 "/dev/video20: camera format mjpeg yuvj444p is not one the engine takes"},
                {"-c:v mjpeg -pix_fmt yuv422p -strict -1", "tv422.avi", AV_CODEC_ID_MJPEG, 1,
                 "camera format mjpeg yuv422p is not one"},
                {"-c:v libx264 -pix_fmt yuv422p", "h422.mkv", AV_CODEC_ID_H264, 1, "camera format h264 yuv422p is not one"},
                {"-c:v rawvideo -pix_fmt yuv420p", "i420.nut", AV_CODEC_ID_RAWVIDEO, 1,
                 "camera format rawvideo yuv420p is not one"}};
    for (auto& r : rows) {
        // The last argument makes setenv overwrite the value left by the previous row.
        setenv("UVC_FILE_VIDEO20", makeClip(r.args, r.name).c_str(), 1);
        LogCapture log;
        MediaState ms("/dev/video20", info, INPUT_DEVICE_UVC);
        EXPECT_EQ(ms.openInput(), 1) << r.name;
        EXPECT_EQ(ms.noSignal.load(), 0u) << r.name;
        EXPECT_EQ(ms.videoState->pCodecCtx->codec_id, r.codec) << r.name;
        EXPECT_EQ(ms.videoState->codecId.load(), (uint32_t)r.codec) << r.name;
        // The slot is configured for 1920x1080 at 30, so 320 and 25 can only have come from the
        // opened stream.
        EXPECT_EQ(ms.videoState->pCodecCtx->width, 320) << r.name;
        EXPECT_EQ(ms.videoState->frameRate.load(), 25) << r.name;
        EXPECT_EQ(ms.videoState->needsDecode.load(), r.needsDecode) << r.name;
        if (r.log) {
            std::string out = log.text();
            size_t at = out.find(r.log);
            EXPECT_NE(at, std::string::npos) << r.name << "\n" << out;
            if (at != std::string::npos) {
                // Searching again from one character further on finds a repeat of the message. The
                // guard matters because npos + 1 would wrap to 0.
                EXPECT_EQ(out.find(r.log, at + 1), std::string::npos) << r.name << ": said once";
            }
        } else {
            EXPECT_EQ(log.text().find("is not one the engine takes"), std::string::npos) << r.name << "\n" << log.text();
        }
        // The encoder is configured for the input (1920x1080 output, scaled).
        EXPECT_EQ(ms.mppEncData.width, 1920u) << r.name;
        EXPECT_EQ(ms.mppEncData.fps, 25u) << r.name;
        // An H.264 camera gets its hardware decoder at its picture size.
        bool h264 = r.codec == AV_CODEC_ID_H264;
        // The decoder depends on the codec alone: the yuv422p H.264 row expects one as well,
        // although its pictures are not taken. The pointer may be null for other codecs, hence the
        // test before the access.
        EXPECT_EQ(ms.mppDec && ms.mppDec->created, h264) << r.name;
        if (h264) EXPECT_EQ(ms.mppDec->cmd.width, 320u);
        // Closed explicitly, because the release of the decoder could not be observed once the
        // destructor had run.
        ms.closeInput();
        EXPECT_FALSE(ms.mppDec && ms.mppDec->created) << r.name;
    }
}

// Exactly 11 characters is an HDMI node; a size above 1920x1080 is refused
// as no signal without touching the device or any buffer past its end.
TEST_F(InputSlots, HdmiOpenRefusesOversizeAndMissingDevice) {
    devInfo* info = &cmdInfo.devInfos[2];
    info->index = 2;
    strcpy(info->device, "/dev/video5");
    strcpy(info->fps, "30");
    FakeV4l2 fake;
    fake.addNode("/dev/video5");
    // Installed before any input exists. The fake is declared ahead of the MediaState objects, so
    // it outlives them and their closing calls still reach it.
    set_v4l2_io(&fake);
    {
        strcpy(info->size, "3840x2160");
        LogCapture log;
        clear_stub_log();
        MediaState ms("/dev/video5", info, INPUT_DEVICE_HDMI_NV12);
        EXPECT_EQ(ms.openInput(), 0);
        EXPECT_EQ(ms.noSignal.load(), 1u);
        EXPECT_EQ(ms.rawInput.load(), 1u);
        // No open and no stub command shows that the size is checked before the device or the ISP
        // set-up is touched.
        EXPECT_EQ(fake.opens.load(), 0);
        EXPECT_TRUE(stub_log_lines().empty());
        EXPECT_NE(log.text().find("open csi size 3840x2160 refused"), std::string::npos);
        EXPECT_EQ(ms.blackNv12Size, BLACK_NV12_BYTES);
        // Even a refused open leaves a capture object behind. The black frame is then sent through
        // it, with a buffer limited to 1920x1080 although the slot asked for 3840x2160.
        ASSERT_NE(ms.csiDev, nullptr);
        ms.csiDev->process_image(ms.blackNv12, (int)ms.blackNv12Size);
    }
    {
        strcpy(info->size, "1280x720");
        // Makes the fake reject the format request, so opening fails after the descriptor has been
        // obtained.
        fake.failSFmt = true;
        LogCapture log;
        MediaState ms("/dev/video5", info, INPUT_DEVICE_HDMI_NV12);
        EXPECT_EQ(ms.openInput(), 0);
        EXPECT_NE(log.text().find("init device failed"), std::string::npos);
        EXPECT_EQ(fake.closes.load(), fake.opens.load()) << "a failed init leaves no descriptor open";
        fake.failSFmt = false;
        // The fake now accepts the format but answers with 1264 instead of 1280. Going on would
        // leave the engine and the driver with different line lengths.
        fake.adjustWidth = 1264;
        EXPECT_EQ(ms.openInput(), 0) << "a driver that changes the size is refused";
        fake.adjustWidth = 0;
        // The same object is opened a third time: the two failed attempts must not leave anything
        // that blocks a later success.
        EXPECT_EQ(ms.openInput(), 1);
        EXPECT_EQ(ms.noSignal.load(), 0u);
        EXPECT_EQ(ms.videoState->pCodecCtx->pix_fmt, AV_PIX_FMT_NV12);
        EXPECT_EQ(ms.mppEncData.width, 1920u);
        EXPECT_EQ(ms.changeFormats(), 0);
    }
    // Checked after the scope has destroyed the MediaState, so this also covers the descriptor and
    // the mapped buffers of the successful open.
    EXPECT_EQ(fake.closes.load(), fake.opens.load());
    EXPECT_EQ(fake.mapped.load(), 0);
}

}  // namespace
