#include "RtmpPush.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <string>

#include "CNDIStream.h"
#include "CRTMPStream.h"
#include "Globals.h"
#include "MediaState.h"
#include "PraseCmdInfo.h"
#include "ProcessServices.h"
#include "QtNotify.h"
#include "RtmpState.h"
#include "StreamHeader.h"

std::atomic<uint64_t> rtmp_push_handled{0};

namespace {

constexpr int kPushCpuMask = 48;  // CPUs 4 and 5
std::mutex g_outputActiveLock;

msgFlow* pop_packet(RtmpState& r) {
    std::lock_guard<std::mutex> l(r.queueMutex);
    if (r.sendQueue.empty()) return nullptr;
    msgFlow* m = r.sendQueue.front();
    r.sendQueue.pop_front();
    return m;
}

// The error and recovery bookkeeping of channel i after one send.
void after_send(RtmpState& r, int i, CRTMPStream* c, bool ok) {
    uint8_t errors = c->errorCount.load();
    if (!ok && errors <= 2) {
        orvx_printf("Error muxing packet %d\n", 0);
        c->goodCount = 0;
        c->errorCount = (uint8_t)(errors + 1);
        // Closes the connection and re-reads the header: enabled again
        // without a connection, so the next sends fail at once.
        r.deinit_write_frame(i);
    } else if (errors >= 3) {
        SendErrorStatus(PILOT_ERR_RTMP_CHANNEL_FAILED, (uint8_t)i);
        r.channelStatus[i] = 0;
        r.close_rtmp(i);
    } else if (ok && (errors == 1 || errors == 2)) {
        uint8_t good = (uint8_t)(c->goodCount.load() + 1);
        c->goodCount = good;
        if (good > 9) {
            c->errorCount = 0;
            orvx_printf("RTMP Connect again succeed %d channel\r\n", i);
            SendRightStatus(PILOT_OK_RTMP_CHANNEL_BACK, (uint8_t)i);
            r.channelStatus[i] = 1;
        }
    }
}

void send_rtmp(RtmpState& r, const msgFlow* m) {
    rtmp_stream_header_note(m->data, m->length);
    for (int i = 0; i < RTMP_CHANNEL_SLOTS; ++i) {
        CRTMPStream* c = r.channels[i];
        if (!rtmp_channel_takes_packets(c)) continue;
        bool ok = c->CRTMPVideoStreamSend(m->data, m->length, (uint64_t)m->timestamp) != 0;
        after_send(r, i, c, ok);
    }
    rtmp_recompute_output_active();
}

// Sleeps one reconnect period, returning early when task_quit is set.
void reconnect_pause() {
    for (int k = 0; k < RTMP_RECONNECT_PERIOD_S * 20 && !task_quit.load(); ++k) usleep(50 * 1000);
}

}  // namespace

bool rtmp_channel_takes_packets(const CRTMPStream* c) { return c->enabled.load() && c->connected.load(); }

size_t rtmp_channels_in_use() {
    pthread_rwlock_rdlock(&rtmp_mutex);
    size_t n = std::min<size_t>(cmdInfo.rtmpUrls.size(), RTMP_CHANNEL_SLOTS);
    pthread_rwlock_unlock(&rtmp_mutex);
    return n;
}

void rtmp_recompute_output_active() {
    RtmpState& r = rtmp_Main;
    std::lock_guard<std::mutex> l(g_outputActiveLock);
    if (r.pushMode.load() == 4) return;  // the NDI sender's own
    // During the first phase the routers must feed the encoder whatever the
    // channels do (init_rtmp turned it on), or the phase would never end.
    if (r.streamState.load() != 3) return;
    int sum = 0;
    for (int i = 0; i < RTMP_CHANNEL_SLOTS; ++i) sum += r.channels[i]->connected.load();
    r.outputActive = sum > 0 ? 1 : 0;
}

int rtmp_connect_slot(int i, uint8_t errorCount, bool logFailure) {
    RtmpState& r = rtmp_Main;
    if (i < 0 || i >= RTMP_CHANNEL_SLOTS) return 0;
    CRTMPStream* c = r.channels[i];
    std::string url;
    uint32_t generation = 0;
    pthread_rwlock_rdlock(&rtmp_mutex);
    bool wanted = (size_t)i < cmdInfo.rtmpUrls.size() && !c->connected.load();
    if (wanted) {
        url = *std::next(cmdInfo.rtmpUrls.begin(), i);
        generation = r.urlGeneration.load();
    }
    pthread_rwlock_unlock(&rtmp_mutex);
    if (!wanted) return 0;

    RtmpLink* link = rtmp_link_ops.open(url.c_str());
    if (!link) {
        if (logFailure) orvx_printf("RTMP can't connect %s\r\n", rtmp_url_for_log(url.c_str()).c_str());
        return -1;
    }
    pthread_rwlock_rdlock(&rtmp_mutex);
    bool installed = r.urlGeneration.load() == generation && !c->connected.load() && c->installLink(link);
    pthread_rwlock_unlock(&rtmp_mutex);
    if (!installed) {
        // The address changed while connecting (or another thread won).
        rtmp_link_ops.close(link);
        return -1;
    }
    c->frameRate = r.fps.load();
    if (c->InitCRTMPStream() != 0) {
        orvx_printf("RTMP stream header failed %d channel\r\n", i);
        c->CRTMPStreamClose();
        c->connected = 0;
        return -1;
    }
    pthread_rwlock_rdlock(&rtmp_mutex);
    bool current = r.urlGeneration.load() == generation && c->hasLink();
    if (current) {
        c->errorCount = errorCount;
        c->goodCount = 0;
        c->connected = 1;
    }
    pthread_rwlock_unlock(&rtmp_mutex);
    if (!current) {
        c->CRTMPStreamClose();
        return -1;
    }
    rtmp_recompute_output_active();
    return 1;
}

void* rtmp_push_task(void*) {
    RtmpState& r = rtmp_Main;
    thread_start_log_and_pin("rtmp_push_task", kPushCpuMask);
    while (!task_quit.load()) {
        msgFlow* m = pop_packet(r);
        if (!m) {
            usleep(5000);
            continue;
        }
        uint32_t mode = r.pushMode.load();
        if (mode == 1) {
            send_rtmp(r, m);
        } else if (mode == 4) {
            NdiSenderUse use;
            CNDIStream* s = use.get();
            VideoState* vs = r.sourceVideo.load();
            if (s && s->running.load())
                s->pushVideo(m->data, m->length, (uint64_t)m->timestamp, vs ? (double)vs->frameRate : 30.0);
        }
        delete m;
        rtmp_push_handled.fetch_add(1);
    }
    orvx_printf("%s normal stop!\r\n", "rtmp_push_task");
    return nullptr;
}

void* task_check_rtmp_status(void* arg) {
    int i = (int)*static_cast<uint32_t*>(arg);
    orvx_printf("task_check_rtmp_status channel %d pid:%d,tid:%lu\r\n", i, (int)gettid(), (unsigned long)pthread_self());
    while (!task_quit.load()) {
        if (cmdInfo.pushType.load() != 4 && rtmp_Main.streamState.load() == 3) rtmp_connect_slot(i, 1, false);
        reconnect_pause();
    }
    return nullptr;
}
