// The engine process under a temporary device root with no devices: start-up
// order and log lines, the default settings file, thread names, stored slots,
// signals and the relay-queue failure.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "EngineProcess.h"
#include "InputParamConf.h"

using testsupport::EngineProcess;
using testsupport::TempDir;

namespace {

// Last line start_media's callers log: start-up has finished.
const char* const kStarted = "task_obsbot_handle";

// The bytes become unsigned, so values above 127 are not sign-extended when they are shifted
// together or compared.
std::vector<uint8_t> bytesOf(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Offsets must appear in this order in the log.
void expectInOrder(const std::string& log, const std::vector<std::string>& lines) {
    // Each search starts behind the previous match. Other lines may stand in between, but a line
    // listed twice would have to be logged twice. A failed ASSERT leaves only this helper, not the
    // calling test.
    size_t pos = 0;
    for (auto& l : lines) {
        size_t at = log.find(l, pos);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << l << "\n" << log;
        pos = at + l.size();
    }
}

TEST(Startup, LogsInOrderAndBuildsTheDefaultSettingsFile) {
    // The root starts without a settings file, which is what makes the engine build one.
    TempDir root;
    EngineProcess eng;
    ASSERT_TRUE(eng.start(ENGINE_BINARY, root.path()));
    ASSERT_TRUE(eng.waitFor(kStarted)) << eng.output();
    std::string log = eng.output();
    expectInOrder(log, {
        "LINE_AUDIO_OUTFORMAT_44100 = true \n",
        "---------there is no input_param.conf, build one\n",
        "main pid:",
        "---------------------takeDev.mainChIndex:0\n",
        "---------------------takeDev.pvwChIndex:1\n",
        "-------------------------------audio_type:1\n",
        "-------------------------------push_type:1\n",
    });
    // The four reconnect threads, each with its own channel index.
    for (int i = 0; i < 4; ++i) {
        // The closing space ends the number, so channel 1 could not be found in a line for channel
        // 12.
        std::string l = "task_check_rtmp_status channel " + std::to_string(i) + " ";
        EXPECT_NE(log.find(l), std::string::npos) << l;
    }

    std::vector<uint8_t> f = bytesOf(root.readFile("input_param.conf"));
    ASSERT_EQ(f.size(), 3181u);
    // Byte offsets into the packed record; many are not aligned, so the values are put together
    // byte by byte. "URL 4 end" covers bytes 3105 to 3108, the last ones before the name at 3109.
    struct Field { const char* name; uint32_t off; uint32_t size; uint32_t value; } fields[] = {
        {"stamp", 0, 4, 3181},         {"reserved 4..8", 4, 4, 0},    {"RTMP bitrate", 9, 4, 6000},
        {"NDI bitrate", 13, 4, 8000},  {"reserved 17", 17, 1, 1},     {"resolution", 18, 1, 0},
        {"reserved 19", 19, 1, 0},     {"RTMP enable", 20, 1, 0},     {"audio source", 21, 4, 1},
        {"reserved 25", 25, 4, 0},     {"HDMI 1 rate", 31, 2, 48000}, {"HDMI 2 rate", 33, 2, 48000},
        {"mode", 35, 4, 0},            {"PiP corner", 39, 4, 0},      {"reserved 43", 43, 4, 1},
        {"NDI type", 47, 4, 1},        {"PGM slot", 1059, 1, 0},      {"PVW slot", 1060, 1, 1},
        {"URL 1", 1061, 4, 0},         {"URL 4 end", 3105, 4, 0},     {"HDMI-out mode", 3173, 4, 0},
        {"NDI receive kind", 3177, 4, 1},
    };
    for (auto& fd : fields) {
        uint32_t v = 0;
        // Little-endian, lowest byte first: the stamp 3181 is 0x0C6D and is stored as 6D 0C 00 00.
        for (uint32_t i = 0; i < fd.size; ++i) v |= (uint32_t)f[fd.off + i] << (8 * i);
        EXPECT_EQ(v, fd.value) << fd.name << " at " << fd.off;
    }
    EXPECT_STREQ(reinterpret_cast<const char*>(&f[3109]), "Derudiri");
    // Six slot records of 168 bytes start at 51. Slot 5 starts at 891 and ends at 1058, right
    // before the PGM slot byte at 1059.
    for (int slot = 0; slot < 6; ++slot) {
        const uint8_t* d = &f[51 + slot * 168];
        EXPECT_EQ(d[0], slot);
        EXPECT_EQ(d[1], 0) << "device empty";
        EXPECT_STREQ(reinterpret_cast<const char*>(d + 101), "mjpeg");
        EXPECT_STREQ(reinterpret_cast<const char*>(d + 121), "1920x1080");
        EXPECT_STREQ(reinterpret_cast<const char*>(d + 141), "30");
        for (int off : {152, 156, 160, 164}) EXPECT_EQ(d[off], 0) << "slot " << slot << " off " << off;
    }
    eng.signal(SIGINT);
    int st = eng.wait();
    // SIGINT has to lead to an orderly exit with code 0; a process killed by the signal would fail
    // here.
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 0);
    std::string out = eng.output();
    EXPECT_NE(out.find("stop!!!\n"), std::string::npos);
}

// Each thread carries the name its start-up line gives (cut to the kernel's
// 15 characters), so top -H and the benches can tell them apart; the main
// thread keeps the program's name, which ps and kill go by.
TEST(Startup, ThreadsCarryTheirLoopNames) {
    TempDir root;
    EngineProcess eng;
    ASSERT_TRUE(eng.start(ENGINE_BINARY, root.path()));
    ASSERT_TRUE(eng.waitFor(kStarted)) << eng.output();
    // These lines may come after kStarted, so each is waited for before the thread names are read.
    for (const char* line : {"black_data_ndi_dec_process pid:", "rtmp_task pid:", "rtmp_push_task pid:"})
        ASSERT_TRUE(eng.waitFor(line)) << line;
    std::string task = "/proc/" + std::to_string(eng.pid()) + "/task";
    auto names = [&] {
        // A multiset, because several threads may share a name and the number of them is checked.
        // A thread that ends between readdir and the read of its comm file adds an empty name,
        // which matches none of those wanted.
        std::multiset<std::string> n;
        if (DIR* d = opendir(task.c_str())) {
            while (dirent* e = readdir(d)) {
                if (e->d_name[0] == '.') continue;
                std::ifstream f(task + "/" + e->d_name + "/comm");
                std::string line;
                std::getline(f, line);
                n.insert(line);
            }
            closedir(d);
        }
        return n;
    };
    // The comm file of the process itself, outside task/, gives the name of its main thread.
    std::ifstream mainComm("/proc/" + std::to_string(eng.pid()) + "/comm");
    std::string mainName;
    std::getline(mainComm, mainName);
    EXPECT_EQ(mainName, "engine");
    // A thread starts with the name of the thread that created it (the
    // push task's senders with "rtmp_push_task") until it names itself: the
    // names are compared once they have settled, bounded.
    auto wrongNames = [&] {
        std::multiset<std::string> n = names();
        std::string wrong;
        // The names are as the kernel cuts them, at 15 characters: "task_obsbot_handle" becomes
        // "task_obsbot_han".
        for (const char* want : {"delayCall_task", "task_recv_qt_cm", "comm_qt_task_co", "task_check_devi",
                                 "check_rtmp_0", "check_rtmp_3", "capture_thread_", "process_0", "process_1",
                                 "decode_0", "decode_1", "display_Main", "display_Pvw", "rtmp_task", "rtmp_push_task",
                                 "black_data_ndi_", "run_checkSize", "task_obsbot_han"}) {
            // "capture_thread_" already fills the 15 characters, so whatever follows it is lost
            // and two threads show the same name. The count must match exactly: one thread too
            // many fails like one missing.
            size_t expect = 1u + (std::string(want) == "capture_thread_" ? 1u : 0u);
            if (n.count(want) != expect)
                wrong += std::string(want) + ": " + std::to_string(n.count(want)) + " threads, not " +
                         std::to_string(expect) + "\n";
        }
        if (wrong.empty()) return wrong;
        wrong += "names:";
        for (const std::string& name : n) wrong += " " + name;
        return wrong;
    };
    std::string wrong = wrongNames();
    // An empty string means that all names are right. The first reading is taken at once and
    // repeated every 100 ms for up to 30 s, and the last one is what the check below reports.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !wrong.empty() && std::chrono::steady_clock::now() < end; usleep(100 * 1000))
        wrong = wrongNames();
    EXPECT_EQ(wrong, "");
    eng.signal(SIGINT);
    eng.wait();
}

TEST(Startup, StoredSlotsAboveThreeStartOnSlotZero) {
    struct Case { uint8_t stored; int expect; } cases[] = {
        {0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 0}, {5, 0}, {255, 0},
    };
    for (auto& c : cases) {
        TempDir root;
        // A record of the full size, all zero but for the size stamp in front and the two slot
        // bytes. The same stored value goes into both, so the main and the preview index are
        // checked against one expectation.
        std::vector<uint8_t> rec(3181, 0);
        ipc_put_u32(rec.data(), 0, 3181);
        rec[1059] = c.stored;
        rec[1060] = c.stored;
        root.writeFile("input_param.conf", std::string(rec.begin(), rec.end()));
        EngineProcess eng;
        ASSERT_TRUE(eng.start(ENGINE_BINARY, root.path()));
        std::string expect = "takeDev.mainChIndex:" + std::to_string(c.expect) + "\n";
        std::string expectPvw = "takeDev.pvwChIndex:" + std::to_string(c.expect) + "\n";
        // The preview line is logged after the main one, so once it has arrived the main line can
        // be looked up without another wait.
        EXPECT_TRUE(eng.waitFor(expectPvw)) << (int)c.stored << "\n" << eng.output();
        EXPECT_NE(eng.output().find(expect), std::string::npos) << (int)c.stored;
        eng.signal(SIGINT);
        eng.wait();
    }
}

TEST(Startup, PanelSelectsLineOutputMode) {
    TempDir root;
    root.mkdirs("dev");
    // The file is empty: its presence alone switches the mode, which is "true" under a root
    // without it.
    root.writeFile("dev/panel", "");
    EngineProcess eng;
    ASSERT_TRUE(eng.start(ENGINE_BINARY, root.path()));
    EXPECT_TRUE(eng.waitFor("LINE_AUDIO_OUTFORMAT_44100 = false \n")) << eng.output();
    eng.signal(SIGINT);
    eng.wait();
}

TEST(Startup, SurvivesSigpipeAndDiesBySigsegvWithBacktrace) {
    TempDir root;
    EngineProcess eng;
    ASSERT_TRUE(eng.start(ENGINE_BINARY, root.path()));
    ASSERT_TRUE(eng.waitFor(kStarted)) << eng.output();
    for (int i = 0; i < 3; ++i) eng.signal(SIGPIPE);
    // By default SIGPIPE ends a process. The pause gives such an end time to happen before
    // running() is asked.
    usleep(300 * 1000);
    EXPECT_TRUE(eng.running());
    eng.signal(SIGSEGV);
    int st = eng.wait();
    // The backtrace must not turn the crash into an ordinary exit: the parent still has to see
    // death by SIGSEGV.
    ASSERT_TRUE(WIFSIGNALED(st)) << st;
    EXPECT_EQ(WTERMSIG(st), SIGSEGV);
    std::string out = eng.output();
    // The frame lines are searched from this heading on, and at least two frames are required.
    size_t at = out.find("backtrace() returned ");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_NE(out.find(" addresses\n", at), std::string::npos);
    EXPECT_NE(out.find("  [00] ", at), std::string::npos) << out.substr(at);
    EXPECT_NE(out.find("  [01] ", at), std::string::npos);
}

// Runs last in this binary's IPC namespace: no message queue can be created.
TEST(StartupZ, RelayQueueFailureEndsStartup) {
    // Earlier engines of this binary left the queue: remove it first.
    int old = msgget(ftok("/tmp", 'B'), 0);
    // msgget without IPC_CREAT only looks the queue up and gives -1 if there is none. An existing
    // queue would be opened whatever the limit is, so it has to go for the failure to occur.
    if (old >= 0) msgctl(old, IPC_RMID, nullptr);
    {
        // With a limit of 0 queues the kernel refuses to create one. The inner block closes the
        // stream, so the value is written before the engine starts.
        std::ofstream mni("/proc/sys/kernel/msgmni");
        mni << 0;
    }
    TempDir root;
    EngineProcess eng;
    ASSERT_TRUE(eng.start(ENGINE_BINARY, root.path()));
    int st = eng.wait();
    {
        // Put back before the first ASSERT that follows the engine's end, since a failed one
        // returns from the test and would leave the limit at 0.
        std::ofstream mni("/proc/sys/kernel/msgmni");
        mni << 32000;
    }
    ASSERT_TRUE(WIFEXITED(st)) << st;
    // An exit status keeps only the low eight bits, so -1 is seen as 255.
    EXPECT_EQ(WEXITSTATUS(st), 255);
    std::string out = eng.output();
    EXPECT_NE(out.find("open msg error \n"), std::string::npos) << out;
    EXPECT_EQ(out.find("main pid:"), std::string::npos) << "nothing else may start";
    EXPECT_EQ(out.find("LINE_AUDIO_OUTFORMAT"), std::string::npos);
}

}  // namespace
