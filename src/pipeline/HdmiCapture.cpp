// Capture threads of the two HDMI inputs and their status queries.
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "AudioState.h"
#include "LogSink.h"
#include "CsiMipi.h"
#include "DisplayState.h"
#include "Globals.h"
#include "MediaState.h"
#include "PraseCmdInfo.h"
#include "ProcessServices.h"
#include "RtmpState.h"
#include "Switching.h"
#include "StartupCalls.h"
#include "V4l2Io.h"

// In these four arrays index 0 belongs to input 1 and index 1 to input 2.
std::atomic<uint32_t> hdmi_cur_width[2] = {{0}, {0}};
std::atomic<uint32_t> hdmi_cur_height[2] = {{0}, {0}};
std::atomic<uint32_t> hdmi_cur_frq[2] = {{0}, {0}};
std::atomic<uint8_t> hdmi_input_status[2] = {{0}, {0}};

uint8_t check_is_hdmi_input(uint8_t input) {
    if (input == 1) return hdmi_input_status[0].load();
    if (input == 2) return hdmi_input_status[1].load();
    // Other inputs have no status byte here and count as present.
    return 1;
}

// On success writes six bytes to record and sets *length to 6; on failure returns -1 and leaves
// both untouched. Names other than /dev/orvex2 are answered as HDMI 1.
int get_info_str_hdmi(const char* name, uint8_t* record, uint32_t* length, void*) {
    if (!name || !record || !length) {
        log_eprintf("wrong para\n");
        return -1;
    }
    int idx = strcmp(name, "/dev/orvex2") == 0 ? 1 : 0;
    if (!check_is_hdmi_input((uint8_t)(idx + 1))) return -1;
    uint32_t w = hdmi_cur_width[idx].load(), h = hdmi_cur_height[idx].load(), f = hdmi_cur_frq[idx].load();
    // 64-bit, so a huge timing cannot wrap below the limit.
    if ((uint64_t)w * h * f > 124416000ull) {
        orvx_printf("over size\n");
        return -1;
    }
    // These bounds also let the width and height fit two bytes each and the rate one.
    if (w < 200 || w > 4096 || h < 200 || h > 4096 || f < 1 || f > 60) {
        orvx_printf("too big or too small size\n");
        return -1;
    }
    record[0] = 1;
    // Low byte first: 1920 (0x780) is stored as 0x80, 0x07.
    record[1] = (uint8_t)(w & 0xFF);
    record[2] = (uint8_t)(w >> 8);
    record[3] = (uint8_t)(h & 0xFF);
    record[4] = (uint8_t)(h >> 8);
    record[5] = (uint8_t)f;
    *length = 6;
    orvx_printf("--------- Get %s info:%d, %d, %d ----------\n", idx ? "HDMI2/SDI" : "HDMI1", (int)w, (int)h, (int)f);
    return 0;
}

namespace {
constexpr int kCaptureCpuMask = 16;  // CPU 4
constexpr int kSelectTimeoutMs = 1000;
// With waits of 1000 ms, a silent input is given up after about three seconds.
constexpr uint32_t kLostAfterTimeouts = 3;

// The input is gone: black frames until a re-open is requested.
void lost_input(MediaState* ms, CsiMipi* dev) {
    ms->noSignal = 1;
    // The device is closed but its object stays, because black frames still go through its
    // process_image; the capture loop deletes it when a re-open is requested.
    dev->close_device();
    AudioState* audio = audio_Main;
    if (audio && input_is_audio_source(ms)) audio->AudioClose();
}

// Another thread declared the input lost.
void force_lost(MediaState* ms, CsiMipi* dev, const char* name) {
    lost_input(ms, dev);
    orvx_printf("%s force openInputFaild\n", name);
}

// Each pass starts from noSignal: while it is set, the thread sends black frames or answers a
// re-open; otherwise it starts capturing if needed, waits for the device and reads a frame.
// Failures end in lost_input, which leads back to the black-frame branch.
void* hdmi_capture_loop(MediaState* ms, const char* name, uint8_t hdmiNumber) {
    thread_start_log_and_pin(name, kCaptureCpuMask);
    if (!ms->rawInput) return nullptr;
    while (!task_quit.load()) {
        CsiMipi* dev = ms->csiDev;
        if (ms->noSignal.load()) {
            // Set by another thread while the device is still open: close it
            // here, wherever in the loop the flag was seen.
            if (dev && dev->fd >= 0) {
                force_lost(ms, dev, name);
                continue;
            }
            if (ms->reopenRequest.load()) {
                // Cleared before the delete so that ms->csiDev never points to a deleted object.
                ms->csiDev = nullptr;
                delete dev;  // closes and unmaps whatever is still open
                ms->hotCloseInput();
                continue;
            }
            if (dev) {
                dev->timeoutCount = 0;
                dev->process_image(ms->blackNv12, (int)ms->blackNv12Size);
            }
            usleep(black_frame_interval_us(ms));
            continue;
        }
        if (!dev) {
            // Without a device there is nothing to read, so the next pass takes the no-signal
            // branch and waits for a re-open.
            ms->noSignal = 1;
            continue;
        }
        // captureState 1 means ready to start and 2 means capturing; other values are treated
        // below as a lost input.
        if (dev->captureState.load() == 1) {
            if (dev->start_capturing()) {
                orvx_printf("start capturing succeed\r\n");
                dev->captureState = 2;
            } else {
                orvx_printf("start capturing failed\r\n");
                lost_input(ms, dev);
                continue;
            }
        }
        if (dev->captureState.load() != 2) {
            lost_input(ms, dev);
            continue;
        }

        uint8_t idx = ms->info->index;
        if (takeDev.mainChIndex.load() != idx && takeDev.pvwChIndex.load() != idx && !switch_pending())
            usleep(60000);  // nobody shows this input: poll it slowly
        int r = v4l2_io().waitReadable(dev->fd, kSelectTimeoutMs);
        if (r < 0) {
            if (errno == EINTR) continue;  // a signal, not a lost input
            orvx_printf("select faild\r\n");
            lost_input(ms, dev);
            continue;
        }
        if (r == 0) {
            orvx_printf("select timeout %s\n", name);
            // The third failure in a row ends the input, or the first timeout if the status byte
            // already reports no input. Failed reads add to the same count, so two timeouts and
            // one failed read also reach three.
            if (++dev->timeoutCount >= kLostAfterTimeouts || !check_is_hdmi_input(hdmiNumber)) {
                orvx_printf("mipi openInputFaild\n");
                lost_input(ms, dev);
            }
            continue;
        }
        // The flag may have been set during the wait of up to a second, so it is tested again
        // before reading.
        if (ms->noSignal.load()) {
            force_lost(ms, dev, name);
            continue;
        }
        int rf = dev->read_frame();
        // Only a result of 1 resets the count; 0 leaves it as it is.
        if (rf == 1) {
            dev->timeoutCount = 0;
        } else if (rf < 0) {
            // A device in error stays readable: without this the thread would
            // spin on it and never declare the input lost.
            if (errno == ENODEV || errno == EIO || ++dev->timeoutCount >= kLostAfterTimeouts) {
                orvx_printf("mipi openInputFaild\n");
                lost_input(ms, dev);
            } else {
                // A short pause before retrying a read that failed but has not yet reached the
                // limit.
                usleep(10000);
            }
        }
    }
    orvx_printf("%s normal stop!\r\n", name);
    return nullptr;
}
}  // namespace

// The last argument selects the status byte tested on a timeout: 1 reads hdmi_input_status[0], 2
// reads hdmi_input_status[1].
void* capture_thread_2(void* arg) { return hdmi_capture_loop(static_cast<MediaState*>(arg), "capture_thread_2", 1); }
void* capture_thread_3(void* arg) { return hdmi_capture_loop(static_cast<MediaState*>(arg), "capture_thread_3", 2); }
