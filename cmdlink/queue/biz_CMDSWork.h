// The command queue worker between the builders and the transport.
//
// Builders append to queueHexCmd (under HexCmdlock) from any thread. The send
// loop hands one command at a time to the transport through
// signalSendMessage and sends the next only after bRetFlag was set again (a
// reply, a given-up block, a time-out or clearQueue). The transport appends
// replies to receivequeueHexCmd; the receive loop hands them on one per cycle
// through signalSendReceiveMessage.
//
// The owner runs q5_GetQueueWork and q5_receiveGetQueueWork each in a thread
// of its own with the run flags set (both block for as long as they run), and
// must have ended both loops before destroying the worker. The receive loop
// must not run in the thread of a blocking-queued receiver.
//
// Lock order: receiveHexCmdlock before HexCmdlock; the worker never holds
// both. The locks are std::mutex and the flags and counters std::atomic so
// that ThreadSanitizer sees them (Qt's own primitives are not instrumented).
#pragma once
#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <mutex>

#include "cmdqueue_global.h"
#include "model_Protocoldata.h"

class CMDQUEUE_EXPORT biz_CMDSWork : public QObject {
    Q_OBJECT
public:
    biz_CMDSWork();
    ~biz_CMDSWork() override;

    static QList<model_Protocoldata> queueHexCmd;
    static QList<model_Protocoldata> receivequeueHexCmd;
    static std::mutex HexCmdlock;
    static std::mutex receiveHexCmdlock;
    static std::atomic<bool> bRetFlag;  // send permission
    static std::atomic<int> iSN;        // next sequence number (low 8 bits go on the wire)
    static std::atomic<int> iTimeoutCount;
    static std::atomic<int> iWatchdogSleepCnt;
    // Read by nothing; kept for the libraries' class-wide contract.
    static QList<model_Protocoldata> ListCMDS;
    static int iTimeout;
    static int deviceType;
    static qint8 iTimeDisplayToUI;
    static bool m_isAlphaCmd;

    std::atomic<bool> bSendLoopRun{false};
    std::atomic<bool> bReceiveLoopRun{false};
    model_Protocoldata currentCmd;   // written by the send loop under HexCmdlock
    model_Protocoldata receivedCmd;  // written by the receive loop

    void q5_GetQueueWork();
    void q5_receiveGetQueueWork();
    // One-shot watchdog with one resend, meant for a detached thread; the
    // destructor waits (bounded) for the ones still running.
    void timeoutWatchdog(int sn);
    void setWatchdogSleepTime();
    void timeoutClearQueue();
    void clearQueue();
    bool checkRecvData(model_Protocoldata);
    int combineTwoByte(uchar low, uchar high);
    bool checkDatabuff(uchar low, uchar high, int c, int d);
    QString get_current_DateTimeStr();
    // One line "[time stamp]text" appended to log/yyyyMMdd.log under the
    // current folder; an empty text writes nothing.
    void writeLog(QString text);

signals:
    void signalSendMessage(model_Protocoldata);
    void signalSendReceiveMessage(model_Protocoldata cmd);
    void signalQueueSize(int);
    void signalReceQueueSize(int);
    void signalInitCore();
    void signalSendTimeOut();

private:
    int currentTimeoutMs();
    std::atomic<int> watchdogsRunning_{0};
};
