// The stand-in UI host beside the engine, under Xvfb (DISPLAY set by
// xvfb-run), in the test's own IPC and network namespace: the host's screen
// shows the engine's preview, follows a preview select, survives an engine
// restart, and ends cleanly on SIGTERM. Screenshots are taken from outside.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "EngineProcess.h"
#include "QtCmdClient.h"

using namespace std::chrono;
using testsupport::EngineProcess;
using testsupport::QtCmdClient;
using testsupport::TempDir;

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

// The screen at (x, y), grabbed from the X server.
bool grab(const TempDir& dir, std::string* rgb) {
    const char* d = getenv("DISPLAY");
    if (!d) return false;
    std::string out = dir.file("shot.rgb");
    std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f x11grab -video_size 1920x1080 -i '" +
                      std::string(d) + "' -frames:v 1 -f rawvideo -pix_fmt rgb24 '" + out + "'";
    if (system(cmd.c_str()) != 0) return false;
    *rgb = dir.readFile("shot.rgb");
    return rgb->size() == 1920u * 1080 * 3;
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
                           {"UVC_FILE_VIDEO20", red},
                           {"UVC_FILE_VIDEO30", blue}}));
    ASSERT_TRUE(run.waitFor("UI host: ", seconds(30))) << run.output();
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
