// What each capture hands to the players and the encoder: rates and block
// sizes by source, input rate and "/dev/panel", over the scripted PCM device.
#include <gtest/gtest.h>

#include <cmath>

#include "AudioResample.h"
#include "AudioTestKit.h"
#include "FileAudioCapture.h"
#include "CNDIDecStream.h"
#include "Globals.h"

using namespace audiotest;

namespace {

// Binding this reference sets up the test root during static initialization, before any capture is
// created.
const std::string& kRootSet = test_root();

// Totals over the blocks one receiver got. Sizes and rates are sets, so comparing with a
// one-element set proves that every block had that value and that at least one block came.
struct Sums {
    size_t blocks = 0;
    uint64_t bytes = 0;
    std::set<uint32_t> sizes;
    std::set<int32_t> rates;
};
Sums sum(const std::vector<Handed>& v) {
    Sums s;
    for (const Handed& h : v) {
        ++s.blocks;
        s.bytes += h.size;
        s.sizes.insert(h.size);
        s.rates.insert(h.rate);
    }
    return s;
}

}  // namespace

// Runs the same 40 periods through the HDMI capture for each combination of panel flag, input rate
// and line-out player, then compares the totals each receiver got.
TEST(Routing, HdmiByPanelAndInputRate) {
    struct Row {
        bool panelAbsent;  // LINE_AUDIO_OUTFORMAT_44100
        uint32_t rate;
        bool lineExists;
        int32_t playerRate;  // 0: the players get nothing
        bool encoderFed;
    } rows[] = {
        {false, 48000, true, 48000, true},   // players at the input rate, encoder from the converter
        {false, 44100, true, 44100, true},   // no conversion
        {false, 48000, false, 48000, true},  // the line-out player's existence does not matter here
        {true, 48000, true, 44100, true},    // everything converted to 44,100 Hz
        {true, 48000, false, 0, false},      // converted audio discarded without a line-out player
        {true, 44100, true, 44100, true},
        {true, 44100, false, 0, false},
    };
    const int kPeriods = 40;
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "panel absent " << r.panelAbsent << " rate " << r.rate << " line "
                                        << r.lineExists);
        RecordSinks rec;
        sinks().lineExists = r.lineExists;
        LINE_AUDIO_OUTFORMAT_44100 = r.panelAbsent ? 1 : 0;
        FakePcm pcm;
        FakeClock clock;
        // With no device found no thread is running, so the steps called below are the only ones
        // that touch the queues and the result does not depend on timing. The scripted device is
        // attached afterwards.
        HdmiAudioCapture cap(9, r.rate);  // no such card: inert, no threads
        ASSERT_EQ(cap.deviceFound.load(), 0);
        cap.attach(pcm, period1024(r.rate), clock);
        auto period = numbered_frames(1, 1024);
        for (int i = 0; i < kPeriods; ++i) cap.core->src.push(period.data(), 4096);
        for (int i = 0; i < kPeriods; ++i) cap.fanoutStep();
        // Twice as many steps as there are periods, so the converting side gets more turns than it
        // has input blocks.
        for (int i = 0; i < 2 * kPeriods; ++i) cap.resampleStep();

        Sums line = sum(sinks().get(sinks().line)), hdmi = sum(sinks().get(sinks().hdmi)),
             enc = sum(sinks().get(sinks().enc));
        if (r.playerRate) {
            EXPECT_EQ(line.rates, std::set<int32_t>{r.playerRate});
            EXPECT_EQ(hdmi.rates, std::set<int32_t>{r.playerRate});
            EXPECT_EQ(line.sizes, std::set<uint32_t>{4096});
            // Both players must be served alike: the HDMI one never gets a block that the line-out
            // one does not.
            EXPECT_EQ(hdmi.blocks, line.blocks);
            // Every frame of the input, at the players' rate.
            double want = kPeriods * 4096.0 * r.playerRate / r.rate;
            // For 48,000 Hz in and 44,100 Hz out, 163,840 bytes become 150,528, which is 36.75
            // blocks. The two blocks of tolerance cover frames still held in the converter and a
            // last block that is not full.
            EXPECT_NEAR((double)line.bytes, want, 2 * 4096.0);
        } else {
            // Without a line-out player the HDMI player goes empty too, although it is a separate
            // receiver.
            EXPECT_EQ(line.blocks + hdmi.blocks, 0u);
        }
        if (r.encoderFed) {
            EXPECT_EQ(enc.rates, std::set<int32_t>{44100});
            // A period of 1,024 frames at 48,000 Hz converts to about 941 frames, so the output
            // has to be gathered into full blocks before it is handed on.
            EXPECT_EQ(enc.sizes, std::set<uint32_t>{4096}) << "the encoder always gets 4,096-byte blocks";
            EXPECT_NEAR((double)enc.bytes, kPeriods * 4096.0 * 44100 / r.rate, 2 * 4096.0);
        } else {
            EXPECT_EQ(enc.blocks, 0u);
        }
    }
    // The flag is global and would otherwise carry over into later tests of the same process.
    LINE_AUDIO_OUTFORMAT_44100 = 0;
}

TEST(Routing, HdmiEncoderOnlyWhileAnOutputIsActive) {
    RecordSinks rec;
    sinks().encWants = false;
    LINE_AUDIO_OUTFORMAT_44100 = 0;
    FakePcm pcm;
    FakeClock clock;
    HdmiAudioCapture cap(9, 48000);
    cap.attach(pcm, period1024(48000), clock);
    auto period = numbered_frames(1, 1024);
    for (int i = 0; i < 8; ++i) cap.core->src.push(period.data(), 4096);
    // One fan-out and one resample step in turn, so that anything queued for the encoder would
    // have its chance to be converted.
    for (int i = 0; i < 8; ++i) cap.fanoutStep(), cap.resampleStep();
    EXPECT_EQ(sinks().get(sinks().line).size(), 8u);
    EXPECT_EQ(sinks().get(sinks().enc).size(), 0u);
    // An empty encoder list alone would not show this: the samples could still be converted and
    // pile up in the queue.
    EXPECT_EQ(cap.converted.remain(), 0u) << "nothing is converted for an encoder that takes nothing";
}

TEST(Routing, AnalogueEveryPeriodToPlayersEncoderWhileActive) {
    RecordSinks rec;
    FakePcm pcm;
    FakeClock clock;
    LineAudioCapture cap(9, 48000);
    ASSERT_EQ(cap.deviceFound.load(), 0);
    cap.attach(pcm, period1024(), clock);
    for (int i = 0; i < 6; ++i) {
        // The periods start at frames 1, 1,025, 2,049 and so on, so the first number of a block
        // identifies it.
        auto p = numbered_frames(1 + 1024 * i, 1024);
        cap.core->src.push(p.data(), 4096);
    }
    for (int i = 0; i < 6; ++i) {
        // Changed between steps to show that the encoder's wish is asked for each period and not
        // once at the start.
        sinks().encWants = i < 3;
        cap.fanoutStep();
    }
    auto line = sinks().get(sinks().line), hdmi = sinks().get(sinks().hdmi), enc = sinks().get(sinks().enc);
    ASSERT_EQ(line.size(), 6u);
    ASSERT_EQ(hdmi.size(), 6u);
    ASSERT_EQ(enc.size(), 3u);
    for (int i = 0; i < 6; ++i) {
        // The blocks are labelled 44,100 Hz although the capture was constructed with 48,000.
        EXPECT_EQ(line[i].rate, 44100);
        EXPECT_EQ(frame_numbers(line[i].bytes).front(), 1u + 1024 * i) << "in order, unchanged";
        EXPECT_EQ(hdmi[i].bytes, line[i].bytes);
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(enc[i].bytes, line[i].bytes);
}

// Feeds a 1,000 Hz tone as two separate float planes and compares the interleaved 16-bit result
// sample by sample. It also checks that offer is refused while no NdiAudioCapture object exists,
// both before the first one and after it is destroyed.
TEST(Routing, NdiPlanarFloatSineBecomesInterleavedS16) {
    RecordSinks rec;
    const float* none = nullptr;
    std::vector<float> left(1024), right(1024);
    EXPECT_EQ(NdiAudioCapture::offer((const uint8_t*)left.data(), (const uint8_t*)right.data(), 4096), 0)
        << "no NDI source yet";
    {
        NdiAudioCapture ndi;
        static constexpr size_t kBlocks = 6;
        for (size_t b = 0; b < kBlocks; ++b) {
            for (int i = 0; i < 1024; ++i) {
                // The time runs on over the block borders, so the tone has no jump there and a
                // lost or doubled block would break the comparison.
                double t = (b * 1024 + i) / 44100.0;
                left[i] = (float)(0.5 * std::sin(2 * M_PI * 1000 * t));
                // Half as loud and inverted, so swapped or mixed channels cannot pass for correct
                // ones.
                right[i] = -left[i] * 0.5f;
            }
            ASSERT_EQ(NdiAudioCapture::offer((const uint8_t*)left.data(), (const uint8_t*)right.data(), 4096), 1);
        }
        // One block of 1,024 samples per call: all six, to each receiver.
        ASSERT_TRUE(wait_until([] {
            return sinks().get(sinks().line).size() >= kBlocks && sinks().get(sinks().enc).size() >= kBlocks;
        }));
        auto line = sinks().get(sinks().line);
        std::vector<int16_t> pcm;
        for (const Handed& h : line) {
            EXPECT_EQ(h.rate, 44100);
            size_t n = pcm.size();
            pcm.resize(n + h.size / 2);
            std::memcpy(&pcm[n], h.bytes.data(), h.size);
        }
        // Also keeps the lag search inside the vector: its highest index is 2 * (255 + 63) = 636.
        ASSERT_GE(pcm.size(), 2u * 4096);
        // The converter may delay; find the lag that fits, then compare all.
        auto expectL = [](size_t i) { return 0.5 * std::sin(2 * M_PI * 1000 * (double)i / 44100.0) * 32768; };
        size_t lag = 0;
        double best = 1e18;
        // One cycle of the tone is 44.1 frames, so 64 lags cover more than a full cycle. The first
        // 256 left samples are enough to choose the best one.
        for (size_t d = 0; d < 64; ++d) {
            double e = 0;
            for (size_t i = 0; i < 256; ++i) e += std::fabs(pcm[2 * (i + d)] - expectL(i));
            if (e < best) best = e, lag = d;
        }
        for (size_t i = 0; i + lag < pcm.size() / 2; ++i) {
            // Two steps of tolerance against a peak of 16,384 leave room for rounding only.
            ASSERT_NEAR(pcm[2 * (i + lag)], expectL(i), 2.0) << i;
            ASSERT_NEAR(pcm[2 * (i + lag) + 1], -0.5 * expectL(i), 2.0) << i;
        }
        EXPECT_EQ(line.size(), kBlocks);
        EXPECT_EQ(sinks().get(sinks().enc).size(), kBlocks);
    }
    EXPECT_EQ(NdiAudioCapture::offer((const uint8_t*)left.data(), (const uint8_t*)right.data(), 4096), 0)
        << "the source is gone";
    (void)none;
    // The NDI receive input's entry with one and with two channels.
    NdiAudioCapture ndi;
    // The recorder still holds the tone's blocks, so the new ones are counted from here.
    size_t before = sinks().get(sinks().line).size();
    // Both channels lie in one array, the second plane 1,024 floats or 4,096 bytes after the
    // first.
    std::vector<float> planes(2 * 1024, 0.25f);
    ndi_audio_receive(planes.data(), 2, 1024, 4096, 44100);
    ndi_audio_receive(planes.data(), 1, 1024, 4096, 44100);
    // Null samples must be survived. The wait below needs two more blocks, as many as there are
    // calls with real samples.
    ndi_audio_receive(nullptr, 2, 1024, 4096, 44100);
    EXPECT_TRUE(wait_until([&] { return sinks().get(sinks().line).size() >= before + 2; }));
}

TEST(Routing, FileBlocksUnchangedOnlyWithALineOutPlayer) {
    RecordSinks rec;
    auto block = numbered_frames(1, 940);  // a 48 kHz file's block after conversion
    EXPECT_EQ(FileAudioCapture::offer(block.data(), (uint32_t)block.size()), 0) << "no file source";
    FileAudioCapture file;
    EXPECT_EQ(FileAudioCapture::offer(block.data(), 0), 0);
    EXPECT_EQ(FileAudioCapture::offer(nullptr, 16), 0);
    sinks().lineExists = false;
    // The return value says that a source took the call, not that anyone received the block: it is
    // 1 even though the audio is dropped.
    EXPECT_EQ(FileAudioCapture::offer(block.data(), (uint32_t)block.size()), 1);
    EXPECT_TRUE(sinks().get(sinks().line).empty() && sinks().get(sinks().enc).empty());
    sinks().lineExists = true;
    EXPECT_EQ(FileAudioCapture::offer(block.data(), (uint32_t)block.size()), 1);
    // Read without waiting, so the hand-on must be finished when offer returns. Exactly one block
    // each also shows that the one dropped earlier was not kept for later.
    for (auto* v : {&sinks().line, &sinks().hdmi, &sinks().enc}) {
        auto got = sinks().get(*v);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].bytes, block);
        EXPECT_EQ(got[0].rate, 44100);
    }
}

TEST(Resample, FormatTableAndOneBlockPerCall) {
    // Several codes share the S16 result, among them 99, so a code without a format of its own is
    // treated as 16-bit and not as an error.
    struct {
        uint32_t alsa;
        AVSampleFormat av;
    } formats[] = {{0, AV_SAMPLE_FMT_S16},   {1, AV_SAMPLE_FMT_U8},    {2, AV_SAMPLE_FMT_S16},
                   {5, AV_SAMPLE_FMT_S16},   {6, AV_SAMPLE_FMT_S32},   {7, AV_SAMPLE_FMT_S32},
                   {8, AV_SAMPLE_FMT_S16},   {10, AV_SAMPLE_FMT_S32},  {11, AV_SAMPLE_FMT_S32},
                   {13, AV_SAMPLE_FMT_S16},  {14, AV_SAMPLE_FMT_FLTP}, {15, AV_SAMPLE_FMT_FLTP},
                   {16, AV_SAMPLE_FMT_S16},  {99, AV_SAMPLE_FMT_S16}};
    for (auto& f : formats) EXPECT_EQ(AudioResample::switchAvFmt(f.alsa), f.av) << f.alsa;

    // Same rate and format: one call takes exactly one block of 1,024 frames.
    audioInfo same;
    AudioResample copy(same, same);
    ASSERT_EQ(copy.ok, 1);
    // Twice the input of one call. The result must still be 4,096 bytes, because n counts bytes
    // and a call handles 1,024 frames however much it is offered.
    auto two = numbered_frames(1, 2048);
    std::vector<uint8_t> out(20000);
    uint32_t n = 0;
    ASSERT_EQ(copy.resampleProcess(two.data(), (uint32_t)two.size(), out.data(), &n), 1);
    ASSERT_EQ(n, 4096u);
    EXPECT_TRUE(std::equal(two.begin(), two.begin() + 4096, out.begin()));

    // 48 kHz to 44.1 kHz: every block's frames at the new rate, the output
    // room growing (once, logged) to what the converter holds back.
    audioInfo in48;
    in48.sampleRate = 48000;
    LogCapture err(2);
    AudioResample down(in48, same);
    uint64_t frames = 0;
    for (int i = 0; i < 40; ++i) {
        auto block = numbered_frames(1 + 1024 * i, 1024);
        ASSERT_EQ(down.resampleProcess(block.data(), 4096, out.data(), &n), 1);
        // Added up over all calls, because a single block does not come out at an exact share:
        // 1,024 frames correspond to 940.8.
        frames += n / 4;
    }
    // 40,960 frames in give 37,632 out. The 64 frames of tolerance are for what the converter
    // still holds at the end, far less than one block.
    EXPECT_NEAR((double)frames, 40 * 1024 * 44100.0 / 48000, 64);
    EXPECT_NE(err.text().find("redefine malloc resample"), std::string::npos);
}
