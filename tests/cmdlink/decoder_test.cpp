// Device status decoding: records built by hand go through taskCmdProcess
// and come out as push signals (QSignalSpy) and debug lines; the format
// list's JSON; the connection to the worker; the static format model.
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaMethod>
#include <QSignalSpy>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CmdLinkTestUtil.h"
#include "UiprocMain_Desktop.h"
#include "UiprocVideo_Desktop.h"

using namespace cmdlinktest;

namespace {

// The decoder's trace lines are expected to open with this text, so the table below stores only
// what follows it, and TraceLinesOfBlocks cuts it off by its length.
const std::string kPrefix = "---UiprocVideo_Desktop::taskCmdProcess()";

// Each argument keeps its low eight bits only. The sequence number and checksum stay at the
// record's defaults, because these records go straight to the decoder and never pass the
// transport.
model_Protocoldata record(int cmd, int d1, int d2 = 0, int d3 = 0, int d4 = 0, const QByteArray& block = {}) {
    model_Protocoldata r;
    r.CMD = quint8(cmd);
    r.DAT1 = quint8(d1);
    r.DAT2 = quint8(d2);
    r.DAT3 = quint8(d3);
    r.DAT4 = quint8(d4);
    r.arryDatablock = block;
    return r;
}

// A block of the given length: its bytes, then the checksum byte.
model_Protocoldata blockRecord(int d1, int d2, const QByteArray& payload) {
    QByteArray b = payload;
    // A constant, not a sum over the payload: the expected pushes come out with this same byte
    // behind different payloads, so decoding does not depend on its value, only on its place at
    // the end.
    b.append(char(0x5C));
    // The announced length counts the checksum byte and travels low byte first. The 37-character
    // recording path gives 38, so DAT3 is 38 and DAT4 is 0; a block of 300 bytes would give 44 and
    // 1.
    return record(0xF1, d1, d2, b.size() & 0xFF, b.size() >> 8, b);
}

// One six-byte entry of a format list: type, width and height low byte first, frame rate.
// 1920x1080 at 60 with type 1 becomes 01 80 07 38 04 3C.
QByteArray format(int type, int width, int height, int fps) {
    const char r[6] = {char(type), char(width & 0xFF), char(width >> 8), char(height & 0xFF), char(height >> 8),
                       char(fps)};
    // The size is passed explicitly because entries may hold zero bytes. One of type 0 starts with
    // a zero and would end up empty if read as a C string.
    return QByteArray(r, 6);
}

// Turns one signal argument into comparable text. Arrays need their own branch, since QVariant has
// no string form for them; strings get quotes so that an empty one still shows, as in pushSN("").
// JSON objects list their keys sorted, which puts the capitalised ones first in the expected
// texts.
std::string describe(const QVariant& v) {
    if (v.userType() == QMetaType::QJsonArray)
        return QJsonDocument(v.toJsonArray()).toJson(QJsonDocument::Compact).toStdString();
    if (v.userType() == QMetaType::QString) return "\"" + v.toString().toStdString() + "\"";
    return v.toString().toStdString();
}

// Every push signal of one decoder, as "name(args)" in emission order.
class PushRecorder {
public:
    // Finds the signals through the meta-object instead of naming them, so a newly added signal is
    // recorded without a change here. Starting at methodOffset() leaves out what QObject itself
    // declares, such as destroyed().
    explicit PushRecorder(UiprocVideo_Desktop* d) {
        const QMetaObject* mo = d->metaObject();
        for (int i = mo->methodOffset(); i < mo->methodCount(); ++i) {
            const QMetaMethod m = mo->method(i);
            if (m.methodType() != QMetaMethod::Signal) continue;
            spies_.emplace_back(m.name().toStdString(), std::make_unique<QSignalSpy>(d, m));
        }
    }
    // Walks spy by spy, so the calls come out grouped by signal in declaration order; the order in
    // time holds only within one signal. The table's cases expect one push at most, so for them
    // the grouping makes no difference.
    std::vector<std::string> emitted() const {
        std::vector<std::string> out;
        for (const auto& s : spies_)
            for (const auto& args : *s.second) {
                std::string text = s.first + "(";
                for (int i = 0; i < args.size(); ++i) text += (i ? "," : "") + describe(args[i]);
                out.push_back(text + ")");
            }
        return out;
    }
    size_t signalCount() const { return spies_.size(); }

private:
    // Held by pointer because a QSignalSpy is a QObject and can be neither copied nor moved when
    // the vector grows.
    std::vector<std::pair<std::string, std::unique_ptr<QSignalSpy>>> spies_;
};

// Decodes each record with a new decoder and compares all its pushes and its trace. Comparing the
// whole list also proves that no other signal fired, which is what the rows with an empty list are
// for: the record is either only traced or ignored altogether.
TEST(Decoder, EveryRowOfTheTable) {
    struct Case {
        const char* name;
        model_Protocoldata rec;
        std::vector<std::string> pushes;
        std::string firstLine;  // after the prefix; "-" when no line at all
    };
    const QByteArray sn21 = "ABCDEFGHIJKLMNOPQRST";  // 20 + checksum byte = 21
    const QByteArray path = "/media/usb0/record_20240501093000.mp4";
    const std::vector<Case> cases = {
        {"68/AD usb", record(0x68, 0xAD, 1), {"pushUSBStatus(1)"}, " get usb"},
        {"68/B0 battery (engine's)", record(0x68, 0xB0, 1, 5), {}, "-"},
        {"69/10", record(0x69, 0x10), {}, "  play or pause video"},
        {"6A/00 version", record(0x6A, 0x00, 3, 92), {"pushSoftwareVersion(3,92)"}, " get software version"},
        {"6A/11", record(0x6A, 0x11, 3, 92), {}, "-"},
        {"78/00", record(0x78, 0x00), {}, "  switch video"},
        {"89 ip", record(0x89, 10, 0, 0, 7), {"pushLocalIP(\"10.0.0.7\")"}, " get IP"},
        {"C0/01", record(0xC0, 0x01, 4), {"pushPower(1,4)"}, " battery 1"},
        {"C0/02", record(0xC0, 0x02, 5), {"pushPower(2,5)"}, " battery 2"},
        {"C0/03", record(0xC0, 0x03, 5), {}, "-"},
        {"C1", record(0xC1, 0x02), {"pushTypeCStatus(2)"}, " TypeCStatus"},
        {"D0/00", record(0xD0, 0x00, 7), {"pushInitInputInitiative(7)"}, " InitInputInitiative"},
        {"D0/01", record(0xD0, 0x01, 2, 1), {"pushInputInitiative(2,1)"}, " pushInputInitiative"},
        {"D0/02", record(0xD0, 0x02, 1, 1), {"pushChangeHDMIInitiative()"}, " pushChangeHDMIInitiative"},
        {"D0/03", record(0xD0, 0x03, 1), {"pushUSBInitiative(1)"}, " pushUSBInitiative"},
        {"D0/04", record(0xD0, 0x04, 0, 2), {"pushNetInitiative(0)"}, " pushNetInitiative"},
        {"D0/05", record(0xD0, 0x05, 1), {"pushTypeCInitiative(1)"}, " pushTypeCInitiative"},
        {"D0/06", record(0xD0, 0x06, 1), {"pushNetConCInitiative(1)"}, " pushNetConCInitiative"},
        {"D0/07", record(0xD0, 0x07, 1), {"pushOutputInitiative(1)"}, " pushOutputInitiative"},
        {"D0/09 (engine's NDI notice)", record(0xD0, 0x09, 1), {}, "-"},
        {"D0/0C", record(0xD0, 0x0C, 1), {}, "-"},
        {"F0/B3", record(0xF0, 0xB3), {}, "  set input signal return"},
        {"F1/44 length 0", record(0xF1, 0x44), {"pushSN(\"No Device ID\")"}, " 0x44  bufflen:0"},
        {"F1/44 length 21", blockRecord(0x44, 0, sn21), {"pushSN(\"ABCDEFGHIJKLMNOPQRST\")"}, " 0x44  bufflen:21"},
        {"F1/44 length 1", blockRecord(0x44, 0, ""), {"pushSN(\"\")"}, " 0x44  bufflen:1"},
        {"F1/44 block shorter than announced", record(0xF1, 0x44, 0, 10, 0, "ABC"), {"pushSN(\"ABC\")"},
         " 0x44  bufflen:10"},
        {"F1/45 recording", blockRecord(0x45, 0, path),
         {"pushRecordFileName(\"/media/usb0/record_20240501093000.mp4\",\"record_20240501093000\")"},
         " 0x45  bufflen:38"},
        {"F1/45 length 0", record(0xF1, 0x45), {"pushRecordFileName(\"\",\"\")"}, " 0x45  bufflen:0"},
        {"F1/B3 input 2", blockRecord(0xB3, 2, format(1, 1920, 1080, 60) + format(0, 1280, 720, 30)),
         {"pushVideoFormatData(2,13,[{\"DataType\":1,\"Fps\":60,\"Weights\":3059,\"height\":1080,\"width\":1920},"
          "{\"DataType\":0,\"Fps\":30,\"Weights\":2030,\"height\":720,\"width\":1280}])"},
         "  get input signal"},
        {"F1/B3 input 0 length 0", record(0xF1, 0xB3, 0), {"pushVideoFormatData(0,0,[])"}, "  get input signal"},
        {"F1/B3 input 1 length 5", blockRecord(0xB3, 1, "abcd"), {"pushVideoFormatData(1,5,[])"},
         "  get input signal"},
        {"F1/B3 input 3", blockRecord(0xB3, 3, format(1, 1920, 1080, 60)), {}, "  get input signal"},
        {"F1/B9", blockRecord(0xB9, 0, "abcd"), {}, "-"},
        {"unknown command", record(0x55, 0x00, 1), {}, "-"},
    };
    MessageCapture capture;
    for (const auto& c : cases) {
        UiprocVideo_Desktop dec;
        PushRecorder rec(&dec);
        // The table triggers each of these 16 signals at least once. A signal added to the decoder
        // stops the test here, as a reminder to add a row and raise the count.
        ASSERT_EQ(rec.signalCount(), 16u);
        // Cleared after the decoder and its spies are built, so that the lines read below can only
        // come from decoding this record.
        MessageCapture::clear();
        dec.taskCmdProcess(c.rec);
        EXPECT_EQ(rec.emitted(), c.pushes) << c.name;
        const auto lines = MessageCapture::lines();
        if (c.firstLine == "-") {
            EXPECT_TRUE(lines.empty()) << c.name;
        } else {
            ASSERT_FALSE(lines.empty()) << c.name;
            EXPECT_EQ(lines[0], kPrefix + c.firstLine) << c.name;
            // Only the first line is compared in full; later ones need just the prefix. Searching
            // backwards from position 0 can match only at the start, so this is a starts-with
            // test.
            for (const auto& l : lines) EXPECT_EQ(l.rfind(kPrefix, 0), 0u) << c.name << ": " << l;
        }
    }
}

// Covers the lines after the first, which the table leaves unchecked, and enters through
// cmdProcess instead of taskCmdProcess. The traced length includes the checksum byte: "SN1" shows
// as 4 and a single format entry as 7.
TEST(Decoder, TraceLinesOfBlocks) {
    MessageCapture capture;
    UiprocVideo_Desktop dec;
    const auto linesOf = [&](const model_Protocoldata& r) {
        MessageCapture::clear();
        dec.cmdProcess(r);
        std::vector<std::string> out;
        // Drops the prefix by length without comparing it. A line shorter than the prefix would
        // make substr throw.
        for (auto& l : MessageCapture::lines()) out.push_back(l.substr(kPrefix.size()));
        return out;
    };
    EXPECT_EQ(linesOf(record(0xF1, 0x44)), (std::vector<std::string>{" 0x44  bufflen:0", " SN len == 0"}));
    EXPECT_EQ(linesOf(blockRecord(0x44, 0, "SN1")), (std::vector<std::string>{" 0x44  bufflen:4", " SN :SN1"}));
    EXPECT_EQ(linesOf(blockRecord(0x45, 0, "/m/r.mp4")),
              (std::vector<std::string>{" 0x45  bufflen:9", " recordFilePath :/m/r.mp4 name:r"}));
    EXPECT_EQ(linesOf(record(0xF1, 0xB3, 1)),
              (std::vector<std::string>{"  get input signal", "  bufflen:0", " UVC1 not find"}));
    EXPECT_EQ(linesOf(blockRecord(0xB3, 1, format(0, 640, 480, 30))),
              (std::vector<std::string>{"  get input signal", "  bufflen:7", "UVC1 sendformat"}));
}

// Calls the converter directly with a block and an announced length. Each expected weight equals
// width + height + frame rate - type: 1920 + 1080 + 60 - 1 = 3059, and 1280 + 720 + 30 - 2 = 2028.
// At equal size and rate, a lower type therefore sorts first.
TEST(Decoder, FormatListToJson) {
    UiprocVideo_Desktop dec;
    const auto json = [&](const QByteArray& payload, int length) {
        QList<unsigned char> bytes;
        for (char c : payload) bytes.append(static_cast<unsigned char>(c));
        bytes.append(0x5C);  // checksum byte, never read
        return QJsonDocument(dec.dealVideoFormatToJson(bytes, length)).toJson(QJsonDocument::Compact).toStdString();
    };
    // Five payload bytes and the checksum byte make six, the size of an entry. The list must still
    // be empty, because the last byte does not count as format data.
    EXPECT_EQ(json(format(1, 1920, 1080, 60).left(5), 6), "[]");
    EXPECT_EQ(json(format(2, 1280, 720, 30), 7),
              R"([{"DataType":2,"Fps":30,"Weights":2028,"height":720,"width":1280}])");
    EXPECT_EQ(json(format(1, 1920, 1080, 60) + format(0, 1280, 720, 30), 13),
              R"([{"DataType":1,"Fps":60,"Weights":3059,"height":1080,"width":1920},)"
              R"({"DataType":0,"Fps":30,"Weights":2030,"height":720,"width":1280}])");
    // Weights 200, 200, 430: the heaviest first, then the tie in reverse block order.
    EXPECT_EQ(json(format(0, 100, 100, 0) + format(1, 100, 100, 1) + format(0, 200, 200, 30), 19),
              R"([{"DataType":0,"Fps":30,"Weights":430,"height":200,"width":200},)"
              R"({"DataType":1,"Fps":1,"Weights":200,"height":100,"width":100},)"
              R"({"DataType":0,"Fps":0,"Weights":200,"height":100,"width":100}])");
    // Announced longer than the block: only the records it holds.
    EXPECT_EQ(json(format(2, 1280, 720, 30), 19),
              R"([{"DataType":2,"Fps":30,"Weights":2028,"height":720,"width":1280}])");
}

// Puts records in the worker's receive queue, lets its real loop run in a second thread and counts
// the pushes that reach the decoder. A doubled connection would show as two pushes for the first
// record.
TEST(Decoder, ConnectingTwiceDeliversOnce) {
    // Qt can carry a custom type across threads in a queued connection only once it is registered.
    qRegisterMetaType<model_Protocoldata>("model_Protocoldata");
    resetLinkState();
    biz_CMDSWork worker;
    UiprocMain_Desktop::biz_cmdswork = &worker;
    UiprocVideo_Desktop dec;
    QSignalSpy usb(&dec, &UiprocVideo_Desktop::pushUSBInitiative);
    dec.bizConnect();
    dec.bizConnect();
    worker.bReceiveLoopRun = true;
    std::thread loop([&] { worker.q5_receiveGetQueueWork(); });
    const auto deliver = [](int status) {
        {
            // The inner block gives the mutex back before the wait, so that code needing this lock
            // to empty the queue is not held up.
            std::lock_guard<std::mutex> g(biz_CMDSWork::receiveHexCmdlock);
            biz_CMDSWork::receivequeueHexCmd.append(record(0xD0, 0x03, status));
        }
        EXPECT_TRUE(waitUntil([] { return receiveQueue().isEmpty(); }));
        // An empty queue only shows that the record was taken. Serving events for a while lets the
        // push arrive, and a second one too if there were any.
        serveEvents(150);  // several receive cycles
    };
    deliver(1);
    EXPECT_EQ(usb.size(), 1);
    dec.bizDisconnect();
    deliver(0);
    // Still 1: the record was taken from the queue but no longer reached the decoder, so one
    // disconnect is enough even after two connects.
    EXPECT_EQ(usb.size(), 1);
    worker.bReceiveLoopRun = false;
    // The predicate is never true, so this is merely a pause of 50 before the join.
    waitUntil([&] { return false; }, 50);
    loop.join();
    // The worker is local to this test, so the static pointer must not outlive it.
    UiprocMain_Desktop::biz_cmdswork = nullptr;
}

TEST(Decoder, FormatModel) {
    MessageCapture capture;
    MessageCapture::clear();
    model_videoparam v;
    v.listVideoFormat.append(model_videoparam::_VideoFormat());
    v.listVideoFormat.append(model_videoparam::_VideoFormat());
    v.listVideoFormat.append(model_videoparam::_VideoFormat());
    // Marks only the middle entry, so the check after reading back covers the entries' content and
    // order, not just their number.
    v.listVideoFormat[1].bytes[19] = 0x42;
    UiprocVideo_Desktop::setModel(v);
    EXPECT_EQ(MessageCapture::lines(), std::vector<std::string>{"UiprocVideo_Desktop::setModel------------- listnum:3"});
    const model_videoparam got = UiprocVideo_Desktop::getModel();
    ASSERT_EQ(got.listVideoFormat.size(), 3);
    EXPECT_EQ(got.listVideoFormat[1].bytes[19], 0x42);
}

}  // namespace
