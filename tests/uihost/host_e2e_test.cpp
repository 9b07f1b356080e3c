// The stand-in UI host beside the engine, under Xvfb (DISPLAY set by
// xvfb-run), in the test's own IPC and network namespace: the host's screen
// shows the engine's preview, follows a preview select, survives an engine
// restart, and ends cleanly on SIGTERM. Screenshots are taken from outside.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <xcb/xcb.h>

#include "EngineProcess.h"
#include "QtCmdClient.h"
#include "RtmpEngineKit.h"

using namespace std::chrono;
using testsupport::EngineProcess;
using testsupport::QtCmdClient;
using testsupport::TempDir;
using rtmpkit::Nginx;

namespace {

std::string makeClip(const TempDir& dir, const char* name, const char* colour) {
    std::string path = dir.file(name);
    std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i 'color=c=" + std::string(colour) +
                      ":s=640x360:r=30' -frames:v 90 -c:v mjpeg -q:v 2 -pix_fmt yuvj422p '" + path + "'";
    return system(cmd.c_str()) == 0 ? path : "";
}

struct Rgb {
    int r, g, b;
};

// The whole screen as R,G,B bytes, read from the X server (DISPLAY) over
// this program's own connection: no grabbing program is started per look,
// whose start alone took seconds on a loaded machine while the host and the
// engine waited for the CPU too.
bool grab(const TempDir&, std::string* rgb) {
    static xcb_connection_t* conn = nullptr;
    static xcb_window_t rootWindow = 0;
    if (conn && xcb_connection_has_error(conn)) {
        xcb_disconnect(conn);
        conn = nullptr;
    }
    if (!conn) {
        if (!getenv("DISPLAY")) return false;
        conn = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(conn)) return false;
        rootWindow = xcb_setup_roots_iterator(xcb_get_setup(conn)).data->root;
    }
    constexpr int kW = 1920, kH = 1080;
    xcb_get_image_reply_t* img = xcb_get_image_reply(
        conn, xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, rootWindow, 0, 0, kW, kH, ~0u), nullptr);
    if (!img) return false;
    // Depth 24 in 32 bits a pixel, least significant byte first: B, G, R, pad.
    bool ok = img->depth == 24 && xcb_get_image_data_length(img) == kW * kH * 4;
    if (ok) {
        const uint8_t* px = xcb_get_image_data(img);
        rgb->resize((size_t)kW * kH * 3);
        for (size_t i = 0; i < (size_t)kW * kH; ++i) {
            (*rgb)[i * 3] = (char)px[i * 4 + 2];
            (*rgb)[i * 3 + 1] = (char)px[i * 4 + 1];
            (*rgb)[i * 3 + 2] = (char)px[i * 4];
        }
    }
    free(img);
    return ok;
}
Rgb at(const std::string& rgb, int x, int y) {
    size_t o = ((size_t)y * 1920 + x) * 3;
    return {(uint8_t)rgb[o], (uint8_t)rgb[o + 1], (uint8_t)rgb[o + 2]};
}
bool near(Rgb c, Rgb want) {
    return std::abs(c.r - want.r) < 60 && std::abs(c.g - want.g) < 60 && std::abs(c.b - want.b) < 60;
}
std::string str(Rgb c) {
    return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
}

// Centre of the host's preview area.
constexpr int kPvwX = 470, kPvwY = 313;
const Rgb kRed{255, 0, 0}, kBlue{0, 0, 255}, kGreen{0, 128, 0}, kPause{0x30, 0xA0, 0x50};

bool previewBecomes(const TempDir& dir, Rgb want, Rgb* last, seconds limit = seconds(60)) {
    auto end = steady_clock::now() + limit;
    std::string shot;
    while (steady_clock::now() < end) {
        if (grab(dir, &shot)) {
            *last = at(shot, kPvwX, kPvwY);
            if (near(*last, want)) return true;
        }
        std::this_thread::sleep_for(milliseconds(300));
    }
    return false;
}

bool nonZeroLcdRate(const std::string& out) {
    static const std::regex re("lcd rate = ([1-9][0-9]*)");
    return std::regex_search(out, re);
}

TEST(UiHost, ShowsTheEnginePreviewFollowsSelectAndSurvivesEngineRestart) {
    ASSERT_TRUE(getenv("DISPLAY")) << "run under xvfb-run";
    TempDir root;
    std::string red = makeClip(root, "red.avi", "red");
    std::string blue = makeClip(root, "blue.avi", "blue");
    std::string green = makeClip(root, "green.avi", "green");
    ASSERT_FALSE(red.empty() || blue.empty() || green.empty());
    root.mkdirs("sys/class/gpio/gpio125");
    root.mkdirs("media/usb0");

    // The host first: it shows its pause picture and waits for the engine.
    EngineProcess host;
    ASSERT_TRUE(host.start(UIHOST_BINARY, root.path(), {{"QT_QUICK_BACKEND", "software"}}, {"watch"}));
    Rgb c{};
    ASSERT_TRUE(previewBecomes(root, kPause, &c, seconds(30))) << str(c) << "\n" << host.output();
    std::this_thread::sleep_for(seconds(3));

    // Camera 1 (port 2) is the PVW input, camera 2 (port 3) the PGM input.
    {
        EngineProcess eng;
        ASSERT_TRUE(eng.start(ENGINE_BINARY, root.path(), {{"UVC_FILE_VIDEO20", red}, {"UVC_FILE_VIDEO30", blue}}));
        EXPECT_TRUE(previewBecomes(root, kRed, &c)) << str(c) << "\n" << host.output() << "\n" << eng.output();
        EXPECT_TRUE(host.waitFor("lcd rate = ", seconds(10)));
        EXPECT_TRUE(nonZeroLcdRate(host.output())) << host.output();

        QtCmdClient ui;
        ASSERT_TRUE(ui.open());
        ASSERT_TRUE(ui.send(testsupport::cmd_frame(0, 1, 0x78, 0x00, 0x03, 0, 0)));
        EXPECT_TRUE(previewBecomes(root, kBlue, &c)) << str(c) << "\n" << eng.output();
        eng.signal(SIGKILL);
        eng.wait();
    }
    // The engine again, both cameras now green: pictures come back without
    // restarting the host and without any other client (the host's own
    // periodic query is the engine's first command).
    {
        EngineProcess eng;
        ASSERT_TRUE(eng.start(ENGINE_BINARY, root.path(), {{"UVC_FILE_VIDEO20", green}, {"UVC_FILE_VIDEO30", green}}));
        EXPECT_TRUE(previewBecomes(root, kGreen, &c)) << str(c) << "\n" << host.output() << "\n" << eng.output();
        eng.signal(SIGINT);
        eng.wait();
    }

    host.signal(SIGTERM);
    int st = host.wait(seconds(30));
    ASSERT_TRUE(WIFEXITED(st)) << st << host.output();
    EXPECT_EQ(WEXITSTATUS(st), 0) << host.output();
    std::string out = host.output();
    EXPECT_NE(out.find("uihost: stopped"), std::string::npos) << out;
    EXPECT_EQ(out.find("p error"), std::string::npos) << out;
    EXPECT_EQ(out.find("v error"), std::string::npos) << out;
}

}  // namespace

namespace {

// What run-device says is on programme and preview is what the engine will
// start with: a stored NDI or file input starts as slot 0 (camera 2).
TEST(UiHost, RunDevicePrintsTheStartInputsTheEngineUses) {
    struct {
        uint8_t pgm, pvw;
        bool same;  // one input on both at start
        std::vector<std::string> lines;
    } rows[] = {{4, 5, true,
                 {"the settings name NDI for the programme: the engine starts with camera 2 (/cam2)",
                  "the settings name file for the preview: the engine starts with camera 2 (/cam2)",
                  "programme (PGM): camera 2 (/cam2)", "preview (PVW): camera 2 (/cam2)", "preview = programme"}},
                {1, 1, true, {"programme (PGM): camera 1 (/cam1)", "preview = programme"}},
                {2, 0, false, {"programme (PGM): HDMI 1", "preview (PVW): camera 2 (/cam2)"}}};
    for (auto& r : rows) {
        TempDir root;
        std::string conf(3181, '\0');
        conf[0] = char(3181 & 0xff);
        conf[1] = char(3181 >> 8);
        conf[1059] = char(r.pgm);
        conf[1060] = char(r.pvw);
        root.writeFile("input_param.conf", conf);
        EngineProcess run;
        ASSERT_TRUE(run.start(RUN_DEVICE_SCRIPT, root.path(),
                              {{"ENGINE", "/bin/true"},
                               {"UIHOST", root.file("no-host")},
                               {"RUN_PCM_PLUGIN", PCM_PLUGIN},
                               {"RUN_TONE", root.file("tone.raw")},
                               {"UVC_FILE_VIDEO20", "/cam1"},
                               {"UVC_FILE_VIDEO30", "/cam2"}}));
        ASSERT_TRUE(WIFEXITED(run.wait(seconds(60)))) << run.output();
        const std::string out = run.output();
        for (const std::string& line : r.lines)
            EXPECT_NE(out.find(line), std::string::npos) << int(r.pgm) << "/" << int(r.pvw) << ": " << line << "\n" << out;
        if (!r.same) EXPECT_EQ(out.find("preview = programme"), std::string::npos) << out;
    }
}

// `make run` under a display: the engine and the host on one device root;
// SIGINT to the script ends both.
TEST(UiHost, RunDeviceStartsTheHostBesideTheEngine) {
    ASSERT_TRUE(getenv("DISPLAY")) << "run under xvfb-run";
    TempDir root;
    std::string red = makeClip(root, "red.avi", "red");
    std::string blue = makeClip(root, "blue.avi", "blue");
    ASSERT_FALSE(red.empty() || blue.empty());
    EngineProcess run;
    ASSERT_TRUE(run.start(RUN_DEVICE_SCRIPT, root.path(),
                          {{"ENGINE", ENGINE_BINARY},
                           {"UIHOST", UIHOST_BINARY},
                           {"RUN_PCM_PLUGIN", PCM_PLUGIN},
                           {"RUN_TONE", root.file("tone.raw")},
                           {"UVC_FILE_VIDEO20", red},
                           {"UVC_FILE_VIDEO30", blue}}));
    ASSERT_TRUE(run.waitFor("UI host: ", seconds(30))) << run.output();
    // What is on programme and preview, from the settings in use (none yet:
    // the defaults).
    EXPECT_NE(run.output().find("programme (PGM): camera 2 (" + blue + ")"), std::string::npos) << run.output();
    EXPECT_NE(run.output().find("preview (PVW): camera 1 (" + red + ")"), std::string::npos) << run.output();
    auto end = steady_clock::now() + seconds(60);
    while (steady_clock::now() < end && !nonZeroLcdRate(run.output())) std::this_thread::sleep_for(milliseconds(200));
    EXPECT_TRUE(nonZeroLcdRate(run.output())) << run.output();
    run.signal(SIGINT);
    int st = run.wait(seconds(30));
    ASSERT_TRUE(WIFEXITED(st)) << st << run.output();
    std::string out = run.output();
    EXPECT_NE(out.find("stop!!!"), std::string::npos) << "the engine got SIGINT\n" << out;
    EXPECT_NE(out.find("uihost: stopped"), std::string::npos) << "the host ended cleanly\n" << out;
}

}  // namespace

namespace {

// The screen's pixel at (x, y) now, or {-1,-1,-1}.
Rgb pixelNow(const TempDir& dir, int x, int y) {
    std::string shot;
    return grab(dir, &shot) ? at(shot, x, y) : Rgb{-1, -1, -1};
}

// Waits (bounded) until every (x, y, colour) holds in one screenshot; the
// last colours seen go to *seen for the failure message.
struct Spot {
    const char* what;
    int x, y;
    Rgb want;
};
bool screenShows(const TempDir& dir, std::initializer_list<Spot> spots, std::string* seen,
                 seconds limit = seconds(60)) {
    auto end = steady_clock::now() + limit;
    std::string shot;
    while (steady_clock::now() < end) {
        if (grab(dir, &shot)) {
            bool all = true;
            seen->clear();
            for (const Spot& s : spots) {
                Rgb c = at(shot, s.x, s.y);
                *seen += std::string(s.what) + "=" + str(c) + " ";
                all = all && near(c, s.want);
            }
            if (all) return true;
        }
        std::this_thread::sleep_for(milliseconds(300));
    }
    return false;
}

bool click(int x, int y) {
    std::string cmd = "xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1";
    return system(cmd.c_str()) == 0;
}

// The host's layout: centres of the controls and sample points of the panes.
constexpr int kRow1 = 745, kRow2 = 807, kRow3 = 869, kRow4 = 931;
int selectX(int port) { return 255 + 160 * port; }
constexpr int kTakeX = 1215, kPvwModeX = 255, kPipModeX = 415, kStartX = 255, kStopX = 415;
// Lamps: left of their labels.
constexpr int kRecLampX = 510, kLiveLampX = 1220;
// Face colours sampled inside a button, clear of its label and frame.
int faceX(int centreX) { return centreX - 55; }
constexpr int kFaceDy = -15;
const Rgb kPgmMark{0xC0, 0x20, 0x20}, kPvwMark{0x20, 0xA0, 0x20}, kPlain{0x40, 0x50, 0x80};
const Rgb kLampOn{0xE0, 0x20, 0x20}, kLampOff{0x50, 0x50, 0x50};
// Programme pane: its centre, and inside the PiP window of corner 0 (the
// window is a quarter of the picture at the top left).
constexpr int kPgmX = 1430, kPgmY = 313, kWinX = 1030, kWinY = 90;

// What run-device gets in these tests: the engine and host of this build,
// the cameras fed from clips, and a fake monitor on which HDMI-out mode 0
// shows a source on a monitor mode of its size.
std::map<std::string, std::string> runDeviceEnv(const TempDir& root, const std::string& cam1,
                                                const std::string& cam2) {
    return {{"ENGINE", ENGINE_BINARY},
            {"UIHOST", UIHOST_BINARY},
            {"RUN_PCM_PLUGIN", PCM_PLUGIN},
            {"RUN_TONE", root.file("tone.raw")},
            {"HDMI_OUT_MODES", "640x360@60,1920x1080@60"},
            {"UVC_FILE_VIDEO20", cam1},
            {"UVC_FILE_VIDEO30", cam2}};
}

// `make run` as a person uses it: engine, relay and host from run-device
// with a fake HDMI monitor, clicked under Xvfb. PVW mode: the programme pane
// shows the monitor and TAKE swaps; PiP mode: the pane shows the composite
// and TAKE puts the selected input in the background; Record and RTMP light
// their lamps and their outputs carry H.264 and AAC.
TEST(UiHost, SwitcherDrivenByClicks) {
    ASSERT_TRUE(getenv("DISPLAY")) << "run under xvfb-run";
    TempDir root;
    std::string red = makeClip(root, "red.avi", "red");
    std::string blue = makeClip(root, "blue.avi", "blue");
    ASSERT_FALSE(red.empty() || blue.empty());
    Nginx nginx(1935);  // the address the host's RTMP field offers
    ASSERT_TRUE(nginx.start());
    EngineProcess run;
    ASSERT_TRUE(run.start(RUN_DEVICE_SCRIPT, root.path(), runDeviceEnv(root, red, blue)));
    std::string seen;
    // Camera 1 (port 2, red) on preview, camera 2 (port 3, blue) on programme:
    // the programme pane shows the HDMI output's monitor.
    EXPECT_TRUE(screenShows(root,
                            {{"pvw", kPvwX, kPvwY, kRed},
                             {"pgm", kPgmX, kPgmY, kBlue},
                             {"cam1", faceX(selectX(2)), kRow1 + kFaceDy, kPvwMark},
                             {"cam2", faceX(selectX(3)), kRow1 + kFaceDy, kPgmMark}},
                            &seen, seconds(90)))
        << seen << "\n" << run.output();

    // TAKE in PVW mode puts the preview input on programme.
    ASSERT_TRUE(click(kTakeX, kRow1));
    EXPECT_TRUE(screenShows(root,
                            {{"pgm", kPgmX, kPgmY, kRed},
                             {"cam1", faceX(selectX(2)), kRow1 + kFaceDy, kPgmMark},
                             {"cam2", faceX(selectX(3)), kRow1 + kFaceDy, kPlain}},
                            &seen))
        << seen;

    // PiP: the pane shows the composite; camera 2 selected goes into the window.
    // The select goes to the PiP window once the engine has switched modes.
    auto modeSwitches = [&] { return rtmpkit::count(run.output(), "switch mode finish"); };
    size_t switchesBefore = modeSwitches();
    ASSERT_TRUE(click(kPipModeX, kRow2));
    ASSERT_TRUE(rtmpkit::wait_until([&] { return modeSwitches() > switchesBefore; }, seconds(90))) << run.output();
    ASSERT_TRUE(click(selectX(3), kRow1));
    EXPECT_TRUE(screenShows(root,
                            {{"pgm", kPgmX, kPgmY, kRed},
                             {"window", kWinX, kWinY, kBlue},
                             {"cam2", faceX(selectX(3)), kRow1 + kFaceDy, kPvwMark}},
                            &seen))
        << seen;
    // TAKE puts the selected input (camera 2) in the background.
    ASSERT_TRUE(click(kTakeX, kRow1));
    EXPECT_TRUE(screenShows(root,
                            {{"pgm", kPgmX, kPgmY, kBlue},
                             {"cam2", faceX(selectX(3)), kRow1 + kFaceDy, kPgmMark},
                             {"hdmi1", faceX(selectX(0)), kRow1 + kFaceDy, kPlain}},
                            &seen))
        << seen;
    ASSERT_TRUE(click(kPvwModeX, kRow2));

    // Record: the lamp lights while it runs; the file has picture and sound.
    EXPECT_TRUE(near(pixelNow(root, kRecLampX, kRow3), kLampOff)) << str(pixelNow(root, kRecLampX, kRow3));
    ASSERT_TRUE(click(kStartX, kRow3));
    EXPECT_TRUE(screenShows(root, {{"rec", kRecLampX, kRow3, kLampOn}}, &seen)) << seen;
    std::this_thread::sleep_for(seconds(4));
    ASSERT_TRUE(click(kStopX, kRow3));
    EXPECT_TRUE(screenShows(root, {{"rec", kRecLampX, kRow3, kLampOff}}, &seen)) << seen;
    std::string probe = root.file("probe.txt");
    std::string cmd = "for f in '" + root.file("media/usb0") + "'/*.mp4; do ffprobe -v error -show_entries "
                      "stream=codec_name -of csv=p=0 \"$f\"; done > '" + probe + "' 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0);
    EXPECT_NE(root.readFile("probe.txt").find("h264"), std::string::npos) << root.readFile("probe.txt");
    EXPECT_NE(root.readFile("probe.txt").find("aac"), std::string::npos) << root.readFile("probe.txt");

    // RTMP to the default address: the lamp lights and nginx gets both streams.
    ASSERT_TRUE(click(965, kRow4));
    EXPECT_TRUE(screenShows(root, {{"live", kLiveLampX, kRow4, kLampOn}}, &seen)) << seen;
    cmd = "timeout 60 ffprobe -v error -analyzeduration 8000000 -show_entries stream=codec_name -of csv=p=0 " +
          nginx.url("pgm") + " > '" + probe + "' 2>&1";
    EXPECT_EQ(system(cmd.c_str()), 0) << root.readFile("probe.txt");
    EXPECT_NE(root.readFile("probe.txt").find("h264"), std::string::npos) << root.readFile("probe.txt");
    EXPECT_NE(root.readFile("probe.txt").find("aac"), std::string::npos) << root.readFile("probe.txt");

    // A recording while streaming: the stream gets no video, and the screen
    // says so beside the lamps.
    ASSERT_TRUE(click(kStartX, kRow3));
    EXPECT_TRUE(screenShows(root, {{"rec", kRecLampX, kRow3, kLampOn}}, &seen)) << seen;
    EXPECT_TRUE(run.waitFor("Recording: the stream gets no video until the recording stops", seconds(30)))
        << run.output();
    ASSERT_TRUE(click(kStopX, kRow3));
    EXPECT_TRUE(screenShows(root, {{"rec", kRecLampX, kRow3, kLampOff}}, &seen)) << seen;

    run.signal(SIGINT);
    int st = run.wait(seconds(30));
    ASSERT_TRUE(WIFEXITED(st)) << st << run.output();
    EXPECT_NE(run.output().find("uihost: stopped"), std::string::npos) << run.output();
}

}  // namespace

namespace {

std::string makeMovingClip(const TempDir& dir, const char* name, const char* source) {
    std::string path = dir.file(name);
    std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i '" + std::string(source) +
                      "=s=640x360:r=30' -frames:v 90 -c:v mjpeg -q:v 2 -pix_fmt yuvj422p '" + path + "'";
    return system(cmd.c_str()) == 0 ? path : "";
}

// Whether the preview pane (900x506 at 20,60) differs between two shots: a
// share of a grid of points changed colour.
bool previewDiffers(const std::string& a, const std::string& b) {
    int changed = 0, points = 0;
    for (int y = 70; y < 556; y += 8)
        for (int x = 30; x < 910; x += 8, ++points) {
            Rgb p = at(a, x, y), q = at(b, x, y);
            if (std::abs(p.r - q.r) + std::abs(p.g - q.g) + std::abs(p.b - q.b) > 60) ++changed;
        }
    return changed * 100 >= points;  // 1 %
}

// The preview pane keeps moving: three pairs of shots a second apart in a
// row differ (bounded wait).
bool previewKeepsChanging(const TempDir& dir, seconds limit = seconds(60)) {
    auto end = steady_clock::now() + limit;
    int inARow = 0;
    std::string before, after;
    while (steady_clock::now() < end && inARow < 3) {
        if (!grab(dir, &before)) continue;
        std::this_thread::sleep_for(seconds(1));
        if (!grab(dir, &after)) continue;
        inARow = previewDiffers(before, after) ? inARow + 1 : 0;
    }
    return inARow >= 3;
}

// While programme and preview are one input the engine writes no preview
// picture (its HDMI output has a monitor): the host shows the programme's
// picture there, after a TAKE and from the start of a later run alike. RTMP
// on without a server leaves LIVE dark and says it is connecting.
TEST(UiHost, PreviewShowsTheProgrammeWhileBothAreOneInput) {
    ASSERT_TRUE(getenv("DISPLAY")) << "run under xvfb-run";
    TempDir root;
    std::string cam1 = makeMovingClip(root, "cam1.avi", "testsrc2");
    std::string cam2 = makeMovingClip(root, "cam2.avi", "testsrc");
    ASSERT_FALSE(cam1.empty() || cam2.empty());
    const std::map<std::string, std::string> env = runDeviceEnv(root, cam1, cam2);
    const Spot cam1OnPgm{"cam1", faceX(selectX(2)), kRow1 + kFaceDy, kPgmMark};
    std::string seen;
    {
        EngineProcess run;
        ASSERT_TRUE(run.start(RUN_DEVICE_SCRIPT, root.path(), env));
        ASSERT_TRUE(screenShows(root, {{"cam1", faceX(selectX(2)), kRow1 + kFaceDy, kPvwMark}}, &seen, seconds(90)))
            << seen << "\n" << run.output();
        ASSERT_TRUE(click(kTakeX, kRow1));
        ASSERT_TRUE(screenShows(root, {cam1OnPgm}, &seen)) << seen << "\n" << run.output();
        EXPECT_TRUE(run.waitFor("uihost: preview = programme (Camera 1)", seconds(30))) << run.output();
        EXPECT_TRUE(previewKeepsChanging(root)) << run.output();

        // RTMP on, nobody at the address: the engine keeps failing to
        // connect and LIVE stays dark.
        ASSERT_TRUE(click(965, kRow4));
        EXPECT_TRUE(run.waitFor("uihost: lamps: RTMP connecting…", seconds(30))) << run.output();
        EXPECT_TRUE(rtmpkit::wait_until(
            [&] { return rtmpkit::count(run.output(), "failed to connect socket") >= 3; }, seconds(60)))
            << run.output();
        for (int i = 0; i < 8; ++i) {
            Rgb lamp = pixelNow(root, kLiveLampX, kRow4);
            EXPECT_TRUE(near(lamp, kLampOff)) << "LIVE lit with no server: " << str(lamp);
            std::this_thread::sleep_for(seconds(1));
        }
        run.signal(SIGINT);
        int st = run.wait(seconds(30));
        ASSERT_TRUE(WIFEXITED(st)) << st << run.output();
    }
    // A later run starts with camera 1 on both.
    EngineProcess run;
    ASSERT_TRUE(run.start(RUN_DEVICE_SCRIPT, root.path(), env));
    EXPECT_TRUE(screenShows(root, {cam1OnPgm}, &seen, seconds(90))) << seen << "\n" << run.output();
    EXPECT_TRUE(run.waitFor("uihost: preview = programme (Camera 1)", seconds(60))) << run.output();
    EXPECT_TRUE(previewKeepsChanging(root)) << run.output();
    run.signal(SIGINT);
    int st = run.wait(seconds(30));
    ASSERT_TRUE(WIFEXITED(st)) << st << run.output();
}

}  // namespace

namespace {

// An MJPEG clip whose whole picture changes colour all the time (the hue
// turns half a circle a second): a picture held still differs from it
// everywhere within a fraction of a second.
std::string makeHueClip(const TempDir& dir, const char* name) {
    std::string path = dir.file(name);
    std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i 'color=c=red:s=640x360:r=30' "
                      "-vf 'hue=H=PI*t' -frames:v 90 -c:v mjpeg -q:v 2 -pix_fmt yuvj422p '" + path + "'";
    return system(cmd.c_str()) == 0 ? path : "";
}

// A camera clip in a format the engine does not take (MJPEG 4:4:4): the
// camera opens and sends no picture.
std::string makeUnusableClip(const TempDir& dir, const char* name) {
    std::string path = dir.file(name);
    std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i 'color=c=blue:s=640x360:r=30' "
                      "-frames:v 30 -c:v mjpeg -q:v 2 -pix_fmt yuvj444p '" + path + "'";
    return system(cmd.c_str()) == 0 ? path : "";
}

bool saturated(Rgb c) { return std::max({c.r, c.g, c.b}) - std::min({c.r, c.g, c.b}) > 100; }

// The preview and programme panes show the same picture: nine in ten points
// of a grid over both (clear of the preview's note at its bottom) agree.
bool panesAgree(const std::string& shot) {
    int same = 0, points = 0;
    for (int y = 70; y < 470; y += 10)
        for (int x = 30; x < 910; x += 10, ++points) {
            Rgb p = at(shot, x, y), q = at(shot, x + 960, y);
            if (std::abs(p.r - q.r) + std::abs(p.g - q.g) + std::abs(p.b - q.b) < 60) ++same;
        }
    return same * 10 >= points * 9;
}

// The message line at the bottom of the host's screen shows words (its
// yellow text), left of the lamp notes.
bool messageLineHasWords(const TempDir& dir) {
    std::string shot;
    if (!grab(dir, &shot)) return false;
    int lit = 0;
    for (int y = 985; y < 1020; ++y)
        for (int x = 20; x < 1280; ++x)
            if (near(at(shot, x, y), Rgb{0xFF, 0xD0, 0x60})) ++lit;
    return lit > 50;
}

// The PiP corner the settings file holds (-1: none yet).
int storedCorner(const TempDir& root) {
    const std::string conf = root.readFile("input_param.conf");
    if (conf.size() < 43) return -1;
    return (uint8_t)conf[39] | (uint8_t)conf[40] << 8 | (uint8_t)conf[41] << 16 | (uint8_t)conf[42] << 24;
}

int cornerX(int corner) { return 575 + 160 * corner; }

// The README's words, one blank between each: it wraps lines inside commands.
std::string readmeWords() {
    std::string path = RUN_DEVICE_SCRIPT;
    std::ifstream f(path.substr(0, path.rfind("/scripts/")) + "/README.md");
    std::string words, word;
    while (f >> word) words += word + " ";
    return words;
}

std::string f0Block(uint8_t serial, uint8_t sub, const std::string& payload) {
    std::string withSum = testsupport::block_with_sum(payload);
    return testsupport::cmd_frame(0, serial, 0xF0, sub, 0, (uint8_t)(withSum.size() & 0xFF),
                                  (uint8_t)(withSum.size() >> 8)) +
           withSum;
}

// What the host says of what the engine reports, row by row on one run of
// `make run` (run-device) under Xvfb: each row acts as a user or another
// client would and waits (bounded) for the host's words, its screen, or the
// engine's log. Camera 1 (on preview) sends a picture whose colour keeps
// turning, camera 2 (on programme) none at all (a 4:4:4 clip): TAKE puts
// camera 1 on both, then camera 2 is selected; the USB disk is a 160 MiB tmpfs of the
// test's own (ctest: uihost_e2e_own_mounts), so it can fill up.
TEST(UiHost, SaysWhatTheEngineReports) {
    ASSERT_TRUE(getenv("DISPLAY")) << "run under xvfb-run";
    if (!getenv("UIHOST_OWN_MOUNTS")) GTEST_SKIP() << "runs in its own mount namespace (uihost_e2e_own_mounts)";
    TempDir root;
    std::string cam1 = makeHueClip(root, "hue.avi");
    std::string cam2 = makeUnusableClip(root, "444.avi");
    ASSERT_FALSE(cam1.empty() || cam2.empty());
    const std::string disk = root.file("media/usb0"), present = root.file("sys/bus/usb/devices/1-1");
    root.mkdirs("media/usb0");
    ASSERT_EQ(system(("/bin/mount -t tmpfs -o size=160m tmpfs '" + disk + "'").c_str()), 0);
    struct Unmount {
        std::string at;
        ~Unmount() { (void)!system(("/bin/umount -l '" + at + "'").c_str()); }
    } unmount{disk};

    // The run; a row may end it and start another on the same device root.
    auto run = std::make_unique<EngineProcess>();
    EngineProcess sender;
    const std::map<std::string, std::string> env = runDeviceEnv(root, cam1, cam2);
    ASSERT_TRUE(run->start(RUN_DEVICE_SCRIPT, root.path(), env));
    QtCmdClient other;  // another client of the engine
    ASSERT_TRUE(other.open());
    uint8_t serial = 0x40;
    std::string seen;
    // The host's words since the row began.
    size_t rowFrom = 0;
    auto hostSays = [&](const std::string& words, seconds limit = seconds(30)) {
        return rtmpkit::wait_until([&] { return run->output().find("uihost: " + words, rowFrom) != std::string::npos; },
                                   limit);
    };
    auto modeSwitches = [&] { return rtmpkit::count(run->output(), "switch mode finish"); };
    auto modeFaces = [&](Rgb pvw, Rgb pip) {
        return screenShows(root,
                           {{"PVW", faceX(kPvwModeX), kRow2 + kFaceDy, pvw}, {"PiP", faceX(kPipModeX), kRow2 + kFaceDy, pip}},
                           &seen, seconds(30));
    };
    const Rgb kModeLit{0x60, 0x80, 0xC0};
    // The engine's D0 03 01 (a USB disk is there), as it logs it.
    const std::string kDiskBack = "<F0000d003010000d4>";
    size_t fullStopSaid = 0;

    struct Row {
        const char* name;
        std::function<void()> run;
    };
    const Row rows[] = {
        {"the preview follows the programme within a few frames of a TAKE",
         [&] {
             ASSERT_TRUE(screenShows(root, {{"cam1", faceX(selectX(2)), kRow1 + kFaceDy, kPvwMark}}, &seen, seconds(90)))
                 << seen;
             ASSERT_TRUE(click(kTakeX, kRow1));
             // Within a few shots of camera 1 reaching the programme pane
             // the preview shows that picture too, not the one it held
             // (the host learns it from the TAKE's answer, which leaves
             // the engine just after the switch).
             std::string shot;
             bool onPgm = rtmpkit::wait_until([&] { return grab(root, &shot) && saturated(at(shot, kPgmX, kPgmY)); },
                                              seconds(30));
             ASSERT_TRUE(onPgm) << str(at(shot, kPgmX, kPgmY)) << "\n" << run->output();
             bool agree = panesAgree(shot);
             for (int i = 0; i < 5 && !agree; ++i) {
                 usleep(40000);
                 agree = grab(root, &shot) && panesAgree(shot);
             }
             EXPECT_TRUE(agree) << "preview " << str(at(shot, kPvwX, kPvwY)) << " programme "
                                << str(at(shot, kPgmX, kPgmY));
             EXPECT_TRUE(hostSays("preview = programme (Camera 1)")) << run->output();
         }},
        {"a camera that sends no picture is said so",
         [&] {
             ASSERT_TRUE(click(selectX(3), kRow1));
             EXPECT_TRUE(hostSays("Camera 2 sends no picture")) << run->output();
         }},
        {"no flash of the camera-format words when selecting a working camera",
         [&] {
             ASSERT_TRUE(click(selectX(2), kRow1));
             EXPECT_TRUE(hostSays("preview = programme (Camera 1)")) << run->output();
             std::this_thread::sleep_for(seconds(3));
             EXPECT_EQ(run->output().find("Camera 1 sends no picture", rowFrom), std::string::npos)
                 << run->output().substr(rowFrom);
         }},
        {"the mode buttons after PiP and back",
         [&] {
             size_t before = modeSwitches();
             ASSERT_TRUE(click(kPipModeX, kRow2));
             ASSERT_TRUE(rtmpkit::wait_until([&] { return modeSwitches() > before; }, seconds(90))) << run->output();
             EXPECT_TRUE(modeFaces(kPlain, kModeLit)) << seen;
             before = modeSwitches();
             ASSERT_TRUE(click(kPvwModeX, kRow2));
             ASSERT_TRUE(rtmpkit::wait_until([&] { return modeSwitches() > before; }, seconds(90))) << run->output();
             EXPECT_TRUE(modeFaces(kModeLit, kPlain)) << seen;
         }},
        {"streaming turned off by another client",
         [&] {
             ASSERT_TRUE(click(965, kRow4));  // On; nobody at the address
             ASSERT_TRUE(hostSays("lamps: RTMP connecting…")) << run->output();
             rowFrom = run->output().size();
             ASSERT_TRUE(other.send(f0Block(serial++, 0xB4, std::string(1, '\0'))));
             EXPECT_TRUE(hostSays("RTMP turned off (by another client)")) << run->output();
             EXPECT_TRUE(hostSays("lamps: -")) << run->output();
             // On the screen's message line, not only in the host's log.
             EXPECT_TRUE(rtmpkit::wait_until([&] { return messageLineHasWords(root); }, seconds(10)));
         }},
        {"a file without sound is said refused, the README's own file recipe plays, and a pause is said",
         [&] {
             // The README's recipe of old: a clip without sound.
             ASSERT_EQ(system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=s=640x360:r=30 -t 3 "
                               "-c:v libx264 -pix_fmt yuv420p '" + disk + "/silent.mp4'").c_str()),
                       0);
             ASSERT_TRUE(click(selectX(5), kRow1));
             ASSERT_TRUE(screenShows(root, {{"file", faceX(selectX(5)), kRow1 + kFaceDy, kPvwMark}}, &seen)) << seen;
             ASSERT_TRUE(other.send(f0Block(serial++, 0xBC, "silent.mp4")));
             EXPECT_TRUE(run->waitFor("The file has no audio stream", seconds(30))) << run->output();
             EXPECT_TRUE(hostSays("File sends no picture: the preview keeps its last one (the player refuses "
                                  "silent.mp4, the newest file on the USB disk: it has no audio stream"))
                 << run->output();
             // The README's recipe as printed, into the disk folder, and its step naming the file.
             const std::string readme = readmeWords();
             const size_t at = readme.find("make one: `");
             ASSERT_NE(at, std::string::npos);
             const size_t from = at + 11, to = readme.find('`', from);
             std::string recipe = readme.substr(from, to - from);
             ASSERT_EQ(recipe.rfind("ffmpeg ", 0), 0u) << recipe;
             recipe.replace(0, 7, "ffmpeg -y -loglevel error ");
             ASSERT_EQ(system(("cd '" + disk + "' && " + recipe).c_str()), 0) << recipe;
             const std::string step = "run/qtcmd -b clip.mp4 f0 bc";
             ASSERT_NE(readme.find(step), std::string::npos);
             (void)!system((QTCMD_BINARY + step.substr(9) + " >/dev/null").c_str());
             EXPECT_TRUE(run->waitFor("Start decoding file", seconds(60))) << run->output();
             EXPECT_TRUE(previewKeepsChanging(root)) << run->output();
             rowFrom = run->output().size();
             ASSERT_TRUE(other.send(testsupport::cmd_frame(0, serial++, 0xC2, 0x02, 0x00, 0, 0)));
             EXPECT_TRUE(hostSays("File sends no picture: the preview keeps its last one (the file is paused"))
                 << run->output().substr(rowFrom);
             ASSERT_TRUE(click(selectX(2), kRow1));
         }},
        {"a recording stopped by a removed disk",
         [&] {
             ASSERT_TRUE(click(kStartX, kRow3));
             ASSERT_TRUE(screenShows(root, {{"rec", kRecLampX, kRow3, kLampOn}}, &seen)) << seen << run->output();
             ASSERT_EQ(rmdir(present.c_str()), 0);
             EXPECT_TRUE(hostSays("The recording stopped: the USB disk was removed; insert one, then Start"))
                 << run->output();
             EXPECT_TRUE(screenShows(root, {{"rec", kRecLampX, kRow3, kLampOff}}, &seen)) << seen;
             root.mkdirs("sys/bus/usb/devices/1-1");
         }},
        {"a recording stopped by a full disk",
         [&] {
             ASSERT_TRUE(rtmpkit::wait_until([&] { return rtmpkit::count(run->output(), "stop record") >= 1; },
                                             seconds(30)));
             ASSERT_TRUE(click(kStartX, kRow3));
             ASSERT_TRUE(screenShows(root, {{"rec", kRecLampX, kRow3, kLampOn}}, &seen)) << seen << run->output();
             // Below the 100 MiB the recorder needs.
             ASSERT_EQ(system(("dd if=/dev/zero of='" + disk + "/filler' bs=1M count=80 2>/dev/null").c_str()), 0);
             EXPECT_TRUE(hostSays("The recording stopped: the USB disk is full or could not be written", seconds(60)))
                 << run->output();
             fullStopSaid = run->output().size();
             EXPECT_TRUE(screenShows(root, {{"rec", kRecLampX, kRow3, kLampOff}}, &seen)) << seen;
         }},
        {"a start on a still-full disk keeps its words",
         [&] {
             // The engine says the disk is there again once it has finished
             // the stopped recording's file: the start comes after that.
             rtmpkit::wait_until([&] { return run->output().find(kDiskBack, fullStopSaid) != std::string::npos; },
                                 seconds(30));
             rowFrom = run->output().size();
             ASSERT_TRUE(click(kStartX, kRow3));
             EXPECT_TRUE(hostSays("Record did nothing: the USB disk is full or cannot be written", seconds(60)))
                 << run->output().substr(rowFrom);
         }},
        {"an NDI source that stops is said so, and logged once",
         [&] {
             ASSERT_TRUE(sender.start(NDISENDER_BINARY, root.path(),
                                      {}, {"--channel", "A", "--machine", "CAM", "--type", "uyvy", "--size", "640x360"}));
             ASSERT_TRUE(other.send(testsupport::cmd_frame(0, serial++, 0xC6, 0x06, 0x01, 0, 0)));
             ASSERT_TRUE(other.send(testsupport::cmd_frame(0, serial++, 0xF1, 0xBB, 0, 0, 0)));
             std::string name(129, '\0');
             name[0] = 1;
             name.replace(1, 7, "CAM (A)");
             ASSERT_TRUE(other.send(f0Block(serial++, 0xBB, name)));
             ASSERT_TRUE(run->waitFor("width:640,height:360", seconds(60))) << run->output();
             ASSERT_TRUE(click(selectX(4), kRow1));
             ASSERT_TRUE(screenShows(root, {{"ndi", faceX(selectX(4)), kRow1 + kFaceDy, kPvwMark}}, &seen)) << seen;
             rowFrom = run->output().size();
             sender.signal(SIGKILL);
             sender.wait(seconds(10));
             EXPECT_TRUE(hostSays("NDI sends no picture")) << run->output();
             EXPECT_TRUE(run->waitFor("ndi dec: no picture from", seconds(30))) << run->output();
             std::this_thread::sleep_for(seconds(4));
             EXPECT_EQ(rtmpkit::count(run->output(), "ndi dec: no picture from"), 1u) << run->output();
         }},
        {"a second run on a device root in use is refused",
         [&] {
             EngineProcess second;
             ASSERT_TRUE(second.start(RUN_DEVICE_SCRIPT, root.path(), env));
             const int st = second.wait(seconds(60));
             ASSERT_TRUE(WIFEXITED(st)) << st << second.output();
             EXPECT_NE(WEXITSTATUS(st), 0) << second.output();
             EXPECT_NE(second.output().find("is in use by another run"), std::string::npos) << second.output();
         }},
        {"an engine whose command port is taken says so and stops",
         [&] {
             TempDir elsewhere;
             EngineProcess second;
             ASSERT_TRUE(second.start(ENGINE_BINARY, elsewhere.path(), {{"UVC_FILE_VIDEO20", cam1}}));
             const int st = second.wait(seconds(60));
             ASSERT_TRUE(WIFEXITED(st)) << st << second.output();
             EXPECT_NE(WEXITSTATUS(st), 0) << second.output();
             EXPECT_NE(second.output().find("bind error: Address already in use"), std::string::npos) << second.output();
             EXPECT_NE(second.output().find("this engine stops"), std::string::npos) << second.output();
         }},
        {"the stored PiP corner is lit after a restart and kept after a mode press",
         [&] {
             ASSERT_TRUE(other.send(testsupport::cmd_frame(0, serial++, 0x68, 0xAA, 0x00, 0x02, 0)));
             ASSERT_TRUE(rtmpkit::wait_until([&] { return storedCorner(root) == 2; }, seconds(30)));
             run->signal(SIGINT);
             ASSERT_TRUE(WIFEXITED(run->wait(seconds(30)))) << run->output();
             run = std::make_unique<EngineProcess>();
             ASSERT_TRUE(run->start(RUN_DEVICE_SCRIPT, root.path(), env));
             rowFrom = 0;
             // The host's screen, and the engine answering it.
             ASSERT_TRUE(rtmpkit::wait_until([&] { return nonZeroLcdRate(run->output()); }, seconds(90)))
                 << run->output();
             const Spot corner2{"corner 2", faceX(cornerX(2)), kRow2 + kFaceDy, kModeLit};
             EXPECT_TRUE(screenShows(root, {corner2}, &seen, seconds(30))) << seen;
             const size_t modePresses = rtmpkit::count(run->output(), "data1:0xaa");
             ASSERT_TRUE(click(kPvwModeX, kRow2));
             ASSERT_TRUE(rtmpkit::wait_until(
                 [&] { return rtmpkit::count(run->output(), "data1:0xaa") > modePresses; }, seconds(30)))
                 << run->output();
             std::this_thread::sleep_for(seconds(2));
             EXPECT_EQ(storedCorner(root), 2);
             EXPECT_TRUE(screenShows(root, {corner2}, &seen, seconds(10))) << seen;
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        rowFrom = run->output().size();
        r.run();
        if (HasFatalFailure()) break;
    }
    run->signal(SIGINT);
    int st = run->wait(seconds(30));
    ASSERT_TRUE(WIFEXITED(st)) << st << run->output();
    EXPECT_NE(run->output().find("uihost: stopped"), std::string::npos) << run->output();
}

}  // namespace

namespace {

// The pid of the first process whose command line starts with argv0 and
// holds the word, or -1 (this test's pid namespace: /proc is its own).
pid_t findProcess(const std::string& argv0, const std::string& word) {
    DIR* d = opendir("/proc");
    if (!d) return -1;
    pid_t found = -1;
    while (dirent* e = readdir(d)) {
        const pid_t pid = atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream f("/proc/" + std::string(e->d_name) + "/cmdline");
        std::string cmdline((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.rfind(argv0 + " ", 0) == 0 && cmdline.find(word) != std::string::npos) {
            found = pid;
            break;
        }
    }
    closedir(d);
    return found;
}

// The output of a shell command.
std::string shellOutput(const std::string& cmd) {
    std::string out;
    if (FILE* p = popen((cmd + " 2>&1").c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

// `RUN_XVFB=1 make run` and the screenshot command it prints, run as the
// README says, from outside the run's IPC namespace (the test's own): x11grab
// hands the X server a shared-memory id of its namespace, which in the run's
// names one of the engine's segments. Every shot shows the host's screen,
// and the X server attached none of the run's segments.
TEST(UiHost, ScreenshotTheReadmeWayLeavesTheEnginesMemoryAlone) {
    TempDir root;
    std::string red = makeClip(root, "red.avi", "red");
    std::string blue = makeClip(root, "blue.avi", "blue");
    ASSERT_FALSE(red.empty() || blue.empty());
    std::map<std::string, std::string> env = runDeviceEnv(root, red, blue);
    env["RUN_XVFB"] = "1";
    EngineProcess run;
    ASSERT_TRUE(run.start(RUN_DEVICE_SCRIPT, root.path(), env));
    ASSERT_TRUE(run.waitFor("UI host: ", seconds(60))) << run.output();
    // The engine's segments exist once its preview is published.
    auto end = steady_clock::now() + seconds(90);
    while (steady_clock::now() < end && !nonZeroLcdRate(run.output())) std::this_thread::sleep_for(milliseconds(200));
    ASSERT_TRUE(nonZeroLcdRate(run.output())) << run.output();
    std::smatch m;
    const std::string out = run.output();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("a picture of the screen: (ffmpeg [^)]*shot\\.png)"))) << out;
    const std::string shotCmd = std::regex_replace(m[1].str(), std::regex("shot\\.png"), "'" + root.file("shot.png") + "'");
    const pid_t engine = findProcess(ENGINE_BINARY, ""), xserver = findProcess("Xvfb", "-displayfd");
    ASSERT_GT(engine, 0);
    ASSERT_GT(xserver, 0);

    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE("shot " + std::to_string(i));
        unlink(root.file("shot.png").c_str());
        ASSERT_EQ(system(("cd '" + root.path() + "' && " + shotCmd + " -y -loglevel error").c_str()), 0) << shotCmd;
        ASSERT_EQ(system(("ffmpeg -loglevel error -y -i '" + root.file("shot.png") + "' -f rawvideo -pix_fmt rgb24 '" +
                          root.file("shot.rgb") + "'").c_str()),
                  0);
        const std::string rgb = root.readFile("shot.rgb");
        ASSERT_EQ(rgb.size(), 1920u * 1080u * 3u);
        // The host's controls: the HDMI 1 button's face, which no picture covers.
        const Rgb face = at(rgb, faceX(selectX(0)), kRow1 + kFaceDy);
        EXPECT_TRUE(near(face, kPlain)) << "the shot is not the host's screen: " << str(face);
    }
    // The run's segments: none was attached by the X server (the last pid to
    // attach or detach one is the engine's, the host's or the relay's).
    const std::string segments = shellOutput("nsenter --ipc=/proc/" + std::to_string(engine) + "/ns/ipc ipcs -m -p");
    std::regex row("^\\s*(\\d+)\\s+\\S+\\s+(\\d+)\\s+(\\d+)\\s*$");
    int seen = 0;
    std::istringstream lines(segments);
    for (std::string line; std::getline(lines, line);) {
        std::smatch r;
        if (!std::regex_match(line, r, row)) continue;
        ++seen;
        EXPECT_NE(std::stoi(r[3].str()), xserver) << "the X server attached segment " << r[1] << "\n" << segments;
    }
    EXPECT_GT(seen, 0) << segments;
    run.signal(SIGINT);
    int st = run.wait(seconds(30));
    ASSERT_TRUE(WIFEXITED(st)) << st << run.output();
}

}  // namespace
