// File playback driven over UDP against the engine: the preview picture read
// by a second process, the position notifications, the playback commands,
// refusals of unsafe names and the file steps of input select and TAKE.
#include <signal.h>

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
                                    std::string("missing.mp4")})
        selectFile(name);
    EXPECT_TRUE(positions(800).empty());
    EXPECT_EQ(count("FileDecode init done"), 0u) << engine.output();
    EXPECT_TRUE(engine.waitFor("missing.mp4) cannot exist!", std::chrono::seconds(5)));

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

TEST_F(FilePlaybackEngine, FileWithoutAudioIsRefusedAndBFramesPlayAndLoop) {
    fileclips::Clip silent;
    silent.audioRate = 0;
    ASSERT_TRUE(fileclips::make_clip(root.file("media/usb0/silent.mp4"), silent));
    fileclips::Clip bframes;
    bframes.bframes = 2;
    bframes.seconds = 2;
    ASSERT_TRUE(fileclips::make_clip(root.file("media/usb0/bframes.mp4"), bframes));

    ASSERT_TRUE(select(0, 5).got);
    selectFile("silent.mp4");
    ASSERT_TRUE(engine.waitFor("find video stream failed!", std::chrono::seconds(10)));
    Answer q = ask(ui, cmd_frame(0, serial++, 0x78, 2, 0, 0, 0), false, 2000);
    EXPECT_TRUE(q.got) << "the next command is answered at once";
    EXPECT_TRUE(positions(800).empty());

    selectFile("bframes.mp4");
    ASSERT_TRUE(waitPosition(1, 120000)) << engine.output();
    ASSERT_TRUE(waitPosition(0, 120000)) << "loops";
    EXPECT_TRUE(waitPosition(1, 120000));
}

}  // namespace
