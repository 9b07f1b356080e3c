// The file player in process: its setter rules, the end of a file without
// loop, stop then play, the audio it delivers, and commands that come while
// its threads wait, and threads held by a file that stops answering (run
// under ThreadSanitizer and AddressSanitizer too).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "EngineProcess.h"
#include "FileAudioCapture.h"
#include "FileClips.h"
#include "FileDecode.h"
#include "Globals.h"
#include "InputsTestSupport.h"
#include "MediaState.h"
#include "PraseCmdInfo.h"
#include "QtCmdHandlers.h"
#include "QtCmdLink.h"
#include "SwitchLock.h"

using inputs_test::LogCapture;
using inputs_test::wait_until;

namespace {

// The device root must be set before the first path is made.
testsupport::TempDir& root() {
    static testsupport::TempDir* dir = [] {
        auto* d = new testsupport::TempDir;
        setenv("DEVICE_ROOT", d->path().c_str(), 1);
        return d;
    }();
    return *dir;
}
const bool kRootSet = (root(), true);

size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

class FileDecodeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        inputs_test::reset_engine_state();
        root().mkdirs("media/usb0");
        fileclips::Clip c;
        c.seconds = 2;
        ASSERT_TRUE(fileclips::make_clip(root().file("media/usb0/clip.mp4"), c));
        c.audioRate = 22050;
        c.audioChannels = 1;
        ASSERT_TRUE(fileclips::make_clip(root().file("media/usb0/mono.mp4"), c));
        // Slot 5 as start-up makes it.
        devInfo* info = &cmdInfo.devInfos[5];
        strncpy(info->device, "file decode", sizeof info->device - 1);
        info->index = 5;
        media_5 = new MediaState(nullptr, info, INPUT_DEVICE_FILE);
        media_5->rawInput = 1;
        media_5->started = 1;
        media_5->setPlaceholderCodec(1920, 1080, AV_CODEC_ID_NONE, AV_PIX_FMT_NV12, 30);
        media_5->videoState->frameRate = 30;
    }
};

TEST_F(FileDecodeTest, SetterRules) {
    LogCapture log(2);
    FileDecode p("missing.mp4", 1);  // its demux thread finds no file and ends
    EXPECT_NE(log.text().find("The filepath cannot exist!"), std::string::npos);
    EXPECT_EQ(p.GetThread_Status(), 0);
    EXPECT_EQ(p.FileLookup(), FILE_LOOKUP_MISSING);
    EXPECT_EQ(p.LastStart(), -1);

    struct Row {
        uint8_t bit;
        bool on;
        uint8_t want;
    } rows[] = {{2, true, 2}, {4, true, 6}, {3, true, 6}, {8, true, 6}, {2, false, 4}, {1, true, 5}, {0, true, 0}};
    for (const Row& r : rows) {
        p.SetThread_Status(r.bit, r.on);
        EXPECT_EQ(p.GetThread_Status(), r.want) << "bit " << (int)r.bit;
    }

    uint32_t before = p.GetPlayStatus();
    p.SetPlayStatus(4);
    EXPECT_EQ(p.GetPlayStatus(), before);
    p.SetPlayStatus(PLAY_STATUS_STOP);
    for (uint32_t s : {PLAY_STATUS_PAUSE, PLAY_STATUS_JUMP, PLAY_STATUS_STOP}) {
        p.SetPlayStatus(s);
        EXPECT_EQ(p.GetPlayStatus(), (uint32_t)PLAY_STATUS_STOP) << s;
    }

    p.SetDuration(2400);
    p.SetJumpPlay(2401);
    p.SetJumpPlay(-1);
    EXPECT_EQ(p.GetJumpTime(), 0);
    p.SetJumpPlay(2400);
    EXPECT_EQ(p.GetJumpTime(), 2400);
    EXPECT_EQ(FileDecode::jump_target_us(2400), 2400000000LL);

    // Names refused before any thread starts.
    size_t inits = count(log.text(), "FileDecode init done");
    for (const char* bad : {"", "../clip.mp4", "/media/usb0/clip.mp4"}) {
        FileDecode q(bad, 1);
        EXPECT_EQ(q.GetThread_Status(), 0) << bad;
    }
    EXPECT_EQ(count(log.text(), "FileDecode init done"), inits);
}

TEST_F(FileDecodeTest, WithoutLoopItEndsOnItsOwnAndStopThenPlayStartsAgain) {
    LogCapture log(2);
    FileDecode p("clip.mp4", 0);
    ASSERT_NE(p.GetThread_Status(), 0);
    EXPECT_EQ(p.GetPlayStatus(), (uint32_t)PLAY_STATUS_PLAY);
    EXPECT_EQ(p.GetDuration(), 2);
    ASSERT_TRUE(wait_until([&] { return p.GetThread_Status() == 0; }, 20000)) << log.text();
    EXPECT_EQ(count(log.text(), "File playback is complete and will exit"), 1u);

    p.SetPlayStatus(PLAY_STATUS_STOP);
    p.SetPlayStatus(PLAY_STATUS_PLAY);
    EXPECT_EQ(p.GetThread_Status(), FILE_THREAD_DECODE | FILE_THREAD_VIDEO | FILE_THREAD_AUDIO);
    EXPECT_EQ(count(log.text(), "Start decoding file("), 2u) << "the file is opened again";
}

TEST_F(FileDecodeTest, MonoLowRateAudioArrivesAsStereo44100) {
    FileAudioCapture sink;
    {
        FileDecode p("mono.mp4", 0);
        ASSERT_TRUE(wait_until([&] { return p.GetThread_Status() == 0; }, 20000));
    }
    // 2 s of 16-bit stereo at 44,100 Hz, give or take the codec's edges.
    double want = 2.0 * 44100 * 4;
    EXPECT_NEAR((double)sink.receivedBytes.load(), want, want * 0.08);
}

TEST_F(FileDecodeTest, AudioThatChangesFormatPartwayIsConvertedOnward) {
    ASSERT_TRUE(fileclips::make_audio_change_ts(root().file("media/usb0/change.ts")));
    LogCapture log(2);
    FileAudioCapture sink;
    {
        FileDecode p("change.ts", 0);
        ASSERT_TRUE(wait_until([&] { return p.GetThread_Status() == 0; }, 30000)) << log.text();
    }
    EXPECT_EQ(count(log.text(), "resampler rebuilt"), 1u) << log.text();
    EXPECT_EQ(count(log.text(), "File playback is complete and will exit"), 1u);
    // 4.6 s of stereo and 2 s of mono, all as 16-bit stereo at 44,100 Hz.
    double want = 6.6 * 44100 * 4;
    EXPECT_NEAR((double)sink.receivedBytes.load(), want, want * 0.08);
}

TEST_F(FileDecodeTest, CommandsWhileTheThreadsWaitNeverHang) {
    auto work = std::async(std::launch::async, [] {
        FileDecode p("clip.mp4", 1);
        for (int i = 0; i < 4; ++i) {
            p.SetPlayStatus(PLAY_STATUS_PAUSE);
            usleep(30 * 1000);
            p.SetJumpPlay(1);
            usleep(20 * 1000);
            p.SetPlayStatus(PLAY_STATUS_PLAY);
            usleep(50 * 1000);
            p.SetPlayStatus(PLAY_STATUS_STOP);
            p.SetPlayStatus(PLAY_STATUS_PLAY);
        }
        p.SetPlayStatus(PLAY_STATUS_PAUSE);
        // Deleted while paused with full rings.
    });
    if (work.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "a command hung";
        _exit(1);
    }
    FileDecode next("clip.mp4", 1);  // a new selection after the old player
    EXPECT_NE(next.GetThread_Status(), 0);
}

// Threads of this process named "file decode" that wait in a pipe read.
int decode_threads_reading_a_pipe() {
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string task = std::string("/proc/self/task/") + e->d_name + "/";
        std::ifstream comm(task + "comm"), wchan(task + "wchan");
        std::string c, w;
        std::getline(comm, c);
        std::getline(wchan, w);
        if (c == "file decode" && w.find("pipe_read") != std::string::npos) ++n;
    }
    closedir(d);
    return n;
}

// A file that stops answering reads (a FIFO nobody writes): the owner's
// start and stop give up within their bounds, the player goes on with new
// threads, and the held ones end by themselves once let go, touching nothing
// freed.
TEST_F(FileDecodeTest, ThreadsHeldByTheirFileAreLeftToEndByThemselves) {
    const std::string fifo = root().file("media/usb0/stuck.mp4");
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    root().writeFile("media/usb0/opens.mp4", "ffconcat version 1.0\nfile stuck.mp4\n");
    root().writeFile("media/usb0/reads.mp4", "ffconcat version 1.0\nfile clip.mp4\nfile stuck.mp4\n");
    LogCapture log(2);
    using Clock = std::chrono::steady_clock;
    auto since = [](Clock::time_point t0) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    };

    // Held at the open: the start gives up.
    auto t0 = Clock::now();
    auto* opens = new FileDecode("opens.mp4", 1);
    EXPECT_EQ(opens->LastStart(), FILE_START_TIMED_OUT);
    EXPECT_LT(since(t0), FILE_START_WAIT_MS + 3000);
    EXPECT_EQ(opens->GetThread_Status(), 0);
    EXPECT_TRUE(opens->StopThread()) << "nothing left to wait for";
    delete opens;

    // Held at a read after playing: the stop gives up, a restart plays.
    auto* reads = new FileDecode("reads.mp4", 1);
    ASSERT_EQ(reads->LastStart(), 0) << log.text();
    int writer = -1;
    ASSERT_TRUE(wait_until([&] {
        writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return writer >= 0;
    }, 60000));
    // Its open completes and its read waits.
    ASSERT_TRUE(wait_until([] { return decode_threads_reading_a_pipe() == 1; }, 60000));
    t0 = Clock::now();
    EXPECT_FALSE(reads->StopThread());
    EXPECT_LT(since(t0), FILE_STOP_WAIT_MS + 3000);
    EXPECT_EQ(reads->GetThread_Status(), 0);
    EXPECT_EQ(reads->StartThread(), 0) << log.text();
    EXPECT_NE(reads->GetThread_Status(), 0);
    delete reads;  // while the FIFO has a writer: nothing waits in its open

    // Let go: both held threads end.
    close(writer);
    EXPECT_TRUE(wait_until([&] { return count(log.text(), "given up by its owner has ended") >= 2; }, 60000))
        << log.text();
}

}  // namespace

namespace {
// A preview select that cannot have the switching lock within its budget is
// answered NACK and leaves the file player as it was: a running player runs
// on (select of camera 1 while the file is on preview), a stopped one stays
// stopped (select of the file port).
TEST_F(FileDecodeTest, RefusedPreviewSelectLeavesThePlayerAsItWas) {
    devInfo* camInfo = &cmdInfo.devInfos[1];
    strncpy(camInfo->device, "/dev/video20", sizeof camInfo->device - 1);
    camInfo->index = 1;
    MediaState* camera = new MediaState("/dev/video20", camInfo, INPUT_DEVICE_UVC);
    media_1 = camera;
    snprintf(media_5->fileName, sizeof media_5->fileName, "%s", "clip.mp4");
    media_5->fileDecoder = new FileDecode("clip.mp4", 1);  // looping
    ASSERT_NE(media_5->fileDecoder->GetThread_Status(), 0);
    struct Row {
        const char* name;
        uint8_t port;       // selected
        uint8_t pvwSlot;    // the preview before
        bool playerRuns;    // before, and so after
    } rows[] = {{"camera 1 over the file", 2, 5, true}, {"the file over camera 1", 5, 1, false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        takeDev.clear();
        takeDev.mainChIndex = 0;
        takeDev.pvwChIndex = r.pvwSlot;
        if (!r.playerRuns) {
            media_5->fileDecoder->SetPlayStatus(PLAY_STATUS_STOP);
            ASSERT_TRUE(wait_until([] { return media_5->fileDecoder->GetThread_Status() == 0; }, 20000));
        }
        ASSERT_TRUE(switch_lock_take_within(Deadline::in_ms(5000)));
        // The request and its reply belong to the thread that handles it.
        Command_TypeDef reply{};
        std::atomic<bool> done{false};
        std::thread command([&] {
            st_cmd_from_pc = Command_TypeDef{0, 1, 0x78, 0, r.port, 0, 0, 0};
            st_cmd_to_pc = Command_TypeDef{};
            CommandBudget budget(1000);  // as the dispatcher opens it, shorter
            input_switch_handle();
            reply = st_cmd_to_pc;
            done = true;
        });
        bool answered = wait_until([&] { return done.load(); }, 10000);
        switch_lock_release();
        command.join();
        EXPECT_TRUE(answered);
        EXPECT_EQ(std::vector<int>({reply.data1, reply.data2, reply.data3, reply.data4}),
                  std::vector<int>({255, 255, 255, 255}))
            << "not answered NACK";
        EXPECT_EQ(takeDev.pvwChIndex.load(), r.pvwSlot);
        EXPECT_EQ(media_5->fileDecoder->GetThread_Status() != 0, r.playerRuns) << "the player was switched";
    }
    delete media_5->fileDecoder;
    media_5->fileDecoder = nullptr;
    memset(media_5->fileName, 0, sizeof media_5->fileName);
    media_1 = nullptr;
    delete camera;
}
}  // namespace
