// NDI output sender: the engine's side of the NDI output. It fills the
// bridge's sender parameters, creates and starts the bridge device in send
// mode and keeps the two queues that the engine fills (pushVideo, pushAudio)
// and the bridge's send workers empty through the two callbacks.
//
// Lifetime: at most one sender exists. It is published in
// rtmp_Main.ndiStream once it runs; producers reach it only through
// NdiSenderUse, and closeNDIpush unpublishes it (ndi_sender_unpublish) and
// waits for every use to end before it stops and deletes it.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "BoundedWait.h"
#include "ndi_dev.h"

// One queued video frame or H.264 access unit, sized to its data.
struct _videoData {
    std::vector<uint8_t> data;
    uint64_t timestamp = 0;  // ms since systemStartUs
    double frameRate = 0;
};
// One queued audio block (AAC, or planar float).
struct _audioData {
    std::vector<uint8_t> data;
    uint64_t timestamp = 0;  // ms
    uint32_t sampleRate = 0;
};

// The bytes a cached H.264 stream header may take.
constexpr uint32_t NDI_EXTRA_CACHE_BYTES = 1024;

class CNDIStream {
public:
    CNDIStream() : CNDIStream("") {}
    explicit CNDIStream(const char* name);
    ~CNDIStream();
    CNDIStream(const CNDIStream&) = delete;
    CNDIStream& operator=(const CNDIStream&) = delete;

    // Fills the sender parameters and creates the bridge device (which ends
    // an NDI input); true when a handle was obtained. Kinds: 0 H.264, 1 raw
    // UYVY, 2 raw NV12; any other kind gets no sender.
    bool initNdi(uint32_t width, uint32_t height, uint32_t fps, uint32_t ndiType, uint32_t sampleRate,
                 uint32_t channels, uint32_t samples);
    // Starts the device; true only when the bridge reports it running (1).
    bool startNdi();
    // Not running, device stopped (its send workers joined, the SDK sender
    // gone), both queues emptied. No fixed pause: it runs on the command
    // thread, which must answer the UI within its 6 s.
    bool stopNdi();
    // Queue a copy while running; otherwise ignored.
    void pushVideo(const uint8_t* data, uint32_t length, uint64_t timestampMs, double fps);
    void pushAudio(const uint8_t* data, uint32_t length, uint64_t timestampMs, uint32_t sampleRate);
    // Number of queued video records.
    uint32_t getQueueSize() const { return videoQueueLength.load(); }
    void CleanAudioCache();
    // Bits of video queued during the last window of about one second.
    uint64_t measuredBitrate() const { return bitrate_.load(); }
    const NDI_ENCODE_INFO_T& params() const { return info_; }

    // The bridge's callbacks, acting on pCNDIStream.
    static int get_video_frame_data(NDI_VIDEO_FRAME_T* frame);
    static int get_audio_frame_data(NDI_AUDIO_FRAME_T* frame);
    static std::atomic<CNDIStream*> pCNDIStream;

    // 1 after the sender started.
    std::atomic<uint32_t> running{0};
    // Queued video records (the routers and the feed skip raw frames at 2).
    std::atomic<uint32_t> videoQueueLength{0};
    // Frames queued so far and the length of the last one (observed by the
    // take-latency bench and the feed tests).
    std::atomic<uint32_t> pushedFrames{0};
    std::atomic<uint32_t> lastPushedLength{0};

private:
    int videoCallback(NDI_VIDEO_FRAME_T* frame);
    int audioCallback(NDI_AUDIO_FRAME_T* frame);
    void clearVideoLocked();

    int handle_ = -1;
    NDI_ENCODE_INFO_T info_{};
    std::atomic<uint64_t> bitrate_{0};
    uint64_t windowBytes_ = 0;
    int64_t windowStartUs_ = 0;
    uint8_t extraCache_[NDI_EXTRA_CACHE_BYTES] = {0};
    uint32_t extraLength_ = 0;
    int64_t lastVideoTimestamp_ = 0;
    std::mutex videoLock_, audioLock_;
    std::deque<_videoData*> videoQueue_;
    std::deque<_audioData*> audioQueue_;
};

// Offset of the first 00 00 00 01 start code followed by an IDR NAL header
// (type 5), scanning while offset + 5 is below length; 0 when there is none.
int find_idr_offset(const uint8_t* data, int length);

// One producer's use of the published sender, from its test to the end of
// its call: get() is the sender or null, valid until the use ends.
class NdiSenderUse {
public:
    NdiSenderUse();
    ~NdiSenderUse();
    NdiSenderUse(const NdiSenderUse&) = delete;
    NdiSenderUse& operator=(const NdiSenderUse&) = delete;
    CNDIStream* get() const { return s_; }

private:
    CNDIStream* s_;
};

// Clears rtmp_Main.ndiStream and CNDIStream::pCNDIStream, then waits, at
// most until d, until no NdiSenderUse holds the sender. Returns it (null when
// none was set); the caller then stops and deletes it. A use that outlasts d
// gets the sender published again: null is returned and *busy set.
CNDIStream* ndi_sender_unpublish(const Deadline& d, bool* busy = nullptr);
// The same with the usual bound (clipped by the command's budget).
CNDIStream* ndi_sender_unpublish();
constexpr int64_t kNdiUnpublishWaitMs = 2000;
