// WatchPilot keeping the UI host alive: the stand-in UI host program is
// linked as $DEVICE_ROOT/usr/bin/Pilot, started by the watchdog, killed, and
// its window must come back.
#include <gtest/gtest.h>

#include <cstdio>

#include "EngineProcess.h"
#include "UiShellTestUtil.h"

using namespace uishelltest;
using testsupport::EngineProcess;
using testsupport::TempDir;

namespace {
// The top-level windows of the watchdog's X display, as xwininfo lists them.
std::string windowTree(const TempDir& root) {
    const std::string env = root.readFile("xenv");  // "DISPLAY XAUTHORITY"
    const size_t sp = env.find(' ');
    if (sp == std::string::npos) return "";
    std::string cmd = "DISPLAY='" + env.substr(0, sp) + "' XAUTHORITY='" +
                      env.substr(sp + 1, env.find('\n') - sp - 1) + "' timeout 20 xwininfo -root -tree 2>/dev/null";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}
}  // namespace

TEST(WatchPilotEndToEnd, KilledHostWindowComesBack) {
    TempDir root, prog;
    root.mkdirs("usr/bin");
    prog.mkdirs("config");
    ASSERT_EQ(symlink(UIHOST_BINARY, root.file("usr/bin/Pilot").c_str()), 0);
    ASSERT_EQ(system(("cp '" WATCHPILOT_BINARY "' '" + prog.file("WatchPilot") + "'").c_str()), 0);
    const std::string host = root.file("usr/bin/Pilot");
    // The watchdog starts the host detached, outside its process group: it
    // is ended by name, after the watchdog (p, destroyed first), on any exit.
    struct EndHosts {
        std::string host;
        ~EndHosts() { killAll(host, SIGKILL); }
    } endHosts{host};
    // -noreset: the test's own xwininfo may be the server's only client
    // before the watchdog has connected, and by default the server resets
    // when its last client leaves, dropping every client still setting up
    // its connection ("could not connect to display"): on a loaded machine
    // the watchdog or the host may be one.
    EngineProcess p;
    ASSERT_TRUE(p.start("/usr/bin/xvfb-run", root.path(), {{"QT_QUICK_BACKEND", "software"}},
                        {"-a", "-s", "-screen 0 1280x1024x24 -noreset", "sh", "-c",
                         // The watchdog, and so the host, only once the display
                         // takes a connection (bounded: 60 x 0.5 s).
                         "i=0; until xdpyinfo >/dev/null 2>&1 || [ $i -ge 60 ]; do sleep 0.5; i=$((i+1)); done; "
                         "echo \"$DISPLAY $XAUTHORITY\" > xenv; exec \"$0\"",
                         prog.file("WatchPilot")}));
    auto hostWindow = [&] { return windowTree(root).find("\"uihost\"") != std::string::npos; };
    const auto limit = std::chrono::seconds(120);  // X, the watchdog and the host on a busy machine

    ASSERT_TRUE(waitUntil(hostWindow, limit)) << p.output();
    std::vector<pid_t> hosts = pidsWithCmdline(host);
    ASSERT_EQ(hosts.size(), 1u) << p.output();

    kill(hosts[0], SIGKILL);
    EXPECT_TRUE(waitUntil([&] { return !hostWindow(); }, limit));
    EXPECT_TRUE(waitUntil([&] {
        std::vector<pid_t> now = pidsWithCmdline(host);
        return now.size() == 1 && now[0] != hosts[0] && hostWindow();
    }, limit)) << p.output();
    EXPECT_EQ(countLines(root.readFile("PilotLog/0.WatchPilotLOG"), ": /usr/bin/Pilot restart"), 2);
}
