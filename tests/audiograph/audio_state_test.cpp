// The audio graph built by AudioState: the shell steps per source (recorded),
// the objects and rates, the "Audio_bd" level slots seen through a second
// attach of key 6100, and rebuilds from several threads at once.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "AudioEncAac.h"
#include "AudioPlayback.h"
#include "AudioState.h"
#include "AudioTestKit.h"
#include "FileAudioCapture.h"
#include "CNDIDecStream.h"
#include "Globals.h"
#include "ProcessServices.h"

using namespace audiotest;

namespace {

// Binding this reference makes test_root run while the file's globals are set up, not at the first
// test that asks for the path.
const std::string& kRootSet = test_root();

std::mutex g_cmdLock;
std::vector<std::string> g_cmds;
// Copies the text, since the caller's string need not outlive the call, and returns 0 as a shell
// does on success. No command is really run.
int record_command(const char* c) {
    std::lock_guard<std::mutex> lk(g_cmdLock);
    g_cmds.push_back(c);
    return 0;
}
// Copying and clearing under one lock means each command is returned once, and a call shows just
// what came in since the last one.
std::vector<std::string> take_commands() {
    std::lock_guard<std::mutex> lk(g_cmdLock);
    auto v = g_cmds;
    g_cmds.clear();
    return v;
}

// What each PCM device the graph opened was asked for.
struct Opened {
    std::string name;
    bool capture;
    unsigned rate;
};
std::mutex g_openLock;
std::vector<Opened> g_opened;

// Counted across all devices, because the graph makes its own through the factory and the test
// holds no pointer to them.
std::atomic<int> g_writes{0};

class TrackedPcm : public FakePcm {
public:
    // Capture threads poll devices that have no input; sleeping the time-out in real time keeps
    // them from spinning.
    TrackedPcm() { realTimeIdlePoll = true; }
    long writei(const void* buf, unsigned long frames) override {
        ++g_writes;
        return FakePcm::writei(buf, frames);
    }
    // The rate is noted as asked, before the base class can replace it. By this step open has
    // stored the name and direction; a device that never gets as far as setting a rate is not
    // listed.
    int hwSetRateNear(unsigned* rate) override {
        std::lock_guard<std::mutex> lk(g_openLock);
        g_opened.push_back({openedName, isCapture, *rate});
        return FakePcm::hwSetRateNear(rate);
    }
};
std::unique_ptr<PcmDevice> make_tracked() { return std::unique_ptr<PcmDevice>(new TrackedPcm); }
std::vector<Opened> take_opened() {
    std::lock_guard<std::mutex> lk(g_openLock);
    auto v = g_opened;
    g_opened.clear();
    return v;
}

std::string q(const std::string& abs) { return "'" + test_root() + abs + "'"; }

// A second attach of the level segment, as the user interface does.
class LevelReader {
public:
    // Without IPC_CREAT this finds a segment but never makes one, so an AudioState must exist
    // first. The 36 bytes are nine 32-bit slots. shmat reports failure as -1, which is turned into
    // null so that ok needs one test only.
    LevelReader() {
        int id = shmget(6100, 36, 0);
        p_ = id < 0 ? nullptr : (uint32_t*)shmat(id, nullptr, SHM_RDONLY);
        if (p_ == (uint32_t*)-1) p_ = nullptr;
    }
    ~LevelReader() {
        if (p_) shmdt(p_);
    }
    // There is no null check, so ok has to be true first. The load is atomic because the levels
    // may change while a test polls them.
    uint32_t slot(int i) const { return __atomic_load_n(&p_[i], __ATOMIC_RELAXED); }
    bool ok() const { return p_ != nullptr; }

private:
    uint32_t* p_;
};

class AudioStateTest : public testing::Test {
protected:
    // The card file is written afresh since a test here may have replaced or deleted it. The last
    // two calls throw away records left by an earlier test.
    void SetUp() override {
        write_cards(kFourCards);
        AudioState::shellRunner = record_command;
        g_pcm_factory = make_tracked;
        LINE_AUDIO_OUTFORMAT_44100 = 0;
        take_commands();
        take_opened();
    }
    // Locals of the test body, the AudioState among them, are destroyed before this runs, so their
    // shutdown still meets the recorder and the fake devices.
    void TearDown() override {
        AudioState::shellRunner = rk_system;
        g_pcm_factory = make_alsa_pcm;
        LINE_AUDIO_OUTFORMAT_44100 = 0;
    }
};

std::vector<uint8_t> full_scale_left(uint32_t frames) {
    std::vector<uint8_t> b(frames * 4, 0);
    int16_t v = 32767;
    for (uint32_t i = 0; i < frames; ++i) std::memcpy(&b[i * 4], &v, 2);
    return b;
}

}  // namespace

TEST_F(AudioStateTest, ShellStepsObjectsAndRatesBySource) {
    // The commands are compared character by character, so the runs of spaces and tabs between the
    // steps are part of what is expected.
    const std::string sp(28, ' ');
    const std::string simple = "insmod " + q("/system/module/simple-card.ko");
    const std::string g50_0 = "echo 0 > " + q("/sys/class/gpio/gpio50/value");
    const std::string g50_1 = "echo 1 > " + q("/sys/class/gpio/gpio50/value");
    const std::string attr = q("/sys/devices/platform/ff110000.i2c/i2c-1/1-0018/audio");
    const std::string analogueModules = "rmmod simple_card;" + sp + "rmmod hdmiin_codec;" + sp + simple + ";" + sp +
                                        "insmod " + q("/system/module/tlv320adc310x.ko");
    const std::string hdmiModules = "rmmod simple_card;\t\t\t\t\trmmod tlv320adc310x;\t\t\t\t\t" + simple +
                                    ";\t\t\t\t\tinsmod " + q("/system/module/hdmiin-codec.ko");
    // Two rows show that the rate asked is not always the rate used: source 3 at 48,000 opens all
    // its devices at 44,100, and source 2 with the panel absent captures at 48,000 but plays at
    // 44,100. Sources 6 and 7 open no capture device, so their lists hold just the two outputs.
    struct Row {
        uint32_t source, rate;
        bool panelAbsent;
        std::vector<std::string> commands;
        std::vector<Opened> opened;  // capture first, then line-out, HDMI-out
    } rows[] = {
        {0, 44100, false, {analogueModules, g50_0, "echo 0 > " + attr}, {{"hw:12,0", true, 44100}, {"hw:2,0", false, 44100}, {"hw:0,0", false, 44100}}},
        {3, 48000, false, {analogueModules, g50_0, "echo 1 > " + attr}, {{"hw:12,0", true, 44100}, {"hw:2,0", false, 44100}, {"hw:0,0", false, 44100}}},
        {1, 44100, false,
         {"echo 0 > " + q("/sys/class/gpio/gpio127/value"), hdmiModules, g50_1},
         {{"hw:1,0", true, 44100}, {"hw:2,0", false, 44100}, {"hw:0,0", false, 44100}}},
        {2, 48000, false,
         {"echo 1 > " + q("/sys/class/gpio/gpio127/value"), hdmiModules, g50_1},
         {{"hw:1,0", true, 48000}, {"hw:2,0", false, 48000}, {"hw:0,0", false, 48000}}},
        {2, 48000, true,
         {"echo 1 > " + q("/sys/class/gpio/gpio127/value"), hdmiModules, g50_1},
         {{"hw:1,0", true, 48000}, {"hw:2,0", false, 44100}, {"hw:0,0", false, 44100}}},
        {6, 44100, false,
         {"rmmod simple_card;\t\t\t\t\trmmod tlv320adc310x;\t\t\t\t\t" + simple + ";"},
         {{"hw:2,0", false, 44100}, {"hw:0,0", false, 44100}}},
        {7, 44100, false,
         {"rmmod simple_card; rmmod tlv320adc310x; " + simple + ";"},
         {{"hw:2,0", false, 44100}, {"hw:0,0", false, 44100}}},
    };
    // The same object goes through all the rows, so each AudioInit after the first also has to
    // replace a running graph.
    AudioState state(2, 2);
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "source " << r.source << " rate " << r.rate << " panel absent "
                                        << r.panelAbsent);
        LINE_AUDIO_OUTFORMAT_44100 = r.panelAbsent ? 1 : 0;
        LogCapture log;
        EXPECT_EQ(state.AudioInit(r.source, r.rate), 1);
        EXPECT_EQ(take_commands(), r.commands);
        auto opened = take_opened();
        // Has to stop the test on a mismatch, as the loop below indexes both lists by the same i.
        ASSERT_EQ(opened.size(), r.opened.size());
        for (size_t i = 0; i < opened.size(); ++i) {
            EXPECT_EQ(opened[i].name, r.opened[i].name) << i;
            EXPECT_EQ(opened[i].capture, r.opened[i].capture) << i;
            EXPECT_EQ(opened[i].rate, r.opened[i].rate) << i;
        }
        EXPECT_EQ(state.currentSource(), r.source);
        EXPECT_TRUE(state.hasCapture() && state.hasPlayers());
        EXPECT_NE(LineAudioPlayback::linePlaybackDev.load(), nullptr);
        EXPECT_NE(hdmiAudioPlayback::hdmiPlaybackDev.load(), nullptr);
        EXPECT_NE(log.text().find("init audio succeed\r\n"), std::string::npos);
        EXPECT_EQ(NdiAudioCapture::ndiaudioDev.load() != nullptr, r.source == 6);
        EXPECT_EQ(FileAudioCapture::FileAudioDev.load() != nullptr, r.source == 7);
    }

    // UVC camera: no graph, the current source stays.
    {
        LogCapture log;
        EXPECT_EQ(state.AudioInit(5, 44100), 1);
        EXPECT_NE(log.text().find("init CAPTURE_UVC_2 succeed\r\n"), std::string::npos);
        EXPECT_FALSE(state.hasCapture() || state.hasPlayers());
        // 7 is the source of the last row, so this depends on the row order.
        EXPECT_EQ(state.currentSource(), 7u);
        EXPECT_EQ(LineAudioPlayback::linePlaybackDev.load(), nullptr);
        EXPECT_TRUE(take_commands().empty());
    }
    // Outside the table: the old graph is gone first, then the failure.
    {
        // Builds a graph again, since the camera case left none and the failure below must have
        // something to tear down.
        ASSERT_EQ(state.AudioInit(7, 44100), 1);
        LogCapture log;
        EXPECT_EQ(state.AudioInit(9, 44100), 0);
        std::string t = log.text();
        EXPECT_NE(t.find("init audio faild\r\n"), std::string::npos);
        // If the stop message were missing, find would give npos, the largest value, and the
        // comparison would fail as well.
        EXPECT_LT(t.find("resamplePlay normal stop"), t.find("init audio faild")) << t;
        EXPECT_FALSE(state.hasCapture() || state.hasPlayers());
        EXPECT_EQ(FileAudioCapture::FileAudioDev.load(), nullptr);
    }
    {
        ASSERT_EQ(state.AudioInit(1, 44100), 1);
        LogCapture log;
        EXPECT_EQ(state.AudioClose(), 1);
        EXPECT_NE(log.text().find("close audio succeed\r\n"), std::string::npos);
        EXPECT_FALSE(state.hasCapture() || state.hasPlayers());
    }
}

TEST_F(AudioStateTest, MissingCardsLeaveTheGraphInert) {
    AudioState state(2, 2);
    // First a card list with no name the graph knows, then no list at all. The order matters, as
    // the first case writes the file that the second removes.
    for (bool noFile : {false, true}) {
        if (noFile)
            unlink((test_root() + "/proc/asound/cards").c_str());
        else
            write_cards(" 5 [somethingelse  ]: other - other\n");
        for (uint32_t source : {0u, 1u, 6u, 7u}) {
            EXPECT_EQ(state.AudioInit(source, 44100), 1) << source;
            EXPECT_EQ(LineAudioPlayback::linePlaybackDev.load(), nullptr);
            EXPECT_EQ(hdmiAudioPlayback::hdmiPlaybackDev.load(), nullptr);
            EXPECT_TRUE(take_opened().empty()) << "nothing opened";
            auto block = full_scale_left(1024);
            EXPECT_EQ(LineAudioPlayback::offer(block.data(), 4096, 44100), 0);
            // The result is left open, because the loop covers sources with and without a file
            // capture; the call just has to return.
            FileAudioCapture::offer(block.data(), 4096);
        }
    }
}

TEST_F(AudioStateTest, LevelAtTheSourceSlotAndSlot8UntilTheSourceChanges) {
    AudioState state(2, 2);
    LevelReader level;
    ASSERT_TRUE(level.ok());
    for (int i = 0; i < 9; ++i) EXPECT_EQ(level.slot(i), 0u) << "zeroed on attach";
    ASSERT_EQ(state.AudioInit(7, 44100), 1);
    auto block = full_scale_left(1024);
    // 12 periods: past the 10-period pre-buffer.
    for (int i = 0; i < 12; ++i) ASSERT_EQ(FileAudioCapture::offer(block.data(), 4096), 1);
    // The levels appear some time after the blocks are handed over, so they are polled. Both slots
    // must match in the same pass.
    ASSERT_TRUE(wait_until([&] { return level.slot(7) == 84 && level.slot(8) == 84; }))
        << level.slot(7) << " " << level.slot(8);
    for (int i : {0, 1, 2, 3, 4, 5, 6}) EXPECT_EQ(level.slot(i), 0u);

    ASSERT_EQ(state.AudioInit(1, 44100), 1);
    // Read without waiting, so the reset must be done when AudioInit returns. The fake capture
    // device has no input that could raise slot 8 again.
    EXPECT_EQ(level.slot(7), 0u) << "the old source's slot is reset";
    EXPECT_EQ(level.slot(8), 0u);
    state.AudioClose();
}

TEST_F(AudioStateTest, WithoutALevelSegmentNothingIsMetered) {
    // A segment of another size under the key: the 36-byte one cannot be made.
    int old = shmget(6100, 36, 0);
    // A segment outlives the objects that attached to it, so one from an earlier test may still
    // hold the key and would keep the smaller one from being made.
    if (old >= 0) shmctl(old, IPC_RMID, nullptr);
    int id = shmget(6100, 8, IPC_CREAT | 0666);
    ASSERT_GE(id, 0);
    auto* other = (uint8_t*)shmat(id, nullptr, 0);
    // A known pattern, so that a stray write by the graph shows up in the check at the end.
    std::memset(other, 0xAB, 8);
    {
        LogCapture log;
        AudioState state(2, 2);
        EXPECT_EQ(state.levelSegment(), nullptr);
        EXPECT_NE(log.text().find("shmget Audio_bd failed"), std::string::npos);
        ASSERT_EQ(state.AudioInit(7, 44100), 1);
        auto block = full_scale_left(1024);
        for (int i = 0; i < 12; ++i) FileAudioCapture::offer(block.data(), 4096);
        // Taken after the first 12 blocks, which get past the pre-buffer, so growth from here on
        // shows that playback keeps running.
        int before = g_writes.load();
        for (int i = 0; i < 12; ++i) FileAudioCapture::offer(block.data(), 4096);
        EXPECT_TRUE(wait_until([&] { return g_writes.load() > before; })) << "played, not metered";
    }
    for (int i = 0; i < 8; ++i) EXPECT_EQ(other[i], 0xAB);
    shmdt(other);
    // Frees the key again, or a later AudioState would meet the 8-byte segment and get no levels.
    shmctl(id, IPC_RMID, nullptr);
}

TEST_F(AudioStateTest, RebuildsFromSeveralThreadsWhileProducersHandOver) {
    AudioState state(2, 2);
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        // 940 frames are 3,760 bytes, less than a 4,096-byte period, so the blocks do not line up
        // with periods. Results are ignored, as the graph may be closed or have another source at
        // that moment.
        auto block = full_scale_left(940);
        std::vector<float> planes(2 * 1024, 0.1f);
        while (!stop.load()) {
            FileAudioCapture::offer(block.data(), (uint32_t)block.size());
            ndi_audio_receive(planes.data(), 2, 1024, 4096, 44100);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // With a = 7 and b = 6 a thread goes through 6, 7, 6, close, 7. Each thread ends with an
    // AudioInit, so whichever finishes last leaves a graph standing.
    auto rebuild = [&](uint32_t a, uint32_t b) {
        for (int i = 0; i < 4; ++i) {
            state.AudioInit(i % 2 ? a : b, 44100);
            if (i == 2) state.AudioClose();
        }
    };
    std::thread t1(rebuild, 7, 6), t2(rebuild, 6, 7);
    t1.join();
    t2.join();
    // Set only after both rebuilders are done, so hand-overs go on during all the rebuilds. The
    // join must follow before the captured locals go away.
    stop = true;
    producer.join();
    // One graph left, whole.
    EXPECT_TRUE(state.hasPlayers());
    uint32_t src = state.currentSource();
    EXPECT_TRUE(src == 6 || src == 7);
    // Just the capture of the final source may still be published; a pointer left over from a
    // replaced graph would fail one of these two checks.
    EXPECT_EQ(FileAudioCapture::FileAudioDev.load() != nullptr, src == 7);
    EXPECT_EQ(NdiAudioCapture::ndiaudioDev.load() != nullptr, src == 6);
}
