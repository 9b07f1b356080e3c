// The file on programme reaches an RTMP reader: a real nginx on loopback
// receives the engine's stream, and the decoded pictures carry the file's
// picture numbers in order.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FileClips.h"
#include "RtmpEngineKit.h"

using namespace rtmpkit;

namespace {

// Starts an RTMP server and the engine, sets up the output, puts the file on preview and TAKEs it
// to programme. It then records four seconds of the stream as raw grey pictures and reads a number
// from the brightness of eight fields in each. The select of port 5 comes before the file name,
// and the TAKE waits until the player has logged its start.
TEST(FilePlaybackRtmp, TheFileOnProgrammeIsWhatTheStreamShows) {
    Nginx nginx(1935);
    ASSERT_TRUE(nginx.start()) << nginx.log();
    TempDir root;
    root.mkdirs("media/usb0");
    fileclips::Clip clip;
    clip.seconds = 8;
    ASSERT_TRUE(fileclips::make_clip(root.file("media/usb0/clip.mp4"), clip));
    write_settings(root, settings_with_output(2));  // 848x480
    EngineRun run;
    run.start(root, camera_clip("testsrc.avi", "testsrc2=size=640x360:rate=30"));
    // An ASSERT that fails inside start() only leaves start(), so the test has to end itself here.
    if (HasFatalFailure()) return;

    ASSERT_TRUE(run.command(f0b4(run.nextSerial(), 1, quoted_list({nginx.url("file")}))).got);
    ASSERT_TRUE(wait_until([&] { return nginx.publishes("file") == 1; }, std::chrono::seconds(15))) << nginx.log();
    ASSERT_TRUE(run.command(cmd_frame(0, run.nextSerial(), 0x78, 0, 5, 0, 0)).got);
    std::string block = block_with_sum("clip.mp4");
    ASSERT_TRUE(run.ui->send(cmd_frame(0, run.nextSerial(), 0xF0, 0xBC, 0, (uint8_t)block.size(), 0) + block));
    ASSERT_TRUE(run.engine->waitFor("Start playing video!", std::chrono::seconds(10)));
    ASSERT_TRUE(run.command(cmd_frame(0, run.nextSerial(), 0x78, 1, 0, 0, 0)).got);  // TAKE
    sleep(1);

    const int w = 848, h = 480;
    std::string raw = root.file("stream.gray");
    run_command("timeout 40 ffmpeg -nostdin -v error -rw_timeout 15000000 -i '" + nginx.url("file") +
                "' -t 4 -f rawvideo -pix_fmt gray -s " + std::to_string(w) + "x" + std::to_string(h) + " '" + raw +
                "'");
    std::string pixels = root.readFile("stream.gray");
    ASSERT_GE(pixels.size(), (size_t)w * h * 10) << "frames decoded from the stream";
    // The pattern's band, scaled from the file's 240 rows to the stream's.
    int band = h * mppclip::kBandHeight / clip.height;
    std::vector<int> numbers;
    // Grey is one byte per pixel, 848 * 480 = 407040 bytes a picture; a cut-off last picture is
    // left out.
    for (size_t off = 0; off + (size_t)w * h <= pixels.size(); off += (size_t)w * h) {
        const auto* y = reinterpret_cast<const uint8_t*>(pixels.data() + off);
        int n = 0;
        for (int bit = 0; bit < 8 && n >= 0; bit++) {
            long sum = 0, cnt = 0;
            // Only the band's middle rows count, and 4 columns are cut from each side of a field
            // (bit 0: x 4 to 101), away from blurred edges.
            for (int row = band / 4; row < band * 3 / 4; row++)
                for (int x = bit * w / 8 + 4; x < (bit + 1) * w / 8 - 4; x++) sum += y[(size_t)row * w + x], cnt++;
            long avg = sum / cnt;
            // Bright sets the bit, dark (up to 86) leaves it 0, and anything between makes the
            // whole picture unreadable.
            if (avg > 170) n |= 1 << bit;
            else if (avg > 86) n = -1;
        }
        if (n >= 0 && (numbers.empty() || numbers.back() != n)) numbers.push_back(n);
    }
    ASSERT_GE(numbers.size(), 10u) << "file pictures in the stream";
    int backwards = 0;
    // A restart such as 198, 199, 0, 1 counts once.
    for (size_t i = 1; i < numbers.size(); ++i) backwards += numbers[i] < numbers[i - 1];
    EXPECT_LE(backwards, 1) << "in the file's order (at most one loop)";
}

}  // namespace
