// In-process: the identity store's parser and record bytes, the battery
// table, HDMI timing messages below the netlink socket and the HDMI re-probe.
// Notifications are read as the UI would, from the command link's UDP port.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CsiMipi.h"
#include "DeviceMonitors.h"
#include "Globals.h"
#include "MediaState.h"
#include "PraseCmdInfo.h"
#include "QtCmdClient.h"
#include "QtCmdLink.h"
#include "QtNotify.h"
#include "StartupCalls.h"
#include "VendorStorage.h"

using testsupport::QtCmdClient;
using testsupport::reply_frame;

namespace {

// ---- identity store ----

struct ParseRow {
    const char* text;
    int rc;
    uint16_t id;               // item written (0: none)
    std::vector<uint8_t> data;  // its stored bytes
};

std::vector<uint8_t> bytes(const char* s) { return std::vector<uint8_t>(s, s + strlen(s)); }

TEST(VendorStorage, NameAndValueParser) {
    FakeVendorStorage fake;
    VendorStorageDevice* saved = g_vendor_storage;
    g_vendor_storage = &fake;
    const ParseRow rows[] = {
        {"VENDOR_SN_ID ABCDEFGHIJ0123456789", 0, 1, bytes("ABCDEFGHIJ0123456789")},
        {"   VENDOR_SN_ID   ABCDEFGHIJ0123456789   ", 0, 1, bytes("ABCDEFGHIJ0123456789")},
        {"VENDOR_SN_ID_EXTRA ABCDEFGHIJ0123456789", 0, 1, bytes("ABCDEFGHIJ0123456789")},  // name as a prefix
        {"VENDOR_SN_ID ABCDEFGHIJ012345678", -1, 0, {}},    // 19 characters
        {"VENDOR_SN_ID ABCDEFGHIJ 123456789", -1, 0, {}},   // space inside the value
        {"VENDOR_SN_ID", -1, 0, {}},                        // no value
        {"VENDOR_SN_ID    ", -1, 0, {}},                    // only spaces after the name
        {"     ", -1, 0, {}},
        {"VENDOR_SN ABCDEFGHIJ0123456789", -1, 0, {}},      // unknown name
        {"VENDOR_IMEI_ID 12345678901234", 0, 5, bytes("12345678901234")},
        {"VENDOR_IMEI_ID 1234567890123", -1, 0, {}},
        {"VENDOR_LAN_MAC_ID a0B1c2D3e4F5", 0, 3, {0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5}},
        {"VENDOR_WIFI_MAC_ID 00112233445g", -1, 0, {}},     // not hex
        {"VENDOR_BT_MAC_ID 0011223344", -1, 0, {}},         // 10 digits
        {"VENDOR_BT_MAC_ID 001122334455", 0, 4, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
    };
    for (const ParseRow& r : rows) {
        SCOPED_TRACE(r.text);
        FakeVendorStorage f;
        g_vendor_storage = &f;
        std::string text = r.text;
        EXPECT_EQ(vendor_storage_write_from_cmd(&text[0]), r.rc);
        std::vector<VendorReq> reqs = f.requests();
        if (r.id == 0) {
            EXPECT_TRUE(reqs.empty());
            continue;
        }
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].tag, VENDOR_REQ_TAG);
        EXPECT_EQ(reqs[0].id, r.id);
        EXPECT_EQ(reqs[0].len, r.data.size());
        EXPECT_EQ(f.item(r.id), r.data);
    }
    g_vendor_storage = saved;
}

// A driver that reports more than it may: the client copies no more than the
// record's data and the caller's buffer.
class OverlongDriver : public VendorStorageDevice {
public:
    int open(const std::string&) override { return 5; }
    int request(int, unsigned long code, uint8_t rec[VENDOR_REQ_SIZE]) override {
        asked = vendor_req_decode(rec);
        askedCode = code;
        memset(rec + VENDOR_REQ_OFF_DATA, 'x', VENDOR_REQ_DATA_MAX);
        rec[VENDOR_REQ_OFF_LEN] = 0xff;
        rec[VENDOR_REQ_OFF_LEN + 1] = 0x0f;
        return 0;
    }
    void close(int) override {}
    VendorReq asked{};
    unsigned long askedCode = 0;
};

TEST(VendorStorage, ReadRequestAndBounds) {
    OverlongDriver d;
    VendorStorageDevice* saved = g_vendor_storage;
    g_vendor_storage = &d;
    uint8_t out[24];
    memset(out, 0, sizeof out);
    ASSERT_EQ(vendor_storage_read(VENDOR_SN_ID, out, 20), 0);
    EXPECT_EQ(d.askedCode, VENDOR_READ_IO);
    EXPECT_EQ(d.asked.tag, VENDOR_REQ_TAG);
    EXPECT_EQ(d.asked.id, 1);
    EXPECT_EQ(d.asked.len, 50);
    EXPECT_EQ(std::string((char*)out, 20), std::string(20, 'x'));
    EXPECT_EQ(out[20], 0);  // nothing past the caller's size
    EXPECT_EQ(vendor_storage_read(VENDOR_SN_ID, nullptr, 20), -1);
    g_vendor_storage = saved;

    FakeVendorStorage f;
    g_vendor_storage = &f;
    EXPECT_EQ(vendor_storage_read(VENDOR_SN_ID, out, 20), -1);  // never written
    g_vendor_storage = saved;
}

std::string file_text(const std::string& path) {
    FILE* f = fopen(path.c_str(), "rb");
    std::string out;
    char buf[256];
    size_t n;
    while (f && (n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    if (f) fclose(f);
    return out;
}

// The stand-in's file is replaced whole: a reader (or a kill) in the middle
// of a write sees the old store or the new one, never an emptied one, and a
// link planted at the temporary name is not written through.
TEST(VendorStorage, StandInFileIsReplacedWholeNotThroughALink) {
    char dir[] = "/tmp/vendorXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/vendor", victim = std::string(dir) + "/victim";
    VendorStorageDevice* saved = g_vendor_storage;
    {
        FakeVendorStorage f(file);
        g_vendor_storage = &f;
        char first[] = "VENDOR_SN_ID AAAAAAAAAA0123456789";
        ASSERT_EQ(vendor_storage_write_from_cmd(first), 0);
        const std::string before = file_text(file);
        FILE* reader = fopen(file.c_str(), "rb");
        ASSERT_NE(reader, nullptr);
        FILE* v = fopen(victim.c_str(), "wb");
        fputs("keep", v);
        fclose(v);
        ASSERT_EQ(symlink(victim.c_str(), (file + ".tmp").c_str()), 0);

        char second[] = "VENDOR_SN_ID BBBBBBBBBB0123456789";
        EXPECT_EQ(vendor_storage_write_from_cmd(second), 0);
        char buf[256] = {0};
        size_t n = fread(buf, 1, sizeof buf - 1, reader);
        fclose(reader);
        EXPECT_EQ(std::string(buf, n), before) << "the open store was rewritten in place";
    }
    g_vendor_storage = saved;
    EXPECT_EQ(file_text(victim), "keep");
    FakeVendorStorage restarted(file);
    EXPECT_EQ(restarted.item(VENDOR_SN_ID), bytes("BBBBBBBBBB0123456789"));
    for (const std::string& p : {file, victim, file + ".tmp"}) unlink(p.c_str());
    rmdir(dir);
}

TEST(DeviceFacts, BatteryLevels) {
    const std::pair<long, uint8_t> rows[] = {{0, 0},    {999, 0},  {1000, 1}, {1266, 1}, {1267, 2},
                                             {1332, 2}, {1333, 3}, {1408, 3}, {1409, 4}, {1484, 4},
                                             {1485, 5}, {4000, 5}};
    for (auto& r : rows) EXPECT_EQ(battery_level(r.first), r.second) << r.first;
}

// ---- notifications through the command link ----

std::atomic<uint8_t> g_stop{0};
std::thread g_recv;

class DeviceLink : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_recv = std::thread([] { qt_cmd_receive_loop(&g_stop); });
        ui = new QtCmdClient();
        ASSERT_TRUE(ui->open());
        // Any frame makes this client the peer of the notifications.
        for (int i = 0; i < 200; ++i) {
            ui->send(testsupport::cmd_frame(0, 1, 0x55, 0, 0, 0, 0));
            sockaddr_in peer;
            if (qt_cmd_get_peer(&peer)) break;
            usleep(10 * 1000);
        }
        ui->recvUntilQuiet(300, 5000);
    }
    static void TearDownTestSuite() {
        g_stop = 1;
        g_recv.join();
        delete ui;
    }
    // Notifications sent before a sentinel frame (one sender keeps its order).
    static std::vector<std::string> sent() {
        Send_FileDec_Close();
        const std::string sentinel = reply_frame(0, 0, 0xC2, 0x04, 0, 0, 0);
        std::vector<std::string> got;
        std::string d;
        while (ui->recv(&d, 5000)) {
            if (d == sentinel) return got;
            got.push_back(d);
        }
        ADD_FAILURE() << "sentinel never came";
        return got;
    }
    static QtCmdClient* ui;
};
QtCmdClient* DeviceLink::ui = nullptr;

// Feeds messages to a timing thread below its socket, one at a time: feed()
// returns once the thread has handled the message and asks for the next.
struct NlFeed {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::pair<std::vector<uint8_t>, uint32_t>> q;
    int taken = 0, waiting = 0;
    bool closed = false;
} g_feed;

ssize_t fake_recv(int, void* buf, size_t len, uint32_t* port) {
    std::unique_lock<std::mutex> l(g_feed.m);
    ++g_feed.waiting;
    g_feed.cv.notify_all();
    g_feed.cv.wait(l, [] { return !g_feed.q.empty() || g_feed.closed; });
    --g_feed.waiting;
    if (g_feed.q.empty()) return -1;
    auto msg = g_feed.q.front();
    g_feed.q.pop_front();
    ++g_feed.taken;
    size_t n = msg.first.size() < len ? msg.first.size() : len;
    memcpy(buf, msg.first.data(), n);
    *port = msg.second;
    return (ssize_t)n;
}

void feed(std::vector<uint8_t> msg, uint32_t port) {
    std::unique_lock<std::mutex> l(g_feed.m);
    int want = g_feed.taken + 1;
    g_feed.q.emplace_back(std::move(msg), port);
    g_feed.cv.notify_all();
    // Handled: taken, and the thread is back in receive.
    ASSERT_TRUE(g_feed.cv.wait_for(l, std::chrono::seconds(10),
                                   [&] { return g_feed.taken >= want && g_feed.waiting > 0; }));
}

std::vector<uint8_t> timing_msg(uint32_t w, uint32_t h, uint32_t pclk, uint32_t ht, uint32_t vt, size_t len = 36) {
    std::vector<uint8_t> m(len > 36 ? len : 36, 0);
    uint32_t f[5] = {w, h, pclk, ht, vt};
    m[0] = (uint8_t)len;
    for (int i = 0; i < 5; ++i)
        for (int b = 0; b < 4; ++b) m[16 + 4 * i + b] = (uint8_t)(f[i] >> (8 * b));
    m.resize(len);
    return m;
}

TEST_F(DeviceLink, HdmiTimingMessages) {
    g_nl_recv_fn = fake_recv;
    std::atomic<uint8_t> stop{0};
    hdmi_input_status[0] = 1;
    std::thread t([&] { hdmi_timing_loop(HDMI_LINK_1, &stop); });
    const std::string changed = reply_frame(0, 0, 0xD0, 0x02, 0x01, 0, 0);
    struct Row {
        const char* what;
        std::vector<uint8_t> msg;
        uint32_t port;
        uint32_t w, rate;  // current timing after it
        bool notify;
    } rows[] = {
        {"start 1080p60", timing_msg(1920, 1080, 148500, 2200, 1125), 0, 1920, 60, true},
        {"same again", timing_msg(1920, 1080, 148500, 2200, 1125), 0, 1920, 60, false},
        {"720p60", timing_msg(1280, 720, 74250, 1650, 750), 0, 1280, 60, true},
        {"width 199", timing_msg(199, 720, 74250, 1650, 750), 0, 1280, 60, false},
        {"from a user process", timing_msg(1920, 1080, 148500, 2200, 1125), 4321, 1280, 60, false},
        {"short", timing_msg(1920, 1080, 148500, 2200, 1125, 35), 0, 1280, 60, false},
        {"1080p30", timing_msg(1920, 1080, 74250, 2200, 1125), 0, 1920, 30, true},
        {"htotal 0", timing_msg(1920, 1080, 74250, 0, 1125), 0, 1920, 0, true},
        {"long message", timing_msg(1920, 1080, 148500, 2200, 1125, 528), 0, 1920, 60, true},
    };
    for (Row& r : rows) {
        SCOPED_TRACE(r.what);
        feed(r.msg, r.port);
        EXPECT_EQ(hdmi_cur_width[0].load(), r.w);
        EXPECT_EQ(hdmi_cur_frq[0].load(), r.rate);
        std::vector<std::string> got = sent();
        EXPECT_EQ(got, r.notify ? std::vector<std::string>{changed} : std::vector<std::string>{});
    }
    // The rate F1/B3 reports comes from these words.
    uint8_t rec[6];
    uint32_t len = 0;
    ASSERT_EQ(get_info_str_hdmi("/dev/orvex", rec, &len, nullptr), 0);
    EXPECT_EQ(rec[5], 60);
    stop = 1;
    {
        std::lock_guard<std::mutex> l(g_feed.m);
        g_feed.closed = true;
        g_feed.cv.notify_all();
    }
    t.join();
}

TEST_F(DeviceLink, HdmiReprobe) {
    g_hdmi_reading_gap_ms = 5;
    hdmi_input_status[0] = hdmi_input_status[1] = 1;
    MediaState* ms[2];
    for (int i = 0; i < 2; ++i) {
        ms[i] = new MediaState(nullptr, &cmdInfo.devInfos[2 + i], INPUT_DEVICE_NDI);
        ms[i]->noSignal = 1;
        hdmi_cur_width[i] = 1920;
        hdmi_cur_height[i] = 1080;
        hdmi_cur_frq[i] = 60;
    }
    media_2 = ms[0];
    media_3 = ms[1];
    DeviceMonitorState st;
    st.camPresent[0] = st.camPresent[1] = 0;  // no camera nodes here: no camera messages
    hdmi_uvc_reprobe(st);
    EXPECT_STREQ(cmdInfo.devInfos[2].format, "rawvideo");
    EXPECT_STREQ(cmdInfo.devInfos[2].size, "1920x1080");
    EXPECT_STREQ(cmdInfo.devInfos[2].fps, "30");
    EXPECT_STREQ(cmdInfo.devInfos[3].fps, "60");
    EXPECT_EQ(ms[0]->reopenRequest.load(), 1u);
    EXPECT_EQ(ms[1]->reopenRequest.load(), 1u);
    EXPECT_EQ(sent(), (std::vector<std::string>{reply_frame(0, 0, 0xD0, 0x01, 0x02, 0x00, 0),
                                               reply_frame(0, 0, 0xD0, 0x01, 0x02, 0x01, 0)}));
    // Signal lost and back: probed and re-opened again, announced only once.
    ms[0]->reopenRequest = 0;
    hdmi_uvc_reprobe(st);  // still noSignal: probes again
    EXPECT_EQ(ms[0]->reopenRequest.load(), 1u);
    EXPECT_TRUE(sent().empty());
    // A signal that stays: no probe, nothing re-opened.
    ms[0]->noSignal = 0;
    ms[0]->reopenRequest = 0;
    hdmi_uvc_reprobe(st);
    EXPECT_EQ(ms[0]->reopenRequest.load(), 0u);

    // No valid timing: the readings fail and the record stays.
    ms[0]->noSignal = 1;
    hdmi_cur_frq[0] = 0;
    strcpy(cmdInfo.devInfos[2].fps, "keep");
    hdmi_uvc_reprobe(st);
    EXPECT_STREQ(cmdInfo.devInfos[2].fps, "keep");
    media_2 = media_3 = nullptr;
    delete ms[0];
    delete ms[1];
}

TEST(HdmiStartFormat, UnstableReadingsKeepTheRecord) {
    g_hdmi_reading_gap_ms = 20;
    hdmi_input_status[0] = hdmi_input_status[1] = 1;
    for (int i = 0; i < 2; ++i) {
        hdmi_cur_width[i] = 1280;
        hdmi_cur_height[i] = 720;
        hdmi_cur_frq[i] = 50;
        strcpy(cmdInfo.devInfos[2 + i].size, "keep");
    }
    // HDMI 1's width changes all the time; HDMI 2 stays.
    std::atomic<bool> run{true};
    std::thread shaker([&] {
        for (uint32_t w = 1000; run; ++w) {
            hdmi_cur_width[0] = w;
            usleep(1000);
        }
    });
    init_hdmi_input_format();
    run = false;
    shaker.join();
    EXPECT_STREQ(cmdInfo.devInfos[2].size, "keep");
    EXPECT_STREQ(cmdInfo.devInfos[3].size, "1280x720");
    EXPECT_STREQ(cmdInfo.devInfos[3].fps, "50");
}

}  // namespace
