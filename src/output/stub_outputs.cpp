// Placeholders for the stream outputs, recorder and audio graph until they
// are built: each logs one line and returns.
#include <unistd.h>

#include <cstdint>

#include <atomic>

#include "AudioState.h"
#include "Globals.h"
#include "PraseCmdInfo.h"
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

// Until the encoder feed is built, a stand-in consumer of the programme
// input's encoder queue: it gives frames back unencoded and answers takes
// through the real queue wait, so switching works end to end.
namespace {
std::atomic<MediaState*> g_feedSource{nullptr};

void* rtmp_task_placeholder(void*) {
    thread_start_log_and_pin("rtmp_task", 32);
    rtmp_Main.streamState = 3;  // no first phase without an encoder
    while (!task_quit.load()) {
        MediaState* src = g_feedSource.load();
        char* buf;
        uint32_t w, h;
        int r = src->videoState->rtmpQueue.deQueue(&buf, &w, &h, WAKE_MASK_RTMP);
        if (r == 2) break;
        if (r == 1) {
            src->videoState->rtmpQueue.release(&buf);
        } else if (r == WAKE_TAKE) {
            int slot = cmdInfo.mode.load() == 1 ? takeDev.pipMainRequestIndex.load() : takeDev.mainChIndex.load();
            MediaState* next = media_by_slot(slot);
            if (next) g_feedSource = next;
            rtmp_Main.takeRequest = 0;
            rtmp_Main.takeDone = 1;
        }
    }
    return nullptr;
}
}  // namespace

MediaState* rtmp_feed_source_placeholder() { return g_feedSource.load(); }

void RtmpState::init_rtmp(PraseCmdInfo* info, MediaState* ms) {
    orvx_printf("init_rtmp (placeholder)\r\n");
    g_feedSource = ms;
    pthread_t t;
    pthread_create(&t, nullptr, rtmp_task_placeholder, nullptr);
    pthread_detach(t);
}

int RtmpState::init_ndi_streamer() {
    orvx_printf("init_ndi_streamer (placeholder)\r\n");
    return 0;
}
