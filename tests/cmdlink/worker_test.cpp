// The command queue worker with its loops in threads of their own and the
// transport replaced by a recording slot: pacing, time-outs, sequence
// numbers, clearing, the watchdog, the receive loop's hand-over, the log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDate>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "CmdLinkTestUtil.h"
#include "EngineProcess.h"
#include "biz_CMDSWork.h"

using namespace cmdlinktest;
using Clock = std::chrono::steady_clock;

namespace {

// DAT1 tells the commands apart. The default time-out of 3 s is far longer than the 200 ms pauses
// between grants, so it does not run out there.
model_Protocoldata command(int dat1, int timeoutMs = 3000) {
    model_Protocoldata r;
    r.CMD = 0x68;
    r.DAT1 = quint8(dat1);
    r.timeoutMs = timeoutMs;
    return r;
}

void append(const model_Protocoldata& r) {
    std::lock_guard<std::mutex> g(biz_CMDSWork::HexCmdlock);
    biz_CMDSWork::queueHexCmd.append(r);
}

void grant() {
    std::lock_guard<std::mutex> g(biz_CMDSWork::HexCmdlock);
    biz_CMDSWork::bRetFlag = true;
}

long msSince(Clock::time_point t) {
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Waits (bounded) without serving events: the send loop needs none.
template <class Pred>
bool spinUntil(Pred pred, int ms = 5000) {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class WorkerTest : public ::testing::Test {
protected:
    struct Sent {
        model_Protocoldata rec;
        Clock::time_point at;
    };

    void SetUp() override {
        resetLinkState();
        // Direct connections run these lambdas in the emitting thread. They need no event loop,
        // but they share the vectors with the test's thread, so both sides take the lock.
        QObject::connect(
            &worker, &biz_CMDSWork::signalSendMessage, &worker, [this](model_Protocoldata r) {
                std::lock_guard<std::mutex> g(lock);
                sent.push_back({r, Clock::now()});
                events.push_back("send");
            },
            Qt::DirectConnection);
        QObject::connect(
            &worker, &biz_CMDSWork::signalQueueSize, &worker, [this](int n) {
                std::lock_guard<std::mutex> g(lock);
                queueSizes.push_back(n);
            },
            Qt::DirectConnection);
        QObject::connect(
            &worker, &biz_CMDSWork::signalInitCore, &worker, [this] {
                std::lock_guard<std::mutex> g(lock);
                events.push_back("initCore");
            },
            Qt::DirectConnection);
    }

    // The flags go down before the joins, or a running loop would not return. This also covers
    // tests left early by a failed ASSERT: destroying a joinable std::thread ends the process.
    void TearDown() override {
        worker.bSendLoopRun = false;
        worker.bReceiveLoopRun = false;
        if (sendLoop.joinable()) sendLoop.join();
        if (receiveLoop.joinable()) receiveLoop.join();
        resetLinkState();
    }

    void startSendLoop() {
        worker.bSendLoopRun = true;
        sendLoop = std::thread([this] { worker.q5_GetQueueWork(); });
    }

    size_t sentCount() {
        std::lock_guard<std::mutex> g(lock);
        return sent.size();
    }
    // Returns a copy, because a later send may reallocate the vector once the lock is released.
    Sent sentAt(size_t i) {
        std::lock_guard<std::mutex> g(lock);
        return sent.at(i);
    }

    // Members are destroyed in reverse order, so the lock and the vectors go before the worker
    // that emits into them. The loops must be joined by then.
    biz_CMDSWork worker;
    std::thread sendLoop, receiveLoop;
    std::mutex lock;
    std::vector<Sent> sent;
    std::vector<int> queueSizes;
    std::vector<std::string> events;
};

TEST_F(WorkerTest, SendsOneAtATimeAfterEachPermission) {
    for (int i = 1; i <= 3; ++i) append(command(i));
    startSendLoop();
    for (size_t n = 1; n <= 3; ++n) {
        // The first command needs no grant, as the reset leaves permission given. Command n + 1
        // waits for the grant at the end of round n.
        ASSERT_TRUE(spinUntil([&] { return sentCount() >= n; })) << "command " << n;
        // Several cycles without permission: nothing more goes out.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_EQ(sentCount(), n);
        grant();
    }
    std::lock_guard<std::mutex> g(lock);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sent[i].rec.sn, i + 1);
        EXPECT_EQ(sent[i].rec.DAT1, i + 1);
    }
    // Each size is reported after the command was taken out: three queued commands give 2, 1 and
    // 0, with no report from idle cycles.
    EXPECT_EQ(queueSizes, (std::vector<int>{2, 1, 0}));
}

TEST_F(WorkerTest, UnansweredCommandIsGivenUp) {
    append(command(1, 300));
    startSendLoop();
    ASSERT_TRUE(spinUntil([&] { return sentCount() == 1; }));
    const auto t0 = sentAt(0).at;
    ASSERT_TRUE(spinUntil([] { return biz_CMDSWork::bRetFlag.load(); }));
    const long waited = msSince(t0);
    EXPECT_GE(waited, 300);
    EXPECT_LE(waited, 500 + 1500);  // 5/3 x 300, and room for a loaded machine
    EXPECT_EQ(biz_CMDSWork::iTimeoutCount, 1);

    // While commands wait behind an unanswered one, cycles last longer.
    append(command(2, 300));
    append(command(3));
    ASSERT_TRUE(spinUntil([&] { return sentCount() == 2; }));
    // By the time command 2 is seen, the count of the earlier time-out is back to 0. It has to be
    // read before command 2 runs out of its own 300 ms.
    EXPECT_EQ(biz_CMDSWork::iTimeoutCount, 0);
    // No grant comes, so command 3 leaves only once command 2 has timed out, and the gap between
    // the two sends measures that time-out.
    ASSERT_TRUE(spinUntil([&] { return sentCount() == 3; }));
    const long gap = long(std::chrono::duration_cast<std::chrono::milliseconds>(sentAt(2).at - sentAt(1).at).count());
    EXPECT_GE(gap, 300);
    EXPECT_LE(gap, 500 + 1500);
    EXPECT_EQ(sentAt(2).rec.DAT1, 3);
}

TEST_F(WorkerTest, NothingTimesOutBeforeTheFirstSend) {
    biz_CMDSWork::bRetFlag = false;  // as if a command were outstanding
    // The loop runs for ten times this time-out and still counts nothing, because it has not sent
    // a command yet.
    worker.currentCmd.timeoutMs = 30;
    startSendLoop();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(biz_CMDSWork::bRetFlag);
    EXPECT_EQ(biz_CMDSWork::iTimeoutCount, 0);
}

TEST_F(WorkerTest, SequenceNumberWraps) {
    // As after 253 commands: the 256th carries sn 0.
    biz_CMDSWork::iSN = 254;
    for (int i = 0; i < 4; ++i) append(command(i));
    // Slots run in the order they were connected, so the send is recorded before permission
    // returns. grant() takes HexCmdlock inside the emission: the loop must not hold that lock
    // while it emits, and must withdraw permission beforehand, or the grant would be lost and the
    // next command would wait for a time-out.
    QObject::connect(&worker, &biz_CMDSWork::signalSendMessage, &worker, [] { grant(); }, Qt::DirectConnection);
    startSendLoop();
    ASSERT_TRUE(spinUntil([&] { return sentCount() == 4; }));
    std::vector<int> sns;
    for (size_t i = 0; i < 4; ++i) sns.push_back(sentAt(i).rec.sn);
    EXPECT_EQ(sns, (std::vector<int>{254, 255, 0, 1}));
}

TEST_F(WorkerTest, ClearingTheQueue) {
    biz_CMDSWork::bRetFlag = false;
    worker.clearQueue();
    EXPECT_EQ(biz_CMDSWork::iSN, 2);
    EXPECT_TRUE(biz_CMDSWork::bRetFlag);

    append(command(1));
    append(command(2));
    // Clearing uses up one sequence number however many commands are dropped: from 1 to 2 for the
    // empty queue, from 2 to 3 for these two commands.
    worker.clearQueue();
    EXPECT_TRUE(sendQueue().isEmpty());
    EXPECT_EQ(biz_CMDSWork::iSN, 3);

    append(command(1));
    // Ten is the threshold: at 9 the queue and the count are left alone, at 10 both are cleared.
    biz_CMDSWork::iTimeoutCount = 9;
    worker.timeoutClearQueue();
    EXPECT_EQ(sendQueue().size(), 1);
    EXPECT_EQ(biz_CMDSWork::iTimeoutCount, 9);
    biz_CMDSWork::iTimeoutCount = 10;
    worker.timeoutClearQueue();
    EXPECT_TRUE(sendQueue().isEmpty());
    EXPECT_EQ(biz_CMDSWork::iTimeoutCount, 0);
}

TEST_F(WorkerTest, WatchdogResendsOnceThenGivesUp) {
    worker.currentCmd = command(0x21, 100);
    biz_CMDSWork::bRetFlag = false;
    const int sn = biz_CMDSWork::iSN;
    // The join covers this one call; the flag is polled afterwards because giving up may come
    // later. Two waits expire, one before the resend and one after it, which makes the count 2.
    std::thread([this, sn] { worker.timeoutWatchdog(sn); }).join();
    ASSERT_TRUE(spinUntil([] { return biz_CMDSWork::bRetFlag.load(); }));
    EXPECT_EQ(biz_CMDSWork::iTimeoutCount, 2);
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(events, (std::vector<std::string>{"initCore", "send"}));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].rec.DAT1, 0x21);
}

TEST_F(WorkerTest, WatchdogEndsOnAnswerOrNewerCommand) {
    worker.currentCmd = command(0x21, 20);
    biz_CMDSWork::bRetFlag = true;  // answered
    worker.timeoutWatchdog(biz_CMDSWork::iSN);
    biz_CMDSWork::bRetFlag = false;
    // A number that differs from iSN ends the watchdog without touching the flag, which by then
    // belongs to the newer command.
    worker.timeoutWatchdog(biz_CMDSWork::iSN - 1);  // another command was sent since
    EXPECT_FALSE(biz_CMDSWork::bRetFlag);
    EXPECT_EQ(biz_CMDSWork::iTimeoutCount, 0);
    EXPECT_TRUE(events.empty());
}

TEST_F(WorkerTest, ReceiveLoopHandsOnOneReplyPerCycleAndWaitsForTheReceiver) {
    qRegisterMetaType<model_Protocoldata>("model_Protocoldata");
    {
        std::lock_guard<std::mutex> g(biz_CMDSWork::receiveHexCmdlock);
        for (int i = 1; i <= 3; ++i) biz_CMDSWork::receivequeueHexCmd.append(command(i));
    }
    struct Seen {
        int dat1, waitingAtEntry, waitingAtExit;
    };
    std::vector<Seen> seen;  // main thread only
    // Lives in the test's thread, so the slot runs there while waitUntil serves events. With
    // spinUntil the loop would stay blocked in its emission.
    QObject receiver;
    QObject::connect(
        &worker, &biz_CMDSWork::signalSendReceiveMessage, &receiver,
        [&seen](model_Protocoldata r) {
            const int entry = receiveQueue().size();
            std::this_thread::sleep_for(std::chrono::milliseconds(80));  // several receive cycles
            seen.push_back({r.DAT1, entry, int(receiveQueue().size())});
        },
        Qt::BlockingQueuedConnection);
    worker.bReceiveLoopRun = true;
    receiveLoop = std::thread([this] { worker.q5_receiveGetQueueWork(); });
    ASSERT_TRUE(waitUntil([&] { return seen.size() == 3; }));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(seen[i].dat1, i + 1);
        // The reply handed over has already left the queue, hence 2 waiting at the first of 3. The
        // same number at exit shows that the loop stood still during the 80 ms.
        EXPECT_EQ(seen[i].waitingAtEntry, 2 - i);
        EXPECT_EQ(seen[i].waitingAtExit, 2 - i);
    }
    // The loop ends here and not in TearDown, because seen and receiver are gone by then.
    worker.bReceiveLoopRun = false;
    receiveLoop.join();
}

TEST(WorkerLog, DatedLinesUnderTheCurrentFolder) {
    testsupport::TempDir dir;
    // The current folder belongs to the whole process, so it is saved here and put back before the
    // checks on the lines.
    const QString before = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(dir.path())));
    biz_CMDSWork worker;
    worker.writeLog(QString());
    EXPECT_FALSE(QDir(QStringLiteral("log")).exists());

    worker.writeLog(QStringLiteral("first"));
    worker.writeLog(QStringLiteral("second"));
    QFile f(QStringLiteral("log/") + QDate::currentDate().toString(QStringLiteral("yyyyMMdd")) +
            QStringLiteral(".log"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList lines = QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    QDir::setCurrent(before);
    ASSERT_EQ(lines.size(), 2);
    const QRegularExpression stamp(QStringLiteral(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \d{3}\])"));
    EXPECT_TRUE(stamp.match(lines[0]).hasMatch()) << lines[0].toStdString();
    // The bracket in the expected ending shows that the text follows the stamp with no space
    // between them.
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("]first")));
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("]second")));
}

}  // namespace
