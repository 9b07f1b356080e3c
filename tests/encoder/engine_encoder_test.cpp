// The engine process with its programme camera fed from a clip (or missing,
// on black frames): the encoder start file "./output.h264" in its working
// folder, checked with ffprobe, per output resolution code and rotated.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EncoderTestKit.h"
#include "EngineProcess.h"
#include "EngineSettings.h"
#include "InputParamConf.h"
#include "PraseCmdInfo.h"
#include "annexb.h"

using enckit::run_command;
using testsupport::EngineProcess;
using testsupport::TempDir;

namespace {

// Patches two fields in a copy of the default settings record. The size check comes first because
// both writes below use fixed offsets into that record.
void write_settings(const TempDir& root, uint8_t scaleType, uint32_t pgmRotation) {
    std::vector<uint8_t> rec = testsupport::default_settings();
    ASSERT_EQ(rec.size(), INPUT_PARAM_CONF_SIZE);
    rec[IPC_OFF_SCALE_TYPE] = scaleType;
    ipc_put_u32(rec.data(), IPC_OFF_DEVINFO + offsetof(devInfo, rotation), pgmRotation);  // slot 0: the PGM
    testsupport::write_settings(root, rec);
}

// A camera-like MJPEG clip, 640x360 at 30 fps.
const std::string& clip() {
    // Made on the first call and never deleted, so every later test in the process reuses the one
    // clip and its folder.
    static TempDir* dir = new TempDir();
    static const std::string path = [] {
        std::string p = dir->file("camera.mkv");
        std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=30 -t 20 -c:v mjpeg "
                          "-pix_fmt yuvj422p -q:v 6 '" + p + "'";
        // A failed ffmpeg run is remembered as an empty path, which the camera runs assert on
        // before starting the engine.
        return system(cmd.c_str()) == 0 ? p : std::string();
    }();
    return path;
}

// One engine run. width and height are the size expected in the encoded stream, so after rotation:
// code 2 turned by 90 gives 480x848.
struct Run {
    const char* name;
    bool camera;  // the clip, or no camera at all
    uint8_t scaleType;
    uint32_t rotation;
    int width, height;
};

void check_start_file(const Run& r) {
    SCOPED_TRACE(r.name);
    TempDir root;
    write_settings(root, r.scaleType, r.rotation);
    std::map<std::string, std::string> env;
    if (r.camera) {
        ASSERT_FALSE(clip().empty());
        env["UVC_FILE_VIDEO30"] = clip();
    }
    EngineProcess engine;
    ASSERT_TRUE(engine.start(ENGINE_BINARY, root.path(), env));
    // Logged once the first phase closed the file.
    ASSERT_TRUE(engine.waitFor("mpp_enc_data->frame_count = ", std::chrono::seconds(60))) << engine.output();
    // Safe to read only after the log line waited for above, since the file is closed by then.
    std::string file = root.readFile("output.h264");
    // Leaves the engine running past the first phase, so a second write of the file would show up
    // in the comparison below.
    sleep(2);
    std::string log = engine.output();
    EXPECT_EQ(root.readFile("output.h264"), file) << "written once per run";
    engine.signal(SIGINT);
    engine.wait();
    EXPECT_NE(log.find("encode max 30 frames"), std::string::npos) << log;
    // The line end is part of the match, so a count such as 300 does not pass for 30.
    EXPECT_NE(log.find("mpp_enc_data->frame_count = 30\r\n"), std::string::npos) << log;

    // Header, then the first picture: an IDR behind its own SPS and PPS.
    std::vector<uint8_t> bytes(file.begin(), file.end());
    std::vector<int> types;
    int pictures = 0;
    for (const mpp_standin::NalUnit& n : mpp_standin::split_annexb(bytes.data(), bytes.size())) {
        types.push_back(n.type());
        // Counts pictures, not slices. first_mb_in_slice follows the one-byte NAL header as an
        // Exp-Golomb code, where 0 is the single bit 1, so the top bit of data[1] is set only on a
        // picture's first slice.
        pictures += (n.type() == 1 || n.type() == 5) && n.size > 1 && (n.data[1] & 0x80);
        EXPECT_EQ(n.startCode, 4u);
    }
    // Must stop the test here when short: the next line builds a range of five elements.
    ASSERT_GE(types.size(), 5u);
    EXPECT_EQ(std::vector<int>(types.begin(), types.begin() + 5), (std::vector<int>{7, 8, 7, 8, 5}));
    EXPECT_EQ(pictures, 30);

    // -count_frames makes ffprobe decode the stream, so nb_read_frames checks the 30 independently
    // of the NAL count above.
    std::string probe = run_command("ffprobe -v error -count_frames -show_entries "
                            "stream=codec_name,profile,level,width,height,nb_read_frames -of default=nw=1 '" +
                            root.file("output.h264") + "'");
    EXPECT_NE(probe.find("codec_name=h264\n"), std::string::npos) << probe;
    EXPECT_NE(probe.find("profile=Main\n"), std::string::npos) << probe;
    EXPECT_NE(probe.find("level=42\n"), std::string::npos) << probe;
    EXPECT_NE(probe.find("width=" + std::to_string(r.width) + "\nheight=" + std::to_string(r.height) + "\n"),
              std::string::npos)
        << probe;
    EXPECT_NE(probe.find("nb_read_frames=30\n"), std::string::npos) << probe;
    std::string keys = run_command("ffprobe -v error -show_entries frame=key_frame,pict_type -of csv=p=0 '" +
                           root.file("output.h264") + "' | head -n 2");
    // Only the first frame's line is compared; with no output, substr gives an empty string and
    // the check fails.
    EXPECT_EQ(keys.substr(0, 4), "1,I\n") << keys;
}

TEST(EngineEncoder, StartFile1080p) { check_start_file({"1080p", true, 0, 0, 1920, 1080}); }
TEST(EngineEncoder, StartFile720p) { check_start_file({"720p", true, 1, 0, 1280, 720}); }
TEST(EngineEncoder, StartFile480p) { check_start_file({"480p", true, 2, 0, 848, 480}); }
TEST(EngineEncoder, StartFileRotated) { check_start_file({"480p rotated", true, 2, 90, 480, 848}); }
// UVC_FILE_VIDEO30 stays unset here, yet the same 30 frames at full size are expected.
TEST(EngineEncoder, StartFileOnBlackWithoutCamera) { check_start_file({"no camera", false, 0, 0, 1920, 1080}); }

}  // namespace
