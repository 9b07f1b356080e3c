// The remote listener's lifecycle in-process, with a fake input device:
// however fast the remote is disconnected and connected again, at most one
// listener has the device open.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "BtRemote.h"
#include "EvdevIo.h"

namespace {

// Every node is the remote; every open is a copy of one pipe's read end.
class FakeRemote : public EvdevIo {
public:
    FakeRemote() { EXPECT_EQ(pipe2(pipe_, O_CLOEXEC), 0); }
    ~FakeRemote() override {
        ::close(pipe_[0]);
        ::close(pipe_[1]);
    }
    int open(const char*, int flags) override {
        int fd = dup(pipe_[0]);
        if (fd >= 0 && (flags & O_ACCMODE) == O_RDWR) {
            std::lock_guard<std::mutex> l(lock_);
            listening_.insert(fd);
            maxListening = std::max<int>(maxListening, (int)listening_.size());
        }
        return fd;
    }
    int close(int fd) override {
        {
            std::lock_guard<std::mutex> l(lock_);
            listening_.erase(fd);
        }
        return ::close(fd);
    }
    int ioctl(int, unsigned long request, void* arg) override {
        if (_IOC_NR(request) == _IOC_NR(EVIOCGNAME(0))) snprintf((char*)arg, _IOC_SIZE(request), "Magicsee R1 Test");
        return 0;
    }
    ssize_t write(int, const void*, size_t n) override { return (ssize_t)n; }
    int waitReadable(int fd, int timeoutMs) override {
        struct pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, timeoutMs);
    }
    ssize_t read(int fd, void* buf, size_t n) override { return ::read(fd, buf, n); }
    int listening() {
        std::lock_guard<std::mutex> l(lock_);
        return (int)listening_.size();
    }
    std::atomic<int> maxListening{0};

private:
    int pipe_[2];
    std::mutex lock_;
    std::set<int> listening_;
};

bool wait_until(const std::function<bool()>& f) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!f()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(BtListener, OneListenerAcrossQuickReconnects) {
    setenv("BTREMOTE_SCRIPT", "/nonexistent/btremote.script", 1);  // connects succeed
    FakeRemote fake;
    set_evdev_io(&fake);
    const uint8_t addr[6] = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x01};
    for (int i = 0; i < 10; ++i) {
        bt_connect_device(1, addr);
        ASSERT_TRUE(wait_until([&] { return fake.listening() == 1; }));
        bt_connect_device(0, nullptr);
        bt_connect_device(1, addr);
        bt_connect_device(0, nullptr);
        bt_connect_device(1, addr);
        bt_connect_device(1, addr);  // connected already: no second listener
    }
    ASSERT_TRUE(wait_until([&] { return fake.listening() == 1; }));
    EXPECT_EQ(fake.maxListening.load(), 1);
    bt_connect_device(0, nullptr);
    EXPECT_TRUE(wait_until([&] { return fake.listening() == 0; }));
    // The next start joins the ended listener; end it again before the fake goes.
    bt_connect_device(1, addr);
    ASSERT_TRUE(wait_until([&] { return fake.listening() == 1; }));
    bt_connect_device(0, nullptr);
    EXPECT_TRUE(wait_until([&] { return fake.listening() == 0 && bt_listen_running.load() == 0; }));
    set_evdev_io(nullptr);
}

}  // namespace
