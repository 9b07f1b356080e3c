// The headless host (worker, transport, builder and decoder wired as the UI
// host wires them) against a fake device peer on 127.0.0.1:1000 in the
// test's own namespace.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QThread>

#include <string>
#include <vector>

#include "CmdLinkHost.h"
#include "CmdLinkTestUtil.h"
#include "QtCmdClient.h"
#include "UiprocVideo_Desktop.h"
#include "core_udp.h"
#include "dal_kiv.h"

using namespace cmdlinktest;
using testsupport::decode_frame;
using testsupport::reply_frame;

namespace {

// Eight zero bytes in the 19-character reply form. Their sum is 0 as well, so the frame's checksum
// matches.
const std::string kZeroFrame = "<F0000000000000000>";

// The decoded header bytes in wire order: head, sequence number, command, DAT1 to DAT4, checksum.
// Tests read DAT2 directly as b[4].
struct Frame {
    bool ok = false;
    uint8_t b[8] = {};
    int sn() const { return b[1]; }
    int cmd() const { return b[2]; }
    int dat1() const { return b[3]; }
};

Frame frameOf(const std::string& d) {
    Frame f;
    // Commands carry the head "<T", replies "<F". The length test comes first, so decode_frame
    // gets a full 19 characters; anything behind them, such as a block, is ignored.
    f.ok = d.size() >= 19 && d.compare(0, 2, "<T") == 0 && decode_frame(d.substr(0, 19), f.b);
    return f;
}

// Plays the device by hand: a test sends through the builder, reads the command from the peer's
// socket and chooses when and what to answer. The peer is a member declared before the host, so
// its port is bound before the host exists.
class HostTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetLinkState();
        ASSERT_TRUE(device.bound());
        host = std::make_unique<CmdLinkHost>();
        decoder.bizConnect();
    }
    void TearDown() override {
        // The host goes before the shared link state is reset, so that it is no longer there to
        // use the queues while they are cleared.
        host.reset();
        resetLinkState();
    }

    void send(int cmd, int d1, int d2 = 0) { host->builder()->f_SendCmd(3000, cmd, d1, d2, 0, 0, nullptr, 0, {}); }

    // A time-out and an unreadable datagram both give a frame with ok false, so checking ok covers
    // the two.
    Frame nextCommand(int ms = 3000) {
        std::string d;
        if (!device.recvServing(&d, ms)) return Frame();
        return frameOf(d);
    }

    FakePeer device{"127.0.0.1", core_udp::kDevicePort};
    std::unique_ptr<CmdLinkHost> host;
    UiprocVideo_Desktop decoder;
};

TEST_F(HostTest, ReplyArrivesAsAPushInTheGuiThread) {
    QThread* pushedIn = nullptr;
    int status = -1;
    // Connected without a context object, the lambda runs in whichever thread emits the push. That
    // makes currentThread() a true record of where the decoder emitted it.
    QObject::connect(&decoder, &UiprocVideo_Desktop::pushUSBStatus, [&](int s) {
        pushedIn = QThread::currentThread();
        status = s;
    });
    send(0x68, 0xAD);
    const Frame f = nextCommand();
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.sn(), 1);
    EXPECT_EQ(f.cmd(), 0x68);
    EXPECT_EQ(f.dat1(), 0xAD);
    ASSERT_TRUE(device.reply(reply_frame(0, 1, 0x68, 0xAD, 1, 0, 0)));
    ASSERT_TRUE(waitUntil([&] { return status != -1; }));
    EXPECT_EQ(status, 1);
    EXPECT_EQ(pushedIn, QCoreApplication::instance()->thread());
}

TEST_F(HostTest, FormatBlockSplitOverTwoDatagrams) {
    std::vector<std::string> pushes;
    QObject::connect(&decoder, &UiprocVideo_Desktop::pushVideoFormatData, [&](int in, int len, QJsonArray a) {
        pushes.push_back(std::to_string(in) + "/" + std::to_string(len) + ":" +
                         QJsonDocument(a).toJson(QJsonDocument::Compact).toStdString());
    });
    send(0xF1, 0xB3, 2);
    ASSERT_TRUE(nextCommand().ok);
    // 640x480 MJPEG @30, then 1920x1080 raw @60, then the block's sum byte.
    const std::string block("\x00\x80\x02\xe0\x01\x1e\x01\x80\x07\x38\x04\x3c\x00", 13);
    ASSERT_TRUE(device.reply(reply_frame(0, 1, 0xF1, 0xB3, 2, 13, 0)));
    // The cut after seven bytes falls inside the second entry, so neither datagram can be decoded
    // alone. The lighter entry is sent first, and the expected push has the order reversed.
    ASSERT_TRUE(device.reply(block.substr(0, 7)));
    ASSERT_TRUE(device.reply(block.substr(7)));
    ASSERT_TRUE(waitUntil([&] { return !pushes.empty(); }));
    EXPECT_EQ(pushes, std::vector<std::string>{
                          "2/13:[{\"DataType\":1,\"Fps\":60,\"Weights\":3059,\"height\":1080,\"width\":1920},"
                          "{\"DataType\":0,\"Fps\":30,\"Weights\":1150,\"height\":480,\"width\":640}]"});
}

TEST_F(HostTest, NeverTwoCommandsOutstanding) {
    // All five are queued at once, each with its index in DAT2, so the loop below can check the
    // order as well as the pacing.
    for (int i = 0; i < 5; ++i) send(0x68, 0xAD, i);
    for (int i = 0; i < 5; ++i) {
        const Frame f = nextCommand();
        ASSERT_TRUE(f.ok) << i;
        EXPECT_EQ(f.b[4], i);
        // The peer answers after 100 ms; nothing more may arrive before that.
        std::string extra;
        EXPECT_FALSE(device.recvServing(&extra, 100)) << "second command while #" << i << " is outstanding";
        ASSERT_TRUE(device.reply(reply_frame(0, f.sn(), 0x68, 0xAD, 1, 0, 0)));
    }
}

TEST_F(HostTest, EmptyBlockIsDeliveredAndReleasesOneCommand) {
    QStringList serials;
    QObject::connect(&decoder, &UiprocVideo_Desktop::pushSN, [&](QString s) { serials << s; });
    send(0xF1, 0x44);
    send(0x68, 0xAD, 1);
    send(0x68, 0xAD, 2);
    ASSERT_TRUE(nextCommand().ok);
    // The engine's answer to an empty read: a length-0 header, then its zero frame.
    ASSERT_TRUE(device.reply(reply_frame(0, 1, 0xF1, 0x44, 0, 0, 0)));
    // Two datagrams answer one command here. If each released a command, the third would go out
    // while the second is still unanswered, which the 500 ms wait below would catch.
    ASSERT_TRUE(device.reply(kZeroFrame));
    const Frame second = nextCommand();
    ASSERT_TRUE(second.ok);
    EXPECT_EQ(second.b[4], 1);
    std::string extra;
    EXPECT_FALSE(device.recvServing(&extra, 500)) << "the zero frame released a second command";
    ASSERT_TRUE(device.reply(reply_frame(0, second.sn(), 0x68, 0xAD, 1, 0, 0)));
    const Frame third = nextCommand();
    ASSERT_TRUE(third.ok);
    EXPECT_EQ(third.b[4], 2);
    ASSERT_TRUE(waitUntil([&] { return !serials.isEmpty(); }));
    // Exactly one entry: the length-0 header gives the push and the zero frame adds none.
    EXPECT_EQ(serials, QStringList{"No Device ID"});
}

}  // namespace
