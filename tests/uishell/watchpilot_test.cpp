// The WatchPilot program under Xvfb with a fake host at
// $DEVICE_ROOT/usr/bin/Pilot: started when absent, not twice, again when
// killed, logged into the next numbered file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "EngineProcess.h"
#include "UiShellTestUtil.h"

using namespace uishelltest;
using testsupport::EngineProcess;
using testsupport::TempDir;

namespace {

// Records each start in $DEVICE_ROOT/starts, then waits on a child so its
// own command line keeps the host's path; SIGTERM ends both.
const char* kSleepingHost =
    "#!/bin/sh\n"
    "echo \"$$ $*\" >> \"$(dirname \"$0\")/../../starts\"\n"
    "trap 'kill $! 2>/dev/null; exit 0' TERM\n"
    "sleep 300 &\n"
    "wait\n";
const char* kDyingHost =
    "#!/bin/sh\n"
    "echo \"$$ $*\" >> \"$(dirname \"$0\")/../../starts\"\n"
    "exit 1\n";

class WatchPilotProgram : public ::testing::Test {
protected:
    void SetUp() override {
        root.mkdirs("usr/bin");
        root.mkdirs("PilotLog");
        prog.mkdirs("config");
        // A copy, so the program's INI lives in a folder of this test's own.
        std::string copy = "cp '" WATCHPILOT_BINARY "' '" + prog.file("WatchPilot") + "'";
        ASSERT_EQ(system(copy.c_str()), 0);
    }
    void TearDown() override {
        if (proc.pid() > 0) kill(-proc.pid(), SIGKILL);  // xvfb-run, Xvfb, WatchPilot
        killAll(host());
    }
    void writeHost(const char* script) {
        root.writeFile("usr/bin/Pilot", script);
        chmod(root.file("usr/bin/Pilot").c_str(), 0755);
    }
    void start() {
        // Its own process group (EngineProcess), which TearDown ends whole.
        ASSERT_TRUE(proc.start("/usr/bin/xvfb-run", root.path(), {}, {"-a", prog.file("WatchPilot")}));
    }
    std::string host() const { return root.file("usr/bin/Pilot"); }
    int starts() { return countLines(root.readFile("starts")); }

    TempDir root, prog;
    EngineProcess proc;
};

}  // namespace

TEST_F(WatchPilotProgram, KeepsOneHostRunningAndLogsEachRestart) {
    writeHost(kSleepingHost);
    root.writeFile("PilotLog/3.WatchPilotLOG", "old\n");
    root.writeFile("PilotLog/12.WatchPilotLOG", "old\n");
    start();

    ASSERT_TRUE(waitUntil([&] { return starts() == 1; }, std::chrono::seconds(30))) << proc.output();
    EXPECT_NE(root.readFile("starts").find(" watch"), std::string::npos);
    EXPECT_TRUE(waitUntil([&] { return countLines(root.readFile("PilotLog/13.WatchPilotLOG"),
                                                  ": /usr/bin/Pilot restart") == 1; },
                          std::chrono::seconds(5)));

    // Running: no second host over 5 s.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_EQ(starts(), 1);
    std::vector<pid_t> hosts = pidsWithCmdline(host());
    ASSERT_EQ(hosts.size(), 1u);

    // Killed: started again, logged into the same file.
    kill(hosts[0], SIGTERM);
    ASSERT_TRUE(waitUntil([&] { return starts() == 2; }, std::chrono::seconds(10)));
    EXPECT_TRUE(waitUntil([&] { return countLines(root.readFile("PilotLog/13.WatchPilotLOG"),
                                                  ": /usr/bin/Pilot restart") == 2; },
                          std::chrono::seconds(5)));
    EXPECT_EQ(access(root.file("PilotLog/14.WatchPilotLOG").c_str(), F_OK), -1);
    EXPECT_EQ(root.readFile("PilotLog/3.WatchPilotLOG"), "old\n");
    EXPECT_NE(proc.output().find("watch  Pilot"), std::string::npos);
}

TEST_F(WatchPilotProgram, HostThatDiesAtOnceDoesNotFillTheLog) {
    writeHost(kDyingHost);
    start();
    ASSERT_TRUE(waitUntil([&] { return starts() >= 1; }, std::chrono::seconds(30))) << proc.output();
    // Restarted every second as before...
    ASSERT_TRUE(waitUntil([&] { return starts() >= 12; }, std::chrono::seconds(40)));
    // ...but the 11th identical line on is only counted.
    const std::string log = root.readFile("PilotLog/0.WatchPilotLOG");
    EXPECT_EQ(countLines(log, ": /usr/bin/Pilot restart"), 10) << log;
    EXPECT_EQ(countLines(log, "last message repeated"), 0) << log;
}
