#include "RtmpPush.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <memory>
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
#include "H264Parse.h"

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

// The error and recovery bookkeeping of channel i after one send. The status
// bit (68/B5) says the channel is up: set by a good send of a first
// connection (error count 0) as by a recovery's tenth, cleared by any failed
// send.
void after_send(RtmpState& r, int i, CRTMPStream* c, bool ok) {
    uint8_t errors = c->errorCount.load();
    if (!ok && errors <= 2) {
        orvx_printf("Error muxing packet %d\n", 0);
        r.channelStatus[i] = 0;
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
    } else if (ok && errors == 0 && !r.channelStatus[i].load()) {
        r.channelStatus[i] = 1;
    }
}

// One message for a slot's sender: a video packet (shared by every slot; the
// send thread counts it handled when the last slot let go of it) or an AAC
// frame.
struct OutItem {
    bool video;
    std::shared_ptr<const msgFlow> m;
    // The video packet's FLV tag body, built once for every slot.
    std::shared_ptr<const std::vector<uint8_t>> tag;
};

// The messages waiting for one slot, in the order they came. The slot's own
// sender thread is the only one that sends them, so a destination that
// stalls holds up nothing but its own queue.
struct Outbox {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<OutItem> q;  // guarded by lock
    // After an overflow: nothing is queued until a packet with an IDR.
    bool waitKey = false;
};
// Never destroyed: the sender threads wait on them to the end of the process.
Outbox* const g_outbox = new Outbox[RTMP_CHANNEL_SLOTS];
// About ten seconds of video and audio: a destination this far behind only
// gets pictures from the next key frame on.
constexpr size_t kOutboxMaxItems = 700;
// First connections asked for by the end of the first phase, per slot.
std::atomic<uint8_t> g_firstConnect[RTMP_CHANNEL_SLOTS];
// The slots' sender threads run (the send thread started them).
std::atomic<bool> g_sendersRunning{false};
// One connect per slot at a time.
std::mutex g_connecting[RTMP_CHANNEL_SLOTS];

void post(int i, OutItem item) {
    Outbox& o = g_outbox[i];
    {
        std::lock_guard<std::mutex> l(o.lock);
        bool behind = !o.waitKey && o.q.size() >= kOutboxMaxItems;
        // The packet is looked into only when a key frame is waited for.
        if (o.waitKey || behind) {
            if (behind) {
                orvx_printf("RTMP channel %d: %d messages behind, dropped up to the next key frame\r\n", i,
                            (int)o.q.size());
                o.q.clear();
            }
            o.waitKey = !(item.video && h264_packet_has_idr(item.m->data, item.m->length));
            if (o.waitKey) return;
        }
        o.q.push_back(std::move(item));
    }
    o.wake.notify_one();
}

void clear_outbox(int i) {
    std::deque<OutItem> gone;
    std::lock_guard<std::mutex> l(g_outbox[i].lock);
    gone.swap(g_outbox[i].q);
    g_outbox[i].waitKey = false;
}

void send_rtmp(RtmpState& r, msgFlow* m) {
    rtmp_stream_header_note(m->data, m->length);
    std::shared_ptr<const msgFlow> shared(m, [](const msgFlow* done) {
        delete done;
        rtmp_push_handled.fetch_add(1);
    });
    std::shared_ptr<const std::vector<uint8_t>> tag;
    for (int i = 0; i < RTMP_CHANNEL_SLOTS; ++i) {
        if (!rtmp_channel_takes_packets(r.channels[i])) continue;
        if (!tag) tag = std::make_shared<const std::vector<uint8_t>>(rtmp_video_tag_of(m->data, m->length));
        post(i, OutItem{true, shared, tag});
    }
}

// The sender of slot i: sends what its queue holds while the slot takes
// packets, and keeps the slot's error bookkeeping.
void* channel_sender(void* arg) {
    const int i = (int)(intptr_t)arg;
    // Named, so the cost of each destination can be seen per thread; named
    // before the line is logged, so whoever sees the line finds the name.
    name_this_thread(("rtmp_send_" + std::to_string(i)).c_str());
    orvx_printf("rtmp channel sender %d pid:%d,tid:%lu\r\n", i, (int)gettid(), (unsigned long)pthread_self());
    setCpuCore(kPushCpuMask, (unsigned long)pthread_self());
    RtmpState& r = rtmp_Main;
    CRTMPStream* c = r.channels[i];
    Outbox& o = g_outbox[i];
    while (!task_quit.load()) {
        OutItem item;
        {
            std::unique_lock<std::mutex> l(o.lock);
            // Bounded: task_quit is not under this lock.
            o.wake.wait_for(l, std::chrono::milliseconds(200), [&] { return !o.q.empty() || task_quit.load(); });
            if (o.q.empty()) continue;
            item = std::move(o.q.front());
            o.q.pop_front();
        }
        if (!rtmp_channel_takes_packets(c)) continue;
        const msgFlow* m = item.m.get();
        if (item.video) {
            bool ok = c->CRTMPVideoStreamSend(m->data, m->length, (uint64_t)m->timestamp, item.tag.get()) != 0;
            after_send(r, i, c, ok);
            rtmp_recompute_output_active();
        } else {
            c->CRTMPAudioStreamSend(m->data, m->length, (uint64_t)m->timestamp);
        }
    }
    clear_outbox(i);
    return nullptr;
}

// A send on one slot that outlasts its bound is cut, so the slot is dropped
// in time; the other slots never wait for it in any case.
void cut_overdue_sends(RtmpState& r) {
    int64_t now = rtmp_monotonic_ms();
    for (int i = 0; i < RTMP_CHANNEL_SLOTS; ++i)
        if (r.channels[i]->interruptIfOverdue(now))
            orvx_printf("RTMP channel %d: a message took over %d ms, connection dropped\r\n", i,
                        RTMP_SEND_TIMEOUT_S * 1000);
}

// The reconnect threads connect slots: RTMP output after the first phase.
// In NDI mode they only sleep.
bool reconnect_serving() { return cmdInfo.pushType.load() != 4 && rtmp_Main.streamState.load() == 3; }

// Sleeps one reconnect period, returning early when task_quit is set or the
// slot's first connection is asked for and can be made now; a request that
// cannot be served yet waits for a later period.
void reconnect_pause(int i) {
    for (int k = 0; k < RTMP_RECONNECT_PERIOD_S * 20 && !task_quit.load(); ++k) {
        if (g_firstConnect[i].load() && reconnect_serving()) return;
        usleep(50 * 1000);
    }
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

uint8_t rtmp_channel_status_bits() {
    RtmpState& r = rtmp_Main;
    size_t inUse = rtmp_channels_in_use();
    uint8_t bits = 0;
    for (int i = 0; i < RTMP_CHANNEL_SLOTS; ++i)
        if ((size_t)i < inUse && r.channelStatus[i].load() && r.channels[i]->connected.load()) bits |= (uint8_t)(1u << i);
    return bits;
}

void rtmp_request_first_connect(int i) {
    if (i >= 0 && i < RTMP_CHANNEL_SLOTS) g_firstConnect[i] = 1;
}

void rtmp_post_audio(const uint8_t* frame, uint32_t length, uint64_t timestampMs) {
    RtmpState& r = rtmp_Main;
    std::shared_ptr<const msgFlow> shared;
    for (int i = 0; i < RTMP_CHANNEL_SLOTS; ++i) {
        CRTMPStream* c = r.channels[i];
        if (!rtmp_channel_takes_packets(c)) continue;
        if (!g_sendersRunning.load()) {
            // No sender thread to hand it to: sent here.
            c->CRTMPAudioStreamSend(frame, length, timestampMs);
            continue;
        }
        if (!shared) shared = std::make_shared<const msgFlow>(frame, length, (double)timestampMs);
        post(i, OutItem{false, shared, nullptr});
    }
}

int rtmp_connect_slot(int i, uint8_t errorCount, bool logFailure) {
    RtmpState& r = rtmp_Main;
    if (i < 0 || i >= RTMP_CHANNEL_SLOTS) return 0;
    // Another connect of this slot is under way: it is the one.
    std::unique_lock<std::mutex> one(g_connecting[i], std::try_to_lock);
    if (!one.owns_lock()) return 0;
    CRTMPStream* c = r.channels[i];
    std::string url;
    uint32_t generation = 0;
    RtmpConnectCut cut(RTMP_CONNECT_TIMEOUT_S * 1000);
    pthread_rwlock_rdlock(&rtmp_mutex);
    bool wanted = (size_t)i < cmdInfo.rtmpUrls.size() && !c->connected.load();
    if (wanted) {
        url = *std::next(cmdInfo.rtmpUrls.begin(), i);
        generation = r.urlGeneration.load();
        // Under the same lock as the address: a change of the list that
        // comes after it finds the connect and cuts it.
        c->setConnectCut(&cut);
    }
    pthread_rwlock_unlock(&rtmp_mutex);
    if (!wanted) return 0;

    RtmpLink* link = rtmp_link_ops.open(url.c_str(), &cut);
    c->setConnectCut(nullptr);
    if (!link) {
        if (cut.timedOut())
            orvx_printf("RTMP channel %d: connect not done within %d ms, given up\r\n", i,
                        RTMP_CONNECT_TIMEOUT_S * 1000);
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
        // Nothing queued for an earlier connection goes out on this one.
        clear_outbox(i);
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
    pthread_t senders[RTMP_CHANNEL_SLOTS];
    bool started[RTMP_CHANNEL_SLOTS];
    for (int i = 0; i < RTMP_CHANNEL_SLOTS; ++i)
        started[i] = pthread_create(&senders[i], nullptr, channel_sender, (void*)(intptr_t)i) == 0;
    g_sendersRunning = std::all_of(started, started + RTMP_CHANNEL_SLOTS, [](bool b) { return b; });
    while (!task_quit.load()) {
        cut_overdue_sends(r);
        msgFlow* m = pop_packet(r);
        if (!m) {
            usleep(5000);
            continue;
        }
        uint32_t mode = r.pushMode.load();
        if (mode == 1) {
            send_rtmp(r, m);  // handled once every slot is done with it
            continue;
        }
        if (mode == 4) {
            NdiSenderUse use;
            CNDIStream* s = use.get();
            VideoState* vs = r.sourceVideo.load();
            if (s && s->running.load())
                s->pushVideo(m->data, m->length, (uint64_t)m->timestamp, vs ? (double)vs->frameRate : 30.0);
        }
        delete m;
        rtmp_push_handled.fetch_add(1);
    }
    g_sendersRunning = false;
    for (int i = 0; i < RTMP_CHANNEL_SLOTS; ++i) {
        g_outbox[i].wake.notify_all();
        if (started[i]) pthread_join(senders[i], nullptr);
    }
    orvx_printf("%s normal stop!\r\n", "rtmp_push_task");
    return nullptr;
}

void* task_check_rtmp_status(void* arg) {
    int i = (int)*static_cast<uint32_t*>(arg);
    orvx_printf("task_check_rtmp_status channel %d pid:%d,tid:%lu\r\n", i, (int)gettid(), (unsigned long)pthread_self());
    while (!task_quit.load()) {
        if (reconnect_serving()) {
            // The first connection after the first phase is the controller's
            // (error count 0, failures logged), made here so that a hanging
            // destination costs only this thread.
            bool first = g_firstConnect[i].exchange(0) != 0;
            if (rtmp_connect_slot(i, first ? 0 : 1, first) == 1 && first)
                orvx_printf("RTMP connect succeed %d channel\r\n", i);
        }
        reconnect_pause(i);
    }
    return nullptr;
}
