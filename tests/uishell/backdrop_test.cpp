// backdrop under Xvfb: window size and title read from outside with
// xwininfo, which way up the picture is from a screenshot (the generated
// picture has a red block in its top-left corner).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <regex>

#include "EngineProcess.h"
#include "UiShellTestUtil.h"

using namespace uishelltest;
using testsupport::EngineProcess;
using testsupport::TempDir;

namespace {
struct Shot {
    int winW = 0, winH = 0;
    std::string title;
    std::string rgb;
    int screenW = 0;
    bool redAt(double fx, double fy) const {
        int x = int(fx * winW), y = int(fy * winH);
        size_t i = (size_t(y) * screenW + x) * 3;
        return i + 2 < rgb.size() && uint8_t(rgb[i]) > 200 && uint8_t(rgb[i + 1]) < 60 && uint8_t(rgb[i + 2]) < 60;
    }
};

Shot run(int screenW, int screenH, const char* mode) {
    TempDir root;
    if (mode) {
        root.mkdirs("sys/class/drm/card0-DSI-1");
        root.writeFile("sys/class/drm/card0-DSI-1/mode", mode);
    }
    const std::string size = std::to_string(screenW) + "x" + std::to_string(screenH);
    EngineProcess p;
    // -noreset: the script's xwininfo must not reset the server (dropping a
    // backdrop still connecting) when it happens to be its only client.
    EXPECT_TRUE(p.start("/usr/bin/xvfb-run", root.path(), {},
                        {"-a", "-s", "-screen 0 " + size + "x24 -noreset",
                         CMAKE_SOURCE_DIR "/tests/uishell/backdrop_shot.sh", BACKDROP_BINARY, root.path(), size}));
    if (p.wait() == -1) kill(-p.pid(), SIGKILL);
    Shot s;
    s.screenW = screenW;
    s.rgb = root.readFile("shot.rgb");
    std::smatch m;
    const std::string tree = root.readFile("tree.txt");
    if (std::regex_search(tree, m, std::regex("\"(Pilot \\([^\"]*)\": \\(\"backdrop\"[^)]*\\)\\s+(\\d+)x(\\d+)\\+"))) {
        s.title = m[1];
        s.winW = std::stoi(m[2]);
        s.winH = std::stoi(m[3]);
    }
    EXPECT_NE(s.winW, 0) << tree << p.output();
    return s;
}
}  // namespace

TEST(Backdrop, SizeAndOrientationByPanelMode) {
    struct Case {
        int screenW, screenH;
        const char* mode;
        int winW, winH;
        bool turned;
    } cases[] = {
        {1920, 1152, "1152x1920\n", 1920, 1152, true},
        {1920, 1080, "1080x1920\n", 1920, 1080, false},
        {1920, 1152, nullptr, 1920, 1152, true},  // the screen's size, exactly 1152 high
        {1280, 720, nullptr, 1366, 768, false},    // held up by the minimum size
        {1280, 720, "0600x0800\n", 1366, 768, false},  // a small mode too
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.screenW) + "x" + std::to_string(c.screenH) + " " + (c.mode ? c.mode : "no file"));
        Shot s = run(c.screenW, c.screenH, c.mode);
        EXPECT_EQ(s.title, "Pilot (" + std::to_string(c.screenW) + " X " + std::to_string(c.screenH) + ") ");
        EXPECT_EQ(s.winW, c.winW);
        EXPECT_EQ(s.winH, c.winH);
        ASSERT_EQ(s.rgb.size(), size_t(c.screenW) * c.screenH * 3);
        if (c.winW > c.screenW) continue;  // only the window's top-left part is on screen
        EXPECT_EQ(s.redAt(0.03, 0.03), !c.turned);
        EXPECT_EQ(s.redAt(0.97, 0.97), c.turned);
    }
}
