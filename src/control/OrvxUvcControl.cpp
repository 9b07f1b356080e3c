/*
 * Drives the pan, tilt, zoom, image and extension-unit controls of a UVC camera through V4L2, and
 * saves and recalls its view presets. A public operation wraps its work in a function, and
 * onDevice hands that to the camera's device thread and waits until a deadline. There the work
 * opens the node, sends its ioctls, updates entries_ and closes the node; publish then copies
 * entries_ to shown_, which other threads read under the lock. queryControls must succeed before
 * table controls can be used, because it fills in their ranges and marks them supported. A call
 * may outlast its caller, so results travel in shared objects, not in the caller's variables.
 */
#include "OrvxUvcControl.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/usb/video.h>
#include <linux/uvcvideo.h>
#include <linux/videodev2.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "BoundedWait.h"
#include "DevicePath.h"
#include "ProcessServices.h"
#include "UvcModeCamera.h"
#include "StoredFile.h"
#include "UvcViewPresets.h"
#include "V4l2Io.h"

namespace {
// Row i describes entries_[i], so the rows must stay in the order of UVC_PARAM_E. The id is what
// get and set send; the name is what queryOnDevice matches, character for character.
struct ControlName {
    uint32_t id;
    const char* name;
};
// The control each table entry drives and the name the driver must report
// for it; only an exact name match makes the entry usable.
const ControlName kControls[UVC_PARAM_COUNT] = {
    {V4L2_CID_PAN_ABSOLUTE, "Pan (Absolute)"},
    {V4L2_CID_TILT_ABSOLUTE, "Tilt (Absolute)"},
    {V4L2_CID_ZOOM_ABSOLUTE, "Zoom, Absolute"},
    {V4L2_CID_FOCUS_AUTO, "Focus, Auto"},
    {V4L2_CID_PAN_SPEED, "Pan (Speed)"},
    {V4L2_CID_TILT_SPEED, "Tilt (Speed)"},
    {V4L2_CID_BRIGHTNESS, "Brightness"},
    {V4L2_CID_CONTRAST, "Contrast"},
    {V4L2_CID_SATURATION, "Saturation"},
    {V4L2_CID_HUE, "Hue"},
    {V4L2_CID_SHARPNESS, "Sharpness"},
    {V4L2_CID_AUTO_WHITE_BALANCE, "White Balance Temperature, Auto"},
    {V4L2_CID_WHITE_BALANCE_TEMPERATURE, "White Balance Temperature"},
};

// Extension unit: the selector that answers on the camera's unit, the
// tracking switch, and the sleep/wake command with its two payloads.
constexpr int XU_PROBE_SELECTOR = 4;
constexpr int XU_TRACK_SELECTOR = 3;
constexpr int XU_SLEEP_SELECTOR = 2;
constexpr int XU_MAX_UNIT = 254;
// Both payloads are shorter than UVC_XU_PAYLOAD; dormantOnDevice copies one into a zeroed buffer,
// so the remaining bytes go out as 0.
const uint8_t kSleepPayload[] = {0xAA, 0x00, 0x0E, 0x12, 0x33, 0x00, 0xF4, 0xE0, 0x00, 0xE1, 0x13, 0xC2, 0x01, 0x03};
const uint8_t kWakePayload[] = {0xAA, 0x00, 0x0E, 0x12, 0x00, 0x33, 0x34, 0xD1, 0x00, 0xE1, 0x13, 0xC2, 0x01, 0x01};

// PTZ actions by number.
enum ActionKind { ACT_STEP, ACT_RESET, ACT_SET };
// The kind decides what value means: ACT_STEP multiplies it by the entry's step, ACT_RESET ignores
// it and sends the camera's default, and ACT_SET sends it as it stands, without clamping.
struct ActionStep {
    ActionKind kind;
    int param;       // table entry, -1 for continuous zoom (no entry)
    int32_t value;   // step sign, or the value sent
    const char* log;
};
// count must match the steps written out. Unwritten ones are zero, which reads as an ACT_STEP on
// entry 0, and count is what keeps the loop from reaching them.
struct Action {
    ActionStep steps[3];
    int count;
};
// The position in this array is the action number callers pass, so inserting or reordering rows
// changes what existing numbers do. For example 0 steps tilt up by one step, 6 resets pan and
// tilt, 9 sets pan speed -10 and 17 resets pan, tilt and zoom.
const Action kActions[] = {
    {{{ACT_STEP, UVC_TILT_ABSOLUTE, 1, "set tilt_absolute success"}}, 1},
    {{{ACT_STEP, UVC_TILT_ABSOLUTE, -1, "set tilt_absolute success"}}, 1},
    {{{ACT_STEP, UVC_PAN_ABSOLUTE, -1, "set pan_absolute success"}}, 1},
    {{{ACT_STEP, UVC_PAN_ABSOLUTE, 1, "set pan_absolute success"}}, 1},
    {{{ACT_STEP, UVC_ZOOM_ABSOLUTE, 1, "set zoom_absolute success"}}, 1},
    {{{ACT_STEP, UVC_ZOOM_ABSOLUTE, -1, "set zoom_absolute success"}}, 1},
    {{{ACT_RESET, UVC_PAN_ABSOLUTE, 0, "reset pan_absolute success"},
      {ACT_RESET, UVC_TILT_ABSOLUTE, 0, "reset tilt_absolute success"}},
     2},
    {{{ACT_RESET, UVC_ZOOM_ABSOLUTE, 0, "reset zoom_absolute success"}}, 1},
    {{{ACT_SET, UVC_PAN_SPEED, 0, "set pan_stop success"}}, 1},
    {{{ACT_SET, UVC_PAN_SPEED, -10, "set pan_left success"}}, 1},
    {{{ACT_SET, UVC_PAN_SPEED, 10, "set pan_right success"}}, 1},
    {{{ACT_SET, UVC_TILT_SPEED, 0, "set tilt_stop success"}}, 1},
    {{{ACT_SET, UVC_TILT_SPEED, 10, "set tilt_up success"}}, 1},
    {{{ACT_SET, UVC_TILT_SPEED, -10, "set tilt_down success"}}, 1},
    {{{ACT_SET, -1, 0, "set zoom_stop success"}}, 1},
    {{{ACT_SET, -1, 10, "set zoom_in success"}}, 1},
    {{{ACT_SET, -1, -10, "set zoom_de success"}}, 1},
    {{{ACT_RESET, UVC_PAN_ABSOLUTE, 0, "reset pan_absolute success"},
      {ACT_RESET, UVC_TILT_ABSOLUTE, 0, "reset tilt_absolute success"},
      {ACT_RESET, UVC_ZOOM_ABSOLUTE, 0, "reset zoom_absolute success"}},
     3},
};
constexpr int kActionCount = sizeof kActions / sizeof kActions[0];

// Takes 64 bits so that current plus step cannot overflow before it is limited. With a range of
// 100 to 200, a current value of 198 and a step of 5, 203 becomes 200.
int32_t clamp_to(const UvcControlEntry& e, int64_t v) {
    return (int32_t)std::max<int64_t>(e.minimum, std::min<int64_t>(e.maximum, v));
}

const char* const kPresetFile = "/etc/uvc_param.conf";
// How long a preset save asks an idle camera where it is.
constexpr int kPresetRefreshMs = 1000;
// How long the end of a camera's object waits for a call in progress.
constexpr int kDeviceEndWaitMs = 3000;
}  // namespace

// Held by both the queue and the waiting caller, so it stays valid whichever of them lets go
// first.
struct CameraDeviceThread::Job {
    std::function<void()> fn;
    // 0 queued, 1 running, 2 done, 3 dropped: changed under the core's lock.
    std::atomic<int> state{0};
};

// What the thread shares with its owner: it outlives an owner that did not
// wait for a call a camera holds.
struct CameraDeviceThread::Core {
    // Guards queue, started, running and stop. ended is atomic because the destructor reads it
    // without this lock.
    std::mutex lock;
    std::condition_variable wake;
    std::vector<std::shared_ptr<Job>> queue;
    bool started = false;
    bool running = false;
    bool stop = false;
    std::atomic<bool> ended{false};
};

CameraDeviceThread::CameraDeviceThread() : core_(std::make_shared<Core>()) {}

CameraDeviceThread::~CameraDeviceThread() {
    {
        std::lock_guard<std::mutex> l(core_->lock);
        // stop and the emptied queue change under one lock, so the thread cannot pick up another
        // call afterwards; loop tests stop before it looks at the queue.
        core_->stop = true;
        core_->queue.clear();
        // Without a thread nothing would ever set ended, and the wait below would last its full
        // bound.
        if (!core_->started) return;
    }
    core_->wake.notify_all();
    std::shared_ptr<Core> c = core_;
    if (!wait_until(Deadline::in_ms_unclipped(kDeviceEndWaitMs), [c] { return c->ended.load(); }))
        orvx_printf("camera device thread still in a call at the end: left to end by itself\n");
}

// Queues fn, starting the thread on first use, and waits for state 2. Do not call it from a
// function already running on this thread: the new job would sit behind its own caller and the
// wait would run to the deadline. Since fn may still be running after false is returned, it must
// not refer to the caller's locals.
bool CameraDeviceThread::run(std::function<void()> fn, int64_t deadlineUs) {
    auto job = std::make_shared<Job>();
    job->fn = std::move(fn);
    Core& c = *core_;
    {
        std::lock_guard<std::mutex> l(c.lock);
        if (c.stop) return false;
        // Checked and set under the lock, so two first callers cannot start two threads.
        if (!c.started) {
            pthread_t t;
            // The new thread gets its own reference to the core through this heap copy. loop
            // deletes it, or the failure branch does when no thread was created.
            auto* held = new std::shared_ptr<Core>(core_);
            if (pthread_create(&t, nullptr, loop, held) != 0) {
                delete held;
                return false;
            }
            pthread_detach(t);  // never joined: a camera may hold it in a call
            c.started = true;
        }
        c.queue.push_back(job);
    }
    c.wake.notify_one();
    // Whole milliseconds, rounded down: 2999 us left waits 2 ms, and a deadline already past waits
    // 0.
    int64_t leftMs = std::max<int64_t>(0, (deadlineUs - monotonic_us()) / 1000);
    if (wait_until(Deadline::in_ms_unclipped(leftMs), [&] { return job->state.load() == 2; })) return true;
    std::lock_guard<std::mutex> l(c.lock);
    // loop moves a job from 0 to 1 under this same lock, so a late job is either dropped here or
    // run there, never both. Once it is 1 it cannot be recalled.
    if (job->state.load() == 0) {
        job->state = 3;
        auto at = std::find(c.queue.begin(), c.queue.end(), job);
        if (at != c.queue.end()) c.queue.erase(at);
    }
    // The job may have finished between the end of the wait and this point; that still counts as
    // done.
    return job->state.load() == 2;
}

bool CameraDeviceThread::busy() {
    std::lock_guard<std::mutex> l(core_->lock);
    return core_->running || !core_->queue.empty();
}

// Takes over the heap reference from run, then runs jobs in the order they were queued. The lock
// is released while a job runs, so other callers can queue, give up or ask busy during a blocked
// device call.
void* CameraDeviceThread::loop(void* arg) {
    std::shared_ptr<Core> c = *static_cast<std::shared_ptr<Core>*>(arg);
    delete static_cast<std::shared_ptr<Core>*>(arg);
    name_this_thread("camera device");
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock<std::mutex> l(c->lock);
            c->running = false;
            // Idle until a call comes: nobody waits for this thread itself.
            c->wake.wait(l, [&c] { return c->stop || !c->queue.empty(); });
            if (c->stop) break;
            job = c->queue.front();
            c->queue.erase(c->queue.begin());
            // Taking the job off the queue, marking it 1 and setting running happen under one
            // lock, so busy has no moment in which the job is neither queued nor running.
            job->state = 1;
            c->running = true;
        }
        job->fn();
        // Set after fn has returned, so a caller that sees 2 also sees everything fn wrote.
        job->state = 2;
    }
    c->ended = true;
    return nullptr;
}

// Entries start with their id and name but with supported 0, so get, set and table moves refuse or
// skip them until queryControls has found the controls.
OrvxUvcControl::OrvxUvcControl(char index) : cameraIndex_((uint8_t)index) {
    memset(entries_, 0, sizeof entries_);
    for (int i = 0; i < UVC_PARAM_COUNT; ++i) {
        entries_[i].id = kControls[i].id;
        snprintf(entries_[i].name, sizeof entries_[i].name, "%s", kControls[i].name);
    }
    memcpy(shown_, entries_, sizeof shown_);
}

// Common path of the device operations. A body must use the helpers, such as setLocked, and not
// the public calls, which would come back here and wait for the thread they are on.
int OrvxUvcControl::onDevice(std::function<int()> body, int64_t boundMs, bool clipped) {
    // Shared because a late body stores its result after this function has returned. It starts as
    // UVC_NOT_IN_TIME.
    auto result = std::make_shared<std::atomic<int>>(UVC_NOT_IN_TIME);
    Deadline d = clipped ? Deadline::in_ms(boundMs) : Deadline::in_ms_unclipped(boundMs);
    bool ran = device_.run(
        [this, result, body] {
            *result = body();
            // Runs before the job counts as done, so a caller that got its result finds the new
            // values through entry. A call that ends late publishes too.
            publish();
        },
        d.at_us());
    if (!ran) {
        orvx_printf("%s: the camera did not answer in time\n", device());
        return UVC_NOT_IN_TIME;
    }
    return result->load();
}

void OrvxUvcControl::publish() {
    std::lock_guard<std::mutex> l(lock_);
    memcpy(shown_, entries_, sizeof shown_);
}

bool OrvxUvcControl::callOnDevice(std::function<void()> fn, int64_t boundMs) {
    // The body returns 0, which cannot be confused with UVC_NOT_IN_TIME (-2), so the comparison
    // tells just whether fn ran in time.
    return onDevice(
               [fn] {
                   fn();
                   return 0;
               },
               boundMs) != UVC_NOT_IN_TIME;
}

const char* OrvxUvcControl::device() const { return cameraIndex_ == 0 ? "/dev/video20" : "/dev/video30"; }

V4l2Io& OrvxUvcControl::io() const { return uvc_v4l2_io(device()); }

int OrvxUvcControl::openDevice() const {
    int fd = io().open(device_path(device()).c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) orvx_printf("open error\n");
    return fd;
}

void OrvxUvcControl::closeDevice(int fd) const { io().close(fd); }

// When the driver refuses the read, current keeps its last value.
void OrvxUvcControl::refresh(int fd, int param) {
    struct v4l2_control c = {entries_[param].id, 0};
    if (io().ioctl(fd, VIDIOC_G_CTRL, &c) == 0) entries_[param].current = c.value;
}

bool OrvxUvcControl::sendControl(int fd, uint32_t id, int32_t value) {
    struct v4l2_control c = {id, value};
    return io().ioctl(fd, VIDIOC_S_CTRL, &c) == 0;
}

int OrvxUvcControl::queryControls() {
    return onDevice([this] { return queryOnDevice(); }, UVC_OPEN_BOUND_MS, false);
}

int OrvxUvcControl::queryOnDevice() {
    // Cleared before the open, so a camera that cannot be opened ends with every entry unsupported
    // and not with the ranges of an earlier query.
    for (UvcControlEntry& e : entries_) {
        e.supported = 0;
        e.minimum = e.maximum = e.defaultValue = e.step = e.current = 0;
    }
    int fd = openDevice();
    if (fd < 0) return -1;
    struct v4l2_query_ext_ctrl q;
    memset(&q, 0, sizeof q);
    // The flag with id 0 asks for the first control. The driver writes back the id it found, and
    // setting the flag again at the end of each round asks for the next one, until the ioctl
    // fails.
    q.id = V4L2_CTRL_FLAG_NEXT_CTRL;
    while (io().ioctl(fd, VIDIOC_QUERY_EXT_CTRL, &q) == 0) {
        if (!(q.flags & V4L2_CTRL_FLAG_DISABLED)) {
            // One byte longer than the driver's field, so the name ends in NUL even when it fills
            // that field.
            char name[sizeof q.name + 1] = {0};
            memcpy(name, q.name, sizeof q.name);
            orvx_printf("name:%s, max:%ld, min:%ld, step:%ld\n", name, (long)q.maximum, (long)q.minimum,
                        (long)q.step);
            for (UvcControlEntry& e : entries_) {
                if (strcmp(e.name, name) != 0) continue;
                // A control whose minimum equals its maximum has nothing to adjust and counts as
                // unsupported.
                e.supported = q.maximum != q.minimum;
                e.maximum = (int32_t)q.maximum;
                e.minimum = (int32_t)q.minimum;
                e.defaultValue = (int32_t)q.default_value;
                e.step = (int32_t)q.step;
            }
        }
        q.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
    }
    // One press of a pan, tilt or zoom key moves a hundredth of the range.
    for (int i = UVC_PAN_ABSOLUTE; i <= UVC_ZOOM_ABSOLUTE; ++i) {
        int64_t range = (int64_t)entries_[i].maximum - entries_[i].minimum;
        // A range of 1044000 gives a step of 10440. A range of 60 would give 0 and the key would
        // do nothing, so ranges below 100 keep the driver's step.
        if (range > 99) entries_[i].step = (int32_t)(range / 100);
    }
    for (int i = 0; i < UVC_PARAM_COUNT; ++i) refresh(fd, i);
    closeDevice(fd);
    static const char* const kTag[3] = {"pan", "tilt", "zoom"};
    for (int i = 0; i < 3; ++i) {
        const UvcControlEntry& e = entries_[i];
        orvx_printf("%s_step:%d,%s_min:%d,%s_max:%d,%s_value:%d\n", kTag[i], e.step, kTag[i], e.minimum, kTag[i],
                    e.maximum, kTag[i], e.current);
    }
    return 0;
}

// Takes no lock despite its name: running on the device thread is what keeps others away from
// entries_. The value is read from the camera first; if that read fails, the last known one is
// returned, still with 1.
int OrvxUvcControl::getLocked(int param, int* value, bool percent) {
    if (param < 0 || param >= UVC_PARAM_COUNT) {
        orvx_printf("wrong param_no\n");
        return 0;
    }
    UvcControlEntry& e = entries_[param];
    if (!e.supported) {
        orvx_printf("can not get or set\n");
        return 0;
    }
    int fd = openDevice();
    if (fd < 0) return 0;
    refresh(fd, param);
    closeDevice(fd);
    int64_t range = (int64_t)e.maximum - e.minimum;
    // Rounded toward zero: with a range of 0 to 255 a current value of 128 gives 12800 / 255 = 50.
    // The 64-bit product keeps wide ranges from overflowing.
    if (value) *value = !percent ? e.current : range == 0 ? 0 : (int)(((int64_t)e.current - e.minimum) * 100 / range);
    return 1;
}

// Returns 1 once the device was opened, even when the driver refuses the value; current changes
// only on success. Without percent the value goes to the driver unclamped.
int OrvxUvcControl::setLocked(int param, int value, bool percent) {
    if (param < 0 || param >= UVC_PARAM_COUNT) {
        orvx_printf("wrong param_no\n");
        return 0;
    }
    UvcControlEntry& e = entries_[param];
    if (!e.supported) {
        orvx_printf("can not get or set\n");
        return 0;
    }
    int32_t sent = value;
    if (percent) {
        int64_t share = std::max(0, std::min(100, value));
        // With a range of 0 to 255, 50 percent sends 12750 / 100 = 127. Reading that back gives
        // 12700 / 255 = 49, so a round trip may come out one lower.
        sent = (int32_t)(e.minimum + ((int64_t)e.maximum - e.minimum) * share / 100);
    }
    int fd = openDevice();
    if (fd < 0) return 0;
    if (sendControl(fd, e.id, sent)) {
        e.current = sent;
        orvx_printf("set success\n");
    } else {
        orvx_printf("set %s failed\n", e.name);
    }
    closeDevice(fd);
    return 1;
}

int OrvxUvcControl::getControl(int param, int* value, bool percent) {
    // The caller's variable may be gone when a late call ends: the value
    // comes back through the call's own copy.
    auto got = std::make_shared<std::atomic<int>>(0);
    int r = onDevice(
        [this, param, percent, got] {
            int v = 0;
            int addressed = getLocked(param, &v, percent);
            *got = v;
            return addressed;
        },
        UVC_CALL_BOUND_MS);
    // The caller's variable is left untouched unless the control was addressed in time.
    if (r == 1 && value) *value = got->load();
    return r;
}

int OrvxUvcControl::setControl(int param, int value, bool percent) {
    return onDevice([this, param, value, percent] { return setLocked(param, value, percent); }, UVC_CALL_BOUND_MS);
}

// failLog is used as the printf format and must contain exactly one %d, which receives the
// selector.
int OrvxUvcControl::xuQuery(int fd, int unit, int selector, int size, uint8_t* data, uint8_t query,
                            const char* failLog) {
    struct uvc_xu_control_query x;
    memset(&x, 0, sizeof x);
    x.unit = (uint8_t)unit;
    x.selector = (uint8_t)selector;
    x.query = query;
    x.size = (uint16_t)size;
    x.data = data;
    if (io().ioctl(fd, UVCIOC_CTRL_QUERY, &x) != 0) {
        orvx_printf(failLog, selector);
        return 0;
    }
    return 1;
}

int OrvxUvcControl::xuCall(int unit, int selector, int size, uint8_t* data, uint8_t query, const char* failLog) {
    // Checked before the copy below, which reads size bytes from the caller's buffer.
    if (size < 0 || size > UVC_XU_PAYLOAD) return 0;
    // The caller's buffer may be gone when a late call ends: the call works
    // on its own copy.
    auto buf = std::make_shared<std::vector<uint8_t>>(data, data + size);
    int r = onDevice(
        [this, unit, selector, size, buf, query, failLog] {
            int fd = openDevice();
            if (fd < 0) return 0;
            int ok = xuQuery(fd, unit, selector, size, buf->data(), query, failLog);
            closeDevice(fd);
            return ok;
        },
        UVC_CALL_BOUND_MS);
    // Copied back on success alone, so a failed or late call leaves the caller's buffer as it was.
    // After a set the bytes are normally those that were sent.
    if (r == 1) memcpy(data, buf->data(), (size_t)size);
    return r;
}

int OrvxUvcControl::getControl_xu(int unit, int selector, int size, uint8_t* data) {
    return xuCall(unit, selector, size, data, UVC_GET_CUR, "getcontrol %d failed\n");
}

int OrvxUvcControl::setControl_xu(int unit, int selector, int size, uint8_t* data) {
    return xuCall(unit, selector, size, data, UVC_SET_CUR, "setControl %d failed\n");
}

int OrvxUvcControl::orvx_uvc_control_handle(int action) {
    // This check protects the kActions index; unknown numbers return 0 without touching the
    // camera.
    if (action < 0 || action >= kActionCount) return 0;
    return onDevice([this, action] { return actionOnDevice(action); }, UVC_CALL_BOUND_MS);
}

// Carries out the steps over one open descriptor. A step that is unsupported or refused does not
// stop the later ones, and the result is 0 once the device was opened.
int OrvxUvcControl::actionOnDevice(int action) {
    int fd = openDevice();
    if (fd < 0) return -1;
    const Action& a = kActions[action];
    for (int i = 0; i < a.count; ++i) {
        const ActionStep& s = a.steps[i];
        if (s.param < 0) {  // continuous zoom has no table entry
            if (sendControl(fd, V4L2_CID_ZOOM_CONTINUOUS, s.value)) orvx_printf("%s\n", s.log);
            continue;
        }
        UvcControlEntry& e = entries_[s.param];
        // A control the camera does not offer has no range to move in.
        if (!e.supported) continue;
        int32_t value = s.value;
        if (s.kind == ACT_STEP) {
            // From where the camera is now: speed moves and its own tracking
            // move it without passing through this object.
            refresh(fd, s.param);
            // The sign in the table gives the direction: with current 500, step 20 and value -1
            // the target is 480, then held within the range.
            value = clamp_to(e, (int64_t)e.current + (int64_t)s.value * e.step);
        } else if (s.kind == ACT_RESET) {
            value = e.defaultValue;
        }
        if (sendControl(fd, e.id, value)) {
            e.current = value;
            orvx_printf("%s\n", s.log);
        }
    }
    closeDevice(fd);
    return 0;
}

// Tries unit numbers upward from 0 and takes the first that answers a read of the probe selector.
// No result is kept, so each tracking or sleep command searches again, with up to 255 ioctls
// inside that command's deadline.
int OrvxUvcControl::findExtensionUnit(int fd) {
    uint8_t probe[UVC_XU_PAYLOAD];
    for (int unit = 0; unit <= XU_MAX_UNIT; ++unit) {
        struct uvc_xu_control_query x;
        memset(&x, 0, sizeof x);
        memset(probe, 0, sizeof probe);
        x.unit = (uint8_t)unit;
        x.selector = XU_PROBE_SELECTOR;
        x.query = UVC_GET_CUR;
        x.size = UVC_XU_PAYLOAD;
        x.data = probe;
        if (io().ioctl(fd, UVCIOC_CTRL_QUERY, &x) == 0) return unit;
    }
    orvx_printf("no extension unit found\n");
    return -1;
}

// Opens the device, logs its capabilities and finds its extension unit:
// the unit, or -1 (nothing stays open then).
int OrvxUvcControl::prepareExtensionCommand(int* fdOut) {
    int fd = openDevice();
    if (fd < 0) return -1;
    struct v4l2_capability cap;
    memset(&cap, 0, sizeof cap);
    // The capabilities are just logged, yet a device that cannot report them ends the command
    // here.
    if (io().ioctl(fd, VIDIOC_QUERYCAP, &cap) != 0) {
        orvx_printf("ioctl (fd, VIDIOC_QUERYCAP, &cap) error\n");
        closeDevice(fd);
        return -1;
    }
    // The version packs three numbers: 0x050A6E prints as 5.10.110.
    orvx_printf("Driver Name:%s\nCard Name:%s\nBus info:%s\nDriver Version:%u.%u.%u\n", cap.driver, cap.card,
                cap.bus_info, (cap.version >> 16) & 0xFF, (cap.version >> 8) & 0xFF, cap.version & 0xFF);
    int unit = findExtensionUnit(fd);
    if (unit < 0) {
        closeDevice(fd);
        return -1;
    }
    *fdOut = fd;
    return unit;
}

int OrvxUvcControl::controlHandle_track() {
    return onDevice([this] { return trackOnDevice(); }, UVC_CALL_BOUND_MS);
}

// Toggles from the state the camera reports, not from a stored flag, so a change made elsewhere is
// respected. When the read fails, nothing is written.
int OrvxUvcControl::trackOnDevice() {
    int fd = -1;
    int unit = prepareExtensionCommand(&fd);
    if (unit < 0) return -1;
    uint8_t data[UVC_XU_PAYLOAD] = {0};
    int ok = xuQuery(fd, unit, XU_TRACK_SELECTOR, UVC_XU_PAYLOAD, data, UVC_GET_CUR, "getcontrol %d failed\n");
    if (ok) {
        // Any nonzero first byte counts as on and becomes 0. The other 59 bytes go back as they
        // were read.
        data[0] = data[0] == 0 ? 1 : 0;
        ok = xuQuery(fd, unit, XU_TRACK_SELECTOR, UVC_XU_PAYLOAD, data, UVC_SET_CUR, "setControl %d failed\n");
    }
    closeDevice(fd);
    return ok ? 0 : -1;
}

int OrvxUvcControl::controlHandle_dormant() {
    return onDevice([this] { return dormantOnDevice(); }, UVC_CALL_BOUND_MS);
}

int OrvxUvcControl::dormantOnDevice() {
    int fd = -1;
    int unit = prepareExtensionCommand(&fd);
    if (unit < 0) return -1;
    uint8_t data[UVC_XU_PAYLOAD] = {0};
    // The camera is not asked whether it sleeps: sleepState_ alone picks the payload. It starts at
    // 0, so the first call sends the sleep payload and the next the wake one.
    if (sleepState_.load() == 0) {
        sleepState_ = 1;
        memcpy(data, kSleepPayload, sizeof kSleepPayload);
    } else {
        sleepState_ = 0;
        memcpy(data, kWakePayload, sizeof kWakePayload);
    }
    int ok = xuQuery(fd, unit, XU_SLEEP_SELECTOR, UVC_XU_PAYLOAD, data, UVC_SET_CUR, "setControl %d failed\n");
    closeDevice(fd);
    return ok ? 0 : -1;
}

// The camera may have moved without this object (speed moves, its own
// tracking): presets store, and recalls compare with, where it is now rather
// than where it was last sent. Failures keep the values known.
void OrvxUvcControl::refreshViewFields() {
    // Opened directly and not through openDevice, so a failed open logs nothing and the caller
    // carries on with the known values.
    int fd = io().open(device_path(device()).c_str(), O_RDWR | O_NONBLOCK);
    if (fd < 0) return;
    for (int i = 0; i < UVC_VIEW_FIELDS; ++i) refresh(fd, i);
    closeDevice(fd);
}

int OrvxUvcControl::save_view_data(uint8_t view) {
    if (view < 1 || view > 6) return -1;
    // Where the camera is now, when it says so at once; a camera that is
    // busy or silent gets the position last known: the save never waits
    // for a camera's open.
    if (device_.busy() || onDevice(
                              [this] {
                                  refreshViewFields();
                                  return 0;
                              },
                              kPresetRefreshMs) == UVC_NOT_IN_TIME)
        orvx_printf("%s: view %d stored at the position last known\n", device(), (int)view);
    // Taken from shown_, not entries_, because a device call that overran may still be changing
    // entries_ on its own thread.
    int32_t values[UVC_VIEW_FIELDS];
    {
        std::lock_guard<std::mutex> l(lock_);
        for (int i = 0; i < UVC_VIEW_FIELDS; ++i) values[i] = shown_[i].current;
    }
    // Saved outside the lock: the remotes' threads take it too, and the
    // write waits for the disk (bounded, through the stored-file writer).
    switch (uvc_presets_save(cameraIndex_, view, values)) {
        case UvcPresetSave::Saved:
            return 0;
        case UvcPresetSave::Late:
            orvx_printf("%s: the disk has not taken the save yet, it follows later\n", kPresetFile);
            return -1;
        case UvcPresetSave::CreateFailed:
            orvx_printf("Error: Failed to create default profile!\n");
            return -1;
        case UvcPresetSave::Failed:
            break;
    }
    orvx_printf("Error: Failed to write %s!\n", kPresetFile);
    return -1;
}

int remove_uvc_preset_leftovers() { return remove_stored_file_leftovers(device_path(kPresetFile)); }

int OrvxUvcControl::change_view(char view) {
    if ((uint8_t)view == currentView_.load()) {
        orvx_printf("same view no\n");
        return -1;
    }
    std::string text;
    if (!uvc_presets_text(&text)) {
        currentView_ = (uint8_t)view;
        orvx_printf("no uvc_param file\n");
        return -1;
    }
    UvcView stored;
    // A view that the file does not hold for this camera moves nothing, but its number is still
    // taken below and 0 returned.
    if (uvc_view_lookup(text, cameraIndex_, (uint8_t)view, &stored)) {
        int r = onDevice(
            [this, stored] {
                // Reads the position first, so that fields already in place are not sent again.
                // This closes its descriptor before returning; setLocked then opens the device
                // anew for each field that differs.
                refreshViewFields();
                for (int i = 0; i < UVC_VIEW_FIELDS; ++i)
                    if (stored.present[i] && stored.values[i] != entries_[i].current)
                        setLocked(i, stored.values[i], false);
                return 0;
            },
            UVC_CALL_BOUND_MS);
        // The view is not reached: it does not become the current one.
        if (r == UVC_NOT_IN_TIME) return r;
    }
    currentView_ = (uint8_t)view;
    return 0;
}

// Returns a copy, so the caller holds no lock while using it. An index outside the table gives an
// all-zero entry with supported 0 and an empty name.
UvcControlEntry OrvxUvcControl::entry(int param) const {
    std::lock_guard<std::mutex> l(lock_);
    UvcControlEntry e{};
    if (param >= 0 && param < UVC_PARAM_COUNT) e = shown_[param];
    return e;
}

uint32_t OrvxUvcControl::sleepState() const { return sleepState_.load(); }

uint8_t OrvxUvcControl::currentView() const { return currentView_.load(); }

// Compares against the plain node names returned by device(), before any device_path mapping. The
// result points to a global object, which the caller must not delete.
OrvxUvcControl* uvc_control_for_device(const char* device) {
    if (!device) return nullptr;
    if (strcmp(device, Orvx_uvc_control_1.device()) == 0) return &Orvx_uvc_control_1;
    if (strcmp(device, Orvx_uvc_control_2.device()) == 0) return &Orvx_uvc_control_2;
    return nullptr;
}
