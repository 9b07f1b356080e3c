// Display mode, PiP corner, PiP sources, HDMI-out mode and the HDMI-out
// monitor against the engine process over UDP, with a fake monitor on the
// HDMI output and both cameras fed from solid-colour clips of clearly
// different luma: one table of rows (frame sent, reply, settings-file bytes,
// what the programme ring shows, read by another process).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "EngineAsk.h"
#include "EngineProcess.h"
#include "EngineSettings.h"
#include "InputParamConf.h"

using namespace testsupport;

namespace {

const std::vector<uint8_t>& kDefaults = default_settings();

// Camera 1 (slot 1, UI port 2) bright, camera 2 (slot 0, UI port 3) dark;
// both 1280x720, a mode of the fake monitor.
const std::string& bright() {
    // The clip is made on the first call and its path kept for the process, so every engine start
    // reuses it. SetUp refuses an empty path.
    static const std::string p = colour_clip("bright.avi", "white", 1280, 720);
    return p;
}
const std::string& dark() {
    static const std::string p = colour_clip("dark.avi", "0x303030", 1280, 720);
    return p;
}
// These are limited-range luma values, 16 + grey * 219 / 255: white 255 gives 235, and 0x30 = 48
// gives 16 + 41 = 57.
constexpr int kBright = 235, kDark = 57;  // their luma in the ring

struct Luma {
    int w = 0, h = 0;
    std::vector<uint8_t> px;
    // There is no bounds check and the row stride is taken to be w. ringShows therefore confirms
    // 1920x1080 before it hands the picture to a check.
    int at(int x, int y) const { return px[(size_t)y * w + x]; }
};

// Returns false for a file that is missing, has another magic or ends early. In the last case out
// already holds the new size, so callers must use it only on true.
bool read_pgm(const std::string& path, Luma* out) {
    std::ifstream f(path, std::ios::binary);
    std::string magic;
    int maxv;
    if (!(f >> magic >> out->w >> out->h >> maxv) || magic != "P5") return false;
    // The stream operators stop at the single whitespace byte after maxv. Without this get() that
    // byte would be read as the first pixel and shift the whole picture by one.
    f.get();
    out->px.resize((size_t)out->w * out->h);
    return (bool)f.read(reinterpret_cast<char*>(out->px.data()), (std::streamsize)out->px.size());
}

class DisplayCommands : public ::testing::Test {
protected:
    // The order matters: the settings and the monitor state must be on disk before the engine
    // starts, and its UDP port must be open before the client sends anything.
    void SetUp() override {
        ASSERT_FALSE(bright().empty());
        ASSERT_FALSE(dark().empty());
        write_settings(root, kDefaults);
        root.mkdirs("tmp");
        // This file stands for the monitor being plugged in: "1" here is present, and the end of
        // the table test writes "0" to unplug it.
        root.writeFile("tmp/checkouthdmi", "1");
        engine.reset(new EngineProcess());
        ASSERT_TRUE(engine->start(ENGINE_BINARY, root.path(),
                                  {{"UVC_FILE_VIDEO20", bright()},
                                   {"UVC_FILE_VIDEO30", dark()},
                                   {"HDMI_OUT_MODES", "1920x1080@60,1280x720@60"}}));
        ASSERT_TRUE(wait_udp_port(5560)) << engine->output();
        ui.reset(new QtCmdClient());
        ASSERT_TRUE(ui->open());
    }
    void TearDown() override {
        engine->signal(SIGINT);
        engine->wait();
    }
    // The serial is raised before each frame, so consecutive commands carry different numbers; as
    // a uint8_t it wraps from 255 to 0.
    Answer cmd(uint8_t command, uint8_t d1, uint8_t d2, uint8_t d3 = 0, uint8_t d4 = 0) {
        return ask(*ui, cmd_frame(0, ++serial, command, d1, d2, d3, d4));
    }
    // Reads the ring until a picture passes check (bounded).
    bool ringShows(const std::function<bool(const Luma&)>& check, std::string* why) {
        // Each attempt is a new reader process that writes ring.pgm again. A reader that cannot be
        // started ends the search at once, while a bad exit, a wrong size or a failed check leads
        // to another attempt.
        for (int attempt = 0; attempt < 10; ++attempt) {
            EngineProcess reader;
            if (!reader.start(SHMREADER_BINARY, root.path(), {}, {"ring", root.file("ring.pgm"), "5", "10000"}))
                return false;
            int st = reader.wait(std::chrono::seconds(30));
            Luma l;
            // The exit status is tested first, so a ring.pgm left by an earlier attempt is not
            // taken for a new picture. The size test must come before check, which indexes pixels
            // without bounds checks.
            if (WIFEXITED(st) && WEXITSTATUS(st) == 0 && read_pgm(root.file("ring.pgm"), &l) && l.w == 1920 &&
                l.h == 1080 && check(l))
                return true;
            *why = reader.output();
        }
        return false;
    }
    // Window of luma win at (x, y), 480x270, over a background of luma bg.
    bool windowAt(int x, int y, int win, int bg) {
        // A tolerance of 20 absorbs conversion and compression error, yet cannot confuse the two
        // clips, whose luma differs by 235 - 57 = 178.
        auto near = [](int a, int b) { return std::abs(a - b) <= 20; };
        std::string why;
        bool ok = ringShows(
            [&](const Luma& l) {
                // Two points 8 pixels inside opposite corners must show the window, and two points
                // 10 pixels outside its edges the background. The outside points lie on the side
                // that has background: at (1440, 810) they are (1430, 818) and (1448, 800), while
                // at x = 0 the first moves to column 490, right of the window.
                return near(l.at(x + 8, y + 8), win) && near(l.at(x + 471, y + 261), win) &&
                       near(l.at(x == 0 ? 490 : x - 10, y + 8), bg) && near(l.at(x + 8, y == 0 ? 280 : y - 10), bg);
            },
            &why);
        if (!ok) ADD_FAILURE() << "window " << win << " at " << x << "," << y << " over " << bg << "\n" << why;
        return ok;
    }

    // The preview (read by the semaphores) shows a picture of luma want at
    // its centre, not one of luma other (bounded retries).
    bool previewShows(int want, int other) {
        std::string why;
        for (int attempt = 0; attempt < 10; ++attempt) {
            EngineProcess reader;
            if (!reader.start(SHMREADER_BINARY, root.path(), {}, {"preview", root.file("p.ppm"), "3", "10000"}))
                break;
            int st = reader.wait(std::chrono::seconds(30));
            why = reader.output();
            std::ifstream f(root.file("p.ppm"), std::ios::binary);
            std::string magic;
            int w = 0, h = 0, maxv = 0;
            // A failed reader or a damaged header goes straight to the next attempt; the 200 ms
            // pause further down only follows a good picture of the wrong luma.
            if (!WIFEXITED(st) || WEXITSTATUS(st) != 0 || !(f >> magic >> w >> h >> maxv) || magic != "P6") continue;
            f.get();
            std::vector<uint8_t> px((size_t)w * h * 3);
            if (!f.read(reinterpret_cast<char*>(px.data()), (std::streamsize)px.size())) continue;
            const uint8_t* c = &px[((size_t)(h / 2) * w + w / 2) * 3];
            // The weights add up to 1000, so a grey pixel keeps its value.
            int luma = (c[0] * 299 + c[1] * 587 + c[2] * 114) / 1000;
            why = "centre luma " + std::to_string(luma);
            // The nearer of the two values wins, with no fixed tolerance, because the preview is
            // RGB while the constants are limited-range luma. A grey of 48 is 9 away from 57 but
            // 187 away from 235.
            if (std::abs(luma - want) < std::abs(luma - other)) return true;
            usleep(200 * 1000);
        }
        ADD_FAILURE() << "preview does not show luma " << want << ": " << why;
        return false;
    }

    // Declared first so that it is destroyed last, after the client and the engine process that
    // use the directory.
    TempDir root;
    std::unique_ptr<EngineProcess> engine;
    std::unique_ptr<QtCmdClient> ui;
    uint8_t serial = 0;
};

std::vector<int> bytes(const Answer& a) { return {a.d(1), a.d(2), a.d(3), a.d(4)}; }
const std::vector<int> kNack = {255, 255, 255, 255};

TEST_F(DisplayCommands, Table) {
    // The rows run in order against one engine and each starts from the state the previous one
    // left: "window camera 2" expects the background set by the row before it. Moving or removing
    // a row changes what later rows must expect.
    struct Row {
        const char* name;
        std::vector<uint8_t> sent;             // command, data1..data4
        std::vector<int> reply;                // data1..data4, kNack, or empty: echo
        std::vector<std::pair<uint32_t, uint32_t>> file;  // u32 offset, value (1059/1060: the byte)
        std::function<void()> effect;
    };
    // Holds the engine output as it was just before the current row's command. logged searches
    // from its length, so messages of earlier rows do not count.
    std::string log;
    auto logged = [&](const std::string& t) { return engine->output().find(t, log.size()) != std::string::npos; };
    auto pipStarts = [&] {
        size_t n = 0, at = 0;
        std::string out = engine->output();
        while ((at = out.find("pipMix_Main_task pid:", at)) != std::string::npos) ++n, ++at;
        return n;
    };
    std::vector<Row> rows = {
        {"PiP on, top left", {0x68, 0xAA, 1, 0}, {}, {{IPC_OFF_MODE, 1}, {IPC_OFF_POX_TYPE, 0}},
         [&] {
             EXPECT_TRUE(engine->waitFor("pipMix_Pip_task pid:", std::chrono::seconds(10)));
             windowAt(0, 0, kBright, kDark);
         }},
        {"corner 1", {0x68, 0xAA, 1, 1}, {}, {{IPC_OFF_POX_TYPE, 1}}, [&] { windowAt(1440, 0, kBright, kDark); }},
        {"corner 2", {0x68, 0xAA, 1, 2}, {}, {{IPC_OFF_POX_TYPE, 2}}, [&] { windowAt(0, 810, kBright, kDark); }},
        {"corner 3", {0x68, 0xAA, 1, 3}, {}, {{IPC_OFF_POX_TYPE, 3}},
         [&] {
             windowAt(1440, 810, kBright, kDark);
             // Waiting for this line first gives the two negative checks below their meaning: the
             // corner change has been handled by then, so messages about new pictures would have
             // had their chance to appear.
             EXPECT_TRUE(engine->waitFor("change new roi", std::chrono::seconds(10)));
             EXPECT_FALSE(logged("change new backGroundPtr"));
             EXPECT_FALSE(logged("change new frontPtr"));
         }},
        {"mode 2 refused", {0x68, 0xAA, 2, 0}, kNack, {}, [&] { EXPECT_FALSE(logged("switch mode finish")); }},
        {"background camera 1", {0x78, 1, 2}, {}, {{IPC_OFF_MAIN_INDEX, 1}}, nullptr},
        {"window camera 2", {0x78, 0, 3}, {}, {{IPC_OFF_PVW_INDEX, 0}},
         [&] { windowAt(1440, 810, kDark, kBright); }},
        {"background NDI keeps the composite", {0x78, 1, 4}, {}, {{IPC_OFF_MAIN_INDEX, 1}}, nullptr},
        {"query: the real sources", {0x78, 2, 0}, {2, 0, 2, 3}, {},
         [&] { windowAt(1440, 810, kDark, kBright); }},
        {"PiP off", {0x68, 0xAA, 0, 0}, {}, {{IPC_OFF_MODE, 0}, {IPC_OFF_POX_TYPE, 0}},
         [&] {
             // The programme (1280x720) goes to the fake monitor at its size.
             EXPECT_TRUE(engine->waitFor("drmbuf.width = 1280 drmbuf.height = 720", std::chrono::seconds(20)))
                 << engine->output().substr(log.size());
             EXPECT_TRUE(engine->waitFor("pipMix_Main_task normal stop!", std::chrono::seconds(10)));
             EXPECT_TRUE(engine->waitFor("pipMix_Pip_task normal stop!", std::chrono::seconds(10)));
             EngineProcess reader;
             // A failed ASSERT inside a lambda only leaves the lambda; the loop then goes on with
             // the next row.
             ASSERT_TRUE(reader.start(SHMREADER_BINARY, root.path(), {}, {"preview", root.file("p.ppm"), "3", "20000"}));
             int st = reader.wait(std::chrono::seconds(60));
             EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "preview by the semaphores\n" << reader.output();
         }},
        // The displays follow what PiP left: the query names camera 1 on
        // programme and camera 2 on preview, and the preview shows camera 2.
        {"query after PiP: the preview shows it", {0x78, 2, 0}, {2, 0, 2, 3}, {},
         [&] { previewShows(kDark, kBright); }},
        {"HDMI-out mode 1", {0xC9, 0, 2, 1}, {}, {{IPC_OFF_DRM_MODE, 1}},
         [&] {
             // The buffers are logged before the set-up ends; the monitor
             // counts as present again once the new output's threads run.
             auto started = [&] {
                 std::string out = engine->output();
                 size_t at = out.find("drmbuf.width = 1920 drmbuf.height = 1080", log.size());
                 // The search for the thread line begins at the buffer line, so a thread started
                 // before the new 1920x1080 buffers is not accepted.
                 return at != std::string::npos && out.find("svc pid:", at) != std::string::npos;
             };
             bool rebuilt = false;
             // 400 polls of 50 ms allow about 20 seconds.
             for (int i = 0; i < 400 && !rebuilt; ++i, usleep(50 * 1000)) rebuilt = started();
             EXPECT_TRUE(rebuilt) << engine->output().substr(log.size());
         }},
        {"HDMI-out mode query", {0xC9, 1, 2}, {1, 2, 1, 0}, {}, nullptr},
        {"monitor present", {0xD0, 0x07, 0, 0xAB, 0xCD}, {0x07, 1, 0xAB, 0xCD}, {}, nullptr},
    };
    for (Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> before = read_settings(root);
        log = engine->output();
        Answer a = cmd(r.sent[0], r.sent[1], r.sent.size() > 2 ? r.sent[2] : 0, r.sent.size() > 3 ? r.sent[3] : 0,
                       r.sent.size() > 4 ? r.sent[4] : 0);
        ASSERT_TRUE(a.got) << engine->output();
        std::vector<int> want = r.reply;
        // An empty reply means the data bytes come back as sent, without the command and padded
        // with zeros: {0x68, 0xAA, 1, 0} expects {0xAA, 1, 0, 0}.
        if (want.empty())
            for (size_t i = 1; i < 5; ++i) want.push_back(i < r.sent.size() ? r.sent[i] : 0);
        EXPECT_EQ(bytes(a), want);
        std::vector<uint8_t> after = read_settings(root);
        // Must stop the test on a wrong size, since the offsets below index the bytes directly.
        ASSERT_EQ(after.size(), INPUT_PARAM_CONF_SIZE);
        for (auto& f : r.file) {
            bool byte = f.first == IPC_OFF_MAIN_INDEX || f.first == IPC_OFF_PVW_INDEX;
            EXPECT_EQ(byte ? after[f.first] : ipc_get_u32(after.data(), f.first), f.second) << "offset " << f.first;
            // Each field checked is put back to its old value, so the comparison of the whole file
            // after the loop fails on a change to any other byte. A row with no fields thereby
            // demands an untouched file.
            if (byte)
                after[f.first] = before[f.first];
            else
                ipc_put_u32(after.data(), f.first, ipc_get_u32(before.data(), f.first));
        }
        EXPECT_EQ(after, before) << "only the row's bytes change";
        if (r.effect) r.effect();
    }

    // The monitor is unplugged: the answer follows.
    root.writeFile("tmp/checkouthdmi", "0");
    Answer a;
    // Polls because the engine needs time to notice the change; a keeps the last answer, which is
    // compared in full after the loop.
    for (int i = 0; i < 100; ++i, usleep(50 * 1000)) {
        a = cmd(0xD0, 0x07, 0, 0xAB, 0xCD);
        if (a.got && a.d(2) == 0) break;
    }
    EXPECT_EQ(bytes(a), std::vector<int>({0x07, 0, 0xAB, 0xCD}));

    // No settings file: nothing is stored, nothing switches.
    unlink(root.file("input_param.conf").c_str());
    size_t starts = pipStarts();
    EXPECT_EQ(bytes(cmd(0x68, 0xAA, 1, 0)), kNack);
    // Gives a wrongly started mixer time to log its line before the count is compared.
    usleep(500 * 1000);
    EXPECT_EQ(pipStarts(), starts) << "still PVW mode";
}

}  // namespace
