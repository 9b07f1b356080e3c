// The UDP transport against fake peers on 127.0.0.1:1000 and :1001, in the
// test's own network namespace: what goes on the wire, whose datagrams are
// read, block reassembly, the Q7 port switch and the order of replies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CmdLinkTestUtil.h"
#include "QtCmdClient.h"
#include "core_udp.h"

using namespace cmdlinktest;
using testsupport::cmd_frame;
using testsupport::reply_frame;

namespace {

// Eight zero bytes in hex, checksum included. Sent after a header of length 0, it completes the
// empty block.
const std::string kZeroFrame = "<F0000000000000000>";

model_Protocoldata command(int cmd, int dat1, qint32 marker = -1) {
    model_Protocoldata r;
    r.CMD = quint8(cmd);
    r.DAT1 = quint8(dat1);
    r.portMarker = marker;
    return r;
}

// The block length is split low byte first over DAT3 and DAT4: 0x8000 travels as 0x00 and 0x80.
std::string header(int dat1, int length) { return reply_frame(0, 0, 0xF1, dat1, 0, length & 0xFF, length >> 8); }

// The letters start again after 26, so up to that length each position has its own letter and a
// lost or swapped chunk shows: bytes(20) runs from a to t.
std::string bytes(int n, char first = 'a') {
    std::string s;
    for (int i = 0; i < n; ++i) s += char(first + i % 26);
    return s;
}

class TransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetLinkState();
        ASSERT_TRUE(device.bound());
    }
    void TearDown() override { resetLinkState(); }

    // Sends a command through udp and returns what the peer received.
    std::string roundTrip(core_udp& udp, FakePeer& peer, const model_Protocoldata& r) {
        // A time-out shows only as an empty string, so callers test for that. The peer has to
        // receive something before a test can answer, since lastSender() is the source of that
        // datagram.
        udp.sendDatatoDevice(r);
        std::string d;
        peer.recv(&d, 2000);
        return d;
    }

    bool waitForReplies(int n) {
        return waitUntil([n] { return receiveQueue().size() >= n; });
    }

    FakePeer device{"127.0.0.1", core_udp::kDevicePort};
};

TEST_F(TransportTest, PeerReceivesTheLowerCaseFrameAndTheBlock) {
    core_udp udp;
    udp.initUdp();
    model_Protocoldata r = command(0x6A, 0xAB);
    r.sn = 0x0C;
    r.arryDatablock = QByteArray("\x01\xAB\xff", 3);
    EXPECT_EQ(roundTrip(udp, device, r), cmd_frame(0, 0x0C, 0x6A, 0xAB, 0, 0, 0) + std::string("\x01\xAB\xff", 3));
    // The checksum is the low byte of the sum over the frame alone: 0x0C + 0x6A + 0xAB = 0x121, so
    // 21. The block follows as raw bytes and does not count.
    EXPECT_EQ(cmd_frame(0, 0x0C, 0x6A, 0xAB, 0, 0, 0), "<T000c6aab00000021>");
}

TEST_F(TransportTest, RepliesFromAnyoneButThePeerAreIgnored) {
    MessageCapture capture;
    MessageCapture::clear();
    core_udp udp;
    udp.initUdp();
    ASSERT_FALSE(roundTrip(udp, device, command(0x68, 0xAD)).empty());
    biz_CMDSWork::bRetFlag = false;

    FakePeer otherPort("127.0.0.1", 0);
    FakePeer otherAddress("127.0.0.2", core_udp::kDevicePort);
    ASSERT_TRUE(otherPort.bound() && otherAddress.bound());
    for (FakePeer* p : {&otherPort, &otherAddress}) {
        ASSERT_TRUE(p->sendTo(reply_frame(0, 1, 0x68, 0xAD, 1, 0, 0), device.lastSender()));
        // A header for three bytes and then exactly three bytes: if accepted, they would make a
        // complete reply in the queue.
        ASSERT_TRUE(p->sendTo(header(0x44, 3), device.lastSender()));
        ASSERT_TRUE(p->sendTo("abc", device.lastSender()));
    }
    serveEvents(300);
    EXPECT_TRUE(receiveQueue().isEmpty());
    EXPECT_FALSE(biz_CMDSWork::bRetFlag);
    int dropLines = 0;
    for (auto& l : MessageCapture::lines()) dropLines += l.find("dropped a datagram") != std::string::npos;
    EXPECT_EQ(dropLines, 1);  // at most one line every 10 s

    // The other peers' block header left no trace: the peer's own reply
    // is read as it stands.
    ASSERT_TRUE(device.reply(reply_frame(0, 1, 0x68, 0xAD, 1, 0, 0)));
    ASSERT_TRUE(waitForReplies(1));
    EXPECT_EQ(receiveQueue()[0].DAT2, 1);
    EXPECT_TRUE(biz_CMDSWork::bRetFlag);
}

TEST_F(TransportTest, BlockReassembly) {
    struct Reply {
        int dat1;
        std::string block;
    };
    struct Case {
        const char* name;
        std::vector<std::string> datagrams;
        std::vector<Reply> replies;
    };
    const std::string twenty = bytes(20);
    // Bytes beyond the announced length are cut off. A second header replaces DAT1 but not the
    // data: 4 bytes under 0x44 and 12 under 0x45 come out as one block of 16 under 0x45. The
    // corrupt header ends in 81 where 05 + 6A + 11 gives 80.
    const std::vector<Case> cases = {
        {"16 bytes in 10 + 6", {header(0x44, 0x10), twenty.substr(0, 10), twenty.substr(10, 6)},
         {{0x44, twenty.substr(0, 16)}}},
        {"10 + 10 gives the first 16", {header(0x44, 0x10), twenty.substr(0, 10), twenty.substr(10, 10)},
         {{0x44, twenty.substr(0, 16)}}},
        {"length 0, then the zero frame", {header(0x44, 0), kZeroFrame}, {{0x44, ""}}},
        {"length 0x8000 is dropped", {header(0x44, 0x8000), bytes(5)}, {}},
        {"a new header keeps the bytes collected",
         {header(0x44, 0x10), twenty.substr(0, 4), header(0x45, 0x10), twenty.substr(4, 12)},
         {{0x45, twenty.substr(0, 16)}}},
        {"empty-list reply, then a normal block",
         {reply_frame(0, 0, 0xF1, 0xB4, 0, 0xFF, 0), header(0xB3, 3), "xyz"}, {{0xB3, "xyz"}}},
        {"data with no header", {bytes(5)}, {}},
        {"a corrupt header is data", {"<F00056A1100000081>"}, {}},
    };
    for (const auto& c : cases) {
        // A reset and a new transport per case keep leftover bytes, such as those sent with no
        // header, out of the next case.
        resetLinkState();
        core_udp udp;
        udp.initUdp();
        ASSERT_FALSE(roundTrip(udp, device, command(0xF1, 0x44)).empty()) << c.name;
        biz_CMDSWork::bRetFlag = false;
        for (const auto& d : c.datagrams) ASSERT_TRUE(device.reply(d)) << c.name;
        // Every case ends with permission granted, by a reply or a dropped block.
        EXPECT_TRUE(waitUntil([] { return biz_CMDSWork::bRetFlag.load(); })) << c.name;
        // A plain reply after the case marks the end of its datagrams.
        ASSERT_TRUE(device.reply(reply_frame(0, 9, 0x6A, 0x5A, 0, 0, 0))) << c.name;
        ASSERT_TRUE(waitUntil([] {
            const auto q = receiveQueue();
            return !q.isEmpty() && q.last().CMD == 0x6A;
        })) << c.name;
        const auto q = receiveQueue();
        std::vector<std::string> got, want;
        // The last entry is the marker and is left out. The numbers print in decimal: a block
        // reply 0xF1 / 0x44 begins with "241/68:".
        for (int i = 0; i + 1 < q.size(); ++i)
            got.push_back(std::to_string(q[i].CMD) + "/" + std::to_string(q[i].DAT1) + ":" +
                          q[i].arryDatablock.toStdString());
        for (const auto& r : c.replies) want.push_back("241/" + std::to_string(r.dat1) + ":" + r.block);
        EXPECT_EQ(got, want) << c.name;
    }
}

TEST_F(TransportTest, Q7RecordMovesEveryLaterRecordToPort1001) {
    FakePeer q7("127.0.0.1", core_udp::kQ7Port);
    ASSERT_TRUE(q7.bound());
    core_udp udp;
    udp.initUdp();
    std::string d;
    udp.sendDatatoDevice(command(0x68, 0xAD));
    ASSERT_TRUE(device.recv(&d, 2000));
    udp.sendDatatoDevice(command(0x6A, 0x11, model_Protocoldata::kQ7PortMarker));
    ASSERT_TRUE(q7.recv(&d, 2000));
    // This record carries the default marker and still goes to the Q7 port: the switch stays with
    // the transport, not with the record.
    udp.sendDatatoDevice(command(0x68, 0xAD));
    ASSERT_TRUE(q7.recv(&d, 2000));
    EXPECT_EQ(d, cmd_frame(0, 0, 0x68, 0xAD, 0, 0, 0));
    EXPECT_FALSE(device.recv(&d, 100));
    EXPECT_EQ(udp.destinationPort(), 1001);

    biz_CMDSWork::bRetFlag = false;
    // After the switch the old port counts as a stranger: the same reply is ignored from device
    // and accepted from q7.
    ASSERT_TRUE(device.reply(reply_frame(0, 1, 0x68, 0xAD, 1, 0, 0)));
    serveEvents(200);
    EXPECT_TRUE(receiveQueue().isEmpty());
    EXPECT_FALSE(biz_CMDSWork::bRetFlag);
    ASSERT_TRUE(q7.reply(reply_frame(0, 1, 0x68, 0xAD, 1, 0, 0)));
    EXPECT_TRUE(waitForReplies(1));
    EXPECT_TRUE(biz_CMDSWork::bRetFlag);
}

TEST_F(TransportTest, NotificationsKeepTheirOrder) {
    core_udp udp;
    udp.initUdp();
    ASSERT_FALSE(roundTrip(udp, device, command(0x68, 0xAD)).empty());
    // USB inserted / removed, back to back; DAT3 numbers them.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(device.reply(reply_frame(0, 0, 0xD0, 0x03, i % 2, i, 0)));
    // Starting at -1 makes the first pass differ even from an empty queue, so at least one 300 ms
    // period is served. Waiting for quiet instead of for 200 entries also catches surplus replies.
    int seen = -1;
    waitUntil(
        [&] {
            const int n = receiveQueue().size();
            if (n == seen) return true;  // quiet for one period
            seen = n;
            serveEvents(300);
            return false;
        },
        20000);
    const auto q = receiveQueue();
    ASSERT_EQ(q.size(), 200);
    for (int i = 0; i < q.size(); ++i) {
        EXPECT_EQ(q[i].DAT3, i);
        EXPECT_EQ(q[i].DAT2, i % 2);
    }
}

}  // namespace
