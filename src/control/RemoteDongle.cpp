// The USB remote dongle: finds the "NYFZ USB DONGLE" input device, reads its
// keys and steers the UVC camera shown on preview. Rescans every second, so
// it follows the dongle being unplugged and plugged in again.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "BtRemote.h"
#include "EvdevIo.h"
#include "Globals.h"
#include "MediaState.h"
#include "OrvxUvcControl.h"
#include "ProcessServices.h"
#include "RemoteKeys.h"
#include "StartupCalls.h"

namespace {

constexpr const char* kDongleName = "NYFZ USB DONGLE";
constexpr const char* kTrackingCamera = "OBSBOT Tiny";
constexpr int kReadPollMs = 500;

bool is_tracking_camera_on_preview(int slot) {
    if (takeDev.pvwChIndex.load() != slot) return false;
    MediaState* ms = media_by_slot(slot);
    return ms && strncmp(ms->uvcCardName, kTrackingCamera, sizeof ms->uvcCardName) == 0;
}

// Tracking and sleep go only to the camera that understands them: slot 1's
// first, then slot 0's, each only while on preview.
void track_or_sleep(DongleResult::Kind kind) {
    int slot = -1;
    if (is_tracking_camera_on_preview(1))
        slot = 1;
    else if (is_tracking_camera_on_preview(0))
        slot = 0;
    if (slot < 0) {
        orvx_printf("[%s:%d] no %s on preview\n", __func__, __LINE__, kTrackingCamera);
        return;
    }
    OrvxUvcControl& cam = slot == 1 ? Orvx_uvc_control_1 : Orvx_uvc_control_2;
    if (kind == DongleResult::TRACK) {
        cam.controlHandle_track();
        return;
    }
    if (cam.controlHandle_dormant() == 0 && cam.sleepState() == 0) {
        // Awake again: its capture restarts.
        MediaState* ms = media_by_slot(slot);
        if (ms) ms->reopenRequest = 1;
        orvx_printf("[%s:%d] camera slot %d woke, reopen\n", __func__, __LINE__, slot);
    }
}

void apply(const DongleResult& r) {
    if (r.kind == DongleResult::NONE) return;
    if (r.kind == DongleResult::TRACK || r.kind == DongleResult::SLEEP) {
        track_or_sleep(r.kind);
        return;
    }
    int slot = 0;
    OrvxUvcControl* cam = preview_uvc_control(&slot);
    if (!cam) {
        orvx_printf("[%s:%d] no camera on preview (slot %d)\n", __func__, __LINE__, slot);
        return;
    }
    cam->orvx_uvc_control_handle(r.ptzAction);
}

// Reads the dongle until its read fails.
void read_dongle(int fd, DongleKeys& keys) {
    EvdevIo& io = evdev_io();
    while (!task_quit.load()) {
        int w = io.waitReadable(fd, kReadPollMs);
        if (w == 0 || (w < 0 && errno == EINTR)) continue;
        struct input_event ev;
        ssize_t n = w > 0 ? io.read(fd, &ev, sizeof ev) : -1;
        if (n == (ssize_t)sizeof ev) {
            orvx_printf("%s type 0x%04x; code 0x%04x; value 0x%08x; \n", evdev_time_text(ev).c_str(), ev.type,
                        ev.code, (unsigned)ev.value);
            apply(keys.event(ev));
            continue;
        }
        if (n >= 0 || errno == EAGAIN || errno == EINTR) continue;
        int err = errno;
        orvx_printf("rc = %d, (%s)\n", err, strerror(err));
        return;
    }
}

}  // namespace

void* task_obsbot_handle(void*) {
    // Control threads keep the mask of the thread that started them.
    thread_start_log("task_obsbot_handle");
    DongleKeys keys;
    while (!task_quit.load()) {
        const std::string path = evdev_find_device(kDongleName, false, false);
        if (!path.empty()) {
            int fd = evdev_io().open(path.c_str(), O_RDWR);
            if (fd >= 0) {
                orvx_printf("%s: open, fd = %d\n", path.c_str(), fd);
                evdev_leds_off(fd);
                read_dongle(fd, keys);
                evdev_io().close(fd);
            }
        }
        sleep(1);
    }
    return nullptr;
}
