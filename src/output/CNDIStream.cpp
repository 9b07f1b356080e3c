// NDI output sender (see CNDIStream.h).
#include "CNDIStream.h"

#include <time.h>
#include <unistd.h>

#include <cstring>

#include "PixelFormatConversions.h"
#include "PraseCmdInfo.h"
#include "ProcessServices.h"
#include "RtmpState.h"
#include "MonotonicClock.h"

// Feeds the NDI bridge from two queues of heap-allocated records. Producers push copies of encoded
// or raw video and audio. The bridge pulls them through two static callbacks, which reach the live
// object through pCNDIStream; each callback removes one record, copies it into the lent frame
// buffer and deletes it. The calls run in order: initNdi for a handle, startNdi to open the queues
// to pushes, stopNdi before destruction. Each queue has its own lock, while running and
// videoQueueLength are atomics that can be tested without one.
std::atomic<CNDIStream*> CNDIStream::pCNDIStream{nullptr};

namespace {
// Number of NdiSenderUse objects alive. ndi_sender_unpublish may hand the sender over for deletion
// only once this has been seen at zero after the pointer was cleared.
std::atomic<int> g_senderUses{0};

// NAL type of an access unit that starts with a 4-byte start code.
int nal_type_of(const std::vector<uint8_t>& d) { return d.size() > 4 ? (d[4] & 0x1F) : -1; }
// An SPS (7) counts as well as an IDR slice (5), because a key access unit may open with its
// parameter sets: a fifth byte of 0x67 gives 7, 0x65 gives 5.
bool is_key_unit(const std::vector<uint8_t>& d) {
    int t = nal_type_of(d);
    return t == 7 || t == 5;
}
}  // namespace

int find_idr_offset(const uint8_t* data, int length) {
    if (!data) return 0;
    // The bound leaves at least one byte after the NAL header. With a 10-byte SPS and a 4-byte
    // PPS, each behind a 4-byte start code, the IDR start code is found at 22, which is also the
    // size of the stream header before it.
    for (int i = 0; i + 5 < length; ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 0 && data[i + 3] == 1 && (data[i + 4] & 0x1F) == 5)
            return i;
    return 0;
}

CNDIStream::CNDIStream(const char* name) {
    snprintf(info_.name, sizeof info_.name, "%s", name ? name : "");
    info_.video_type = NDI_ENCODE_VIDEO_H264;
    info_.send_metadata = 0;
    info_.high_bandwidth = 1;
    info_.clock_video = 1;
    info_.clock_audio = 1;
    info_.fps = 60.0;
    info_.channels = 2;
    // The callbacks are static and get no object pointer, so they depend on pCNDIStream, set at
    // the end of this constructor.
    info_.video_callback = &CNDIStream::get_video_frame_data;
    info_.audio_callback = &CNDIStream::get_audio_frame_data;
    windowStartUs_ = monotonic_us();
    pCNDIStream = this;
}

CNDIStream::~CNDIStream() {
    CNDIStream* self = this;
    // Clears the pointer only if it still names this object, so a sender constructed later keeps
    // its callbacks. The local copy is needed because a failed exchange overwrites its expected
    // value.
    pCNDIStream.compare_exchange_strong(self, nullptr);
    if (running.load()) stopNdi();
    if (handle_ >= 0) NDI_Dev_Destroy((unsigned char)handle_);
    std::lock_guard<std::mutex> lv(videoLock_);
    clearVideoLocked();
    std::lock_guard<std::mutex> la(audioLock_);
    for (_audioData* a : audioQueue_) delete a;
    audioQueue_.clear();
}

// The frame rate and channel count passed in are ignored: the sender is set to 60 fps and two
// channels. The handle stays negative on failure, which makes startNdi and stopNdi return false.
bool CNDIStream::initNdi(uint32_t width, uint32_t height, uint32_t, uint32_t ndiType, uint32_t sampleRate, uint32_t,
                         uint32_t samples) {
    if (ndiType > 2 || width == 0 || height == 0) return false;
    info_.video_type = ndiType == 1 ? NDI_ENCODE_VIDEO_UYVY : ndiType == 2 ? NDI_ENCODE_VIDEO_NV12 : NDI_ENCODE_VIDEO_H264;
    info_.width = (int32_t)width;
    info_.height = (int32_t)height;
    info_.fps = 60.0;
    info_.sample_rate = (int32_t)sampleRate;
    info_.channels = 2;
    info_.samples = (int32_t)samples;
    handle_ = NDI_Dev_Init(NDI_MODE_ENCODE, &info_, nullptr);
    return handle_ >= 0;
}

bool CNDIStream::startNdi() {
    if (handle_ < 0) return false;
    // 0 means no SDK sender or no callback: nothing would ever pull.
    int r = NDI_Dev_Start((unsigned char)handle_, 0, nullptr);
    running = r == 1 ? 1 : 0;
    return r == 1;
}

bool CNDIStream::stopNdi() {
    if (handle_ < 0) return false;
    // Cleared before the device stops, so that new pushes are ignored and callbacks return without
    // a frame while the workers are being joined.
    running = 0;
    NDI_Dev_Stop((unsigned char)handle_);  // joins the workers: no callback runs after it
    {
        std::lock_guard<std::mutex> l(videoLock_);
        clearVideoLocked();
    }
    CleanAudioCache();
    return true;
}

// The caller holds videoLock_. The queue owns its records, so they are deleted before the pointers
// are dropped.
void CNDIStream::clearVideoLocked() {
    for (_videoData* v : videoQueue_) delete v;
    videoQueue_.clear();
    videoQueueLength = 0;
}

void CNDIStream::pushVideo(const uint8_t* data, uint32_t length, uint64_t timestampMs, double fps) {
    if (!running.load() || !data || length == 0) return;
    // The copy is made before the lock is taken, so a large raw frame does not hold up the video
    // callback.
    _videoData* v = new _videoData;
    v->data.assign(data, data + length);
    v->timestamp = timestampMs;
    v->frameRate = fps;
    {
        std::lock_guard<std::mutex> l(videoLock_);
        videoQueue_.push_back(v);
        videoQueueLength = (uint32_t)videoQueue_.size();
        windowBytes_ += length;
        int64_t now = monotonic_us();
        // The window closes on the first push more than 999 ms after it opened, and that push is
        // counted in it. The sum is not divided by the elapsed time: 1,250,000 bytes give
        // 10,000,000 bits. With no pushes the last value stands.
        if (now - windowStartUs_ > 999000) {
            bitrate_ = windowBytes_ * 8;
            windowBytes_ = 0;
            windowStartUs_ = now;
        }
    }
    pushedFrames.fetch_add(1);
    lastPushedLength = length;
}

void CNDIStream::pushAudio(const uint8_t* data, uint32_t length, uint64_t timestampMs, uint32_t sampleRate) {
    if (!running.load() || !data || length == 0) return;
    _audioData* a = new _audioData;
    a->data.assign(data, data + length);
    a->timestamp = timestampMs;
    a->sampleRate = sampleRate;
    std::lock_guard<std::mutex> l(audioLock_);
    audioQueue_.push_back(a);
}

void CNDIStream::CleanAudioCache() {
    std::lock_guard<std::mutex> l(audioLock_);
    for (_audioData* a : audioQueue_) delete a;
    audioQueue_.clear();
}

int CNDIStream::get_video_frame_data(NDI_VIDEO_FRAME_T* frame) {
    CNDIStream* s = pCNDIStream.load();
    return s && frame ? s->videoCallback(frame) : 0;
}

int CNDIStream::get_audio_frame_data(NDI_AUDIO_FRAME_T* frame) {
    CNDIStream* s = pCNDIStream.load();
    if (!s || !frame) {
        // The pause keeps a worker that polls for audio from spinning while there is nothing to
        // send.
        usleep(2000);
        return 0;
    }
    return s->audioCallback(frame);
}

int CNDIStream::videoCallback(NDI_VIDEO_FRAME_T* frame) {
    // A cheap test without the lock; the queue is tested again under it, since it may have been
    // emptied in between.
    if (!running.load() || videoQueueLength.load() == 0) return 0;
    std::lock_guard<std::mutex> l(videoLock_);
    if (videoQueue_.empty()) return 0;
    _videoData* v = videoQueue_.front();
    videoQueue_.pop_front();
    const bool h264 = info_.video_type == NDI_ENCODE_VIDEO_H264;
    // Which newer records go: raw frames all (latency first); H.264 only
    // those before the newest key frame, so the next unit handed over is the
    // direct successor or a key frame and the receiver never loses a
    // reference picture.
    size_t drop = videoQueue_.size();
    if (h264) {
        drop = 0;
        // Searches from the newest record back. If P P K P K P remain, i stops at 4, the first
        // four are deleted and K P stay. With no key frame queued, nothing is dropped.
        for (size_t i = videoQueue_.size(); i-- > 0;)
            if (is_key_unit(videoQueue_[i]->data)) {
                drop = i;
                break;
            }
    }
    for (size_t i = 0; i < drop; ++i) delete videoQueue_[i];
    videoQueue_.erase(videoQueue_.begin(), videoQueue_.begin() + (long)drop);
    videoQueueLength = (uint32_t)videoQueue_.size();

    const uint32_t len = (uint32_t)v->data.size();
    // The buffer belongs to the bridge, so a record that does not fit is discarded whole rather
    // than cut. It has already left the queue and must be deleted here.
    if (!frame->data || len > frame->data_capacity) {
        orvx_printf("ndi video frame of %u bytes over the lent %u dropped\n", len, frame->data_capacity);
        delete v;
        return 0;
    }
    // Milliseconds become units of 100 ns: 40 ms gives 400,000.
    frame->dts = frame->pts = (int64_t)v->timestamp * 10000;
    lastVideoTimestamp_ = frame->dts;
    uint32_t W, H;
    // The size reported follows the scale setting at the time of delivery, not the size given to
    // initNdi.
    output_size_for_scale(cmdInfo.scaleType.load(), &W, &H);
    frame->width = (int32_t)W;
    frame->height = (int32_t)H;
    frame->fps = v->frameRate;
    frame->extra_length = 0;
    frame->keyframe = 0;
    if (h264) {
        int t = nal_type_of(v->data);
        if (t == 7) {
            frame->keyframe = 1;
            // What precedes the IDR slice is the stream header. It is cached for later key frames
            // that arrive without one.
            uint32_t extra = (uint32_t)find_idr_offset(v->data.data(), (int)len);
            // A header too large for the cache leaves the earlier cached one in place, but can
            // still go out with this frame if the lent extra buffer holds it.
            if (extra > NDI_EXTRA_CACHE_BYTES) {
                orvx_printf("ndi stream header of %u bytes not cached\n", extra);
            } else {
                memcpy(extraCache_, v->data.data(), extra);
                extraLength_ = extra;
            }
            if (frame->extra && extra <= frame->extra_capacity) {
                memcpy(frame->extra, v->data.data(), extra);
                frame->extra_length = extra;
            }
        } else if (t == 5) {
            // This unit opens directly with the IDR slice, so the cached header is attached. Its
            // length is 0 until a unit starting with an SPS has been cached.
            frame->keyframe = 1;
            if (frame->extra && extraLength_ <= frame->extra_capacity) {
                memcpy(frame->extra, extraCache_, extraLength_);
                frame->extra_length = extraLength_;
            }
        }
    }
    memcpy(frame->data, v->data.data(), len);
    frame->data_length = len;
    delete v;
    return 1;
}

int CNDIStream::audioCallback(NDI_AUDIO_FRAME_T* frame) {
    _audioData* a = nullptr;
    if (running.load()) {
        std::lock_guard<std::mutex> l(audioLock_);
        if (!audioQueue_.empty()) {
            // Once popped, the block belongs to this call alone, so it is copied and deleted
            // outside the lock.
            a = audioQueue_.front();
            audioQueue_.pop_front();
        }
    }
    if (!a) {
        usleep(2000);
        return 0;
    }
    const uint32_t len = (uint32_t)a->data.size();
    int result = 0;
    if (frame->data && len <= frame->data_capacity) {
        frame->dts = frame->pts = (int64_t)a->timestamp * 10000;
        frame->sample_rate = (int32_t)a->sampleRate;
        frame->extra_length = 0;
        // Only the H.264 kind gets the AAC configuration; the raw kinds leave extra_length at 0.
        if (info_.video_type == NDI_ENCODE_VIDEO_H264 && frame->extra && frame->extra_capacity >= 2) {
            // AudioSpecificConfig: AAC LC, 44.1 kHz, two channels.
            static const uint8_t kAsc[2] = {0x12, 0x10};
            memcpy(frame->extra, kAsc, 2);
            frame->extra_length = 2;
        }
        memcpy(frame->data, a->data.data(), len);
        frame->data_length = len;
        result = 1;
    } else {
        orvx_printf("ndi audio block of %u bytes over the lent %u dropped\n", len, frame->data_capacity);
    }
    delete a;
    return result;
}

NdiSenderUse::NdiSenderUse() {
    // Counted before the pointer is read. In the reverse order, ndi_sender_unpublish could see
    // zero between the two steps and let the sender be deleted while this use holds it.
    g_senderUses.fetch_add(1);
    s_ = rtmp_Main.ndiStream.load();
}

NdiSenderUse::~NdiSenderUse() { g_senderUses.fetch_sub(1); }

CNDIStream* ndi_sender_unpublish(const Deadline& d, bool* busy) {
    if (busy) *busy = false;
    // The pointer is cleared before the wait, so the count can only be kept up by uses that
    // started earlier or that got null.
    CNDIStream* s = rtmp_Main.ndiStream.exchange(nullptr);
    bool wasCurrent = false;
    if (s) {
        CNDIStream* self = s;
        wasCurrent = CNDIStream::pCNDIStream.compare_exchange_strong(self, nullptr);
    }
    // A use that began before the exchange may still hold it; later ones see null.
    if (wait_until(d, [] { return g_senderUses.load() == 0; })) return s;
    orvx_printf("ndi sender still in use at the bound: it stays published\n");
    if (s) {
        // The callback pointer is put back only if this call took it away, and before producers
        // can reach the sender again.
        if (wasCurrent) CNDIStream::pCNDIStream.store(s);
        rtmp_Main.ndiStream.store(s);
    }
    if (busy) *busy = true;
    return nullptr;
}

CNDIStream* ndi_sender_unpublish() { return ndi_sender_unpublish(Deadline::in_ms(kNdiUnpublishWaitMs)); }
