// The audio sources of the audio graph: the HDMI receiver's and the analogue
// codec's ALSA captures, the NDI receive input's planar float frames. (File
// playback's source is FileAudioCapture.h.) Each hands every block, as its
// own copy, to the line-out and HDMI-out players and, while an audio output
// is active, to the AAC encoder.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "AudioMsg.h"
#include "AudioPcm.h"

class AudioResample;

// Where the captures hand their blocks (tests record them instead). Each
// hand-over call does its own test of the receiver under that receiver's
// lock and returns 1 when the block was taken.
struct AudioSinks {
    bool (*lineExists)();  // a line-out player is published
    uint8_t (*line)(const uint8_t* data, uint32_t size, int32_t rate);
    uint8_t (*hdmi)(const uint8_t* data, uint32_t size, int32_t rate);
    bool (*encoderWants)();  // the encoder exists, runs and an output is active
    uint8_t (*encoder)(const uint8_t* data, uint32_t size, int32_t rate);
};
extern AudioSinks g_audio_sinks;

// A block to both players and, when it wants blocks, the encoder.
void audio_fan_out(const uint8_t* data, uint32_t size, int32_t rate);

// The reading and fan-out rules of an ALSA capture over one PCM device,
// without threads: tests drive them with a fake device and clock.
class CaptureCore {
public:
    CaptureCore(PcmDevice& pcm, const AlsaContainer& c, AudioClock& clock, uint32_t rate, int pollTimeoutMs,
                const char* pollErrorLog);
    // One poll and the period reads it allows, into the source FIFO.
    void readStep(const std::atomic<uint8_t>& running);
    // Takes one period from the source FIFO into out (sized for a period);
    // with less than a period held, sleeps 2 ms. 1 taken, 0 not.
    int takePeriod(uint8_t* out);
    // After a period was handed on: with fewer than two periods left and no
    // more than a period time since the previous hand-on, sleeps the rest of
    // the period time.
    void pace();

    PcmFifo src;
    const AlsaContainer c;
    const uint32_t rate;

private:
    PcmDevice& pcm_;
    AudioClock& clock_;
    int pollTimeoutMs_;
    const char* pollErrorLog_;
    std::vector<uint8_t> read_;
    int64_t lastHandOnMs_ = -1;
};

// The HDMI receiver's capture (deviceType 1 or 2) at the input's rate.
class HdmiAudioCapture {
public:
    HdmiAudioCapture(uint32_t deviceType, uint32_t rate);
    ~HdmiAudioCapture();
    HdmiAudioCapture(const HdmiAudioCapture&) = delete;
    HdmiAudioCapture& operator=(const HdmiAudioCapture&) = delete;

    // One round of the fan-out and of the converter thread (tests call them
    // on an object whose device was not found, with attach()).
    void fanoutStep();
    void resampleStep();
    // Test seam: runs the rules over this device and clock, no threads.
    void attach(PcmDevice& pcm, const AlsaContainer& c, AudioClock& clock);

    std::atomic<uint8_t> deviceFound{0};
    uint32_t rate;
    std::unique_ptr<CaptureCore> core;
    PcmFifo converted;

private:
    void svc_poll();
    void svc();
    void svc_resample();
    void convert(const uint8_t* period, uint32_t bytes);

    std::atomic<uint8_t> running_{0};
    std::unique_ptr<PcmDevice> pcm_;
    AudioClock* clock_ = nullptr;
    std::unique_ptr<AudioResample> resample_;
    PcmFifo toConvert_;  // whole 1,024-frame blocks for the converter
    std::vector<uint8_t> period_, block_, out_;
    int64_t lastBlockMs_ = -1;
    std::thread reader_, fanout_, converter_;
};

// The analogue codec's capture (deviceType 0 or 3), always at 44,100 Hz.
class LineAudioCapture {
public:
    LineAudioCapture(uint32_t deviceType, uint32_t rate);
    ~LineAudioCapture();
    LineAudioCapture(const LineAudioCapture&) = delete;
    LineAudioCapture& operator=(const LineAudioCapture&) = delete;

    void fanoutStep();
    void attach(PcmDevice& pcm, const AlsaContainer& c, AudioClock& clock);

    std::atomic<uint8_t> deviceFound{0};
    std::unique_ptr<CaptureCore> core;

private:
    void svc_poll();
    void svc();

    std::atomic<uint8_t> running_{0};
    std::unique_ptr<PcmDevice> pcm_;
    std::vector<uint8_t> period_;
    std::thread reader_, fanout_;
};

// The NDI receive input's audio: two planes of float samples per call.
class NdiAudioCapture {
public:
    NdiAudioCapture();
    ~NdiAudioCapture();
    NdiAudioCapture(const NdiAudioCapture&) = delete;
    NdiAudioCapture& operator=(const NdiAudioCapture&) = delete;

    // Two planes, the second right after the first. 0 while initFinish is
    // not 1 (nothing queued), else 1.
    uint8_t receive_handle(const uint8_t* planes, uint32_t bytesPerPlane);
    // The producer's one call: the planes go to the current NDI source when
    // there is one and it is ready, tested and handed over under the lock
    // the destructor takes first. 1 handed on, 0 not.
    static uint8_t offer(const uint8_t* left, const uint8_t* right, uint32_t bytesPerPlane);

    static std::atomic<NdiAudioCapture*> ndiaudioDev;
    static std::atomic<uint8_t> initFinish;

private:
    uint8_t queuePlanes(const uint8_t* left, const uint8_t* right, uint32_t bytesPerPlane);
    void svc();

    std::atomic<uint8_t> running_{0};
    MsgQueue<msgAudio> queue_;
    std::unique_ptr<AudioResample> resample_;
    PcmFifo left_, right_;  // re-cut into blocks of 1,024 samples
    std::vector<uint8_t> l_, r_, out_;
    std::thread thread_;
};
