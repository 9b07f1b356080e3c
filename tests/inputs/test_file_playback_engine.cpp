// File playback driven over UDP against the engine: the preview picture read
// by a second process, the position notifications, the playback commands,
// refusals of unsafe names and the file steps of input select and TAKE.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EngineAsk.h"
#include "EngineProcess.h"
#include "FileClips.h"
#include "QtCmdClient.h"

using namespace testsupport;
using Clock = std::chrono::steady_clock;

namespace {

// CPU time (user + system) the process has used so far, in ms.
long cpu_ms(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return (utime + stime) * 1000 / sysconf(_SC_CLK_TCK);
}

// Threads of process pid named comm that wait in the kernel in a function
// whose name holds wchan.
int threads_waiting(pid_t pid, const std::string& comm, const std::string& wchan) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return 0;
    int n = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        auto first_line = [&](const char* what) {
            std::ifstream f(dir + "/" + e->d_name + "/" + what);
            std::string line;
            std::getline(f, line);
            return line;
        };
        if (first_line("comm") == comm && first_line("wchan").find(wchan) != std::string::npos) ++n;
    }
    closedir(d);
    return n;
}

struct Position {
    int second;
    Clock::time_point at;
};

class FilePlaybackEngine : public ::testing::Test {
protected:
    void SetUp() override {
        root.mkdirs("media/usb0/dir");
        fileclips::Clip main;  // 3 s, 25 fps, GOP 1 s, stereo 44.1 kHz
        ASSERT_TRUE(fileclips::make_clip(root.file("media/usb0/clip.mp4"), main));
        ASSERT_TRUE(engine.start(ENGINE_BINARY, root.path()));
        ASSERT_TRUE(engine.waitFor("display_Pvw pid:")) << engine.output();
        ASSERT_TRUE(wait_udp_port(5560));
        ASSERT_TRUE(ui.open());
    }
    void TearDown() override {
        engine.signal(SIGINT);
        engine.wait();
    }
    Answer select(uint8_t d1, uint8_t port) { return ask(ui, cmd_frame(0, serial++, 0x78, d1, port, 0, 0)); }
    void send(uint8_t cmd, uint8_t d1, uint8_t d2 = 0, uint8_t d3 = 0) {
        ASSERT_TRUE(ui.send(cmd_frame(0, serial++, cmd, d1, d2, d3, 0)));
    }
    void selectFile(const std::string& name) {
        std::string block = block_with_sum(name);
        ASSERT_TRUE(ui.send(cmd_frame(0, serial++, 0xF0, 0xBC, 0, (uint8_t)block.size(),
                                      (uint8_t)(block.size() >> 8)) +
                            block));
    }
    // Position notifications (C2 05) for ms; other datagrams go to others.
    std::vector<Position> positions(int ms, std::vector<std::string>* others = nullptr) {
        std::vector<Position> out;
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        std::string d;
        while (Clock::now() < end) {
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (!ui.recv(&d, left > 0 ? left : 1)) break;
            uint8_t b[8];
            if (decode_frame(d, b) && b[2] == 0xC2 && b[3] == 0x05)
                out.push_back({b[4] | (b[5] << 8), Clock::now()});
            else if (others)
                others->push_back(d);
        }
        return out;
    }
    // Waits (bounded) until a position notification with this second comes.
    bool waitPosition(int second, int ms) {
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end)
            for (const Position& p : positions(200))
                if (p.second == second) return true;
        return false;
    }
    // The picture numbers a second process reads from the preview segment
    // in frames pictures, repeats and unreadable ones left out.
    std::vector<int> previewNumbers(int frames) {
        std::vector<int> numbers;
        EngineProcess reader;
        EXPECT_TRUE(reader.start(SHMREADER_BINARY, root.path(), {},
                                 {"preview", root.file("pvw.ppm"), std::to_string(frames), "20000", "240"}));
        EXPECT_EQ(reader.wait(std::chrono::seconds(30)), 0) << reader.output();
        std::string out = reader.output();
        for (size_t at = out.find("number "); at != std::string::npos; at = out.find("number ", at + 1)) {
            int n = atoi(out.c_str() + at + 7);
            if (n >= 0 && (numbers.empty() || numbers.back() != n)) numbers.push_back(n);
        }
        return numbers;
    }
    size_t count(const std::string& text) {
        std::string log = engine.output();
        size_t n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }

    TempDir root;
    EngineProcess engine;
    QtCmdClient ui;
    uint8_t serial = 1;
};

TEST_F(FilePlaybackEngine, PlaysPausesSeeksLoopsAndCloses) {
    ASSERT_TRUE(select(0, 5).got);
    selectFile("clip.mp4");

    // The preview shows the file's pictures in order.
    std::vector<int> numbers = previewNumbers(30);
    ASSERT_GE(numbers.size(), 5u);
    int backwards = 0;
    for (size_t i = 1; i < numbers.size(); ++i) backwards += numbers[i] < numbers[i - 1];
    EXPECT_LE(backwards, 1) << "at most the loop's restart";

    // Positions once per second with the second, paced by the file.
    ASSERT_TRUE(waitPosition(1, 120000)) << engine.output();
    ASSERT_TRUE(waitPosition(2, 120000)) << "the next second follows";
    std::vector<Position> pos;

    // Pause holds the notifications; resume continues at once.
    send(0xC2, 0x02, 0x00);
    positions(300);
    EXPECT_TRUE(positions(1500).empty());
    send(0xC2, 0x02, 0x01);
    pos = positions(1500);
    ASSERT_FALSE(pos.empty()) << "resume";

    // Seek to 150 % is ignored; to 50 % lands on the key frame at 1 s.
    size_t jumps = count("will jump to the position");
    send(0xC2, 0x02, 0x02, 150);
    positions(300);
    EXPECT_EQ(count("will jump to the position"), jumps);
    ASSERT_TRUE(waitPosition(0, 120000)) << "the file loops";
    send(0xC2, 0x02, 0x02, 50);
    pos = positions(600);
    // The log line comes through a pipe: waited for, bounded.
    for (auto end = Clock::now() + std::chrono::seconds(120); count("will jump to the position") <= jumps && Clock::now() < end;)
        positions(200);
    EXPECT_EQ(count("will jump to the position"), jumps + 1);
    ASSERT_TRUE(waitPosition(2, 120000));

    // Close: no player, no notifications, and the preview select alone does
    // not play again.
    send(0xC2, 0x03);
    ASSERT_TRUE(engine.waitFor("End of file decoding", std::chrono::seconds(10)));
    positions(200);
    ASSERT_TRUE(select(0, 5).got);
    EXPECT_TRUE(positions(1500).empty());
    selectFile("clip.mp4");
    EXPECT_TRUE(waitPosition(1, 120000));
}

TEST_F(FilePlaybackEngine, RefusesUnsafeNamesAndOtherPreviews) {
    root.writeFile("media/x.mp4", root.readFile("media/usb0/clip.mp4"));
    root.writeFile("media/usb0/a..b.mp4", root.readFile("media/usb0/clip.mp4"));
    root.writeFile("media/usb0/dir/b.mp4", root.readFile("media/usb0/clip.mp4"));
    // Links that lead off the disk, and one that stays on it.
    ASSERT_EQ(symlink(root.file("media/x.mp4").c_str(), root.file("media/usb0/out.mp4").c_str()), 0);
    ASSERT_EQ(symlink("../../x.mp4", root.file("media/usb0/dir/up.mp4").c_str()), 0);
    ASSERT_EQ(symlink(root.file("media").c_str(), root.file("media/usb0/outdir").c_str()), 0);
    ASSERT_EQ(symlink("dir/b.mp4", root.file("media/usb0/in.mp4").c_str()), 0);

    ASSERT_TRUE(select(0, 2).got);  // a camera on preview
    std::vector<std::string> others;
    selectFile("clip.mp4");
    EXPECT_TRUE(positions(800, &others).empty());
    for (const std::string& d : others) {
        uint8_t b[8];
        EXPECT_FALSE(decode_frame(d, b) && b[2] == 0xF0) << "F0/BC has no reply: " << describe_datagram(d);
    }

    ASSERT_TRUE(select(0, 5).got);
    for (const std::string& name : {std::string("../x.mp4"), std::string("dir/../../x.mp4"), std::string(128, 'a'),
                                    std::string("out.mp4"), std::string("dir/up.mp4"), std::string("outdir/x.mp4"),
                                    std::string("missing.mp4")})
        selectFile(name);
    EXPECT_TRUE(positions(800).empty());
    EXPECT_EQ(count("FileDecode init done"), 0u) << engine.output();
    EXPECT_TRUE(engine.waitFor("missing.mp4) cannot exist!", std::chrono::seconds(5)));
    EXPECT_EQ(count("is refused!"), 5u) << "the links and the names with ..";

    selectFile("in.mp4");
    EXPECT_TRUE(waitPosition(1, 5000));
    send(0xC2, 0x03);

    selectFile("a..b.mp4");
    EXPECT_TRUE(waitPosition(1, 120000));
    send(0xC2, 0x03);
    selectFile("dir/b.mp4");
    EXPECT_TRUE(waitPosition(1, 120000));
}

TEST_F(FilePlaybackEngine, InputSelectAndTakeStopAndStartThePlayer) {
    ASSERT_TRUE(select(0, 5).got);
    selectFile("clip.mp4");
    ASSERT_TRUE(waitPosition(2, 120000));

    // A camera on preview stops the player; the file port again restarts it
    // from the start.
    ASSERT_TRUE(select(0, 2).got);
    EXPECT_EQ(count("Stop FileDecode pthread!"), 1u);
    EXPECT_TRUE(positions(1200).empty());
    ASSERT_TRUE(select(0, 5).got);
    std::vector<Position> pos;
    for (auto end = Clock::now() + std::chrono::seconds(120); pos.empty() && Clock::now() < end;) pos = positions(500);
    ASSERT_FALSE(pos.empty());
    EXPECT_EQ(pos[0].second, 1) << "from the start";
    EXPECT_EQ(count("Start decoding file("), 2u);

    // TAKE puts the file on programme: with no monitor and the same input on
    // both, the programme display writes the preview segment.
    ASSERT_TRUE(select(1, 0).got);
    std::vector<int> numbers = previewNumbers(12);
    ASSERT_GE(numbers.size(), 3u) << "programme shows the file";
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()) || numbers.back() < 10) << "in order or looped";

    // On programme it keeps playing while a camera is previewed; a TAKE of
    // the camera stops it.
    ASSERT_TRUE(select(0, 2).got);
    EXPECT_EQ(count("Stop FileDecode pthread!"), 1u);
    EXPECT_FALSE(positions(1500).empty());
    ASSERT_TRUE(select(1, 0).got);
    EXPECT_EQ(count("Stop FileDecode pthread!"), 2u);
}

// A USB disk that stops answering reads: the file plays a clip and then
// reads a FIFO whose writer never writes. Every command that stops or
// starts the player is answered within the user interface's 6 s (as failed
// while the read holds its thread), the other commands go on being answered,
// and a held thread that is let go later ends by itself.
TEST_F(FilePlaybackEngine, ADecodeThreadHeldByItsDiskHoldsNoCommand) {
    const std::string fifo = root.file("media/usb0/stuck.mp4");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    root.writeFile("media/usb0/held.mp4", "ffconcat version 1.0\nfile clip.mp4\nfile stuck.mp4\n");
    auto held = [&](int threads) {
        for (auto end = Clock::now() + std::chrono::seconds(120); Clock::now() < end; usleep(20 * 1000))
            if (threads_waiting(engine.pid(), "file decode", "pipe_read") >= threads) return true;
        return false;
    };
    auto answeredWithin6s = [&](const std::string& frame, bool nack, const char* what) {
        auto t0 = Clock::now();
        Answer a = ask(ui, frame, false, 10000);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        EXPECT_TRUE(a.got) << what << " unanswered\n" << engine.output();
        EXPECT_LT(ms, 6000) << what;
        if (a.got) EXPECT_EQ(a.d(1) == 0xFF, nack) << what << "\n" << engine.output();
    };

    ASSERT_TRUE(select(0, 5).got);
    selectFile("held.mp4");
    ASSERT_TRUE(waitPosition(1, 120000)) << engine.output();
    // The reads reach the FIFO; it gets a writer that sends nothing.
    int writer = -1;
    for (auto end = Clock::now() + std::chrono::seconds(120); writer < 0 && Clock::now() < end; usleep(20 * 1000))
        writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_TRUE(held(1));

    // A camera on preview must stop the player: failed, in time.
    answeredWithin6s(cmd_frame(0, serial++, 0x78, 0, 2, 0, 0), true, "select of a camera");
    answeredWithin6s(cmd_frame(0, serial++, 0x68, 0x01, 0, 0, 0), false, "68 01");
    // The file port again starts a new player, which plays the clip and is
    // held at the FIFO too; closing it then fails in time.
    answeredWithin6s(cmd_frame(0, serial++, 0x78, 0, 5, 0, 0), false, "select of the file");
    ASSERT_TRUE(waitPosition(1, 120000)) << engine.output();
    ASSERT_TRUE(held(2));
    answeredWithin6s(cmd_frame(0, serial++, 0xC2, 0x03, 0, 0, 0), true, "C2 03");
    answeredWithin6s(cmd_frame(0, serial++, 0x68, 0x01, 0, 0, 0), false, "68 01");

    // Let go, both held threads end by themselves, and a file plays again.
    close(writer);
    for (auto end = Clock::now() + std::chrono::seconds(60); count("given up by its owner has ended") < 2 && Clock::now() < end;)
        positions(100);
    EXPECT_EQ(count("given up by its owner has ended"), 2u) << engine.output();
    selectFile("clip.mp4");
    EXPECT_TRUE(waitPosition(1, 120000)) << engine.output();
    answeredWithin6s(cmd_frame(0, serial++, 0x68, 0x01, 0, 0, 0), false, "68 01");
}

// Files the player cannot show are refused at open, each with its reason in
// the log and the same (silent) answer to the user interface: no positions,
// and the next command is answered at once.
TEST_F(FilePlaybackEngine, FilesItCannotShowAreRefusedAndBFramesPlayAndLoop) {
    fileclips::Clip silent;
    silent.audioRate = 0;
    ASSERT_TRUE(fileclips::make_clip(root.file("media/usb0/silent.mp4"), silent));
    ASSERT_TRUE(fileclips::make_test_clip(root.file("media/usb0/hevc.mp4"), "libx265 -x265-params log-level=error",
                                          "320x240", 3));
    ASSERT_TRUE(fileclips::make_test_clip(root.file("media/usb0/mpeg4.avi"), "mpeg4", "320x240", 3));
    ASSERT_TRUE(fileclips::make_test_clip(root.file("media/usb0/uhd.mp4"), "libx264 -preset ultrafast", "3840x2160", 2));
    fileclips::Clip bframes;
    bframes.bframes = 2;
    bframes.seconds = 2;
    ASSERT_TRUE(fileclips::make_clip(root.file("media/usb0/bframes.mp4"), bframes));

    struct Row {
        const char* file;
        const char* log;
    } rows[] = {
        {"silent.mp4", "find video stream failed!"},
        {"hevc.mp4", "The file cannot be played: its video is not H.264"},
        {"mpeg4.avi", "The file cannot be played: its video is not H.264"},
        {"uhd.mp4", "The file cannot be played: its pictures are larger than 1920x1080"},
    };
    ASSERT_TRUE(select(0, 5).got);
    for (const Row& r : rows) {
        size_t before = count(r.log);
        selectFile(r.file);  // replaces the refused player before it
        auto until = Clock::now() + std::chrono::seconds(20);
        while (count(r.log) == before && Clock::now() < until) positions(100);
        ASSERT_GT(count(r.log), before) << r.file << engine.output();
        Answer q = ask(ui, cmd_frame(0, serial++, 0x78, 2, 0, 0, 0), false, 2000);
        EXPECT_TRUE(q.got) << r.file << ": the next command is answered at once";
        EXPECT_TRUE(positions(1500).empty()) << r.file << " plays";
    }
    EXPECT_EQ(count("Start decoding file("), 0u) << engine.output();

    selectFile("bframes.mp4");
    ASSERT_TRUE(waitPosition(1, 120000)) << engine.output();
    ASSERT_TRUE(waitPosition(0, 120000)) << "loops";
    EXPECT_TRUE(waitPosition(1, 120000));
}

TEST_F(FilePlaybackEngine, AFileCutWhilePlayingStopsThePlayerOnce) {
    fileclips::Clip c;  // larger than what the demuxer holds in memory
    c.seconds = 12;
    c.width = 640;
    c.height = 480;
    ASSERT_TRUE(fileclips::make_clip(root.file("media/usb0/cut.mp4"), c));
    ASSERT_TRUE(select(0, 5).got);
    // What the engine uses without a player, over the window used below.
    const int windowMs = 4000;
    long idleCpu = cpu_ms(engine.pid());
    positions(windowMs);
    idleCpu = cpu_ms(engine.pid()) - idleCpu;

    selectFile("cut.mp4");
    ASSERT_TRUE(waitPosition(1, 30000)) << engine.output();
    ASSERT_EQ(truncate(root.file("media/usb0/cut.mp4").c_str(), 0), 0);

    // What was read before the cut may still play; after that nothing runs.
    positions(1500);
    const size_t logAt = engine.output().size();
    const long cpuAt = cpu_ms(engine.pid());
    std::vector<Position> pos = positions(windowMs);
    const long cpuUsed = cpu_ms(engine.pid()) - cpuAt;
    EXPECT_TRUE(pos.empty()) << "position " << pos.front().second;
    EXPECT_LT(cpuUsed - idleCpu, 1000) << "a player that loops on the cut file keeps a core busy (idle " << idleCpu
                                       << " ms, now " << cpuUsed << " ms)";
    EXPECT_LT(engine.output().size() - logAt, 20000u) << engine.output().substr(engine.output().size() - 2000);
    EXPECT_EQ(count("The file cannot be read ("), 1u);
    EXPECT_LE(count("will be replayed soon"), 1u);

    // The next command is answered and a good file plays again.
    ASSERT_TRUE(select(0, 5).got);
    selectFile("clip.mp4");
    EXPECT_TRUE(waitPosition(1, 30000));
}

}  // namespace
