/*
 * Plays audio blocks on an ALSA device through two threads per player. A producer calls the static
 * offer, which copies the block into the current player's queue. The svc thread moves queued bytes
 * into a FIFO, and the play thread takes about one period at a time from it and writes it to the
 * device. The device and core exist before the threads start, and a player is published for
 * producers only once its device is open. Destruction runs the other way: unpublish under the
 * class lock, end both threads, then close the device.
 */
#include "AudioPlayback.h"
#include "LogSink.h"

#include <alsa/asoundlib.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "Globals.h"
#include "ProcessServices.h"

namespace {
constexpr uint32_t kPlayBufferBytes = 20000;

// Slots run from 0 to 8. A null segment or a larger slot is ignored, so callers need no test of
// their own.
void store_level(uint32_t* slots, uint32_t slot, uint32_t value) {
    // Readers in other processes poll these words without a lock.
    if (slots && slot < 9) __atomic_store_n(&slots[slot], value, __ATOMIC_RELAXED);
}
}  // namespace

PlaybackCore::PlaybackCore(PcmDevice& pcm, const AlsaContainer& c, AudioClock& clock, bool meter,
                           uint32_t* levelSlots, uint32_t levelSlot)
    : pcm_(pcm), c_(c), clock_(clock), meter_(meter), levelSlots_(levelSlots), levelSlot_(levelSlot) {
    // The buffer holds at least one whole period, because playStep pads to a full period in place
    // and writes all of it.
    play_.assign(std::max<uint32_t>(kPlayBufferBytes, c.periodBytes), 0);
}

int PlaybackCore::playStep(const std::atomic<uint8_t>& running) {
    const uint32_t pb = c_.periodBytes;
    const uint32_t bpf = c_.bitsPerFrame / 8;
    // Sizes of zero would divide by zero below.
    if (!pb || !bpf) return 0;
    uint32_t held = fifo.remain();
    // This happens once per player, since the flag is never cleared. With 4,096-byte periods it
    // waits for 40,960 bytes, about 232 ms at 44,100 Hz in S16 stereo.
    if (!prebuffered_) {
        if (held < kPrebufferPeriods * pb) {
            clock_.sleepMs(2);
            return 0;
        }
        prebuffered_ = true;
    }
    if (held < pb) {
        clock_.sleepMs(2);
        return 0;
    }
    uint32_t periods = held / pb;
    // A short queue is drained slightly slower than the device plays. With 5 periods of 4,096
    // bytes held, 4,092 bytes are taken and 4,096 are played, so each period leaves one more frame
    // queued.
    uint32_t want = periods <= kStretchPeriods ? pb - bpf : pb;
    uint32_t got = fifo.pop(play_.data(), want);
    if (got < pb) {
        // Repeat bytes from the end of what was taken: with one frame
        // missing, the last frame is played twice.
        uint32_t framesTaken = got / bpf;
        // With 1,023 of 1,024 frames taken, from is (2046 - 1024) * 4 = 4088, the last frame
        // taken, and it is copied to byte 4092. The signed type matters: fewer than half a period
        // taken would make the difference negative, which the next line clamps to the start.
        int64_t from = ((int64_t)2 * framesTaken - (int64_t)c_.periodFrames) * bpf;
        if (from < 0) from = 0;
        for (uint32_t k = 0; got + k < pb; ++k) play_[got + k] = play_[(size_t)from + k];
    }
    // A long queue is shortened by one frame per period: with 33 periods held, 1,025 frames leave
    // the FIFO for every 1,024 played.
    if (periods > kHighMarkPeriods) fifo.drop(bpf);

    int64_t t0 = clock_.nowUs();
    SNDWAV_WritePcm(play_.data(), (uint32_t)c_.periodFrames, running);
    int64_t took = clock_.nowUs() - t0;
    // The meter reads the period just written, including any repeated frame. Slot 8 gets the same
    // level as the source's own slot.
    if (meter_) {
        int level = LineAudioPlayback::get_bd_value(play_.data(), pb);
        level = level < 0 ? 0 : level > 100 ? 100 : level;
        lastLevel = level;
        store_level(levelSlots_, levelSlot_, (uint32_t)level);
        store_level(levelSlots_, 8, (uint32_t)level);
    }
    // The pause is short beside a period, which lasts about 23 ms for 1,024 frames at 44,100 Hz.
    if (took > 4999) clock_.sleepMs(3);
    return 1;
}

// Retries until the whole period is written, the player stops or an unrecoverable error occurs.
// The count returned includes the padding frames.
uint32_t PlaybackCore::SNDWAV_WritePcm(uint8_t* data, uint32_t frames, const std::atomic<uint8_t>& running) {
    const uint32_t bpf = c_.bitsPerFrame / 8;
    if (frames < c_.periodFrames) {
        // data holds a whole period: the rest is silence.
        std::memset(data + (size_t)frames * bpf, 0, (size_t)(c_.periodFrames - frames) * bpf);
        frames = (uint32_t)c_.periodFrames;
    }
    uint32_t written = 0;
    while (frames > 0 && running.load()) {
        long r = pcm_.writei(data, frames);
        // After the wait a partial write still reaches the bottom of the loop, which advances past
        // the frames taken. With -EAGAIN nothing was taken and the same frames are tried again.
        if (r == -EAGAIN || (r >= 0 && (uint32_t)r < frames)) {
            orvx_printf("SNDWAV_WritePcm EAGAIN ");
            pcm_.wait(1000);
        } else if (r == -EPIPE) {
            // An underrun leaves the device unable to accept data until it is prepared. The same
            // frames are then written again.
            pcm_.prepare();
            orvx_printf("<<<<<<<<<<<<<<< Buffer Underrun >>>>>>>>>>>>>>>\n");
        } else if (r == -ESTRPIPE) {
            orvx_printf("<<<<<<<<<<<<<<< Need suspend >>>>>>>>>>>>>>>\n");
            // Resume the suspended device; prepare it when it cannot be
            // resumed. Waits end when the player stops.
            int e;
            while ((e = pcm_.resume()) == -EAGAIN && running.load()) clock_.sleepMs(10);
            if (e < 0) pcm_.prepare();
        } else if (r < 0) {
            orvx_printf("Error snd_pcm_writei: %s \r\n", snd_strerror((int)r));
            return written;
        }
        if (r > 0) {
            data += (size_t)r * bpf;
            frames -= (uint32_t)r;
            written += (uint32_t)r;
        }
    }
    return written;
}

AudioPlayback::AudioPlayback(bool lineOut, uint32_t deviceType, uint32_t r, uint32_t* levelSlots,
                             uint32_t levelSlot)
    : rate(LINE_AUDIO_OUTFORMAT_44100.load() ? 44100 : r),
      lineOut_(lineOut),
      levelSlots_(levelSlots),
      levelSlot_(levelSlot) {
    // An early return leaves deviceOpen at 0 and no thread running. The subclass then does not
    // publish the object, and stop() has nothing to join or close.
    if (!getDeviceName(lineOut ? AudioCard::OutputAnalog : AudioCard::OutputHdmi, deviceType, deviceName)) return;
    if (!initPlaybackAudio()) return;
    core_.reset(new PlaybackCore(*pcm_, container, real_audio_clock(), lineOut_, levelSlots_, levelSlot_));
    // Set before the threads start, because both loops end as soon as they read 0.
    running_ = 1;
    playThread_ = std::thread([this] { resamplePlay(); });
    svcThread_ = std::thread([this] { svc(); });
    deviceOpen = 1;
}

// Opens and configures the device with a buffer of three periods. On failure pcm_ is left null,
// which tells stop() to skip the device; on success rate holds what the hardware granted, which
// may differ from the request.
int AudioPlayback::initPlaybackAudio() {
    container = AlsaContainer{};
    pcm_ = g_pcm_factory();
    int r = pcm_->open(deviceName, false);
    if (r < 0) {
        orvx_printf("Audio_InitRecord Error snd_pcm_open [ %s]\r\n", deviceName.c_str());
        pcm_.reset();
        return 0;
    }
    uint32_t granted = rate;
    if (!SNDWAV_SetParams(*pcm_, container, &granted, 3, false)) {
        orvx_printf("Audio_InitRecord Error set_snd_pcm_params\r\n");
        pcm_->close();
        pcm_.reset();
        return 0;
    }
    rate = granted;
    pcm_->dump();
    return 1;
}

AudioPlayback::~AudioPlayback() { stop(); }

void AudioPlayback::stop() {
    // The subclass destructor calls this first and the base destructor again, so the second call
    // must do nothing.
    if (stopped_) return;
    stopped_ = true;
    deviceOpen = 0;
    running_ = 0;
    if (lineOut_) {
        store_level(levelSlots_, levelSlot_, 0);
        store_level(levelSlots_, 8, 0);
    }
    if (playThread_.joinable()) playThread_.join();
    if (svcThread_.joinable()) svcThread_.join();
    // Again, now that no period can be metered after the first zeroing.
    if (lineOut_) {
        store_level(levelSlots_, levelSlot_, 0);
        store_level(levelSlots_, 8, 0);
    }
    // Both threads have ended, so this thread may use the device. Draining plays what ALSA already
    // holds; bytes left in the FIFO are discarded.
    if (pcm_) {
        pcm_->drain();
        pcm_->close();
    }
    queue_.clear();
}

uint8_t AudioPlayback::receive_handle(msgAudio* msg) {
    queue_.push(msg);
    return 1;
}

// Feeds the FIFO from the queue, polling every 2 ms when it is empty. Only the first plane of a
// block is used, so the data has to be interleaved already, and the block's rate is not looked at.
void AudioPlayback::svc() {
    name_this_thread("AudioPlay svc");
    setCpuCore(8, (unsigned long)pthread_self());
    while (running_.load()) {
        msgAudio* m = queue_.pop();
        if (!m) {
            real_audio_clock().sleepMs(2);
            continue;
        }
        core_->fifo.push(m->data[0], m->size[0]);
        delete m;
    }
    orvx_printf(lineOut_ ? "LineAudioPlayback svc normal stop!\r\n" : "hdmiAudioPlayback svc normal stop!\r\n");
}

void AudioPlayback::resamplePlay() {
    name_this_thread("AudioPlay play");
    setCpuCore(8, (unsigned long)pthread_self());
    while (running_.load()) core_->playStep(running_);
    log_printf("%s\n", lineOut_ ? "PlaybackAudio resamplePlay normal stop!" : "hdmiPlaybackAudio resamplePlay normal stop!");
}

uint8_t AudioPlayback::offerTo(std::atomic<AudioPlayback*>& dev, std::mutex& m, const uint8_t* data, uint32_t size,
                               int32_t r) {
    if (!data || !size) return 0;
    // The lock is held from the test until the block is queued, so the player cannot be destroyed
    // in between. The copy is made only once a player will take it.
    std::lock_guard<std::mutex> lk(m);
    AudioPlayback* p = dev.load();
    if (!p || !p->deviceOpen.load()) return 0;
    return p->receive_handle(msgAudio::copyOf(data, size, r));
}

namespace {
// Each player class has its own lock, so line-out producers do not wait for HDMI ones. A local
// static is constructed on first use, whatever the order of static initialisation.
std::mutex& line_lock() {
    static std::mutex m;
    return m;
}
std::mutex& hdmi_lock() {
    static std::mutex m;
    return m;
}
}  // namespace

std::atomic<AudioPlayback*> LineAudioPlayback::linePlaybackDev{nullptr};
std::atomic<AudioPlayback*> hdmiAudioPlayback::hdmiPlaybackDev{nullptr};

LineAudioPlayback::LineAudioPlayback(uint32_t deviceType, uint32_t r, uint32_t* levelSlots, uint32_t levelSlot)
    : AudioPlayback(true, deviceType, r, levelSlots, levelSlot) {
    if (!deviceOpen.load()) return;
    std::lock_guard<std::mutex> lk(line_lock());
    linePlaybackDev = this;
}

LineAudioPlayback::~LineAudioPlayback() {
    {
        std::lock_guard<std::mutex> lk(line_lock());
        // A newer player may have replaced this one, and its publication must stay.
        if (linePlaybackDev.load() == this) linePlaybackDev = nullptr;
        deviceOpen = 0;
    }
    // Called after the lock is released, so producers are not held up while the threads are joined
    // and the device drains.
    stop();
}

int LineAudioPlayback::get_bd_value(const uint8_t* samples, uint32_t bytes) {
    uint32_t n = bytes / 2;
    if (!n) return 0;
    double sum = 0;
    // Steps over the right samples while n counts both channels. A steady left value of 1000 in
    // 4,096 bytes gives 1,024,000 / 2,048 = 500, and 20 x log10(500) is 53.98, returned as 53.
    for (uint32_t i = 0; i < n; i += 2) {
        int16_t s;
        std::memcpy(&s, samples + (size_t)i * 2, 2);
        sum += std::abs((int)s);
    }
    double mean = sum / n;
    // Silence would give the logarithm of zero, which is minus infinity and cannot be converted to
    // int.
    if (mean <= 0) return 0;
    return (int)(20.0 * std::log10(mean));
}

uint8_t LineAudioPlayback::offer(const uint8_t* data, uint32_t size, int32_t r) {
    return offerTo(linePlaybackDev, line_lock(), data, size, r);
}

// Reads the pointer without the lock, so the answer may be out of date at once; offer makes its
// own test.
bool LineAudioPlayback::exists() { return linePlaybackDev.load() != nullptr; }

hdmiAudioPlayback::hdmiAudioPlayback(uint32_t deviceType, uint32_t r)
    : AudioPlayback(false, deviceType, r, nullptr, 0) {
    if (!deviceOpen.load()) return;
    std::lock_guard<std::mutex> lk(hdmi_lock());
    hdmiPlaybackDev = this;
}

hdmiAudioPlayback::~hdmiAudioPlayback() {
    {
        std::lock_guard<std::mutex> lk(hdmi_lock());
        if (hdmiPlaybackDev.load() == this) hdmiPlaybackDev = nullptr;
        deviceOpen = 0;
    }
    stop();
}

uint8_t hdmiAudioPlayback::offer(const uint8_t* data, uint32_t size, int32_t r) {
    return offerTo(hdmiPlaybackDev, hdmi_lock(), data, size, r);
}
