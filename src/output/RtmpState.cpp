// Output controller: the encoder feed thread, the first phase that writes
// the encoder start file, takes, and the queue towards the send thread.
#include "RtmpState.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "BoundedWait.h"
#include "CNDIStream.h"
#include "CRTMPStream.h"
#include "DelayCall.h"
#include "Globals.h"
#include "Handshake.h"
#include "MediaState.h"
#include "PixelFormatConversions.h"
#include "PraseCmdInfo.h"
#include "ProcessServices.h"
#include "RecordState.h"
#include "RtmpPush.h"

namespace {

constexpr int kFeedCpuMask = 16;  // CPU 4
constexpr useconds_t kHoldOffUs = 33000;
constexpr int64_t kRateReportMs = 30000;
constexpr uint32_t kStartAudioDelayMs = 3000;
// First-phase length when the input states no frame rate.
constexpr uint32_t kDefaultFirstPhaseFrames = 30;


// How the programme input's frames come out of its encoder queue.
enum class Kind {
    PipComposite,  // PiP mode: RGB24 composite, buffer form
    Decoded,       // camera frames decoded by libavcodec (MJPEG): AVFrame
    MppDecoded,    // camera H.264 decoded by the hardware decoder: NV12 buffer
    RawPacket,     // camera raw YUYV packets: AVPacket
    RawInput,      // HDMI, NDI receive, file playback: NV12 buffer
};

Kind kind_of(MediaState* ms) {
    if (cmdInfo.mode.load() == 1) return Kind::PipComposite;
    if (ms->rawInput.load()) return Kind::RawInput;
    VideoState* vs = ms->videoState;
    if (vs->needsDecode.load()) return vs->codecId.load() == AV_CODEC_ID_H264 ? Kind::MppDecoded : Kind::Decoded;
    return Kind::RawPacket;
}

// Log prefixes of the end of the first phase: "1." decoded frames, "2."
// buffers and packets, PiP its own.
const char* record_fail_text(Kind k) {
    if (k == Kind::PipComposite) return "3.task end init record faild\r\n";
    return k == Kind::Decoded ? "1.task end init record faild\r\n" : "2.task end init record faild\r\n";
}
const char* rtmp_fail_text(Kind k) {
    if (k == Kind::PipComposite) return "pip task end init rtmp faild\r\n";
    return k == Kind::Decoded ? "1.task end init rtmp faild\r\n" : "2.task end init rtmp faild\r\n";
}

// One frame taken from the encoder queue (pkt: the feed's own packet record).
struct Taken : HeldFrame {
    Kind kind;
};

int take_frame(FrameQueue& q, Taken& t) {
    t.form = t.kind == Kind::Decoded ? FrameForm::Frame
                                     : (t.kind == Kind::RawPacket ? FrameForm::Packet : FrameForm::Buffer);
    return take_held_frame(q, t, WAKE_MASK_RTMP);
}

void give_back(FrameQueue& q, Taken& t) { release_held_frame(q, t); }

// What the programme input's pictures look like (its decoder context).
struct SourceShape {
    int pixFmt = AV_PIX_FMT_NV12;
    int width = 0, height = 0;
    int rotation = 0;
};

SourceShape shape_of(MediaState* ms) {
    SourceShape s;
    VideoState::CodecShape c = ms->videoState->codecShape();
    if (c.present) {
        s.pixFmt = c.pixFmt;
        s.width = c.width;
        s.height = c.height;
    }
    s.rotation = (int)ms->info->rotation;
    return s;
}

// A taken frame whose bytes cannot be what its kind says is dropped, never
// read past its buffer.
bool plausible(const Taken& t, const SourceShape& s) {
    switch (t.kind) {
        case Kind::Decoded:
            return t.frame && t.frame->data[0] && t.frame->width > 0 && t.frame->height > 0;
        case Kind::RawPacket:
            return t.pkt->data && s.width > 0 && s.height > 0 &&
                   (int64_t)t.pkt->size >= (int64_t)s.width * s.height * 2;
        case Kind::PipComposite:
            return t.buf && t.w && t.h && (uint64_t)t.w * t.h * 3 <= FRAME_QUEUE_BUFFER_BYTES;
        default:
            return t.buf && t.w && t.h && (uint64_t)t.w * t.h * 2 <= FRAME_QUEUE_BUFFER_BYTES;
    }
}

// Converts into the encoder's input buffer; bytes written, 0 none.
int convert_for_encoder(const Taken& t, const SourceShape& s, uint8_t* dst, size_t limit, int W, int H) {
    switch (t.kind) {
        case Kind::PipComposite:
            return rgbSwitchMppFormat((const uint8_t*)t.buf, (int)t.w, (int)t.h, dst, W, H, limit);
        case Kind::Decoded: {
            const AVFrame* f = t.frame;
            return yuvSwitchMppFormat(f->format, f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2],
                                      f->linesize[2], f->width, f->height, dst, s.rotation, W, H, limit);
        }
        case Kind::MppDecoded:
            return yuvSwitchMppFormat(AV_PIX_FMT_NV12, (const uint8_t*)t.buf, (int)t.w, (int)t.h, dst, s.rotation, W,
                                      H, limit);
        case Kind::RawPacket:
            return yuvSwitchMppFormat(s.pixFmt, t.pkt->data, s.width, s.height, dst, s.rotation, W, H, limit);
        case Kind::RawInput:
            return yuvSwitchMppFormat(s.pixFmt, (const uint8_t*)t.buf, (int)t.w, (int)t.h, dst, s.rotation, W, H,
                                      limit);
    }
    return 0;
}

// Raw NDI: UYVY into rawBuffer (type 1) or NV12 (type 2, a queue slot is
// handed over as it is). Sets *out; bytes, 0 none.
int convert_for_ndi(const Taken& t, const SourceShape& s, uint32_t ndiType, uint8_t* raw, int W, int H,
                    const uint8_t** out) {
    const size_t limit = RTMP_RAW_BUFFER_BYTES;
    *out = raw;
    const AVFrame* f = t.frame;
    if (ndiType == 1) {
        switch (t.kind) {
            case Kind::PipComposite: return rgbSwitchUyvy((const uint8_t*)t.buf, (int)t.w, (int)t.h, raw, W, H, limit);
            case Kind::Decoded:
                return yuvSwitchUyvy(f->format, f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2],
                                     f->linesize[2], f->width, f->height, raw, W, H, limit);
            case Kind::MppDecoded:
                return yuvSwitchUyvy(AV_PIX_FMT_NV12, (const uint8_t*)t.buf, (int)t.w, (int)t.h, raw, W, H, limit);
            case Kind::RawPacket: return yuvSwitchUyvy(s.pixFmt, t.pkt->data, s.width, s.height, raw, W, H, limit);
            case Kind::RawInput:
                return yuvSwitchUyvy(s.pixFmt, (const uint8_t*)t.buf, (int)t.w, (int)t.h, raw, W, H, limit);
        }
        return 0;
    }
    switch (t.kind) {
        case Kind::PipComposite: return 0;  // not offered
        case Kind::Decoded:
            return yuvSwitchNv12(f->format, f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2],
                                 f->linesize[2], f->width, f->height, W, H, raw);
        case Kind::RawPacket:
            return yuvSwitchNv12(s.pixFmt, t.pkt->data, s.width, s.height, s.width, s.height, W, H, raw);
        case Kind::MppDecoded:
        case Kind::RawInput:
            *out = (const uint8_t*)t.buf;
            return (int)((uint64_t)t.w * t.h * 3 / 2);
    }
    return 0;
}

// The feed's use of one encoder context, against encoder rebuilds.
class EncoderUse {
public:
    EncoderUse(RtmpState& r, EncoderContext* enc) : r_(r) {
        r_.feedEncoder.store(enc);
        if (r_.encoderRebuilds.load() != 0) {
            r_.feedEncoder.store(nullptr);
            ok_ = false;
        }
    }
    ~EncoderUse() {
        if (ok_) r_.feedEncoder.store(nullptr);
    }
    bool ok() const { return ok_; }

private:
    RtmpState& r_;
    bool ok_ = true;
};

void answer_take(RtmpState& r) {
    if (!request_claim(r.takeRequest)) return;
    int slot = cmdInfo.mode.load() == 1 ? takeDev.pipMainRequestIndex.load() : takeDev.mainChIndex.load();
    MediaState* next = media_by_slot(slot);
    if (next) r.take_rtmp(r.source.load(), next);
    r.takeRequest = REQUEST_NONE;
    r.takeDone = 1;
}

// The feed also waits while the encoders are rebuilt for an output change.
bool source_reopening_or_encoders_rebuilding(MediaState* src) {
    return src->reopenRequest.load() != 0 || takeDev.modeSwitchState.load() == 2 || takeDev.encReconfig.load() == 1;
}

class Feed {
public:
    explicit Feed(RtmpState& r) : r_(r), pkt_(av_packet_alloc()) {}
    ~Feed() { av_packet_free(&pkt_); }
    void run();

private:
    void processFrame(MediaState* src, Taken& t);
    void encode(MediaState* src, Taken& t, const SourceShape& s, int W, int H);
    void raw(MediaState* src, Taken& t, const SourceShape& s, int W, int H);
    void endFirstPhase(Kind kind);

    RtmpState& r_;
    AVPacket* pkt_;
};

void Feed::run() {
    MediaState* first = r_.source.load();
    r_.sourceVideo = first->videoState;
    thread_start_log_and_pin("rtmp_task", kFeedCpuMask);
    while (!r_.source.load()->started.load() && !task_quit.load()) {
        answer_take(r_);
        usleep(1000);
    }
    r_.rateStartMs = monotonic_ms();
    while (!task_quit.load()) {
        MediaState* src = r_.source.load();
        if (source_reopening_or_encoders_rebuilding(src)) {
            // A take must be answered here too: the re-open it may wait for
            // needs the switching lock that the take holds.
            answer_take(r_);
            usleep(kHoldOffUs);
            continue;
        }
        VideoState* vs = r_.sourceVideo.load();
        Taken t;
        t.kind = kind_of(src);
        t.pkt = pkt_;
        int got = take_frame(vs->rtmpQueue, t);
        if (got == WAKE_QUIT) break;
        if (got == WAKE_ABORT) continue;
        if (got == 1) {
            processFrame(src, t);
            rtmp_rate_tick(&r_, monotonic_ms());
        }
        answer_take(r_);
    }
    orvx_printf("%s normal stop!\r\n", "rtmp_task");
}

void Feed::processFrame(MediaState* src, Taken& t) {
    FrameQueue& q = r_.sourceVideo.load()->rtmpQueue;
    SourceShape s = shape_of(src);
    if (!plausible(t, s)) {
        give_back(q, t);
        return;
    }
    uint32_t w, h;
    output_size_for_scale(cmdInfo.scaleType.load(), &w, &h);
    int W = (int)w, H = (int)h;
    switch (rtmp_feed_way(cmdInfo.mode.load(), cmdInfo.pushType.load(), cmdInfo.ndiType.load(), recording_now())) {
        case FEED_ENCODE: encode(src, t, s, W, H); break;
        case FEED_RAW: raw(src, t, s, W, H); break;
        case FEED_RELEASE: give_back(q, t); break;
    }
}

void Feed::encode(MediaState* src, Taken& t, const SourceShape& s, int W, int H) {
    FrameQueue& q = r_.sourceVideo.load()->rtmpQueue;
    EncoderContext* enc = &src->mppEncData;
    {
        EncoderUse use(r_, enc);
        // An encoder whose set-up failed (or that is being rebuilt) is not fed.
        if (!use.ok() || !enc->ctx || !enc->frm_ptr || !enc->frame_size) {
            give_back(q, t);
            return;
        }
        int bytes = convert_for_encoder(t, s, static_cast<uint8_t*>(enc->frm_ptr), enc->frame_size, W, H);
        give_back(q, t);
        if (bytes <= 0) return;
        if (r_.streamState.load() == 0) {
            r_.write_h264_para_file_start();
            r_.streamState = 1;
        }
        if (process_image_enc(nullptr, (uint32_t)bytes, &r_) != 1) r_.streamState = 2;
    }
    // Starting the outputs can take seconds (connections): not while an
    // encoder rebuild would have to wait for it.
    if (r_.streamState.load() == 2) endFirstPhase(t.kind);
}

void Feed::raw(MediaState* src, Taken& t, const SourceShape& s, int W, int H) {
    FrameQueue& q = r_.sourceVideo.load()->rtmpQueue;
    switch (r_.streamState.load()) {
        case 0: {
            uint32_t n = r_.frameCount.fetch_add(1) + 1;
            uint32_t limit = r_.firstPhaseLimit.load();
            if (limit != 0 && n >= limit) {
                orvx_printf("encode max %d frames\n", (int)n);
                r_.streamState = 2;
            }
            break;
        }
        case 2:
            // Off before "running" is seen: nothing may feed or wait for an
            // output that the NDI sender has yet to start.
            r_.outputActive = 0;
            r_.streamState = 3;
            break;
        case 3: {
            NdiSenderUse use;
            CNDIStream* sender = use.get();
            // Converted only when the sender can take it; frames are skipped,
            // never queued, while it holds two.
            if (!sender || !sender->running.load() || sender->getQueueSize() >= 2) break;
            const uint8_t* frame = nullptr;
            int bytes = convert_for_ndi(t, s, cmdInfo.ndiType.load(), r_.rawBuffer, W, H, &frame);
            r_.rawFrame = const_cast<uint8_t*>(frame);
            if (bytes > 0)
                sender->pushVideo(frame, (uint32_t)bytes, r_.getTimestamp() / 1000,
                                  (double)src->videoState->frameRate);
            break;
        }
        default:
            break;
    }
    give_back(q, t);  // after the hand-over: the frame may be the slot itself
}

void Feed::endFirstPhase(Kind kind) {
    orvx_printf("mpp_enc_data->frame_count = %d\r\n", (int)r_.frameCount.load());
    r_.write_h264_para_file_end();
    r_.streamState = 3;
    RecordState* rec = record_Main;
    if (cmdInfo.recordFlag.load()) {
        // On the recorder's worker: the encoder never waits for the disk.
        if (rec) rec->start_later(record_fail_text(kind));
    } else if (rec) {
        rec->recording = 0;
    }
    if (cmdInfo.pushType.load() != 4 && rtmp_channels_in_use() > 0) {
        if (!r_.init_rtmp_streamer()) orvx_printf("%s", rtmp_fail_text(kind));
    } else {
        r_.outputActive = 0;
    }
}

}  // namespace

bool output_feeding() { return rtmp_Main.outputActive.load() == 1 || recording_now(); }

msgFlow::msgFlow(const uint8_t* bytes, uint32_t len, double ts)
    : data(new uint8_t[len ? len : 1]), length(len), timestamp(ts) {
    if (len) memcpy(data, bytes, len);
}
msgFlow::~msgFlow() { delete[] data; }

FeedWay rtmp_feed_way(uint32_t mode, uint32_t push, uint32_t ndi, bool recording) {
    if (mode == 1) {
        if (push == 1 || (push == 4 && ndi == 0)) return FEED_ENCODE;
        if (push == 4 && ndi == 1) return FEED_RAW;
        return FEED_RELEASE;
    }
    if (push == 1 || (push == 4 && ndi == 0) || recording) return FEED_ENCODE;
    if (push == 4 && (ndi == 1 || ndi == 2)) return FEED_RAW;
    return FEED_RELEASE;
}

void rtmp_rate_tick(RtmpState* r, int64_t nowMs) {
    uint32_t frames = r->rateFrames.fetch_add(1) + 1;
    if (nowMs - r->rateStartMs < kRateReportMs) return;
    orvx_printf("0.rtmpRata = %d\r\n", (int)(frames / 30));
    r->measuredFps = frames / 30;
    r->rateFrames = 0;
    r->rateStartMs = nowMs;
}

void encoder_rebuild_begin(EncoderContext* enc) {
    RtmpState& r = rtmp_Main;
    r.encoderRebuilds.fetch_add(1);
    int64_t start = monotonic_ms();
    if (!wait_until(Deadline::in_ms(ENCODER_REBUILD_WAIT_MS), [&] { return r.feedEncoder.load() != enc; }))
        orvx_printf("encoder rebuild: the encoder feed did not let go after %d ms\r\n",
                    (int)(monotonic_ms() - start));
}

void encoder_rebuild_end() { rtmp_Main.encoderRebuilds.fetch_sub(1); }

void setStartAudioFlag(void*) {
    // Logged first: whoever sees the flag finds the line already written.
    orvx_printf("Start Audio Rtmp\n");
    rtmp_Main.startAudio = 1;
}

void* rtmp_task(void* arg) {
    RtmpState& r = rtmp_Main;
    if (arg) r.source = static_cast<MediaState*>(arg);
    if (!r.source.load()) return nullptr;
    Feed feed(r);
    feed.run();
    return nullptr;
}

RtmpState::RtmpState() : rawBuffer(new uint8_t[RTMP_RAW_BUFFER_BYTES]) {
    rawFrame = rawBuffer;
    for (CRTMPStream*& c : channels) c = new CRTMPStream();
}

RtmpState::~RtmpState() {
    // Only at process exit. Threads still running there may use what this
    // would free, so it is left to the end of the process.
    if (feedThread || pushThread) return;
    delete[] rawBuffer;
    for (msgFlow* m : sendQueue) delete m;
    sendQueue.clear();
    for (CRTMPStream*& c : channels) {
        c->CRTMPStreamClose();
        delete c;
        c = nullptr;
    }
}

uint8_t RtmpState::init_rtmp(PraseCmdInfo* info, MediaState* ms) {
    for (CRTMPStream* c : channels) c->enabled = 0;
    frameCount = 0;
    streamState = 0;
    paramFile = nullptr;
    encodeFlag = 0;
    rateFrames = 0;
    startAudio = 0;
    source = ms;
    sourceVideo = ms->videoState;
    fps = (uint32_t)std::max(0, ms->videoState->frameRate.load());
    if (info->mode.load() == 1 || (info->mode.load() == 0 && codec_can_encode(ms->videoState->codecId.load()))) {
        encodeFlag = 1;
        // Without a stated frame rate the first phase still ends.
        firstPhaseLimit = fps.load() ? fps.load() : kDefaultFirstPhaseFrames;
    }
    if (pthread_create(&pushThread, nullptr, rtmp_push_task, nullptr) != 0) pushThread = 0;
    if (pthread_create(&feedThread, nullptr, rtmp_task, ms) != 0) feedThread = 0;
    outputActive = 1;
    return 1;
}

uint8_t RtmpState::take_rtmp(MediaState* oldSource, MediaState* newSource) {
    VideoState::CodecShape oc = oldSource ? oldSource->videoState->codecShape() : VideoState::CodecShape();
    VideoState::CodecShape nc = newSource->videoState->codecShape();
    orvx_printf("old_width=%d,new_width=%d\r\n", oc.width, nc.width);
    orvx_printf("old_height=%d,new_height=%d\r\n", oc.height, nc.height);
    orvx_printf("old_fps=%d,new_fps=%d\r\n", oldSource ? oldSource->videoState->frameRate.load() : 0,
                newSource->videoState->frameRate.load());
    // What waited in the new input's encoder queue since it was last on
    // programme is old: the first picture encoded after the take is one
    // captured after it began. This thread is that queue's only consumer.
    newSource->videoState->rtmpQueue.cleanAllUserFlag();
    sourceVideo = newSource->videoState;
    if (cmdInfo.mode.load() == 1 || codec_can_encode(newSource->videoState->codecId.load())) {
        encodeFlag = 1;
        if (output_feeding()) {
            EncoderUse use(*this, &newSource->mppEncData);
            if (use.ok()) setIdrNext(&newSource->mppEncData);
        }
    }
    fps = (uint32_t)std::max(0, newSource->videoState->frameRate.load());
    // Under the read side: an address command sets the slots' rate from fps
    // under the write side, so neither leaves the other's older value.
    pthread_rwlock_rdlock(&rtmp_mutex);
    for (CRTMPStream* c : channels) c->frameRate = fps.load();
    pthread_rwlock_unlock(&rtmp_mutex);
    if (outputActive.load() == 1) waitSps = 1;
    source = newSource;
    return 1;
}

uint64_t RtmpState::getTimestamp() { return (uint64_t)(monotonic_us() - systemStartUs.load()); }

int RtmpState::write_frame(const uint8_t* packet, int length) {
    if (!packet || length <= 0) return 0;
    if (waitSps.load()) {
        // After a take nothing goes out before the new encoder's SPS.
        if (length < 5 || packet[4] != 0x67) return 0;
        waitSps = 0;
    }
    uint32_t mode = pushMode.load();
    if (mode != 1 && mode != 4) return 0;
    msgFlow* m = new msgFlow(packet, (uint32_t)length, (double)getTimestamp() / 1000.0);
    std::lock_guard<std::mutex> l(queueMutex);
    send_queue_push(sendQueue, m, sendQueueBound);
    return 0;
}

int RtmpState::write_h264_para_file_start() {
    FILE* f = fopen(H264_PARAM_FILE, "wb+");
    if (!f) {
        orvx_printf("%s faild\r\n", H264_PARAM_FILE);
        return 1;
    }
    paramFile = f;
    return write_header(this, (char)encodeFlag.load());
}

void RtmpState::write_h264_para_file_end() {
    firstPhaseLimit = 0;
    FILE* f = paramFile.exchange(nullptr);
    if (f) fclose(f);
}

uint8_t RtmpState::init_rtmp_streamer() {
    size_t n = rtmp_channels_in_use();
    for (size_t i = 0; i < n; ++i) {
        channels[i]->frameRate = fps.load();
        // Connected on the slot's own thread: a destination that hangs must
        // not hold up the encoder feed, nor the other destinations.
        rtmp_request_first_connect((int)i);
    }
    rtmp_recompute_output_active();
    pushMode = 1;
    if (n == 0) {
        orvx_printf("init close all rtmp channel\n");
        FILE* f = paramFile.exchange(nullptr);
        if (f) fclose(f);
        fps = 0;
        startAudio = 0;
        pushMode = 0;
        outputActive = 0;
        return 0;
    }
    delayCallDev.AddDelayCallFunc(setStartAudioFlag, nullptr, kStartAudioDelayMs);
    return 1;
}

CNDIStream* RtmpState::start_ndi_streamer() {
    CNDIStream* s = new CNDIStream(cmdInfo.ndiName);
    uint32_t W, H;
    output_size_for_scale(cmdInfo.scaleType.load(), &W, &H);
    bool ok = s->initNdi(W, H, fps.load(), cmdInfo.ndiType.load(), 44100, 2, 1024);
    if (!ok) orvx_printf("initNdi faild\r\n");
    if (!s->startNdi() || !ok) {
        orvx_printf("startNdi faild\r\n");
        delete s;
        return nullptr;
    }
    orvx_printf("startNdi succeed\r\n");
    return s;
}

void RtmpState::publish_ndi_streamer(CNDIStream* s) {
    pushMode = 4;
    // Published only once it runs: other threads use it as soon as they see it.
    ndiStream = s;
}

int RtmpState::init_ndi_streamer() {
    CNDIStream* s = start_ndi_streamer();
    if (!s) return 0;
    publish_ndi_streamer(s);
    return 1;
}

void RtmpState::close_rtmp(int channel) {
    if (channel < 0 || channel >= RTMP_CHANNEL_SLOTS) return;
    // A connect under way is for what is being closed: it ends now.
    channels[channel]->cutConnect();
    channels[channel]->CRTMPStreamClose();
    channels[channel]->connected = 0;
    // The status describes this connection; a new one is reported anew.
    channelStatus[channel] = 0;
}

void RtmpState::close_rtmp() {
    pthread_rwlock_wrlock(&rtmp_mutex);
    if (pushMode.load() == 1)
        for (int i = 0; i < RTMP_CHANNEL_SLOTS; ++i) close_rtmp(i);
    FILE* f = paramFile.exchange(nullptr);
    if (f) fclose(f);
    fps = 0;
    startAudio = 0;
    outputActive = 0;
    pushMode = 0;
    pthread_rwlock_unlock(&rtmp_mutex);
}

int RtmpState::deinit_write_frame(int channel) {
    orvx_printf("deinit_write_frame %d channel\r\n", channel);
    if (channel < 0 || channel >= RTMP_CHANNEL_SLOTS) return -1;
    channels[channel]->CRTMPStreamClose();
    return channels[channel]->InitCRTMPStream();
}
