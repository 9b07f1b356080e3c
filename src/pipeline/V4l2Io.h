// Thin interface to V4L2 devices (open, ioctl, mmap, wait, close), so tests
// can put a fake device behind the capture code. The engine uses the system
// one; a test installs its own with set_v4l2_io.
#pragma once
#include <sys/types.h>

#include <cstddef>

class V4l2Io {
public:
    virtual ~V4l2Io() = default;
    // 0 when path is a character device, 1 when it exists but is not one,
    // -1 (errno set) when it cannot be identified.
    virtual int statCharDevice(const char* path) = 0;
    virtual int open(const char* path, int flags) = 0;
    virtual int close(int fd) = 0;
    virtual int ioctl(int fd, unsigned long request, void* arg) = 0;
    virtual void* mmap(size_t length, int prot, int flags, int fd, off_t offset) = 0;
    virtual int munmap(void* addr, size_t length) = 0;
    // select() for reading: >0 readable, 0 time-out, -1 error (errno set).
    virtual int waitReadable(int fd, int timeoutMs) = 0;
};

// ioctl through io, repeated while a signal interrupts it.
int xioctl(V4l2Io& io, int fd, unsigned long request, void* arg);

// The interface in use (the system's unless a test installed another).
V4l2Io& v4l2_io();
// Installs io (nullptr: back to the system's). The caller keeps ownership.
void set_v4l2_io(V4l2Io* io);
