/*
 * Defines the engine's process-wide state. The object pointers start as null, so media_by_slot can
 * return null even for slots 0 to 5, and recording_now reports false until record_Main is set.
 */
#include "Globals.h"

#include "RecordState.h"

std::atomic<int64_t> systemStartUs{0};

int id_popen_msg = -1;
std::atomic<uint8_t> LINE_AUDIO_OUTFORMAT_44100{0};
std::atomic<uint8_t> hdmi_status_get_finish{0};
std::atomic<uint8_t> task_quit{0};
std::atomic<uint8_t> main_init_finish{0};

MediaState* media_0 = nullptr;
MediaState* media_1 = nullptr;
MediaState* media_2 = nullptr;
MediaState* media_3 = nullptr;
MediaState* media_4 = nullptr;
MediaState* media_5 = nullptr;

MediaState* media_by_slot(int slot) {
    switch (slot) {
        case 0: return media_0;
        case 1: return media_1;
        case 2: return media_2;
        case 3: return media_3;
        case 4: return media_4;
        case 5: return media_5;
        default: return nullptr;
    }
}

RecordState* record_Main = nullptr;

bool recording_now() {
    // Copied once so that the null test and the read use the same pointer.
    RecordState* rec = record_Main;
    return rec && rec->recording.load() == 1;
}

AudioState* audio_Main = nullptr;
std::atomic<PipMix*> pipMixDev{nullptr};
char record_save_usb_dir[256] = "/media/usb0";

TakeDev takeDev;
