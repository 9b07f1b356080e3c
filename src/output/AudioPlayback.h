// The two players of the audio graph, line-out and HDMI-out: one
// implementation, the line-out twin also meters what it plays into the
// "Audio_bd" level segment. Each keeps a byte FIFO between a receiving thread
// and a playing thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AudioMsg.h"
#include "AudioPcm.h"

// The playing thread's rules over one PCM device, without the thread: tests
// drive it step by step with a fake device and clock.
class PlaybackCore {
public:
    // levelSlots: the attached level segment (null: no meter writes);
    // levelSlot: the slot of the source being played.
    PlaybackCore(PcmDevice& pcm, const AlsaContainer& c, AudioClock& clock, bool meter, uint32_t* levelSlots,
                 uint32_t levelSlot);

    static constexpr uint32_t kPrebufferPeriods = 10;
    // At most this many whole periods queued: play one frame less.
    static constexpr uint32_t kStretchPeriods = 6;
    // More than this many whole periods queued (a source faster than the
    // output): drop one frame with each period played.
    static constexpr uint32_t kHighMarkPeriods = 32;

    // One round of the playing thread: waits (a 2 ms sleep) or plays one
    // period. 1 played, 0 waited.
    int playStep(const std::atomic<uint8_t>& running);
    // Writes frames (fewer than a period: padded with silence to one period).
    // The count of frames written.
    uint32_t SNDWAV_WritePcm(uint8_t* data, uint32_t frames, const std::atomic<uint8_t>& running);

    PcmFifo fifo;
    int lastLevel = 0;

private:
    PcmDevice& pcm_;
    AlsaContainer c_;
    AudioClock& clock_;
    bool meter_;
    uint32_t* levelSlots_;
    uint32_t levelSlot_;
    bool prebuffered_ = false;
    std::vector<uint8_t> play_;
};

class AudioPlayback {
public:
    AudioPlayback(const AudioPlayback&) = delete;
    AudioPlayback& operator=(const AudioPlayback&) = delete;
    virtual ~AudioPlayback();

    // Queues a block (ownership passes). 1.
    uint8_t receive_handle(msgAudio* msg);

    std::atomic<uint8_t> deviceOpen{0};
    uint32_t rate = 44100;
    std::string deviceName;
    AlsaContainer container;

protected:
    AudioPlayback(bool lineOut, uint32_t deviceType, uint32_t rate, uint32_t* levelSlots, uint32_t levelSlot);
    // Ends both threads and closes the device; the subclass has already
    // unpublished the object.
    void stop();
    // Test-and-hand-over under the class's lock (see offer()).
    static uint8_t offerTo(std::atomic<AudioPlayback*>& dev, std::mutex& m, const uint8_t* data, uint32_t size,
                           int32_t rate);

private:
    int initPlaybackAudio();
    void svc();
    void resamplePlay();

    bool lineOut_;
    uint32_t* levelSlots_;
    uint32_t levelSlot_;
    std::atomic<uint8_t> running_{0};
    std::unique_ptr<PcmDevice> pcm_;
    std::unique_ptr<PlaybackCore> core_;
    MsgQueue<msgAudio> queue_;
    std::thread svcThread_, playThread_;
    bool stopped_ = false;
};

class LineAudioPlayback : public AudioPlayback {
public:
    LineAudioPlayback(uint32_t deviceType, uint32_t rate, uint32_t* levelSlots = nullptr, uint32_t levelSlot = 0);
    ~LineAudioPlayback() override;
    // The level of a period of 16-bit interleaved stereo: 20 x log10 of the
    // summed absolute left samples over the count of both channels' samples,
    // truncated (may be negative: the caller clamps).
    static int get_bd_value(const uint8_t* samples, uint32_t bytes);
    // The producers' one call: a copy of the block to the current line-out
    // player when there is one and its device is open, tested and handed
    // over under the lock the destructor takes first. 1 handed on, 0 not.
    static uint8_t offer(const uint8_t* data, uint32_t size, int32_t rate);
    // A line-out player is published.
    static bool exists();
    static std::atomic<AudioPlayback*> linePlaybackDev;
};

class hdmiAudioPlayback : public AudioPlayback {
public:
    hdmiAudioPlayback(uint32_t deviceType, uint32_t rate);
    ~hdmiAudioPlayback() override;
    static uint8_t offer(const uint8_t* data, uint32_t size, int32_t rate);
    static std::atomic<AudioPlayback*> hdmiPlaybackDev;
};
