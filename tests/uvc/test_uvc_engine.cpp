// The engine with both camera slots fed from clips made with the ffmpeg
// tool: camera 1 ("/dev/video20") lists its modes through the environment,
// so the engine changes its mode and writes record 1 of the settings file;
// camera 2 (slot 0, PGM) is an H.264 clip decoded through the hardware
// decoder; both deliver packets at their clips' rates, and the engine runs
// on until stopped.
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EngineProcess.h"
#include "UvcTestSupport.h"

using testsupport::EngineProcess;
using testsupport::TempDir;

namespace {

int rate_logged(const std::string& log, const std::string& tag) {
    std::smatch m;
    std::regex re(tag + "\\.packetRate = (\\d+)");
    return std::regex_search(log, m, re) ? std::stoi(m[1]) : -1;
}

std::string text_at(const std::vector<uint8_t>& rec, size_t off, size_t n) {
    std::string s(reinterpret_cast<const char*>(&rec[off]), n);
    return s.substr(0, s.find('\0'));
}

TEST(UvcEngine, BothCamerasFromClips) {
    TempDir clips;
    std::string h264 = uvc_test::make_clip(clips.path(), uvc_test::Clip::H264_720p30, 60);
    std::string mjpeg = uvc_test::make_clip(clips.path(), uvc_test::Clip::Mjpeg360p100, 100);
    ASSERT_FALSE(h264.empty());
    ASSERT_FALSE(mjpeg.empty());
    TempDir root;
    root.mkdirs("dev");
    root.writeFile("dev/video20", "");  // camera 1 is plugged in
    EngineProcess engine;
    ASSERT_TRUE(engine.start(ENGINE_BINARY, root.path(),
                             {{"UVC_FILE_VIDEO30", h264},
                              {"UVC_FILE_VIDEO20", mjpeg},
                              {"UVC_MODES_VIDEO20", "MJPG:640x360@100,1280x720@60;YUYV:1920x1080@5"}}));
    ASSERT_TRUE(engine.waitFor("modify param, mjepg")) << engine.output();
    ASSERT_TRUE(engine.waitFor("decode_get_frame get info changed found")) << engine.output();
    // The packet rates are logged every 30 s.
    ASSERT_TRUE(engine.waitFor("1.packetRate")) << engine.output();
    ASSERT_TRUE(engine.waitFor("0.packetRate")) << engine.output();
    std::string log = engine.output();
    ASSERT_TRUE(engine.running()) << log;
    engine.signal(SIGINT);
    int status = engine.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // H.264 at 30 fps on slot 0, MJPEG at 100 fps on slot 1: never faster
    // than the clip; a busy machine only delivers fewer, so below that the
    // MJPEG camera is told by running above the other clip's rate.
    int r0 = rate_logged(log, "0"), r1 = rate_logged(log, "1");
    EXPECT_GT(r0, 0);
    EXPECT_LE(r0, 31);
    EXPECT_GT(r1, 31);
    EXPECT_LE(r1, 101);
    EXPECT_NE(log.find("mpi_dec_test decoder test start w 1280 h 720 type 7"), std::string::npos) << log;
    EXPECT_NE(log.find("capture_thread_0 pid:"), std::string::npos);
    EXPECT_NE(log.find("decode_1 pid:"), std::string::npos);
    EXPECT_EQ(log.find("avformat_open_input false"), std::string::npos) << log;

    // The chosen mode (the larger one, at most 30 fps) is in record 1 of the
    // settings file; record 0 keeps its defaults.
    std::ifstream f(root.file("input_param.conf"), std::ios::binary);
    std::vector<uint8_t> rec((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    ASSERT_EQ(rec.size(), 3181u);
    const size_t r0off = 51, r1off = 51 + 168;
    EXPECT_EQ(text_at(rec, r1off + 101, 20), "mjpeg");
    EXPECT_EQ(text_at(rec, r1off + 121, 20), "1280x720");
    EXPECT_EQ(text_at(rec, r1off + 141, 10), "30");
    EXPECT_EQ(text_at(rec, r0off + 121, 20), "1920x1080");
}

}  // namespace
