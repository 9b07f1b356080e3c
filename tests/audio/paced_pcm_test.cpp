// The paced test PCM through the real ALSA library: capture delivers the
// capture file's frames then silence, never faster than the nominal rate;
// playback appends exactly the frames written, paced by the device buffer.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "AlsaTestConfig.h"
#include "EngineProcess.h"

using namespace testsupport;

namespace {

// Drives a test PCM through the public ALSA calls in both directions and compares bytes and
// elapsed time. Each test gets its own folder and ALSA configuration from the fixture, opens a
// device with `open_pcm`, moves whole periods of numbered frames and closes the device. Capture
// tests write the input file before opening; the playback test reads the output file only after
// drain and close. Elapsed time is checked only against a lower bound, so a slow machine can't
// fail it.
constexpr unsigned kRate = 44100;
constexpr snd_pcm_uframes_t kPeriod = 1024;
constexpr size_t kFrameBytes = 4;

// Frame i holds i in its left sample and ~i in its right one.
std::string numbered_frames(uint32_t first, uint32_t count) {
    std::string s(count * kFrameBytes, '\0');
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t l = (uint16_t)(first + i), r = (uint16_t)~(first + i);
        s[i * 4] = (char)(l & 0xFF);
        s[i * 4 + 1] = (char)(l >> 8);
        s[i * 4 + 2] = (char)(r & 0xFF);
        s[i * 4 + 3] = (char)(r >> 8);
    }
    return s;
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), (std::streamsize)bytes.size());
}

// A file that can't be opened reads as an empty string, which then fails the comparison with the
// expected frames.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Opens in blocking mode, so reads and writes wait for the device. Returns null on failure with
// nothing left open; otherwise the caller must close the handle.
snd_pcm_t* open_pcm(const char* name, snd_pcm_stream_t stream, unsigned periods) {
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, name, stream, 0) < 0) return nullptr;
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_uframes_t period = kPeriod, buffer = kPeriod * periods;
    unsigned rate = kRate;
    // The "near" setters may settle on another value and still succeed, so rate and period are
    // compared with what was asked. The tests' timing and byte counts depend on both.
    bool ok = snd_pcm_hw_params_any(pcm, hw) >= 0 &&
              snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) >= 0 &&
              snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE) >= 0 &&
              snd_pcm_hw_params_set_channels(pcm, hw, 2) >= 0 &&
              snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr) >= 0 && rate == kRate &&
              snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr) >= 0 && period == kPeriod &&
              snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer) >= 0 && snd_pcm_hw_params(pcm, hw) >= 0;
    if (!ok) {
        snd_pcm_close(pcm);
        return nullptr;
    }
    return pcm;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

class PacedPcm : public ::testing::Test {
protected:
    void SetUp() override {
        folder = audio_folder(root);
        std::string path = write_alsa_config(folder);
        ASSERT_FALSE(path.empty());
        // Must be set before a test opens a PCM, since ALSA finds its configuration through it.
        // The final 1 replaces the path left by the previous test.
        setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
    }
    TempDir root;
    std::string folder;
};

TEST_F(PacedPcm, CaptureDeliversTheFileThenSilenceAtTheNominalRate) {
    // 10540 frames against the 14336 read below: the eleventh period holds 300 file frames and
    // then silence, and 3796 silent frames arrive in all.
    const uint32_t fileFrames = 10 * kPeriod + 300;  // ends inside a period
    const std::string input = numbered_frames(1, fileFrames);
    write_file(alsa_capture_file(folder, AudioCard::AnalogueIn), input);
    snd_pcm_t* pcm = open_pcm("hw:1,0", SND_PCM_STREAM_CAPTURE, 4);
    ASSERT_NE(pcm, nullptr);

    int n = snd_pcm_poll_descriptors_count(pcm);
    ASSERT_GT(n, 0);
    std::vector<pollfd> fds((size_t)n);
    ASSERT_EQ(snd_pcm_poll_descriptors(pcm, fds.data(), (unsigned)n), n);
    // Polling doesn't start a capture stream the way a first read does, so without this the loop
    // would wait until its timeout.
    ASSERT_EQ(snd_pcm_start(pcm), 0);
    auto t0 = std::chrono::steady_clock::now();

    const unsigned periods = 14;
    std::string got;
    std::vector<char> buf(kPeriod * kFrameBytes);
    while (got.size() < periods * kPeriod * kFrameBytes) {
        ASSERT_GT(poll(fds.data(), (nfds_t)n, 5000), 0) << "the device ticks while running";
        unsigned short rev = 0;
        // The raw poll flags belong to the plugin's descriptors; ALSA must translate them before
        // POLLIN says anything about the stream.
        ASSERT_EQ(snd_pcm_poll_descriptors_revents(pcm, fds.data(), (unsigned)n, &rev), 0);
        if (!(rev & POLLIN)) continue;
        snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm);
        ASSERT_GE(avail, (snd_pcm_sframes_t)kPeriod) << "POLLIN means a period is there";
        ASSERT_EQ(snd_pcm_readi(pcm, buf.data(), kPeriod), (snd_pcm_sframes_t)kPeriod);
        got.append(buf.data(), buf.size());
    }
    // Reading n periods needs n periods of the device's clock, however
    // loaded the machine is.
    EXPECT_GE(seconds_since(t0), periods * (double)kPeriod / kRate - 0.005);
    snd_pcm_close(pcm);

    ASSERT_EQ(got.size(), periods * kPeriod * kFrameBytes);
    EXPECT_EQ(got.substr(0, input.size()), input) << "frames in order, none altered";
    EXPECT_EQ(got.substr(input.size()), std::string(got.size() - input.size(), '\0')) << "silence after the end";
}

// With "loop 1" (as `make run` uses it) capture starts the file again at its
// end, also inside one read, instead of going silent.
TEST_F(PacedPcm, LoopedCaptureRepeatsTheFile) {
    // 2348 frames, so the 6144 read wrap twice, 300 frames into the third period and 600 into the
    // fifth.
    const uint32_t fileFrames = 2 * kPeriod + 300;
    const std::string input = numbered_frames(1, fileFrames);
    write_file(alsa_capture_file(folder, AudioCard::AnalogueIn), input);
    {
        // Appending keeps the definitions already there, and the end of the block flushes the new
        // one before the open below.
        std::ofstream conf(folder + "/alsa-test.conf", std::ios::app);
        conf << "pcm.looped { type paced dir \"" << folder << "\" card \"1\" loop 1 }\n";
    }
    snd_pcm_t* pcm = open_pcm("looped", SND_PCM_STREAM_CAPTURE, 4);
    ASSERT_NE(pcm, nullptr);
    const unsigned periods = 6;
    std::string got;
    std::vector<char> buf(kPeriod * kFrameBytes);
    for (unsigned i = 0; i < periods; ++i) {
        ASSERT_EQ(snd_pcm_readi(pcm, buf.data(), kPeriod), (snd_pcm_sframes_t)kPeriod);
        got.append(buf.data(), buf.size());
    }
    snd_pcm_close(pcm);
    std::string want;
    while (want.size() < got.size()) want += input;
    want.resize(got.size());
    EXPECT_TRUE(got == want) << "the file over and over, no silence between";
}

TEST_F(PacedPcm, PlaybackAppendsExactlyWhatWasWrittenAtTheNominalRate) {
    snd_pcm_t* pcm = open_pcm("hw:2,0", SND_PCM_STREAM_PLAYBACK, 3);
    ASSERT_NE(pcm, nullptr);
    const unsigned periods = 12;
    const std::string out = numbered_frames(7, periods * kPeriod);
    // Taken before the first write, which starts the stream. Nine of the twelve periods must wait
    // for the clock, about 0.209 s.
    auto t0 = std::chrono::steady_clock::now();
    for (unsigned i = 0; i < periods; ++i)
        ASSERT_EQ(snd_pcm_writei(pcm, out.data() + i * kPeriod * kFrameBytes, kPeriod), (snd_pcm_sframes_t)kPeriod);
    // Only the device buffer (3 periods) is taken ahead of the clock.
    EXPECT_GE(seconds_since(t0), (periods - 3) * (double)kPeriod / kRate - 0.005);
    // Waits until the buffered periods have played; closing straight away could drop them.
    EXPECT_EQ(snd_pcm_drain(pcm), 0);
    snd_pcm_close(pcm);
    EXPECT_EQ(read_file(alsa_playback_file(folder, AudioCard::LineOut)), out);

    // A second stream on the card appends.
    pcm = open_pcm("hw:2,0", SND_PCM_STREAM_PLAYBACK, 3);
    ASSERT_NE(pcm, nullptr);
    // Ten frames more than the three-period buffer, so the write has to wait for room and the
    // drain must also deliver a partial period.
    const std::string more = numbered_frames(100000, 3 * kPeriod + 10);
    ASSERT_EQ(snd_pcm_writei(pcm, more.data(), 3 * kPeriod + 10), (snd_pcm_sframes_t)(3 * kPeriod + 10));
    EXPECT_EQ(snd_pcm_drain(pcm), 0);
    snd_pcm_close(pcm);
    EXPECT_EQ(read_file(alsa_playback_file(folder, AudioCard::LineOut)), out + more);
    EXPECT_EQ(alsa_pcm_log(folder), "open playback 2 44100\nclose playback 2\nopen playback 2 44100\nclose playback 2\n");
}

}  // namespace
