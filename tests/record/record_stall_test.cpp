// Recording commands while the disk stalls or fills, through the engine
// process: the command thread answers within the UI's 6 s whatever the disk
// does, a recording the user did not stop is told once, and a recording
// without a picture leaves no file. The cases that mount a disk of their own
// (an ext4 image on a loop device, frozen with fsfreeze; a small tmpfs) run
// in their own mount namespace (ctest: record_stall_own_mounts_*) and are
// skipped elsewhere.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "EngineSettings.h"
#include "RecordEngineFixture.h"

using namespace std::chrono;
using namespace recordengine;

namespace {

// The UI's time-out for an answer.
constexpr int kUiAnswerMs = 6000;

class RecordStall : public RecordEngine {
protected:
    // The output at 848x480: these cases are about the disk, not the
    // picture, and a small picture keeps the engine's encoding and the
    // checks' decoding light when many engines share a loaded machine.
    void SetUp() override {
        RecordEngine::SetUp();
        std::vector<uint8_t> rec = testsupport::default_settings();
        ASSERT_EQ(rec.size(), INPUT_PARAM_CONF_SIZE);
        rec[IPC_OFF_SCALE_TYPE] = 2;
        testsupport::write_settings(root_, rec);
    }
    void TearDown() override {
        // Whatever failed: thawed, the engine ended, then unmounted.
        if (frozen_) sh("/sbin/fsfreeze -u " + disk());
        RecordEngine::TearDown();
        if (mounted_) sh("/bin/umount " + disk() + " || /bin/umount -l " + disk());
    }
    static int sh(const std::string& cmd) { return system((cmd + " >/dev/null 2>&1").c_str()); }
    std::string disk() { return root_.file("media/usb0"); }
    bool ownMounts() { return getenv("RECORD_OWN_MOUNTS") != nullptr; }
    // An ext4 image on a loop device at media/usb0; false: no loop device here.
    bool mountImage() {
        std::string image = root_.file("disk.img");
        recordcheck::run("truncate -s 512M " + image + " && /sbin/mkfs.ext4 -q -F " + image);
        mounted_ = sh("/bin/mount -o loop " + image + " " + disk()) == 0;
        return mounted_;
    }
    bool freeze() {
        frozen_ = sh("/sbin/fsfreeze -f " + disk()) == 0;
        return frozen_;
    }
    void thaw() {
        sh("/sbin/fsfreeze -u " + disk());
        frozen_ = false;
    }
    // One command: false when no answer came within the UI's time-out.
    bool answered(uint8_t cmd, uint8_t d1, uint8_t d2) {
        uint8_t r[8];
        return command(cmd, d1, d2, r, kUiAnswerMs);
    }
    // The D0 03 00 frames (disk lost) that arrive within the time given.
    int diskLostNotices(milliseconds during) {
        int n = 0;
        std::string d;
        std::string lost = testsupport::reply_frame(0, 0, 0xD0, 0x03, 0x00, 0, 0);
        for (auto end = steady_clock::now() + during; steady_clock::now() < end;)
            if (client_.recv(&d, 200) && d == lost) ++n;
        return n;
    }

    // The recording byte reaches want (the recorder works its queue first).
    bool wait_until_recording(int want) {
        for (auto end = steady_clock::now() + seconds(60); steady_clock::now() < end; usleep(200000))
            if (recordingByte() == want) return true;
        return false;
    }

    bool mounted_ = false, frozen_ = false;
};

// A frozen file system: the stop of a running recording and the next start
// are answered within the UI's time-out, and so is every other command
// meanwhile. The start finds the recorder's worker still held by the stop:
// it is answered at once and records once the disk lets it (had the worker
// been free, it was given up at its bound and its open undoes itself). A
// SIGINT while the disk is frozen is acted on at once; the engine ends once
// the disk lets its calls go, and the next engine removes the empty file
// that the cut open may have left.
TEST_F(RecordStall, FrozenDiskStopAndStartAreAnswered) {
    if (!ownMounts()) GTEST_SKIP() << "runs in its own mount namespace (record_stall_own_mounts_*)";
    if (!mountImage()) GTEST_SKIP() << "no loop device to mount an ext4 image";
    startEngine();
    expectEcho(0x00, 0x01);
    std::string name = fileName();
    ASSERT_GE(waitForContent(root_.path() + name, 1.0), 1.0) << engine_->output();
    if (!freeze()) GTEST_SKIP() << "fsfreeze is not available";

    EXPECT_TRUE(answered(0xC2, 0x00, 0x02)) << "stop, frozen\n" << engine_->output();
    EXPECT_TRUE(answered(0x68, 0x01, 0x00)) << engine_->output();
    EXPECT_TRUE(answered(0xC2, 0x00, 0x01)) << "start, frozen\n" << engine_->output();
    EXPECT_TRUE(answered(0x68, 0x01, 0x00)) << engine_->output();

    thaw();
    // Once the disk takes writes again the stopped recording is finished by
    // its writer, and the start that waited for the worker records (or is
    // given up). A second recording is stopped as soon as it holds a second
    // of pictures, before any file is decoded: left running while a loaded
    // machine decodes, it would grow, and its own decode with it.
    std::string second;
    bool givenUp = false;
    for (auto end = steady_clock::now() + seconds(60); steady_clock::now() < end; usleep(200000)) {
        if ((givenUp = engine_->output().find("record start given up") != std::string::npos)) break;
        std::string now = fileName();
        if (!now.empty() && now != name && now[0] != '<') {
            second = now;
            break;
        }
    }
    ASSERT_TRUE(givenUp || !second.empty()) << "the start neither records nor is given up\n" << engine_->output();
    if (!second.empty()) {
        ASSERT_GE(waitForContent(root_.path() + second, 1.0), 1.0) << engine_->output();
        expectEcho(0x00, 0x02);
    }
    std::string errors = "not decoded";
    for (auto end = steady_clock::now() + seconds(60); steady_clock::now() < end; sleep(1))
        if ((errors = recordcheck::decode_errors(root_.path() + name)).empty()) break;
    EXPECT_EQ(errors, "");
    if (!second.empty()) {
        EXPECT_EQ(recordcheck::decode_errors(root_.path() + second), "");
    }
    EXPECT_EQ(recordingByte(), 0);

    ASSERT_TRUE(freeze());
    sleep(1);  // a new name
    EXPECT_TRUE(answered(0xC2, 0x00, 0x01)) << "start, frozen again\n" << engine_->output();
    engine_->signal(SIGINT);
    EXPECT_TRUE(engine_->waitFor("stop!!!", seconds(30))) << engine_->output();
    thaw();
    EXPECT_GE(engine_->wait(seconds(60)), 0) << "the engine ended after the thaw";

    // The open that the SIGINT cut may have left an empty file of the
    // recorder's naming: the next engine's recorder removes it when it
    // finds the disk, and records as usual.
    stopRelay();
    startEngine();
    expectEcho(0x00, 0x01);
    std::string next = fileName();
    ASSERT_GE(waitForContent(root_.path() + next, 1.0), 1.0) << engine_->output();
    expectEcho(0x00, 0x02);
    for (const std::string& f : files("media/usb0")) {
        struct stat st;
        ASSERT_EQ(stat(root_.file("media/usb0/" + f).c_str(), &st), 0);
        EXPECT_TRUE(f == "lost+found" || st.st_size > 0) << f << " is empty";
    }
}

// The FAT32 split's next part blocks its open (a FIFO there that nobody
// reads): the stop and every other command are still answered; once the
// part opens, the split sees the stop and removes it.
TEST_F(RecordStall, StalledSplitLeavesCommandsAnswered) {
    setMounts({{"/dev/sda1", "vfat", 900000, "/media/usb0"}});
    for (const std::string& base : coming_names(180))
        ASSERT_EQ(mkfifo(root_.file("media/usb0/" + base + "_part2.mp4").c_str(), 0644), 0);
    startEngine({{"RECORD_SPLIT_BYTES", "300000"}});
    expectEcho(0x00, 0x01);
    std::string name = fileName();
    std::string base = root_.path() + name.substr(0, name.size() - 4);
    struct stat st;
    bool split = false;
    for (auto end = steady_clock::now() + seconds(120); !split && steady_clock::now() < end; usleep(100000))
        split = stat((base + "_part1.mp4").c_str(), &st) == 0;
    ASSERT_TRUE(split) << engine_->output();
    sleep(1);  // the open of the second part waits for a reader

    EXPECT_TRUE(answered(0xC2, 0x00, 0x02)) << "stop during the stalled split\n" << engine_->output();
    EXPECT_TRUE(answered(0x68, 0x01, 0x00)) << engine_->output();
    EXPECT_EQ(recordingByte(), 0);

    // A reader lets the open go on: the part gets nothing and is removed.
    int reader = open((base + "_part2.mp4").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_TRUE(engine_->waitFor("record start given up", seconds(60))) << engine_->output();
    close(reader);
    EXPECT_NE(stat((base + "_part2.mp4").c_str(), &st), 0) << "the second part was removed";
    EXPECT_EQ(recordingByte(), 0);
    EXPECT_EQ(recordcheck::decode_errors(base + "_part1.mp4"), "");
    EXPECT_TRUE(engine_->running());
}

// Another writer fills the disk under a recording: the free-space check
// stops it with its trailer, and the UI is told exactly once.
TEST_F(RecordStall, DiskFilledByAnotherWriterIsToldOnce) {
    if (!ownMounts()) GTEST_SKIP() << "runs in its own mount namespace (record_stall_own_mounts_*)";
    ASSERT_EQ(sh("/bin/mount -t tmpfs -o size=160m tmpfs " + disk()), 0);
    mounted_ = true;
    startEngine();
    expectEcho(0x00, 0x01);
    std::string file = root_.path() + fileName();
    ASSERT_GE(waitForContent(file, 1.0), 1.0) << engine_->output();
    // Below the 100 MiB the recorder needs.
    ASSERT_EQ(sh("dd if=/dev/zero of=" + disk() + "/filler bs=1M count=80"), 0);
    ASSERT_TRUE(engine_->waitFor("stop record \r\n", seconds(60))) << engine_->output();
    EXPECT_EQ(diskLostNotices(seconds(5)), 1) << engine_->output();
    EXPECT_EQ(recordingByte(), 0);
    EXPECT_TRUE(recordcheck::has_trailer_index(file));
    EXPECT_EQ(recordcheck::decode_errors(file), "");
}

// A burst of record commands (100 start/stop pairs, 20 ms apart) with an
// identification query (68 01) among them: every query is answered within
// the UI's time-out while the burst runs, and the recorder ends as the last
// command asked, ready for the next recording.
TEST_F(RecordStall, BurstOfRecordCommandsLeavesQueriesAnswered) {
    startEngine();
    struct Query {
        uint8_t serial;
        steady_clock::time_point sent, answered;
        bool got;
    };
    std::mutex lock;
    std::vector<Query> queries;
    std::atomic<bool> sending{true};
    uint8_t serial = serial_;
    std::thread sender([&] {
        for (int pair = 0; pair < 100; ++pair) {
            for (uint8_t d2 : {0x01, 0x02}) {
                client_.send(testsupport::cmd_frame(0, ++serial, 0xC2, 0x00, d2, 0, 0));
                usleep(20000);
            }
            if (pair % 5 == 0) {
                std::lock_guard<std::mutex> l(lock);
                queries.push_back({++serial, steady_clock::now(), {}, false});
                client_.send(testsupport::cmd_frame(0, serial, 0x68, 0x01, 0, 0, 0));
            }
        }
        sending = false;
    });
    // Bounded in all: the burst's 4 s, then the UI's time-out for the last query.
    auto end = steady_clock::now() + seconds(120);
    for (bool done = false; !done && steady_clock::now() < end;) {
        std::string d;
        uint8_t b[8];
        bool got = client_.recv(&d, 100) && testsupport::decode_frame(d, b) && b[2] == 0x68;
        std::lock_guard<std::mutex> l(lock);
        for (Query& q : queries)
            if (got && !q.got && q.serial == b[1]) {
                q.got = true;
                q.answered = steady_clock::now();
            }
        done = !sending;
        for (const Query& q : queries)
            if (!q.got && steady_clock::now() - q.sent < milliseconds(kUiAnswerMs)) done = false;
    }
    sender.join();
    serial_ = serial;
    ASSERT_EQ(queries.size(), 20u);
    for (const Query& q : queries) {
        SCOPED_TRACE(q.serial);
        ASSERT_TRUE(q.got) << "68 01 unanswered\n" << engine_->output();
        EXPECT_LE(duration_cast<milliseconds>(q.answered - q.sent).count(), kUiAnswerMs);
    }
    EXPECT_EQ(recordingByte(), 0);
    sleep(1);  // a new name
    expectEcho(0x00, 0x01);
    EXPECT_TRUE(wait_until_recording(1)) << engine_->output();
    expectEcho(0x00, 0x02);
    EXPECT_TRUE(engine_->running());
}

// A stop right after the start: a file that got no picture is removed; one
// that did is playable.
TEST_F(RecordStall, StartAtOnceStoppedLeavesNoEmptyFile) {
    startEngine();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        expectEcho(0x00, 0x01);
        expectEcho(0x00, 0x02);
        for (const std::string& f : files("media/usb0")) {
            recordcheck::Probe p = recordcheck::probe(root_.file("media/usb0/" + f));
            EXPECT_EQ(p.video, "h264") << f << p.raw;
            EXPECT_GT(p.duration, 0.0) << f << p.raw;
            recordcheck::run("rm -f " + recordcheck::quote(root_.file("media/usb0/" + f)));
        }
        sleep(1);  // a new name
    }
}

}  // namespace
