// The input commands against the engine process, driven over UDP with both
// cameras fed from solid-colour clips (camera 1 red, camera 2 blue): 0x78
// preview select, TAKE and query in PVW and PiP mode, the F0/B3 input
// configuration and the F1/B3 format report, checked in the replies, the
// settings file and the engine's log and encoder start file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "EngineAsk.h"
#include "EngineProcess.h"
#include "EngineSettings.h"
#include "InputParamConf.h"
#include "PraseCmdInfo.h"

using namespace testsupport;

namespace {

// Tests that need another mode change a copy of this record; the PiP test does so before it writes
// the file.
const std::vector<uint8_t>& kDefaults = default_settings();

// Made on the first call and kept for the whole test process. The two clips differ in size as well
// as colour, so either one identifies the camera a picture came from.
const std::string& camera1() {
    static const std::string p = colour_clip("camera1.avi", "red", 480, 270);
    return p;
}
const std::string& camera2() {
    static const std::string p = colour_clip("camera2.avi", "blue", 320, 240);
    return p;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

// Mean colour of one decoded picture of an H.264 file, as R, G, B.
std::vector<int> picture_colour(const std::string& file, int n) {
    // Scaling to 1x1 makes ffmpeg average the whole picture into a single rgb24 pixel. The
    // backslash reaches ffmpeg because of the single quotes, and keeps the comma in eq(n,...) from
    // ending the filter.
    std::string cmd = "ffmpeg -v error -i '" + file + "' -vf 'select=eq(n\\," + std::to_string(n) +
                      "),scale=1:1' -frames:v 1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    unsigned char rgb[3] = {0, 0, 0};
    size_t got = p ? fread(rgb, 1, 3, p) : 0;
    if (p) pclose(p);
    // Fewer than three bytes means there was no picture n, or ffmpeg did not run. The empty result
    // lets the caller tell that from black.
    if (got != 3) return {};
    return {rgb[0], rgb[1], rgb[2]};
}

// Each test runs its own engine on its own directory. root outlives stop(), so a second start() in
// the same test finds the settings file the first engine left, which is how a restart is tested.
class InputCommands : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(camera1().empty());
        ASSERT_FALSE(camera2().empty());
    }
    void TearDown() override { stop(); }

    void start(const std::map<std::string, std::string>& extra = {}) {
        std::map<std::string, std::string> env = {{"UVC_FILE_VIDEO20", camera1()}, {"UVC_FILE_VIDEO30", camera2()}};
        // Applied after the defaults, so a test can replace a camera's clip by naming the same
        // variable.
        for (auto& kv : extra) env[kv.first] = kv.second;
        steady_device_files(root);
        engine.reset(new EngineProcess());
        ASSERT_TRUE(engine->start(ENGINE_BINARY, root.path(), env));
        // The client opens only once the engine's command port is there, so that the first command
        // has a receiver.
        ASSERT_TRUE(wait_udp_port(5560)) << engine->output();
        ui.reset(new QtCmdClient());
        ASSERT_TRUE(ui->open());
    }
    // Waits for the process to end before dropping it, so a following start() does not meet the
    // old engine on the port or in the files. Without an engine it returns at once, which lets
    // TearDown follow a test that already stopped.
    void stop() {
        if (!engine) return;
        engine->signal(SIGINT);
        engine->wait();
        engine.reset();
        ui.reset();
    }
    Answer cmd(uint8_t command, uint8_t d1, uint8_t d2, uint8_t d3 = 0, uint8_t d4 = 0) {
        // Of the commands sent here, only 0xF1 has something to read after its reply frame, hence
        // the last argument. The serial number goes up with every command and is not reset by a
        // restart.
        return ask(*ui, cmd_frame(0, ++serial, command, d1, d2, d3, d4), command == 0xF1);
    }
    // F0/B3 for a UI port with a 7-byte configuration.
    // A shorter block carries only its first len bytes.
    Answer configure(uint8_t port, uint8_t enable, uint8_t format, uint16_t w, uint16_t h, uint8_t fps,
                     size_t len = 7) {
        // Width and height go low byte first: 1280 is 0x0500 and is sent as 00 05.
        std::string blk = {(char)enable, (char)format, (char)(w & 0xFF), (char)(w >> 8),
                           (char)(h & 0xFF), (char)(h >> 8), (char)fps};
        blk.resize(len);
        // The announced length includes the checksum byte, so a full block of 7 is announced as 8.
        // The high length byte can stay 0 for blocks this short.
        return ask(*ui, cmd_frame(0, ++serial, 0xF0, 0xB3, port, (uint8_t)(len + 1), 0) + block_with_sum(blk));
    }
    // The engine's 0x78 query: {UI port on programme, UI port on preview}.
    std::pair<int, int> query() {
        Answer a = cmd(0x78, 2, 0);
        EXPECT_TRUE(a.got) << engine->output();
        return {a.d(3), a.d(4)};
    }
    // An accepted command returns its own first two data bytes; a refused one returns 255 there,
    // so comparing both also catches a NACK.
    void expectEcho(const Answer& a, uint8_t d1, uint8_t d2, const char* what) {
        ASSERT_TRUE(a.got) << what << "\n" << engine->output();
        EXPECT_EQ(a.d(1), d1) << what;
        EXPECT_EQ(a.d(2), d2) << what;
    }

    // Declared first and therefore destroyed last: the directory is still there while the engine
    // and client go away.
    TempDir root;
    std::unique_ptr<EngineProcess> engine;
    std::unique_ptr<QtCmdClient> ui;
    uint8_t serial = 0;
};

TEST_F(InputCommands, SelectTakeAndQueryInPvwModeSurviveARestart) {
    write_settings(root, kDefaults);
    start();
    // Replies name UI ports, while the settings file holds slots. Port 2 is camera 1 in slot 1,
    // port 3 is camera 2 in slot 0, and ports 0 and 1 are HDMI 1 and 2 in slots 2 and 3.
    EXPECT_EQ(query(), std::make_pair(3, 2)) << "default file: camera 2 on programme, camera 1 on preview";

    std::vector<uint8_t> before = read_settings(root);
    Answer nack = cmd(0x78, 0, 7);
    ASSERT_TRUE(nack.got);
    EXPECT_EQ(std::vector<int>({nack.d(1), nack.d(2), nack.d(3), nack.d(4)}), std::vector<int>({255, 255, 255, 255}));
    EXPECT_EQ(read_settings(root), before) << "port 7 changes nothing";
    EXPECT_EQ(query(), std::make_pair(3, 2));

    expectEcho(cmd(0x78, 0, 2), 0, 2, "select port 2");
    expectEcho(cmd(0x78, 1, 0), 1, 0, "TAKE");
    // The log reaches us through a pipe, maybe after the reply.
    EXPECT_TRUE(engine->waitFor("take succeed", std::chrono::seconds(10))) << engine->output();
    // TAKE copies the preview input to programme and leaves preview as it was, so both now read
    // port 2 and both saved indexes are slot 1.
    EXPECT_EQ(query(), std::make_pair(2, 2)) << "camera 1 on programme";
    std::vector<uint8_t> after = read_settings(root);
    ASSERT_EQ(after.size(), INPUT_PARAM_CONF_SIZE);
    EXPECT_EQ(after[IPC_OFF_MAIN_INDEX], 1);
    EXPECT_EQ(after[IPC_OFF_PVW_INDEX], 1);
    // Putting the two expected changes back lets one comparison cover every other byte of the
    // record.
    after[IPC_OFF_MAIN_INDEX] = before[IPC_OFF_MAIN_INDEX];
    after[IPC_OFF_PVW_INDEX] = before[IPC_OFF_PVW_INDEX];
    EXPECT_EQ(after, before) << "only bytes 1059 and 1060 change";

    // Camera 2 to preview; camera 1 stays on programme.
    expectEcho(cmd(0x78, 0, 3), 0, 3, "select port 3");
    EXPECT_EQ(query(), std::make_pair(2, 3));
    EXPECT_EQ(read_settings(root)[IPC_OFF_PVW_INDEX], 0);
    // The preview segment, read by another process, shows camera 2 (320x240).
    EngineProcess reader;
    ASSERT_TRUE(reader.start(SHMREADER_BINARY, root.path(), {}, {"preview", root.file("pvw.ppm"), "12", "20000"}));
    int st = reader.wait(std::chrono::seconds(60));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << reader.output();
    // The size settles which camera is shown, since camera 1's clip is 480x270.
    EXPECT_NE(reader.output().find("frame 11 320x240"), std::string::npos) << reader.output();

    stop();
    // Removes the first run's start file, so the picture checked below can only come from the
    // restarted engine.
    unlink(root.file("output.h264").c_str());
    start();
    EXPECT_EQ(query(), std::make_pair(2, 3)) << "restored from the settings file";
    ASSERT_TRUE(engine->waitFor("mpp_enc_data->frame_count = ", std::chrono::seconds(60))) << engine->output();
    // Pictures count from 0, so this is the thirtieth.
    std::vector<int> rgb = picture_colour(root.file("output.h264"), 29);
    ASSERT_EQ(rgb.size(), 3u) << "no picture in the encoder start file";
    // The limits leave room for lossy coding around pure red (255, 0, 0). Camera 2's blue would
    // fail both.
    EXPECT_GT(rgb[0], 180) << "camera 1 (red) is encoded";
    EXPECT_LT(rgb[2], 80);
}

TEST_F(InputCommands, PipModeSelectAndTakeGoThroughThePipSwitch) {
    std::vector<uint8_t> rec = kDefaults;
    // Mode 1 is PiP; the rest of the record stays at its defaults, so the first query gives the
    // same pair as in PVW mode.
    ipc_put_u32(rec.data(), IPC_OFF_MODE, 1);
    write_settings(root, rec);
    start();
    EXPECT_EQ(query(), std::make_pair(3, 2));
    expectEcho(cmd(0x78, 0, 3), 0, 3, "select port 3 as PiP window");
    EXPECT_EQ(read_settings(root)[IPC_OFF_PVW_INDEX], 0);
    expectEcho(cmd(0x78, 1, 1), 1, 1, "TAKE port 1 as PiP background");
    // The PiP take names its own input (HDMI 2, slot 3); a PVW-mode take
    // would have saved the preview slot instead.
    EXPECT_EQ(read_settings(root)[IPC_OFF_MAIN_INDEX], 3);
    // Waiting for this line first gives the next check its meaning: the log has then caught up
    // with the take, so a missing "take succeed" is not just a late one.
    EXPECT_TRUE(engine->waitFor("--------------main_index:3")) << "the log comes after the reply";
    std::string log = engine->output();
    EXPECT_EQ(log.find("take succeed"), std::string::npos) << "no PVW take in PiP mode";
    // The mixer took both: HDMI 2 (port 1) as background, camera 2 as window.
    EXPECT_EQ(query(), std::make_pair(1, 3));
}

TEST_F(InputCommands, InputConfigurationTable) {
    write_settings(root, kDefaults);
    start();
    EXPECT_EQ(query(), std::make_pair(3, 2));  // start-up is done
    // The text fields are read only when slot is 0 or more. A row may name a slot and still expect
    // no re-open: "camera 1 same mode" sends what the record already holds.
    struct Case {
        const char* name;
        uint8_t port, enable, format;
        uint16_t w, h;
        uint8_t fps;
        int slot;  // record that changes, -1 none
        const char *size, *format_text, *fps_text, *device;
        bool reopen;
        size_t len = 7;  // block bytes sent
    } cases[] = {
        {"enable 0", 2, 0, 0, 1280, 720, 30, -1, nullptr, nullptr, nullptr, nullptr, false},
        {"camera 1 new mode", 2, 1, 0, 1280, 720, 30, 1, "1280x720", "mjpeg", "30", "/dev/video20", true},
        // Blocks that change nothing: short, or a size or rate no input takes.
        {"1-byte block", 3, 1, 0, 0, 0, 0, -1, nullptr, nullptr, nullptr, nullptr, false, 1},
        {"6-byte block", 2, 1, 0, 640, 480, 30, -1, nullptr, nullptr, nullptr, nullptr, false, 6},
        {"65535x65535 at 255", 3, 1, 0, 65535, 65535, 255, -1, nullptr, nullptr, nullptr, nullptr, false},
        {"1921 wide", 2, 1, 0, 1921, 1080, 30, -1, nullptr, nullptr, nullptr, nullptr, false},
        {"1081 high", 2, 1, 0, 1920, 1081, 30, -1, nullptr, nullptr, nullptr, nullptr, false},
        {"0x0", 2, 1, 0, 0, 0, 30, -1, nullptr, nullptr, nullptr, nullptr, false},
        {"0 fps", 2, 1, 0, 640, 480, 0, -1, nullptr, nullptr, nullptr, nullptr, false},
        {"61 fps", 2, 1, 0, 640, 480, 61, -1, nullptr, nullptr, nullptr, nullptr, false},
        {"camera 1 same mode", 2, 1, 0, 1280, 720, 30, 1, "1280x720", "mjpeg", "30", "/dev/video20", false},
        {"HDMI 1 takes the live timing (no signal)", 0, 1, 1, 1920, 1080, 60, 2, "0x0", "rawvideo", "0",
         "/dev/video5", false},
        {"camera 2 1080p MJPEG 60 becomes 30", 3, 1, 0, 1920, 1080, 60, 0, "1920x1080", "mjpeg", "30",
         "/dev/video30", false},
        {"port 6", 6, 1, 0, 640, 480, 30, -1, nullptr, nullptr, nullptr, nullptr, false},
        {"port 8", 8, 1, 0, 640, 480, 30, -1, nullptr, nullptr, nullptr, nullptr, false},
    };
    // The rows run in order against one engine and build on each other. "camera 1 same mode"
    // relies on the 1280x720 at 30 set by the second row, and on the refused rows between them
    // leaving it alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> before = read_settings(root);
        ASSERT_EQ(before.size(), INPUT_PARAM_CONF_SIZE);
        size_t reopens = count(engine->output(), "enter hotCloseInput");
        // Every row expects this same echo, even those that change nothing, so the reply alone
        // does not show whether a configuration was taken. The file and the log do.
        expectEcho(configure(c.port, c.enable, c.format, c.w, c.h, c.fps, c.len), 0xB3, c.port, c.name);
        std::vector<uint8_t> after = read_settings(root);
        ASSERT_EQ(after.size(), INPUT_PARAM_CONF_SIZE);
        if (c.slot >= 0) {
            size_t off = IPC_OFF_DEVINFO + (size_t)c.slot * sizeof(devInfo);
            devInfo d;
            // Copied out because the record sits at a byte offset in the file image, with no
            // promise of alignment for a devInfo.
            memcpy(&d, after.data() + off, sizeof d);
            EXPECT_EQ(d.index, c.slot);
            EXPECT_STREQ(d.device, c.device);
            EXPECT_STREQ(d.size, c.size);
            EXPECT_STREQ(d.format, c.format_text);
            EXPECT_STREQ(d.fps, c.fps_text);
            // Nothing outside the slot's record.
            std::copy(before.begin() + (long)off, before.begin() + (long)(off + sizeof d), after.begin() + (long)off);
        }
        // With slot -1 nothing was copied back above, so here the whole file must be unchanged.
        EXPECT_EQ(after, before) << "bytes outside the slot's record changed";
        if (c.reopen) {
            EXPECT_TRUE(engine->waitFor("enter hotCloseInput", std::chrono::seconds(20))) << engine->output();
            EXPECT_EQ(count(engine->output(), "enter hotCloseInput"), reopens + 1);
        } else {
            // A re-open that must not happen has no event to wait for, so its log line gets 1.5 s
            // to appear. Fourteen of the fifteen rows take this path, about 21 s in all.
            usleep(1500 * 1000);
            EXPECT_EQ(count(engine->output(), "enter hotCloseInput"), reopens) << "re-opened without a change";
        }
    }
    EXPECT_EQ(query(), std::make_pair(3, 2)) << "the engine still answers";
}

// Camera 1 re-opens onto a source that accepts the open and never delivers
// (its clip replaced by a FIFO without a writer): the re-open waits on it
// alone, and every command meanwhile is answered within the 6 s the UI
// waits: selects, TAKE and the identification query.
TEST_F(InputCommands, CameraThatNeverDeliversDuringAReopenHoldsNoCommand) {
    // A private copy, because the test deletes it and the shared clip serves the other tests too.
    const std::string clipPath = root.file("camera1-live.avi");
    {
        // The inner scope closes the output stream, so the clip is fully written before the engine
        // opens it.
        std::ifstream in(camera1(), std::ios::binary);
        std::ofstream out(clipPath, std::ios::binary);
        out << in.rdbuf();
        ASSERT_TRUE(out.good());
    }
    write_settings(root, kDefaults);
    start({{"UVC_FILE_VIDEO20", clipPath}});
    EXPECT_EQ(query(), std::make_pair(3, 2));  // start-up is done
    // A file already open survives the unlink; only a new open by this path meets the FIFO. That
    // is why the swap waits until start-up is done.
    ASSERT_EQ(unlink(clipPath.c_str()), 0);
    ASSERT_EQ(mkfifo(clipPath.c_str(), 0600), 0);

    const std::string opening = "devName:/dev/video20";
    // Start-up logs device opens as well, so the test looks for a rise above these counts and not
    // for the text alone.
    size_t opens = count(engine->output(), opening);
    size_t leaves = count(engine->output(), "leave hotCloseInput");
    // The mode has to differ from the saved one, otherwise no re-open would start.
    expectEcho(configure(2, 1, 0, 1280, 720, 30), 0xB3, 2, "camera 1 at 1280x720@30");
    ASSERT_TRUE(engine->waitFor("enter hotCloseInput", std::chrono::seconds(20))) << engine->output();
    // The re-open has reached the device open, which now waits for a writer.
    for (int i = 0; i < 200 && count(engine->output(), opening) == opens; ++i) usleep(50 * 1000);
    ASSERT_GT(count(engine->output(), opening), opens) << engine->output();

    constexpr int kUiWaitMs = 6000;
    struct Step {
        const char* name;
        uint8_t command, d1, d2;
    } steps[] = {
        {"select camera 2", 0x78, 0, 3}, {"select camera 1 (re-opening)", 0x78, 0, 2},
        {"TAKE", 0x78, 1, 0},            {"identification", 0x68, 0x01, 0},
        {"select HDMI 1", 0x78, 0, 0},   {"TAKE again", 0x78, 1, 0},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(st.name);
        // Calls ask() directly instead of cmd() to set the UI's own time limit on each answer.
        Answer a = ask(*ui, cmd_frame(0, ++serial, st.command, st.d1, st.d2, 0, 0), false, kUiWaitMs);
        ASSERT_TRUE(a.got) << "no answer within the UI's wait\n" << engine->output();
        // A refused 0x78 carries 255 here, never the 0 or 1 that was sent. The identification
        // reply is checked only for arriving.
        if (st.command == 0x78) EXPECT_EQ(a.d(1), st.d1) << "answered as failed";
    }
    // Shows that the re-open was still pending through all the steps. Had it finished early, the
    // quick answers would prove nothing.
    EXPECT_EQ(count(engine->output(), "leave hotCloseInput"), leaves) << "the re-open ended: nothing was stalled";
}

TEST_F(InputCommands, FormatReport) {
    // Camera 1 described with three modes; camera 2 and the HDMI inputs have
    // nothing to report.
    root.mkdirs("dev");
    root.writeFile("dev/video20", "");
    write_settings(root, kDefaults);
    start({{"UVC_MODES_VIDEO20", "MJPG:1920x1080@30,1280x720@60;YUYV:640x480@30"}});

    Answer modes = cmd(0xF1, 0xB3, 2);
    ASSERT_TRUE(modes.got) << engine->output();
    // The block length comes low byte first in data bytes 3 and 4: three records give 3 * 6 + 1 =
    // 19, so 19 and 0.
    size_t n = modes.d(3) | (modes.d(4) << 8);
    ASSERT_EQ(n, 3 * 6 + 1u) << "three 6-byte records and the sum";
    ASSERT_EQ(modes.block.size(), n);
    unsigned sum = 0;
    std::set<std::vector<int>> got;
    // Adds everything but the last byte, which holds the sum modulo 256.
    for (size_t i = 0; i + 1 < n; ++i) sum += (uint8_t)modes.block[i];
    EXPECT_EQ((uint8_t)modes.block[n - 1], (uint8_t)sum);
    for (size_t i = 0; i < 3; ++i) {
        const auto* r = reinterpret_cast<const uint8_t*>(modes.block.data()) + 6 * i;
        // A record is a format byte (0 for MJPG, 1 for YUYV), width and height low byte first,
        // then the rate. Collecting them in a set leaves their order open, while a repeated record
        // would still show as a missing one.
        got.insert({r[0], r[1] | (r[2] << 8), r[3] | (r[4] << 8), r[5]});
    }
    EXPECT_EQ(got, (std::set<std::vector<int>>{{0, 1920, 1080, 30}, {0, 1280, 720, 60}, {1, 640, 480, 30}}));

    // These ports exist but have no modes to list, so they get a normal reply of length 0, unlike
    // the unknown ports below, which get a NACK.
    for (uint8_t port : {0, 1, 3, 4}) {
        SCOPED_TRACE(port);
        Answer empty = cmd(0xF1, 0xB3, port);
        ASSERT_TRUE(empty.got) << engine->output();
        EXPECT_EQ(empty.d(2), port);
        EXPECT_EQ(empty.d(3), 0);
        EXPECT_EQ(empty.d(4), 0);
        EXPECT_EQ(empty.block, "<F0000000000000000>") << "the zero frame follows";
    }
    for (uint8_t port : {5, 9}) {
        Answer nack = cmd(0xF1, 0xB3, port);
        ASSERT_TRUE(nack.got);
        EXPECT_EQ(nack.d(1), 0xFF) << (int)port;
        EXPECT_EQ(nack.block, "") << "nothing after a NACK";
    }
}

}  // namespace
