// A camera behind the V4L2 device interface, for PC runs and tests: it lists
// capture modes, serves a table of controls and one extension unit, and
// logs every control it is told to set. Nothing is captured from it.
//
// Modes are described by a text: formats separated by ';', each a
// four-letter code, ':' and its sizes with their frame intervals, e.g.
//   "MJPG:1920x1080@30,1280x720@60;YUYV:640x480@30;H264:1920x1080@30"
// "@30" is an interval of 1/30 s; "@N/D" gives the interval's numerator and
// denominator as the driver would.
//
// Controls are described by a text: entries separated by ';', each
//   NAME[#ID]=MIN,MAX,STEP,DEFAULT[,VALUE][,off]
// e.g. "Brightness=0,255,1,128;Pan (Absolute)=-100,100,1,0,40;Hue=-180,180,1,0,0,off".
// ID (hexadecimal) is the V4L2 control id; without it the id of the
// driver's standard name is used. VALUE defaults to DEFAULT; "off" marks the
// control disabled.
//
// The environment describes the cameras "/dev/video20" and "/dev/video30":
// UVC_MODES_VIDEO20 (modes), UVC_CTRLS_VIDEO20 (controls), UVC_XU_VIDEO20
// (the unit id of its extension unit) and UVC_CARD_VIDEO20 (its card name),
// and the same with VIDEO30.
#pragma once
#include <array>
#include <cstdint>
#include <mutex>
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

    struct Control {
        uint32_t id;
        std::string name;
        int32_t minimum, maximum, step, defaultValue, value;
        bool disabled;
    };
    // A control the camera was told to set (S_CTRL), or an extension-unit
    // SET_CUR (id 0, unit, selector and the payload).
    struct Write {
        uint32_t id;
        int32_t value;
        uint8_t unit, selector;
        std::vector<uint8_t> data;
    };
    static constexpr size_t XU_PAYLOAD = 60;

    // false when the text cannot be read (the camera then lists nothing).
    bool parse(const std::string& text);
    // Replaces the control table; false when the text cannot be read.
    bool parseControls(const std::string& text);
    std::vector<Format> formats;
    std::vector<Control> controls;  // set before the camera is in use
    // Extension unit: its unit id (-1 none); what GET_CUR answers per
    // selector (SET_CUR stores here too).
    int xuUnit = -1;
    std::array<std::array<uint8_t, XU_PAYLOAD>, 256> xuData{};
    std::string card = "Mode List Camera";
    // Device name used in the log lines ("uvc camera <name> S_CTRL ...").
    std::string name = "camera";

    // Thread-safe views for tests: the writes so far (cleared by takeWrites)
    // and a control's value, which a test may also move (the camera's own
    // motion).
    std::vector<Write> takeWrites();
    int32_t value(uint32_t id);
    void setValue(uint32_t id, int32_t v);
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

private:
    Control* find(uint32_t id);
    int controlIoctl(unsigned long request, void* arg);
    std::mutex lock_;  // controls, xuData and writes: callers run on many threads
    std::vector<Write> writes_;
};

// The camera the environment describes for a device node ("/dev/video20" ->
// UVC_MODES_VIDEO20, UVC_CTRLS_VIDEO20, ...), or null when none is set.
V4l2Io* uvc_mode_camera_for(const char* device);
// The device interface for a USB camera node: the described camera when
// there is one, else v4l2_io().
V4l2Io& uvc_v4l2_io(const char* device);
