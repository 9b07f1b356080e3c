// Process-wide state of the engine: lifecycle bytes, input slots and the
// long-lived objects that start-up creates.
#pragma once
#include <atomic>
#include <cstdint>

class MediaState;
class RecordState;
class AudioState;
class PipMix;

// Base of all stream timestamps, in monotonic_us() (MonotonicClock.h), so
// that setting the device's clock never makes timestamps jump.
extern std::atomic<int64_t> systemStartUs;

// Next multiple of 16 (picture strides and sizes).
template <typename T>
constexpr T align16(T v) {
    return (v + 15) & ~T(15);
}

extern int id_popen_msg;
extern std::atomic<uint8_t> LINE_AUDIO_OUTFORMAT_44100;
extern std::atomic<uint8_t> hdmi_status_get_finish;
extern std::atomic<uint8_t> task_quit;
extern std::atomic<uint8_t> main_init_finish;

extern MediaState* media_0;
extern MediaState* media_1;
extern MediaState* media_2;
extern MediaState* media_3;
extern MediaState* media_4;
extern MediaState* media_5;
// media_0..media_5 by slot index (nullptr outside 0..5).
MediaState* media_by_slot(int slot);

extern RecordState* record_Main;
// A recording runs (the recorder's recording byte).
bool recording_now();
extern AudioState* audio_Main;
// Created and deleted by commands while queue waits read it.
extern std::atomic<PipMix*> pipMixDev;

// Mount point of the recording disk (filled by the recorder).
extern char record_save_usb_dir[256];

// The eight switching bytes. Written by the switching operations and read by
// the worker threads, so each is atomic.
struct TakeDev {
    std::atomic<uint8_t> mainChIndex{0};
    std::atomic<uint8_t> pvwChIndex{0};
    std::atomic<uint8_t> pvwRequestIndex{0};
    std::atomic<uint8_t> pgmEqualsPvw{0};
    std::atomic<uint8_t> pipSubRequestIndex{0};
    std::atomic<uint8_t> pipMainRequestIndex{0};
    std::atomic<uint8_t> modeSwitchState{0};
    std::atomic<uint8_t> encReconfig{0};
    void clear() {
        mainChIndex = 0; pvwChIndex = 0; pvwRequestIndex = 0; pgmEqualsPvw = 0;
        pipSubRequestIndex = 0; pipMainRequestIndex = 0; modeSwitchState = 0; encReconfig = 0;
    }
};
static_assert(sizeof(TakeDev) == 8, "takeDev is eight bytes");
extern TakeDev takeDev;
