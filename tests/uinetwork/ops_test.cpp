// UiprocNetwork against files under a temporary device root, in a network
// namespace of its own with a veth end named eth0 (10.0.0.7/24), and stub
// tools (ifup, ifdown, ip, ifconfig, route) first on PATH logging their
// arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTimer>
#include <cstdlib>

#include "EngineProcess.h"
#include "NetCommandQueue.h"
#include "NetworkConfText.h"
#include "UiprocNetwork.h"

using testsupport::TempDir;

namespace {

// The tests compare this whole text after an edit, so a gateway change may touch the route line
// alone and must keep the shebang, the comment and exit 0.
const char* kRc = "#!/bin/sh -e\n# rc.local\nroute add default gw 192.168.0.1\nexit 0\n";
// managed=true sits in the middle section so that a change to false can be checked while the
// neighbouring sections stay byte for byte the same.
const char* kNm = "[main]\nplugins=ifupdown,keyfile\n\n[ifupdown]\nmanaged=true\n"
                  "[keyfile]\nunmanaged-devices=interface-name:wlan0\n";
// The heading names no interface. A case built on it gets its address report or gateway from the
// rows appended after it.
const char* kRouteHead =
    "Kernel IP routing table\n"
    "Destination     Gateway         Genmask         Flags Metric Ref    Use Iface\n";

// Set up once per process: the device root is read once.
struct World {
    TempDir root, stubs;
    // DEVICE_ROOT has to be set before a UiprocNetwork is built, because the root is read once.
    // The stub folder goes ahead of the old PATH, so the five tools are shadowed while sleep, true
    // and the like still resolve.
    World() {
        setenv("DEVICE_ROOT", root.path().c_str(), 1);
        setenv("STUB_LOG", root.file("stub.log").c_str(), 1);
        for (const char* t : {"ifup", "ifdown", "ip", "ifconfig", "route"}) link(t);
        setenv("PATH", (stubs.path() + ":" + std::getenv("PATH")).c_str(), 1);
        // The real ip, by its path, for the interface itself.
        system("/usr/sbin/ip link add eth0 type veth peer name vpeer0 && "
               "/usr/sbin/ip addr add 10.0.0.7/24 dev eth0 && "
               "/usr/sbin/ip addr add fd00::7/64 dev eth0 nodad && "
               "/usr/sbin/ip link set vpeer0 up && /usr/sbin/ip link set eth0 up");
    }
    // symlink() fails on an existing name, so the old entry goes first. That also lets a test call
    // this to put the shared stub back after script().
    void link(const char* tool) {
        unlink(stubs.file(tool).c_str());
        symlink(TEST_SUPPORT_DIR "/stubs/stub-tool", stubs.file(tool).c_str());
    }
    // The unlink matters: the entry is normally a symlink to the shared stub-tool, and writing
    // through it would replace the stub behind all the other tool names too.
    void script(const char* tool, const std::string& body) {
        unlink(stubs.file(tool).c_str());
        stubs.writeFile(tool, "#!/bin/sh\n" + body);
        chmod(stubs.file(tool).c_str(), 0755);
    }
};

// Built on first use and never deleted, so the environment variables and the folders they point to
// hold good for every test in the process.
World& world() {
    static World* w = new World;
    return *w;
}

class NetworkOps : public ::testing::Test {
protected:
    // Waiting for the queue comes first: a command left over from the previous test could
    // otherwise write to the log after it has been cleared, and show up in this test's
    // expectations.
    void SetUp() override {
        World& w = world();
        ASSERT_TRUE(netconf::waitCommandsIdle(20000));
        std::string rm = "rm -rf '" + w.root.file("etc") + "'";
        system(rm.c_str());
        w.root.mkdirs("etc/network");
        w.root.mkdirs("etc/NetworkManager");
        w.root.writeFile("etc/network/interfaces", netconf::defaultInterfacesText().toStdString());
        w.root.writeFile("etc/rc.local", kRc);
        chmod(w.root.file("etc/rc.local").c_str(), 0755);
        w.root.writeFile("etc/NetworkManager/NetworkManager.conf", kNm);
        unlink(w.root.file("stub.log").c_str());
        // The environment outlives a test, so a routing table set by one would otherwise be
        // printed by the route stub in the next.
        unsetenv("STUB_OUTPUT_route");
    }
    std::string file(const char* rel) { return world().root.readFile(rel); }
    // Tests expect "" after the log has been removed, so a log that no stub has created yet counts
    // as no commands run.
    std::string stubLog() { return world().root.readFile("stub.log"); }
    std::string interfaces() { return file("etc/network/interfaces"); }
};

using Finished = QList<QVariant>;

}  // namespace

TEST_F(NetworkOps, DhcpStateAtOnceAddressAfterRouteOutput) {
    world().root.writeFile("etc/network/interfaces", netconf::dhcpInterfacesText().toStdString());
    const std::string gwLine = "0.0.0.0         10.0.0.1        0.0.0.0         UG    0      0        0 eth0\n";
    const std::string netLine = "10.0.0.0        0.0.0.0         255.255.255.0   U     0      0        0 eth0\n";
    struct Case { std::string route; bool reports; const char* gw; } cases[] = {
        {kRouteHead + gwLine + netLine, true, "10.0.0.1"},
        {kRouteHead + netLine, true, "0.0.0.0"},
        {std::string(kRouteHead) + "0.0.0.0  10.0.0.1  0.0.0.0  UG 0 0 0 wlan0\n", false, "0.0.0.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route);
        setenv("STUB_OUTPUT_route", c.route.c_str(), 1);
        UiprocNetwork net;
        QSignalSpy dhcp(&net, &UiprocNetwork::sigGetDHCPSwitchStatus);
        QSignalSpy shown(&net, &UiprocNetwork::showIpAddress);
        // The wlan0 case emits no address signal to wait for, so the end of the route process
        // marks the point after which none should come. The spy is attached before the call so
        // that the finish can't be missed.
        QSignalSpy done(&net.processGateWay, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished));
        net.getIpAddress(0);
        ASSERT_EQ(dhcp.count(), 1);
        EXPECT_TRUE(dhcp.at(0).at(0).toBool());
        // The DHCP answer arrives inside the call, while the address depends on route's output and
        // so needs the event loop to run.
        EXPECT_EQ(shown.count(), 0);
        if (c.reports) {
            ASSERT_TRUE(shown.wait(10000));
            EXPECT_EQ(shown.at(0), (Finished{"10.0.0.7", "255.255.255.0", c.gw}));
        } else {
            // The count is looked at first because wait() only sees a new emission; had the
            // process already finished, it would sit out the full ten seconds and fail.
            ASSERT_TRUE(done.count() > 0 || done.wait(10000));
            QCoreApplication::processEvents();
            EXPECT_EQ(shown.count(), 0);
        }
        EXPECT_EQ(net.strGateWay, c.gw);
    }
    // A static file answers false.
    world().root.writeFile("etc/network/interfaces", netconf::defaultInterfacesText().toStdString());
    UiprocNetwork net;
    QSignalSpy dhcp(&net, &UiprocNetwork::sigGetDHCPSwitchStatus);
    net.getIpAddress(0);
    ASSERT_EQ(dhcp.count(), 1);
    EXPECT_FALSE(dhcp.at(0).at(0).toBool());
}

// Output may arrive in several reads. The heading alone must not trigger a report, and the row
// half a second later must trigger exactly one, with its gateway 10.0.0.254.
TEST_F(NetworkOps, RouteOutputInTwoPieces) {
    // First a piece without eth0, then the routes.
    world().script("route", "printf 'Kernel IP routing table\\n'\nsleep 0.5\n"
                            "printf '0.0.0.0 10.0.0.254 0.0.0.0 UG 0 0 0 eth0\\n'\n");
    UiprocNetwork net;
    QSignalSpy shown(&net, &UiprocNetwork::showIpAddress);
    net.getIpAddress(0);
    ASSERT_TRUE(shown.wait(10000));
    world().link("route");
    EXPECT_EQ(shown.count(), 1);
    EXPECT_EQ(shown.at(0), (Finished{"10.0.0.7", "255.255.255.0", "10.0.0.254"}));
}

TEST_F(NetworkOps, SettingsFromTheInterfacesFile) {
    UiprocNetwork net;
    QSignalSpy shown(&net, &UiprocNetwork::showIpAddress);
    // This call reports before it returns, so the count is checked straight away with no wait,
    // unlike getIpAddress.
    net.getIpAddressStatic(0);
    ASSERT_EQ(shown.count(), 1);
    EXPECT_EQ(shown.at(0), (Finished{"192.168.0.232", "255.255.255.0", "192.168.0.1"}));
    // DHCP: no address, the rc.local gateway.
    world().root.writeFile("etc/network/interfaces", netconf::dhcpInterfacesText().toStdString());
    net.getIpAddressStatic(0);
    ASSERT_EQ(shown.count(), 2);
    EXPECT_EQ(shown.at(1), (Finished{"", "", "192.168.0.1"}));
    // No file: eth0's live IPv4 address.
    unlink(world().root.file("etc/network/interfaces").c_str());
    // The interface also carries fd00::7/64, so this shows that the IPv6 address is passed over.
    // The /24 prefix comes back as the mask 255.255.255.0.
    net.getIpAddressStatic(0);
    ASSERT_EQ(shown.count(), 3);
    EXPECT_EQ(shown.at(2), (Finished{"10.0.0.7", "255.255.255.0", "192.168.0.1"}));
}

TEST_F(NetworkOps, WritesThenReportsThenRestarts) {
    UiprocNetwork net;
    std::string logAtSignal = "unset";
    // The lambda runs during the emit and so keeps the log as it stood at that moment. With no
    // ifdown in it, listeners hear of the new address before the interface goes down.
    QObject::connect(&net, &UiprocNetwork::setIpFinished, [&] { logAtSignal = stubLog(); });
    QSignalSpy finished(&net, &UiprocNetwork::setIpFinished);
    net.setIpAddress(0, "10.0.0.9", "255.255.255.0", "10.0.0.1", false);
    EXPECT_EQ(interfaces(), netconf::staticInterfacesText("10.0.0.9", "255.255.255.0", "10.0.0.1").toStdString());
    ASSERT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0), (Finished{0, "10.0.0.9"}));
    EXPECT_EQ(logAtSignal.find("ifdown"), std::string::npos);
    ASSERT_TRUE(netconf::waitCommandsIdle(20000));
    EXPECT_EQ(stubLog(), "ifdown eth0\nip addr flush dev eth0\nifup eth0\n");
}

TEST_F(NetworkOps, WriteVariants) {
    // The index is only echoed in the signal here: 3 and 1 still write and restart eth0. Octets
    // with leading zeros are decimal, so 010 becomes 10 and not octal 8. Empty static values are
    // accepted and leave bare keywords in the file.
    struct Case {
        int index; const char *ip, *mask, *gw; bool dhcp;
        QString text; Finished signal;
    } cases[] = {
        {3, "10.0.0.9", "255.255.255.0", "10.0.0.1", false,
         netconf::staticInterfacesText("10.0.0.9", "255.255.255.0", "10.0.0.1"), {3, "10.0.0.9"}},
        {0, "", "", "", true, netconf::dhcpInterfacesText(), {0, ""}},
        // Leading zeros: written and reported as the address the tools read.
        {0, "010.000.000.011", "255.255.255.000", "192.168.001.008", false,
         netconf::staticInterfacesText("10.0.0.11", "255.255.255.0", "192.168.1.8"), {0, "10.0.0.11"}},
        // DHCP values reach no file and are not checked.
        {1, "x y", "", "", true, netconf::dhcpInterfacesText(), {1, "x y"}},
        {0, "", "", "", false,
         "auto lo\niface lo inet loopback\n\nauto eth0\niface eth0 inet static\naddress \nnetmask \ngateway \n",
         {0, ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        // The stubs add to one log, so it is cleared per case to let the comparison below see a
        // single restart.
        unlink(world().root.file("stub.log").c_str());
        UiprocNetwork net;
        QSignalSpy finished(&net, &UiprocNetwork::setIpFinished);
        net.setIpAddress(c.index, c.ip, c.mask, c.gw, c.dhcp);
        EXPECT_EQ(QString::fromStdString(interfaces()), c.text);
        ASSERT_EQ(finished.count(), 1);
        EXPECT_EQ(finished.at(0), c.signal);
        ASSERT_TRUE(netconf::waitCommandsIdle(20000));
        EXPECT_EQ(stubLog(), "ifdown eth0\nip addr flush dev eth0\nifup eth0\n");
    }
}

TEST_F(NetworkOps, SlowIfupNeitherBlocksNorInterleaves) {
    // Separate start and end lines make overlap visible: if the second restart began early, its
    // ifdown would land between them.
    world().script("ifup", "echo \"ifup start $*\" >> \"$STUB_LOG\"\nsleep 3\necho \"ifup end\" >> \"$STUB_LOG\"\n");
    UiprocNetwork net;
    // Two restarts take at least six seconds, room for about 120 ticks at 50 ms. The limit of 20
    // checked below leaves slack for a slow machine but still fails if the loop is blocked.
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(50);
    net.setIpAddress(0, "10.0.0.9", "255.255.255.0", "10.0.0.1");
    net.setIpAddress(1, "", "", "", true);
    EXPECT_EQ(stubLog().find("ifup end"), std::string::npos);  // neither call waited
    // The event loop keeps running while the two restarts run one after the other.
    QElapsedTimer t;
    // The loop polls with a zero timeout, since a long wait here would itself stop the timer. The
    // 30 second cap turns a stuck queue into a failure instead of a hang.
    t.start();
    while (!netconf::waitCommandsIdle(0) && t.elapsed() < 30000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    world().link("ifup");
    EXPECT_GE(ticks, 20);
    const char* one = "ifdown eth0\nip addr flush dev eth0\nifup start eth0\nifup end\n";
    EXPECT_EQ(stubLog(), std::string(one) + one);
}

// runCommand hands back a raw wait status, so exit code 1 arrives as 256 and needs WEXITSTATUS. A
// tool that can't be started gives -1, and one that outlasts its limit, here 200 ms, is ended with
// SIGKILL.
TEST(NetworkCommands, HungCommandIsKilled) {
    EXPECT_EQ(WEXITSTATUS(netconf::runCommand({"true"})), 0);
    EXPECT_EQ(WEXITSTATUS(netconf::runCommand({"false"})), 1);
    EXPECT_EQ(netconf::runCommand({"no-such-tool-here"}), -1);
    int st = netconf::runCommand({"sleep", "30"}, 200);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
}

TEST_F(NetworkOps, RefusedValuesChangeNothing) {
    // A line break would add a line of its own to the interfaces file, and a semicolon a second
    // command to rc.local. The others are an octet above 255, a leading space and a mask with a
    // gap in its one bits. In the last row the empty gateway is acceptable, so the mask alone
    // causes the refusal.
    struct Case { const char *ip, *mask, *gw; } cases[] = {
        {"10.0.0.9\nup touch /x", "255.255.255.0", "10.0.0.1"},
        {"10.0.0.9", "255.255.255.0", "10.0.0.1; reboot"},
        {"300.1.1.1", "255.255.255.0", "10.0.0.1"},
        {" 10.0.0.9", "255.255.255.0", "10.0.0.1"},
        {"10.0.0.9", "255.0.255.0", "10.0.0.1"},
        {"10.0.0.9", "255.255.255.0\npre-up reboot", ""},
    };
    const std::string before = interfaces();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ip) + "|" + c.mask + "|" + c.gw);
        UiprocNetwork net;
        QSignalSpy finished(&net, &UiprocNetwork::setIpFinished);
        net.setIpAddress(0, c.ip, c.mask, c.gw, false);
        EXPECT_FALSE(net.setIpAddressStatic(0, c.ip, c.mask, c.gw));
        // Both entry points check their values and each emits once, with -1 and no address.
        ASSERT_EQ(finished.count(), 2);
        EXPECT_EQ(finished.at(0), (Finished{-1, ""}));
        EXPECT_EQ(interfaces(), before);
        // This has no result to look at; its refusal shows in the empty stub log at the end of the
        // test.
        net.configEthernet(0, c.ip, c.mask, c.gw);
    }
    UiprocNetwork net;
    EXPECT_FALSE(net.setDefalutGateway("10.0.0.1;reboot"));
    EXPECT_FALSE(net.setDefalutGateway("10.0.0.1\nreboot"));
    EXPECT_EQ(file("etc/rc.local"), kRc);
    ASSERT_TRUE(netconf::waitCommandsIdle(20000));
    EXPECT_EQ(stubLog(), "");
}

// Here the index does decide: 1 runs nothing, whereas setIpAddress restarts eth0 whatever index it
// gets.
TEST_F(NetworkOps, ConfigEthernetOnlyForEth0) {
    UiprocNetwork net;
    net.configEthernet(1, "10.0.0.9", "255.255.255.0", "10.0.0.1");
    ASSERT_TRUE(netconf::waitCommandsIdle(20000));
    EXPECT_EQ(stubLog(), "");
    net.configEthernet(0, "10.0.0.9", "255.255.255.0", "10.0.0.1");
    ASSERT_TRUE(netconf::waitCommandsIdle(20000));
    EXPECT_EQ(stubLog(), "ifconfig eth0 10.0.0.9 netmask 255.255.255.0\nroute add default gw 10.0.0.1\n");
    unlink(world().root.file("stub.log").c_str());
    net.configEthernet(0, "010.000.000.011", "255.255.255.000", "192.168.001.008");
    ASSERT_TRUE(netconf::waitCommandsIdle(20000));
    EXPECT_EQ(stubLog(), "ifconfig eth0 10.0.0.11 netmask 255.255.255.0\nroute add default gw 192.168.1.8\n");
}

TEST_F(NetworkOps, DefaultsAndGatewayLine) {
    // Starting from unrelated text shows that the defaults replace the whole file and don't depend
    // on what was there.
    world().root.writeFile("etc/network/interfaces", "garbage\n");
    UiprocNetwork net;
    QSignalSpy def(&net, &UiprocNetwork::setDefIpFinished);
    EXPECT_TRUE(net.setDefaultIpInfo());
    EXPECT_EQ(QString::fromStdString(interfaces()), netconf::defaultInterfacesText());
    // The line above compares with the function that supplies the text, so the fixed size is what
    // notices a change in that text itself.
    EXPECT_EQ(interfaces().size(), 180u);
    EXPECT_EQ(file("etc/NetworkManager/NetworkManager.conf"),
              "[main]\nplugins=ifupdown,keyfile\n\n[ifupdown]\nmanaged=false\n"
              "[keyfile]\nunmanaged-devices=interface-name:wlan0\n");
    ASSERT_EQ(def.count(), 1);
    EXPECT_EQ(def.at(0).at(0).toInt(), 0);

    // rc.local: rewritten, still executable and owned as before.
    const std::string rc = world().root.file("etc/rc.local");
    // Giving a file away needs privilege, so the owner is only compared later if this worked.
    bool chowned = chown(rc.c_str(), 1234, 1234) == 0;
    EXPECT_EQ(net.getDefalutGateway(), "192.168.0.1");
    EXPECT_TRUE(net.setDefalutGateway("10.0.0.1"));
    EXPECT_EQ(file("etc/rc.local"), "#!/bin/sh -e\n# rc.local\nroute add default gw 10.0.0.1\nexit 0\n");
    EXPECT_EQ(net.getDefalutGateway(), "10.0.0.1");
    EXPECT_TRUE(net.setDefalutGateway("192.168.001.008"));
    EXPECT_EQ(file("etc/rc.local"), "#!/bin/sh -e\n# rc.local\nroute add default gw 192.168.1.8\nexit 0\n");
    // No gateway: the line goes rather than failing at boot.
    EXPECT_TRUE(net.setDefalutGateway(""));
    EXPECT_EQ(file("etc/rc.local"), "#!/bin/sh -e\n# rc.local\nexit 0\n");
    // The route line is gone by now, so this covers setting a gateway where there is no line to
    // replace.
    EXPECT_TRUE(net.setDefalutGateway("10.0.0.1"));
    struct stat st;
    ASSERT_EQ(stat(rc.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    if (chowned) EXPECT_EQ(st.st_uid, 1234u);
    // No temporary file may stay behind next to rc.local after the rewrites.
    EXPECT_EQ(access((rc + ".tmp").c_str(), F_OK), -1);
    ASSERT_TRUE(netconf::waitCommandsIdle(20000));
    EXPECT_EQ(stubLog(), "");
}

TEST_F(NetworkOps, FilesThatCannotBeUsed) {
    World& w = world();
    unlink(w.root.file("etc/network/interfaces").c_str());
    // A folder blocks the write even for root, which permission bits would not. The file of that
    // name has to be removed first, or the folder could not be made.
    w.root.mkdirs("etc/network/interfaces/x");  // a folder: cannot be written
    unlink(w.root.file("etc/rc.local").c_str());
    UiprocNetwork net;
    QSignalSpy finished(&net, &UiprocNetwork::setIpFinished);
    QSignalSpy def(&net, &UiprocNetwork::setDefIpFinished);

    EXPECT_FALSE(net.setIpAddressStatic(0, "10.0.0.9", "255.255.255.0", "10.0.0.1"));
    EXPECT_FALSE(net.setIpAddressDhcp(0, "", "", ""));
    ASSERT_EQ(finished.count(), 2);
    // -2 stands for a failed write, as against -1 for refused values, and the address is left
    // empty in both.
    EXPECT_EQ(finished.at(0), (Finished{-2, ""}));
    EXPECT_EQ(finished.at(1), (Finished{-2, ""}));
    EXPECT_EQ(access(w.root.file("etc/network/interfaces.tmp").c_str(), F_OK), -1);

    EXPECT_EQ(net.getDefalutGateway(), "0.0.0.0");
    ASSERT_EQ(finished.count(), 3);
    EXPECT_EQ(finished.at(2), (Finished{-1, ""}));
    EXPECT_FALSE(net.setDefalutGateway("10.0.0.1"));
    EXPECT_EQ(finished.count(), 3);
    EXPECT_EQ(access(w.root.file("etc/rc.local").c_str(), F_OK), -1);

    EXPECT_FALSE(net.setDefaultIpInfo());
    ASSERT_EQ(def.count(), 1);
    EXPECT_EQ(def.at(0).at(0).toInt(), -1);
    // The two files are handled independently: managed is still switched to false although the
    // interfaces file could not be written.
    EXPECT_NE(file("etc/NetworkManager/NetworkManager.conf").find("managed=false\n"), std::string::npos);

    ASSERT_TRUE(netconf::waitCommandsIdle(20000));
    // A failed write must not lead to a restart, which would take eth0 down for settings that were
    // never stored.
    EXPECT_EQ(stubLog(), "");
}
