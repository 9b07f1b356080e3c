// Recording through the engine process over UDP, with the real relay daemon
// (a df stand-in first on its PATH reading the test's table of mounts), the
// disks as folders under the device root and the programme camera fed from a
// clip. Files are checked with ffprobe and ffmpeg.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "EngineAsk.h"
#include "EngineProcess.h"
#include "EngineSettings.h"
#include "InputParamConf.h"
#include "QtCmdClient.h"
#include "RecordEngineFixture.h"
#include "RecordCheck.h"
#include "../rtmp/RtmpEngineKit.h"
#include "ShellRelayClient.h"

using namespace std::chrono;
using testsupport::EngineProcess;
using testsupport::QtCmdClient;
using testsupport::TempDir;
using namespace recordengine;

namespace {

// Start, state, name, stop and remount; the file is the programme at the
// output size with an AAC track, as long as the recording, decoding cleanly
// and marked key exactly at its IDR pictures, the first packet among them.
TEST_F(RecordEngine, RecordsOverUdp) {
    startEngine();
    EXPECT_EQ(fileName(), "") << "no recording yet";
    EXPECT_EQ(recordingByte(), 0);
    expectEcho(0x00, 0x01);
    auto started = steady_clock::now();
    EXPECT_EQ(recordingByte(), 1);
    std::string name = fileName();
    EXPECT_TRUE(matches_record_name(name, "/media/usb0")) << name;
    std::string file = root_.path() + name;
    double held = waitForContent(file, 4.0);
    ASSERT_GE(held, 4.0) << engine_->output();
    auto stopping = steady_clock::now();
    expectEcho(0x00, 0x02);
    double recorded = duration<double>(stopping - started).count();
    EXPECT_EQ(recordingByte(), 0);
    EXPECT_EQ(fileName(), name) << "still names the last recording";
    std::string dir = root_.file("media/usb0");
    // The remount follows the answer.
    std::string stubs;
    for (auto end = steady_clock::now() + seconds(30); steady_clock::now() < end; usleep(100000))
        if ((stubs = root_.readFile("stub-tools.log")).find("mount " + root_.file("dev/sda1")) != std::string::npos) break;
    EXPECT_NE(stubs.find("sync\n"), std::string::npos) << "the host's sync ran\n" << stubs;
    EXPECT_NE(stubs.find("umount " + dir + "\n"), std::string::npos) << stubs;
    EXPECT_NE(stubs.find("mount " + root_.file("dev/sda1") + " " + dir + "\n"), std::string::npos) << stubs;

    recordcheck::Probe p = recordcheck::probe(file);
    EXPECT_EQ(p.video, "h264") << p.raw;
    EXPECT_EQ(p.width, 1920);
    EXPECT_EQ(p.height, 1080);
    EXPECT_EQ(p.audio, "aac");
    EXPECT_EQ(p.sampleRate, 44100);
    EXPECT_EQ(p.channels, 2);
    // All that was there while it ran, and no more than the time it ran.
    EXPECT_GE(p.duration, held) << p.raw;
    EXPECT_LE(p.duration, recorded * 1.1 + 0.5) << p.raw;
    EXPECT_EQ(recordcheck::decode_errors(file), "");
    recordcheck::KeyCheck k = recordcheck::video_keys(file);
    ASSERT_FALSE(k.packetKey.empty());
    EXPECT_TRUE(k.packetKey[0]);
    EXPECT_EQ(k.packetKey, k.frameKey);
    EXPECT_EQ(files("media/usb0").size(), 1u);
}

// The disk with the most free space takes the recording; names taken in
// that second get the next number; a long answer means "/media/usb0"; a
// start while recording changes nothing, not even the disk.
TEST_F(RecordEngine, DiskChoiceAndNames) {
    setMounts({{"/dev/sda1", "ext4", 500000, "/media/usb0"}, {"/dev/sdb1", "ext4", 900000, "/media/usb1"}});
    // Names of the coming seconds are taken already, up to "_1" (recordings
    // are never empty: an empty one is removed).
    for (const std::string& base : coming_names(60)) {
        root_.writeFile("media/usb1/" + base + ".mp4", "x");
        root_.writeFile("media/usb1/" + base + "_1.mp4", "x");
    }
    startEngine();
    expectEcho(0x00, 0x01);
    std::string name = fileName();
    EXPECT_EQ(name.compare(0, 19, "/media/usb1/record_"), 0) << name;
    EXPECT_EQ(name.size(), 19u + 14 + 6) << name;
    EXPECT_EQ(name.substr(name.size() > 6 ? name.size() - 6 : 0), "_2.mp4") << name;
    expectEcho(0x00, 0x02);

    setMounts({{"/dev/sda1", "ext4", 500000, "/media/usb0"}, {"/dev/sdc1", "ext4", 990000, "/media/usb_long1"}});
    expectEcho(0x00, 0x01);
    name = nameAfter(name);
    EXPECT_TRUE(matches_record_name(name, "/media/usb0")) << name;
    // Another disk now has the most space: a second start keeps the first.
    setMounts({{"/dev/sda1", "ext4", 500000, "/media/usb0"}, {"/dev/sdb1", "ext4", 999999, "/media/usb1"}});
    size_t usb1Files = files("media/usb1").size();
    expectEcho(0x00, 0x01);
    EXPECT_EQ(recordingByte(), 1);
    EXPECT_EQ(fileName(), name);
    sleep(1);
    expectEcho(0x00, 0x02);
    EXPECT_EQ(files("media/usb0").size(), 1u);
    EXPECT_EQ(files("media/usb1").size(), usb1Files);
    EXPECT_EQ(recordcheck::decode_errors(root_.path() + name), "");
}

// Starts that cannot record are answered and leave nothing behind: no disk
// present, no disk mounted, no relay daemon (answered within its bound).
TEST_F(RecordEngine, StartsThatCannotRecord) {
    startEngine();
    recordcheck::run("rmdir " + root_.file("sys/bus/usb/devices/1-1"));
    expectEcho(0x00, 0x01);
    EXPECT_EQ(recordingByte(), 0);
    root_.mkdirs("sys/bus/usb/devices/1-1");
    setMounts({});
    expectEcho(0x00, 0x01);
    EXPECT_EQ(recordingByte(), 0);
    setMounts({{"/dev/sda1", "ext4", 900000, "/media/usb0"}});
    stopRelay();
    // Answered after the relay's bound; generous, as a loaded machine is slow.
    expectEcho(0x00, 0x01, RELAY_REPLY_TIMEOUT_MS + 30000);
    EXPECT_EQ(recordingByte(), 0);
    EXPECT_TRUE(files("media/usb0").empty());
    EXPECT_EQ(fileName(), "");
    EXPECT_TRUE(engine_->running());
}

// A stop after the relay daemon died cannot learn the disk's device: it
// leaves the disk mounted as it was (no umount), says so, and is answered.
TEST_F(RecordEngine, StopWithoutTheRelayLeavesTheDiskMounted) {
    startEngine();
    expectEcho(0x00, 0x01);
    std::string file = root_.path() + fileName();
    ASSERT_GT(waitForContent(file, 1.0), 0.0) << engine_->output();
    stopRelay();
    expectEcho(0x00, 0x02);
    EXPECT_EQ(recordingByte(), 0);
    // The remount follows the answer.
    EXPECT_TRUE(engine_->waitFor("remount skipped", seconds(60))) << engine_->output();
    std::string stubs = root_.readFile("stub-tools.log");
    EXPECT_NE(stubs.find("sync\n"), std::string::npos) << stubs;
    EXPECT_EQ(stubs.find("umount "), std::string::npos) << "the disk was unmounted\n" << stubs;
    EXPECT_NE(engine_->output().find("remount skipped: no device known for /media/usb0, the disk stays mounted"),
              std::string::npos)
        << engine_->output();
    EXPECT_EQ(recordcheck::decode_errors(file), "");
}

// An HDMI programme input (stored before start) delivers nothing, so the
// start waits no longer than the UI does and is answered as failed; after F0/B5 changed the output to
// 1280x720, a recording is 1280x720.
TEST_F(RecordEngine, StartWaitsForTheOutputAndFollowsItsSize) {
    struct Case {
        const char* name;
        uint8_t mainIndex;
        std::string outputBlock;  // F0/B5 before the start, if any
        bool records;
        int width, height;
    } cases[] = {
        {"HDMI programme", 2, "", false, 0, 0},
        {"F0/B5 to 1280x720", 0, std::string("\x00\x02\xA0\x0F", 4), true, 1280, 720},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> rec = testsupport::default_settings();
        ASSERT_EQ(rec.size(), INPUT_PARAM_CONF_SIZE);
        rec[IPC_OFF_MAIN_INDEX] = c.mainIndex;
        testsupport::write_settings(root_, rec);
        startEngine({}, c.records);
        uint8_t r[8];
        if (!c.outputBlock.empty()) {
            std::string frame = testsupport::cmd_frame(0, ++serial_, 0xF0, 0xB5, 0, (uint8_t)(c.outputBlock.size() + 1), 0) +
                                testsupport::block_with_sum(c.outputBlock);
            ASSERT_TRUE(command(frame, r, 30000)) << engine_->output();
        }
        sleep(1);
        if (c.records) {
            expectEcho(0x00, 0x01, 60000);
            EXPECT_EQ(recordingByte(), 1);
            std::string file = root_.path() + fileName();
            EXPECT_GT(waitForContent(file, 1.0), 0.0) << engine_->output();
            expectEcho(0x00, 0x02);
            recordcheck::Probe p = recordcheck::probe(file);
            EXPECT_EQ(p.width, c.width) << p.raw;
            EXPECT_EQ(p.height, c.height);
            EXPECT_EQ(recordcheck::decode_errors(file), "");
        } else {
            // Once the engine answers at all: answered within the UI's 6 s, as a failure.
            ASSERT_TRUE(command(0x68, 0x01, 0x00, r, 60000)) << engine_->output();
            ASSERT_TRUE(command(0xC2, 0x00, 0x01, r, 6000)) << engine_->output();
            EXPECT_EQ(std::vector<int>(r + 3, r + 7), std::vector<int>(4, 0xFF));
            EXPECT_EQ(recordingByte(), 0);
            EXPECT_TRUE(files("media/usb0").empty());
            // The log comes through a pipe, after the reply.
            EXPECT_TRUE(engine_->waitFor("record start: the output did not run in time"));
        }
        stopEngine();
        stopRelay();
        recordcheck::run("rm -f " + root_.file("media/usb0") + "/*");
    }
}

// A pulled disk stops the recording at once without a trailer; the engine
// goes on. What was written decodes, also a copy cut in the middle and the
// file of an engine killed while recording.
TEST_F(RecordEngine, CutRecordingsKeepWhatWasWritten) {
    startEngine();
    expectEcho(0x00, 0x01);
    std::string file = root_.path() + fileName();
    ASSERT_GE(waitForContent(file, 2.0), 2.0) << engine_->output();
    recordcheck::run("cp " + file + " " + root_.file("cut.mp4"));
    double copied = recordcheck::probe(root_.file("cut.mp4")).duration;
    ASSERT_GE(waitForContent(file, copied + 1.0), copied + 1.0) << "the recording goes on after the copy";
    recordcheck::run("rmdir " + root_.file("sys/bus/usb/devices/1-1"));
    ASSERT_TRUE(engine_->waitFor("stop record \r\n", seconds(30))) << engine_->output();
    // The device monitor tells the UI after the recording has stopped.
    bool removed = false;
    std::string d;
    for (auto end = steady_clock::now() + seconds(30); !removed && steady_clock::now() < end;)
        removed = client_.recv(&d, 200) && d == testsupport::reply_frame(0, 0, 0xD0, 0x03, 0x00, 0, 0);
    EXPECT_TRUE(removed);
    EXPECT_EQ(recordingByte(), 0);
    EXPECT_FALSE(recordcheck::has_trailer_index(file));
    EXPECT_EQ(recordcheck::decode_errors(file), "");
    EXPECT_GE(recordcheck::probe(file).duration, copied + 1.0);
    auto error_lines = [](const std::string& f) {
        std::string e = recordcheck::decode_errors(f);
        return (int)std::count(e.begin(), e.end(), '\n');
    };
    EXPECT_LE(error_lines(root_.file("cut.mp4")), 1);
    EXPECT_GT(copied, 1.0);

    root_.mkdirs("sys/bus/usb/devices/1-1");
    sleep(1);  // a new name
    expectEcho(0x00, 0x01);
    std::string second = root_.path() + fileName();
    ASSERT_NE(second, file);
    ASSERT_GE(waitForContent(second, 1.5), 1.5) << engine_->output();
    stopEngine(SIGKILL);
    EXPECT_LE(error_lines(second), 1);
    EXPECT_GT(recordcheck::probe(second).duration, 1.0);
}

// A FAT32 disk with a lowered split size: the recording goes on in parts,
// each starting on a key frame and decoding.
TEST_F(RecordEngine, Fat32RecordingSplits) {
    setMounts({{"/dev/sda1", "vfat", 900000, "/media/usb0"}});
    startEngine({{"RECORD_SPLIT_BYTES", "300000"}});
    expectEcho(0x00, 0x01);
    std::string name = fileName();
    std::string base = root_.path() + name.substr(0, name.size() - 4);
    struct stat st;
    bool third = false;
    for (int i = 0; i < 600 && !third; ++i) {
        third = stat((base + "_part3.mp4").c_str(), &st) == 0;
        usleep(100000);
    }
    ASSERT_TRUE(third) << engine_->output();
    EXPECT_GT(waitForContent(base + "_part3.mp4", 0.5), 0.0) << "the third part gets pictures";
    expectEcho(0x00, 0x02);
    for (int part = 1; part <= 3; ++part) {
        SCOPED_TRACE(part);
        std::string f = base + "_part" + std::to_string(part) + ".mp4";
        EXPECT_EQ(recordcheck::decode_errors(f), "");
        recordcheck::KeyCheck k = recordcheck::video_keys(f);
        ASSERT_FALSE(k.packetKey.empty());
        EXPECT_TRUE(k.packetKey[0]);
        EXPECT_EQ(k.packetKey, k.frameKey);
    }
    EXPECT_EQ(fileName(), name) << "the UI keeps the recording's first name";
}

// A disk that fails writes when the FAT32 split opens the next part (a full
// device there): the recording ends and the UI is told as when the disk is
// pulled; what was written before stays playable.
TEST_F(RecordEngine, FailingNextPartStopsTheRecording) {
    setMounts({{"/dev/sda1", "vfat", 900000, "/media/usb0"}});
    // Whatever second the recording starts in, its second part fails.
    for (const std::string& base : coming_names(180))
        ASSERT_EQ(symlink("/dev/full", root_.file("media/usb0/" + base + "_part2.mp4").c_str()), 0);
    startEngine({{"RECORD_SPLIT_BYTES", "300000"}});
    expectEcho(0x00, 0x01);
    std::string name = fileName();
    ASSERT_TRUE(engine_->waitFor("init record faild", seconds(60))) << engine_->output();
    bool told = false;
    std::string d;
    for (auto end = steady_clock::now() + seconds(30); !told && steady_clock::now() < end;)
        told = client_.recv(&d, 200) && d == testsupport::reply_frame(0, 0, 0xD0, 0x03, 0x00, 0, 0);
    EXPECT_TRUE(told) << engine_->output();
    EXPECT_EQ(recordingByte(), 0);
    EXPECT_TRUE(engine_->running());
    std::string part1 = root_.path() + name.substr(0, name.size() - 4) + "_part1.mp4";
    EXPECT_EQ(recordcheck::decode_errors(part1), "");
    EXPECT_GT(recordcheck::probe(part1).duration, 0.0);
}

}  // namespace

namespace {

// A stream that runs when a recording starts pauses while the encoder's
// packets go to the recording alone, and resumes after the stop: a reader of
// the stream sees a gap of about the recording's length, then packets again.
TEST_F(RecordEngine, StreamPausesWhileRecording) {
    rtmpkit::Nginx nginx(1935);
    ASSERT_TRUE(nginx.start()) << nginx.log();
    startEngine();
    uint8_t r[8];
    ASSERT_TRUE(command(rtmpkit::f0b4(++serial_, 1, rtmpkit::quoted_list({nginx.url("pgm")})), r, 30000));
    ASSERT_TRUE(rtmpkit::wait_until([&] { return nginx.publishes("pgm") == 1; }, seconds(20))) << nginx.log();
    // What nginx received on the stream, from its first packet on (a reader
    // that joins late, as one on a loaded machine may, never sees the pause).
    std::string received = nginx.recording("pgm");
    ASSERT_TRUE(rtmpkit::wait_until([&] { return rtmpkit::video_times(received).size() > 30; }, seconds(60)))
        << "the stream does not run before the recording\n" << nginx.log();
    expectEcho(0x00, 0x01);
    auto started = steady_clock::now();
    std::string file = root_.path() + fileName();
    double held = waitForContent(file, 4.0);
    ASSERT_GE(held, 4.0) << engine_->output();
    double recorded = duration<double>(steady_clock::now() - started).count();
    expectEcho(0x00, 0x02);
    // Packets that arrive from now on came after the recording.
    size_t before = rtmpkit::video_times(received).size();
    std::vector<double> t;
    rtmpkit::wait_until([&] { return (t = rtmpkit::video_times(received)).size() > before + 10; }, seconds(60));
    size_t gapAt = 0;
    double gap = 0;
    for (size_t i = 1; i < t.size(); ++i)
        if (t[i] - t[i - 1] > gap) {
            gap = t[i] - t[i - 1];
            gapAt = i;
        }
    std::string times;
    for (double v : t) times += std::to_string(v) + "\n";
    // The gap spans the recording: at least what it held, at most how long it ran.
    EXPECT_GE(gap, held - 1.5) << times;
    EXPECT_LE(gap, recorded + 1.5) << times;
    // Packet counts around the gap depend on the machine's speed: some will do.
    EXPECT_GT(t.size() - gapAt, 5u) << "the stream resumed";
    EXPECT_GT(gapAt, 5u) << "the stream ran before";
    double length = recordcheck::probe(file).duration;
    EXPECT_GE(length, held);
    EXPECT_LE(length, recorded * 1.1 + 0.5);
}

}  // namespace
