// The command link in-process: frame codec, parser, receive ring, data-block
// reader and notification tables as plain code; then the receive and command
// threads running on 127.0.0.1:5560 inside the test's own namespace, driven by
// UDP clients, with fake handlers where a test needs one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BoundedWait.h"
#include "CmdFrame.h"
#include "CmdHandlerThread.h"
#include "CRTMPStream.h"
#include "CmdRxRing.h"
#include "Globals.h"
#include "PraseCmdInfo.h"
#include "QtCmdClient.h"
#include "QtCmdDispatch.h"
#include "QtCmdLink.h"
#include "QtNotify.h"
#include "RtmpState.h"

using testsupport::block_with_sum;
using testsupport::cmd_frame;
using testsupport::describe_datagram;
using testsupport::QtCmdClient;
using testsupport::reply_frame;

// ---------------------------------------------------------------- codec

TEST(CmdFrameCodec, HexDigits) {
    // A character that is not a hex digit counts as 0 in its own half of the byte while the other
    // half still counts: "g1" gives 0x01, "0g" gives 0x00.
    struct Case {
        const char* two;
        uint8_t value;
    } cases[] = {{"00", 0x00}, {"0a", 0x0a}, {"A5", 0xa5}, {"fF", 0xff}, {"9b", 0x9b},
                 {"0g", 0x00}, {"g1", 0x01}, {"zz", 0x00}, {"<T", 0x00}};
    for (auto& c : cases) EXPECT_EQ(HexCharToByte(c.two), c.value) << c.two;
    char two[2];
    // The round trip covers each byte value. two has no room for a terminating NUL, so both
    // functions must work on exactly two characters.
    for (int v = 0; v < 256; ++v) {
        ByteToHexChar((uint8_t)v, two);
        EXPECT_EQ(HexCharToByte(two), v);
        // HexCharToByte takes both cases, so the round trip alone would not notice upper-case
        // output; these two checks do.
        EXPECT_FALSE(two[0] >= 'A' && two[0] <= 'F');
        EXPECT_FALSE(two[1] >= 'A' && two[1] <= 'F');
    }
}

TEST(CmdFrameCodec, ChecksumAndText) {
    // The worked NACK frame: 00 01 68 ff ff ff ff, sum 0x65.
    Command_TypeDef nack{0x00, 0x01, 0x68, 0xff, 0xff, 0xff, 0xff, 0};
    char text[20];
    memset(text, '#', sizeof text);
    // The call also fills in the checksum field, which starts at 0: 0x01 + 0x68 + 4 x 0xff =
    // 0x465, of which the low byte 0x65 stays.
    Rs232CommandToStr(&nack, text);
    EXPECT_EQ(nack.checksum, 0x65);
    EXPECT_EQ(std::string(text + 2, 16), "000168ffffffff65");
    EXPECT_EQ(text[0], '#');  // the characters around the digits stay
    EXPECT_EQ(text[18], '#');

    // 0x01 + 0x68 + 0x01 = 0x6a, so a stored checksum of 0 fails and 0x6a passes. CheckSum
    // compares and gives 1 for a match.
    Command_TypeDef req{0x00, 0x01, 0x68, 0x01, 0, 0, 0, 0x00};
    EXPECT_EQ(CheckSum(&req), 0);
    req.checksum = 0x6a;
    EXPECT_EQ(CheckSum(&req), 1);

    Command_TypeDef decoded{};
    // A refused frame is still decoded into the struct, so the caller can name its serial and
    // command in the NACK.
    ASSERT_EQ(frame_intake_ok("<T0001680100000000>", &decoded), 0);  // bad checksum
    EXPECT_EQ(decoded.command, 0x68);
    EXPECT_EQ(frame_intake_ok("<T000168010000006a>", &decoded), 1);
    EXPECT_EQ(frame_intake_ok("<T000168010000006A>", &decoded), 1);  // upper case
    // The digits and sum are right here, so the refusal comes from the trailer alone. The parser
    // lets such a frame through, which leaves this check to catch it.
    EXPECT_EQ(frame_intake_ok("<T000168010000006a]", &decoded), 0);  // trailer
    EXPECT_EQ(frame_intake_ok("<T0001680100000g6a>", &decoded), 1);  // "0g" is 0x00

    // The last byte is the place for the sum of those before it: 0x41 + 0x42 = 0x83. The length
    // passed includes that place.
    uint8_t block[3] = {'A', 'B', 0};
    SetBufferCheckSum(block, 3);
    EXPECT_EQ(block[2], 0x83);
}

// ---------------------------------------------------------------- parser

namespace {
// Feeds a stream one byte at a time, as the link would, and collects the completed frames. Bytes
// outside a frame leave no trace in the result.
std::vector<std::string> parse_all(const std::string& stream) {
    CmdFrameParser p;
    std::vector<std::string> frames;
    for (unsigned char c : stream)
        if (p.feed(c) == 0) {
            EXPECT_TRUE(p.ready());
            // Copied by length, so nothing here depends on a NUL after the frame, and copied
            // before clearReady gives the frame up.
            frames.emplace_back(p.frame(), CMD_FRAME_LEN);
            p.clearReady();
        }
    return frames;
}
}  // namespace

TEST(CmdFrameParser, FindsFramesInTheStream) {
    const std::string a = "<T000168010000006a>";
    const std::string b = "<T0002550000000057>";
    // A '<' inside the digits or in the trailer's place drops the partial frame and starts a new
    // one, so a cut frame does not swallow the whole one behind it. Other wrong characters there
    // pass through, and frame_intake_ok has to judge them.
    struct Case {
        const char* name;
        std::string stream;
        std::vector<std::string> frames;
    } cases[] = {
        {"one", a, {a}},
        {"two back to back", a + b, {a, b}},
        {"noise before and between", "xx>T" + a + "\x01\xff" + b, {a, b}},
        {"<T<T restarts", "<T<T" + a.substr(2), {a}},
        {"< in a digit restarts", "<T0001<" + a.substr(1), {a}},
        {"< in the trailer restarts", a.substr(0, 18) + a, {a}},
        {"<F is not a request", "<F000168010000006a>" + b, {b}},
        {"trailer taken unchecked", "<T000168010000006a]", {"<T000168010000006a]"}},
        {"digits taken unchecked", "<Tzzzzzzzzzzzzzzzz>", {"<Tzzzzzzzzzzzzzzzz>"}},
        {"cut frame", a.substr(0, 10), {}},
        {"lower-case t", "<t000168010000006a>", {}},
    };
    for (auto& c : cases) EXPECT_EQ(parse_all(c.stream), c.frames) << c.name;
}

TEST(CmdFrameParser, ReturnsZeroOnlyOnTheLastCharacter) {
    CmdFrameParser p;
    const std::string a = "<T000168010000006a>";
    // The bound leaves out the last character: the first 18 of the 19 must each return 1.
    for (size_t i = 0; i + 1 < a.size(); ++i) EXPECT_EQ(p.feed((uint8_t)a[i]), 1) << i;
    EXPECT_EQ(p.feed((uint8_t)a.back()), 0);
}

// ---------------------------------------------------------------- ring

TEST(CmdRxRing, FullEmptyWrapAndCapacity) {
    static CmdRxRing ring;
    ring.init();
    uint8_t out = 0;
    // An empty ring writes 0xFF to the output, which is also a possible data byte, so callers must
    // go by the return value.
    EXPECT_EQ(ring.get(&out), 0);
    EXPECT_EQ(out, 0xFF);

    // Capacity: one slot stays free.
    uint32_t stored = 0;
    while (ring.put((uint8_t)stored)) ++stored;
    EXPECT_EQ(stored, CmdRxRing::capacity());
    EXPECT_EQ(stored, CMD_RX_RING_SIZE - 1);
    // A full block with its sum byte, plus one more frame, has to fit while the reader is behind.
    EXPECT_GE(stored, (uint32_t)(CMD_MAX_BLOCK_PAYLOAD + 1 + CMD_FRAME_LEN));
    // A refused put must leave the count as it was; the reads below show that the stored bytes are
    // untouched as well.
    EXPECT_EQ(ring.put(0xAA), 0);
    EXPECT_EQ(ring.count(), stored);

    // Take half, refill across the end of the storage, read all back in order.
    for (uint32_t i = 0; i < 5000; ++i) {
        ASSERT_EQ(ring.get(&out), 1);
        ASSERT_EQ(out, (uint8_t)i);
    }
    // The values go on from where the first fill stopped, so byte i of the whole sequence is still
    // (uint8_t)i across the wrap. 5000 out and 5000 in leave the ring full again, and the next put
    // is refused.
    for (uint32_t i = 0; i < 5000; ++i) ASSERT_EQ(ring.put((uint8_t)(stored + i)), 1);
    EXPECT_EQ(ring.put(0), 0);
    for (uint32_t i = 5000; i < stored + 5000; ++i) {
        ASSERT_EQ(ring.get(&out), 1);
        ASSERT_EQ(out, (uint8_t)i);
    }
    EXPECT_EQ(ring.get(&out), 0);
    EXPECT_EQ(out, 0xFF);
}

TEST(CmdRxRing, OneProducerOneConsumer) {
    static CmdRxRing ring;
    ring.init();
    const uint32_t total = 200000;
    static std::atomic<bool> readerDone{false};
    readerDone = false;
    // The producer gives up once the reader has: a full ring would keep it
    // spinning for ever.
    std::thread producer([] {
        // i moves on only after a successful put, so a byte refused by a full ring is tried again.
        // The factor 7 is odd, so the pattern repeats only after 256 bytes and a single lost or
        // doubled byte shifts all that follow.
        for (uint32_t i = 0; i < total && !readerDone.load();) {
            if (ring.put((uint8_t)(i * 7))) ++i;
        }
    });
    std::vector<uint8_t> got(total);
    // The whole read is bounded (tries x period on the clock): 60 s, a
    // bound for a hang only.
    uint32_t n = ring.readBytes(got.data(), total, 600000, 100);
    // Set before the join, or a read that ended short would leave the join waiting for a producer
    // that cannot finish. The assertions come after the join because a failing ASSERT returns, and
    // destroying a thread still joinable ends the process.
    readerDone = true;
    producer.join();
    ASSERT_EQ(n, total);
    for (uint32_t i = 0; i < total; ++i) ASSERT_EQ(got[i], (uint8_t)(i * 7)) << i;
}

// ---------------------------------------------------------------- block reader

TEST(CmdBlockReader, TriesCountEmptyPolls) {
    static CmdRxRing ring;
    ring.init();
    uint8_t buf[16];
    ring.put(1);
    ring.put(2);
    // Two bytes, then empty polls until tries x period have passed on the
    // clock.
    auto t0 = std::chrono::steady_clock::now();
    // Asks for 10 bytes with 3 tries of 20 ms: the call gives up after about 60 ms and returns the
    // 2 bytes it did get.
    EXPECT_EQ(ring.readBytes(buf, 10, 3, 20 * 1000), 2u);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // 5 ms of slack for rounding and timer grain; the upper bound only catches a reader that waits
    // far too long.
    EXPECT_GE(ms, 3 * 20 - 5);
    EXPECT_LT(ms, 2000);
}

TEST(CmdBlockReader, BlockFromTheUi) {
    static CmdRxRing ring;
    static uint8_t block[CMD_MAX_BLOCK_PAYLOAD + 1];
    // The announced length includes the sum byte while the result does not: "hello" is announced
    // as 6 and gives 5. An announced 1 is therefore an empty payload, which is refused like a bad
    // sum.
    struct Case {
        const char* name;
        int announced;     // data4 * 256 + data3
        std::string sent;  // bytes in the ring
        int result;
        std::string payload;
    } cases[] = {
        {"good", 6, block_with_sum("hello"), 5, "hello"},
        {"wrong sum", 6, "hello\x01", -1, ""},
        {"short", 6, "hel", -1, ""},
        {"empty payload", 1, block_with_sum(""), -1, ""},
        {"zero length", 0, "", -1, ""},
        {"largest", CMD_MAX_BLOCK_PAYLOAD + 1, block_with_sum(std::string(CMD_MAX_BLOCK_PAYLOAD, 'x')),
         CMD_MAX_BLOCK_PAYLOAD, std::string(CMD_MAX_BLOCK_PAYLOAD, 'x')},
        {"too long", CMD_MAX_BLOCK_PAYLOAD + 2, "abc", -1, ""},
        {"whole 0xFFFF announced", 0xFFFF, "abc", -1, ""},
    };
    for (auto& c : cases) {
        ring.init();
        // All the bytes are in the ring before the read starts, so the reader has no reason to
        // wait for more.
        for (unsigned char ch : c.sent) ring.put(ch);
        // A non-zero fill, so that the zero found at block[r] must have been written by the
        // reader. For the largest payload that zero lands in the last element of the buffer.
        memset(block, 0x55, sizeof block);
        // The length goes in low byte first: 4096 is passed as 0x00, 0x10.
        int r = read_block_from_pc(ring, (uint8_t)(c.announced & 0xFF), (uint8_t)(c.announced >> 8), block, 1, 0);
        EXPECT_EQ(r, c.result) << c.name;
        if (r >= 0) {
            EXPECT_EQ(std::string((const char*)block), c.payload) << c.name;
            EXPECT_EQ(block[r], 0) << c.name;
        }
        if (std::string(c.name) == "too long") {
            EXPECT_EQ(ring.count(), 3u) << "refused without reading";
        }
    }
}

// ---------------------------------------------------------------- tables

TEST(QtNotifyTables, PortSlotMaps) {
    // Indexed by port: port 0 uses slot 2 and port 3 uses slot 0. The loop checks that the second
    // map is the exact inverse of the first.
    const int slotOfPort[6] = {2, 3, 1, 0, 4, 5};
    for (int port = 0; port < 6; ++port) {
        EXPECT_EQ(switch_input_no_cmdinfo_no(port), slotOfPort[port]);
        EXPECT_EQ(switch_cmdinfo_no_input_no(slotOfPort[port]), port);
    }
    // Out-of-range input gives 0, which is also a valid answer (port 3 has slot 0, slot 2 has port
    // 0), so a caller cannot detect a bad number from the result.
    for (int v : {-1, 6, 7, 255, 1 << 20}) {
        EXPECT_EQ(switch_input_no_cmdinfo_no(v), 0) << v;
        EXPECT_EQ(switch_cmdinfo_no_input_no(v), 0) << v;
    }
}

// ---------------------------------------------------------------- link

namespace {
// Both link threads poll this flag through a pointer, so it has to outlive them; the suite's
// tear-down sets it and then joins.
std::atomic<uint8_t> g_stop{0};
std::thread g_recvThread, g_cmdThread;
// Start-up happens once for the whole suite, so what the first client received is kept here for
// StartUpGatingAndFirstDatagram to check later.
std::vector<std::string> g_beforeInit, g_afterInit;
bool g_gatedQuiet = false;

// Guards g_blockSeen and g_blockCalls, which a handler writes on a link thread and the tests read
// on their own.
std::mutex g_fakeLock;
std::string g_blockSeen;
int g_blockCalls = 0;

int fake_ndi_receiver_idle() { return 1; }

// F0/B3 stand-in: keeps what it was handed, answers ACK.
void fake_block_handler() {
    {
        // The lock is released before the ACK is sent, and the record is complete by then, so a
        // test that has received the ACK can read it at once.
        std::lock_guard<std::mutex> g(g_fakeLock);
        // The copy ends at the first NUL, so it depends on the block reader having terminated the
        // payload.
        g_blockSeen.assign((const char*)data_block_from_pc);
        ++g_blockCalls;
    }
    SendWriteRs232Command();
}

// F1/B9 stand-in: answers with the block "AB".
void fake_read_handler() {
    // The third byte is left for the sum: the UI receives 41 42 83.
    uint8_t block[3] = {'A', 'B', 0};
    SendAckDataBlock(block, 3);
}

// C3 stand-in: takes data2 x 100 ms (a wait nobody bounded), then answers
// ACK unless the dispatcher answered for it. Keeps the budget it was given.
std::atomic<int64_t> g_slowBudgetLeftMs{-1};
// Running totals that no test resets, so a test compares against the value it read at its start or
// must know what ran before.
std::atomic<int> g_slowEnded{0}, g_slowBackedOut{0};
void fake_slow_handler() {
    // Taken on entry, so time the command spent queued has already been used up.
    g_slowBudgetLeftMs = (CommandBudget::current_end_us() - monotonic_us()) / 1000;
    const int64_t ms = st_cmd_from_pc.data2 * 100;
    // The condition is never true, so the wait runs its full length: data2 = 30 gives 3 s, 80
    // gives 8 s.
    wait_until(Deadline::in_ms_unclipped(ms), [] { return false; }, 10000);
    if (command_answered_for()) g_slowBackedOut.fetch_add(1);
    SendWriteRs232Command();
    // Counted last: a test that sees the new total knows that the back-out count is up to date and
    // the attempt to answer is over.
    g_slowEnded.fetch_add(1);
}

bool port_bound(uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // Binding the port itself is the probe, and failure for another reason does not count as
    // bound. errno is read before close, which could change it.
    bool busy = bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
    close(fd);
    return busy;
}

const std::string kNack55 = reply_frame(0, 1, 0x55, 0xff, 0xff, 0xff, 0xff);
const std::string kHello = "<F0000d00c010000dd>";  // D0 0C 01, as the UI sees it
}  // namespace

class CmdLinkTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The poll period, the hooks and the start-up flag are all set before the threads start,
        // so the threads cannot run with the old values.
        cmd_block_poll_us = 1000;  // a block time-out then takes about 2 s
        qt_cmd_ndi_receiver_idle = fake_ndi_receiver_idle;
        ASSERT_NE(qt_cmd_replace_handler(0xF0, 0xB3, fake_block_handler), nullptr);
        ASSERT_NE(qt_cmd_replace_handler(0xF1, 0xB9, fake_read_handler), nullptr);
        ASSERT_NE(qt_cmd_replace_handler(0xC3, QT_CMD_ANY, fake_slow_handler), nullptr);
        main_init_finish = 0;

        // Before any datagram there is no peer: nothing goes out, no error.
        SendErrorStatus(PILOT_ERR_USB_DISK_REMOVED);
        Send_Hardware_Version(1);

        g_recvThread = std::thread([] { qt_cmd_receive_loop(&g_stop); });
        g_cmdThread = std::thread([] { qt_cmd_command_loop(&g_stop); });
        // Waits up to 2 s for the socket. A datagram sent to a port nobody has bound is lost, not
        // queued, and the first-datagram check depends on it.
        for (int i = 0; i < 200 && !port_bound(5560); ++i) usleep(10 * 1000);

        // Two frames before start-up has finished: the first-datagram notices
        // come at once, the frames wait and then run in order.
        QtCmdClient a;
        ASSERT_TRUE(a.open());
        ASSERT_TRUE(a.send(cmd_frame(0, 1, 0x55, 0, 0, 0, 0) + cmd_frame(0, 2, 0x68, 0xfe, 0, 0, 0)));
        std::string d;
        while (g_beforeInit.size() < 2 && a.recv(&d, 5000)) g_beforeInit.push_back(d);
        // 400 ms of silence shows that the two frames are being held back. Only then is the gate
        // opened.
        g_gatedQuiet = !a.recv(&d, 400);
        main_init_finish = 1;
        g_afterInit = a.recvUntilQuiet(500, 10000);
    }
    static void TearDownTestSuite() {
        g_stop = 1;
        // The joinable checks matter when set-up stopped before it had started the threads.
        if (g_recvThread.joinable()) g_recvThread.join();
        if (g_cmdThread.joinable()) g_cmdThread.join();
    }

    // A client that is the current peer: its D0/0C is answered to it.
    static void becomePeer(QtCmdClient& c, const std::string& bindAddr = "127.0.0.1") {
        ASSERT_TRUE(c.open("127.0.0.1", 5560, bindAddr));
        ASSERT_TRUE(c.send(cmd_frame(0, 9, 0xD0, 0x0C, 0, 0, 0)));
        std::string d;
        // Waiting for the answer is the point: once it is here, the link has taken this client as
        // its peer. Without the wait, a notification sent straight from the test thread could
        // still go to the previous one.
        ASSERT_TRUE(c.recv(&d, 5000));
        ASSERT_EQ(d, kHello);
    }

    // Datagrams up to (not including) a Send_FileDec_Close sent after them:
    // one datagram stream from one sender keeps its order on loopback.
    static std::vector<std::string> untilSentinel(QtCmdClient& c) {
        // The sentinel lets a test prove that nothing was sent without sitting out a time-out: an
        // empty result means that the sentinel was the first datagram to arrive.
        Send_FileDec_Close();
        const std::string sentinel = reply_frame(0, 0, 0xC2, 0x04, 0, 0, 0);
        std::vector<std::string> got;
        std::string d;
        while (c.recv(&d, 5000)) {
            if (d == sentinel) return got;
            got.push_back(d);
        }
        ADD_FAILURE() << "sentinel never came";
        return got;
    }
};

TEST_F(CmdLinkTest, StartUpGatingAndFirstDatagram) {
    EXPECT_EQ(g_beforeInit, (std::vector<std::string>{reply_frame(0, 0, 0xD0, 0x09, 0x01, 0, 0),
                                                        reply_frame(0, 0, 0xD0, 0x0A, 0x00, 0, 0)}));
    EXPECT_TRUE(g_gatedQuiet) << "a frame ran before start-up finished";
    // The hardware type follows the first command only, so it stands between the two NACKs and not
    // after the second.
    EXPECT_EQ(g_afterInit,
              (std::vector<std::string>{kNack55, kHello, reply_frame(0, 2, 0x68, 0xff, 0xff, 0xff, 0xff)}));
    EXPECT_EQ(is_connect_qt.load(), 1);
    EXPECT_EQ(first_cmd_flag.load(), 0);
}

TEST_F(CmdLinkTest, NotificationTablesOnTheWire) {
    QtCmdClient c;
    becomePeer(c);
    // code -> data1..data3 (data4 always 0); empty: nothing is sent. Value 2.
    const std::vector<std::vector<uint8_t>> errors = {
        {},           {1, 1, 0},    {1, 1, 2}, {1, 1, 3}, {4, 0, 2}, {3, 0, 0}, {5, 0, 0},
        {2, 1, 0},    {6, 0, 0},    {7, 0, 0}, {1, 1, 1}, {2, 2, 0}, {},        {9, 1, 0},
        {0x0a, 0, 0}, {0x0b, 0, 0}, {},        {},
    };
    // Code 4 passes the caller's value through as data3, here 2; the thread test below uses the
    // same code to carry a thread number.
    const std::vector<std::vector<uint8_t>> rights = {
        {}, {1, 2, 0}, {1, 2, 2}, {1, 2, 3}, {4, 1, 2}, {3, 1, 0}, {5, 1, 0},
        {6, 1, 0}, {7, 2, 0}, {1, 2, 1}, {8, 2, 0}, {}, {},
    };
    for (int pass = 0; pass < 2; ++pass) {
        const auto& table = pass == 0 ? errors : rights;
        // Starts at -1 to try a code below the table; the empty rows at the end try codes that
        // have no message.
        for (int code = -1; code < (int)table.size(); ++code) {
            if (pass == 0)
                SendErrorStatus(code, 2);
            else
                SendRightStatus(code, 2);
            std::vector<std::string> want;
            // The sign is tested first, since -1 turned into size_t would index far outside the
            // table.
            if (code >= 0 && !table[(size_t)code].empty()) {
                const auto& r = table[(size_t)code];
                want.push_back(reply_frame(0, 0, 0xD0, r[0], r[1], r[2], 0));
            }
            EXPECT_EQ(untilSentinel(c), want) << (pass == 0 ? "error " : "right ") << code;
        }
    }

    // The position travels low byte first: 0x34, then 0x12.
    Send_FileDec_Play_Position(0x1234);
    Send_Hardware_Version(0);
    Send_Hardware_Version(1);
    // Neither 0 nor 1, so it sends nothing: three version calls give two datagrams below.
    Send_Hardware_Version(2);
    EXPECT_EQ(untilSentinel(c), (std::vector<std::string>{reply_frame(0, 0, 0xC2, 0x05, 0x34, 0x12, 0),
                                                         "<F0000d00c000000dc>", kHello}));
}

TEST_F(CmdLinkTest, CameraFormatReport) {
    QtCmdClient c;
    becomePeer(c);
    devInfo info{};
    strcpy(info.device, "/dev/video30");
    strcpy(info.format, "h264");
    strcpy(info.fps, "30");
    // The size comes from the mode text; the width and height words are stale.
    strcpy(info.size, "1280x720");
    info.width = 1920;
    info.height = 1080;
    report_changed_message_to_qt(&info);
    // Format code 2, then 0x0500 = 1280 and 0x02d0 = 720 low byte first, then 0x1e = 30. The
    // explicit length 6 is needed because the text contains a NUL. The frame before it announces
    // 7, with the sum byte.
    const std::string block30 = block_with_sum(std::string("\x02\x00\x05\xd0\x02\x1e", 6));
    EXPECT_EQ(untilSentinel(c), (std::vector<std::string>{reply_frame(0, 0, 0xF1, 0xBA, 3, 7, 0), block30}));

    strcpy(info.device, "/dev/video20");
    strcpy(info.format, "yuyv422");  // not one of the three: code 0
    strcpy(info.fps, "60");
    strcpy(info.size, "640x480");
    report_changed_message_to_qt(&info);
    // A null report sends nothing, so the expected list holds one report, not two.
    report_changed_message_to_qt(nullptr);
    const std::string block20 = block_with_sum(std::string("\x00\x80\x02\xe0\x01\x3c", 6));
    EXPECT_EQ(untilSentinel(c), (std::vector<std::string>{reply_frame(0, 0, 0xF1, 0xBA, 2, 7, 0), block20}));
}

TEST_F(CmdLinkTest, NotificationsFromManyThreadsArriveWhole) {
    QtCmdClient c;
    becomePeer(c);
    // The burst can arrive faster than this thread reads it, and UDP drops what does not fit in
    // the receive buffer. That would look like a lost notification.
    int big = 1 << 20;
    setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    const int threads = 4, each = 50;
    std::atomic<int> go{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t)
        senders.emplace_back([t, &go] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < each; ++i) {
                // Each thread has its own range, 0 to 49 for the first and 3000 to 3049 for the
                // last, so a repeated position can only be a datagram sent twice.
                Send_FileDec_Play_Position((uint16_t)(t * 1000 + i));
                if (i % 10 == 0) SendRightStatus(PILOT_OK_RTMP_CHANNEL_BACK, (uint8_t)t);
            }
        });
    // Released together, so that the senders overlap as much as possible.
    go = 1;
    std::set<int> positions;
    int statuses = 0, bad = 0;
    std::string d;
    // 4 x 50 positions and 4 x 5 statuses make 220 datagrams.
    const int expected = threads * each + threads * (each / 10);
    // A missing datagram ends the loop after 5 s and then shows in the totals, so a loss cannot
    // hang the test.
    for (int n = 0; n < expected && c.recv(&d, 5000); ++n) {
        uint8_t b[8];
        // Two frames mixed together would fail on length, digits, header or sum. The length is
        // checked first, before anything looks into the text.
        if (d.size() != 19 || !testsupport::decode_frame(d, b) || d.compare(0, 2, "<F") != 0 ||
            (uint8_t)(b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6]) != b[7]) {
            ++bad;
            ADD_FAILURE() << "torn datagram " << describe_datagram(d);
        } else if (b[2] == 0xC2 && b[3] == 0x05) {
            EXPECT_TRUE(positions.insert(b[4] | b[5] << 8).second);
        } else if (b[2] == 0xD0 && b[3] == 0x04 && b[4] == 0x01 && b[5] < threads) {
            ++statuses;
        } else {
            ADD_FAILURE() << "unexpected " << d;
        }
    }
    // The senders hold a reference to go, so they must end before it leaves scope.
    for (auto& s : senders) s.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ((int)positions.size(), threads * each);
    EXPECT_EQ(statuses, threads * (each / 10));
}

TEST_F(CmdLinkTest, RepliesGoToTheLastLoopbackSender) {
    QtCmdClient a, b;
    becomePeer(a);
    becomePeer(b);
    SendErrorStatus(PILOT_ERR_USB_DISK_REMOVED);
    std::string d;
    ASSERT_TRUE(b.recv(&d, 2000));
    EXPECT_EQ(d, reply_frame(0, 0, 0xD0, 0x03, 0, 0, 0));
    EXPECT_FALSE(a.recv(&d, 200));

    // A sender on another address neither runs commands nor becomes the peer.
    // Only inside the test's own namespace: never touch the host's loopback.
    if (!getenv("NSWRAP_INSIDE") || system("ip addr add 10.9.9.1/32 dev lo 2>/dev/null") != 0) {
        GTEST_SKIP() << "cannot add a non-loopback address in this namespace";
    }
    QtCmdClient foreign;
    ASSERT_TRUE(foreign.open("10.9.9.1", 5560, "10.9.9.1"));
    ASSERT_TRUE(foreign.send(cmd_frame(0, 3, 0x55, 0, 0, 0, 0)));
    ASSERT_TRUE(foreign.send(cmd_frame(0, 4, 0xD0, 0x0C, 0, 0, 0)));
    // Gives the link time to read both foreign datagrams first. Otherwise the next notification
    // would reach b merely because they had not been looked at yet.
    usleep(300 * 1000);
    SendRightStatus(PILOT_OK_USB_DISK_INSERTED);
    ASSERT_TRUE(b.recv(&d, 2000));
    EXPECT_EQ(d, reply_frame(0, 0, 0xD0, 0x03, 0x01, 0, 0));
    EXPECT_FALSE(foreign.recv(&d, 300)) << describe_datagram(d);
    // Replies go to the current peer, so an executed foreign frame would show up here at b and not
    // at its sender.
    EXPECT_FALSE(b.recv(&d, 100)) << "a foreign frame was executed: " << describe_datagram(d);
    system("ip addr del 10.9.9.1/32 dev lo 2>/dev/null");
}

// The bits describe the slots as they are now: reported back, connected and
// with an address.
TEST_F(CmdLinkTest, RtmpChannelStatusBits) {
    QtCmdClient c;
    becomePeer(c);
    // A bit is set when status, connection and address all agree: status 0x05 with connected 0x03
    // leaves 0x01, and two addresses cover only channels 0 and 1, which also leaves 0x01.
    struct Case {
        const char* name;
        size_t addresses;
        uint8_t status, connected, bits;
    } cases[] = {
        {"channels 0 and 2 up", 3, 0x05, 0x0F, 0x05},
        {"channel 2 not connected", 3, 0x05, 0x03, 0x01},
        {"channel 2 without an address", 2, 0x05, 0x0F, 0x01},
        {"disabled: no address", 0, 0x0F, 0x0F, 0x00},
    };
    uint8_t serial = 5;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The command thread reads the address list while it answers, so the list is changed under
        // the write lock.
        pthread_rwlock_wrlock(&rtmp_mutex);
        cmdInfo.rtmpUrls.assign(k.addresses, "rtmp://127.0.0.1/live/x");
        pthread_rwlock_unlock(&rtmp_mutex);
        for (int i = 0; i < 4; ++i) {
            rtmp_Main.channelStatus[i] = (k.status >> i) & 1;
            rtmp_Main.channels[i]->connected = (k.connected >> i) & 1;
        }
        // A new serial for each case ties the reply to its own request. The bits replace data2,
        // while 0x07 and 0x09 come back unchanged.
        c.send(cmd_frame(0, ++serial, 0x68, 0xB5, 0x00, 0x07, 0x09));
        std::string d;
        ASSERT_TRUE(c.recv(&d, 3000));
        EXPECT_EQ(d, reply_frame(0, serial, 0x68, 0xB5, k.bits, 0x07, 0x09));
    }
    // These globals are shared by the whole process, so they are put back for the tests that
    // follow.
    pthread_rwlock_wrlock(&rtmp_mutex);
    cmdInfo.rtmpUrls.clear();
    pthread_rwlock_unlock(&rtmp_mutex);
    for (int i = 0; i < 4; ++i) {
        rtmp_Main.channelStatus[i] = 0;
        rtmp_Main.channels[i]->connected = 0;
    }
}

TEST_F(CmdLinkTest, DataBlocksBothWays) {
    QtCmdClient c;
    becomePeer(c);
    std::string d;

    // To the UI: frame announcing 3 bytes, then 41 42 83.
    c.send(cmd_frame(0, 6, 0xF1, 0xB9, 0x01, 0, 0));
    auto got = c.recvUntilQuiet(300, 5000);
    EXPECT_EQ(got, (std::vector<std::string>{reply_frame(0, 6, 0xF1, 0xB9, 0x01, 3, 0), "AB\x83"}));

    // From the UI over three datagrams: the handler sees the payload
    // NUL-terminated.
    const std::string payload = "rtmp://example.invalid/live/key";
    const std::string blk = block_with_sum(payload);
    const std::string frame = cmd_frame(0, 7, 0xF0, 0xB3, 0x07, (uint8_t)blk.size(), 0);
    // The 32 bytes of the block arrive as 5, 10 and 17, the first 5 in the same datagram as the
    // frame. The pauses make the reader find the ring empty in mid-block, yet stay far below its
    // time-out.
    c.send(frame + blk.substr(0, 5));
    usleep(80 * 1000);
    c.send(blk.substr(5, 10));
    usleep(80 * 1000);
    c.send(blk.substr(15));
    ASSERT_TRUE(c.recv(&d, 5000));
    EXPECT_EQ(d, reply_frame(0, 7, 0xF0, 0xB3, 0x07, (uint8_t)blk.size(), 0));
    {
        std::lock_guard<std::mutex> g(g_fakeLock);
        EXPECT_EQ(g_blockSeen, payload);
        // The total is not reset between tests, so another test that sends a good F0/B3 block
        // would upset this number.
        EXPECT_EQ(g_blockCalls, 1);
    }

    // Wrong sum, empty block, block too long: NACK and no handler call.
    std::string wrong = blk;
    wrong.back() = (char)(wrong.back() + 1);
    c.send(cmd_frame(0, 8, 0xF0, 0xB3, 0x07, (uint8_t)blk.size(), 0) + wrong);
    // Nothing follows this frame or the next: both lengths are refused on sight, so the parser can
    // take the frame behind them directly.
    c.send(cmd_frame(0, 9, 0xF0, 0xB3, 0x07, 1, 0));
    c.send(cmd_frame(0, 10, 0xF0, 0xB3, 0x07, 0x01, 0x10));  // 4097: payload 4096
    got = c.recvUntilQuiet(300, 5000);
    EXPECT_EQ(got, (std::vector<std::string>{reply_frame(0, 8, 0xF0, 0xff, 0xff, 0xff, 0xff),
                                             reply_frame(0, 9, 0xF0, 0xff, 0xff, 0xff, 0xff),
                                             reply_frame(0, 10, 0xF0, 0xff, 0xff, 0xff, 0xff)}));

    // A block that never completes: NACK after the tries run out, and the
    // link takes the next frame.
    auto t0 = std::chrono::steady_clock::now();
    c.send(cmd_frame(0, 11, 0xF0, 0xB3, 0x07, 10, 0) + "abc");
    ASSERT_TRUE(c.recv(&d, 15000));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(d, reply_frame(0, 11, 0xF0, 0xff, 0xff, 0xff, 0xff));
    // The time-out is about 2 s with the poll period set for this suite; a much earlier NACK would
    // mean that the reader gave up too soon.
    EXPECT_GE(ms, 1900);
    c.send(cmd_frame(0, 12, 0x55, 0, 0, 0, 0));
    ASSERT_TRUE(c.recv(&d, 3000));
    EXPECT_EQ(d, reply_frame(0, 12, 0x55, 0xff, 0xff, 0xff, 0xff));
    std::lock_guard<std::mutex> g(g_fakeLock);
    EXPECT_EQ(g_blockCalls, 1);
}

// A command queued behind a slow one has what is left of the budget that
// began when its frame arrived, not a fresh one.
TEST_F(CmdLinkTest, BudgetRunsFromTheFrameArrival) {
    QtCmdClient c;
    becomePeer(c);
    // Both frames share a datagram, so their budgets start together. The first holds the handler
    // for 3 s of a budget of about 5 s, which leaves the second about 2 s.
    ASSERT_TRUE(c.send(cmd_frame(0, 40, 0xC3, 0, 30, 0, 0) + cmd_frame(0, 41, 0xC3, 0, 0, 0, 0)));
    std::string d;
    ASSERT_TRUE(c.recv(&d, 10000));
    EXPECT_EQ(d, reply_frame(0, 40, 0xC3, 0, 30, 0, 0));
    ASSERT_TRUE(c.recv(&d, 10000));
    EXPECT_EQ(d, reply_frame(0, 41, 0xC3, 0, 0, 0, 0));
    // Each run of the handler overwrites this value before it answers, so after the second reply
    // it belongs to the second command. A fresh budget would show about 5000.
    EXPECT_LE(g_slowBudgetLeftMs.load(), 2500) << "the second command's budget started when it was taken";
    EXPECT_GE(g_slowBudgetLeftMs.load(), 0);
}

// A handler still running at the end of its budget: the dispatcher's NACK,
// a question answered and a change refused meanwhile, the handler told to
// back out and its late ACK never sent.
TEST_F(CmdLinkTest, HandlerThatOverrunsIsAnsweredFor) {
    QtCmdClient c;
    becomePeer(c);
    const int ended = g_slowEnded.load();
    // 80 means 8 s, well past the budget, so about 3 s remain for the checks made while the
    // handler is still busy.
    ASSERT_TRUE(c.send(cmd_frame(0, 50, 0xC3, 0, 80, 0, 0)));
    std::string d;
    ASSERT_TRUE(c.recv(&d, 10000));
    EXPECT_EQ(d, reply_frame(0, 50, 0xC3, 0xFF, 0xFF, 0xFF, 0xFF));
    // If the handler had already returned, the next two frames would meet an idle handler thread
    // and prove nothing.
    ASSERT_EQ(g_slowEnded.load(), ended) << "the handler ended before the checks meanwhile";
    ASSERT_TRUE(c.send(cmd_frame(0, 51, 0x68, 0x01, 0, 0, 0) + cmd_frame(0, 52, 0xC3, 0, 0, 0, 0)));
    EXPECT_EQ(c.recvUntilQuiet(300, 5000), (std::vector<std::string>{reply_frame(0, 51, 0x68, 0x01, 0x21, 0x00, 0x01),
                                                                      reply_frame(0, 52, 0xC3, 0xFF, 0xFF, 0xFF, 0xFF)}));
    EXPECT_EQ(g_slowEnded.load(), ended) << "the handler ended before the checks meanwhile";
    // Waits up to 10 s for the handler to return. The total rises by one only, which also shows
    // that the refused command 52 did not run.
    for (int i = 0; i < 1000 && g_slowEnded.load() == ended; ++i) usleep(10 * 1000);
    ASSERT_EQ(g_slowEnded.load(), ended + 1);
    EXPECT_EQ(g_slowBackedOut.load(), 1);
    // The handler tries to send its ACK before it raises g_slowEnded, so a late answer would have
    // left ahead of the sentinel and would be in this list.
    EXPECT_EQ(untilSentinel(c), std::vector<std::string>{}) << "the late answer went out";
    // The handler thread is free again.
    ASSERT_TRUE(c.send(cmd_frame(0, 53, 0xC3, 0, 0, 0, 0)));
    ASSERT_TRUE(c.recv(&d, 10000));
    EXPECT_EQ(d, reply_frame(0, 53, 0xC3, 0, 0, 0, 0));
}
