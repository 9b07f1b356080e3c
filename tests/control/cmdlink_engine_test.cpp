// The engine process under a temporary device root, driven over
// 127.0.0.1:5560 by a UDP client that plays a table of cases: datagrams
// sent, then the datagrams expected back, in order.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "EngineProcess.h"
#include "EngineSettings.h"
#include "QtCmdClient.h"

using namespace testsupport;

namespace {
const std::string kHello = "<F0000d00c010000dd>";  // D0 0C 01

std::string nack(uint8_t serial, uint8_t command) { return reply_frame(0, serial, command, 0xff, 0xff, 0xff, 0xff); }
std::string ident(uint8_t address, uint8_t serial) { return reply_frame(address, serial, 0x68, 0x01, 0x21, 0x00, 0x01); }

bool udp_port_bound(unsigned port) {
    std::ifstream f("/proc/net/udp");
    std::string line;
    char needle[16];
    snprintf(needle, sizeof needle, ":%04X ", port);
    while (std::getline(f, line))
        if (line.find(needle) != std::string::npos) return true;
    return false;
}

struct Case {
    const char* name;
    std::vector<std::string> send;    // one datagram each, 60 ms apart
    std::vector<std::string> expect;  // in order; then nothing more
};

class EngineCmdLink : public ::testing::Test {
protected:
    void SetUp() override {
        testsupport::steady_device_files(root);
        ASSERT_TRUE(engine.start(ENGINE_BINARY, root.path()));
        for (int i = 0; i < 3000 && !udp_port_bound(5560); ++i) usleep(20 * 1000);
        ASSERT_TRUE(udp_port_bound(5560)) << engine.output();
        ASSERT_TRUE(ui.open());
    }

    void play(const Case& c, int firstReplyMs = 5000) {
        for (size_t i = 0; i < c.send.size(); ++i) {
            if (i) usleep(60 * 1000);
            ASSERT_TRUE(ui.send(c.send[i]));
        }
        std::vector<std::string> got;
        std::string d;
        while (got.size() < c.expect.size() && ui.recv(&d, got.empty() ? firstReplyMs : 3000)) got.push_back(d);
        // Anything after the expected datagrams is a fault of this case.
        while (ui.recv(&d, 400)) got.push_back(d);
        std::vector<std::string> shown;
        for (auto& g : got) shown.push_back(describe_datagram(g));
        std::vector<std::string> wanted;
        for (auto& e : c.expect) wanted.push_back(describe_datagram(e));
        EXPECT_EQ(shown, wanted) << c.name;
    }

    // The first command: the first-datagram notice "NDI output off", the
    // reply once start-up has finished, then the hardware type after the
    // first command. Start-up announces the hardware type too, which reaches
    // a UI that was already there before the reply.
    void connect() {
        ASSERT_TRUE(ui.send(cmd_frame(0, 1, 0x55, 0, 0, 0, 0)));
        std::vector<std::string> got;
        std::string d;
        while (got.size() < 4 && ui.recv(&d, 60000)) {
            got.push_back(d);
            if (d == kHello && got.size() >= 3 && got[got.size() - 2] == nack(1, 0x55)) break;
        }
        while (ui.recv(&d, 400)) got.push_back(d);
        const std::vector<std::string> plain = {reply_frame(0, 0, 0xD0, 0x09, 0x01, 0, 0), nack(1, 0x55), kHello};
        const std::vector<std::string> early = {plain[0], kHello, plain[1], plain[2]};
        EXPECT_TRUE(got == plain || got == early) << ::testing::PrintToString(got);
    }

    TempDir root;
    EngineProcess engine;
    QtCmdClient ui;
};
}  // namespace

TEST_F(EngineCmdLink, CaseTable) {
    connect();

    const std::string blk7 = block_with_sum(std::string("\x01\x00\x80\x07\x38\x04\x1e", 7));
    const std::string bigPayload(4095, 'u');
    const std::string bigBlk = block_with_sum(bigPayload);
    const std::string smuggled = cmd_frame(0, 0x14, 0x55, 0, 0, 0, 0);

    const Case cases[] = {
        {"second command: no second hardware type", {cmd_frame(0, 2, 0x55, 0, 0, 0, 0)}, {nack(2, 0x55)}},
        {"unknown commands",
         {cmd_frame(0, 3, 0x00, 0, 0, 0, 0), cmd_frame(0, 4, 0x7f, 1, 2, 3, 4), cmd_frame(0, 5, 0xff, 0, 0, 0, 0)},
         {nack(3, 0x00), nack(4, 0x7f), nack(5, 0xff)}},
        {"bad checksum: NACK, not executed", {"<T0001680100000000>"}, {"<F000168ffffffff65>"}},
        {"good checksum: executed", {"<T000168010000006a>"}, {ident(0, 1)}},
        {"upper-case digits, lower-case reply", {"<T000168010000006A>"}, {ident(0, 1)}},
        {"0x68 unknown sub-code", {cmd_frame(0, 6, 0x68, 0xfe, 0, 0, 0)}, {nack(6, 0x68)}},
        {"ignored commands",
         {cmd_frame(0, 7, 0x69, 0, 0, 0, 0), cmd_frame(0, 7, 0xC0, 1, 0, 0, 0), cmd_frame(0, 7, 0xC4, 0, 0, 0, 0),
          cmd_frame(0, 7, 0xD0, 0x05, 0, 0, 0), cmd_frame(0, 7, 0xF1, 0x50, 0, 0, 0)},
         {}},
        {"F0 unknown sub-code: block read, then NACK",
         {cmd_frame(0, 8, 0xF0, 0x50, 0, 20, 0) + block_with_sum(smuggled)},
         {nack(8, 0xF0)}},
        {"hardware type query", {cmd_frame(0, 9, 0xD0, 0x0C, 0, 0, 0)}, {kHello}},
        {"RTMP channel status, all down", {cmd_frame(0, 10, 0x68, 0xB5, 0x33, 0x07, 0x09)},
         {reply_frame(0, 10, 0x68, 0xB5, 0x00, 0x07, 0x09)}},
        {"frame over three datagrams", {"<T000b68", "0100000", "074>"}, {ident(0, 0x0b)}},
        {"two frames in one datagram",
         {cmd_frame(0, 0x0c, 0x55, 0, 0, 0, 0) + cmd_frame(0, 0x0d, 0x68, 0x01, 0, 0, 0)},
         {nack(0x0c, 0x55), ident(0, 0x0d)}},
        {"<T<T then a whole frame", {"<T<T" + cmd_frame(0, 0x0e, 0x68, 0x01, 0, 0, 0).substr(2)}, {ident(0, 0x0e)}},
        {"non-hex digit counts as 0", {"<T0g0f680100000078>"}, {ident(0, 0x0f)}},
        {"trailer ]: one NACK", {"<T0010680100000079]"}, {nack(0x10, 0x68)}},
        {"F0 empty block: NACK at once", {cmd_frame(0, 0x11, 0xF0, 0xB3, 7, 1, 0)}, {nack(0x11, 0xF0)}},
        {"F0 block too long: NACK at once", {cmd_frame(0, 0x12, 0xF0, 0xB3, 7, 0x01, 0x10)}, {nack(0x12, 0xF0)}},
        {"F0 block over three datagrams",
         {cmd_frame(0, 0x13, 0xF0, 0xB3, 7, 8, 0) + blk7.substr(0, 2), blk7.substr(2, 3), blk7.substr(5)},
         {reply_frame(0, 0x13, 0xF0, 0xB3, 7, 8, 0)}},
        {"F0 block with a wrong sum", {cmd_frame(0, 0x15, 0xF0, 0xB3, 7, 8, 0) + blk7.substr(0, 7) + std::string(1, '\0')},
         {nack(0x15, 0xF0)}},
        {"largest block in the frame's datagram",
         {cmd_frame(0, 0x16, 0xF0, 0xB3, 7, 0x00, 0x10) + bigBlk},
         {reply_frame(0, 0x16, 0xF0, 0xB3, 7, 0x00, 0x10)}},
        {"0x78 unknown sub-code", {cmd_frame(0, 0x17, 0x78, 7, 0, 0, 0)}, {nack(0x17, 0x78)}},
        {"0x8E unknown half", {cmd_frame(0, 0x18, 0x8E, 0x22, 0, 0, 0)}, {nack(0x18, 0x8E)}},
        // No relay daemon here: the read fails at once and the level is 0.
        {"battery poll", {cmd_frame(0, 0x19, 0x68, 0xB0, 1, 0, 0)}, {reply_frame(0, 0x19, 0x68, 0xB0, 1, 0, 0)}},
        {"empty datagram", {""}, {}},
    };
    for (const Case& c : cases) play(c);

    std::string out = engine.output();
    EXPECT_NE(out.find("-----------------command:0x55"), std::string::npos);
    EXPECT_EQ(out.find("-----------------data1:0xb0"), std::string::npos) << "battery poll logged";
    EXPECT_NE(out.find("checksum=106"), std::string::npos);
    EXPECT_NE(out.find("receive f0 out time!"), std::string::npos);
}

// One bad frame sent over and over (a sender stuck in a loop): every copy
// is answered, but the log counts the repeated lines rather than writing
// two lines for each copy without limit.
TEST_F(EngineCmdLink, RepeatedBadFramesAreCountedInTheLog) {
    connect();
    const std::string bad = "<T0002680100000000>";  // checksum wrong
    const int kDatagrams = 25, kPerDatagram = 20;
    std::string burst;
    for (int i = 0; i < kPerDatagram; ++i) burst += bad;
    int nacks = 0;
    std::string d;
    for (int i = 0; i < kDatagrams; ++i) {
        ASSERT_TRUE(ui.send(burst));
        // Paced by the answers, so the receive ring never overflows.
        for (int k = 0; k < kPerDatagram && ui.recv(&d, 5000); ++k) nacks += d == nack(2, 0x68);
    }
    EXPECT_EQ(nacks, kDatagrams * kPerDatagram);
    // A different line ends the run and writes its count.
    play({"next frame is handled", {cmd_frame(0, 3, 0x68, 0x01, 0, 0, 0)}, {ident(0, 3)}});
    ASSERT_TRUE(engine.waitFor(" messages repeated ", std::chrono::seconds(30))) << engine.output();
    std::string out = engine.output();
    size_t lines = 0;
    for (size_t at = out.find("checksum=107"); at != std::string::npos; at = out.find("checksum=107", at + 1)) ++lines;
    EXPECT_GE(lines, 1u);
    EXPECT_LT(lines, 100u) << "of " << kDatagrams * kPerDatagram;
}

// Bad frames that all differ (a peer sending garbage): every one is
// answered, but one kind of fault writes at most 20 lines a second, and the
// rest are counted, so the log grows by a bounded amount however fast they
// come.
TEST_F(EngineCmdLink, VariedBadFramesWriteABoundedLog) {
    connect();
    const int kFrames = 6000, kPerDatagram = 20;
    size_t mark = engine.output().size();
    auto t0 = std::chrono::steady_clock::now();
    int nacks = 0;
    std::string d;
    for (int i = 0; i < kFrames; i += kPerDatagram) {
        std::string burst;
        for (int k = i; k < i + kPerDatagram; ++k) {
            uint8_t b[8] = {(uint8_t)(k >> 8), (uint8_t)k, 0x68, (uint8_t)(k % 7), 0, 0, 0, 0};
            unsigned sum = 0;
            for (int j = 0; j < 7; ++j) sum += b[j];
            b[7] = (uint8_t)(sum + 1);  // wrong
            burst += cmd_frame(b, 'T', false);
        }
        ASSERT_TRUE(ui.send(burst));
        // Paced by the answers, so the receive ring never overflows.
        for (int k = 0; k < kPerDatagram && ui.recv(&d, 5000); ++k) nacks += d.find("ffffffff") != std::string::npos;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(nacks, kFrames);
    // Each bad frame makes two lines: its checksum and its NACK.
    auto tally = [&](long* written, long* counted) {
        std::string out = engine.output().substr(mark);
        *written = 0;
        *counted = 0;
        for (size_t at = 0; at < out.size();) {
            size_t end = std::min(out.size(), out.find('\n', at));
            std::string line = out.substr(at, end - at);
            at = end + 1;
            if (line.find("checksum=") != std::string::npos ||
                (line.find("command_str=<F") != std::string::npos && line.find("68ffffffff") != std::string::npos))
                ++*written;
            size_t n = line.find(" log lines of bad command frames not written");
            if (n != std::string::npos) {
                size_t from = line.rfind(' ', n - 1);
                *counted += std::atol(line.c_str() + (from == std::string::npos ? 0 : from + 1));
            }
        }
    };
    long written = 0, counted = 0;
    for (int tries = 0; tries < 100 && written + counted < 2L * kFrames; ++tries) {
        usleep(100 * 1000);
        tally(&written, &counted);
    }
    EXPECT_EQ(written + counted, 2L * kFrames) << "every line written or counted";
    EXPECT_LE(written, 20 * ((long)seconds + 2)) << "in " << seconds << " s";
    // The peer's next good command is handled and logged as ever.
    play({"next frame is handled", {cmd_frame(0, 3, 0x68, 0x01, 0, 0, 0)}, {ident(0, 3)}});
}

TEST_F(EngineCmdLink, ForeignSenderIsRefused) {
    connect();
    // Only inside the test's own namespace: never touch the host's loopback.
    if (!getenv("NSWRAP_INSIDE") || system("ip addr add 10.9.9.2/32 dev lo 2>/dev/null") != 0) GTEST_SKIP() << "cannot add an address";
    QtCmdClient foreign;
    ASSERT_TRUE(foreign.open("10.9.9.2", 5560, "10.9.9.2"));
    ASSERT_TRUE(foreign.send(cmd_frame(0, 2, 0x68, 0x01, 0, 0, 0)));
    std::string d;
    EXPECT_FALSE(foreign.recv(&d, 500)) << describe_datagram(d);
    EXPECT_FALSE(ui.recv(&d, 100)) << describe_datagram(d);
    EXPECT_TRUE(engine.waitFor("command from 10.9.9.2:", std::chrono::seconds(5)));
    // The UI still gets its replies.
    play({"still the peer", {cmd_frame(0, 3, 0x68, 0x01, 0, 0, 0)}, {ident(0, 3)}});
}

// A block that never completes ends with the command's budget: NACK in time
// for the UI's 6 s, and the dispatcher names the slow command and its time.
TEST_F(EngineCmdLink, BlockThatNeverCompletesTimesOut) {
    connect();
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(ui.send(cmd_frame(0, 2, 0xF0, 0xB3, 7, 100, 0) + "0123456789"));
    // A frame sent meanwhile is not handled: its bytes are taken as block.
    sleep(1);
    ASSERT_TRUE(ui.send(cmd_frame(0, 3, 0x55, 0, 0, 0, 0)));
    std::string d;
    ASSERT_TRUE(ui.recv(&d, 90000));
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(d, nack(2, 0xF0));
    EXPECT_GT(s, 4.5) << "not before the budget";
    EXPECT_TRUE(engine.waitFor("receive f0 out time!"));
    ASSERT_TRUE(engine.waitFor("slow command 0xf0/0xb3: ")) << engine.output();
    std::string out = engine.output();
    size_t at = out.find("slow command 0xf0/0xb3: ") + strlen("slow command 0xf0/0xb3: ");
    long ms = strtol(out.c_str() + at, nullptr, 10);
    // The engine's own measure of its handling: all its waits end with the
    // budget, so the answer leaves before the UI stops waiting.
    EXPECT_GE(ms, 4900);
    EXPECT_LT(ms, 6000);
    EXPECT_EQ(out.compare(at + std::to_string(ms).size(), 5, " ms\r\n"), 0) << out.substr(at, 20);
    play({"next frame is handled", {cmd_frame(0, 4, 0x55, 0, 0, 0, 0)}, {nack(4, 0x55)}});
}
