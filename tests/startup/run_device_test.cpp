// scripts/run-device (what `make run` starts): the device-administration
// tools the engine runs through the shell reach the stub tools, logged in
// the device root, never the host's own, whatever PATH the caller has.
#include <signal.h>

#include <gtest/gtest.h>

#include "EngineProcess.h"

using testsupport::EngineProcess;
using testsupport::TempDir;

TEST(RunDevice, StubToolsComeFirstOnPath) {
    TempDir root;
    TempDir other;
    EngineProcess run;
    // A caller's own PATH and stub log, as a shell would have them.
    ASSERT_TRUE(run.start(TEST_SUPPORT_DIR "/../../scripts/run-device", root.path(),
                          {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                           {"STUB_LOG", other.file("elsewhere.log")},
                           {"ENGINE", ENGINE_BINARY},
                           {"UVC_FILE_VIDEO20", root.file("none.avi")},
                           {"UVC_FILE_VIDEO30", root.file("none.avi")}}));
    ASSERT_TRUE(run.waitFor("task_obsbot_handle")) << run.output();
    std::string out = run.output();
    run.signal(SIGINT);
    run.wait();
    EXPECT_NE(out.find("stub tools: "), std::string::npos) << out;
    std::string log = root.readFile("stub-tools.log");
    EXPECT_NE(log.find("media-ctl -d "), std::string::npos) << log;
    EXPECT_NE(log.find("v4l2-ctl -d "), std::string::npos) << log;
    EXPECT_EQ(out.find("not found"), std::string::npos) << "a tool was looked up on the host\n" << out;
    EXPECT_EQ(other.readFile("elsewhere.log"), "");
}
