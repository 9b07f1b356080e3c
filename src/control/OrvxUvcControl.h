// Pan, tilt, zoom and image controls of one UVC camera, its two
// extension-unit commands (auto-tracking and sleep) and its six view presets
// in "/etc/uvc_param.conf".
//
// The device is opened for every operation and closed again; no descriptor
// is kept, so an unplugged camera costs nothing. The command thread, the
// Bluetooth remote, the dongle thread and the capture thread all call the
// same object. A camera may not answer (an open or a control transfer that
// never returns): every open and ioctl runs on the camera's own device
// thread, one after the other, and a caller waits for its call only until a
// deadline (UVC_NOT_IN_TIME). The values the handlers read are published
// under the object's lock, which nobody holds across a device call.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class V4l2Io;

enum UVC_PARAM_E {
    UVC_PAN_ABSOLUTE = 0,
    UVC_TILT_ABSOLUTE,
    UVC_ZOOM_ABSOLUTE,
    UVC_FOCUS_AUTO,
    UVC_PAN_SPEED,
    UVC_TILT_SPEED,
    UVC_BRIGHTNESS,
    UVC_CONTRAST,
    UVC_SATURATION,
    UVC_HUE,
    UVC_SHARPNESS,
    UVC_WHITE_BALANCE_AUTO,
    UVC_WHITE_BALANCE_TEMPERATURE,
    UVC_PARAM_COUNT
};

struct UvcControlEntry {
    uint32_t id;
    char name[128];
    uint8_t supported;
    int32_t minimum;
    int32_t maximum;
    int32_t defaultValue;
    int32_t step;
    int32_t current;
};

// Size of every extension-unit payload.
constexpr int UVC_XU_PAYLOAD = 60;

// What an operation returns when the camera's device thread did not do it
// by the caller's deadline: the command is answered as failed.
constexpr int UVC_NOT_IN_TIME = -2;
// How long an open with its control reads may take at a camera's (re-)open
// (on the opening thread, never the command thread's budget).
constexpr int UVC_OPEN_BOUND_MS = 2000;
// How long a control operation waits for the camera (clipped by the
// command's budget on the command thread).
constexpr int UVC_CALL_BOUND_MS = 3000;

// One thread per camera that makes its device calls, one after the other.
// A call that blocks holds only this thread; later calls wait for it only up
// to their own deadline and are dropped if they had not begun by then.
class CameraDeviceThread {
public:
    CameraDeviceThread();
    // Drops the calls not begun and lets the thread end; waits for a call
    // that runs at most a bound (one a camera holds is left to end by
    // itself, with what it shares).
    ~CameraDeviceThread();
    CameraDeviceThread(const CameraDeviceThread&) = delete;
    CameraDeviceThread& operator=(const CameraDeviceThread&) = delete;
    // True when fn ran by the deadline (monotonic us); false leaves it
    // dropped (not begun) or running (it finishes; its caller no longer
    // waits for it).
    bool run(std::function<void()> fn, int64_t deadlineUs);
    // A call is queued or running.
    bool busy();

private:
    struct Job;
    struct Core;
    static void* loop(void* core);
    std::shared_ptr<Core> core_;
};

class OrvxUvcControl {
public:
    // Index 0 drives "/dev/video20", any other "/dev/video30".
    explicit OrvxUvcControl(char index);
    int cameraIndex() const { return cameraIndex_; }
    const char* device() const;

    // Reads the ranges, steps and current values of the table's controls.
    // 0, or -1 when the device cannot be opened, UVC_NOT_IN_TIME when it did
    // not answer within UVC_OPEN_BOUND_MS.
    int queryControls();
    // Runs fn (a device call of the caller's own) on this camera's device
    // thread: false when it did not run by the deadline (ms from now,
    // clipped by the command's budget).
    bool callOnDevice(std::function<void()> fn, int64_t boundMs);
    // Every operation below returns UVC_NOT_IN_TIME when the camera did not
    // answer within UVC_CALL_BOUND_MS (clipped by the command's budget).
    // 1 when the control was addressed; 0 for a wrong index, an unsupported
    // control or a device that cannot be opened. With percent the value is
    // the share of the control's range, 0..100 (above 100 counts as 100).
    int getControl(int param, int* value, bool percent);
    int setControl(int param, int value, bool percent);
    // Extension-unit query of UVC_XU_PAYLOAD bytes; 1 on success.
    int getControl_xu(int unit, int selector, int size, uint8_t* data);
    int setControl_xu(int unit, int selector, int size, uint8_t* data);
    // Step, reset and speed moves 0..17 (18 and above do nothing). 0, or -1
    // when the device cannot be opened.
    int orvx_uvc_control_handle(int action);
    // Toggle the camera's auto-tracking / sleep. 0, or -1 when the device,
    // its capabilities or its extension unit cannot be reached.
    int controlHandle_track();
    int controlHandle_dormant();
    // Stores the camera's position as view 1..6 (others: -1). 0 or -1.
    int save_view_data(uint8_t view);
    // Moves the camera to a stored view; -1 for the current view or without
    // a preset file (the view number is taken all the same).
    int change_view(char view);

    // Snapshots for the command handlers.
    UvcControlEntry entry(int param) const;
    uint8_t currentView() const;
    // 1 after a sleep command, 0 after a wake (or none).
    uint32_t sleepState() const;

private:
    // Runs body on the device thread and publishes what it changed; its
    // result, or UVC_NOT_IN_TIME.
    int onDevice(std::function<int()> body, int64_t boundMs, bool clipped = true);
    void publish();
    V4l2Io& io() const;
    int openDevice() const;
    void closeDevice(int fd) const;
    // The helpers below run on the device thread only.
    void refresh(int fd, int param);
    void refreshViewFields();
    bool sendControl(int fd, uint32_t id, int32_t value);
    int getLocked(int param, int* value, bool percent);
    int setLocked(int param, int value, bool percent);
    int xuQuery(int fd, int unit, int selector, int size, uint8_t* data, uint8_t query, const char* failLog);
    int findExtensionUnit(int fd);
    int xuCall(int unit, int selector, int size, uint8_t* data, uint8_t query, const char* failLog);
    int queryOnDevice();
    int actionOnDevice(int action);
    int trackOnDevice();
    int dormantOnDevice();
    int prepareExtensionCommand(int* fd);

    uint8_t cameraIndex_;
    std::atomic<uint8_t> currentView_{1};
    // The device thread's own copy, and what others read (under lock_).
    UvcControlEntry entries_[UVC_PARAM_COUNT];
    UvcControlEntry shown_[UVC_PARAM_COUNT];
    std::atomic<uint32_t> sleepState_{0};
    mutable std::mutex lock_;
    CameraDeviceThread device_;
};

extern OrvxUvcControl Orvx_uvc_control_1;
extern OrvxUvcControl Orvx_uvc_control_2;

// The control object of a camera node ("/dev/video20" or "/dev/video30"),
// null for any other.
OrvxUvcControl* uvc_control_for_device(const char* device);

// Removes the temporary files that a kill during a preset save left next to
// the presets file (only the engine writes it). At start-up, before any save.
int remove_uvc_preset_leftovers();
