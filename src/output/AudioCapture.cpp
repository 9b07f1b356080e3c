/*
 * Moves captured audio from its source to the line-out and HDMI-out players and the AAC encoder.
 * For an ALSA device, a reader thread polls it and pushes frames into the core's source FIFO, and
 * a fan-out thread takes them out a period at a time and paces itself. HDMI audio that is not at
 * 44,100 Hz may also pass through a converter and a second FIFO, which a third thread empties. NDI
 * blocks are copied into a queue by the receiver's thread, then re-cut, converted and handed on by
 * the source's own thread. Buffers and cores must exist before the threads start, and the threads
 * must be joined before the device is closed.
 */
#include "AudioCapture.h"

#include <pthread.h>

#include <cerrno>
#include <cstring>

#include "AudioEncAac.h"
#include "AudioPlayback.h"
#include "AudioResample.h"
#include "CNDIDecStream.h"
#include "Globals.h"
#include "ProcessServices.h"

namespace {
constexpr uint32_t kBlockBytes = 4096;  // 1,024 frames of 16-bit stereo
constexpr uint32_t kBufferBytes = 20000;

// Loads the pointer once, so the null test and the read of running concern the same encoder.
bool encoder_wants() {
    AudioEncAac* enc = AudioEncAac::audioEncAacDev.load();
    return enc && enc->running.load() && AudioEncAac::enableAudioEnc();
}

// Returns 1 with pcm open and c filled. On failure it returns 0 and leaves pcm null, which is how
// the destructors know there is nothing to close. rate goes in as the wanted rate and may come
// back as the one the device granted.
int open_capture(std::unique_ptr<PcmDevice>& pcm, const std::string& name, AlsaContainer& c, uint32_t* rate,
                 bool hdmiLog) {
    c = AlsaContainer{};
    pcm = g_pcm_factory();
    if (pcm->open(name, true) < 0) {
        orvx_printf("Audio_InitRecord Error snd_pcm_open [ %s]\r\n", name.c_str());
        pcm.reset();
        return 0;
    }
    if (!SNDWAV_SetParams(*pcm, c, rate, 12, hdmiLog)) {
        orvx_printf("Audio_InitRecord Error set_snd_pcm_params\r\n");
        pcm->close();
        pcm.reset();
        return 0;
    }
    return 1;
}

// Runs until running is cleared. With no poll descriptors the thread ends at once and nothing
// reaches the source FIFO; the fan-out thread then just sleeps in takePeriod.
void reader_loop(CaptureCore& core, PcmDevice& pcm, const std::atomic<uint8_t>& running) {
    setCpuCore(48, (unsigned long)pthread_self());
    int n = pcm.pollCount();
    if (n <= 0) {
        orvx_printf("Invalid poll descriptors count\n");
    } else {
        pcm.start();
        while (running.load()) core.readStep(running);
    }
    orvx_printf("svc_poll svc normal stop!\r\n");
}
}  // namespace

// The sinks' return values are ignored, so a player that refuses a block does not keep it from the
// others.
void audio_fan_out(const uint8_t* data, uint32_t size, int32_t rate) {
    g_audio_sinks.line(data, size, rate);
    g_audio_sinks.hdmi(data, size, rate);
    if (g_audio_sinks.encoderWants()) g_audio_sinks.encoder(data, size, rate);
}

// The order must match the fields of AudioSinks: line and hdmi have the same type, so swapping
// them would still compile.
AudioSinks g_audio_sinks = {LineAudioPlayback::exists, LineAudioPlayback::offer, hdmiAudioPlayback::offer,
                            encoder_wants, AudioEncAac::offer};

CaptureCore::CaptureCore(PcmDevice& pcm, const AlsaContainer& cont, AudioClock& clock, uint32_t r,
                         int pollTimeoutMs, const char* pollErrorLog)
    : c(cont), rate(r), pcm_(pcm), clock_(clock), pollTimeoutMs_(pollTimeoutMs), pollErrorLog_(pollErrorLog) {
    // readStep reads up to a whole period into this buffer in one call, so it must never be
    // smaller than a period.
    read_.assign(std::max<uint32_t>(kBufferBytes, c.periodBytes), 0);
}

void CaptureCore::readStep(const std::atomic<uint8_t>& running) {
    int r = pcm_.pollReadable(pollTimeoutMs_);
    if (r < 0) {
        if (r == PcmDevice::kReventsFailed)
            orvx_printf("descriptors revents error\r\n");
        else if (r == PcmDevice::kPollErr)
            orvx_printf("revents pollerr\r\n");
        else
            orvx_printf("%s", pollErrorLog_);
        if (r == PcmDevice::kPollErr) {
            // An overrun stopped the stream: nothing becomes readable again
            // until it is prepared and started.
            pcm_.prepare();
            pcm_.start();
        }
        // Keeps a lasting poll error from turning the reader loop into a busy loop.
        clock_.sleepMs(pollTimeoutMs_);
        return;
    }
    if (r == 0) return;
    // Converts frames to bytes: 16-bit stereo has 32 bits per frame, so 4 bytes, and 1,024 frames
    // make 4,096.
    const uint32_t bpf = c.bitsPerFrame / 8;
    // One poll may cover several periods, so whole periods are read until less than one is left.
    // Testing running each time lets a stop take effect between reads.
    while (running.load()) {
        long avail = pcm_.avail();
        // ALSA reports an overrun of a capture stream as -EPIPE. Preparing leaves the stream
        // stopped, so it has to be started again before frames arrive.
        if (avail == -EPIPE) {
            pcm_.prepare();
            orvx_printf("SNDWAV_ReadPcm <<<<<<<<<<<<<<< Buffer Underrun >>>>>>>>>>>>>>>\r\n");
            pcm_.start();
            return;
        }
        // Less than a period stays in the device for a later poll. Negative values other than
        // -EPIPE also leave here.
        if (avail < (long)c.periodFrames) return;
        long n = pcm_.readi(read_.data(), c.periodFrames);
        if (n == -ENODEV) return;
        if (n == -EPIPE) {
            pcm_.prepare();
            orvx_printf("SNDWAV_ReadPcm <<<<<<<<<<<<<<< Buffer Underrun >>>>>>>>>>>>>>>\r\n");
            pcm_.start();
            return;
        }
        if (n < 0) {
            orvx_printf("ret error = %d\r\n", (int)n);
            return;  // tried again after the next poll
        }
        // A read may return fewer frames than asked for; only those are pushed. 512 frames of 4
        // bytes add 2,048 bytes.
        src.push(read_.data(), (uint32_t)n * bpf);
    }
}

int CaptureCore::takePeriod(uint8_t* out) {
    // The test for a zero period matters: without it a pop of 0 bytes would count as a period
    // taken, and empty blocks would be handed on without a pause.
    if (src.remain() < c.periodBytes || !c.periodBytes) {
        clock_.sleepMs(2);
        return 0;
    }
    return src.pop(out, c.periodBytes) == c.periodBytes;
}

void CaptureCore::pace() {
    // The time of 1,024 frames in whole milliseconds: 21 at 48,000 Hz, 23 at 44,100 Hz. A rate of
    // 0 falls back to 44,100 to avoid dividing by zero.
    int64_t periodMs = 1024000 / (rate ? rate : 44100);
    int64_t now = clock_.nowMs();
    // The first call counts as late, so it never sleeps. Later, at 48,000 Hz with 5 ms spent and
    // less than two periods held, the sleep is 16 ms. With two periods or more waiting there is no
    // sleep, so a backlog drains.
    int64_t spent = lastHandOnMs_ < 0 ? periodMs + 1 : now - lastHandOnMs_;
    lastHandOnMs_ = now;
    if (src.remain() < 2 * c.periodBytes && spent <= periodMs && periodMs - spent > 0)
        clock_.sleepMs(periodMs - spent);
}

// --- HDMI ---------------------------------------------------------------

HdmiAudioCapture::HdmiAudioCapture(uint32_t deviceType, uint32_t r) : rate(r) {
    std::string name;
    // On either early return deviceFound stays 0 and no thread runs; the destructor copes with
    // that state.
    if (!getDeviceName(AudioCard::CaptureHdmi, deviceType, name)) return;
    AlsaContainer c;
    if (!open_capture(pcm_, name, c, &rate, true)) return;
    // Must come after open_capture, which may change rate, and before the threads, which use the
    // core and the converter without a null test.
    attach(*pcm_, c, real_audio_clock());
    deviceFound = 1;
    // Set before the threads start, since their loops end as soon as they see 0.
    running_ = 1;
    converter_ = std::thread([this] { svc_resample(); });
    fanout_ = std::thread([this] { svc(); });
    reader_ = std::thread([this] { svc_poll(); });
}

// Builds everything the steps need from rate as it stands now. The size of out_ follows the rate:
// at 48,000 Hz the minimum of 20,000 bytes is enough, while at 8,000 Hz a block needs (5,644 +
// 1,024) * 4 = 26,672.
void HdmiAudioCapture::attach(PcmDevice& pcm, const AlsaContainer& c, AudioClock& clock) {
    clock_ = &clock;
    core.reset(new CaptureCore(pcm, c, clock, rate, 15, "hdmi poll error\r\n"));
    period_.assign(std::max<uint32_t>(kBufferBytes, c.periodBytes), 0);
    block_.assign(kBlockBytes, 0);
    // One block's output at 44,100 Hz, whatever rate the device granted.
    out_.assign(std::max<size_t>(kBufferBytes, (size_t)(1024.0 * 44100 / (rate ? rate : 1) + 1024) * 4), 0);
    audioInfo src, dst;
    src.sampleRate = rate;
    resample_.reset(new AudioResample(src, dst));
}

HdmiAudioCapture::~HdmiAudioCapture() {
    // Each loop ends after its current round. The device is closed only after the joins, because
    // the reader may still be polling it.
    running_ = 0;
    if (reader_.joinable()) reader_.join();
    if (fanout_.joinable()) fanout_.join();
    if (converter_.joinable()) converter_.join();
    if (pcm_) {
        usleep(50 * 1000);
        pcm_->close();
    }
}

void HdmiAudioCapture::svc_poll() {
    name_this_thread("HdmiAudio poll");
    reader_loop(*core, *pcm_, running_);
}

void HdmiAudioCapture::svc() {
    name_this_thread("HdmiAudio svc");
    setCpuCore(48, (unsigned long)pthread_self());
    while (running_.load()) fanoutStep();
    orvx_printf("HdmiAudioCapture svc normal stop!\r\n");
}

void HdmiAudioCapture::svc_resample() {
    name_this_thread("HdmiAudio resam");
    while (running_.load()) resampleStep();
    orvx_printf("HdmiAudioCapture svc_resample normal stop!\r\n");
}

void HdmiAudioCapture::convert(const uint8_t* period, uint32_t bytes) {
    // The converter takes whole blocks of 1,024 frames, whatever the period.
    toConvert_.push(period, bytes);
    // What is short of a block waits for the next period. Periods of 6,144 bytes give one block
    // and leave 2,048 bytes; the next period makes 8,192, exactly two blocks.
    while (toConvert_.remain() >= kBlockBytes) {
        toConvert_.pop(block_.data(), kBlockBytes);
        uint32_t n = 0;
        if (resample_->resampleProcess(block_.data(), kBlockBytes, out_.data(), &n) && n)
            converted.push(out_.data(), n);
    }
}

void HdmiAudioCapture::fanoutStep() {
    if (!core->takePeriod(period_.data())) return;
    const uint32_t pb = core->c.periodBytes;
    // With the flag off, the players get the period at the device's rate and only the encoder
    // needs 44,100 Hz. With it on, all sinks get 44,100 Hz, and converted periods reach them
    // through resampleStep rather than from here.
    if (!LINE_AUDIO_OUTFORMAT_44100.load()) {
        g_audio_sinks.line(period_.data(), pb, (int32_t)rate);
        g_audio_sinks.hdmi(period_.data(), pb, (int32_t)rate);
        if (g_audio_sinks.encoderWants()) {
            if (rate != 44100)
                convert(period_.data(), pb);
            else
                g_audio_sinks.encoder(period_.data(), pb, 44100);
        }
    } else if (rate != 44100) {
        convert(period_.data(), pb);
    } else if (g_audio_sinks.lineExists()) {
        // The line-out player decides for all three sinks here: without one the period is dropped,
        // as resampleStep does with converted blocks.
        audio_fan_out(period_.data(), pb, 44100);
    }
    core->pace();
}

void HdmiAudioCapture::resampleStep() {
    // With the flag off the players were already served by fanoutStep, so a converted block goes
    // to the encoder alone.
    if (!LINE_AUDIO_OUTFORMAT_44100.load()) {
        if (!g_audio_sinks.encoderWants()) {
            clock_->sleepMs(1);
            return;
        }
        if (converted.remain() < kBlockBytes) {
            clock_->sleepMs(1);
            return;
        }
        converted.pop(block_.data(), kBlockBytes);
        g_audio_sinks.encoder(block_.data(), kBlockBytes, 44100);
    } else {
        if (converted.remain() < kBlockBytes) {
            clock_->sleepMs(1);
            return;
        }
        converted.pop(block_.data(), kBlockBytes);
        // Without a line-out player the converted audio is discarded.
        if (!g_audio_sinks.lineExists()) return;
        audio_fan_out(block_.data(), kBlockBytes, 44100);
    }
    int64_t now = clock_->nowMs();
    // The first block counts as 29 ms late, so it is not delayed.
    int64_t since = lastBlockMs_ < 0 ? 29 : now - lastBlockMs_;
    lastBlockMs_ = now;
    // Three blocks (12,288 bytes) or more are waiting: go on without sleeping to catch up.
    if (converted.remain() > 12287) return;
    // A block of 1,024 frames lasts about 23 ms at 44,100 Hz. One that follows after 10 ms sleeps
    // 13; from 23 ms on there is no sleep.
    if (since < 29 && 23 - since > 0) clock_->sleepMs(23 - since);
}

// --- analogue -------------------------------------------------------------

LineAudioCapture::LineAudioCapture(uint32_t deviceType, uint32_t) {
    // The caller's rate is ignored, hence the unnamed parameter.
    std::string name;
    if (!getDeviceName(AudioCard::CaptureAnalog, deviceType, name)) return;
    AlsaContainer c;
    uint32_t rate = 44100;
    if (!open_capture(pcm_, name, c, &rate, false)) return;
    attach(*pcm_, c, real_audio_clock());
    deviceFound = 1;
    running_ = 1;
    fanout_ = std::thread([this] { svc(); });
    reader_ = std::thread([this] { svc_poll(); });
}

void LineAudioCapture::attach(PcmDevice& pcm, const AlsaContainer& c, AudioClock& clock) {
    core.reset(new CaptureCore(pcm, c, clock, 44100, 20, "hdmi poll error\r\n"));
    period_.assign(std::max<uint32_t>(kBufferBytes, c.periodBytes), 0);
}

LineAudioCapture::~LineAudioCapture() {
    // Same order as for HDMI: stop, join, and only then close the device the reader uses.
    running_ = 0;
    if (reader_.joinable()) reader_.join();
    if (fanout_.joinable()) fanout_.join();
    if (pcm_) {
        usleep(50 * 1000);
        pcm_->close();
    }
}

void LineAudioCapture::svc_poll() {
    name_this_thread("LineAudio poll");
    reader_loop(*core, *pcm_, running_);
}

void LineAudioCapture::svc() {
    name_this_thread("LineAudio svc");
    setCpuCore(3, (unsigned long)pthread_self());
    while (running_.load()) fanoutStep();
    orvx_printf("LineAudioCapture svc normal stop!\r\n");
}

// Unlike the HDMI path there is no converter, and the period is offered to the sinks whether or
// not a line-out player exists.
void LineAudioCapture::fanoutStep() {
    if (!core->takePeriod(period_.data())) return;
    // The encoder re-cuts what it gets into 1,024-sample frames: it gets the
    // whole period.
    audio_fan_out(period_.data(), core->c.periodBytes, 44100);
    core->pace();
}

// --- NDI ------------------------------------------------------------------

namespace {
// A function-local static is built on first use, so the lock is ready whatever the order of static
// initialisation.
std::mutex& ndi_lock() {
    static std::mutex m;
    return m;
}
}  // namespace

// Written only under ndi_lock, so offer can rely on the object it finds for as long as it holds
// the lock.
std::atomic<NdiAudioCapture*> NdiAudioCapture::ndiaudioDev{nullptr};
std::atomic<uint8_t> NdiAudioCapture::initFinish{0};

NdiAudioCapture::NdiAudioCapture() {
    initFinish = 0;
    l_.assign(kBlockBytes, 0);
    r_.assign(kBlockBytes, 0);
    out_.assign(10000, 0);
    audioInfo src, dst;
    src.format = 14;  // planar float
    resample_.reset(new AudioResample(src, dst));
    running_ = 1;
    thread_ = std::thread([this] { svc(); });
    // Published last, when the buffers, converter and thread exist, so offer never reaches a
    // half-built source.
    std::lock_guard<std::mutex> lk(ndi_lock());
    initFinish = 1;
    ndiaudioDev = this;
}

NdiAudioCapture::~NdiAudioCapture() {
    {
        // Waits for an offer in progress to finish. Once the pointer is withdrawn, no later offer
        // can queue into this object while it is being torn down.
        std::lock_guard<std::mutex> lk(ndi_lock());
        initFinish = 0;
        if (ndiaudioDev.load() == this) ndiaudioDev = nullptr;
    }
    running_ = 0;
    if (thread_.joinable()) thread_.join();
    queue_.clear();
}

uint8_t NdiAudioCapture::receive_handle(const uint8_t* planes, uint32_t bytesPerPlane) {
    // Takes no lock, unlike offer: the caller must keep this object alive during the call.
    if (initFinish.load() != 1 || !planes) return 0;
    return queuePlanes(planes, planes + bytesPerPlane, bytesPerPlane);
}

uint8_t NdiAudioCapture::queuePlanes(const uint8_t* left, const uint8_t* right, uint32_t bytes) {
    if (!bytes) return 0;
    // The planes are copied, so the producer may reuse its buffers on return. svc takes the
    // message over from the queue and deletes it.
    auto* m = new msgAudio;
    m->data[0] = new uint8_t[bytes];
    m->data[1] = new uint8_t[bytes];
    std::memcpy(m->data[0], left, bytes);
    std::memcpy(m->data[1], right, bytes);
    m->size[0] = m->size[1] = bytes;
    m->format = 14;
    queue_.push(m);
    return 1;
}

uint8_t NdiAudioCapture::offer(const uint8_t* left, const uint8_t* right, uint32_t bytesPerPlane) {
    if (!left || !right || !bytesPerPlane) return 0;
    // Held across both the test and the hand-over; otherwise the source could be destroyed between
    // them.
    std::lock_guard<std::mutex> lk(ndi_lock());
    NdiAudioCapture* dev = ndiaudioDev.load();
    if (!dev || initFinish.load() != 1) return 0;
    return dev->queuePlanes(left, right, bytesPerPlane);
}

void NdiAudioCapture::svc() {
    name_this_thread("NdiAudio svc");
    while (running_.load()) {
        msgAudio* m = queue_.pop();
        if (!m) {
            usleep(1000);
            continue;
        }
        left_.push(m->data[0], m->size[0]);
        right_.push(m->data[1], m->size[1]);
        delete m;
        // The converter takes whole blocks of 1,024 samples per plane.
        while (left_.remain() >= kBlockBytes && right_.remain() >= kBlockBytes) {
            // Both planes give up the same amount, which keeps left and right in step. With
            // 800-sample blocks (3,200 bytes) the first waits; the second makes 6,400, so one
            // block goes out and 2,304 bytes stay.
            left_.pop(l_.data(), kBlockBytes);
            right_.pop(r_.data(), kBlockBytes);
            uint32_t n = 0;
            // A block that fails to convert or yields nothing is dropped, and the loop goes on
            // with the next.
            if (!resample_->resampleProcess_plane(l_.data(), r_.data(), kBlockBytes, out_.data(), &n) || !n) continue;
            if (g_audio_sinks.lineExists()) audio_fan_out(out_.data(), n, 44100);
        }
    }
    orvx_printf("NdiAudioCapture svc normal stop!\r\n");
}

// The NDI receive input's audio thread hands each block here.
void ndi_audio_receive(const float* planes, int channels, int samples, int channelStride, int sampleRate) {
    // Refusing a negative count here also keeps the unsigned size below from becoming huge.
    if (!planes || channels < 1 || samples <= 0) return;
    // Viewed as bytes, because channelStride is added as a byte offset. Channels after the second
    // are not used.
    const uint8_t* left = reinterpret_cast<const uint8_t*>(planes);
    // A mono source plays on both sides.
    const uint8_t* right = channels >= 2 && channelStride > 0 ? left + channelStride : left;
    // Four bytes per float sample: 1,600 samples are 6,400 bytes per plane.
    NdiAudioCapture::offer(left, right, (uint32_t)samples * 4);
}
