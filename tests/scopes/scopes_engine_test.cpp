// The engine process with both cameras fed from flat-colour clips, driven
// over 127.0.0.1:5560: the 0xC7 command stores the scope settings, answers
// with them, and the preview that a reader in another process gets carries
// the chosen overlay in its rectangle and the clip's picture elsewhere.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "EngineProcess.h"
#include "QtCmdClient.h"

using namespace testsupport;

namespace {

constexpr int kW = 640, kH = 480;

std::string makeClip(const TempDir& dir, const char* name, const char* colour) {
    std::string path = dir.file(name);
    std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i 'color=c=" + std::string(colour) + ":s=" +
                      std::to_string(kW) + "x" + std::to_string(kH) +
                      ":r=30' -frames:v 90 -c:v mjpeg -q:v 2 -pix_fmt yuvj422p '" + path + "'";
    return system(cmd.c_str()) == 0 ? path : "";
}

struct Rect {
    int x, y, w, h;
    bool contains(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};

class ScopesEngine : public ::testing::Test {
protected:
    TempDir root;
    EngineProcess engine;
    QtCmdClient ui;
    uint8_t serial = 0;

    void SetUp() override {
        std::string pvw = makeClip(root, "pvw.avi", "0xC87838");
        std::string pgm = makeClip(root, "pgm.avi", "0x3070A0");
        ASSERT_FALSE(pvw.empty());
        ASSERT_FALSE(pgm.empty());
        // Camera 1 (/dev/video20) is the PVW input of the default settings.
        ASSERT_TRUE(engine.start(ENGINE_BINARY, root.path(), {{"UVC_FILE_VIDEO20", pvw}, {"UVC_FILE_VIDEO30", pgm}}));
        ASSERT_TRUE(engine.waitFor("display_Pvw pid:")) << engine.output();
        ASSERT_TRUE(ui.open());
    }
    void TearDown() override {
        engine.signal(SIGINT);
        engine.wait();
    }

    // Sends C7 d1..d4 and returns the 0xC7 frame that comes back within
    // waitMs ("" for none); other frames (notices) are passed over.
    std::string command(uint8_t d1, uint8_t d2, uint8_t d3, uint8_t d4, int waitMs = 10000) {
        ++serial;
        EXPECT_TRUE(ui.send(cmd_frame(0, serial, 0xC7, d1, d2, d3, d4)));
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        std::string d;
        while (std::chrono::steady_clock::now() < end) {
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                           end - std::chrono::steady_clock::now())
                           .count();
            if (!ui.recv(&d, std::max(1, left))) break;
            uint8_t b[8];
            if (decode_frame(d, b) && b[2] == 0xC7) return d;
        }
        return "";
    }
    // The reply to the last command sent.
    std::string reply(uint8_t d1, uint8_t d2, uint8_t d3, uint8_t d4) {
        return reply_frame(0, serial, 0xC7, d1, d2, d3, d4);
    }
    // Sends C7 d1..d4 and checks the reply to it.
    void expectReply(const uint8_t sent[4], const uint8_t got[4], const char* what, int waitMs = 10000) {
        std::string r = command(sent[0], sent[1], sent[2], sent[3], waitMs);
        EXPECT_EQ(r, reply(got[0], got[1], got[2], got[3])) << what;
    }

    // A preview picture read by shmreader in another process: the 8th frame
    // it reads. Up to three frames published while nobody read wait in the
    // segment's semaphores, and one more may have been drawn before the last
    // command: all of them are passed.
    std::vector<uint8_t> preview() {
        EngineProcess reader;
        std::string out = root.file("preview.ppm");
        EXPECT_TRUE(reader.start(SHMREADER_BINARY, root.path(), {}, {"preview", out, "8", "20000"}));
        int st = reader.wait(std::chrono::seconds(60));
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << reader.output();
        std::string ppm = root.readFile("preview.ppm");
        std::string header = "P6\n" + std::to_string(kW) + " " + std::to_string(kH) + "\n255\n";
        EXPECT_EQ(ppm.substr(0, header.size()), header) << reader.output();
        if (ppm.size() != header.size() + kW * kH * 3) return {};
        return std::vector<uint8_t>(ppm.begin() + (long)header.size(), ppm.end());
    }
};

// Pixels of pic that differ from the clip's picture by more than 30 in some
// byte: inside the rectangle at least 80 %, outside none (the tolerance
// there covers the clip's compression).
void expectOverlayIn(const std::vector<uint8_t>& pic, const std::vector<uint8_t>& clip, Rect r, const char* what) {
    ASSERT_EQ(pic.size(), clip.size()) << what;
    long inside = 0, changedInside = 0, changedOutside = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            size_t o = ((size_t)y * kW + x) * 3;
            int diff = 0;
            for (int c = 0; c < 3; ++c) diff = std::max(diff, std::abs(pic[o + c] - clip[o + c]));
            if (r.contains(x, y)) {
                ++inside;
                changedInside += diff > 30;
            } else {
                changedOutside += diff > 8;
            }
        }
    EXPECT_GE(changedInside * 10, inside * 8) << what << ": " << changedInside << " of " << inside;
    EXPECT_EQ(changedOutside, 0) << what;
}

TEST_F(ScopesEngine, C7StoresTheSettingsAndThePreviewShowsTheOverlay) {
    // The first command: scopes off and nothing stored yet.
    const uint8_t query[4] = {0, 0, 0, 0};
    expectReply(query, query, "first command", 60000);
    const std::string settingsBefore = root.readFile("input_param.conf");
    ASSERT_FALSE(settingsBefore.empty());
    std::vector<uint8_t> clip = preview();
    ASSERT_FALSE(clip.empty());

    // Type 1..4 at placement 0 on the 640x480 preview.
    struct Row {
        uint8_t type, pos;
        Rect region;
        const char* what;
    } rows[] = {
        {1, 0, {64, 120, 512, 240}, "histogram"},
        {2, 0, {64, 48, 512, 384}, "luma waveform"},
        {3, 0, {32, 48, 576, 384}, "RGB parade"},
        {4, 0, {152, 72, 336, 336}, "vector scope"},
        {4, 9, {152, 72, 336, 336}, "vector scope, placement 9 drawn as 0"},
    };
    for (const Row& r : rows) {
        const uint8_t set[4] = {1, r.type, 1, r.pos};
        expectReply(set, set, r.what);
        expectOverlayIn(preview(), clip, r.region, r.what);
    }

    const uint8_t stored[4] = {0, 4, 1, 9};
    expectReply(query, stored, "query answers the bytes as stored");
    EXPECT_EQ(command(2, 0, 0, 0, 1500), "") << "data1 2 has no reply";

    const uint8_t off[4] = {1, 4, 0, 0};
    expectReply(off, off, "scopes off");
    expectOverlayIn(preview(), clip, {0, 0, 0, 0}, "scopes off");

    EXPECT_TRUE(root.readFile("input_param.conf") == settingsBefore) << "the scope settings are not saved";
}

}  // namespace
