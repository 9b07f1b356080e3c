// The engine driven over 127.0.0.1:5560 with camera 1 ("/dev/video20") fed
// from a clip, its node under the device root and its modes and controls
// described: each row sends one command and checks the datagrams that come
// back, the controls the camera was told to set, and the presets file.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EngineProcess.h"
#include "QtCmdClient.h"

using namespace testsupport;

namespace {

const char* const kControls =
    "Pan (Absolute)=-100,100,1,0,0;Tilt (Absolute)=-50,50,1,0,0;Zoom, Absolute=100,500,1,100,100;"
    "Focus, Auto=0,1,1,1,1;Pan (Speed)=-10,10,1,0,0;Tilt (Speed)=-10,10,1,0,0;Zoom, Continuous=-10,10,1,0,0;"
    "Brightness=0,255,1,128,128;Contrast=0,100,1,50,50;Saturation=0,100,1,50;Hue=-180,180,1,0,0,off;"
    "Sharpness=5,5,1,5;White Balance Temperature, Auto=0,1,1,1;White Balance Temperature=2800,6500,10,4600";

std::string view2(int pan) {
    return R"({"uvc0_view2":{"pan_absolute":)" + std::to_string(pan) +
           R"(,"tilt_absolute":0,"zoom_absolute":100,"auto_focus":0,"pan_speed":0,"tilt_speed":0}})";
}

std::string bytes(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }

class UvcControlEngine : public ::testing::Test {
protected:
    TempDir root;
    EngineProcess engine;
    QtCmdClient ui;

    void SetUp() override {
        std::string clip = root.file("cam.avi");
        std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i 'color=c=gray:s=320x240:r=30' "
                          "-frames:v 60 -c:v mjpeg -pix_fmt yuvj422p '" + clip + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
        root.mkdirs("dev");
        root.mkdirs("etc");
        root.writeFile("dev/video20", "");  // camera 1 is plugged in, camera 2 is not
        ASSERT_TRUE(engine.start(ENGINE_BINARY, root.path(),
                                 {{"UVC_FILE_VIDEO20", clip},
                                  {"UVC_MODES_VIDEO20", "MJPG:1280x720@30;YUYV:640x480@30"},
                                  {"UVC_CTRLS_VIDEO20", kControls},
                                  {"UVC_CARD_VIDEO20", "Test PTZ Camera"}}));
        // The controls are read when the camera opens.
        ASSERT_TRUE(engine.waitFor("pan_step:2,pan_min:-100,pan_max:100,pan_value:0")) << engine.output();
        // Every input is open (and its mode reported to nobody yet).
        ASSERT_TRUE(engine.waitFor("display_Pvw pid:")) << engine.output();
        ASSERT_TRUE(ui.open());
    }
    void TearDown() override {
        engine.signal(SIGINT);
        engine.wait();
    }
};

TEST_F(UvcControlEngine, CommandsRepliesControlsAndPresets) {
    EXPECT_NE(engine.output().find("Card Name:Test PTZ Camera"), std::string::npos);
    const std::string v2at2 = view2(2);
    // Image controls 0..6 in F1 B9: brightness, contrast, saturation, hue
    // (disabled), sharpness (no range), auto white balance, temperature.
    const std::string b9 = block_with_sum(bytes({1, 1, 1, 0, 0, 1, 1, 49, 50, 50, 0, 0, 0, 48}));
    const std::string ba = block_with_sum(bytes({0, 0x00, 0x05, 0xD0, 0x02, 30}));  // mjpeg 1280x720 30
    const std::string zero = reply_frame(0, 0, 0, 0, 0, 0, 0);
    // {command, d1..d4}, replies ("=" echo, "dN=v" an echo with byte N
    // changed), S_CTRL lines, file.
    struct Spec {
        uint8_t c, d1, d2, d3, d4;
        std::vector<std::string> replies;
        std::vector<std::string> sctrl;
        const char* file;
    };
    const std::vector<Spec> rows = {
        {0xC8, 0, 0, 0, 50, {"="}, {"0x00980900 127"}, nullptr},       // brightness 50 %
        {0xC8, 0, 0, 5, 0, {"="}, {"0x0098090c 0"}, nullptr},          // auto white balance raw
        {0xC8, 1, 0, 0, 0, {"d4=49"}, {}, nullptr},                    // 127 of 0..255
        {0xC8, 1, 0, 5, 9, {"d4=0"}, {}, nullptr},
        {0xC8, 1, 0, 7, 0x2A, {"="}, {}, nullptr},
        {0xC8, 2, 0, 0, 0, {"d3=103"}, {}, nullptr},                   // 0x67
        {0xC8, 3, 0, 0, 0, {"d3=63"}, {}, nullptr},                    // 0x3F
        {0xC8, 4, 0, 0, 3, {"="}, {"0x009a0908 2"}, nullptr},          // pan + one step
        {0xC8, 4, 0, 1, 0, {"="}, {"0x009a090c 0"}, nullptr},          // focus auto raw
        {0xC8, 4, 0, 3, 2, {"="}, {}, v2at2.c_str()},                  // save and recall view 2
        {0xC8, 4, 0, 2, 2, {"="}, {}, v2at2.c_str()},                  // the current view: nothing
        {0xC8, 4, 0, 0, 3, {"="}, {"0x009a0908 4"}, nullptr},
        {0xC8, 4, 0, 2, 1, {"="}, {}, nullptr},                        // never stored: no move
        {0xC8, 4, 0, 2, 2, {"="}, {"0x009a0908 2"}, nullptr},          // only pan differs
        {0xC8, 4, 0, 3, 7, {"="}, {}, v2at2.c_str()},                  // view 7: refused
        {0xC8, 4, 0, 4, 0, {}, {}, nullptr},
        {0xC8, 5, 0, 1, 0, {"d4=0"}, {}, nullptr},                     // focus auto
        {0xC8, 5, 0, 2, 0, {"d4=2"}, {}, nullptr},                     // current view
        {0xC8, 5, 0, 3, 0, {}, {}, nullptr},
        {0xC8, 6, 0, 0, 0, {"nack"}, {}, nullptr},
        {0xF1, 0xB9, 0, 0, 0, {"d3=15", b9}, {}, nullptr},
        {0xF1, 0xBA, 2, 0, 0, {"d4=0 d3=7", ba}, {}, nullptr},
        {0xF1, 0xBA, 3, 0, 0, {"d3=0", zero}, {}, nullptr},            // no node
        {0xF1, 0xBA, 5, 0, 0, {}, {}, nullptr},
    };

    uint8_t serial = 0;
    size_t mark = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        const Spec& r = rows[i];
        SCOPED_TRACE(describe_datagram(cmd_frame(0, 0, r.c, r.d1, r.d2, r.d3, r.d4)));
        const uint8_t s = ++serial;
        // A read that always answers follows each row: what comes before
        // its reply belongs to the row.
        const uint8_t syncSerial = ++serial;
        ASSERT_TRUE(ui.send(cmd_frame(0, s, r.c, r.d1, r.d2, r.d3, r.d4)));
        ASSERT_TRUE(ui.send(cmd_frame(0, syncSerial, 0xC8, 3, 0, 0, 0)));
        const std::string syncReply = reply_frame(0, syncSerial, 0xC8, 3, 0, 63, 0);
        std::vector<std::string> got;
        std::string d;
        while (true) {
            ASSERT_TRUE(ui.recv(&d, 20000)) << "no reply to the sync read";
            if (d == syncReply) break;
            uint8_t f[8];
            if (decode_frame(d, f) && f[2] == 0xD0) continue;  // status notices
            got.push_back(d);
        }
        std::vector<std::string> want;
        for (const std::string& e : r.replies) {
            if (e == "=") {
                want.push_back(reply_frame(0, s, r.c, r.d1, r.d2, r.d3, r.d4));
            } else if (e == "nack") {
                want.push_back(reply_frame(0, s, r.c, 0xFF, 0xFF, 0xFF, 0xFF));
            } else if (e.compare(0, 1, "d") == 0 && e.find('=') != std::string::npos && e.size() < 20) {
                uint8_t b[4] = {r.d1, r.d2, r.d3, r.d4};
                size_t p = 0;
                while (p < e.size()) {
                    int n = e[p + 1] - '0';
                    size_t end = e.find(' ', p);
                    if (end == std::string::npos) end = e.size();
                    b[n - 1] = (uint8_t)std::stoi(e.substr(p + 3, end - p - 3));
                    p = end + 1;
                }
                want.push_back(reply_frame(0, s, r.c, b[0], b[1], b[2], b[3]));
            } else {
                want.push_back(e);
            }
        }
        std::vector<std::string> gotText, wantText;
        for (auto& g : got) gotText.push_back(describe_datagram(g));
        for (auto& w : want) wantText.push_back(describe_datagram(w));
        EXPECT_EQ(gotText, wantText);

        // The sync's reply is logged before it leaves: the row's lines are in
        // the output once that line is.
        const std::string syncLog = "command_str=" + syncReply;
        ASSERT_TRUE(engine.waitFor(syncLog, std::chrono::seconds(20)));
        std::string out = engine.output();
        size_t end = findAfter(out, syncLog, mark);
        ASSERT_NE(end, std::string::npos);
        std::vector<std::string> sctrl;
        const std::string tag = "uvc camera /dev/video20 S_CTRL ";
        for (size_t p = findAfter(out, tag, mark); p != std::string::npos && p < end;
             p = findAfter(out, tag, p + 1)) {
            size_t from = p + tag.size();
            sctrl.push_back(out.substr(from, out.find('\n', from) - from));
        }
        EXPECT_EQ(sctrl, r.sctrl);
        EXPECT_EQ(out.find("SET_CUR", mark), std::string::npos);
        mark = end;
        if (r.file) {
            EXPECT_EQ(root.readFile("etc/uvc_param.conf"), r.file);
        }
    }
}

}  // namespace
