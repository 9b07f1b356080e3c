/*
 * Finds ALSA sound cards, opens and configures them for 16-bit stereo, and buffers PCM bytes
 * between threads. getDeviceName() turns a card into a name such as "hw:2,0", which is the form
 * PcmDevice::open() takes. SNDWAV_SetParams() then settles format, rate, buffer and period on the
 * open device and records the result in an AlsaContainer. It sees only the PcmDevice interface,
 * and both the device factory and the clock can be replaced by other implementations. PcmFifo
 * stands apart from the devices and guards its bytes with its own mutex.
 */
#include "AudioPcm.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "DevicePath.h"
#include "MonotonicClock.h"
#include "ProcessServices.h"

namespace {

// Passes calls through to ALSA and returns its negative error codes unchanged in most places.
// open() comes first, hwAny() before the other hw calls because it allocates hw_, and pollCount()
// before pollReadable() because it fills fds_.
class AlsaPcm : public PcmDevice {
public:
    ~AlsaPcm() override { close(); }

    int open(const std::string& name, bool capture) override {
        // Mode 0 opens the device in blocking mode.
        int r = snd_pcm_open(&pcm_, name.c_str(), capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK, 0);
        if (r < 0) {
            pcm_ = nullptr;
            return r;
        }
        // The log output serves dump() and is attached for playback only. If attaching fails, the
        // open still succeeds and dump() does nothing.
        if (!capture && snd_output_stdio_attach(&log_, stderr, 0) < 0) {
            orvx_printf("Audio_InitRecord Error snd_output_stdio_attach\r\n");
            log_ = nullptr;
        }
        return 0;
    }
    int hwAny() override {
        // Allocated once and kept until close(); the call below resets it to everything the device
        // supports, so a new negotiation can start from there.
        if (!hw_ && snd_pcm_hw_params_malloc(&hw_) < 0) return -ENOMEM;
        return snd_pcm_hw_params_any(pcm_, hw_);
    }
    int hwSetAccessInterleaved() override {
        return snd_pcm_hw_params_set_access(pcm_, hw_, SND_PCM_ACCESS_RW_INTERLEAVED);
    }
    int hwSetFormatS16() override { return snd_pcm_hw_params_set_format(pcm_, hw_, SND_PCM_FORMAT_S16_LE); }
    int hwSetChannels(unsigned ch) override { return snd_pcm_hw_params_set_channels(pcm_, hw_, ch); }
    int hwSetRateNear(unsigned* rate) override { return snd_pcm_hw_params_set_rate_near(pcm_, hw_, rate, nullptr); }
    int hwGetBufferTimeMax(unsigned* us) override { return snd_pcm_hw_params_get_buffer_time_max(hw_, us, nullptr); }
    int hwSetBufferTimeNear(unsigned* us) override {
        return snd_pcm_hw_params_set_buffer_time_near(pcm_, hw_, us, nullptr);
    }
    int hwSetPeriodSizeNear(unsigned long* frames) override {
        // Goes through a variable of ALSA's own type; the caller then reads back the size ALSA
        // chose, which may differ from the one asked for.
        snd_pcm_uframes_t f = *frames;
        int r = snd_pcm_hw_params_set_period_size_near(pcm_, hw_, &f, nullptr);
        *frames = f;
        return r;
    }
    int hwApply() override { return snd_pcm_hw_params(pcm_, hw_); }
    void hwGetSizes(unsigned long* period, unsigned long* buffer) override {
        snd_pcm_uframes_t p = 0, b = 0;
        snd_pcm_hw_params_get_period_size(hw_, &p, nullptr);
        snd_pcm_hw_params_get_buffer_size(hw_, &b);
        *period = p;
        *buffer = b;
    }
    void dump() override {
        if (log_ && pcm_) snd_pcm_dump(pcm_, log_);
    }
    // Returns the number of descriptors, or zero or less on failure. fds_ is sized here and reused
    // by each later poll.
    int pollCount() override {
        int n = snd_pcm_poll_descriptors_count(pcm_);
        if (n <= 0) return n;
        fds_.assign((size_t)n, pollfd{});
        if (snd_pcm_poll_descriptors(pcm_, fds_.data(), (unsigned)n) < 0) return -1;
        return n;
    }
    // Gives 1 when data can be read and 0 on a timeout, a signal or an event without POLLIN. The
    // other results are the separate failure codes.
    int pollReadable(int timeoutMs) override {
        if (fds_.empty()) return kPollFailed;
        int r = poll(fds_.data(), fds_.size(), timeoutMs);
        if (r < 0) return errno == EINTR ? 0 : kPollFailed;
        if (r == 0) return 0;
        unsigned short revents = 0;
        // The raw poll results need not match the stream's direction, so ALSA has to translate
        // them before POLLIN means "readable".
        if (snd_pcm_poll_descriptors_revents(pcm_, fds_.data(), (unsigned)fds_.size(), &revents) < 0)
            return kReventsFailed;
        // Tested before POLLIN, so an error is reported even when data is waiting too.
        if (revents & POLLERR) return kPollErr;
        return (revents & POLLIN) ? 1 : 0;
    }
    int start() override { return snd_pcm_start(pcm_); }
    long avail() override { return snd_pcm_avail_update(pcm_); }
    long readi(void* buf, unsigned long frames) override { return snd_pcm_readi(pcm_, buf, frames); }
    long writei(const void* buf, unsigned long frames) override { return snd_pcm_writei(pcm_, buf, frames); }
    int wait(int timeoutMs) override { return snd_pcm_wait(pcm_, timeoutMs); }
    int prepare() override { return snd_pcm_prepare(pcm_); }
    int resume() override { return snd_pcm_resume(pcm_); }
    int drain() override { return pcm_ ? snd_pcm_drain(pcm_) : 0; }
    // Can be called again, as the destructor does after an explicit close: each handle is nulled
    // once released. Returns the result of closing the stream, or 0 if none was open.
    int close() override {
        if (hw_) snd_pcm_hw_params_free(hw_);
        hw_ = nullptr;
        int r = 0;
        if (pcm_) r = snd_pcm_close(pcm_);
        pcm_ = nullptr;
        if (log_) snd_output_close(log_);
        log_ = nullptr;
        return r;
    }

private:
    snd_pcm_t* pcm_ = nullptr;
    snd_pcm_hw_params_t* hw_ = nullptr;
    snd_output_t* log_ = nullptr;
    std::vector<pollfd> fds_;
};

class RealClock : public AudioClock {
public:
    int64_t nowUs() override { return monotonic_us(); }
    void sleepUs(int64_t us) override {
        // A negative time converted to the unsigned useconds_t would become a very long sleep, so
        // zero and below return at once.
        if (us > 0) usleep((useconds_t)us);
    }
};

struct CardKind {
    // Searched for as an exact substring of a line in the cards list, so its spaces, padding
    // included, matter.
    const char* description;
    // The device types accepted for this card; one with a single type repeats it to fill both
    // places.
    uint32_t types[2];
    const char* refusedLog;
    const char* notFoundLog;
    // Used as a printf format, so it must hold exactly one %s for the device name.
    const char* foundLog;
};

const CardKind& card_kind(AudioCard card) {
    static const CardKind kinds[] = {
        {" [rockchiphdmiins]: rockchip_hdmiin - rockchip,hdmiin-sound", {1, 2}, "find CAPTURE_HDMI device faild\n",
         "find CAPTURE_HDMI device faild\n", "get CAPTURE_HDMI devicename: %s\n"},
        {" [realtektlv320ad]: realtek_tlv320a - realtek,tlv320adc310x-codec", {0, 3},
         "find CAPTURE_ANALOG device faild\n", "find CAPTURE_ANALOG device faild\n",
         "get CAPTURE_ANALOG devicename: %s\n"},
        {" [rockchiprockchi]: rockchip_rockch - rockchip,rockchip-i2s-sound", {8, 8},
         "find OUTPUT_ANALOG device faild\r\n", "find OUTPUT_ANALOG device faild\r\n",
         "get OUTPUT_ANALOG devicename: %s\n"},
        {" [rockchiphdmi   ]: rockchip_hdmi - rockchip,hdmi", {8, 8}, "find OUTPUT_HDMI   device faild\r\n",
         "find OUTPUT_HDMI  device faild\r\n", "get OUTPUT_HDMI devicename: %s\n"},
    };
    // The card's value is the index, so the table must stay in the order of the AudioCard values.
    return kinds[(int)card];
}

}  // namespace

std::unique_ptr<PcmDevice> make_alsa_pcm() { return std::unique_ptr<PcmDevice>(new AlsaPcm); }
PcmFactory g_pcm_factory = make_alsa_pcm;

AudioClock& real_audio_clock() {
    static RealClock c;
    return c;
}

// Consumed bytes stay at the front until they make up at least half of the buffer. With 8,000
// bytes stored and 4,000 consumed, the front is erased; with 3,000 consumed it stays. An erase
// thus never moves more bytes than were consumed.
void PcmFifo::push(const uint8_t* data, uint32_t n) {
    if (!n) return;
    std::lock_guard<std::mutex> lk(m_);
    // Reclaim the consumed front before growing.
    if (head_ && head_ >= buf_.size() / 2) {
        buf_.erase(buf_.begin(), buf_.begin() + (long)head_);
        head_ = 0;
    }
    buf_.insert(buf_.end(), data, data + n);
}

// Copies what there is, up to want, and returns that count; the rest of out is left untouched.
// With 3,000 bytes held and 4,096 wanted, it returns 3,000.
uint32_t PcmFifo::pop(uint8_t* out, uint32_t want) {
    std::lock_guard<std::mutex> lk(m_);
    // head_ never passes the buffer's size, so this difference cannot wrap below zero.
    size_t n = std::min<size_t>(want, buf_.size() - head_);
    if (n) std::memcpy(out, buf_.data() + head_, n);
    head_ += n;
    // Once everything is consumed, the buffer restarts at the front and the next push has nothing
    // to move.
    if (head_ == buf_.size()) buf_.clear(), head_ = 0;
    return (uint32_t)n;
}

// Discards the oldest bytes just as pop() would take them, and returns how many went, which may be
// fewer than asked.
uint32_t PcmFifo::drop(uint32_t want) {
    std::lock_guard<std::mutex> lk(m_);
    size_t n = std::min<size_t>(want, buf_.size() - head_);
    head_ += n;
    if (head_ == buf_.size()) buf_.clear(), head_ = 0;
    return (uint32_t)n;
}

uint32_t PcmFifo::remain() const {
    std::lock_guard<std::mutex> lk(m_);
    return (uint32_t)(buf_.size() - head_);
}

void PcmFifo::clear() {
    std::lock_guard<std::mutex> lk(m_);
    buf_.clear();
    head_ = 0;
}

// Returns 1 and sets name for the first matching card. On 0, name keeps its old value.
int getDeviceName(AudioCard card, uint32_t deviceType, std::string& name) {
    const CardKind& k = card_kind(card);
    FILE* f = fopen(device_path("/proc/asound/cards").c_str(), "r");
    if (!f) {
        orvx_printf("open txt failed\n");
        return 0;
    }
    if (deviceType != k.types[0] && deviceType != k.types[1]) {
        orvx_printf("%s", k.refusedLog);
        fclose(f);
        return 0;
    }
    char line[512];
    while (fgets(line, sizeof line, f)) {
        // The description starts with the space before the bracket, so the match begins right
        // after the card number. A line starting " 2 [rockchiphdmiins]" gives "hw:2,0".
        const char* at = strstr(line, k.description);
        if (!at) continue;
        // The card number is the whole number just before the description.
        const char* p = at;
        while (p > line && p[-1] >= '0' && p[-1] <= '9') --p;
        // No digits stand before the match, so there is no card number here and the search goes
        // on.
        if (p == at) continue;
        name = "hw:" + std::string(p, at) + ",0";
        orvx_printf(k.foundLog, name.c_str());
        fclose(f);
        return 1;
    }
    fclose(f);
    orvx_printf("%s", k.notFoundLog);
    return 0;
}

// Each call narrows what the device still allows, so the order counts: access, format, channels,
// rate, buffer time, period, then apply. Returns 1 on success; on 0, c may be partly filled and
// *rate already changed.
int SNDWAV_SetParams(PcmDevice& pcm, AlsaContainer& c, uint32_t* rate, unsigned periods, bool hdmiLog) {
    if (pcm.hwAny() < 0) {
        orvx_printf("Error snd_pcm_hw_params_any\r\n");
        return 0;
    }
    if (pcm.hwSetAccessInterleaved() < 0) {
        orvx_printf("Error snd_pcm_hw_params_set_access\r\n");
        return 0;
    }
    if (pcm.hwSetFormatS16() < 0) {
        orvx_printf("Error snd_pcm_hw_params_set_format\r\n");
        return 0;
    }
    c.format = 2;
    if (pcm.hwSetChannels(2) < 0) {
        orvx_printf("Error snd_pcm_hw_params_set_channels\r\n");
        return 0;
    }
    c.channels = 2;
    unsigned exact = *rate;
    if (pcm.hwSetRateNear(&exact) < 0) {
        orvx_printf("Error snd_pcm_hw_params_set_rate_near\r\n");
        return 0;
    }
    // The device may settle on a nearby rate. It is written back so that the caller works with the
    // real one.
    if (exact != *rate) {
        orvx_printf("The rate %d Hz is not supported by your hardware.\n ==> Using %d Hz instead.\n", (int)*rate,
                    (int)exact);
        *rate = exact;
    }
    // The rate divides below, so zero ends here.
    if (exact == 0) return 0;
    // Length of 1,024 frames in microseconds, rounded down: 21,333 at 48,000 Hz and 23,219 at
    // 44,100 Hz.
    unsigned periodTime = (unsigned)(1024000000ull / exact);
    unsigned maxBuffer = 0;
    if (pcm.hwGetBufferTimeMax(&maxBuffer) < 0) {
        orvx_printf("Error snd_pcm_hw_params_get_buffer_time_max\r\n");
        return 0;
    }
    orvx_printf("max buffer_time :  %d\r\n", (int)maxBuffer);
    unsigned bufferTime = periods * periodTime;
    // Four periods at 48,000 Hz ask for 85,332 microseconds, cut to the device's maximum if that
    // is lower. A maximum of 0 sets no cap.
    if (maxBuffer && maxBuffer < bufferTime) bufferTime = maxBuffer;
    orvx_printf("set buffer_time :  %d\r\n", (int)bufferTime);
    if (pcm.hwSetBufferTimeNear(&bufferTime) < 0) {
        orvx_printf("Error snd_pcm_hw_params_set_buffer_time_near\r\n");
        return 0;
    }
    // Asked in frames: a time request comes back one frame short (1,023).
    unsigned long periodFrames = 1024;
    if (pcm.hwSetPeriodSizeNear(&periodFrames) < 0) {
        orvx_printf("Error snd_pcm_hw_params_set_period_size_near\r\n");
        return 0;
    }
    if (pcm.hwApply() < 0) {
        orvx_printf("Error snd_pcm_hw_params(handle, params)\r\n");
        return 0;
    }
    // Read back after applying, since the period and buffer were only "near" requests. The sizes
    // below follow from these values.
    pcm.hwGetSizes(&c.periodFrames, &c.bufferFrames);
    // A buffer of a single period leaves no second one to work on while the hardware uses the
    // first.
    if (c.periodFrames == 0 || c.periodFrames == c.bufferFrames) {
        orvx_printf("Can't use period equal to buffer size (%lu == %lu)\r\n", c.periodFrames, c.bufferFrames);
        return 0;
    }
    c.bitsPerSample = 16;
    c.bitsPerFrame = c.bitsPerSample * (uint32_t)c.channels;
    // With 1,024 frames of 16 * 2 = 32 bits this is 4,096 bytes.
    c.periodBytes = (uint32_t)(c.periodFrames * c.bitsPerFrame / 8);
    c.bufferBytes = (uint32_t)(c.bufferFrames * c.bitsPerFrame / 8);
    c.periodTimeUs = (uint32_t)(c.periodFrames * 1000000ull / exact);
    // Affects only the log: the figures are printed when it is set, otherwise just the labels.
    if (hdmiLog) {
        orvx_printf("bits_per_sample : %d\r\n", (int)c.bitsPerSample);
        orvx_printf("bits_per_frame : %d\r\n", (int)c.bitsPerFrame);
        orvx_printf("period_bytes : %d\r\n", (int)c.periodBytes);
        orvx_printf("buffer_bytes : %d\r\n", (int)c.bufferBytes);
    } else {
        orvx_printf("bits_per_sample : \r\n");
        orvx_printf("bits_per_frame : \r\n");
        orvx_printf("period_bytes : \r\n");
        orvx_printf("buffer_bytes : \r\n");
    }
    return 1;
}
