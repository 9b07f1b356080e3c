// The timing and device rules of the audio players and captures, over the
// scripted PCM device and the test clock; the card lookup and the ALSA
// set-up.
#include <gtest/gtest.h>

#include "AudioPlayback.h"
#include "AudioTestKit.h"
#include "DevicePath.h"

using namespace audiotest;

namespace {
// Lets the card tests build paths under the temporary root by hand.
const std::string& root() { return test_root(); }
// Binding this reference calls test_root() during static initialization, so the root is set up
// before the first test body runs.
const std::string& kRootSet = test_root();
}  // namespace

// Each row asks for one kind of card with one type value and checks the return value, the device
// name and the logged line together. A failed lookup must leave the caller's name empty.
TEST(CardLookup, Table) {
    struct Row {
        AudioCard card;
        uint32_t type;
        int found;
        const char* name;
        const char* log;
    } rows[] = {
        {AudioCard::CaptureHdmi, 1, 1, "hw:1,0", "get CAPTURE_HDMI devicename: hw:1,0"},
        {AudioCard::CaptureHdmi, 2, 1, "hw:1,0", "get CAPTURE_HDMI devicename: hw:1,0"},
        {AudioCard::CaptureHdmi, 0, 0, "", "find CAPTURE_HDMI device faild"},
        {AudioCard::CaptureAnalog, 3, 1, "hw:12,0", "get CAPTURE_ANALOG devicename: hw:12,0"},  // whole number
        {AudioCard::CaptureAnalog, 1, 0, "", "find CAPTURE_ANALOG device faild"},
        {AudioCard::OutputAnalog, 8, 1, "hw:2,0", "get OUTPUT_ANALOG devicename: hw:2,0"},
        {AudioCard::OutputHdmi, 8, 1, "hw:0,0", "get OUTPUT_HDMI devicename: hw:0,0"},
        {AudioCard::OutputHdmi, 1, 0, "", "find OUTPUT_HDMI   device faild"},
    };
    write_cards(kFourCards);
    for (const Row& r : rows) {
        // A fresh capture for each row, so that a line logged by an earlier row cannot satisfy the
        // search. The first two rows expect the same text and depend on this.
        LogCapture log;
        std::string name;
        EXPECT_EQ(getDeviceName(r.card, r.type, name), r.found) << r.log;
        EXPECT_EQ(name, r.name);
        EXPECT_NE(log.text().find(r.log), std::string::npos) << log.text();
    }
    {
        write_cards(" 1 [rockchiphdmiins]: rockchip_hdmiin - rockchip,hdmiin-sound\n");
        LogCapture log;
        std::string name;
        EXPECT_EQ(getDeviceName(AudioCard::OutputHdmi, 8, name), 0);
        // Two spaces before "device" here, three in the table's last row: the two ways of not
        // finding an HDMI output log different lines, and neither string contains the other.
        EXPECT_NE(log.text().find("find OUTPUT_HDMI  device faild"), std::string::npos);
    }
    {
        // With the card list gone the lookup must report nothing found instead of failing harder.
        // The write_cards call at the top of the test makes the file afresh, so a repeated run
        // does not depend on this removal.
        unlink((root() + "/proc/asound/cards").c_str());
        LogCapture log;
        std::string name;
        EXPECT_EQ(getDeviceName(AudioCard::CaptureHdmi, 1, name), 0);
        EXPECT_NE(log.text().find("open txt failed"), std::string::npos);
    }
}

// Checks what SNDWAV_SetParams asks of the device, what it stores in the container from the
// device's answers, and that a refused step ends it with 0.
TEST(AlsaSetUp, PeriodInFramesBufferAndGrantedRate) {
    {
        FakePcm pcm;
        AlsaContainer c;
        uint32_t rate = 48000;
        ASSERT_EQ(SNDWAV_SetParams(pcm, c, &rate, 12, true), 1);
        EXPECT_EQ(pcm.askedPeriod, 1024u);
        // The period time is cut to whole microseconds before it is multiplied: 1,024,000,000 /
        // 48,000 gives 21,333, and 12 of those are 255,996, not 256,000.
        EXPECT_EQ(pcm.askedBufferUs, 12u * (1024000000u / 48000));
        EXPECT_EQ(c.periodFrames, 1024u);
        EXPECT_EQ(c.periodBytes, 4096u);
        // Two channels of 16 bits make a 32-bit frame, so 1,024 frames are 4,096 bytes.
        EXPECT_EQ(c.bitsPerFrame, 32u);
        EXPECT_EQ(c.bufferBytes, c.bufferFrames * 4);
    }
    {
        // The device offers less buffer than 3 periods; it grants another rate.
        FakePcm pcm;
        // Three periods last about 64 ms at 48,000 Hz and about 70 ms at 44,100 Hz, so the 50 ms
        // limit is the smaller value whichever rate is used.
        pcm.maxBufferUs = 50000;
        pcm.grantRate = 44100;
        AlsaContainer c;
        uint32_t rate = 48000;
        LogCapture log;
        ASSERT_EQ(SNDWAV_SetParams(pcm, c, &rate, 3, false), 1);
        // The rate is passed by pointer because the granted one is written back. Callers must go
        // on with this value, not with the one they asked for.
        EXPECT_EQ(rate, 44100u);
        EXPECT_EQ(pcm.askedBufferUs, 50000u);
        EXPECT_NE(log.text().find("The rate 48000 Hz is not supported by your hardware.\n ==> Using 44100 Hz instead."),
                  std::string::npos);
    }
    {
        FakePcm pcm;
        // The granted buffer equals the period of 1,024 frames. That counts as a failure, although
        // the device itself accepted every request.
        pcm.grantBuffer = 1024;
        AlsaContainer c;
        uint32_t rate = 44100;
        LogCapture log;
        EXPECT_EQ(SNDWAV_SetParams(pcm, c, &rate, 3, false), 0);
        EXPECT_NE(log.text().find("Can't use period equal to buffer size (1024 == 1024)"), std::string::npos);
    }
    // Fails the set-up at one named step per round. Each step must be checked for itself, since
    // one ignored result would let the function return 1 for that name.
    for (const char* step : {"any", "access", "format", "channels", "rate", "buffermax", "buffer", "period", "apply"}) {
        FakePcm pcm;
        pcm.failStep = step;
        AlsaContainer c;
        uint32_t rate = 44100;
        LogCapture log;
        EXPECT_EQ(SNDWAV_SetParams(pcm, c, &rate, 3, false), 0) << step;
        EXPECT_NE(log.text().find("Error snd_pcm_hw_params"), std::string::npos) << step;
    }
}

// --- the playing thread -----------------------------------------------------

namespace {
// A playback core with its own device, clock and level slots, driven by hand one playStep at a
// time. The members are built in the order they are declared, so core must stay below pcm, clock
// and slots, which its constructor receives. The atomic member also rules out copying, which would
// leave pcm.clock pointing into another Player.
struct Player {
    FakePcm pcm;
    FakeClock clock;
    std::atomic<uint8_t> running{1};
    // Room for index 8: the level test expects the value in the player's own slot and again in the
    // last one.
    uint32_t slots[9] = {};
    PlaybackCore core;
    // Counting from 1 keeps 0 free, so a 0 among the played numbers can only be silence and not a
    // pushed frame.
    uint32_t next = 1;  // next frame number pushed
    explicit Player(bool meter = false, uint32_t slot = 1)
        : core(pcm, period1024(), clock, meter, slots, slot) {
        pcm.clock = &clock;
    }
    // The numbering runs on from call to call, so a dropped, repeated or reordered frame shows up
    // as a break in the sequence even across several pushes. A frame takes 4 bytes in the queue.
    void pushFrames(uint32_t n) {
        auto b = numbered_frames(next, n);
        next += n;
        core.fifo.push(b.data(), (uint32_t)b.size());
    }
    std::vector<uint32_t> played() { return frame_numbers(pcm.playedCopy()); }
};
}  // namespace

TEST(Playback, NothingBeforeTenPeriodsThenStretchAtSixWholeAtSeven) {
    Player p;
    // One frame short of ten periods: 10,239 of 10,240. The five steps show that trying again does
    // not start playback either.
    p.pushFrames(10 * 1024 - 1);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(p.core.playStep(p.running), 0);
    EXPECT_EQ(p.pcm.writes.load(), 0) << "nothing is played before 10 periods are queued";
    p.pushFrames(1);
    // 10, 9, 8 and 7 periods queued: whole periods.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(p.core.playStep(p.running), 1);
    auto out = p.played();
    ASSERT_EQ(out.size(), 4u * 1024);
    for (uint32_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], i + 1);
    // Exactly 6 periods: 1,023 frames and the last one again.
    ASSERT_EQ(p.core.fifo.remain(), 6u * 4096);
    // With six periods queued the step takes only 1,023 frames but still writes a full period,
    // which slows the draining by one frame for each step.
    ASSERT_EQ(p.core.playStep(p.running), 1);
    out = p.played();
    ASSERT_EQ(out.size(), 5u * 1024);
    for (uint32_t i = 0; i < 1023; ++i) ASSERT_EQ(out[4096 + i], 4097 + i);
    // The block starts with frame 4,097, so its 1,023rd frame is 5,119, and that number appears
    // twice. Frame 5,120 stays queued for the next step.
    EXPECT_EQ(out[4096 + 1023], 4096u + 1023) << "the last frame taken is repeated";
    // 24,576 bytes less 1,023 frames of 4 bytes leaves 20,484: five periods and the one frame that
    // was held back.
    EXPECT_EQ(p.core.fifo.remain(), 5u * 4096 + 4);
}

TEST(Playback, ARemainderShorterThanAPeriodIsNeverPlayedAlone) {
    Player p;
    p.pushFrames(10 * 1024 + 500);
    int played = 0;
    // Far more steps than needed: a step that plays takes at least 1,023 frames, so 10,740 frames
    // last for at most eleven. The remaining steps run against a queue that is too short.
    for (int i = 0; i < 40; ++i) played += p.core.playStep(p.running);
    auto out = p.played();
    EXPECT_EQ(out.size() % 1024, 0u);
    EXPECT_LT(p.core.fifo.remain(), 4096u);
    // Equal neighbours are allowed because the low queue stretches periods by repeating a frame. A
    // gap or a step backwards is not.
    for (uint32_t i = 1; i < out.size(); ++i)
        ASSERT_TRUE(out[i] == out[i - 1] + 1 || out[i] == out[i - 1]) << "in order, repeats only, at " << i;
    for (uint32_t f : out) ASSERT_NE(f, 0u) << "no silence padded into the output";
    uint32_t before = p.pcm.writes.load();
    // Once started, the player does not wait for ten periods again. Fewer than 1,024 frames were
    // left, so after this push fewer than two periods are queued, and the next step must still
    // write.
    p.pushFrames(1024);
    EXPECT_EQ(p.core.playStep(p.running), 1);
    EXPECT_EQ(p.pcm.writes.load(), before + 1);
}

TEST(Playback, AboveTheHighMarkSingleFramesAreDropped) {
    Player p;
    p.pushFrames(40 * 1024);
    ASSERT_EQ(p.core.playStep(p.running), 1);
    // One period was written, but one frame more has left the queue: 40 periods less 4,096 bytes
    // less 4.
    EXPECT_EQ(p.core.fifo.remain(), 39u * 4096 - 4);
    ASSERT_EQ(p.core.playStep(p.running), 1);
    auto out = p.played();
    ASSERT_EQ(out.size(), 2048u);
    EXPECT_EQ(out[1023], 1024u);
    EXPECT_EQ(out[1024], 1026u) << "frame 1025 dropped, nothing else";
    // The second period runs without a gap from 1,026 to 2,049, so the dropping happens between
    // periods and not inside one.
    for (uint32_t i = 1025; i < 2048; ++i) ASSERT_EQ(out[i], out[i - 1] + 1);
    // Back at the mark: whole periods, nothing dropped.
    while (p.core.fifo.remain() / 4096 > PlaybackCore::kHighMarkPeriods) p.core.playStep(p.running);
    // The loop above stops by whole periods, so a part of a period may still be queued over the
    // mark. From here a step must take exactly 4,096 bytes.
    uint32_t held = p.core.fifo.remain();
    p.core.playStep(p.running);
    EXPECT_EQ(p.core.fifo.remain(), held - 4096);
}

TEST(Playback, SlowWriteSleepsThreeMilliseconds) {
    for (int64_t took : {6000, 1000}) {
        Player p;
        // The device is made to take 6 ms or 1 ms for a write. Only the long one may be followed
        // by the 3,000 microsecond sleep, and only once. Sleeps of other lengths are not counted.
        p.pcm.writeTakesUs = took;
        p.pushFrames(10 * 1024);
        ASSERT_EQ(p.core.playStep(p.running), 1);
        auto s = p.clock.sleepsUs();
        EXPECT_EQ(std::count(s.begin(), s.end(), 3000), took > 4999 ? 1 : 0) << took;
    }
}

TEST(WritePcm, PaddingAndErrors) {
    {
        // Short of a period: padded with silence to a whole period.
        Player p;
        // The 0x55 filling makes the padding visible. 500 frames fill 2,000 bytes, and the other
        // 2,096 bytes of the period must come out as zeros and not as what the buffer held before.
        // The buffer must be at least a whole period long. The returned count includes the
        // padding, hence 1,024 and not 500.
        std::vector<uint8_t> buf(20000, 0x55);
        auto f = numbered_frames(1, 500);
        std::copy(f.begin(), f.end(), buf.begin());
        EXPECT_EQ(p.core.SNDWAV_WritePcm(buf.data(), 500, p.running), 1024u);
        auto out = p.pcm.playedCopy();
        ASSERT_EQ(out.size(), 4096u);
        EXPECT_TRUE(std::equal(f.begin(), f.end(), out.begin()));
        EXPECT_TRUE(std::all_of(out.begin() + 2000, out.end(), [](uint8_t b) { return b == 0; }));
    }
    auto period = numbered_frames(1, 1024);
    {
        // A short write waits for the device and goes on; an underrun prepares.
        Player p;
        // The first write takes 300 frames, the second reports an underrun, and then the remaining
        // 724 go out. Comparing the whole period shows that the position survives both events,
        // with no frame lost or sent twice.
        p.pcm.writeScript = {300, -EPIPE};
        LogCapture log;
        EXPECT_EQ(p.core.SNDWAV_WritePcm(period.data(), 1024, p.running), 1024u);
        EXPECT_EQ(p.pcm.playedCopy(), period);
        EXPECT_EQ(p.pcm.waits.load(), 1);
        EXPECT_EQ(p.pcm.prepares.load(), 1);
        // This line is logged for a short write too: the script holds no EAGAIN.
        EXPECT_NE(log.text().find("SNDWAV_WritePcm EAGAIN"), std::string::npos);
        EXPECT_NE(log.text().find("Buffer Underrun"), std::string::npos);
    }
    {
        // Suspended: resumed (after it says "again"), then written.
        Player p;
        p.pcm.writeScript = {-ESTRPIPE};
        // Two refusals cost one sleep each, and the third call succeeds. A successful resume must
        // not be followed by a prepare.
        p.pcm.resumeScript = {-EAGAIN, -EAGAIN, 0};
        EXPECT_EQ(p.core.SNDWAV_WritePcm(period.data(), 1024, p.running), 1024u);
        EXPECT_EQ(p.pcm.resumes.load(), 3);
        EXPECT_EQ(p.pcm.prepares.load(), 0);
        EXPECT_EQ(p.clock.sleepsUs().size(), 2u);
    }
    {
        // A device that cannot resume is prepared.
        Player p;
        p.pcm.writeScript = {-ESTRPIPE};
        p.pcm.resumeScript = {-ENOSYS};
        EXPECT_EQ(p.core.SNDWAV_WritePcm(period.data(), 1024, p.running), 1024u);
        EXPECT_EQ(p.pcm.prepares.load(), 1);
    }
    {
        // Suspended for good: the write ends when the player stops.
        Player p;
        // The write stays in its retry loop on this very thread, so the stop has to come from
        // inside the sleep callback. Clearing running during the fifth sleep must end the call
        // before a sixth, with 0 frames written.
        p.pcm.writeScript.assign(100000, -ESTRPIPE);
        p.pcm.resumeScript = {-EAGAIN};
        int sleeps = 0;
        p.clock.onSleep = [&] {
            if (++sleeps == 5) p.running = 0;
        };
        EXPECT_EQ(p.core.SNDWAV_WritePcm(period.data(), 1024, p.running), 0u);
        EXPECT_EQ(sleeps, 5);
    }
    {
        // Any other error: the frames written so far.
        Player p;
        // 100 frames are accepted before the error, so the caller gets 100 back and can tell how
        // far the period got.
        p.pcm.writeScript = {100, -EIO};
        LogCapture log;
        EXPECT_EQ(p.core.SNDWAV_WritePcm(period.data(), 1024, p.running), 100u);
        EXPECT_NE(log.text().find("Error snd_pcm_writei: "), std::string::npos);
    }
}

TEST(LevelMeter, Table) {
    // Fills one period, 1,024 frames of 4 bytes, with a constant left and right sample, left
    // first.
    auto stereo = [](int16_t l, int16_t r) {
        std::vector<uint8_t> b(4096);
        for (size_t i = 0; i < b.size(); i += 4) {
            std::memcpy(&b[i], &l, 2);
            std::memcpy(&b[i + 2], &r, 2);
        }
        return b;
    };
    // The raw values fit 20 * log10 of the left magnitudes summed and divided by the sample count
    // of both channels. For 32,767 and 0 the mean is 16,383.5, which gives 84. For 1 and 1 it is
    // 0.5, which gives -6. Silence has no logarithm and is expected as 0.
    struct Row {
        int16_t l, r;
        int raw, stored;
    } rows[] = {
        {32767, 0, 84, 84},    // full-scale left, silent right: mean 16,383.5
        {-32767, 0, 84, 84},   // absolute values
        {0, 0, 0, 0},          // silence
        {1, 1, -6, 0},         // mean 0.5: -6, stored as 0
        {0, 32767, 0, 0},      // only the left channel counts
    };
    for (const Row& r : rows) {
        auto b = stereo(r.l, r.r);
        EXPECT_EQ(LineAudioPlayback::get_bd_value(b.data(), 4096), r.raw) << r.l << "/" << r.r;
        Player p(true, 3);
        // Ten periods, because the player writes nothing, and so meters nothing, before that many
        // are queued.
        for (int i = 0; i < 10; ++i) p.core.fifo.push(b.data(), 4096);
        ASSERT_EQ(p.core.playStep(p.running), 1);
        // The slots are unsigned, so a negative level must be raised to 0 first. Stored as it is,
        // -6 would read as 4,294,967,290.
        EXPECT_EQ(p.slots[3], (uint32_t)r.stored);
        EXPECT_EQ(p.slots[8], (uint32_t)r.stored);
        for (int s : {0, 1, 2, 4, 5, 6, 7}) EXPECT_EQ(p.slots[s], 0u);
    }
    // Without a segment nothing is written (and nothing crashes).
    FakePcm pcm;
    FakeClock clock;
    std::atomic<uint8_t> running{1};
    // Built by hand because Player always passes its slots. The level must still be worked out and
    // kept in lastLevel when there is nowhere to publish it.
    PlaybackCore core(pcm, period1024(), clock, true, nullptr, 1);
    auto b = stereo(32767, 0);
    for (int i = 0; i < 10; ++i) core.fifo.push(b.data(), 4096);
    EXPECT_EQ(core.playStep(running), 1);
    EXPECT_EQ(core.lastLevel, 84);
}

// --- the ALSA capture reader and pacing -------------------------------------

TEST(CaptureReader, PeriodsOverrunAndErrors) {
    FakePcm pcm;
    FakeClock clock;
    std::atomic<uint8_t> running{1};
    CaptureCore core(pcm, period1024(), clock, 44100, 20, "hdmi poll error\r\n");
    // One step must drain all whole periods that are ready and leave the 100 odd frames out of the
    // queue.
    pcm.input = numbered_frames(1, 3 * 1024 + 100);
    core.readStep(running);
    EXPECT_EQ(core.src.remain(), 3u * 4096) << "whole periods only";

    LogCapture log;
    // First the overrun is reported when the reader asks how much is available, then, further
    // down, by the read itself. Both must lead to one prepare and one start, and the counters add
    // up over the whole test.
    pcm.availScript = {-EPIPE};
    core.readStep(running);
    EXPECT_EQ(pcm.prepares.load(), 1);
    EXPECT_EQ(pcm.starts.load(), 1);
    pcm.availScript = {4096, 4096};
    pcm.readScript = {-EPIPE};
    core.readStep(running);
    EXPECT_EQ(pcm.prepares.load(), 2);
    EXPECT_EQ(pcm.starts.load(), 2);
    EXPECT_NE(log.text().find("SNDWAV_ReadPcm <<<<<<<<<<<<<<< Buffer Underrun >>>>>>>>>>>>>>>"), std::string::npos);

    // Errors other than an overrun: the step returns without restarting the stream and without
    // queueing anything, so the queue still holds the three periods from the start.
    pcm.availScript = {4096, 4096};
    pcm.readScript = {-ENODEV};
    core.readStep(running);
    pcm.availScript = {4096};
    pcm.readScript = {-EIO};
    core.readStep(running);
    EXPECT_NE(log.text().find("ret error = -5"), std::string::npos);
    EXPECT_EQ(pcm.prepares.load(), 2) << "only overruns prepare";
    EXPECT_EQ(core.src.remain(), 3u * 4096);

    pcm.pollScript = {PcmDevice::kPollErr};
    core.readStep(running);
    EXPECT_EQ(pcm.prepares.load(), 3) << "a stream stopped by an error is started again";
    EXPECT_NE(log.text().find("revents pollerr"), std::string::npos);
}

// Walks four queued periods through takePeriod and pace on the test clock, counting sleeps to see
// which calls waited. The clock counts in microseconds.
TEST(CapturePacing, SleepsTheRestOfThePeriodOnlyWhenNearlyEmpty) {
    FakePcm pcm;
    FakeClock clock;
    CaptureCore core(pcm, period1024(44100), clock, 44100, 20, "");
    std::vector<uint8_t> buf(20000);
    auto take = [&] { return core.takePeriod(buf.data()); };

    EXPECT_EQ(take(), 0) << "less than a period: 2 ms";
    EXPECT_EQ(clock.sleepsUs().back(), 2000);

    auto p = numbered_frames(1, 1024);
    for (int i = 0; i < 4; ++i) core.src.push(p.data(), 4096);
    ASSERT_EQ(take(), 1);
    core.pace();  // the first hand-on: nothing to measure
    // Taken after the first pace, so that only the later calls are judged.
    size_t sleeps = clock.sleepsUs().size();
    clock.now += 5000;
    ASSERT_EQ(take(), 1);
    core.pace();  // 2 periods left: no sleep
    EXPECT_EQ(clock.sleepsUs().size(), sleeps);
    clock.now += 5000;
    ASSERT_EQ(take(), 1);
    core.pace();  // 1 left, 5 ms after the previous: 23 - 5
    ASSERT_EQ(clock.sleepsUs().size(), sleeps + 1);
    // 1,024 frames at 44,100 Hz last 23 whole milliseconds. The time runs from the previous pace
    // call: counted from the first one it would be 10 ms, and the sleep 13 ms instead of 18.
    EXPECT_EQ(clock.sleepsUs().back(), 18000);
    clock.now += 30000;
    // This takes the last period. The queue is as short as it can be, so only the 30 ms that have
    // passed keep pace from sleeping, since the rest of the period would be negative.
    ASSERT_EQ(take(), 1);
    core.pace();  // more than a period time later: no sleep
    EXPECT_EQ(clock.sleepsUs().size(), sleeps + 1);
}

TEST(AlsaSetUp, RealAlsaNullDeviceGivesWholeFrameCountedPeriods) {
    for (bool capture : {false, true}) {
        auto pcm = make_alsa_pcm();
        // Skipping returns from the whole test, so the capture round does not run either if
        // playback cannot be opened.
        if (pcm->open("null", capture) < 0) GTEST_SKIP() << "no ALSA null device";
        AlsaContainer c;
        uint32_t rate = 48000;
        ASSERT_EQ(SNDWAV_SetParams(*pcm, c, &rate, capture ? 12 : 3, false), 1);
        EXPECT_EQ(rate, 48000u);
        EXPECT_EQ(c.periodFrames, 1024u) << "asked in frames, not as a time";
        EXPECT_EQ(c.periodBytes, 4096u);
        // Strictly greater, because the set-up refuses a buffer that is only one period long.
        EXPECT_GT(c.bufferFrames, c.periodFrames);
        std::vector<uint8_t> buf(4096);
        if (capture) {
            ASSERT_GT(pcm->pollCount(), 0);
            // The capture stream is started explicitly before the first read.
            EXPECT_EQ(pcm->start(), 0);
            EXPECT_EQ(pcm->readi(buf.data(), 1024), 1024);
        } else {
            EXPECT_EQ(pcm->writei(buf.data(), 1024), 1024);
        }
        EXPECT_EQ(pcm->close(), 0);
    }
}
