// The engine with no devices: the HDMI inputs log their failed opens and get
// no capture thread; the ISP set-up commands reach the shell tools in order.
#include <signal.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EngineProcess.h"

using testsupport::EngineProcess;
using testsupport::TempDir;

namespace {

std::vector<std::string> lines_of(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream f(path);
    std::string l;
    while (std::getline(f, l)) out.push_back(l);
    return out;
}

TEST(EngineInputs, HdmiOpensFailWithoutDevicesAndIspCommandsRun) {
    // Declared before the engine, so it is destroyed after it and the directory outlives the
    // process object.
    TempDir root;
    EngineProcess engine;
    ASSERT_TRUE(engine.start(ENGINE_BINARY, root.path()));
    ASSERT_TRUE(engine.waitFor("task_obsbot_handle")) << engine.output();
    // The output is copied before SIGINT, so the checks on log cover start-up only. wait() then
    // comes before the stub log is read further down.
    std::string log = engine.output();
    engine.signal(SIGINT);
    engine.wait();

    const std::string r = root.path();
    for (const char* node : {"/dev/video5", "/dev/video0"}) {
        size_t at = log.find(std::string("dev name:") + node);
        ASSERT_NE(at, std::string::npos) << log;
        // Each search starts at the previous match, so the three messages must come in this order
        // for a node. The two nodes are searched independently, both from the start of the log.
        size_t ident = log.find(std::string("Cannot identify '") + node + "'", at);
        ASSERT_NE(ident, std::string::npos) << log;
        EXPECT_NE(log.find("open csi device faild", ident), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("capture_thread_2 pid:"), std::string::npos) << "a failed HDMI input has no capture thread";
    EXPECT_EQ(log.find("capture_thread_3 pid:"), std::string::npos);
    // Missing cameras still open (black placeholder) and get their thread.
    EXPECT_NE(log.find("capture_thread_0"), std::string::npos);
    EXPECT_NE(log.find("capture_thread_1"), std::string::npos);

    std::vector<std::string> want;
    // Order is part of the check: media1 with video5 comes first, then media0 with video0, five
    // commands each and ten lines in all.
    for (const char* which : {"1", "0"}) {
        std::string media = r + "/dev/media" + which;
        std::string video = r + (which[0] == '1' ? "/dev/video5" : "/dev/video0");
        std::string mc = "media-ctl -d " + media + " --set-v4l2 \"rkisp1-isp-subdev\":";
        want.push_back(mc + "0[fmt:UYVY8_2X8/1920x1080]");
        want.push_back(mc + "0[crop:(0,0)/1920x1080]");
        want.push_back(mc + "2[fmt:UYVY8_2X8/1920x1080]");
        want.push_back(mc + "2[crop:(0,0)/1920x1080]");
        want.push_back("v4l2-ctl -d " + video + " --set-selection=target=crop,top=0,left=0,width=1920,height=1080");
    }
    std::vector<std::string> got;
    // Lines of taskset are collected although want has none, so a single taskset call makes the
    // comparison fail. Lines of other tools are ignored.
    for (const std::string& l : lines_of(root.file("stub-tools.log")))
        if (l.rfind("media-ctl", 0) == 0 || l.rfind("v4l2-ctl", 0) == 0 || l.rfind("taskset", 0) == 0)
            got.push_back(l);
    EXPECT_EQ(got, want);
}

}  // namespace
