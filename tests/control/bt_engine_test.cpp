// Bluetooth management, the Bluetooth remote and the USB remote dongle,
// driven from outside the engine process: commands over 127.0.0.1:5560, the
// btremote stand-in scripted through "<root>/btremote.script" (its calls
// show as "[btremote] ..." lines in the output), and the remote and the
// dongle as named pipes "<root>/dev/input/eventN" carrying input_event
// records (EVDEV_FAKE_NAMES gives their names).
#include <fcntl.h>
#include <linux/input.h>
#include <linux/videodev2.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "EngineProcess.h"
#include "QtCmdClient.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

const char* const kControls =
    "Pan (Absolute)=-100,100,1,0,0;Tilt (Absolute)=-50,50,1,0,0;Zoom, Absolute=100,500,1,100,100;"
    "Focus, Auto=0,1,1,1,1;Pan (Speed)=-10,10,1,0,0;Tilt (Speed)=-10,10,1,0,0;Zoom, Continuous=-10,10,1,0,0;"
    "Brightness=0,255,1,128,128";

std::string bytes(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }

size_t count_of(const std::string& hay, const std::string& needle, size_t from = 0) {
    size_t n = 0;
    for (size_t p = hay.find(needle, from); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
    return n;
}

std::string sctrl(const char* dev, uint32_t id, int value) {
    char t[96];
    snprintf(t, sizeof t, "uvc camera %s S_CTRL 0x%08x %d\n", dev, id, value);
    return t;
}

// The S_CTRL lines of dev in text, in order.
std::vector<std::string> sctrl_lines(const std::string& text, const char* dev) {
    std::vector<std::string> out;
    const std::string head = std::string("uvc camera ") + dev + " S_CTRL ";
    for (size_t p = text.find(head); p != std::string::npos; p = text.find(head, p + 1))
        out.push_back(text.substr(p, text.find('\n', p) + 1 - p));
    return out;
}

// A named pipe that the engine takes for an input device.
class FakeInput {
public:
    explicit FakeInput(std::string path) : path_(std::move(path)) {}
    ~FakeInput() { unplug(true); }
    void plug() {
        mkfifo(path_.c_str(), 0600);
        // Read-write: opening never waits for the reader.
        if (fd_ < 0) fd_ = open(path_.c_str(), O_RDWR | O_CLOEXEC);  // the engine must not inherit it
        ASSERT_GE(fd_, 0) << path_;
    }
    // Closing the last writer makes the device fail; removing the node
    // unplugs it.
    void unplug(bool removeNode) {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        if (removeNode) unlink(path_.c_str());
    }
    void send(uint16_t type, uint16_t code, int32_t value) {
        struct input_event ev {};
        ev.type = type;
        ev.code = code;
        ev.value = value;
        ASSERT_EQ(write(fd_, &ev, sizeof ev), (ssize_t)sizeof ev);
    }

private:
    std::string path_;
    int fd_ = -1;
};

class BtEngine : public ::testing::Test {
protected:
    TempDir root;
    EngineProcess engine;
    QtCmdClient ui;
    uint8_t serial = 0;

    void SetUp() override {
        root.mkdirs("dev/input");
        root.mkdirs("etc");
        // Both camera nodes exist with no pictures (the cameras show black).
        root.writeFile("dev/video20", "");
        root.writeFile("dev/video30", "");
    }
    void start(const std::string& script = "") {
        root.writeFile("btremote.script", script);
        ASSERT_TRUE(engine.start(ENGINE_BINARY, root.path(),
                                 {{"UVC_MODES_VIDEO20", "MJPG:1280x720@30"},
                                  {"UVC_CTRLS_VIDEO20", kControls},
                                  {"UVC_CARD_VIDEO20", "OBSBOT Tiny"},
                                  {"UVC_XU_VIDEO20", "4"},
                                  {"UVC_MODES_VIDEO30", "MJPG:1280x720@30"},
                                  {"UVC_CTRLS_VIDEO30", kControls},
                                  {"UVC_CARD_VIDEO30", "Other Camera"},
                                  {"UVC_XU_VIDEO30", "4"},
                                  {"EVDEV_FAKE_NAMES", "event3=Magicsee R1 Keyboard;event5=NYFZ USB DONGLE"},
                                  {"BT_SPP_PEER", "11:22:33:44:55:66"}}));
        ASSERT_TRUE(engine.waitFor("display_Pvw pid:")) << engine.output();
        ASSERT_TRUE(ui.open());
    }
    void TearDown() override {
        if (engine.pid() > 0) {
            engine.signal(SIGINT);
            engine.wait();
        }
    }
    void script(const std::string& text) { root.writeFile("btremote.script", text); }

    // Sends frame (and block) and then C5 01, which always answers at once;
    // returns what came before that answer, status notices left out.
    std::vector<std::string> exchange(const std::string& datagram) {
        const uint8_t sync = ++serial;
        EXPECT_TRUE(ui.send(datagram));
        EXPECT_TRUE(ui.send(cmd_frame(0, sync, 0xC5, 1, 0, 0, 0)));
        const std::string syncReply = reply_frame(0, sync, 0xC5, 1, 0, 0, 0);
        std::vector<std::string> got;
        std::string d;
        while (ui.recv(&d, 20000)) {
            if (d == syncReply) return got;
            uint8_t f[8];
            if (decode_frame(d, f) && f[2] == 0xD0) continue;
            got.push_back(d);
        }
        ADD_FAILURE() << "no answer to the sync command";
        return got;
    }
    // Datagrams other than status notices until pred(datagram) holds
    // (bounded), then those that follow within quietMs.
    std::vector<std::string> collect_until(const std::string& last, int quietMs = 500) {
        std::vector<std::string> got;
        std::string d;
        bool seen = false;
        while (!seen && ui.recv(&d, 30000)) {
            uint8_t f[8];
            if (decode_frame(d, f) && f[2] == 0xD0) continue;
            got.push_back(d);
            seen = d == last;
        }
        EXPECT_TRUE(seen) << "never came: " << describe_datagram(last);
        for (const std::string& more : ui.recvUntilQuiet(quietMs, 5000)) {
            uint8_t f[8];
            if (!(decode_frame(more, f) && f[2] == 0xD0)) got.push_back(more);
        }
        return got;
    }
    bool waitCount(const std::string& text, size_t n, std::chrono::milliseconds t = 20s) {
        auto until = std::chrono::steady_clock::now() + t;
        while (count_of(engine.output(), text) < n) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    // The output reaches the test through a pipe, after the UDP replies:
    // wait (bounded) for text after mark.
    bool seenAfter(size_t mark, const std::string& text, std::chrono::milliseconds t = 10s) {
        auto until = std::chrono::steady_clock::now() + t;
        while (engine.output().find(text, mark) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    // Selects a UI port for preview and waits until the preview display
    // has moved to it (0x78 02 answers {programme port, preview port}).
    void select_preview(uint8_t port) {
        const uint8_t s = ++serial;
        ASSERT_TRUE(ui.send(cmd_frame(0, s, 0x78, 0, port, 0, 0)));
        collect_until(reply_frame(0, s, 0x78, 0, port, 0, 0), 0);
        for (int i = 0; i < 100; ++i) {
            const uint8_t q = ++serial;
            ASSERT_TRUE(ui.send(cmd_frame(0, q, 0x78, 2, 0, 0, 0)));
            std::string d;
            uint8_t f[8];
            while (ui.recv(&d, 10000))
                if (decode_frame(d, f) && f[1] == q) break;
            if (f[1] == q && f[6] == port) return;
            std::this_thread::sleep_for(100ms);
        }
        FAIL() << "preview never moved to port " << (int)port;
    }
};

std::string addr_block(std::initializer_list<uint8_t> a) { return block_with_sum(bytes(a)); }

std::string frame_with_block(uint8_t serial, uint8_t d1, uint8_t d2, const std::string& block) {
    return cmd_frame(0, serial, 0xF0, d1, d2, (uint8_t)block.size(), (uint8_t)(block.size() >> 8)) + block;
}

// Commands, replies and the stand-in's calls; scans; connect and disconnect.
TEST_F(BtEngine, ManagementCommands) {
    std::string scan;
    for (int i = 0; i < 25; ++i) {
        char line[96];
        snprintf(line, sizeof line, "scan 10:00:00:00:00:%02x %d %s%d\n", i, i == 7 ? 2 : 0,
                 i == 7 ? "Magicsee R1 #" : "Dev ", i);
        scan += line;
    }
    const std::string paired = "paired 20:00:00:00:00:01 Phone\npaired 20:00:00:00:00:02 Tablet X\n";
    start(scan + paired);
    // The first 0xC5 sets the scan length (3 s) for the whole run.
    const uint8_t first = ++serial;
    ASSERT_EQ(exchange(cmd_frame(0, first, 0xC5, 1, 3, 0, 0)),
              std::vector<std::string>{reply_frame(0, first, 0xC5, 1, 3, 0, 0)});

    const std::string pairedBlock = block_with_sum(bytes({2, 0x20, 0, 0, 0, 0, 1, 5}) + "Phone" +
                                                   bytes({0x20, 0, 0, 0, 0, 2, 8}) + "Tablet X");
    struct Row {
        std::string datagram;  // "%s" is replaced by nothing: frames are built below
        std::vector<std::string> replies;
        std::vector<std::string> calls;
    };
    auto ack = [](uint8_t s, uint8_t c, uint8_t d1, uint8_t d2) { return reply_frame(0, s, c, d1, d2, 0, 0); };
    std::vector<Row> rows;
    auto row = [&](const std::string& dg, std::vector<std::string> rep, std::vector<std::string> calls) {
        rows.push_back({dg, std::move(rep), std::move(calls)});
    };
    uint8_t s = 100;
    row(cmd_frame(0, s, 0xC5, 5, 9, 7, 7), {ack(s, 0xC5, 5, 9)}, {"setBTEnableAdvertise"});
    ++s;
    row(cmd_frame(0, s, 0xC5, 6, 0, 0, 0), {ack(s, 0xC5, 6, 0)}, {"setBTDisableAdvertise"});
    ++s;
    row(cmd_frame(0, s, 0xC5, 7, 0, 0, 0), {ack(s, 0xC5, 7, 0)}, {"setBTConnectSPP 11:22:33:44:55:66"});
    ++s;
    row(cmd_frame(0, s, 0xC5, 8, 0, 0, 0), {ack(s, 0xC5, 8, 0)}, {"setBTDisconnectSPP"});
    ++s;
    row(cmd_frame(0, s, 0xC5, 0xF1, 0, 0, 0), {ack(s, 0xC5, 0xF1, 0)}, {"setBTName KIVRA7X"});
    ++s;
    row(cmd_frame(0, s, 0xC5, 9, 0, 0, 0), {reply_frame(0, s, 0xC5, 0xFF, 0xFF, 0xFF, 0xFF)}, {});
    ++s;
    row(frame_with_block(s, 0xB6, 2, addr_block({0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6})), {ack(s, 0xF0, 0xB6, 2)},
        {"setBTConnectSPP a1:a2:a3:a4:a5:a6"});
    ++s;
    row(frame_with_block(s, 0xB6, 3, addr_block({0})), {ack(s, 0xF0, 0xB6, 3)}, {"setBTDisconnectSPP"});
    ++s;
    // An address block too short for an address is refused.
    row(frame_with_block(s, 0xB6, 0, addr_block({1, 2, 3})), {reply_frame(0, s, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF)}, {});
    ++s;
    row(cmd_frame(0, s, 0xF1, 0xB4, 2, 0, 0), {reply_frame(0, s, 0xF1, 0xB4, 2, 0xFF, 0)}, {});
    ++s;
    row(cmd_frame(0, s, 0xF1, 0xB4, 1, 0, 0),
        {reply_frame(0, s, 0xF1, 0xB4, 1, (uint8_t)pairedBlock.size(), 0), pairedBlock}, {"getBTPairedDevMsg"});
    for (const Row& r : rows) {
        SCOPED_TRACE(describe_datagram(r.datagram.substr(0, 19)));
        const size_t mark = engine.output().size();
        EXPECT_EQ(exchange(r.datagram), r.replies);
        for (const std::string& c : r.calls) EXPECT_TRUE(seenAfter(mark, "[btremote] " + c + "\n")) << c;
    }

    // A scan of 25 devices: a second C5 03 during it is ignored, F1 B4 00
    // waits for its end; the scan answers its C5 03 and keeps 20 devices;
    // the connected one (status 2) is connected and its listener starts.
    std::string list = bytes({20});
    for (int i = 0; i < 20; ++i) {
        std::string name = (i == 7 ? "Magicsee R1 #" : "Dev ") + std::to_string(i);
        list += bytes({(uint8_t)(i == 7 ? 2 : 0), 0x10, 0, 0, 0, 0, (uint8_t)i, (uint8_t)name.size()}) + name;
    }
    const std::string listBlock = block_with_sum(list);
    {
        const size_t mark = engine.output().size();
        const uint8_t s1 = ++serial, s2 = ++serial, s3 = ++serial;
        ASSERT_TRUE(ui.send(cmd_frame(0, s1, 0xC5, 3, 0, 0, 0)));
        ASSERT_TRUE(ui.send(cmd_frame(0, s2, 0xC5, 3, 0, 0, 0)));
        ASSERT_TRUE(ui.send(cmd_frame(0, s3, 0xF1, 0xB4, 0, 0, 0)));
        std::vector<std::string> got = collect_until(listBlock);
        const std::vector<std::string> want = {
            reply_frame(0, s1, 0xC5, 3, 0, 0, 0),
            reply_frame(0, s3, 0xF1, 0xB4, 0, (uint8_t)listBlock.size(), (uint8_t)(listBlock.size() >> 8)),
            listBlock};
        EXPECT_EQ(got, want);
        ASSERT_TRUE(engine.waitFor("[btremote] setBTConnect 10:00:00:00:00:07 -> 1"));
        ASSERT_TRUE(waitCount("Orvex_BT_Event_Listen pid:", 1));
        const std::string out = engine.output().substr(mark);
        EXPECT_NE(out.find("Wait BT scan end..."), std::string::npos);
        EXPECT_EQ(count_of(out, "[btremote] setBTStartScan"), 1u);
        // No remote node: the listener ends by itself.
        ASSERT_TRUE(waitCount("BT handle event end", 1));
    }
    // The scan length came from the first 0xC5 only (C5 05 above had 9).
    EXPECT_EQ(count_of(engine.output(), "bt scan time "), 1u);
    EXPECT_NE(engine.output().find("bt scan time 3 s"), std::string::npos);
    // An empty scan: the list answer is the empty-list reply.
    script(paired);
    {
        const uint8_t s1 = ++serial, s2 = ++serial;
        ASSERT_TRUE(ui.send(cmd_frame(0, s1, 0xC5, 3, 0, 0, 0)));
        ASSERT_TRUE(ui.send(cmd_frame(0, s2, 0xF1, 0xB4, 0, 0, 0)));
        const std::string empty = reply_frame(0, s2, 0xF1, 0xB4, 0, 0xFF, 0);
        EXPECT_EQ(collect_until(empty), (std::vector<std::string>{reply_frame(0, s1, 0xC5, 3, 0, 0, 0), empty}));
    }

    // Connect by address; a failed connect; disconnects clear the address.
    {
        const size_t mark = engine.output().size();
        const uint8_t s1 = ++serial;
        EXPECT_EQ(exchange(frame_with_block(s1, 0xB6, 0, addr_block({0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x01}))),
                  std::vector<std::string>{reply_frame(0, s1, 0xF0, 0xB6, 0, 0, 0)});
        EXPECT_TRUE(seenAfter(mark, "[btremote] setBTConnect aa:bb:cc:dd:ee:01 -> 1"));
        ASSERT_TRUE(waitCount("Orvex_BT_Event_Listen pid:", 2));
        ASSERT_TRUE(waitCount("BT handle event end", 2));

        const uint8_t s2 = ++serial;
        EXPECT_EQ(exchange(cmd_frame(0, s2, 0xC5, 2, 0, 0, 0)), std::vector<std::string>{ack(s2, 0xC5, 2, 0)});
        EXPECT_TRUE(seenAfter(mark, "[btremote] setBTDisConnect aa:bb:cc:dd:ee:01"));
        const uint8_t s3 = ++serial;
        EXPECT_EQ(exchange(frame_with_block(s3, 0xB7, 0, addr_block({0}))),
                  std::vector<std::string>{ack(s3, 0xF0, 0xB7, 0)});
        EXPECT_TRUE(seenAfter(mark, "[btremote] setBTDisConnect 00:00:00:00:00:00"));

        script("connect fail\n");
        const size_t mark2 = engine.output().size();
        const uint8_t s4 = ++serial;
        EXPECT_EQ(exchange(frame_with_block(s4, 0xB6, 0, addr_block({0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x02}))),
                  std::vector<std::string>{reply_frame(0, s4, 0xF0, 0xB6, 0, 0xFF, 0)});
        EXPECT_TRUE(seenAfter(mark2, "[btremote] setBTConnect aa:bb:cc:dd:ee:02 -> 0"));
        EXPECT_TRUE(seenAfter(mark2, " BT connect is fault!"));
        EXPECT_EQ(engine.output().find("Orvex_BT_Event_Listen pid:", mark2), std::string::npos);
    }
}

// C5 04 ends a scan at its next poll, and the scan still answers its C5 03.
TEST_F(BtEngine, ScanStoppedEarly) {
    start("scan 10:00:00:00:00:01 0 Speaker\n");
    // The run's scan length: 200 s, far beyond every wait below.
    const uint8_t first = ++serial;
    ASSERT_EQ(exchange(cmd_frame(0, first, 0xC5, 1, 200, 0, 0)),
              std::vector<std::string>{reply_frame(0, first, 0xC5, 1, 200, 0, 0)});
    const uint8_t s1 = ++serial, s2 = ++serial, s3 = ++serial;
    ASSERT_TRUE(ui.send(cmd_frame(0, s1, 0xC5, 3, 0, 0, 0)));
    ASSERT_TRUE(engine.waitFor("[btremote] setBTStartScan"));
    ASSERT_TRUE(ui.send(cmd_frame(0, s2, 0xC5, 4, 0, 0, 0)));
    ASSERT_TRUE(ui.send(cmd_frame(0, s3, 0xF1, 0xB4, 0, 0, 0)));
    const std::string block = block_with_sum(bytes({1, 0, 0x10, 0, 0, 0, 0, 1, 7}) + "Speaker");
    std::vector<std::string> got = collect_until(block);
    ASSERT_EQ(got.size(), 4u);
    // The C5 04 answer and the scan's answer to C5 03 come from two threads.
    std::sort(got.begin(), got.begin() + 2);
    std::vector<std::string> want = {reply_frame(0, s2, 0xC5, 4, 0, 0, 0), reply_frame(0, s1, 0xC5, 3, 0, 0, 0)};
    std::sort(want.begin(), want.end());
    want.push_back(reply_frame(0, s3, 0xF1, 0xB4, 0, 17, 0));
    want.push_back(block);
    EXPECT_EQ(got, want);
}


// D0 08 frames (remote chose an input) until n came (bounded), then any more
// within quietMs.
std::vector<int> remote_ports(QtCmdClient& ui, size_t n, int quietMs = 600) {
    std::vector<int> ports;
    std::string d;
    auto take = [&](const std::string& x) {
        uint8_t f[8];
        if (decode_frame(x, f) && f[2] == 0xD0 && f[3] == 0x08) ports.push_back(f[4]);
    };
    while (ports.size() < n && ui.recv(&d, 10000)) take(d);
    for (const std::string& x : ui.recvUntilQuiet(quietMs, 5000)) take(x);
    return ports;
}

class BtRemoteEngine : public BtEngine {
protected:
    FakeInput remote{root.file("dev/input/event3")};
    void connect(uint8_t last) {
        const uint8_t s = ++serial;
        EXPECT_EQ(exchange(frame_with_block(s, 0xB6, 0, addr_block({0xaa, 0xbb, 0xcc, 0xdd, 0xee, last}))),
                  std::vector<std::string>{reply_frame(0, s, 0xF0, 0xB6, 0, 0, 0)});
    }
    void key(uint16_t code, int32_t value) { remote.send(EV_KEY, code, value); }
};

TEST_F(BtRemoteEngine, KeysStickAndReconnects) {
    remote.plug();
    start();
    connect(1);
    ASSERT_TRUE(waitCount("event3: open, fd = ", 1)) << engine.output();
    EXPECT_TRUE(waitCount("evdev fake fd", 15));  // the LEDs off

    // Buttons act on release; a press gives nothing.
    key(304, 1);
    key(305, 0);
    key(304, 0);
    key(114, 0);
    key(115, 0);
    EXPECT_EQ(remote_ports(ui, 4), (std::vector<int>{1, 0, 3, 2}));

    // The stick steps the camera on preview, and nothing when HDMI 1 is.
    select_preview(2);  // camera "/dev/video20"
    size_t mark = engine.output().size();
    remote.send(EV_REL, REL_X, 28);
    // One pan step right (the step is the camera's range over 100).
    EXPECT_TRUE(seenAfter(mark, sctrl("/dev/video20", V4L2_CID_PAN_ABSOLUTE, 2))) << engine.output().substr(mark);
    select_preview(0);
    std::this_thread::sleep_for(200ms);  // past the stick's gap
    mark = engine.output().size();
    remote.send(EV_REL, REL_X, 28);
    EXPECT_TRUE(seenAfter(mark, "--------right"));
    EXPECT_TRUE(seenAfter(mark, "no camera on preview"));
    EXPECT_TRUE(sctrl_lines(engine.output().substr(mark), "/dev/video20").empty());

    // The device fails while the remote is still reported connected: the
    // listener looks for it again about once a second, not in a loop.
    // Counted over the time the test saw pass (a busy machine only makes
    // the engine slower): about one a second, with room for a late tick.
    const auto perSecondAtMost = [](size_t n, std::chrono::steady_clock::time_point from) {
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
        return n <= (size_t)(1.5 * s) + 2;
    };
    mark = engine.output().size();
    auto t0 = std::chrono::steady_clock::now();
    remote.unplug(false);
    ASSERT_TRUE(seenAfter(mark, "rc = 19, (No such device)"));
    EXPECT_TRUE(waitCount("    name: Magicsee R1 Keyboard",
                          count_of(engine.output().substr(0, mark), "    name: Magicsee R1 Keyboard") + 1, 60s));
    std::this_thread::sleep_for(2s);  // time for a scan in a loop to show
    const size_t scans = count_of(engine.output(), "    name: Magicsee R1 Keyboard", mark);
    EXPECT_TRUE(perSecondAtMost(scans, t0)) << scans << " scans";
    remote.plug();
    key(304, 0);
    EXPECT_EQ(remote_ports(ui, 1), std::vector<int>{0});

    // The node goes away and comes back a few seconds later: the listener
    // looks for it meanwhile instead of ending.
    mark = engine.output().size();
    remote.unplug(true);
    ASSERT_TRUE(seenAfter(mark, "rc = 19, (No such device)"));
    std::this_thread::sleep_for(2500ms);
    remote.plug();
    ASSERT_TRUE(waitCount("event3: open, fd = ", 3)) << engine.output().substr(mark);
    key(305, 0);
    EXPECT_EQ(remote_ports(ui, 1), std::vector<int>{1});
    EXPECT_EQ(count_of(engine.output(), "BT handle event end", mark), 0u);

    // The remote drops: reconnected once a second until it answers.
    script("status 0\nreconnect fail\n");
    mark = engine.output().size();
    t0 = std::chrono::steady_clock::now();
    remote.unplug(false);
    ASSERT_TRUE(seenAfter(mark, "[btremote] ReConnect_BTDev aa:bb:cc:dd:ee:01 -> 0"));
    EXPECT_TRUE(waitCount("ReConnect_BTDev aa:bb:cc:dd:ee:01 -> 0",
                          count_of(engine.output().substr(0, mark), "ReConnect_BTDev aa:bb:cc:dd:ee:01 -> 0") + 2, 60s));
    const size_t tries = count_of(engine.output(), "ReConnect_BTDev aa:bb:cc:dd:ee:01 -> 0", mark);
    EXPECT_TRUE(perSecondAtMost(tries, t0)) << tries << " tries";
    script("");
    ASSERT_TRUE(seenAfter(mark, "[btremote] ReConnect_BTDev aa:bb:cc:dd:ee:01 -> 1"));
    remote.plug();
    ASSERT_TRUE(waitCount("event3: open, fd = ", 4));
    key(305, 0);
    EXPECT_EQ(remote_ports(ui, 1), std::vector<int>{1});

    // Disconnect and connect at once: the old listener ends before the new
    // one starts, so one listener reads the keys.
    mark = engine.output().size();
    const uint8_t s = ++serial, s1 = ++serial;
    ASSERT_TRUE(ui.send(cmd_frame(0, s, 0xC5, 2, 0, 0, 0)));
    EXPECT_EQ(exchange(frame_with_block(s1, 0xB6, 0, addr_block({0xaa, 0xbb, 0xcc, 0xdd, 0xee, 2}))),
              (std::vector<std::string>{reply_frame(0, s, 0xC5, 2, 0, 0, 0), reply_frame(0, s1, 0xF0, 0xB6, 0, 0, 0)}));
    ASSERT_TRUE(seenAfter(mark, "[btremote] setBTConnect aa:bb:cc:dd:ee:02 -> 1"));
    ASSERT_TRUE(waitCount("event3: open, fd = ", 5));
    const std::string out = engine.output();
    EXPECT_EQ(count_of(out, "Orvex_BT_Event_Listen pid:") - count_of(out, "BT handle event end"), 1u) << out;
    key(304, 0);
    key(115, 0);
    EXPECT_EQ(remote_ports(ui, 2, 1000), (std::vector<int>{0, 2}));

    // A disconnect ends the listener.
    mark = engine.output().size();
    const uint8_t s2 = ++serial;
    EXPECT_EQ(exchange(cmd_frame(0, s2, 0xC5, 2, 0, 0, 0)),
              std::vector<std::string>{reply_frame(0, s2, 0xC5, 2, 0, 0, 0)});
    EXPECT_TRUE(seenAfter(mark, "BT handle event end"));
}

// The dongle with camera "/dev/video20" ("OBSBOT Tiny") and "/dev/video30"
// (another card name).
class DongleEngine : public BtEngine {
protected:
    FakeInput dongle{root.file("dev/input/event5")};
    int marks = 0;
    // Sends the keys, then an ignored key, and returns the output up to the
    // ignored key's log line.
    std::string keys(const std::vector<std::pair<uint16_t, int32_t>>& ks) {
        const size_t mark = engine.output().size();
        for (auto& k : ks) dongle.send(EV_KEY, k.first, k.second);
        dongle.send(EV_KEY, KEY_F13, 1);
        ++marks;
        EXPECT_TRUE(waitCount("code 0x00b7; value 0x00000001; ", (size_t)marks));
        std::string out = engine.output();
        return out.substr(mark, out.rfind("code 0x00b7") - mark);
    }
};

TEST_F(DongleEngine, KeysMoveThePreviewCamera) {
    dongle.plug();
    start();
    ASSERT_TRUE(waitCount("event5: open, fd = ", 1)) << engine.output();
    select_preview(2);
    const char* cam = "/dev/video20";
    struct Row {
        std::vector<std::pair<uint16_t, int32_t>> keys;
        std::vector<std::string> sctrl;
    };
    const std::vector<Row> rows = {
        {{{KEY_W, 1}, {KEY_W, 2}, {KEY_W, 0}},
         {sctrl(cam, V4L2_CID_TILT_SPEED, 10), sctrl(cam, V4L2_CID_TILT_SPEED, 0)}},
        {{{KEY_S, 1}, {KEY_S, 0}}, {sctrl(cam, V4L2_CID_TILT_SPEED, -10), sctrl(cam, V4L2_CID_TILT_SPEED, 0)}},
        {{{KEY_A, 1}, {KEY_A, 0}}, {sctrl(cam, V4L2_CID_PAN_SPEED, -10), sctrl(cam, V4L2_CID_PAN_SPEED, 0)}},
        {{{KEY_D, 1}, {KEY_D, 0}}, {sctrl(cam, V4L2_CID_PAN_SPEED, 10), sctrl(cam, V4L2_CID_PAN_SPEED, 0)}},
        {{{KEY_I, 1}, {KEY_I, 0}},
         {sctrl(cam, V4L2_CID_ZOOM_CONTINUOUS, 10), sctrl(cam, V4L2_CID_ZOOM_CONTINUOUS, 0)}},
        {{{KEY_O, 1}, {KEY_O, 0}},
         {sctrl(cam, V4L2_CID_ZOOM_CONTINUOUS, -10), sctrl(cam, V4L2_CID_ZOOM_CONTINUOUS, 0)}},
        {{{KEY_R, 1}, {KEY_R, 0}},
         {sctrl(cam, V4L2_CID_PAN_ABSOLUTE, 0), sctrl(cam, V4L2_CID_TILT_ABSOLUTE, 0),
          sctrl(cam, V4L2_CID_ZOOM_ABSOLUTE, 100)}},
        // Overlapping keys: A's release stops the pan and clears the one
        // move flag, so W's release sends nothing and the tilt goes on.
        {{{KEY_W, 1}, {KEY_A, 1}, {KEY_A, 0}, {KEY_W, 0}},
         {sctrl(cam, V4L2_CID_TILT_SPEED, 10), sctrl(cam, V4L2_CID_PAN_SPEED, 0)}},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_EQ(sctrl_lines(keys(rows[i].keys), cam), rows[i].sctrl);
    }

    // Sleep, then wake: the camera's sleep and wake payloads, and the
    // woken input re-opens.
    std::string out = keys({{KEY_L, 1}, {KEY_L, 0}});
    EXPECT_NE(out.find("uvc camera /dev/video20 SET_CUR unit 4 selector 2 aa 00 0e 12 33 00 f4"), std::string::npos)
        << out;
    size_t mark = engine.output().size();
    out = keys({{KEY_L, 1}});
    EXPECT_NE(out.find("uvc camera /dev/video20 SET_CUR unit 4 selector 2 aa 00 0e 12 00 33 34"), std::string::npos)
        << out;
    EXPECT_TRUE(seenAfter(mark, "enter hotCloseInput"));
    // Tracking on the camera that has it.
    out = keys({{KEY_T, 1}});
    EXPECT_NE(out.find("uvc camera /dev/video20 SET_CUR unit 4 selector 3 01"), std::string::npos) << out;

    // Another card name: T and L do nothing; movement keys still move it.
    select_preview(3);  // camera "/dev/video30"
    out = keys({{KEY_T, 1}, {KEY_L, 1}, {KEY_D, 1}, {KEY_D, 0}});
    EXPECT_EQ(out.find("SET_CUR"), std::string::npos) << out;
    EXPECT_EQ(sctrl_lines(out, "/dev/video30"),
              (std::vector<std::string>{sctrl("/dev/video30", V4L2_CID_PAN_SPEED, 10),
                                        sctrl("/dev/video30", V4L2_CID_PAN_SPEED, 0)}));

    // HDMI 1 on preview: keys are logged only.
    select_preview(0);
    out = keys({{KEY_W, 1}, {KEY_W, 0}, {KEY_L, 1}});
    EXPECT_EQ(out.find("uvc camera"), std::string::npos) << out;
    EXPECT_NE(out.find("code 0x0011; value 0x00000001; "), std::string::npos);

    // Unplugged: the read failure is logged; plugged in again, it is found
    // and works.
    select_preview(2);
    mark = engine.output().size();
    dongle.unplug(true);
    ASSERT_TRUE(seenAfter(mark, "rc = 19, (No such device)"));
    dongle.plug();
    ASSERT_TRUE(waitCount("event5: open, fd = ", 2, 10s));
    EXPECT_EQ(sctrl_lines(keys({{KEY_D, 1}, {KEY_D, 0}}), cam),
              (std::vector<std::string>{sctrl(cam, V4L2_CID_PAN_SPEED, 10), sctrl(cam, V4L2_CID_PAN_SPEED, 0)}));
}

}  // namespace
