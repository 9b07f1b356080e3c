// Placeholders for the stream sending, recorder and audio graph until they
// are built: each logs one line and returns, or takes what it is given and
// drops it.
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

void* task_check_rtmp_status(void* arg) {
    uint32_t index = *static_cast<uint32_t*>(arg);
    orvx_printf("task_check_rtmp_status channel %u (placeholder)\r\n", index);
    return nullptr;
}

// Until the send thread is built: packets leave the send queue to the
// enabled channels or the NDI sender, with no error bookkeeping.
void* rtmp_push_task(void*) {
    thread_start_log_and_pin("rtmp_push_task (placeholder)", 48);
    while (!task_quit.load()) {
        msgFlow* m = nullptr;
        {
            std::lock_guard<std::mutex> l(rtmp_Main.queueMutex);
            if (!rtmp_Main.sendQueue.empty()) {
                m = rtmp_Main.sendQueue.front();
                rtmp_Main.sendQueue.pop_front();
            }
        }
        if (!m) {
            usleep(5000);
            continue;
        }
        if (rtmp_Main.pushMode.load() == 1) {
            pthread_rwlock_rdlock(&rtmp_mutex);
            for (CRTMPStream* c : rtmp_Main.channels)
                if (c->enabled.load()) c->CRTMPVideoStreamSend(m->data, m->length, (uint64_t)m->timestamp);
            pthread_rwlock_unlock(&rtmp_mutex);
        } else if (rtmp_Main.pushMode.load() == 4) {
            NdiSenderUse use;
            CNDIStream* s = use.get();
            VideoState* vs = rtmp_Main.sourceVideo.load();
            if (s && s->running.load()) s->pushVideo(m->data, m->length, (uint64_t)m->timestamp, vs ? vs->frameRate : 30);
        }
        delete m;
    }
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
