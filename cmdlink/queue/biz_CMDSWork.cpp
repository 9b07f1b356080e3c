/*
 * Sends queued commands one at a time and hands on queued replies, each from a loop that occupies
 * its thread until its run flag falls. The send loop takes a record only while bRetFlag is true
 * and clears it; a watchdog, clearQueue or the loop's own time-out sets it again. iSN moves on
 * with each send, which tells a watchdog whether its command is still the current one. HexCmdlock
 * guards the send queue and currentCmd, receiveHexCmdlock the reply queue.
 */
#include "biz_CMDSWork.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QTextStream>

#include <chrono>
#include <thread>

QList<model_Protocoldata> biz_CMDSWork::queueHexCmd;
QList<model_Protocoldata> biz_CMDSWork::receivequeueHexCmd;
std::mutex biz_CMDSWork::HexCmdlock;
std::mutex biz_CMDSWork::receiveHexCmdlock;
// Starts true, or the first queued command would have no permission to go out.
std::atomic<bool> biz_CMDSWork::bRetFlag{true};
std::atomic<int> biz_CMDSWork::iSN{1};
std::atomic<int> biz_CMDSWork::iTimeoutCount{0};
std::atomic<int> biz_CMDSWork::iWatchdogSleepCnt{0};
QList<model_Protocoldata> biz_CMDSWork::ListCMDS;
int biz_CMDSWork::iTimeout = 6000;
int biz_CMDSWork::deviceType = -1;
qint8 biz_CMDSWork::iTimeDisplayToUI = 1;
bool biz_CMDSWork::m_isAlphaCmd = false;

namespace {
// Together the pauses keep sends at least 15 + 10 + 30 = 55 ms apart.
constexpr int kSendCycleMs = 15;
constexpr int kSendWaitingExtraMs = 10;
constexpr int kAfterSendMs = 30;
constexpr int kReceiveCycleMs = 20;
constexpr int kAfterReplyMs = 10;
constexpr int kWatchdogResendDelayMs = 20;

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool sendQueueEmpty() {
    std::lock_guard<std::mutex> g(biz_CMDSWork::HexCmdlock);
    return biz_CMDSWork::queueHexCmd.isEmpty();
}

// Send permission, always set under HexCmdlock.
void grantSend() {
    std::lock_guard<std::mutex> g(biz_CMDSWork::HexCmdlock);
    biz_CMDSWork::bRetFlag = true;
}
}  // namespace

biz_CMDSWork::biz_CMDSWork() = default;

biz_CMDSWork::~biz_CMDSWork() {
    bSendLoopRun = false;
    bReceiveLoopRun = false;
    // A watchdog thread still sleeping would run on a destroyed object.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls every 5 ms; after 30 s it warns and stops waiting.
    while (watchdogsRunning_ > 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            qWarning("biz_CMDSWork: a watchdog thread is still running at destruction");
            break;
        }
        sleepMs(5);
    }
}

int biz_CMDSWork::currentTimeoutMs() {
    std::lock_guard<std::mutex> g(HexCmdlock);
    return currentCmd.timeoutMs;
}

void biz_CMDSWork::q5_GetQueueWork() {
    // iSN starts at 1, so nothing counts as outstanding before the first send.
    int snAtLastSend = 0;
    while (bSendLoopRun) {
        sleepMs(kSendCycleMs);
        if (!sendQueueEmpty()) {
            sleepMs(kSendWaitingExtraMs);
            if (bRetFlag) {
                bool taken = false;
                model_Protocoldata out;
                {
                    std::lock_guard<std::mutex> g(HexCmdlock);
                    // Checked again under the lock, as clearQueue may have emptied the list since
                    // the first look.
                    if (!queueHexCmd.isEmpty()) {
                        currentCmd = queueHexCmd.takeFirst();
                        // Cleared before the signal goes out, so a grant that arrives during the
                        // emit is not overwritten.
                        bRetFlag = false;
                        // The record carries the old value and iSN then stands one past it. The
                        // byte wraps: 256 is sent as 0.
                        currentCmd.sn = quint8(iSN.load());
                        ++iSN;
                        iWatchdogSleepCnt = 0;
                        iTimeoutCount = 0;
                        out = currentCmd;
                        taken = true;
                    }
                }
                if (taken) {
                    // Emitted from a copy with the lock released: a directly connected slot may
                    // take HexCmdlock, which is not recursive.
                    emit signalSendMessage(out);
                    int waiting;
                    {
                        std::lock_guard<std::mutex> g(HexCmdlock);
                        waiting = queueHexCmd.size();
                    }
                    emit signalQueueSize(waiting);
                    sleepMs(kAfterSendMs);
                    snAtLastSend = iSN;
                }
                continue;
            }
        }
        // Nothing waiting, or the last command is still outstanding: count
        // the cycle, and give the command up once its time is over.
        int cycles;
        int timeoutMs;
        {
            std::lock_guard<std::mutex> g(HexCmdlock);
            cycles = ++iWatchdogSleepCnt;
            timeoutMs = currentCmd.timeoutMs;
        }
        // Counts cycles, not clock time: 3000 ms is over after 200 cycles. That is at least 3 s
        // with an empty queue, but 5 s when commands wait, since each cycle then sleeps 25 ms. If
        // clearQueue has moved iSN on, the test fails, and permission was already given there.
        if (snAtLastSend == iSN && cycles * kSendCycleMs >= timeoutMs) {
            std::lock_guard<std::mutex> g(HexCmdlock);
            // Counts a command once; later idle cycles find the flag already true.
            if (!bRetFlag) ++iTimeoutCount;
            bRetFlag = true;
        }
    }
}

void biz_CMDSWork::q5_receiveGetQueueWork() {
    while (bReceiveLoopRun) {
        sleepMs(kReceiveCycleMs);
        bool got = false;
        model_Protocoldata reply;
        {
            std::lock_guard<std::mutex> g(receiveHexCmdlock);
            if (!receivequeueHexCmd.isEmpty()) {
                receivedCmd = receivequeueHexCmd.takeFirst();
                reply = receivedCmd;
                got = true;
            }
        }
        if (got) {
            emit signalSendReceiveMessage(reply);
            sleepMs(kAfterReplyMs);
        }
    }
}

// Sleeps for the current command's time-out, then decides its fate. sn must be iSN as it stands
// after the send, one past the number in the record; if iSN has changed, another command went out
// or the queue was cleared, and the watchdog just ends.
void biz_CMDSWork::timeoutWatchdog(int sn) {
    ++watchdogsRunning_;
    setWatchdogSleepTime();
    if (iSN != sn) {
        --watchdogsRunning_;
        return;
    }
    if (bRetFlag) {
        grantSend();
        --watchdogsRunning_;
        return;
    }
    int count;
    {
        std::lock_guard<std::mutex> g(HexCmdlock);
        count = ++iTimeoutCount;
    }
    // The send reset the count, so the first expiry makes it 1 and resends; the next makes it 2
    // and gives the command up.
    if (count <= 1) {
        emit signalInitCore();
        sleepMs(kWatchdogResendDelayMs);
        model_Protocoldata resend;
        {
            std::lock_guard<std::mutex> g(HexCmdlock);
            // The copy keeps its sn and iSN stays put, so the next watchdog still matches this
            // command.
            resend = currentCmd;
        }
        emit signalSendMessage(resend);
        // Counted before this one ends, so the destructor never sees zero
        // between the two.
        ++watchdogsRunning_;
        const int next = iSN;
        std::thread([this, next] {
            timeoutWatchdog(next);
            // Balances the increment made before the thread started; timeoutWatchdog balances its
            // own.
            --watchdogsRunning_;
        }).detach();
    } else {
        grantSend();
    }
    --watchdogsRunning_;
}

void biz_CMDSWork::setWatchdogSleepTime() {
    const int ms = currentTimeoutMs();
    // A time-out of zero or below means no sleep, so the watchdog acts at once.
    if (ms > 0) sleepMs(ms);
}

void biz_CMDSWork::timeoutClearQueue() {
    std::lock_guard<std::mutex> g(HexCmdlock);
    if (iTimeoutCount >= 10) {
        queueHexCmd.clear();
        iTimeoutCount = 0;
    }
}

void biz_CMDSWork::clearQueue() {
    // Looks again after clearing, since other threads may append in between.
    while (!sendQueueEmpty()) {
        std::lock_guard<std::mutex> g(HexCmdlock);
        bRetFlag = false;
        queueHexCmd.clear();
    }
    std::lock_guard<std::mutex> g(HexCmdlock);
    // Makes a watchdog still sleeping on the dropped command see a changed number and end without
    // resending.
    ++iSN;
    bRetFlag = true;
}

bool biz_CMDSWork::checkRecvData(model_Protocoldata) { return true; }

int biz_CMDSWork::combineTwoByte(uchar low, uchar high) { return high * 256 + low; }

bool biz_CMDSWork::checkDatabuff(uchar low, uchar high, int c, int d) {
    // Both the length built from the two bytes and c must reach d: low 0x10 and high 0x02 give
    // 528.
    return combineTwoByte(low, high) >= d && c >= d;
}

QString biz_CMDSWork::get_current_DateTimeStr() {
    const QDateTime now = QDateTime::currentDateTime();
    // Milliseconds are padded to three digits, so 7 shows as 007.
    return now.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss ")) +
           QStringLiteral("%1").arg(now.time().msec(), 3, 10, QLatin1Char('0'));
}

void biz_CMDSWork::writeLog(QString text) {
    if (text.isEmpty()) return;
    const QString folder = QDir::currentPath() + QStringLiteral("/log/");
    QDir().mkpath(folder);
    // One file per day, below the process's current directory. If it cannot be opened, the text is
    // dropped silently.
    QFile f(folder + QDate::currentDate().toString(QStringLiteral("yyyyMMdd")) + QStringLiteral(".log"));
    if (!f.open(QIODevice::Append | QIODevice::Text)) return;
    QTextStream out(&f);
    out << "[" << get_current_DateTimeStr() << "]" << text << "\n";
}
