// Test doubles for the audio graph: a PCM device scripted by the test, a
// clock that moves only when the code sleeps or the test says so, sinks
// that record what the captures hand on, and a log capture.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <set>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "AudioCapture.h"
#include "AudioPcm.h"
#include "EngineProcess.h"

namespace audiotest {

// Nobody waits for real time here: a sleep is written down, added to the time and then reported to
// the hook, so a loop built on nowUs and sleepUs runs through at once.
class FakeClock : public AudioClock {
public:
    int64_t nowUs() override { return now.load(); }
    void sleepUs(int64_t us) override {
        {
            std::lock_guard<std::mutex> lk(m);
            sleeps.push_back(us);
        }
        now += us;
        // The hook runs after the time has moved and outside the lock, so it sees the new time and
        // may call sleepsUs, which takes the same mutex, without deadlocking.
        if (onSleep) onSleep();
    }
    std::vector<int64_t> sleepsUs() {
        std::lock_guard<std::mutex> lk(m);
        return sleeps;
    }
    std::atomic<int64_t> now{1000000000};
    std::function<void()> onSleep;

private:
    std::mutex m;
    std::vector<int64_t> sleeps;
};

// Plays into `played`; captures from `input` (then nothing). Scripted
// results are used first, one per call; the normal behaviour after.
class FakePcm : public PcmDevice {
public:
    // Set-up: what the device grants.
    unsigned grantRate = 0;  // 0: the rate asked
    unsigned maxBufferUs = 500000;
    unsigned long grantPeriod = 0;  // 0: the period asked
    unsigned long grantBuffer = 0;  // 0: the buffer time asked, in frames
    // Matched by content against the name a set-up call passes to fail. The failing call still
    // records what was asked and stores its grant; only its return value becomes -EINVAL.
    std::string failStep;           // "any", "rate", "apply", ... fails that call
    int openResult = 0;

    std::deque<long> writeScript, readScript, availScript;
    std::deque<int> resumeScript, pollScript;
    std::vector<uint8_t> played;
    std::vector<uint8_t> input;
    int64_t writeTakesUs = 0;
    FakeClock* clock = nullptr;  // advanced by writeTakesUs per write
    bool realTimeIdlePoll = false;  // threads: an empty poll sleeps its time-out

    std::atomic<int> prepares{0}, resumes{0}, waits{0}, starts{0}, writes{0}, closes{0}, drains{0};
    unsigned askedRate = 0, askedBufferUs = 0;
    unsigned long askedPeriod = 0;

    int open(const std::string& name, bool capture) override {
        openedName = name;
        isCapture = capture;
        return openResult;
    }
    int hwAny() override { return fail("any"); }
    int hwSetAccessInterleaved() override { return fail("access"); }
    int hwSetFormatS16() override { return fail("format"); }
    int hwSetChannels(unsigned) override { return fail("channels"); }
    int hwSetRateNear(unsigned* rate) override {
        // Noted before a grant overwrites the caller's variable. The resulting rate is kept in
        // rate_ for hwGetSizes, so the rate has to be set before the sizes are read.
        askedRate = *rate;
        if (grantRate) *rate = grantRate;
        rate_ = *rate;
        return fail("rate");
    }
    int hwGetBufferTimeMax(unsigned* us) override {
        *us = maxBufferUs;
        return fail("buffermax");
    }
    int hwSetBufferTimeNear(unsigned* us) override {
        askedBufferUs = *us;
        return fail("buffer");
    }
    int hwSetPeriodSizeNear(unsigned long* frames) override {
        askedPeriod = *frames;
        if (grantPeriod) *frames = grantPeriod;
        period_ = *frames;
        return fail("period");
    }
    int hwApply() override { return fail("apply"); }
    // Without grantBuffer the asked time is turned into frames, rounded down: 500,000 us at 44,100
    // Hz give 22,050. The product on the way, 22,050,000,000, does not fit in 32 bits, hence the
    // 64-bit cast.
    void hwGetSizes(unsigned long* p, unsigned long* b) override {
        *p = period_;
        *b = grantBuffer ? grantBuffer : (unsigned long)((uint64_t)askedBufferUs * rate_ / 1000000);
    }
    void dump() override {}
    int pollCount() override { return 1; }
    int pollReadable(int timeoutMs) override {
        std::unique_lock<std::mutex> lk(m_);
        if (!pollScript.empty()) {
            int r = pollScript.front();
            pollScript.pop_front();
            return r;
        }
        // Ready means that 4,096 bytes, or 1,024 stereo S16 frames, are left, or that a scripted
        // avail or read result still waits. A shorter tail of input does not count here, though
        // avail reports it.
        if (pos_ + 4096 <= input.size() || !availScript.empty() || !readScript.empty()) return 1;
        // Released before the sleep, so that other threads calling playedCopy are not held up for
        // the whole time-out.
        lk.unlock();
        if (realTimeIdlePoll) std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        return 0;
    }
    int start() override { return ++starts, 0; }
    long avail() override {
        std::lock_guard<std::mutex> lk(m_);
        if (!availScript.empty()) {
            long r = availScript.front();
            availScript.pop_front();
            return r;
        }
        return (long)((input.size() - pos_) / 4);
    }
    long readi(void* buf, unsigned long frames) override {
        std::lock_guard<std::mutex> lk(m_);
        // A scripted result returns before the copy, so buf and the read position stay as they are
        // and the input is still there for the next unscripted read.
        if (!readScript.empty()) {
            long r = readScript.front();
            readScript.pop_front();
            return r;
        }
        // A request past the end is cut short: with 400 bytes left, asking for 1,024 frames
        // returns 100, and the next call returns 0.
        size_t n = std::min<size_t>(frames * 4, input.size() - pos_);
        std::memcpy(buf, input.data() + pos_, n);
        pos_ += n;
        return (long)(n / 4);
    }
    long writei(const void* buf, unsigned long frames) override {
        ++writes;
        // The time passes even for a write that the script then makes fail.
        if (clock && writeTakesUs) clock->now += writeTakesUs;
        long r = (long)frames;
        std::lock_guard<std::mutex> lk(m_);
        if (!writeScript.empty()) {
            r = writeScript.front();
            writeScript.pop_front();
            // A large scripted value thus stands for a full write. With 400 scripted for 1,024
            // frames, 1,600 bytes reach played; a zero or negative result stores nothing.
            if (r > (long)frames) r = (long)frames;
        }
        if (r > 0) played.insert(played.end(), (const uint8_t*)buf, (const uint8_t*)buf + r * 4);
        return r;
    }
    int wait(int) override { return ++waits, 1; }
    int prepare() override { return ++prepares, 0; }
    int resume() override {
        ++resumes;
        std::lock_guard<std::mutex> lk(m_);
        if (resumeScript.empty()) return 0;
        // {-EAGAIN, 0} therefore fails once and succeeds from then on, while a single error is
        // repeated for as long as the script holds it.
        int r = resumeScript.front();  // the last one stays
        if (resumeScript.size() > 1) resumeScript.pop_front();
        return r;
    }
    int drain() override { return ++drains, 0; }
    int close() override { return ++closes, 0; }

    std::vector<uint8_t> playedCopy() {
        std::lock_guard<std::mutex> lk(m_);
        return played;
    }
    std::string openedName;
    bool isCapture = false;

private:
    int fail(const char* step) { return failStep == step ? -EINVAL : 0; }
    std::mutex m_;
    size_t pos_ = 0;
    unsigned rate_ = 44100;
    unsigned long period_ = 1024;
};

// The container a 1,024-frame stereo S16 set-up gives.
inline AlsaContainer period1024(uint32_t rate = 44100) {
    AlsaContainer c;
    c.periodFrames = 1024;
    c.bufferFrames = 3072;
    c.bitsPerSample = 16;
    c.bitsPerFrame = 32;
    c.periodBytes = 4096;
    c.bufferBytes = 12288;
    // 1,024 frames last 23,219 us at 44,100 Hz and 21,333 us at 48,000 Hz, both rounded down. No
    // other field depends on the rate.
    c.periodTimeUs = (uint32_t)(1024 * 1000000ull / rate);
    return c;
}

// Frames numbered from first: left = number (low 15 bits, never 0 unless
// asked), right = number >> 15. A stream of them shows order, repeats and
// drops.
inline std::vector<uint8_t> numbered_frames(uint32_t first, uint32_t count) {
    std::vector<uint8_t> out(count * 4);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t n = first + i;
        // Frame 40,000 becomes left 7,232 and right 1. Cutting at 15 bits keeps left non-negative,
        // and the pair can hold any number below 2^31.
        int16_t l = (int16_t)(n & 0x7fff), r = (int16_t)(n >> 15);
        std::memcpy(&out[i * 4], &l, 2);
        std::memcpy(&out[i * 4 + 2], &r, 2);
    }
    return out;
}
// Undoes numbered_frames: left 7,232 and right 1 give 7,232 + 32,768 = 40,000. Bytes after the
// last whole frame are ignored, and silence reads as number 0.
inline std::vector<uint32_t> frame_numbers(const std::vector<uint8_t>& bytes) {
    std::vector<uint32_t> out(bytes.size() / 4);
    for (size_t i = 0; i < out.size(); ++i) {
        int16_t l, r;
        std::memcpy(&l, &bytes[i * 4], 2);
        std::memcpy(&r, &bytes[i * 4 + 2], 2);
        // The casts to uint16_t come first because a right value of 32,768 or more is held as a
        // negative int16_t, and widening that directly would set the upper bits.
        out[i] = (uint32_t)(uint16_t)l | ((uint32_t)(uint16_t)r << 15);
    }
    return out;
}

// What the captures handed to each receiver.
struct Handed {
    uint32_t size;
    int32_t rate;
    std::vector<uint8_t> bytes;
};
struct SinkRecorder {
    std::mutex m;
    std::vector<Handed> line, hdmi, enc;
    std::atomic<bool> lineExists{true}, encWants{true};

    // Pass one of this recorder's own lists, as m guards those. The copy is finished before the
    // lock is released, so a test can examine it while recording goes on.
    std::vector<Handed> get(std::vector<Handed>& v) {
        std::lock_guard<std::mutex> lk(m);
        return v;
    }
    void clear() {
        std::lock_guard<std::mutex> lk(m);
        line.clear(), hdmi.clear(), enc.clear();
    }
};
// One recorder serves the whole program, because the lambdas that RecordSinks installs capture
// nothing and need a fixed place to write to.
inline SinkRecorder& sinks() {
    static SinkRecorder r;
    return r;
}
inline uint8_t record_to(std::vector<Handed>& v, const uint8_t* d, uint32_t n, int32_t rate) {
    std::lock_guard<std::mutex> lk(sinks().m);
    v.push_back({n, rate, std::vector<uint8_t>(d, d + n)});
    return 1;
}
// Installs the recording sinks while alive.
class RecordSinks {
public:
    // The recorder outlives each test, so its lists and flags are reset here. Objects with
    // overlapping lives must end in reverse order, or the wrong sinks are put back.
    RecordSinks() : saved_(g_audio_sinks) {
        sinks().clear();
        sinks().lineExists = true;
        sinks().encWants = true;
        g_audio_sinks = {[] { return sinks().lineExists.load(); },
                         [](const uint8_t* d, uint32_t n, int32_t r) { return record_to(sinks().line, d, n, r); },
                         [](const uint8_t* d, uint32_t n, int32_t r) { return record_to(sinks().hdmi, d, n, r); },
                         [] { return sinks().encWants.load(); },
                         [](const uint8_t* d, uint32_t n, int32_t r) { return record_to(sinks().enc, d, n, r); }};
    }
    ~RecordSinks() { g_audio_sinks = saved_; }

private:
    AudioSinks saved_;
};

// Standard output (the engine's log; or standard error) into a file while
// alive, passed on at the end.
class LogCapture {
public:
    explicit LogCapture(int fd = 1) : fd_(fd) {
        // Text buffered so far belongs to the old target and has to leave before the descriptor is
        // switched.
        fflush(stdout), fflush(stderr);
        char tmpl[] = "/tmp/audiolog-XXXXXX";
        int f = mkstemp(tmpl);
        path_ = tmpl;
        saved_ = dup(fd_);
        // Switching the descriptor rather than the stream also catches raw writes and the output
        // of child processes.
        dup2(f, fd_);
        ::close(f);
    }
    // The order matters: flush into the file, restore the descriptor, then pass the text on. The
    // file is read by its name, so it is unlinked last.
    ~LogCapture() {
        fflush(stdout), fflush(stderr);
        dup2(saved_, fd_);
        ::close(saved_);
        std::string t = text();
        if (write(fd_, t.data(), t.size()) < 0) {
        }
        unlink(path_.c_str());
    }
    // Opens the file anew, so the writing position is not disturbed. Repeated calls each return
    // the whole text since construction.
    std::string text() {
        fflush(stdout), fflush(stderr);
        std::ifstream f(path_);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

private:
    int fd_;
    std::string path_;
    int saved_ = -1;
};

// This test program's device root (a fresh folder with proc/asound), set
// before anything reads it.
inline const std::string& test_root() {
    // Runs once, even if several threads call first, and the folders exist before the path is
    // handed out.
    static const std::string r = [] {
        std::string d = testsupport::program_device_root().path();
        std::string cmd = "mkdir -p '" + d + "/proc/asound'";
        if (system(cmd.c_str()) != 0) abort();
        return d;
    }();
    return r;
}
// The temporary stream closes at the end of the statement, so the file is complete on return and
// its former content is gone.
inline void write_cards(const std::string& text) { std::ofstream(test_root() + "/proc/asound/cards") << text; }
// The four cards of the device, the analogue input as card 12.
constexpr const char* kFourCards =
    " 0 [rockchiphdmi   ]: rockchip_hdmi - rockchip,hdmi\n"
    "                      rockchip,hdmi\n"
    " 1 [rockchiphdmiins]: rockchip_hdmiin - rockchip,hdmiin-sound\n"
    "                      rockchip,hdmiin-sound\n"
    " 2 [rockchiprockchi]: rockchip_rockch - rockchip,rockchip-i2s-sound\n"
    "12 [realtektlv320ad]: realtek_tlv320a - realtek,tlv320adc310x-codec\n";

// The condition is tried before the deadline is looked at, so it runs at least once even with ms
// at 0. Real time counts here, not a FakeClock.
inline bool wait_until(const std::function<bool()>& cond, int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace audiotest
