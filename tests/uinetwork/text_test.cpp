// The network files' texts and line rules, text in and text out.
#include <gtest/gtest.h>

#include "NetworkConfText.h"

using namespace netconf;

namespace {
// QByteArray(s) measures s up to its first NUL, so a text with a NUL inside needs the constructor
// that takes a length.
QStringList L(const char* s) { return splitLines(QByteArray(s)); }
QString J(const QStringList& l) { return QString::fromLatin1(joinLines(l)); }
}  // namespace

TEST(NetworkText, FixedTexts) {
    const char* def =
        "# interfaces(5) file used by ifup(8) and ifdown(8)\n"
        "auto lo\niface lo inet loopback\n\nauto eth0\niface eth0 inet static\n"
        "address 192.168.0.232\nnetmask 255.255.255.0\ngateway 192.168.0.1\n";
    EXPECT_EQ(defaultInterfacesText().toLatin1(), QByteArray(def));
    // Characters, line feeds included: 51 for the heading line, 65 for the next five lines, then
    // 22, 22 and 20.
    EXPECT_EQ(defaultInterfacesText().size(), 180);
    EXPECT_EQ(dhcpInterfacesText(), "auto lo\niface lo inet loopback\n\nauto eth0\niface eth0 inet dhcp\n");
    // Empty arguments leave each keyword and its trailing blank in place, so all eight lines are
    // still there.
    EXPECT_EQ(staticInterfacesText("", "", ""),
              "auto lo\niface lo inet loopback\n\nauto eth0\niface eth0 inet static\n"
              "address \nnetmask \ngateway \n");
}

TEST(NetworkText, LinesKeepFeedsAndStopAtNul) {
    static const char bytes[] = "a\n\nb\0junk\nlast";
    // The length is passed because QByteArray(bytes) would itself end at the NUL and never reach
    // "last". sizeof counts the terminator too, hence the minus one: 14 bytes.
    QStringList l = splitLines(QByteArray(bytes, sizeof bytes - 1));
    ASSERT_EQ(l.size(), 4);
    EXPECT_EQ(l[0], "a\n");
    EXPECT_EQ(l[1], "\n");
    // The NUL cuts off the rest of its own line, line feed included; reading goes on with the next
    // line.
    EXPECT_EQ(l[2], "b");
    EXPECT_EQ(l[3], "last");
    // Bytes above 0x7f survive a read and a write unchanged.
    EXPECT_EQ(joinLines(splitLines("x=\xe9\xff\n")), QByteArray("x=\xe9\xff\n"));
}

TEST(NetworkText, DhcpTest) {
    struct Case { const char* text; bool dhcp; } cases[] = {
        {"auto eth0\niface eth0 inet dhcp\n", true},
        {"# eth0 uses dhcp by default\niface eth0 inet static\n", true},  // comments count
        {"iface eth0 inet static\niface eth1 inet dhcp\n", false},
        {"", false},
    };
    // Both words must stand on one line: in the third case eth0 and dhcp both occur, but dhcp is
    // on eth1's line, so the answer is false.
    for (const Case& c : cases) EXPECT_EQ(selectsDhcp(L(c.text)), c.dhcp) << c.text;
}

TEST(NetworkText, SectionReader) {
    struct Case {
        const char* text;
        int index;
        const char *address, *netmask, *gateway;
        bool found;
    } cases[] = {
        {"auto lo\niface lo inet loopback\n\nauto eth0\niface eth0 inet static\n"
         "address 10.1.2.3\nnetmask 255.255.0.0\ngateway 10.1.0.1\n",
         0, "10.1.2.3", "255.255.0.0", "10.1.0.1", true},
        {"auto lo\niface lo inet loopback\n\nauto eth0\niface eth0 inet dhcp\n", 0, "", "", "", false},
        // eth1's section first: reading for eth0 stops there.
        {"iface eth1 inet static\naddress 10.9.9.9\niface eth0 inet static\naddress 10.1.2.3\n"
         "gateway 10.1.0.1\n",
         0, "", "", "", false},
        // Positional: an indented line gives the text from its ninth character.
        {"iface eth0 inet static\n    address 10.1.2.3\n", 0, "ess 10.1.2.3", "", "", false},
        // Lines before the marker are skipped; a later value overwrites.
        {"address 1.1.1.1\niface eth2 inet static\naddress 2.2.2.2\naddress 3.3.3.3\n", 2,
         "3.3.3.3", "", "", false},
    };
    for (const Case& c : cases) {
        Section s = readSection(L(c.text), c.index);
        EXPECT_EQ(s.address, c.address) << c.text;
        EXPECT_EQ(s.netmask, c.netmask) << c.text;
        EXPECT_EQ(s.gateway, c.gateway) << c.text;
        EXPECT_EQ(s.gatewayFound, c.found) << c.text;
    }
}

TEST(NetworkText, RcLocalGatewayReader) {
    struct Case { const char* text; const char* gw; } cases[] = {
        {"#!/bin/sh -e\nroute add default gw 192.168.5.1\nexit 0\n", "192.168.5.1"},
        {"route add default gw 10.0.0.1\nroute add default gw 10.0.0.2\n", "10.0.0.1"},
        {"route add default gw\nexit 0\n", ""},
        {"#!/bin/sh\nexit 0\n", "0.0.0.0"},
        {"", "0.0.0.0"},
    };
    for (const Case& c : cases) EXPECT_EQ(readRcLocalGateway(L(c.text)), c.gw) << c.text;
}

TEST(NetworkText, RcLocalRewrite) {
    const char* gw = "10.0.0.1";
    struct Case { const char* before; const char* after; } cases[] = {
        // Gateway line before every "exit 0": only it changes.
        {"#!/bin/sh -e\nroute add default gw 1.2.3.4\n# exit 0 below\nexit 0\n",
         "#!/bin/sh -e\nroute add default gw 10.0.0.1\n# exit 0 below\nexit 0\n"},
        // No gateway line: one in front of the comment and of the final exit 0.
        {"#!/bin/sh -e\n# ends with \"exit 0\"\nexit 0\n",
         "#!/bin/sh -e\nroute add default gw 10.0.0.1\n# ends with \"exit 0\"\n"
         "route add default gw 10.0.0.1\nexit 0\n"},
        // Gateway line between them: inserted before the comment, replaced as well.
        {"# ends with \"exit 0\"\nroute add default gw 1.2.3.4\nexit 0",
         "route add default gw 10.0.0.1\n# ends with \"exit 0\"\nroute add default gw 10.0.0.1\nexit 0"},
        // Neither: unchanged.
        {"#!/bin/sh\necho hi\n", "#!/bin/sh\necho hi\n"},
    };
    for (const Case& c : cases) {
        // A line that mentions "exit 0", comment or command, gets a gateway line in front unless
        // the input had one further up. Lines inserted in the same pass don't count, so the second
        // case ends up with two.
        QStringList once = rewriteRcLocal(L(c.before), gw);
        EXPECT_EQ(J(once), c.after) << c.before;
        // Rewriting must be stable, or the file would grow each time: now a gateway line stands
        // above every "exit 0", so nothing more is inserted.
        EXPECT_EQ(J(rewriteRcLocal(once, gw)), c.after) << "second rewrite of " << c.before;
    }
    // No gateway: a bare "route add default gw " fails at boot (and ends an
    // "sh -e" rc.local), so gateway lines go and none is added.
    Case none[] = {
        {"#!/bin/sh -e\nroute add default gw 1.2.3.4\n# exit 0 below\nexit 0\n",
         "#!/bin/sh -e\n# exit 0 below\nexit 0\n"},
        {"#!/bin/sh -e\nexit 0\n", "#!/bin/sh -e\nexit 0\n"},
    };
    for (const Case& c : none) EXPECT_EQ(J(rewriteRcLocal(L(c.before), "")), c.after) << c.before;
}

TEST(NetworkText, ManagedRewriteTouchesOnlyTheKey) {
    // "unmanaged-devices" contains the key's name but must stay, or the wlan0 setting would be
    // lost. The last line has blanks around the key and no line feed; it comes out without the
    // blanks and with a feed. The key changes under both groups.
    const char* conf =
        "[main]\nplugins=ifupdown,keyfile\n\n[ifupdown]\nmanaged=true\n"
        "[keyfile]\nunmanaged-devices=interface-name:wlan0\n  managed = true";
    const char* expect =
        "[main]\nplugins=ifupdown,keyfile\n\n[ifupdown]\nmanaged=false\n"
        "[keyfile]\nunmanaged-devices=interface-name:wlan0\nmanaged=false\n";
    EXPECT_EQ(J(rewriteManaged(L(conf), false)), expect);
    EXPECT_EQ(J(rewriteManaged(L("managed=false\n# managed by hand\n"), true)),
              "managed=true\n# managed by hand\n");
}

TEST(NetworkText, RouteOutput) {
    const char* head =
        "Kernel IP routing table\n"
        "Destination     Gateway         Genmask         Flags Metric Ref    Use Iface\n";
    struct Case { QString text; bool eth0; const char* gw; } cases[] = {
        {QString(head) + "0.0.0.0         10.0.0.1        0.0.0.0         UG    0      0        0 eth0\n"
                         "10.0.0.0        0.0.0.0         255.255.255.0   U     0      0        0 eth0\n",
         true, "10.0.0.1"},
        {QString(head) + "10.0.0.0        0.0.0.0         255.255.255.0   U     0      0        0 eth0\n",
         true, "0.0.0.0"},
        {QString(head) + "0.0.0.0         10.0.0.1        0.0.0.0         UG    0      0        0 wlan0\n",
         false, "0.0.0.0"},
        {QString(head), false, "0.0.0.0"},  // first piece of a split output
        {"0.0.0.0 10.0.0.1 0.0.0.0 UG 0 0 0 eth0\n0.0.0.0 10.0.0.254 0.0.0.0 UG 0 0 0 eth0", true,
         "10.0.0.254"},  // the last match wins
        {"eth0G\n", true, "0.0.0.0"},  // too few fields: ignored
    };
    for (const Case& c : cases) {
        bool eth0 = false;
        EXPECT_EQ(routeGateway(c.text, &eth0), c.gw) << qPrintable(c.text);
        EXPECT_EQ(eth0, c.eth0) << qPrintable(c.text);
    }
}

TEST(NetworkText, AddressAndMaskChecks) {
    struct Case { const char* s; bool ip; bool mask; } cases[] = {
        {"10.0.0.9", true, false},          {"255.255.255.0", true, true},
        {"255.255.255.255", true, true},    {"0.0.0.0", true, true},
        {"255.0.255.0", true, false},       {"300.1.1.1", false, false},
        {" 10.0.0.9", false, false},        {"10.0.0.9 ", false, false},
        {"10.0.0.9\n", false, false},       {"10.0.0.9\nup touch /x", false, false},
        {"10.0.0.1; reboot", false, false}, {"10.0.0", false, false},
        {"1.2.3.4.5", false, false},        {"", false, false},
        {"+1.2.3.4", false, false},         {"0001.2.3.4", false, false},
    };
    for (const Case& c : cases) {
        // The whole text must match, so a blank at either end or a line feed behind it fails. Four
        // digits in a part are refused, though three with leading zeros pass, as the canonical
        // forms below show.
        EXPECT_EQ(isDottedIPv4(c.s), c.ip) << c.s;
        EXPECT_EQ(isContiguousNetmask(c.s), c.mask) << c.s;
    }
    // Leading zeros are decimal here; ip, ifconfig and route would read them
    // as octal, so what reaches them is the canonical form.
    struct Canon { const char *s, *canon; } canon[] = {
        {"010.000.000.011", "10.0.0.11"}, {"192.168.001.008", "192.168.1.8"},
        {"255.255.255.000", "255.255.255.0"}, {"10.0.0.9", "10.0.0.9"}, {"300.1.1.1", nullptr},
    };
    for (const Canon& c : canon) EXPECT_EQ(canonicalIPv4(c.s), c.canon ? QString(c.canon) : QString()) << c.s;
}
