// Helpers of the command-link tests: the libraries' class-wide state reset,
// a capture of Qt's debug lines, bounded waits that keep the main thread's
// event loop running, and a fake device peer on a fixed loopback port.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QString>
#include <QThread>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "biz_CMDSWork.h"

namespace cmdlinktest {

// Empty queues, send permission set, iSN 1, counters 0.
inline void resetLinkState() {
    std::lock_guard<std::mutex> r(biz_CMDSWork::receiveHexCmdlock);
    std::lock_guard<std::mutex> g(biz_CMDSWork::HexCmdlock);
    biz_CMDSWork::queueHexCmd.clear();
    biz_CMDSWork::receivequeueHexCmd.clear();
    biz_CMDSWork::bRetFlag = true;
    biz_CMDSWork::iSN = 1;
    biz_CMDSWork::iTimeoutCount = 0;
    biz_CMDSWork::iWatchdogSleepCnt = 0;
}

inline QList<model_Protocoldata> sendQueue() {
    std::lock_guard<std::mutex> g(biz_CMDSWork::HexCmdlock);
    return biz_CMDSWork::queueHexCmd;
}

inline QList<model_Protocoldata> receiveQueue() {
    std::lock_guard<std::mutex> g(biz_CMDSWork::receiveHexCmdlock);
    return biz_CMDSWork::receivequeueHexCmd;
}

// Collects every Qt debug line while it lives.
class MessageCapture {
public:
    MessageCapture() { previous_ = qInstallMessageHandler(&MessageCapture::handler); }
    ~MessageCapture() { qInstallMessageHandler(previous_); }
    static std::vector<std::string> lines() {
        std::lock_guard<std::mutex> g(mutex());
        return store();
    }
    static void clear() {
        std::lock_guard<std::mutex> g(mutex());
        store().clear();
    }
    static bool contains(const std::string& needle) {
        for (auto& l : lines())
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& store() {
        static std::vector<std::string> s;
        return s;
    }
    static void handler(QtMsgType, const QMessageLogContext&, const QString& msg) {
        std::lock_guard<std::mutex> g(mutex());
        store().push_back(msg.toStdString());
    }
    QtMessageHandler previous_;
};

// Serves the main thread's events until pred() holds or ms have passed.
template <class Pred>
bool waitUntil(Pred pred, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(1);
    }
    return true;
}

// Serves events for ms (to show that something does not happen).
inline void serveEvents(int ms) {
    waitUntil([] { return false; }, ms);
}

// A UDP socket bound to addr:port standing in for the device.
class FakePeer {
public:
    FakePeer(const char* addr, uint16_t port) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, addr, &a.sin_addr);
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~FakePeer() {
        if (fd_ >= 0) close(fd_);
    }
    FakePeer(const FakePeer&) = delete;
    FakePeer& operator=(const FakePeer&) = delete;

    bool bound() const { return bound_; }
    // Next datagram within ms; remembers its sender as the reply address.
    bool recv(std::string* out, int ms) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return false;
        char buf[65536];
        socklen_t len = sizeof from_;
        const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from_), &len);
        if (n < 0) return false;
        haveFrom_ = true;
        out->assign(buf, size_t(n));
        return true;
    }
    // The next datagram, serving the main thread's events meanwhile.
    bool recvServing(std::string* out, int ms) {
        bool got = false;
        waitUntil([&] { return got = recv(out, 0); }, ms);
        return got;
    }
    bool reply(const std::string& d) { return haveFrom_ && sendTo(d, from_); }
    bool sendTo(const std::string& d, const sockaddr_in& to) {
        return sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
               ssize_t(d.size());
    }
    const sockaddr_in& lastSender() const { return from_; }

private:
    int fd_ = -1;
    bool bound_ = false;
    bool haveFrom_ = false;
    sockaddr_in from_{};
};

}  // namespace cmdlinktest
