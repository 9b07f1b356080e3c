// The audio-source command (0xC3) and the HDMI audio-rate sub-codes of 0xC9
// against the engine process, on the test audio devices (paced test PCM and
// card list): one table of frames in order, each row with the reply, the
// settings bytes that change, the audio streams opened, the module commands
// run, the GPIO files written and the log lines.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <sstream>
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

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

// The module commands of each kind of source, as the stub tools log them
// (device-root prefix removed).
const std::vector<std::string> kAnalogueModules = {"rmmod simple_card", "rmmod hdmiin_codec",
                                                   "insmod /system/module/simple-card.ko",
                                                   "insmod /system/module/tlv320adc310x.ko"};
const std::vector<std::string> kHdmiModules = {"rmmod simple_card", "rmmod tlv320adc310x",
                                               "insmod /system/module/simple-card.ko",
                                               "insmod /system/module/hdmiin-codec.ko"};
const std::vector<std::string> kNdiFileModules = {"rmmod simple_card", "rmmod tlv320adc310x",
                                                  "insmod /system/module/simple-card.ko"};
// The two players, as the paced PCM logs their set-up ("/dev/panel" absent:
// 44100 Hz whatever the source's rate).
const std::vector<std::string> kPlayers = {"open playback 2 44100", "open playback 3 44100"};

std::vector<std::string> with_players(std::vector<std::string> opens) {
    opens.insert(opens.end(), kPlayers.begin(), kPlayers.end());
    return opens;
}

enum class Reply { None, Echo, Data4 };

struct Row {
    const char* what;
    uint8_t command, d1, d2, d3, d4;
    Reply reply;
    int data4;                                             // Reply::Data4
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> bytes;  // settings bytes that change
    std::vector<std::string> opens;                        // streams set up by this command, in order
    std::vector<std::string> modules;                      // module commands run, in order
    std::vector<std::pair<std::string, std::string>> files;  // device files and what they hold after
    std::vector<std::string> logs;                         // log lines this command adds
    int rebuilds;                                          // new "init audio succeed" lines
};

class AudioCommands : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* g : {"35", "50", "125", "127"}) root.mkdirs(std::string("sys/class/gpio/gpio") + g);
        root.mkdirs("sys/devices/platform/ff110000.i2c/i2c-1/1-0018");
        steady_device_files(root);
    }
    void TearDown() override {
        if (engine) {
            engine->signal(SIGKILL);
            engine->wait();
        }
    }
    void start(const std::vector<uint8_t>& settings) {
        write_settings(root, settings);
        engine.reset(new EngineProcess());
        ASSERT_TRUE(engine->start(ENGINE_BINARY, root.path(), engine_audio_env(root)));
        ASSERT_TRUE(wait_udp_port(5560)) << engine->output();
        ASSERT_TRUE(ui.open());
        ASSERT_TRUE(engine->waitFor("init audio succeed", seconds(60))) << engine->output();
    }
    std::vector<std::string> moduleLines() {
        std::vector<std::string> out;
        for (std::string l : lines_of(root.readFile("stub-tools.log"))) {
            if (l.rfind("rmmod", 0) != 0 && l.rfind("insmod", 0) != 0) continue;
            for (size_t at; (at = l.find(root.path())) != std::string::npos;) l.erase(at, root.path().size());
            out.push_back(l);
        }
        return out;
    }
    // The engine's output gets text after byte `from`, within 10 s.
    bool waitForAfter(const std::string& text, size_t from) {
        for (int i = 0; i < 200; ++i, usleep(50 * 1000))
            if (engine->output().find(text, from) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> pcmLines() { return lines_of(alsa_pcm_log(audio_folder(root))); }
    // Every stream set up so far was closed again.
    bool noStreamLeft() {
        std::map<std::string, int> open;
        for (const std::string& l : pcmLines()) {
            std::istringstream in(l);
            std::string verb, stream, card;
            in >> verb >> stream >> card;
            open[stream + card] += verb == "open" ? 1 : -1;
        }
        for (auto& kv : open)
            if (kv.second != 0) return false;
        return true;
    }
    void run(const Row& r) {
        SCOPED_TRACE(r.what);
        const std::vector<uint8_t> before = read_settings(root);
        const size_t modulesBefore = moduleLines().size(), pcmBefore = pcmLines().size();
        const std::string outBefore = engine->output();
        const size_t rebuildsBefore = count(outBefore, "init audio succeed");

        Answer a = ask(ui, cmd_frame(0, ++serial, r.command, r.d1, r.d2, r.d3, r.d4), false,
                       r.reply == Reply::None ? 1500 : 30000);
        ASSERT_EQ(a.got, r.reply != Reply::None) << engine->output();
        if (r.reply != Reply::None) {
            const int d4 = r.reply == Reply::Echo ? r.d4 : r.data4;
            EXPECT_EQ(std::vector<int>({a.d(1), a.d(2), a.d(3), a.d(4)}), std::vector<int>({r.d1, r.d2, r.d3, d4}));
        }

        for (const std::string& l : r.logs) EXPECT_TRUE(waitForAfter(l, outBefore.size())) << l;

        std::vector<uint8_t> want = before;
        for (auto& b : r.bytes)
            for (size_t i = 0; i < b.second.size(); ++i) want[b.first + i] = b.second[i];
        if (!before.empty()) {
            EXPECT_EQ(read_settings(root), want);
        }

        std::vector<std::string> mods = moduleLines(), pcm = pcmLines();
        EXPECT_EQ(std::vector<std::string>(mods.begin() + (long)modulesBefore, mods.end()), r.modules);
        std::vector<std::string> opens;
        for (size_t i = pcmBefore; i < pcm.size(); ++i)
            if (pcm[i].rfind("open", 0) == 0) opens.push_back(pcm[i]);
        EXPECT_EQ(opens, r.opens);
        for (auto& f : r.files) EXPECT_EQ(root.readFile(f.first), f.second) << f.first;
        // "init audio succeed" comes before the reply, the pipe may bring it after.
        for (int i = 0; i < 100 && count(engine->output(), "init audio succeed") < rebuildsBefore + r.rebuilds; ++i)
            usleep(50 * 1000);
        EXPECT_EQ(count(engine->output(), "init audio succeed"), rebuildsBefore + r.rebuilds);
    }

    TempDir root;
    std::unique_ptr<EngineProcess> engine;
    QtCmdClient ui;
    uint8_t serial = 0;
};

TEST_F(AudioCommands, SourceAndHdmiRateTable) {
    std::vector<uint8_t> settings = default_settings();
    ipc_put_u32(settings.data(), IPC_OFF_AUDIO_TYPE, 1);
    ipc_put_u16(settings.data(), IPC_OFF_HDMI1_RATE, 44100);
    ipc_put_u16(settings.data(), IPC_OFF_HDMI2_RATE, 48000);
    start(settings);
    ASSERT_EQ(pcmLines(), with_players({"open capture 0 44100"})) << "HDMI input 1 at its stored rate";

    const std::string gpio = "sys/class/gpio/gpio";
    const Row rows[] = {
        // The first command also makes this client the reply address.
        {"C9 query HDMI 1 (44100)", 0xC9, 1, 1, 0, 0, Reply::Data4, 0, {}, {}, {}, {}, {}, 0},
        {"C9 query HDMI 2 (48000)", 0xC9, 1, 1, 1, 0, Reply::Data4, 1, {}, {}, {}, {}, {}, 0},
        {"C9 query input 5", 0xC9, 1, 1, 5, 0, Reply::Data4, 0, {}, {}, {}, {}, {}, 0},
        {"C3 08", 0xC3, 8, 0, 0, 0, Reply::None, 0, {}, {}, {}, {}, {}, 0},
        {"C3 01 while 1", 0xC3, 1, 0, 0, 0, Reply::Echo, 0, {}, {}, {}, {}, {"same voice channel"}, 0},
        {"C9 HDMI 1 to 48000 while it is the source", 0xC9, 0, 1, 0, 1, Reply::Echo, 0,
         {{IPC_OFF_HDMI1_RATE, {0x80, 0xBB}}}, with_players({"open capture 0 48000"}), kHdmiModules,
         {{gpio + "127/value", "0\n"}, {gpio + "50/value", "1\n"}}, {}, 1},
        {"C9 input 2 (none)", 0xC9, 0, 1, 2, 1, Reply::Echo, 0, {}, {}, {}, {}, {}, 0},
        {"C3 00 from 1", 0xC3, 0, 0, 0, 0, Reply::Echo, 0, {{IPC_OFF_AUDIO_TYPE, {0, 0, 0, 0}}},
         with_players({"open capture 1 44100"}), kAnalogueModules,
         {{gpio + "35/value", "1\n"},
          {gpio + "125/value", "1\n"},
          {gpio + "50/value", "0\n"},
          {"sys/devices/platform/ff110000.i2c/i2c-1/1-0018/audio", "0\n"}},
         {"~~~~~~~~~~~~~~~~~~~~~~~~echo 1 > /sys/class/gpio/gpio125/value\n"}, 1},
        {"C3 02 from 0", 0xC3, 2, 0, 0, 0, Reply::Echo, 0, {{IPC_OFF_AUDIO_TYPE, {2, 0, 0, 0}}},
         with_players({"open capture 0 48000"}), kHdmiModules,
         {{gpio + "125/value", "0\n"}, {gpio + "127/value", "1\n"}, {gpio + "50/value", "1\n"}},
         {"++++++++++++++++++++++++++++echo 0 > /sys/class/gpio/gpio125/value\n"}, 1},
        {"C9 HDMI 1 to 44100 while the source is 2", 0xC9, 0, 1, 0, 0, Reply::Echo, 0,
         {{IPC_OFF_HDMI1_RATE, {0x44, 0xAC}}}, {}, {}, {}, {}, 0},
        {"C3 04", 0xC3, 4, 0, 0, 0, Reply::Echo, 0, {{IPC_OFF_AUDIO_TYPE, {4, 0, 0, 0}}}, {}, {}, {},
         {"init CAPTURE_UVC_1 succeed"}, 0},
        {"C3 06", 0xC3, 6, 0, 0, 0, Reply::Echo, 0, {{IPC_OFF_AUDIO_TYPE, {6, 0, 0, 0}}}, kPlayers,
         kNdiFileModules, {}, {}, 1},
        // The NDI capture of C3 06 ran until the file capture replaced it.
        {"C3 07", 0xC3, 7, 0, 0, 0, Reply::Echo, 0, {{IPC_OFF_AUDIO_TYPE, {7, 0, 0, 0}}}, kPlayers,
         kNdiFileModules, {}, {"NdiAudioCapture svc normal stop!"}, 1},
        {"C9 03 (other sub-code)", 0xC9, 3, 0, 0, 0, Reply::None, 0, {}, {}, {}, {}, {}, 0},
    };
    for (const Row& r : rows) {
        run(r);
        if (HasFatalFailure()) return;
        if (std::string(r.what) == "C3 04") {
            EXPECT_TRUE(noStreamLeft()) << "no capture or player after a camera";
        }
    }

    // Without a settings file the source still changes (to the analogue
    // input in codec setting 1), "fopen error" is logged and nothing answers.
    ASSERT_EQ(unlink(root.file("input_param.conf").c_str()), 0);
    run({"C3 03 without settings file", 0xC3, 3, 0, 0, 0, Reply::None, 0, {}, with_players({"open capture 1 44100"}),
         kAnalogueModules, {{"sys/devices/platform/ff110000.i2c/i2c-1/1-0018/audio", "1\n"}, {gpio + "35/value", "1\n"}},
         {"fopen error"}, 1});
    EXPECT_FALSE(root.readFile("input_param.conf").size()) << "a patch never creates the file";
}

}  // namespace
