// AAC LC encoder and audio dispatch (see AudioEncAac.h).
#include "AudioEncAac.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}
#include <unistd.h>

#include <cstring>

#include "CNDIStream.h"
#include "CRTMPStream.h"
#include "Globals.h"
#include "PraseCmdInfo.h"
#include "ProcessServices.h"
#include "RecordState.h"
#include "RtmpPush.h"
#include "RtmpState.h"

// The encoder that offer() hands blocks to, null while there is none. The constructor sets it once
// both threads run, and the destructor clears it; both do so under devLock().
std::atomic<AudioEncAac*> AudioEncAac::audioEncAacDev{nullptr};

namespace {

constexpr int kCpuMask = 48;  // CPUs 4 and 5
constexpr int kSampleRate = 44100;
constexpr int kChannels = 2;
constexpr int64_t kBitRate = 131072;
// Size of both frameBuffer_ and adtsBuffer_. A frame of 1,024 samples needs 1024 * 4 * 2 = 8,192
// bytes as two float planes, and the longest ADTS frame 8,191.
constexpr size_t kBufferBytes = 20000;
// The encoding thread leaves its idle wait with this many blocks queued
// (unless a recording runs).
constexpr size_t kIdleBlocks = 4;
// Longest sleep of either thread; the things they wait for wake them sooner.
constexpr int kWaitBoundMs = 50;
// The largest frame an ADTS header can describe (13-bit length).
constexpr int kAdtsMaxFrame = 8191;

const AVCodec* find_native_aac() { return avcodec_find_encoder(AV_CODEC_ID_AAC); }

// An RTMP or NDI output takes audio (enableAudioEnc without the recording).
bool audio_output_active() {
    RtmpState& r = rtmp_Main;
    if (r.outputActive.load() != 1 || r.streamState.load() != 3) return false;
    if (cmdInfo.pushType.load() == 4) {
        // The use object stays in scope while running is read, so the sender is held for the
        // length of the test.
        NdiSenderUse use;
        CNDIStream* s = use.get();
        return s && s->running.load();
    }
    return rtmp_channels_in_use() > 0;
}

// The position in the table is the 4-bit rate code ADTS carries, so the order must not change:
// 48000 gives 3, 44100 gives 4. A rate not listed also gives 4, the code of kSampleRate.
int adts_sampling_index(int rate) {
    static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                 22050, 16000, 12000, 11025, 8000,  7350};
    for (int i = 0; i < (int)(sizeof kRates / sizeof kRates[0]); ++i)
        if (kRates[i] == rate) return i;
    return 4;
}

}  // namespace

const AVCodec* (*AudioEncAac::findAacEncoder)() = find_native_aac;

// A function-local static is built on first use, so the lock exists however early another static
// object asks for it.
std::mutex& AudioEncAac::devLock() {
    static std::mutex m;
    return m;
}

// Failure is not reported to the caller: the object then exists with running at 0 and
// audioEncAacDev untouched, and offer() returns 0.
AudioEncAac::AudioEncAac() {
    if (!setUp()) {
        // Not running, no threads: no capture hands it anything.
        tearDown();
        return;
    }
    // Set before the threads are created, because both loops test it on entry and would end at
    // once.
    threadsRun_ = 1;
    dispatchStarted_ = pthread_create(&dispatchThread_, nullptr, dispatchEntry, this) == 0;
    encodeStarted_ = pthread_create(&encodeThread_, nullptr, svcEntry, this) == 0;
    // If just one thread started, it is stopped and joined before tearDown() frees the codec it
    // may be using. It is not woken here, so the join can last as long as one bounded wait.
    if (!dispatchStarted_ || !encodeStarted_) {
        orvx_printf("AudioEncAac thread start failed\r\n");
        threadsRun_ = 0;
        if (dispatchStarted_) pthread_join(dispatchThread_, nullptr);
        if (encodeStarted_) pthread_join(encodeThread_, nullptr);
        dispatchStarted_ = encodeStarted_ = false;
        tearDown();
        return;
    }
    // Published last, so a capture can find only an encoder whose codec is open and whose threads
    // run.
    std::lock_guard<std::mutex> l(devLock());
    running = 1;
    audioEncAacDev = this;
}

AudioEncAac::~AudioEncAac() {
    {
        // After this no producer reaches the encoder (offer tests under it).
        std::lock_guard<std::mutex> l(devLock());
        AudioEncAac* self = this;
        // Clears the pointer only if it still names this object; an encoder published later keeps
        // its place.
        audioEncAacDev.compare_exchange_strong(self, nullptr);
        running = 0;
    }
    // The stop flag goes down before the wakes, so a thread that wakes finds it already cleared.
    // The codec and the queues are freed only after both joins, since the threads use them until
    // then.
    threadsRun_ = 0;
    inputWake_.wake();
    outputWake_.wake();
    if (dispatchStarted_) pthread_join(dispatchThread_, nullptr);
    if (encodeStarted_) pthread_join(encodeThread_, nullptr);
    tearDown();
    for (msgAudio* m : inputQueue_) delete m;
    inputQueue_.clear();
    for (msgAudio* m : outputQueue_) delete m;
    outputQueue_.clear();
}

// Returns false at the first step that fails and leaves what was already allocated; the
// constructor then calls tearDown() for it.
bool AudioEncAac::setUp() {
    auto fail = [](const char* why) {
        orvx_printf("%s", why);
        return false;
    };
    codec_ = findAacEncoder();
    if (!codec_) return fail("Codec not found\r\n");
    ctx_ = avcodec_alloc_context3(codec_);
    if (!ctx_) return fail("Could not allocate audio codec context\r\n");
    ctx_->codec_type = AVMEDIA_TYPE_AUDIO;
    ctx_->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&ctx_->ch_layout, kChannels);
    ctx_->profile = FF_PROFILE_AAC_LOW;
    ctx_->sample_rate = kSampleRate;
    ctx_->time_base = AVRational{1, kSampleRate};
    ctx_->bit_rate = kBitRate;
    if (avcodec_open2(ctx_, codec_, nullptr) < 0) return fail("Could not open codec\r\n");
    // Known only once the codec is open. With 1,024 samples the check below compares 8,192 bytes
    // with 20,000; the largest frame it would let through is 2,500 samples.
    frameSamples_ = ctx_->frame_size;
    // Both float planes of a frame, and its 16-bit source, fit the buffers.
    if (frameSamples_ <= 0 || (size_t)frameSamples_ * 4 * kChannels > kBufferBytes)
        return fail("Could not open codec\r\n");

    frame_ = av_frame_alloc();
    if (!frame_) return fail("Could not allocate audio frame\n");
    frame_->nb_samples = frameSamples_;
    frame_->format = AV_SAMPLE_FMT_FLTP;
    frame_->sample_rate = kSampleRate;
    if (av_channel_layout_copy(&frame_->ch_layout, &ctx_->ch_layout) < 0) return false;
    frameBuffer_ = static_cast<uint8_t*>(av_mallocz(kBufferBytes));
    adtsBuffer_ = static_cast<uint8_t*>(av_mallocz(kBufferBytes));
    if (!frameBuffer_ || !adtsBuffer_) return false;
    // Alignment 1: the second plane follows the first directly.
    int planeBytes = frameSamples_ * 4;
    // The frame only borrows frameBuffer_: data[0] points at its start and data[1] at planeBytes,
    // 4,096 for 1,024 samples. Freeing the frame does not free the buffer.
    if (avcodec_fill_audio_frame(frame_, kChannels, AV_SAMPLE_FMT_FLTP, frameBuffer_, planeBytes * kChannels, 1) < 0)
        return fail("Could not allocate audio frame\n");
    // Makes two allocations, the pointer array and one sample block starting at planes_[0], hence
    // the two steps in tearDown().
    if (av_samples_alloc_array_and_samples(&planes_, nullptr, kChannels, frameSamples_, AV_SAMPLE_FMT_FLTP, 1) < 0)
        return fail("Could not allocate converted samples\r\n");
    AVChannelLayout stereo;
    av_channel_layout_default(&stereo, kChannels);
    // Rate and layout are equal on both sides, so only the format changes, from interleaved 16-bit
    // to planar float. That is why encodeWholeFrames() can expect exactly as many samples out as
    // went in.
    if (swr_alloc_set_opts2(&converter_, &stereo, AV_SAMPLE_FMT_FLTP, kSampleRate, &stereo, AV_SAMPLE_FMT_S16,
                            kSampleRate, 0, nullptr) < 0 ||
        swr_init(converter_) < 0)
        return fail("Could not init the sample converter\r\n");
    packet_ = av_packet_alloc();
    if (!packet_) return fail("could not allocate the packet\n");
    orvx_printf("\n\nAudio encode config\n");
    orvx_printf("bit_rate:%ldkbps\n", (long)(ctx_->bit_rate / 1024));
    orvx_printf("sample_rate:%d\n", ctx_->sample_rate);
    orvx_printf("sample_fmt:%s\n", av_get_sample_fmt_name(ctx_->sample_fmt));
    orvx_printf("channels:%d\n", ctx_->ch_layout.nb_channels);
    orvx_printf("frame_size:%d\n", ctx_->frame_size);
    pcm_.reserve(kBufferBytes);
    return true;
}

// Works on a half-built encoder and may run twice, as after a failed constructor followed by the
// destructor: each free call accepts a null pointer and leaves its pointer null.
void AudioEncAac::tearDown() {
    av_packet_free(&packet_);
    swr_free(&converter_);
    // The sample block must go before the array that holds its address.
    if (planes_) av_freep(&planes_[0]);
    av_freep(&planes_);
    av_frame_free(&frame_);
    av_freep(&frameBuffer_);
    av_freep(&adtsBuffer_);
    avcodec_free_context(&ctx_);
}

void* AudioEncAac::svcEntry(void* self) {
    static_cast<AudioEncAac*>(self)->svc();
    return nullptr;
}

void* AudioEncAac::dispatchEntry(void* self) {
    static_cast<AudioEncAac*>(self)->svc_dataProcess();
    return nullptr;
}

// A null message is ignored but still answered with 1. Otherwise the queue owns the message from
// here on, and the wake comes after the lock is released so the encoding thread need not wait for
// it.
uint8_t AudioEncAac::receive_handle(msgAudio* msg) {
    if (!msg) return 1;
    {
        std::lock_guard<std::mutex> l(inputLock_);
        inputQueue_.push_back(msg);
    }
    inputWake_.wake();
    return 1;
}

bool AudioEncAac::enableAudioEnc() { return recording_now() || audio_output_active(); }

// Only raises the request. The encoding thread lowers the flag in acknowledgeStartWait() after
// emptying the queues, so a caller waits until getStartWait() gives 0.
void AudioEncAac::enableStartWait() {
    startWait_ = 1;
    inputWake_.wake();
}

uint8_t AudioEncAac::getStartWait() const { return startWait_.load(); }

// Works without a context too, assuming LC, 44,100 Hz and stereo. Example for LC, 44,100 Hz,
// stereo and size 300: len is 307, and the bytes are FF F1 50 80 26 7F FC.
void AudioEncAac::get_adts_header(AVCodecContext* ctx, uint8_t* h, int size) {
    const int profile = ctx ? ctx->profile : FF_PROFILE_AAC_LOW;
    const int index = adts_sampling_index(ctx ? ctx->sample_rate : kSampleRate);
    const int channels = ctx ? ctx->ch_layout.nb_channels : kChannels;
    // The length field counts the header itself as well as the payload.
    const int len = size + 7;
    h[0] = 0xFF;
    // The last four sync bits, then MPEG-4, layer 0 and "no CRC"; without a CRC the header is 7
    // bytes long.
    h[1] = 0xF1;
    h[2] = (uint8_t)(((profile & 3) << 6) | (index << 2) | ((channels >> 2) & 1));
    // Each value is kept to its field: a length past the 13 bits must not
    // spill into the copyright bits before it.
    h[3] = (uint8_t)(((channels & 3) << 6) | ((len >> 11) & 3));
    h[4] = (uint8_t)((len >> 3) & 0xFF);
    // The low five bits here and the high six of the next byte are the buffer fullness, all ones
    // for variable rate. The last two bits at 0 mean one AAC frame follows.
    h[5] = (uint8_t)(((len & 7) << 5) | 0x1F);
    h[6] = 0xFC;
}

uint8_t AudioEncAac::offer(const uint8_t* data, uint32_t size, int32_t rate) {
    // Tested before the lock, so blocks nobody wants cost neither a copy nor a wait.
    if (!data || size == 0 || !enableAudioEnc()) return 0;
    std::lock_guard<std::mutex> l(devLock());
    AudioEncAac* e = audioEncAacDev.load();
    if (!e || !e->running.load()) return 0;
    // inputLock_ is taken here while devLock() is held; code that needs both must keep this order.
    return e->receive_handle(msgAudio::copyOf(data, size, rate));
}

size_t AudioEncAac::inputQueued() {
    std::lock_guard<std::mutex> l(inputLock_);
    return inputQueue_.size();
}

size_t AudioEncAac::outputQueued() {
    std::lock_guard<std::mutex> l(outputLock_);
    return outputQueue_.size();
}

// Gives null when the queue is empty; otherwise the caller owns the message and must delete it.
msgAudio* AudioEncAac::popInput() {
    std::lock_guard<std::mutex> l(inputLock_);
    if (inputQueue_.empty()) return nullptr;
    msgAudio* m = inputQueue_.front();
    inputQueue_.pop_front();
    return m;
}

msgAudio* AudioEncAac::popOutput() {
    std::lock_guard<std::mutex> l(outputLock_);
    if (outputQueue_.empty()) return nullptr;
    msgAudio* m = outputQueue_.front();
    outputQueue_.pop_front();
    return m;
}

// Takes ownership of m. With 256 messages queued and a limit of 256, the oldest is deleted and the
// new one brings the count back to 256. Even a limit of 0 lets the new message in, because the
// loop stops at an empty queue.
void AudioEncAac::pushOutput(msgAudio* m) {
    std::lock_guard<std::mutex> l(outputLock_);
    // The end of a run of drops is logged by the first push that finds the queue empty, not at the
    // moment it drains.
    if (outputQueue_.empty() && droppedRun_) {
        orvx_printf("AudioEncAac output queue drained, %llu frames were dropped\r\n", (unsigned long long)droppedRun_);
        droppedRun_ = 0;
    }
    const size_t limit = outputLimit_.load();
    while (!outputQueue_.empty() && outputQueue_.size() >= limit) {
        // Logged for the first drop of a run only, so a long stall does not flood the log.
        if (droppedRun_++ == 0) orvx_printf("AudioEncAac output queue full: the oldest frames are dropped\r\n");
        delete outputQueue_.front();
        outputQueue_.pop_front();
        // A dropped message counts as handled, as in emptyQueues(), so the two counters can meet
        // again once nothing is pending.
        outputHandled_.fetch_add(1);
    }
    outputQueue_.push_back(m);
    outputPushed_.fetch_add(1);
    outputWake_.wake();
}

// Runs on the encoding thread only, since pcm_ has no lock. The two queue locks are taken one
// after the other, never together.
void AudioEncAac::emptyQueues() {
    {
        std::lock_guard<std::mutex> l(inputLock_);
        for (msgAudio* m : inputQueue_) delete m;
        inputQueue_.clear();
    }
    {
        std::lock_guard<std::mutex> l(outputLock_);
        for (msgAudio* m : outputQueue_) {
            delete m;
            outputHandled_.fetch_add(1);
        }
        outputQueue_.clear();
    }
    // A part frame of the old source never starts a frame of the next.
    pcm_.clear();
}

void AudioEncAac::acknowledgeStartWait() {
    // Cleared only after emptying what was queued when it was raised (the
    // captures of the old source are gone by then), so every acknowledgement
    // means no old block remains.
    if (startWait_.load()) {
        emptyQueues();
        startWait_ = 0;
    }
}

// Alternates between an idle wait and an encoding loop. The idle wait ends on a recording, on
// kIdleBlocks queued blocks or on the stop; the encoding loop ends on a start-wait, when no output
// is left, or on the stop.
void AudioEncAac::svc() {
    thread_start_log_and_pin("AudioEncAac svc", kCpuMask);
    while (threadsRun_.load()) {
        acknowledgeStartWait();
        // Idle: every poll acknowledges a start-wait, so AudioInit never
        // waits on an encoder that has nothing to encode.
        for (;;) {
            // Taken before the conditions are tested, so that a wake arriving between the tests
            // and the wait belongs to this ticket and is not mistaken for an old one.
            uint32_t ticket = inputWake_.ticket();
            if (!threadsRun_.load() || recording_now() || inputQueued() >= kIdleBlocks) break;
            acknowledgeStartWait();
            inputWake_.wait(ticket, kWaitBoundMs);
        }
        for (;;) {
            if (!threadsRun_.load()) {
                orvx_printf("AudioEncAac svc normal stop!\r\n");
                return;
            }
            uint32_t ticket = inputWake_.ticket();
            msgAudio* m = popInput();
            if (m) {
                // A message without data is simply deleted. Blocks are appended whatever their
                // size; encodeWholeFrames() cuts them to frames.
                if (m->data[0] && m->size[0]) pcm_.insert(pcm_.end(), m->data[0], m->data[0] + m->size[0]);
                delete m;
                encodeWholeFrames();
            } else {
                inputWake_.wait(ticket, kWaitBoundMs);
            }
            // Checked after each block and each wait. Leaving here empties the queues, and the top
            // of the outer loop then acknowledges a pending start-wait.
            if (startWait_.load() != 0 || !enableAudioEnc()) break;
        }
        emptyQueues();
        orvx_printf("AudioEncAac goto START!\r\n");
    }
    orvx_printf("AudioEncAac svc normal stop!\r\n");
}

// With 1,024 samples a frame takes 4,096 bytes of source. If pcm_ holds 10,000 bytes, two frames
// are encoded and 1,808 bytes stay for the next block.
void AudioEncAac::encodeWholeFrames() {
    const size_t frameBytes = (size_t)frameSamples_ * 2 * kChannels;  // 16-bit interleaved
    const size_t planeBytes = (size_t)frameSamples_ * 4;
    size_t used = 0;
    while (pcm_.size() - used >= frameBytes) {
        // frameBuffer_ has two roles: here it holds the 16-bit source, and further down the float
        // planes of frame_. The converter therefore writes to planes_ first, and the planes are
        // copied over the source afterwards.
        memcpy(frameBuffer_, pcm_.data() + used, frameBytes);
        used += frameBytes;
        const uint8_t* in[1] = {frameBuffer_};
        int n = swr_convert(converter_, planes_, frameSamples_, in, frameSamples_);
        // The bytes are already counted in used, so a failed frame is skipped rather than tried
        // again, and the pts does not advance for it.
        if (n != frameSamples_) {
            orvx_printf("Error while converting\r\n");
            continue;
        }
        memcpy(frame_->data[0], planes_[0], planeBytes);
        memcpy(frame_->data[1], planes_[1], planeBytes);
        // Counted in samples, matching the 1/44100 time base: 0, 1024, 2048 and so on. It is not
        // reset when the source changes.
        frame_->pts = nextPts_;
        nextPts_ += frameSamples_;
        encodeProcess(ctx_, frame_, packet_);
        av_packet_unref(packet_);
    }
    // Erased once after the loop, so the remainder is moved down one time and not once per frame.
    pcm_.erase(pcm_.begin(), pcm_.begin() + (std::ptrdiff_t)used);
}

// Sends one frame, then takes packets until the encoder asks for more input. A frame may yield no
// packet, as the encoder holds back its first ones; that still returns 1.
uint8_t AudioEncAac::encodeProcess(AVCodecContext* ctx, AVFrame* frame, AVPacket* pkt) {
    if (avcodec_send_frame(ctx, frame) < 0) {
        orvx_printf("Error sending the frame to the encoder\r\n");
        return 0;
    }
    for (;;) {
        int ret = avcodec_receive_packet(ctx, pkt);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 1;
        if (ret < 0) {
            orvx_printf("Error encoding audio frame\r\n");
            return 0;
        }
        uint8_t header[7];
        get_adts_header(ctx, header, pkt->size);
        if (audio_output_active()) {
            msgAudio* m = nullptr;
            // RTMP gets the bare AAC payload without the ADTS header. For NDI, ndiType 0 takes the
            // same payload, 1 and 2 take float samples, and other values queue nothing.
            if (cmdInfo.pushType.load() != 4) {
                m = msgAudio::copyOf(pkt->data, (uint32_t)pkt->size, ctx->sample_rate);
            } else {
                uint32_t ndiType = cmdInfo.ndiType.load();
                if (ndiType == 0) {
                    m = msgAudio::copyOf(pkt->data, (uint32_t)pkt->size, ctx->sample_rate);
                } else if (ndiType == 1 || ndiType == 2) {
                    // The frame just encoded, first plane then second.
                    const uint32_t planeBytes = (uint32_t)frame->nb_samples * 4;
                    // Reads both planes' length from the start of the first, which stays inside
                    // frameBuffer_ as setUp() placed them back to back. For 1,024 samples the
                    // second plane lands at byte 4,096 of 8,192.
                    m = msgAudio::copyOf(frame->data[0], planeBytes * 2, ctx->sample_rate);
                    memcpy(m->data[0] + planeBytes, frame->data[1], planeBytes);
                }
            }
            if (m) {
                // Stamped when the packet leaves the encoder, not when its samples were captured.
                m->timestamp = (double)(rtmp_Main.getTimestamp() / 1000);
                pushOutput(m);
            }
        }
        if (recording_now()) {
            const int total = pkt->size + 7;
            // The ADTS limit is the tighter of the two, so the largest payload recorded is 8,184
            // bytes.
            if (total <= kAdtsMaxFrame && (size_t)total <= kBufferBytes) {
                memcpy(adtsBuffer_, header, 7);
                memcpy(adtsBuffer_ + 7, pkt->data, (size_t)pkt->size);
                record_Main->write_record_frame(adtsBuffer_, total, RECORD_TYPE_AUDIO, false);
            } else {
                orvx_printf("AAC packet of %d bytes too large for an ADTS frame\r\n", pkt->size);
            }
        }
        av_packet_unref(pkt);
    }
}

// Owns each message it pops and deletes it whether or not it was sent. Messages still queued at
// the stop are left for the destructor.
void AudioEncAac::svc_dataProcess() {
    thread_start_log_and_pin("AudioEncAac svc_dataProcess", kCpuMask);
    while (threadsRun_.load()) {
        uint32_t ticket = outputWake_.ticket();
        msgAudio* m = popOutput();
        if (!m) {
            outputWake_.wait(ticket, kWaitBoundMs);
            continue;
        }
        // Asked again here because the output may have ended while the message was waiting; it is
        // then dropped without being sent.
        if (audio_output_active()) {
            const uint64_t ts = (uint64_t)m->timestamp;
            if (cmdInfo.pushType.load() != 4) {
                rtmp_post_audio(m->data[0], m->size[0], ts);
            } else if (cmdInfo.ndiType.load() <= 2) {
                NdiSenderUse use;
                if (CNDIStream* s = use.get()) s->pushAudio(m->data[0], m->size[0], ts, (uint32_t)m->sampleRate);
            }
        }
        delete m;
        // Counted only after the send has returned, so a message in progress still shows as not
        // handled.
        outputHandled_.fetch_add(1);
    }
    orvx_printf("AudioEncAac svc_dataProcess normal stop!\r\n");
}
