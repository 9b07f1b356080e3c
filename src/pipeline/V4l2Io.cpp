/*
 * Passes V4L2 device calls straight to the operating system unless another interface is installed.
 * v4l2_io() chooses between the two on each call, and xioctl works with whichever it is given.
 */
#include "V4l2Io.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace {
class SystemV4l2Io : public V4l2Io {
public:
    int statCharDevice(const char* path) override {
        struct stat st;
        if (::stat(path, &st) != 0) return -1;
        return S_ISCHR(st.st_mode) ? 0 : 1;
    }
    int open(const char* path, int flags) override { return ::open(path, flags); }
    int close(int fd) override { return ::close(fd); }
    int ioctl(int fd, unsigned long request, void* arg) override { return ::ioctl(fd, request, arg); }
    void* mmap(size_t length, int prot, int flags, int fd, off_t offset) override {
        return ::mmap(nullptr, length, prot, flags, fd, offset);
    }
    int munmap(void* addr, size_t length) override { return ::munmap(addr, length); }
    int waitReadable(int fd, int timeoutMs) override {
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(fd, &fds);
        struct timeval tv;
        tv.tv_sec = timeoutMs / 1000;
        // 1500 ms becomes 1 s and 500,000 us.
        tv.tv_usec = (timeoutMs % 1000) * 1000;
        return ::select(fd + 1, &fds, nullptr, nullptr, &tv);
    }
};

SystemV4l2Io g_system_io;
std::atomic<V4l2Io*> g_io{nullptr};
}  // namespace

V4l2Io& v4l2_io() {
    // The pointer is loaded once, so the test and the returned reference agree even if another
    // thread installs an interface meanwhile.
    V4l2Io* io = g_io.load();
    return io ? *io : g_system_io;
}

void set_v4l2_io(V4l2Io* io) { g_io.store(io); }

int xioctl(V4l2Io& io, int fd, unsigned long request, void* arg) {
    int r;
    do {
        // A result other than -1 ends the loop without consulting errno, which has meaning only
        // after a failure.
        r = io.ioctl(fd, request, arg);
    } while (r == -1 && errno == EINTR);
    return r;
}
