// Placeholders for the stream outputs, recorder and audio graph until they
// are built: each logs one line and returns.
#include <unistd.h>

#include <cstdint>

#include "AudioState.h"
#include "MediaState.h"
#include "ProcessServices.h"
#include "RecordState.h"
#include "RtmpState.h"
#include "StartupCalls.h"

void* task_check_rtmp_status(void* arg) {
    uint32_t index = *static_cast<uint32_t*>(arg);
    orvx_printf("task_check_rtmp_status channel %u (placeholder)\r\n", index);
    return nullptr;
}

AudioState::AudioState(uint32_t, uint16_t) {}
AudioState::~AudioState() {}
int AudioState::AudioInit(uint32_t type, uint32_t rate) {
    orvx_printf("AudioInit type %u rate %u (placeholder)\r\n", type, rate);
    return 1;
}
int AudioState::AudioClose() { return 1; }

RecordState::RecordState() {}
RecordState::~RecordState() {}

void RtmpState::init_rtmp(PraseCmdInfo* info, MediaState* ms) {
    orvx_printf("init_rtmp (placeholder)\r\n");
}
