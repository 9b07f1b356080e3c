// The engine process started on damaged or unusable settings: bytes that
// steer the pipeline (slot index, no-display) and a settings path that is a
// FIFO or a directory. Seen from outside: the preview segment read by a
// second process, and the replies on UDP.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "../display/shm_common.h"
#include "EngineAsk.h"
#include "EngineProcess.h"
#include "EngineSettings.h"
#include "PraseCmdInfo.h"

using namespace testsupport;

namespace {

const std::vector<uint8_t>& kDefaults = default_settings();


TEST(SettingsEngine, SteeringBytesOfTheFileCannotStopThePreview) {
    // Camera 1 (slot 1) is the preview input of the default file.
    std::string pvw = colour_clip("pvw.avi", "red", 480, 270);
    std::string pgm = colour_clip("pgm.avi", "blue", 320, 240);
    ASSERT_FALSE(pvw.empty());
    ASSERT_FALSE(pgm.empty());
    struct Case {
        const char* name;
        size_t field;
        uint8_t value;
        const char* log;
    } cases[] = {
        {"slot index 7", offsetof(devInfo, index), 7, "slot 1 index 7, using 1"},
        {"slot index 0", offsetof(devInfo, index), 0, "slot 1 index 0, using 1"},
        {"no-display 7", offsetof(devInfo, noDisplay), 7, "slot 1 no-display 7 out of range, using 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removeDisplayIpc();
        TempDir root;
        std::vector<uint8_t> rec = kDefaults;
        rec[IPC_OFF_DEVINFO + sizeof(devInfo) + c.field] = c.value;
        write_settings(root, rec);
        EngineProcess eng;
        ASSERT_TRUE(eng.start(ENGINE_BINARY, root.path(), {{"UVC_FILE_VIDEO20", pvw}, {"UVC_FILE_VIDEO30", pgm}}));
        ASSERT_TRUE(wait_udp_port(5560)) << eng.output();
        QtCmdClient ui;
        ASSERT_TRUE(ui.open());
        // The preview is written once the user interface has spoken.
        ASSERT_TRUE(ask(ui, cmd_frame(0, 1, 0x78, 2, 0, 0, 0)).got) << eng.output();
        EngineProcess reader;
        ASSERT_TRUE(reader.start(SHMREADER_BINARY, root.path(), {}, {"preview", root.file("pvw.ppm"), "8", "20000"}));
        int st = reader.wait(std::chrono::seconds(60));
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << reader.output();
        EXPECT_NE(reader.output().find("frame 7 480x270"), std::string::npos)
            << "camera 1's pictures in the preview\n" << reader.output();
        std::string ppm = root.readFile("pvw.ppm");
        std::string header = "P6\n480 270\n255\n";
        if (ppm.size() == header.size() + 480 * 270 * 3) {
            size_t o = header.size() + (135 * 480 + 240) * 3;
            EXPECT_GT((uint8_t)ppm[o], 180) << "red";
            EXPECT_LT((uint8_t)ppm[o + 2], 80);
        }
        EXPECT_NE(eng.output().find(c.log), std::string::npos) << eng.output();
        eng.signal(SIGINT);
        eng.wait();
    }
}

TEST(SettingsEngine, SettingsPathThatIsNotAFileStillGivesAnEngine) {
    struct Case {
        const char* name;
        int (*make)(const char* path);
        const char* reason;
    } cases[] = {
        {"FIFO", [](const char* p) { return mkfifo(p, 0644); }, "is a FIFO"},
        {"directory", [](const char* p) { return mkdir(p, 0755); }, "is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removeDisplayIpc();
        TempDir root;
        ASSERT_EQ(c.make(root.file("input_param.conf").c_str()), 0);
        EngineProcess eng;
        ASSERT_TRUE(eng.start(ENGINE_BINARY, root.path()));
        ASSERT_TRUE(wait_udp_port(5560)) << eng.output();
        QtCmdClient ui;
        ASSERT_TRUE(ui.open());
        // Answered, on the default inputs: camera 2 on programme, camera 1 on preview.
        Answer a = ask(ui, cmd_frame(0, 1, 0x78, 2, 0, 0, 0), false, 20000);
        ASSERT_TRUE(a.got) << eng.output();
        EXPECT_EQ(a.d(3), 3);
        EXPECT_EQ(a.d(4), 2);
        std::string line = "input_param.conf: " + root.file("input_param.conf") + " " + c.reason +
                           ", running on the default settings";
        std::string log = eng.output();
        EXPECT_NE(log.find(line), std::string::npos) << log;
        EXPECT_EQ(log.find(line), log.rfind(line)) << "one line";
        struct stat st;
        ASSERT_EQ(stat(root.file("input_param.conf").c_str(), &st), 0);
        EXPECT_FALSE(S_ISREG(st.st_mode)) << "left as it was";
        eng.signal(SIGINT);
        eng.wait();
    }
}

}  // namespace
