// A camera behind the V4L2 device interface that only lists capture modes,
// described by a text: formats separated by ';', each a four-letter code, ':'
// and its sizes with their frame intervals, e.g.
//   "MJPG:1920x1080@30,1280x720@60;YUYV:640x480@30;H264:1920x1080@30"
// "@30" is an interval of 1/30 s; "@N/D" gives the interval's numerator and
// denominator as the driver would. For PC runs and tests: a camera slot
// whose environment variable UVC_MODES_VIDEO20 / UVC_MODES_VIDEO30 is set
// lists these modes for the mode choice.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "V4l2Io.h"

class UvcModeCamera : public V4l2Io {
public:
    struct Interval {
        uint32_t numerator, denominator;
    };
    struct Size {
        uint32_t width, height;
        std::vector<Interval> intervals;
    };
    struct Format {
        uint32_t fourcc;
        std::vector<Size> sizes;
    };

    // false when the text cannot be read (the camera then lists nothing).
    bool parse(const std::string& text);
    std::vector<Format> formats;
    // Errors to act out: VIDIOC_QUERYCAP fails with this errno when non-zero;
    // the device lacks video capture; the node is not a character device.
    int queryCapErrno = 0;
    bool noCapture = false;
    bool notCharDevice = false;

    int statCharDevice(const char* path) override;
    int open(const char* path, int flags) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    void* mmap(size_t, int, int, int, off_t) override { return (void*)-1; }
    int munmap(void*, size_t) override { return -1; }
    int waitReadable(int, int) override { return 0; }
};

// The camera the environment describes for a device node ("/dev/video20" ->
// UVC_MODES_VIDEO20), or null when none is set.
V4l2Io* uvc_mode_camera_for(const char* device);
