// The command link's pure parts, no sockets: the record's defaults and
// checksum, framing and parsing of the transport, joining a block with its
// header, and the builders' records.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CmdLinkTestUtil.h"
#include "core_udp.h"
#include "dal_Q7.h"
#include "dal_kiv.h"
#include "model_Protocoldata.h"

using namespace cmdlinktest;

namespace {

// Lists the eight header bytes in wire order. Widening them to int makes a failed comparison print
// numbers instead of characters.
std::vector<int> frameBytes(const model_Protocoldata& r) {
    return {r.frameHead, r.sn, r.CMD, r.DAT1, r.DAT2, r.DAT3, r.DAT4, r.checksum};
}

// The checksum is left at 0 here; the framed texts below show that the transport works it out when
// it builds the datagram.
model_Protocoldata record(int cmd, int d1, int d2 = 0, int d3 = 0, int d4 = 0) {
    model_Protocoldata r;
    r.CMD = quint8(cmd);
    r.DAT1 = quint8(d1);
    r.DAT2 = quint8(d2);
    r.DAT3 = quint8(d3);
    r.DAT4 = quint8(d4);
    return r;
}

}  // namespace

TEST(CmdRecord, DefaultsAndCopy) {
    model_Protocoldata r;
    // The round brackets matter: they make eight zeros, where braces would make the two elements 8
    // and 0.
    EXPECT_EQ(frameBytes(r), std::vector<int>(8, 0));
    EXPECT_EQ(r.timeoutMs, 3000);
    EXPECT_EQ(r.portMarker, -1);
    EXPECT_EQ(r.ipAddr1, "100.100.100.100");
    EXPECT_EQ(r.ipAddr2, "100.100.100.100");
    EXPECT_TRUE(r.cmdText.isEmpty());
    EXPECT_TRUE(r.arryDatablock.isEmpty());
    EXPECT_EQ(std::vector<int>(r.frameMarks, r.frameMarks + 4), (std::vector<int>{0x0F, 0xF0, 0x1F, 0xF1}));

    // Values other than the defaults, so a copy that merely initialised these fields afresh would
    // be noticed. frameMarks[2] starts as 0x1F for the same reason.
    r.reserved1 = 1;
    r.reserved2 = 2;
    r.reserved3[5] = 3;
    r.reserved4 = 4;
    r.frameMarks[2] = 0x55;
    const model_Protocoldata c = r;
    EXPECT_EQ(c.reserved1, 1);
    EXPECT_EQ(c.reserved2, 2);
    EXPECT_EQ(c.reserved3[5], 3);
    EXPECT_EQ(c.reserved4, 4);
    EXPECT_EQ(c.frameMarks[2], 0x55);
}

TEST(CmdRecord, ChecksumVectors) {
    model_Protocoldata r = record(0x6A, 0x11);
    r.sn = 0x05;
    // The low byte of the sum of the seven bytes before the checksum: 0x05 + 0x6A + 0x11 = 0x80.
    EXPECT_EQ(r.frameSum(), 0x80);
    // Seven times 255 is 1785; taking off 6 * 256 = 1536 leaves 249, or 0xF9.
    r.frameHead = r.sn = r.CMD = r.DAT1 = r.DAT2 = r.DAT3 = r.DAT4 = 0xFF;
    EXPECT_EQ(r.frameSum(), 0xF9);  // 1785 mod 256
}

// A command becomes "<T", eight bytes as lower-case hex digits and ">", 19 characters in all. A
// block follows as raw bytes, not as hex.
TEST(Transport, Framing) {
    core_udp udp;
    EXPECT_EQ(udp.produceCmds(record(0x89, 0)), QByteArray("<T0000890000000089>"));
    model_Protocoldata worked = record(0x6A, 0x11);
    worked.sn = 5;
    EXPECT_EQ(udp.produceCmds(worked), QByteArray("<T00056a1100000080>"));

    model_Protocoldata withBlock = record(0xF0, 0xB3);
    withBlock.arryDatablock = QByteArray("\x01\x00\xfe", 3);
    const QByteArray d = udp.produceCmds(withBlock);
    ASSERT_EQ(d.size(), 22);
    // F0 + B3 is 1A3, so the checksum is a3. The block's own bytes add up to FF and are not part
    // of it.
    EXPECT_EQ(d.left(19), QByteArray("<T0000f0b3000000a3>"));
    EXPECT_EQ(d.mid(19), withBlock.arryDatablock);
}

// A datagram that fails the length, head or checksum test gives a record whose frame bytes are all
// zero, not an error. The caller therefore cannot tell it from a genuine zero frame by these
// bytes. In the non-hex row the bad pair counts as 0 in the sum too: 05 + 00 + 11 = 16, so the
// checksum matches and the frame is accepted.
TEST(Transport, ParsingReplyHeaders) {
    struct Case {
        const char* name;
        QByteArray datagram;
        std::vector<int> frame;  // frameHead, sn, CMD, DAT1..DAT4, checksum
    };
    const std::vector<Case> cases = {
        {"upper case", "<F00056A1100000080>", {0, 5, 0x6A, 0x11, 0, 0, 0, 0x80}},
        {"lower case", "<F00056a1100000080>", {0, 5, 0x6A, 0x11, 0, 0, 0, 0x80}},
        {"checksum mismatch zeroes all", "<F00056A1100000081>", {0, 0, 0, 0, 0, 0, 0, 0}},
        {"20 bytes", "<F00056A1100000080>x", {0, 0, 0, 0, 0, 0, 0, 0}},
        {"other head", "<T00056a1100000080>", {0, 0, 0, 0, 0, 0, 0, 0}},
        {"non-hex piece reads 0", "<F0005zz1100000016>", {0, 5, 0, 0x11, 0, 0, 0, 0x16}},
        {"block header", "<F0000f1b3020d0000b3>", {0, 0, 0, 0, 0, 0, 0, 0}},  // 21 bytes: data
        {"block header", "<F0000f1b3020d00b3>", {0, 0, 0xF1, 0xB3, 0x02, 0x0D, 0, 0xB3}},
    };
    core_udp udp;
    for (const auto& c : cases) {
        const model_Protocoldata r = udp.getArrayData(c.datagram);
        EXPECT_EQ(frameBytes(r), c.frame) << c.name;
        // The fields outside the frame keep their defaults, whether the datagram was accepted or
        // not.
        EXPECT_EQ(r.timeoutMs, 3000) << c.name;
        EXPECT_EQ(r.portMarker, -1) << c.name;
    }
}

// The object is used without ever being set up. Sending must report 0 bytes or leave a message,
// and reading must simply return.
TEST(Transport, NoSocket) {
    MessageCapture capture;
    MessageCapture::clear();
    core_udp udp;
    EXPECT_EQ(udp.sendUdpData("<T0000890000000089>"), 0);
    udp.sendDatatoDevice(record(0x89, 0));
    EXPECT_TRUE(MessageCapture::contains("udp未初始化成功"));
    udp.readPendingDatagrams();  // nothing to read from, nothing happens
}

// combineSTDCMDandBloackCMD: (header, block) -> queued block or a grant.
TEST(Transport, JoiningBlockAndHeader) {
    // For most headers the length comes from DAT3 and DAT4, low byte first. A longer block is cut
    // to it, so 20 bytes with 0x10 announced leave 16, while a shorter one is dropped. 0x80 in
    // DAT4 gives 0x8000, which is -32768 as a signed 16-bit number and counts as no length. The
    // rows marked fixed announce 0, yet their length is set by command and sub-code.
    struct Case {
        const char* name;
        model_Protocoldata header;
        int blockBytes;
        int queuedBytes;  // -1: nothing queued, permission granted
    };
    const std::vector<Case> cases = {
        {"announced length", record(0xF1, 0x44, 0, 0x10, 0), 20, 16},
        {"short block", record(0xF1, 0x44, 0, 0x10, 0), 15, -1},
        {"length 0", record(0xF1, 0x44, 0, 0, 0), 5, -1},
        {"length 0x8000 is negative", record(0xF1, 0x44, 0, 0, 0x80), 5, -1},
        {"fixed 129 (69/09)", record(0x69, 0x09), 200, 129},
        {"fixed 129 (8B/09)", record(0x8B, 0x09), 200, 129},
        {"fixed 129 (77/23)", record(0x77, 0x23), 200, 129},
        {"fixed 145 (8B/05)", record(0x8B, 0x05), 200, 145},
        {"empty block", record(0xF1, 0x44, 0, 1, 0), 0, -1},
    };
    core_udp udp;
    for (const auto& c : cases) {
        resetLinkState();
        // Lowered after the reset, so that finding it true below can only be the work of the call
        // under test.
        biz_CMDSWork::bRetFlag = false;
        QByteArray block(c.blockBytes, '\0');
        // With at most 200 bytes, each position holds a different value, so a block cut at the
        // wrong end or offset would not compare equal.
        for (int i = 0; i < block.size(); ++i) block[i] = char(i);
        // produceCmds writes a command head with a valid checksum; swapping "T" for "F" turns it
        // into a reply header. The block is the first argument, the header the second.
        udp.combineSTDCMDandBloackCMD(block, udp.produceCmds(c.header).replace(1, 1, "F"));
        const auto q = receiveQueue();
        // Checked for every row: permission to send the next command is granted when the block is
        // queued as well as when it is dropped. Otherwise one bad answer could hold up the
        // commands waiting behind it.
        EXPECT_TRUE(biz_CMDSWork::bRetFlag) << c.name;
        if (c.queuedBytes < 0) {
            EXPECT_TRUE(q.isEmpty()) << c.name;
        } else {
            ASSERT_EQ(q.size(), 1) << c.name;
            EXPECT_EQ(q[0].CMD, c.header.CMD) << c.name;
            EXPECT_EQ(q[0].arryDatablock, block.left(c.queuedBytes)) << c.name;
        }
    }
    resetLinkState();
}

// Every ready-made Q7 query: the records it queues, in order.
TEST(Builders, Q7Queries) {
    using Bytes = std::vector<int>;  // CMD, DAT1..DAT4
    // The lambda gives queries with different parameters one shape, so a single loop can run them
    // and compare what they queue.
    struct Case {
        const char* name;
        std::function<void(dal_Q7&, int)> call;
        std::vector<Bytes> records;
    };
    // Queries that ask six boards in turn count upwards in DAT2: base 0x10 gives 0x10 to 0x15. The
    // card queries take a count instead, and 0 or -1 queues nothing; the input variant puts the
    // index in DAT2, the output variant in DAT4.
    auto six = [](int cmd, int d1, int base) {
        std::vector<Bytes> v;
        for (int i = 0; i < 6; ++i) v.push_back({cmd, d1, base + i, 0, 0});
        return v;
    };
    const std::vector<Case> cases = {
        {"getIP", [](dal_Q7& q, int t) { q.getIP(t); }, {{0x89, 0, 0, 0, 0}}},
        {"getInputBoardTemperature", [](dal_Q7& q, int t) { q.getInputBoardTemperature(t); }, six(0x68, 0x21, 0x10)},
        {"getOuputBoardTemperature", [](dal_Q7& q, int t) { q.getOuputBoardTemperature(t); }, six(0x68, 0x21, 0x30)},
        {"getCXPBoardTemperature", [](dal_Q7& q, int t) { q.getCXPBoardTemperature(t); }, {{0x68, 0x21, 0, 0, 0}}},
        {"getBootTimes", [](dal_Q7& q, int t) { q.getBootTimes(t); }, {{0x97, 0x05, 0, 0, 0}}},
        {"getSN", [](dal_Q7& q, int t) { q.getSN(t); }, {{0x6A, 0x11, 0, 0, 0}}},
        {"getAppVersion", [](dal_Q7& q, int t) { q.getAppVersion(t); }, {{0x6A, 0x03, 0, 0, 0}}},
        {"getFan", [](dal_Q7& q, int t) { q.getFan(t); }, {{0x68, 0x2B, 0, 0, 0}}},
        {"getTemperatureUnit", [](dal_Q7& q, int t) { q.getTemperatureUnit(t); }, {{0x68, 0x91, 0, 0, 0}}},
        {"getInputBoardVersion", [](dal_Q7& q, int t) { q.getInputBoardVersion(t); }, six(0x6A, 0x09, 0)},
        {"getOutputBoardVersion", [](dal_Q7& q, int t) { q.getOutputBoardVersion(t); }, six(0x6A, 0x0B, 0x80)},
        {"getLanguageFromDevice", [](dal_Q7& q, int t) { q.getLanguageFromDevice(t); }, {{0x6A, 0x17, 0, 0, 0}}},
        {"getInputCardInfo 0", [](dal_Q7& q, int t) { q.getInputCardInfo(t, 0); }, {}},
        {"getInputCardInfo 3", [](dal_Q7& q, int t) { q.getInputCardInfo(t, 3); },
         {{0xF1, 0x0A, 0, 0, 0}, {0xF1, 0x0A, 1, 0, 0}, {0xF1, 0x0A, 2, 0, 0}}},
        {"getOutputCardInfo -1", [](dal_Q7& q, int t) { q.getOutputCardInfo(t, -1); }, {}},
        {"getOutputCardInfo 3", [](dal_Q7& q, int t) { q.getOutputCardInfo(t, 3); },
         {{0x74, 0x33, 0, 0, 0}, {0x74, 0x33, 0, 0, 1}, {0x74, 0x33, 0, 0, 2}}},
        {"getAllOutFormat", [](dal_Q7& q, int t) { q.getAllOutFormat(t); }, {{0x74, 0x01, 0, 0, 0}}},
        {"getOutCustomFormatWidth", [](dal_Q7& q, int t) { q.getOutCustomFormatWidth(t); }, {{0x74, 0x17, 0, 0, 0}}},
        {"getOutCustomFormatHeight", [](dal_Q7& q, int t) { q.getOutCustomFormatHeight(t); }, {{0x74, 0x17, 1, 0, 0}}},
        {"getOutCustomFormatFreq", [](dal_Q7& q, int t) { q.getOutCustomFormatFreq(t); }, {{0x74, 0x17, 2, 0, 0}}},
        {"getOutGenlockFormat", [](dal_Q7& q, int t) { q.getOutGenlockFormat(t); }, {{0x74, 0x19, 0, 0, 0}}},
        {"getOutputCardType", [](dal_Q7& q, int t) { q.getOutputCardType(t); }, {{0xF1, 0x04, 0, 0, 0}}},
    };
    dal_Q7 q7;
    int timeout = 500;
    for (const auto& c : cases) {
        resetLinkState();
        // Each query gets its own time-out, 501 for the first, 502 for the next. A builder that
        // ignored its argument and kept the default 3000 or an earlier value would fail.
        c.call(q7, ++timeout);
        const auto q = sendQueue();
        std::vector<Bytes> got;
        for (const auto& r : q) {
            got.push_back({r.CMD, r.DAT1, r.DAT2, r.DAT3, r.DAT4});
            EXPECT_EQ(r.timeoutMs, timeout) << c.name;
            EXPECT_EQ(r.portMarker, model_Protocoldata::kQ7PortMarker) << c.name;
            // Still 0 in the queue: the sequence number is given later, on the way to the device,
            // and not by the builder.
            EXPECT_EQ(r.sn, 0) << c.name;
            EXPECT_TRUE(r.cmdText.isEmpty() && r.arryDatablock.isEmpty()) << c.name;
        }
        EXPECT_EQ(got, c.records) << c.name;
    }
    resetLinkState();
}

TEST(Builders, ArgumentsBlockTextAndTrace) {
    resetLinkState();
    MessageCapture capture;
    MessageCapture::clear();
    dal_kiv kiv;
    unsigned char block[] = {0x01, 0xAB};
    kiv.f_SendCmd(3000, 0x6A, 0, 0, 0, 0, block, 2, QString());
    // Arguments wider than a byte lose their upper bits: 0x1F1 becomes F1, 0x2FF becomes FF and
    // 0x100 becomes 0. The length of 5 comes with a null pointer and must not lead to a read.
    kiv.f_SendCmd(1000, 0x1F1, 0x144, 0x2FF, 0x100, 0x07, nullptr, 5, QStringLiteral("text"));
    const auto q = sendQueue();
    ASSERT_EQ(q.size(), 2);
    EXPECT_EQ(q[0].arryDatablock, QByteArray("\x01\xab", 2));
    EXPECT_EQ(q[0].portMarker, -1);
    EXPECT_TRUE(q[0].cmdText.isEmpty());
    EXPECT_EQ(std::vector<int>({q[1].CMD, q[1].DAT1, q[1].DAT2, q[1].DAT3, q[1].DAT4}),
              std::vector<int>({0xF1, 0x44, 0xFF, 0x00, 0x07}));
    EXPECT_TRUE(q[1].arryDatablock.isEmpty());  // no block without a pointer
    EXPECT_EQ(q[1].cmdText, "text");
    const auto lines = MessageCapture::lines();
    ASSERT_EQ(lines.size(), 2u);
    // The trace prints values in hex without a prefix or leading zeros, but the block's length is
    // a number of bytes.
    EXPECT_EQ(lines[0], "---addToQueue----CMD= 6a ---DAT1= 0 ---DAT2= 0 ---DAT3= 0 ---DAT4= 0 ---arryDatablock= 2 bytes");
    resetLinkState();
}

// A block carries stream keys (F0/B4) and passwords: the trace gives its
// length, never its bytes, in hex or as they are.
TEST(Builders, TraceKeepsTheBlockOut) {
    resetLinkState();
    MessageCapture capture;
    MessageCapture::clear();
    dal_kiv kiv;
    // The zero byte is added separately, since a literal beginning with one would be taken as an
    // empty string.
    QByteArray block = QByteArray(1, '\0') + "\"rtmp://127.0.0.1:1935/app/SECRETKEY123\"";
    kiv.f_SendCmd(3000, 0xF0, 0xB4, 0, block.size() & 0xFF, block.size() >> 8, (unsigned char*)block.data(),
                  block.size(), QString());
    ASSERT_EQ(sendQueue().size(), 1);
    EXPECT_EQ(sendQueue()[0].arryDatablock, block);
    const auto lines = MessageCapture::lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string line = lines[0];
    // Looks for the key as plain text and as hex in both cases. The four-character piece from its
    // middle also catches a dump that shows only part of the block.
    for (const QByteArray& secret : {QByteArray("SECRETKEY123"), QByteArray("SECRETKEY123").toHex(),
                                     QByteArray("KEY1").toHex(), QByteArray("SECRETKEY123").toHex().toUpper()})
        EXPECT_EQ(line.find(secret.toStdString()), std::string::npos) << line << " holds " << secret.toStdString();
    // The length must still be there, so a trace that dropped the block altogether would fail too.
    EXPECT_NE(line.find("---arryDatablock= " + std::to_string(block.size()) + " bytes"), std::string::npos) << line;
    resetLinkState();
}

// The gate sits in the calls that build a command, not in the queue: with isConnected false they
// queue nothing, though f_SendCmd still traces, while addToQueue accepts a record regardless.
TEST(Builders, ClosedGate) {
    resetLinkState();
    MessageCapture capture;
    MessageCapture::clear();
    dal_kiv kiv;
    dal_Q7 q7;
    unsigned char block[] = {0x01, 0xAB};
    // The two classes have separate flags, both shared by the whole process. The checks up to the
    // point where they are raised again are EXPECTs, so a failure does not leave the gate closed
    // for later tests.
    dal_kiv::isConnected = false;
    dal_Q7::isConnected = false;
    kiv.f_SendCmd(3000, 0x6A, 0, 0, 0, 0, block, 2, QString());
    q7.getSN(500);
    EXPECT_TRUE(sendQueue().isEmpty());
    EXPECT_TRUE(MessageCapture::contains("---arryDatablock= 2 bytes"));

    kiv.addToQueue(model_Protocoldata());
    q7.addToQueue(model_Protocoldata());
    EXPECT_EQ(sendQueue().size(), 2);
    dal_kiv::isConnected = true;
    dal_Q7::isConnected = true;
    resetLinkState();
}
