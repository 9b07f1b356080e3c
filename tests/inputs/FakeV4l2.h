// A fake V4L2 capture device behind the V4l2Io seam: serves NV12 or YUYV
// frames of the size the capture code asks for, at a chosen interval, and can
// time out, lose its signal, come back and inject each error.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "V4l2Io.h"

class FakeV4l2 : public V4l2Io {
public:
    // What one waitReadable call does when the script has entries.
    enum class Wait { Frame, Timeout, Error };
    struct Step {
        Wait what;
        int err = 0;  // errno of an Error step
    };

    FakeV4l2();
    ~FakeV4l2() override;

    // Device nodes (full paths) that exist as character devices.
    void addNode(const std::string& path) {
        std::lock_guard<std::mutex> l(m_);
        nodes_.insert(path);
    }
    // Queues scripted results of waitReadable; without script: frames every
    // frameIntervalMs while signal is true, otherwise time-outs.
    void script(std::initializer_list<Step> steps);
    bool scriptDone();

    // Colour of the served frames (solid), as Y, U, V.
    std::atomic<uint8_t> y{81}, u{90}, v{240};
    std::atomic<bool> signal{true};
    std::atomic<int> frameIntervalMs{5};
    std::atomic<int> timeoutSleepMs{2};  // a time-out takes this long, not 1 s
    std::atomic<int> dqbufErrno{0};       // DQBUF fails with it while set
    std::atomic<bool> mplane{false};
    std::atomic<bool> failStreamOn{false};
    std::atomic<bool> failSFmt{false};
    std::atomic<bool> failMmap{false};
    std::atomic<uint32_t> bytesUsedOverride{0};
    std::atomic<uint32_t> adjustWidth{0};  // S_FMT answers this width when set
    // Runs in the reading thread after each frame is dequeued (set it before
    // the capture starts).
    std::function<void()> onDequeue;

    std::atomic<int> opens{0}, closes{0}, streamOns{0}, framesServed{0}, mapped{0};
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    uint32_t pixelFormat() const { return pixfmt_; }

    int statCharDevice(const char* path) override;
    int open(const char* path, int flags) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    void* mmap(size_t length, int prot, int flags, int fd, off_t offset) override;
    int munmap(void* addr, size_t length) override;
    int waitReadable(int fd, int timeoutMs) override;

private:
    int ioctlLocked(int fd, unsigned long request, void* arg);
    void fill(uint8_t* p);
    uint32_t frameBytes() const;
    std::mutex m_;
    std::set<std::string> nodes_;
    std::deque<Step> script_;
    int fd_ = -1;
    bool streaming_ = false;
    bool frameReady_ = false;
    uint32_t width_ = 0, height_ = 0, pixfmt_ = 0;
    std::vector<std::vector<uint8_t>> bufs_;
    std::vector<bool> queued_;
    uint32_t bufLength_ = 0;
};
