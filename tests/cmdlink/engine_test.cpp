// The headless host against the real engine. The command link speaks to
// 127.0.0.1:1000 and the engine listens on 5560, so a forwarder in the test
// binds 127.0.0.1:1000, relays each datagram to the engine from one socket
// of its own (the engine answers its last sender) and relays the engine's
// datagrams back from port 1000. Everything runs in the test's namespace.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QJsonDocument>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CmdLinkHost.h"
#include "CmdLinkTestUtil.h"
#include "EngineProcess.h"
#include "UiprocVideo_Desktop.h"
#include "dal_kiv.h"

using namespace cmdlinktest;
using testsupport::EngineProcess;
using testsupport::TempDir;

namespace {

constexpr uint16_t kEnginePort = 5560;
// Start-up may take long on a loaded machine; commands wait for it.
constexpr int kCommandTimeoutMs = 60000;

bool udp_port_bound(unsigned port) {
    std::ifstream f("/proc/net/udp");
    std::string line;
    char needle[16];
    snprintf(needle, sizeof needle, ":%04X ", port);
    while (std::getline(f, line))
        if (line.find(needle) != std::string::npos) return true;
    return false;
}

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

class Forwarder {
public:
    Forwarder() {
        ui_ = socket(AF_INET, SOCK_DGRAM, 0);
        engine_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = loopback(1000), b = loopback(0);
        ok_ = bind(ui_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
              bind(engine_, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0;
        if (ok_) thread_ = std::thread([this] { run(); });
    }
    ~Forwarder() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        close(ui_);
        close(engine_);
    }
    bool ok() const { return ok_; }

private:
    void run() {
        sockaddr_in uiAddr{};
        bool haveUi = false;
        const sockaddr_in engineAddr = loopback(kEnginePort);
        char buf[65536];
        while (!stop_) {
            pollfd p[2] = {{ui_, POLLIN, 0}, {engine_, POLLIN, 0}};
            if (poll(p, 2, 50) <= 0) continue;
            if (p[0].revents & POLLIN) {
                socklen_t len = sizeof uiAddr;
                const ssize_t n = recvfrom(ui_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&uiAddr), &len);
                if (n >= 0) {
                    haveUi = true;
                    sendto(engine_, buf, size_t(n), 0, reinterpret_cast<const sockaddr*>(&engineAddr), sizeof engineAddr);
                }
            }
            if (p[1].revents & POLLIN) {
                const ssize_t n = recv(engine_, buf, sizeof buf, 0);
                if (n >= 0 && haveUi)
                    sendto(ui_, buf, size_t(n), 0, reinterpret_cast<const sockaddr*>(&uiAddr), sizeof uiAddr);
            }
        }
    }
    int ui_ = -1, engine_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class EngineHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        resetLinkState();
        ASSERT_TRUE(forwarder.ok());
    }
    void TearDown() override {
        host.reset();
        resetLinkState();
    }

    void startEngine(const std::map<std::string, std::string>& env = {}) {
        ASSERT_TRUE(engine.start(ENGINE_BINARY, root.path(), env));
        ASSERT_TRUE(waitUntil([] { return udp_port_bound(kEnginePort); }, 20000)) << engine.output();
        host = std::make_unique<CmdLinkHost>();
        decoder.bizConnect();
        QObject::connect(
            host->worker(), &biz_CMDSWork::signalSendReceiveMessage, host->worker(),
            [this](model_Protocoldata r) {
                std::lock_guard<std::mutex> g(lock);
                replies.push_back(r);
            },
            Qt::DirectConnection);
    }

    void send(int cmd, int d1, int d2 = 0) {
        host->builder()->f_SendCmd(kCommandTimeoutMs, cmd, d1, d2, 0, 0, nullptr, 0, {});
    }

    // The replies handed to the UI with this command byte and sub-code.
    std::vector<model_Protocoldata> repliesTo(int cmd, int d1) {
        std::lock_guard<std::mutex> g(lock);
        std::vector<model_Protocoldata> out;
        for (const auto& r : replies)
            if (r.CMD == cmd && r.DAT1 == d1) out.push_back(r);
        return out;
    }

    Forwarder forwarder;
    TempDir root;
    EngineProcess engine;
    std::unique_ptr<CmdLinkHost> host;
    UiprocVideo_Desktop decoder;
    std::mutex lock;
    std::vector<model_Protocoldata> replies;
};

// The engine's identification reply comes back through the transport and the
// worker, and releases the next command; its notices (NDI output off, the
// hardware type) reach the worker too and give no push.
TEST_F(EngineHostTest, RepliesAndNoticesReachTheWorker) {
    startEngine();
    QStringList pushes;
    QObject::connect(&decoder, &UiprocVideo_Desktop::pushUSBStatus, [&](int) { pushes << "usb"; });
    send(0x68, 0x01);
    send(0xD0, 0x0C);
    ASSERT_TRUE(waitUntil([&] { return !repliesTo(0x68, 0x01).empty(); }, 90000)) << engine.output();
    const auto ident = repliesTo(0x68, 0x01)[0];
    EXPECT_EQ(ident.sn, 1);
    EXPECT_EQ(ident.DAT2, 0x21);
    EXPECT_EQ(ident.DAT4, 0x01);
    // The second command went out after the first was answered.
    ASSERT_TRUE(waitUntil([&] { return !repliesTo(0xD0, 0x0C).empty(); }, 10000)) << engine.output();
    EXPECT_TRUE(waitUntil([&] { return !repliesTo(0xD0, 0x09).empty(); }, 10000));
    EXPECT_TRUE(pushes.isEmpty());
}

// Camera 1 (UI port 2) lists its modes; camera 2 (port 3) is absent.
TEST_F(EngineHostTest, InputFormatsOfTheCameras) {
    root.mkdirs("dev");
    root.writeFile("dev/video20", "");
    startEngine({{"UVC_MODES_VIDEO20", "MJPG:1280x720@30,1920x1080@30;YUYV:640x480@30"}});
    std::vector<std::string> formats;
    QObject::connect(&decoder, &UiprocVideo_Desktop::pushVideoFormatData, [&](int in, int len, QJsonArray a) {
        formats.push_back(std::to_string(in) + "/" + std::to_string(len) + ":" +
                          QJsonDocument(a).toJson(QJsonDocument::Compact).toStdString());
    });
    send(0xF1, 0xB3, 2);
    send(0xF1, 0xB3, 3);
    send(0x68, 0x01);
    ASSERT_TRUE(waitUntil([&] { return repliesTo(0xF1, 0xB3).size() >= 2; }, 90000)) << engine.output();
    // Three modes, heaviest first: 1920x1080 MJPEG, 1280x720 MJPEG, 640x480 raw.
    ASSERT_EQ(formats.size(), 1u);
    EXPECT_EQ(formats[0],
              "2/19:[{\"DataType\":0,\"Fps\":30,\"Weights\":3030,\"height\":1080,\"width\":1920},"
              "{\"DataType\":0,\"Fps\":30,\"Weights\":2030,\"height\":720,\"width\":1280},"
              "{\"DataType\":1,\"Fps\":30,\"Weights\":1149,\"height\":480,\"width\":640}]");
    // Port 3 is not in the decoder's table: its empty answer reaches the
    // worker as a record with no block, and gives no push.
    const auto port3 = repliesTo(0xF1, 0xB3);
    ASSERT_EQ(port3.size(), 2u);
    EXPECT_EQ(port3[1].DAT2, 3);
    EXPECT_TRUE(port3[1].arryDatablock.isEmpty());
    // That empty answer released the next command: it is answered long
    // before its time-out would have let it go.
    EXPECT_TRUE(waitUntil([&] { return !repliesTo(0x68, 0x01).empty(); }, 20000)) << engine.output();
}

}  // namespace

namespace {

// The device queries whose replies the UI turns into texts: version (6A/00),
// eth0's address (0x89) and the USB disk (68/AD), each through the engine's
// real handler and the link's decoder.
TEST_F(EngineHostTest, VersionAddressAndDiskReachTheUi) {
    // eth0 of the test's own network namespace.
    ASSERT_EQ(system("ip link add eth0 type veth peer name eth0peer && ip addr add 10.1.2.3/24 dev eth0"), 0);
    root.mkdirs("sys/bus/usb/devices/1-1");
    startEngine();
    std::vector<std::string> got;
    std::mutex gotLock;
    auto note = [&](const std::string& s) {
        std::lock_guard<std::mutex> g(gotLock);
        got.push_back(s);
    };
    auto seen = [&](const std::string& s) {
        std::lock_guard<std::mutex> g(gotLock);
        return std::find(got.begin(), got.end(), s) != got.end();
    };
    QObject::connect(&decoder, &UiprocVideo_Desktop::pushSoftwareVersion,
                     [&](int a, int b) { note("version " + std::to_string(a) + "." + std::to_string(b)); });
    QObject::connect(&decoder, &UiprocVideo_Desktop::pushLocalIP,
                     [&](QString ip) { note("ip " + ip.toStdString()); });
    QObject::connect(&decoder, &UiprocVideo_Desktop::pushUSBStatus,
                     [&](int s) { note("usb " + std::to_string(s)); });
    send(0x6A, 0x00);
    send(0x89, 0x00);
    send(0x68, 0xAD);
    EXPECT_TRUE(waitUntil([&] { return seen("version 3.92"); }, 90000)) << engine.output();
    EXPECT_TRUE(waitUntil([&] { return seen("ip 10.1.2.3"); }, 20000)) << engine.output();
    EXPECT_TRUE(waitUntil([&] { return seen("usb 1"); }, 20000)) << engine.output();
    rmdir(root.file("sys/bus/usb/devices/1-1").c_str());
    send(0x68, 0xAD);
    EXPECT_TRUE(waitUntil([&] { return seen("usb 0"); }, 20000)) << engine.output();
}

}  // namespace
