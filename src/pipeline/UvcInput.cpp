// USB camera inputs: per camera a capture thread (FFmpeg packets into the
// packet ring, black packets without signal), a packet thread and a decode
// thread that work strictly in turn through one hand-off slot.
#include "UvcInput.h"

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/buffer.h>
}

#include "DisplayState.h"
#include "FrameRouter.h"
#include "Globals.h"
#include "MediaState.h"
#include "MonotonicClock.h"
#include "MppDecoder.h"
#include "PraseCmdInfo.h"
#include "ProcessServices.h"
#include "RecordState.h"
#include "RtmpState.h"
#include "Switching.h"
#include "UvcFileFeed.h"
#include "StartupCalls.h"

std::atomic<UvcReadFn> uvc_read_fn{uvc_read_packet};

namespace {
constexpr int kIdlePauseUs = 60000;
constexpr int kRateLogSeconds = 30;
constexpr int kLostReopenMinGapMs = 1000;
constexpr int kMaxRetryBackoffUs = 500000;

// The no-display byte of the input's record, written by the settings
// handlers while the camera runs.
bool displayed(MediaState* ms) { return !input_hidden(ms->info); }

// Frames larger than the fixed 1920x1080 buffers downstream are dropped.
bool fits(int w, int h) { return w > 0 && h > 0 && w <= (int)MAX_INPUT_WIDTH && h <= (int)MAX_INPUT_HEIGHT; }

void log_refused(const char* name, const char* what, int w, int h, int size) {
    static std::atomic<uint32_t> count{0};
    if (count.fetch_add(1) % 300 == 0) orvx_printf("%s: %s %dx%d (%d bytes) refused\r\n", name, what, w, h, size);
}

// ---- capture thread ----

// The black frame wrapped once as a reference-counted buffer, so that every
// reference the rings take is free (the frame itself is never freed here).
void no_free(void*, uint8_t*) {}

bool lost_camera_error(MediaState* ms, int r) {
    if (r == AVERROR(ENODEV) || r == AVERROR_EOF || r == AVERROR(EIO)) return true;
    // Device inputs have no I/O context.
    AVFormatContext* fc = ms->pFormatCtx;
    return fc && fc->pb && fc->pb->error;
}

void* capture_loop(MediaState* ms, const char* name, int mask, int rateTag) {
    AVPacket* pkt = av_packet_alloc();
    thread_start_log_and_pin(name, mask);
    if (ms->rawInput.load()) {
        orvx_printf("%s normal stop!\r\n", name);
        av_packet_free(&pkt);
        return nullptr;
    }
    VideoState* vs = ms->videoState;
    AVPacket* black = av_packet_alloc();
    black->buf = av_buffer_create(ms->blackYuyv, BLACK_YUYV_BYTES, no_free, nullptr, AV_BUFFER_FLAG_READONLY);
    int64_t rateStart = monotonic_ms();
    int64_t lastLost = 0;
    bool lostBefore = false;
    int retryStreak = 0;
    ms->packetCount = 0;

    while (!task_quit.load()) {
        uint8_t idx = ms->info->index;
        if (takeDev.mainChIndex.load() != idx && takeDev.pvwChIndex.load() != idx && !switch_pending())
            usleep(kIdlePauseUs);
        // Cleared before the re-open, so a format change asked for meanwhile
        // is honoured by the next round rather than lost.
        if (ms->hotCloseRequest.exchange(0)) {
            ms->hotCloseInput();
            usleep(100000);
            continue;
        }
        if (ms->noSignal.load()) {
            if (ms->reopenRequest.load()) {
                ms->hotCloseInput();
                continue;
            }
            // Black YUYV only where the packets are raw YUYV: a decoder would
            // take them for broken pictures.
            if (ms->videoState->needsDecode.load() == 0 && black->buf) {
                black->data = ms->blackYuyv;
                black->size = (int)ms->blackYuyvSize;
                black->stream_index = vs->videoStreamIndex;
                vs->packetQueue->enQueue(black);
            }
            usleep(black_frame_interval_us(ms));
            continue;
        }
        int r = uvc_read_fn.load()(ms, pkt);
        if (task_quit.load()) {
            av_packet_unref(pkt);
            break;
        }
        if (r >= 0) {
            retryStreak = 0;
            if (pkt->stream_index == vs->videoStreamIndex) {
                ms->packetCount.fetch_add(1);
                vs->packetQueue->enQueue(pkt);
            }
            av_packet_unref(pkt);
            int64_t now = monotonic_ms();
            if (now - rateStart >= kRateLogSeconds * 1000) {
                orvx_printf("%d.packetRate = %d\r\n", rateTag, (int)(ms->packetCount.exchange(0) / kRateLogSeconds));
                rateStart = now;
            }
            continue;
        }
        orvx_printf("%s ret : %d\n", name, r);
        if (lost_camera_error(ms, r)) {
            // Unplugged, ended or broken: re-open at once; a failing re-open
            // leaves black packets until a re-open is requested. A camera
            // that keeps failing right after its re-open is retried at most
            // once a second.
            int64_t since = monotonic_ms() - lastLost;
            if (lostBefore && since < kLostReopenMinGapMs) usleep((useconds_t)(kLostReopenMinGapMs - since) * 1000);
            lostBefore = true;
            lastLost = monotonic_ms();
            ms->hotCloseInput();
            continue;
        }
        // Other errors are retried, backing off so a failing read does not spin.
        retryStreak = std::min(retryStreak + 1, 50);
        usleep((useconds_t)std::min(retryStreak * 10000, kMaxRetryBackoffUs));
    }
    av_packet_free(&black);
    av_packet_free(&pkt);
    orvx_printf("%s normal stop!\r\n", name);
    return nullptr;
}

// ---- packet thread ----

// Answers a re-open's pause request: the decode thread is idle whenever this
// thread is here, so one acknowledgement covers both.
bool answer_pause(VideoState* vs) {
    if (!vs->pauseRequest.load()) return false;
    while (vs->pauseRequest.load() && !task_quit.load()) {
        vs->pauseAck = 1;
        usleep(1000);
    }
    return true;
}

// Waits for the decode thread's done byte. Only the stop ends the wait early;
// then the hand-off packet is left alone (the decode thread may still read it).
bool wait_done(VideoState* vs) {
    for (;;) {
        uint32_t ticket = vs->decodeDoneWake.ticket();
        if (vs->decodeDone.load()) return true;
        if (task_quit.load()) return false;
        vs->decodeDoneWake.wait(ticket, QUEUE_WAIT_BOUND_MS);
    }
}

void* packet_loop(MediaState* ms, const char* name) {
    VideoState* vs = ms->videoState;
    thread_start_log(name);
    while (!ms->started.load() && !task_quit.load()) {
        answer_pause(vs);
        usleep(1000);
    }
    bool handOffClean = true;
    while (!task_quit.load()) {
        if (answer_pause(vs)) continue;
        if (takeDev.modeSwitchState.load() != 0) {
            usleep(33000);
            continue;
        }
        vs->decodeDone = 0;
        int r = vs->packetQueue->deQueue(vs->decodePacket, &vs->pauseRequest);
        if (r == 0) break;
        if (r != 1) continue;
        if (vs->needsDecode.load()) {
            sem_post(&vs->decodeSem);
            handOffClean = wait_done(vs);
        } else {
            // Raw YUYV: read the no-display byte once, so posting and waiting
            // always pair up.
            bool display = displayed(ms);
            if (display) sem_post(&vs->decodeSem);
            if (output_feeding() && takeDev.mainChIndex.load() == ms->info->index && cmdInfo.mode.load() == 0)
                vs->rtmpQueue.enQueue(vs->decodePacket);
            if (display) handOffClean = wait_done(vs);
        }
        vs->packetQueue->release();
        if (!handOffClean) break;
        av_packet_unref(vs->decodePacket);
    }
    sem_post(&vs->decodeSem);
    if (handOffClean) av_packet_unref(vs->decodePacket);
    vs->workersRunning = 0;
    orvx_printf("%s normal stop!\r\n", name);
    return nullptr;
}

// ---- decode thread ----

void route_raw_packet(MediaState* ms, const char* name) {
    VideoState* vs = ms->videoState;
    AVPacket* pkt = vs->decodePacket;
    AVCodecContext* c = vs->pCodecCtx;
    int w = c ? c->width : 0, h = c ? c->height : 0;
    // The consumers read w x h YUYV pixels from the packet.
    if (!fits(w, h) || pkt->size < w * h * 2) {
        log_refused(name, "raw packet", w, h, pkt->size);
        return;
    }
    uint8_t idx = ms->info->index;
    bool isPgm = takeDev.mainChIndex.load() == idx, isPvw = takeDev.pvwChIndex.load() == idx;
    uint32_t mode = cmdInfo.mode.load();
    if (mode == 1) {
        if (isPgm) vs->pipMainQueue.enQueue(pkt);
        if (isPvw) vs->pipSubQueue.enQueue(pkt);
    } else if (mode == 0 && displayed(ms)) {
        if (isPgm)
            vs->frameQueue.enQueue(pkt);
        else if (isPvw && pvw_throttle_pass(vs))
            vs->frameQueue.enQueue(pkt);
    }
}

// MJPEG (and any other codec libavcodec opened for the camera but H.264).
void decode_with_libavcodec(MediaState* ms, const char* name) {
    VideoState* vs = ms->videoState;
    AVCodecContext* c = vs->pCodecCtx;
    if (!c || !avcodec_is_open(c)) return;
    int r = avcodec_send_packet(c, vs->decodePacket);
    if (r < 0 && r != AVERROR(EAGAIN) && r != AVERROR_EOF) {
        orvx_printf("%s send packet fiald ret:%d\r\n", name, r);
        return;
    }
    AVFrame* f = vs->decodeFrame;
    r = avcodec_receive_frame(c, f);
    if (r < 0) {
        if (r != AVERROR_EOF) orvx_printf("%s receive frame ret:%d\r\n", name, r);
        return;
    }
    if (!fits(f->width, f->height)) {
        log_refused(name, "frame", f->width, f->height, 0);
        av_frame_unref(f);
        return;
    }
    uint8_t idx = ms->info->index;
    bool isPgm = takeDev.mainChIndex.load() == idx, isPvw = takeDev.pvwChIndex.load() == idx;
    uint32_t mode = cmdInfo.mode.load();
    if (mode == 0) {
        if (output_feeding() && isPgm) vs->rtmpQueue.enQueue(f);
        if (displayed(ms)) {
            if (isPgm)
                vs->frameQueue.enQueue(f);
            else if (isPvw && pvw_throttle_pass(vs))
                vs->frameQueue.enQueue(f);
        }
    } else if (mode == 1) {
        if (isPgm) vs->pipMainQueue.enQueue(f);
        if (isPvw) vs->pipSubQueue.enQueue(f);
    }
    av_frame_unref(f);
}

void* decode_loop(MediaState* ms, const char* name, int mask) {
    VideoState* vs = ms->videoState;
    thread_start_log_and_pin(name, mask);
    while (!ms->started.load() && !task_quit.load()) usleep(1000);
    vs->pvwLastTime = router_clock.load()();
    while (!task_quit.load()) {
        while (sem_wait(&vs->decodeSem) != 0 && errno == EINTR) {
        }
        if (task_quit.load()) {
            vs->decodeDone = 1;
            vs->decodeDoneWake.wake();
            break;
        }
        if (vs->needsDecode.load() == 0) {
            route_raw_packet(ms, name);
        } else if (vs->codecId.load() == AV_CODEC_ID_H264) {
            AVPacket* p = vs->decodePacket;
            decode_simple(ms->mppDec, p->data, p->size > 0 ? (uint32_t)p->size : 0, ms->mppDec);
        } else {
            decode_with_libavcodec(ms, name);
        }
        vs->decodeDone = 1;
        vs->decodeDoneWake.wake();
    }
    orvx_printf("%s normal stop!\r\n", name);
    return nullptr;
}

MediaState* arg_ms(void* a) { return static_cast<MediaState*>(a); }

}  // namespace

int uvc_read_packet(MediaState* ms, AVPacket* pkt) {
    AVFormatContext* fc = ms->pFormatCtx;
    if (!fc) return AVERROR(ENODEV);
    // A camera device has no I/O context; a file does.
    if (!fc->pb) return av_read_frame(fc, pkt);
    return uvc_file_feed_read(ms, pkt);
}

void* capture_thread_0(void* a) { return capture_loop(arg_ms(a), "capture_thread_0", 1, 0); }
void* capture_thread_1(void* a) { return capture_loop(arg_ms(a), "capture_thread_1", 2, 1); }

void* process_0(void* a) { return packet_loop(arg_ms(a), "process_0"); }
void* process_1(void* a) { return packet_loop(arg_ms(a), "process_1"); }
void* process_2(void* a) { return packet_loop(arg_ms(a), "process_2"); }
void* process_3(void* a) { return packet_loop(arg_ms(a), "process_3"); }
void* decode_0(void* a) { return decode_loop(arg_ms(a), "decode_0", 16); }
void* decode_1(void* a) { return decode_loop(arg_ms(a), "decode_1", 32); }
void* decode_2(void* a) { return decode_loop(arg_ms(a), "decode_2", 32); }
void* decode_3(void* a) { return decode_loop(arg_ms(a), "decode_3", 32); }

void VideoState::video_play(MediaState* ms) {
    static void* (*const packetThreads[4])(void*) = {process_0, process_1, process_2, process_3};
    static void* (*const decodeThreads[4])(void*) = {decode_0, decode_1, decode_2, decode_3};
    uint8_t slot = ms->info->index;
    if (slot <= 3 && ms->rawInput.load() == 0) {
        // A packet thread without its decode thread would wait for ever.
        pthread_t t;
        if (pthread_create(&t, nullptr, decodeThreads[slot], ms) == 0) {
            ms->decodeThread = t;
            workersRunning = 1;
            if (pthread_create(&t, nullptr, packetThreads[slot], ms) == 0) {
                ms->packetThread = t;
            } else {
                workersRunning = 0;
                orvx_printf("video_play: packet thread of slot %d not started\r\n", (int)slot);
            }
        } else {
            orvx_printf("video_play: decode thread of slot %d not started\r\n", (int)slot);
        }
    }
    usleep(200 * 1000);
    ms->started = 1;
}
