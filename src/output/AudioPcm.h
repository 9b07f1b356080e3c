// The pieces the audio captures and players share: the PCM device seam over
// ALSA (real ALSA here, a clocked fake in tests), the clock the audio threads
// sleep and time on, the PCM byte FIFO, the card lookup in
// /proc/asound/cards and the hardware set-up.
#pragma once
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// One PCM device, opened blocking. Every call returns what the matching ALSA
// call returns (0 or a count, or a negative errno). Not thread-safe: one
// thread (or the owner while no thread runs) uses it at a time, except
// close(), which the owner calls after its threads ended.
class PcmDevice {
public:
    virtual ~PcmDevice() = default;
    virtual int open(const std::string& name, bool capture) = 0;
    // Hardware set-up, in the order SNDWAV_SetParams calls them.
    virtual int hwAny() = 0;
    virtual int hwSetAccessInterleaved() = 0;
    virtual int hwSetFormatS16() = 0;
    virtual int hwSetChannels(unsigned channels) = 0;
    virtual int hwSetRateNear(unsigned* rate) = 0;
    virtual int hwGetBufferTimeMax(unsigned* us) = 0;
    virtual int hwSetBufferTimeNear(unsigned* us) = 0;
    virtual int hwSetPeriodSizeNear(unsigned long* frames) = 0;
    virtual int hwApply() = 0;
    virtual void hwGetSizes(unsigned long* periodFrames, unsigned long* bufferFrames) = 0;
    // Writes the set-up to the log (players).
    virtual void dump() = 0;
    // Capture readiness: the count of poll descriptors (<= 0: none usable),
    // and one poll with a time-out: 1 data ready, 0 nothing yet, or
    // kPollFailed / kReventsFailed / kPollErr.
    virtual int pollCount() = 0;
    virtual int pollReadable(int timeoutMs) = 0;
    virtual int start() = 0;
    virtual long avail() = 0;
    virtual long readi(void* buf, unsigned long frames) = 0;
    virtual long writei(const void* buf, unsigned long frames) = 0;
    virtual int wait(int timeoutMs) = 0;
    virtual int prepare() = 0;
    virtual int resume() = 0;
    virtual int drain() = 0;
    virtual int close() = 0;
    static constexpr int kPollFailed = -1001, kReventsFailed = -1002, kPollErr = -1003;
};

// Makes the PCM devices of the captures and players (tests swap in a fake).
using PcmFactory = std::unique_ptr<PcmDevice> (*)();
std::unique_ptr<PcmDevice> make_alsa_pcm();
extern PcmFactory g_pcm_factory;

// Monotonic time and sleeps of the audio threads (tests drive a fake).
class AudioClock {
public:
    virtual ~AudioClock() = default;
    virtual int64_t nowUs() = 0;
    virtual void sleepUs(int64_t us) = 0;
    int64_t nowMs() { return nowUs() / 1000; }
    void sleepMs(int64_t ms) { sleepUs(ms * 1000); }
};
AudioClock& real_audio_clock();

// What the set-up gave: sizes in frames and bytes, the period time.
struct AlsaContainer {
    unsigned long periodFrames = 0, bufferFrames = 0;
    int format = 2, channels = 2;
    uint32_t periodBytes = 0, bufferBytes = 0;
    uint32_t bitsPerSample = 0, bitsPerFrame = 0;
    uint32_t periodTimeUs = 0;
};

// Growable byte FIFO with its own lock.
class PcmFifo {
public:
    void push(const uint8_t* data, uint32_t n);
    // Copies min(want, held) bytes from the front and removes them.
    uint32_t pop(uint8_t* out, uint32_t want);
    // Removes up to n bytes from the front.
    uint32_t drop(uint32_t n);
    uint32_t remain() const;
    void clear();

private:
    mutable std::mutex m_;
    std::vector<uint8_t> buf_;
    size_t head_ = 0;
};

// First-in first-out queue of audio blocks with its own lock; it owns what
// it holds.
template <class Msg>
class MsgQueue {
public:
    ~MsgQueue() { clear(); }
    void push(Msg* m) {
        std::lock_guard<std::mutex> lk(m_);
        q_.push_back(m);
    }
    // The oldest block (ownership passes), null when empty.
    Msg* pop() {
        std::lock_guard<std::mutex> lk(m_);
        if (q_.empty()) return nullptr;
        Msg* m = q_.front();
        q_.pop_front();
        return m;
    }
    void clear() {
        std::lock_guard<std::mutex> lk(m_);
        for (Msg* m : q_) delete m;
        q_.clear();
    }

private:
    std::mutex m_;
    std::deque<Msg*> q_;
};

// The card kinds the captures and players look up.
enum class AudioCard { CaptureHdmi, CaptureAnalog, OutputAnalog, OutputHdmi };

// Finds the card of the given kind in /proc/asound/cards (under the device
// root) for deviceType and gives "hw:N,0". 1 found, 0 not (logged).
int getDeviceName(AudioCard card, uint32_t deviceType, std::string& name);

// Hardware set-up: S16_LE stereo interleaved, the rate near *rate (a
// different granted rate is logged and written back), periods of 1,024
// frames, a buffer of `periods` periods (or the most the device offers).
// hdmiLog: the HDMI capture's size log lines carry their values. 1 ok, 0 not.
int SNDWAV_SetParams(PcmDevice& pcm, AlsaContainer& c, uint32_t* rate, unsigned periods, bool hdmiLog);
