// The audio graph through the engine process on the test audio devices
// (paced test PCM over raw files, card list under the device root): what
// the players write for a numbered capture file, a source change, the level
// in "Audio_bd" read by this process beside the engine, and the graph
// without its cards.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AlsaTestConfig.h"
#include "EngineAsk.h"
#include "EngineProcess.h"
#include "EngineSettings.h"
#include "InputParamConf.h"

using namespace std::chrono;
using namespace testsupport;

namespace {

constexpr uint32_t kRate = 44100;
// High byte of the right sample of numbered frames, per source.
constexpr uint8_t kHdmiMark = 0x5A, kAnalogueMark = 0x25;

// Frame n (from 1): left = low 16 bits of n, right = mark << 8 | bits 16..23.
std::string numbered(uint8_t mark, uint32_t frames) {
    std::string s(frames * 4, '\0');
    for (uint32_t i = 0; i < frames; ++i) {
        uint32_t n = i + 1;
        s[i * 4] = (char)(n & 0xFF);
        s[i * 4 + 1] = (char)((n >> 8) & 0xFF);
        s[i * 4 + 2] = (char)((n >> 16) & 0xFF);
        s[i * 4 + 3] = (char)mark;
    }
    return s;
}

// Full-scale square on the left (+-32767, 100-frame period), silent right.
std::string left_square(uint32_t frames) {
    std::string s(frames * 4, '\0');
    for (uint32_t i = 0; i < frames; ++i) {
        int16_t l = (i / 50) % 2 ? -32767 : 32767;
        memcpy(&s[i * 4], &l, 2);
    }
    return s;
}

struct Frame {
    int16_t left;
    uint16_t right;
    bool silent() const { return left == 0 && right == 0; }
    bool square() const { return right == 0 && (left == 32767 || left == -32767); }
    uint8_t mark() const { return right >> 8; }
    uint32_t number() const { return (uint16_t)left | (uint32_t)(right & 0xFF) << 16; }
};

std::vector<Frame> frames_of(const std::string& bytes) {
    std::vector<Frame> f(bytes.size() / 4);
    for (size_t i = 0; i < f.size(); ++i) memcpy(&f[i], &bytes[i * 4], 4);
    return f;
}

// Checks that the numbered frames of one mark, from `from` on, run on from
// one of the first quarter second's (1, 2, 3 ... on a quiet machine)
// with nothing altered; the only differences allowed are a single repeated
// frame (the players' stretch) and a single dropped frame (their high
// mark). Returns "" or what is wrong; *last gets the last number seen.
std::string check_numbered(const std::vector<Frame>& f, size_t from, uint8_t mark, uint32_t* last) {
    uint32_t prev = 0;
    bool repeated = false;
    for (size_t i = from; i < f.size(); ++i) {
        if (f[i].silent()) {
            if (prev == 0) continue;  // before the first frame
            for (size_t j = i; j < f.size(); ++j)
                if (!f[j].silent()) return "silence inside the stream at frame " + std::to_string(i);
            break;
        }
        if (f[i].mark() != mark) return "frame " + std::to_string(i) + " is not of this source";
        uint32_t n = f[i].number();
        if (prev == 0) {
            // A loaded machine may open the players after the capture's first
            // periods: those are never played, the rest must follow in order.
            if (n < 1 || n > kRate / 4) return "starts at frame number " + std::to_string(n);
        } else if (n == prev) {
            if (repeated) return "frame " + std::to_string(n) + " repeated twice";
        } else if (n != prev + 1 && n != prev + 2) {
            return "frame " + std::to_string(prev) + " followed by " + std::to_string(n);
        }
        repeated = n == prev;
        prev = n;
    }
    *last = prev;
    return "";
}

bool wait_until(const std::function<bool()>& cond, seconds limit) {
    for (auto end = steady_clock::now() + limit; steady_clock::now() < end; usleep(50 * 1000))
        if (cond()) return true;
    return cond();
}

// "Audio_bd" attached by this process, as the UI back end does.
class LevelSegment {
public:
    ~LevelSegment() {
        if (p_) shmdt(p_);
    }
    bool attach() {
        if (p_) return true;
        int id = shmget(6100, 36, 0);
        if (id < 0) return false;
        void* p = shmat(id, nullptr, SHM_RDONLY);
        if (p == (void*)-1) return false;
        p_ = static_cast<uint32_t*>(p);
        return true;
    }
    uint32_t slot(int i) const { return __atomic_load_n(&p_[i], __ATOMIC_RELAXED); }

private:
    uint32_t* p_ = nullptr;
};

class AudioEngine : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* g : {"35", "50", "125", "127"}) root.mkdirs(std::string("sys/class/gpio/gpio") + g);
        root.mkdirs("sys/devices/platform/ff110000.i2c/i2c-1/1-0018");
        steady_device_files(root);
        folder = audio_folder(root);
        root.mkdirs("alsa");
    }
    void TearDown() override {
        if (engine) {
            engine->signal(SIGKILL);
            engine->wait();
        }
    }
    // Starts on source `source` (HDMI input 1 at 44100 Hz) with the card
    // list less `omit`; no card list at all with noList.
    void start(uint32_t source, const std::vector<AudioCard>& omit = {}, bool noList = false) {
        std::vector<uint8_t> rec = default_settings();
        ipc_put_u32(rec.data(), IPC_OFF_AUDIO_TYPE, source);
        ipc_put_u16(rec.data(), IPC_OFF_HDMI1_RATE, kRate);
        write_settings(root, rec);
        std::map<std::string, std::string> env = engine_audio_env(root, omit);
        if (noList) unlink(root.file("proc/asound/cards").c_str());
        engine.reset(new EngineProcess());
        ASSERT_TRUE(engine->start(ENGINE_BINARY, root.path(), env));
        ASSERT_TRUE(wait_udp_port(5560)) << engine->output();
        ui.reset(new QtCmdClient());
        ASSERT_TRUE(ui->open());
    }
    void capture(AudioCard card, const std::string& bytes) {
        std::ofstream f(alsa_capture_file(folder, card), std::ios::binary | std::ios::trunc);
        f.write(bytes.data(), (std::streamsize)bytes.size());
    }
    std::vector<Frame> played(AudioCard card) {
        std::ifstream f(alsa_playback_file(folder, card), std::ios::binary);
        return frames_of(std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>()));
    }
    Answer command(uint8_t cmd, uint8_t d1, uint8_t d2 = 0, uint8_t d3 = 0, uint8_t d4 = 0) {
        return ask(*ui, cmd_frame(0, ++serial, cmd, d1, d2, d3, d4));
    }

    TempDir root;
    std::string folder;
    std::unique_ptr<EngineProcess> engine;
    std::unique_ptr<QtCmdClient> ui;
    uint8_t serial = 0;
    LevelSegment level;
};

// HDMI input 1 at 44.1 kHz: both players write the capture file's frames in
// order, and the level of what the line-out plays falls to 0 on silence.
TEST_F(AudioEngine, HdmiInputPlaysToBothOutputsInOrder) {
    const uint32_t total = 2 * kRate;  // 2 s, then silence
    capture(AudioCard::HdmiIn, numbered(kHdmiMark, total));
    start(1);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(engine->waitFor("init audio succeed", seconds(60))) << engine->output();
    ASSERT_TRUE(level.attach());

    // Playing: the level of the numbered frames is above 0 at slots 1 and 8.
    EXPECT_TRUE(wait_until([&] { return level.slot(1) > 0 && level.slot(8) > 0; }, seconds(60)));
    for (AudioCard out : {AudioCard::LineOut, AudioCard::HdmiOut}) {
        SCOPED_TRACE(out == AudioCard::LineOut ? "line out" : "HDMI out");
        uint32_t last = 0;
        std::string err;
        EXPECT_TRUE(wait_until(
            [&] {
                err = check_numbered(played(out), 0, kHdmiMark, &last);
                return !err.empty() || last == total;
            },
            seconds(120)))
            << "last frame played: " << last;
        EXPECT_EQ(err, "");
    }
    // Silence after the file's end: level 0.
    EXPECT_TRUE(wait_until([&] { return level.slot(1) == 0 && level.slot(8) == 0; }, seconds(30)))
        << level.slot(1) << " " << level.slot(8);
}

// A full-scale left square on HDMI input 1 meters 84; choosing the analogue
// input resets slot 1, and from the analogue input's first frame on nothing
// of the HDMI input is played.
TEST_F(AudioEngine, SourceChangeLeavesNoOldAudioAndResetsTheOldSlot) {
    capture(AudioCard::HdmiIn, left_square(60 * kRate));
    const uint32_t analogue = 2 * kRate;
    capture(AudioCard::AnalogueIn, numbered(kAnalogueMark, analogue));
    start(1);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(engine->waitFor("init audio succeed", seconds(60))) << engine->output();
    ASSERT_TRUE(level.attach());
    ASSERT_TRUE(wait_until([&] { return level.slot(1) == 84 && level.slot(8) == 84; }, seconds(60)))
        << level.slot(1) << " " << level.slot(8);

    Answer a = command(0xC3, 0);
    ASSERT_TRUE(a.got) << engine->output();
    EXPECT_EQ(level.slot(1), 0u) << "the old source's slot";

    std::vector<Frame> out;
    size_t first = 0;
    uint32_t last = 0;
    std::string err;
    ASSERT_TRUE(wait_until(
        [&] {
            out = played(AudioCard::LineOut);
            for (first = 0; first < out.size() && out[first].mark() != kAnalogueMark; ++first) {}
            if (first == out.size()) return false;
            err = check_numbered(out, first, kAnalogueMark, &last);
            return !err.empty() || last == analogue;
        },
        seconds(120)))
        << "last analogue frame played: " << last;
    EXPECT_EQ(err, "");
    for (size_t i = 0; i < first; ++i)
        ASSERT_TRUE(out[i].square() || out[i].silent()) << "frame " << i << " before the change";
    EXPECT_TRUE(out[first - 1].square()) << "the HDMI input played until the change";
    EXPECT_EQ(level.slot(1), 0u);
}

// Without cards the graph stays inert and the engine goes on answering: no
// card list at all, or one without the HDMI receiver (the players still play).
TEST_F(AudioEngine, MissingCardsLeaveTheGraphInert) {
    struct Case {
        const char* what;
        std::vector<AudioCard> omit;
        bool noList;
        const char* log;
        std::string opens;
    };
    const Case cases[] = {
        {"no card list", {}, true, "open txt failed", ""},
        {"no HDMI receiver", {AudioCard::HdmiIn}, false, "find CAPTURE_HDMI device faild",
         "open playback 2 44100\nopen playback 3 44100\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        engine.reset();
        unlink((folder + "/pcm.log").c_str());
        start(1, c.omit, c.noList);
        if (HasFatalFailure()) return;
        EXPECT_TRUE(engine->waitFor("init audio succeed", seconds(60))) << engine->output();
        EXPECT_TRUE(engine->waitFor(c.log, seconds(10))) << engine->output();
        // Rebuilt twice more; the engine still answers every command.
        for (uint8_t source : {2, 1}) {
            Answer a = command(0xC3, source);
            ASSERT_TRUE(a.got) << engine->output();
            EXPECT_EQ(a.d(1), source);
        }
        EXPECT_TRUE(engine->running());
        std::string opens, log = alsa_pcm_log(folder);
        for (size_t at = 0, nl; (nl = log.find('\n', at)) != std::string::npos; at = nl + 1)
            if (log.compare(at, 4, "open") == 0) opens += log.substr(at, nl + 1 - at);
        EXPECT_EQ(opens, c.opens + c.opens + c.opens) << "three graphs";
    }
}

// A camera as the audio source: no capture, no player, the level slots at 0.
TEST_F(AudioEngine, CameraSourceHasNoGraph) {
    capture(AudioCard::HdmiIn, left_square(10 * kRate));
    start(4);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(engine->waitFor("init CAPTURE_UVC_1 succeed", seconds(60))) << engine->output();
    ASSERT_TRUE(command(0xC9, 1, 1, 0, 0).got);  // the engine runs its command thread
    ASSERT_TRUE(level.attach());
    EXPECT_EQ(alsa_pcm_log(folder), "");
    for (int i = 0; i < 9; ++i) EXPECT_EQ(level.slot(i), 0u) << "slot " << i;
}

}  // namespace
