// Placeholders for the recorder and audio graph until they are built: each
// logs one line and returns, or takes what it is given and drops it.
#include <unistd.h>

#include <cstdint>

#include "AudioState.h"
#include "CNDIStream.h"
#include "CRTMPStream.h"
#include "Globals.h"
#include "MediaState.h"
#include "PraseCmdInfo.h"
#include "ProcessServices.h"
#include "RecordState.h"
#include "RtmpState.h"
#include "StartupCalls.h"

AudioState::AudioState(uint32_t, uint16_t) {}
AudioState::~AudioState() {}
int AudioState::AudioInit(uint32_t type, uint32_t rate) {
    orvx_printf("AudioInit type %u rate %u (placeholder)\r\n", type, rate);
    return 1;
}
int AudioState::AudioClose() { return 1; }

RecordState::RecordState() {}
RecordState::~RecordState() {}

uint8_t RecordState::init_record_streamer() {
    orvx_printf("init_record_streamer (placeholder)\r\n");
    return 0;
}

int RecordState::write_record_frame(const uint8_t* data, int size, RecordType type, bool keyFrame) {
    if (recording.load() != 1 || type != RECORD_TYPE_VIDEO || !data || size <= 0) return 0;
    std::lock_guard<std::mutex> l(placeholderLock);
    if (placeholderVideo.size() >= 1000) placeholderVideo.erase(placeholderVideo.begin());
    placeholderVideo.emplace_back(std::vector<uint8_t>(data, data + size), keyFrame);
    return 0;
}

void RecordState::close_record() { recording = 0; }

int get_saved_dir_for_record() {
    orvx_printf("get_saved_dir_for_record (placeholder)\r\n");
    return 0;
}
