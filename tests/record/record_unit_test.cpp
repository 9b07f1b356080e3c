// The recorder in-process: file names, the AAC track from ADTS frames, the
// one stop against racing stoppers and the writer, the disk supervision and
// the FAT32 split. The relay is a fake daemon thread answering by channel
// (this program runs in its own IPC namespace).
extern "C" {
#include <libavformat/avformat.h>
}
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DeviceMonitors.h"
#include "DevicePath.h"
#include "EngineProcess.h"
#include "Globals.h"
#include "PopenMsg.h"
#include "PraseCmdInfo.h"
#include "ProcessServices.h"
#include "QtCmdHandlers.h"
#include "RecordAudioClock.h"
#include "RecordCheck.h"
#include "RecordState.h"
#include "RtmpState.h"

using namespace std::chrono;
using testsupport::TempDir;
using Bytes = std::vector<uint8_t>;

namespace {

// The device root and working folder of this program (set before anything
// reads DEVICE_ROOT).
TempDir& root() {
    static TempDir dir;
    static bool once = [] {
        TempDir* d = &dir;
        setenv("DEVICE_ROOT", d->path().c_str(), 1);
        std::string path = std::string(TEST_SUPPORT_DIR) + "/stubs:" + getenv("PATH");
        setenv("PATH", path.c_str(), 1);
        setenv("STUB_LOG", d->file("stub-tools.log").c_str(), 1);
        if (chdir(d->path().c_str()) != 0) perror("chdir");
        return true;
    }();
    (void)once;
    return dir;
}

bool wait_until(const std::function<bool()>& cond, milliseconds limit) {
    auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
        if (cond()) return true;
        usleep(2000);
    }
    return cond();
}

struct AccessUnit {
    Bytes bytes;
    bool key;
};

// 4 s of H.264 (GOP 30, SPS and PPS before every IDR) as access units, and
// 4 s of AAC as ADTS frames, made once with ffmpeg. Small pictures: the
// recorder does not look into them, and every file a case makes is decoded
// in full by its checks.
constexpr int kClipWidth = 160, kClipHeight = 120;
struct Media {
    std::vector<AccessUnit> video;
    std::vector<Bytes> audio;
    std::string h264Path;
};
const Media& media() {
    static Media* m = [] {
        Media* md = new Media();
        static TempDir dir;
        md->h264Path = dir.file("clip.h264");
        std::string aac = dir.file("clip.aac");
        recordcheck::run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + std::to_string(kClipWidth) + "x" +
                         std::to_string(kClipHeight) + ":rate=30 -t 4 -c:v libx264 -g 30 -bf 0 "
                         "-x264-params repeat-headers=1 -f h264 " + md->h264Path);
        recordcheck::run("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=44100 -ac 2 -t 4 "
                         "-c:a aac -f adts " + aac);
        AVFormatContext* in = nullptr;
        if (avformat_open_input(&in, md->h264Path.c_str(), nullptr, nullptr) == 0) {
            AVPacket* p = av_packet_alloc();
            while (av_read_frame(in, p) >= 0) {
                md->video.push_back({Bytes(p->data, p->data + p->size), (p->flags & AV_PKT_FLAG_KEY) != 0});
                av_packet_unref(p);
            }
            av_packet_free(&p);
            avformat_close_input(&in);
        }
        std::ifstream f(aac, std::ios::binary);
        Bytes all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        for (size_t at = 0; at + 7 <= all.size();) {
            size_t len = ((all[at + 3] & 3u) << 11) | (all[at + 4] << 3) | (all[at + 5] >> 5);
            if (len < 7 || at + len > all.size()) break;
            md->audio.emplace_back(all.begin() + at, all.begin() + at + len);
            at += len;
        }
        return md;
    }();
    return *m;
}

// A relay daemon in a thread: answers each channel with a fixed text.
class FakeRelay {
public:
    void start() {
        id_ = open_relay_queue();
        relay_announce_presence();
        run_ = true;
        thread_ = std::thread([this] { loop(); });
    }
    void stop() {
        run_ = false;
        if (thread_.joinable()) thread_.join();
        relay_withdraw_presence();
        msgctl(id_, IPC_RMID, nullptr);
    }
    void answer(long channel, const std::string& text) {
        std::lock_guard<std::mutex> l(lock_);
        answers_[channel] = text;
    }
    int asked(long channel) {
        std::lock_guard<std::mutex> l(lock_);
        return asked_[channel];
    }

private:
    void loop() {
        while (run_) {
            PopenMsg req;
            memset(&req, 0, sizeof req);
            if (msgrcv(id_, &req, POPEN_MSG_TEXT, -POPEN_MAX_REQUEST_TYPE, IPC_NOWAIT) < 0) {
                usleep(1000);
                continue;
            }
            uint32_t seq = popen_get_seq(&req);
            PopenMsg rep;
            memset(&rep, 0, sizeof rep);
            rep.mtype = popen_reply_type(req.mtype);
            {
                std::lock_guard<std::mutex> l(lock_);
                ++asked_[req.mtype];
                snprintf(rep.text, 100, "%s", answers_[req.mtype].c_str());
            }
            popen_put_seq(&rep, seq);
            msgsnd(id_, &rep, POPEN_MSG_TEXT, 0);
        }
    }
    int id_ = -1;
    std::atomic<bool> run_{false};
    std::thread thread_;
    std::mutex lock_;
    std::map<long, std::string> answers_;
    std::map<long, int> asked_;
};

// Packets into the recorder from two threads (video and audio), paced by
// periodUs per video packet, until stopped. periodUs 0: in lumps, much faster
// than real time (a loaded machine, a source that delivers in bursts): kLump
// packets back to back, then a short pause. Not flat out: how much a case
// records, and its checks then decode, must not grow with how much of the
// machine the producers get.
constexpr int kLump = 8, kLumpGapUs = 8000;  // about 1000 packets a second each
class Producers {
public:
    Producers(RecordState* rec, int periodUs) : rec_(rec), periodUs_(periodUs) {}
    ~Producers() { stop(); }
    void start() {
        run_ = true;
        video_ = std::thread([this] {
            for (size_t i = 0; run_; ++i) {
                const AccessUnit& au = media().video[i % media().video.size()];
                rec_->write_record_frame(au.bytes.data(), (int)au.bytes.size(), RECORD_TYPE_VIDEO, au.key);
                videoSent++;
                pause(i, periodUs_);
            }
        });
        // Audio before the first picture is not recorded (a file starts on a
        // key frame): audio starts once the first picture is queued, however
        // late a loaded machine runs the video thread.
        for (int i = 0; i < 30000 && videoSent.load() == 0 && run_; ++i) usleep(1000);
        audio_ = std::thread([this] {
            for (size_t i = 0; run_; ++i) {
                const Bytes& f = media().audio[i % media().audio.size()];
                rec_->write_record_frame(f.data(), (int)f.size(), RECORD_TYPE_AUDIO, false);
                audioSent++;
                pause(i, periodUs_ * 30 / 43);  // 1024 samples at 44.1 kHz
            }
        });
    }
    void stop() {
        run_ = false;
        if (video_.joinable()) video_.join();
        if (audio_.joinable()) audio_.join();
    }
    std::atomic<int> videoSent{0}, audioSent{0};

private:
    static void pause(size_t i, int periodUs) {
        if (periodUs)
            usleep(periodUs);
        else if (i % kLump == kLump - 1)
            usleep(kLumpGapUs);
    }
    RecordState* rec_;
    int periodUs_;
    std::atomic<bool> run_{false};
    std::thread video_, audio_;
};

std::atomic<int> g_free_mib{100000};
int fake_statfs(const char*, struct statfs* s) {
    memset(s, 0, sizeof *s);
    s->f_bsize = 1 << 20;
    s->f_bfree = (unsigned long)g_free_mib.load();
    return 0;
}

class Recorder : public testing::Test {
protected:
    void SetUp() override {
        root();
        ASSERT_FALSE(media().video.empty());
        ASSERT_FALSE(media().audio.empty());
        ASSERT_TRUE(media().video[0].key);
        // No programme encoder here: the video parameters come from the
        // encoder start file.
        recordcheck::run("cp " + media().h264Path + " " + root().file("output.h264"));
        recordcheck::run("rm -rf " + root().file("media") + " " + root().file("stub-tools.log"));
        root().mkdirs("media/usb0");
        root().mkdirs("sys/bus/usb/devices/1-1");
        relay_.answer(6, "/media/usb0");
        relay_.answer(7, "ext4");
        relay_.answer(17, "/dev/sda1");
        relay_.start();
        id_popen_msg = open_relay_queue();
        g_free_mib = 100000;
        g_statfs_fn = fake_statfs;
        cmdInfo.recordFlag = 0;
        single_file_too_big_flag = 0;
        rec_.reset(new RecordState());
        record_Main = rec_.get();
    }
    void TearDown() override {
        rec_.reset();
        record_Main = nullptr;
        relay_.stop();
        g_statfs_fn = ::statfs;
    }
    // What the record command does to start.
    void start() {
        ASSERT_EQ(rec_->choose_disk(), 0);
        cmdInfo.recordFlag = 1;
        ASSERT_EQ(rec_->init_record_streamer(), 1);
    }
    std::string file() { return root().path() + record_file_name_for_qt; }
    std::vector<std::string> disk_files() {
        std::string ls = recordcheck::run("ls " + root().file("media/usb0"));
        std::vector<std::string> out;
        for (size_t at = 0; at < ls.size();) {
            size_t end = ls.find('\n', at);
            out.push_back(ls.substr(at, end - at));
            at = end + 1;
        }
        return out;
    }

    FakeRelay relay_;
    std::unique_ptr<RecordState> rec_;
};

TEST(RecordNames, FileNameRules) {
    struct tm t {};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 14;
    t.tm_min = 7;
    t.tm_sec = 9;
    struct Case {
        const char* name;
        std::vector<std::string> existing;
        const char* want;
    } cases[] = {
        {"empty disk", {".", ".."}, "record_20240305140709.mp4"},
        {"other seconds only", {"record_20240305140708.mp4", "record_20240305140710_3.mp4"}, "record_20240305140709.mp4"},
        {"second in the same second", {"record_20240305140709.mp4"}, "record_20240305140709_1.mp4"},
        {"third", {"record_20240305140709.mp4", "record_20240305140709_1.mp4"}, "record_20240305140709_2.mp4"},
        {"largest number wins",
         {"record_20240305140709.mp4", "record_20240305140709_7.mp4", "record_20240305140709_2.mp4"},
         "record_20240305140709_8.mp4"},
        {"\"_.mp4\" and numberless names passed over",
         {"record_20240305140709.mp4", "record_20240305140709_.mp4", "record_20240305140709_part1.mp4",
          "record_20240305140709_x.mp4"},
         "record_20240305140709_1.mp4"},
        // The largest number plus one would overflow: the smallest free one.
        {"number at the int's top",
         {"record_20240305140709.mp4", "record_20240305140709_2147483647.mp4", "record_20240305140709_1.mp4"},
         "record_20240305140709_2.mp4"},
        {"number beyond an int passed over",
         {"record_20240305140709.mp4", "record_20240305140709_99999999999999999999.mp4",
          "record_20240305140709_4294967297.mp4", "record_20240305140709_3.mp4"},
         "record_20240305140709_4.mp4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(next_record_name(t, c.existing), c.want);
    }
}

// A job past its point of no return that something then holds (a disk):
// its caller is still answered at its deadline, with the outcome decided.
TEST(RecordWorkerWaits, CommittedJobIsAnsweredAtTheDeadline) {
    RecordWorker worker;
    std::atomic<bool> release{false}, answered{false};
    auto job = worker.post(
        [&](RecordJob& j) {
            worker.commit(j);
            while (!release) usleep(1000);
        },
        false);
    std::thread releaser([&] {
        for (int i = 0; i < 30000 && !answered; ++i) usleep(1000);
        release = true;
    });
    RecordWorker::Waited waited = worker.wait(job, Deadline::in_ms(200));
    answered = true;
    bool stillHeld = !release.load();
    releaser.join();
    EXPECT_EQ(waited, RecordWorker::Waited::Committed);
    EXPECT_TRUE(stillHeld) << "answered only once the job was let go";
}

// The disk answer as df gives it: kept, or "/media/usb0" when 13 characters
// or more; no answer, or one that is not a "/media/usb" path, is no disk.
TEST_F(Recorder, DiskAnswerRules) {
    struct Case {
        const char* answer;
        int result;
        std::string dir;
    } cases[] = {
        {"/media/usb1", 0, "/media/usb1"},
        {"/media/usb12", 0, "/media/usb12"},
        {"/media/usb123", 0, "/media/usb0"},
        {"", -1, ""},
        {"/mnt/x", -1, ""},
        {"/media/u;rm", -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        relay_.answer(6, c.answer);
        EXPECT_EQ(get_saved_dir_for_record(), c.result);
        EXPECT_EQ(std::string(record_save_usb_dir), c.dir.empty() ? "" : root().path() + c.dir);
    }
}

// ADTS frames become a playable AAC track beside the video; the file starts
// on a key frame and its key flags are exactly the IDR pictures.
TEST_F(Recorder, AdtsFramesGiveAPlayableAacTrack) {
    start();
    Producers p(rec_.get(), 33000);
    auto started = steady_clock::now();
    p.start();
    // Three seconds of pictures, however long a loaded machine takes for them.
    EXPECT_TRUE(wait_until([&] { return p.videoSent.load() >= 90; }, seconds(60)));
    p.stop();
    double wall = duration<double>(steady_clock::now() - started).count();
    ASSERT_TRUE(rec_->stop_recording(RecordStop::Trailer));
    EXPECT_EQ(rec_->recording.load(), 0);
    recordcheck::Probe pr = recordcheck::probe(file());
    EXPECT_EQ(pr.video, "h264") << pr.raw;
    EXPECT_EQ(pr.width, kClipWidth);
    EXPECT_EQ(pr.height, kClipHeight);
    EXPECT_EQ(pr.audio, "aac");
    EXPECT_EQ(pr.sampleRate, 44100);
    EXPECT_EQ(pr.channels, 2);
    // At least the three seconds sent, at most what was sent or how long it ran.
    EXPECT_GE(pr.duration, 2.5) << pr.raw;
    EXPECT_LE(pr.duration, std::max(wall, p.videoSent.load() / 30.0) + 0.5) << pr.raw;
    EXPECT_EQ(recordcheck::decode_errors(file()), "");
    std::string audioPackets = recordcheck::run("ffprobe -v error -select_streams a -count_packets -show_entries "
                                                "stream=nb_read_packets -of csv=p=0 " + recordcheck::quote(file()));
    EXPECT_GE(atoi(audioPackets.c_str()), p.audioSent.load() - 3);
    recordcheck::KeyCheck k = recordcheck::video_keys(file());
    ASSERT_FALSE(k.packetKey.empty());
    EXPECT_TRUE(k.packetKey[0]);
    EXPECT_EQ(k.packetKey, k.frameKey);
    EXPECT_TRUE(recordcheck::has_trailer_index(file()));
}

// The muxer's complaints about packet times, counted while a test runs.
std::atomic<int> g_time_complaints{0};
void count_time_complaints(void* avcl, int level, const char* fmt, va_list vl) {
    if (fmt && (strstr(fmt, "out of range") || strstr(fmt, "non monotonically"))) ++g_time_complaints;
    av_log_default_callback(avcl, level, fmt, vl);
}

// Packets in bursts, much faster than real time (a loaded machine, a source
// that delivers in lumps): every packet keeps its own time in the file; the
// muxer never has to move one because a fragment started after it.
TEST_F(Recorder, BurstsKeepEveryPacketsOwnTime) {
    g_time_complaints = 0;
    av_log_set_callback(count_time_complaints);
    start();
    Producers p(rec_.get(), 0);
    p.start();
    EXPECT_TRUE(wait_until([&] { return p.videoSent.load() >= 150 && p.audioSent.load() >= 150; }, seconds(60)));
    p.stop();
    ASSERT_TRUE(rec_->stop_recording(RecordStop::Trailer));
    av_log_set_callback(av_log_default_callback);
    EXPECT_EQ(g_time_complaints.load(), 0);
    EXPECT_EQ(recordcheck::decode_errors(file()), "");
    recordcheck::KeyCheck k = recordcheck::video_keys(file());
    ASSERT_FALSE(k.packetKey.empty());
    EXPECT_TRUE(k.packetKey[0]);
}

// Audio frame times from their samples. Queue times (samples since the
// recording's start) of frames of 1024 samples at 44.1 kHz, in the patterns a
// loaded device and its sources give; each frame's start must follow the one
// before it by exactly its samples, except across a real gap.
TEST(RecordAudioTimes, FollowTheSamplesAndResyncOnlyOnARealGap) {
    const int64_t F = 1024, S = 44100, L = 220;  // a frame, a second, 5 ms of latency
    // Frame k's samples start at k F (+ shift); it is queued once they all exist.
    auto due = [&](int64_t k, int64_t shift = 0) { return (k + 1) * F + L + shift; };
    struct Case {
        const char* name;
        std::vector<int64_t> queued;
        int64_t first;                       // the first frame's start
        std::map<size_t, int64_t> gapAfter;  // frame index -> gap after it
    };
    std::vector<Case> cases;
    {
        Case c{"on time", {}, L, {}};
        for (int k = 0; k < 200; ++k) c.queued.push_back(due(k));
        cases.push_back(c);
    }
    {
        // The device stalls 1.5 s: the frames due meanwhile come at once.
        Case c{"late burst after a stall", {}, L, {}};
        const int64_t resume = due(99) + S * 3 / 2;
        for (int k = 0; k < 250; ++k) c.queued.push_back(std::max(due(k), k >= 100 ? resume + k : 0));
        cases.push_back(c);
    }
    {
        // The source stops for 2 s: those frames never come.
        Case c{"real gap", {}, L, {{99, 2 * S}}};
        for (int k = 0; k < 250; ++k) c.queued.push_back(due(k, k >= 100 ? 2 * S : 0));
        cases.push_back(c);
    }
    {
        // The recording starts while the source is 40 frames behind: they
        // come at once, and the audio begins where their samples began.
        Case c{"burst at the start", {}, L, {}};
        for (int k = 0; k < 150; ++k) c.queued.push_back(std::max(due(k), due(39)));
        cases.push_back(c);
    }
    {
        // Three frames at a time, 47 ms late at most: under the lateness
        // that makes the clock look again.
        Case c{"small lumps", {}, L, {}};
        for (int k = 0; k < 150; ++k) c.queued.push_back(due(k / 3 * 3 + 2));
        cases.push_back(c);
    }
    {
        // A stall and a real gap in one: the burst goes on without a break,
        // the gap stays.
        Case c{"burst, then gap", {}, L, {{179, S}}};
        const int64_t resume = due(49) + S;
        for (int k = 0; k < 300; ++k)
            c.queued.push_back(k >= 180 ? due(k, S) : std::max(due(k), k >= 50 ? resume + k : 0));
        cases.push_back(c);
    }
    {
        // The source stops for half a second while the clock still looks at
        // a burst: the burst goes on without a break, the gap stays.
        Case c{"gap while a burst is held", {}, L, {{59, S / 2}}};
        const int64_t resume = due(49) + S * 3 / 10;
        for (int k = 0; k < 200; ++k)
            c.queued.push_back(k >= 60 ? due(k, S / 2) : std::max(due(k), k >= 50 ? resume + k : 0));
        cases.push_back(c);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordAudioClock clock(44100);
        std::vector<int64_t> starts;
        int64_t st;
        for (int64_t q : c.queued) {
            clock.add(q, 1024);
            while (clock.next(&st)) starts.push_back(st);
        }
        clock.settle();
        while (clock.next(&st)) starts.push_back(st);
        ASSERT_EQ(starts.size(), c.queued.size());
        EXPECT_EQ(starts[0], c.first);
        for (size_t i = 1; i < starts.size(); ++i) {
            auto gap = c.gapAfter.find(i - 1);
            ASSERT_EQ(starts[i] - starts[i - 1], F + (gap == c.gapAfter.end() ? 0 : gap->second)) << "frame " << i;
        }
    }
    // A hold ends on time also while no audio comes (the pictures' times).
    RecordAudioClock clock(44100);
    for (int k = 0; k < 5; ++k) clock.add(due(k), 1024);
    int64_t st;
    EXPECT_FALSE(clock.next(&st)) << "held while the clock looks";
    clock.tick(due(0) + RecordAudioClock::kLookMs * 44100 / 1000);
    int n = 0;
    while (clock.next(&st)) ++n;
    EXPECT_EQ(n, 5);
}

// The recorder stamps its audio that way: a burst of AAC frames after a
// stall of the source and a real gap later, with pictures throughout; in the
// file each audio packet starts where the one before ends, but for the gap.
TEST_F(Recorder, AudioTimesFollowTheSamplesThroughBurstsAndGaps) {
    start();
    using clk = steady_clock;
    std::atomic<bool> run{true};
    std::atomic<int> pictures{0};
    std::thread video([&] {
        auto t = clk::now();
        for (size_t i = 0; run; ++i, t += microseconds(33333)) {
            const AccessUnit& au = media().video[i % media().video.size()];
            rec_->write_record_frame(au.bytes.data(), (int)au.bytes.size(), RECORD_TYPE_VIDEO, au.key);
            pictures++;
            std::this_thread::sleep_until(t);
        }
    });
    ASSERT_TRUE(wait_until([&] { return pictures.load() > 0; }, seconds(30)));
    // Frame k is due when its 1024 samples exist: frames 22 to 43 (the
    // second half second) wait for the end of the second and come at once;
    // from frame 66 on the source has been silent for half a second.
    const auto t0 = clk::now();
    auto frameTime = [](int k) { return microseconds((int64_t)(k + 1) * 1024 * 1000000 / 44100); };
    const int frames = 88;
    for (int k = 0; k < frames; ++k) {
        auto due = t0 + frameTime(k);
        if (k >= 22 && k < 44) due = t0 + seconds(1);
        if (k >= 66) due += milliseconds(500);
        std::this_thread::sleep_until(due);
        const Bytes& f = media().audio[k % media().audio.size()];
        rec_->write_record_frame(f.data(), (int)f.size(), RECORD_TYPE_AUDIO, false);
    }
    run = false;
    video.join();
    ASSERT_TRUE(rec_->stop_recording(RecordStop::Trailer));

    std::string t = recordcheck::run("ffprobe -v error -select_streams a:0 -show_entries packet=pts -of csv=p=0 " +
                                     recordcheck::quote(file()));
    std::vector<long long> pts;
    for (size_t at = 0, nl; (nl = t.find('\n', at)) != std::string::npos; at = nl + 1)
        pts.push_back(atoll(t.substr(at, nl - at).c_str()));
    ASSERT_EQ((int)pts.size(), frames) << "every frame is in the file";
    // From the second packet on: the muxer starts each track at 0 and gives
    // the first packet the track's offset from the pictures as well.
    int gaps = 0;
    for (size_t i = 2; i < pts.size(); ++i) {
        long long step = pts[i] - pts[i - 1];
        if (i == 66 && step > 1024) {
            ++gaps;
            EXPECT_NEAR(step - 1024, 44100 / 2, 44100 / 10) << "the real gap";
        } else {
            EXPECT_EQ(step, 1024) << "packet " << i;
        }
    }
    EXPECT_EQ(gaps, 1);
    EXPECT_EQ(recordcheck::decode_errors(file()), "");
}

// Packets given while no recording runs are dropped, before and after one.
TEST_F(Recorder, PacketsWhileNotRecordingAreDropped) {
    const AccessUnit& au = media().video[0];
    rec_->write_record_frame(au.bytes.data(), (int)au.bytes.size(), RECORD_TYPE_VIDEO, true);
    {
        std::lock_guard<std::mutex> l(rec_->queueLock);
        EXPECT_TRUE(rec_->packetQueue.empty());
    }
    start();
    ASSERT_TRUE(rec_->stop_recording(RecordStop::Trailer));
    EXPECT_FALSE(rec_->stop_recording(RecordStop::Trailer)) << "stopped once";
    rec_->write_record_frame(au.bytes.data(), (int)au.bytes.size(), RECORD_TYPE_VIDEO, true);
    std::lock_guard<std::mutex> l(rec_->queueLock);
    EXPECT_TRUE(rec_->packetQueue.empty());
}

// Stops from two threads at once while packets pour in from two more and the
// writer muxes: exactly one stop happens, nothing is written after the
// trailer, and every file decodes cleanly.
TEST_F(Recorder, RacingStopsStopOnce) {
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        start();
        Producers p(rec_.get(), 0);
        p.start();
        usleep(50000 + round * 20000);
        std::atomic<int> stopped{0};
        RecordStop how[2] = {RecordStop::Trailer, round % 2 ? RecordStop::DiskGone : RecordStop::Trailer};
        std::thread a([&] { stopped += rec_->stop_recording(how[0]); });
        std::thread b([&] { stopped += rec_->stop_recording(how[1]); });
        a.join();
        b.join();
        usleep(20000);
        p.stop();
        EXPECT_EQ(stopped.load(), 1);
        EXPECT_EQ(rec_->recording.load(), 0);
        {
            std::lock_guard<std::mutex> l(rec_->queueLock);
            EXPECT_TRUE(rec_->packetQueue.empty());
        }
        EXPECT_EQ(recordcheck::decode_errors(file()), "");
        usleep(1100000);  // the next file gets the next second's name
    }
}

// Less than 100 MiB free: the supervision stops the recording with its
// trailer, clears the record flag and remounts the disk.
TEST_F(Recorder, DiskFullStopsWithTrailer) {
    start();
    Producers p(rec_.get(), 33000);
    p.start();
    sleep(1);
    testing::internal::CaptureStdout();
    g_free_mib = 99;
    bool stopped = wait_until([&] { return rec_->recording.load() == 0; }, seconds(30));
    p.stop();
    ASSERT_TRUE(wait_until([&] { return cmdInfo.recordFlag.load() == 0; }, seconds(30)));
    std::string dir = root().file("media/usb0");
    std::string mount = "mount " + root().file("dev/sda1") + " " + dir + "\n";
    // The remount follows the stop.
    wait_until([&] { return root().readFile("stub-tools.log").find(mount) != std::string::npos; }, seconds(30));
    std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(stopped) << log;
    EXPECT_NE(log.find("stop record \r\n"), std::string::npos) << log;
    EXPECT_TRUE(recordcheck::has_trailer_index(file()));
    EXPECT_EQ(recordcheck::decode_errors(file()), "");
    std::string stubs = root().readFile("stub-tools.log");
    EXPECT_NE(stubs.find("umount " + dir + "\n"), std::string::npos) << stubs;
    EXPECT_NE(stubs.find(mount), std::string::npos) << stubs << log;
}

// The disk vanished (its presence marker is gone): the recording stops
// without a trailer, and what was written decodes.
TEST_F(Recorder, DiskGoneStopsWithoutTrailer) {
    start();
    Producers p(rec_.get(), 33000);
    p.start();
    ASSERT_TRUE(wait_until([&] { return p.videoSent.load() >= 60; }, seconds(60)));
    testing::internal::CaptureStdout();
    recordcheck::run("rmdir " + root().file("sys/bus/usb/devices/1-1"));
    bool stopped = wait_until([&] { return rec_->recording.load() == 0; }, seconds(30));
    p.stop();
    wait_until([&] { return cmdInfo.recordFlag.load() == 0; }, seconds(30));
    sleep(1);
    std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(stopped) << log;
    EXPECT_NE(log.find("stop record \r\n"), std::string::npos) << log;
    EXPECT_FALSE(recordcheck::has_trailer_index(file()));
    EXPECT_EQ(recordcheck::decode_errors(file()), "");
    EXPECT_GT(recordcheck::probe(file()).duration, 0.5);
}

// On a FAT32 disk a file above the split size is closed and the recording
// goes on in numbered parts, each starting on a key frame; on other file
// systems nothing splits.
TEST_F(Recorder, Fat32SplitsOthersDoNot) {
    struct Case {
        const char* fs;
        bool splits;
    } cases[] = {{"vfat", true}, {"exfat", false}, {"ext4", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fs);
        recordcheck::run("rm -f " + root().file("media/usb0") + "/*");
        relay_.answer(7, c.fs);
        single_file_too_big_flag = 0;
        rec_->splitBytes = 150000;
        start();
        std::string first = record_file_name_for_qt;
        Producers p(rec_.get(), 5000);
        p.start();
        bool threeParts = wait_until([&] { return single_file_too_big_flag.load() >= 2; }, seconds(c.splits ? 30 : 6));
        sleep(1);  // the third part gets pictures
        p.stop();
        ASSERT_TRUE(rec_->stop_recording(RecordStop::Trailer));
        EXPECT_EQ(threeParts, c.splits);
        std::vector<std::string> files = disk_files();
        if (!c.splits) {
            EXPECT_EQ(files.size(), 1u);
            continue;
        }
        std::string base = first.substr(first.rfind('/') + 1);
        base = base.substr(0, base.size() - 4);
        for (int part = 1; part <= 3; ++part) {
            SCOPED_TRACE(part);
            std::string f = root().file("media/usb0/" + base + "_part" + std::to_string(part) + ".mp4");
            struct stat st;
            ASSERT_EQ(stat(f.c_str(), &st), 0) << recordcheck::run("ls " + root().file("media/usb0"));
            EXPECT_EQ(recordcheck::decode_errors(f), "");
            recordcheck::KeyCheck k = recordcheck::video_keys(f);
            ASSERT_FALSE(k.packetKey.empty());
            EXPECT_TRUE(k.packetKey[0]);
        }
        EXPECT_EQ(std::string(record_file_name_for_qt), first) << "the UI keeps the recording's first name";
    }
}

// A disk that stops taking writes (the FAT32 split's next part is a FIFO
// that nobody reads): the stop gives up on the writer at its bound and says
// the file may be cut. A recording started meanwhile gets only its own
// packets; once the disk takes writes again, the old writer finishes its own
// file (with its trailer) and frees it, and the recorder goes on.
TEST_F(Recorder, StopThatTimesOutLeavesTheWriterItsOwnFile) {
    relay_.answer(7, "vfat");
    rec_->splitBytes = 150000;
    start();
    std::string first = record_file_name_for_qt;
    std::string part2 = root().path() + first.substr(0, first.size() - 4) + "_part2.mp4";
    ASSERT_EQ(mkfifo(part2.c_str(), 0644), 0);
    signal(SIGPIPE, SIG_IGN);  // a failing check closes the pipe under the writer
    int fifo = open(part2.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fifo, 0);
    // One page: the header fills it, the next write of a fragment (or the
    // trailer at the stop) waits.
    fcntl(fifo, F_SETPIPE_SZ, 4096);
    Producers p(rec_.get(), 5000);
    p.start();
    bool headerIn = wait_until(
        [&] {
            int n = 0;
            return single_file_too_big_flag.load() == 1 && ioctl(fifo, FIONREAD, &n) == 0 && n > 0;
        },
        seconds(60));
    ASSERT_TRUE(headerIn) << "splits " << (int)single_file_too_big_flag.load();
    // Two fragments more than the pipe takes are queued or written.
    int sent = p.videoSent.load();
    ASSERT_TRUE(wait_until([&] { return p.videoSent.load() >= sent + 60; }, seconds(60)));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(rec_->stop_recording(RecordStop::Trailer));
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("record writer still busy after 5000 ms: the file may be cut"), std::string::npos) << log;

    // A new recording (as the record command starts one) while the old
    // writer still waits.
    single_file_too_big_flag = 0;
    rec_->splitBytes = 1ull << 40;
    start();
    std::string second = file();
    auto started = steady_clock::now();
    int sentBefore = p.videoSent.load();
    // The disk takes writes again: the old writer ends its file (end of file
    // on the pipe once it closes it).
    std::string old;
    bool closed = false;
    for (auto end = steady_clock::now() + seconds(60); !closed && steady_clock::now() < end;) {
        struct pollfd pf = {fifo, POLLIN, 0};
        poll(&pf, 1, 100);
        char buf[65536];
        ssize_t n = read(fifo, buf, sizeof buf);
        if (n > 0) old.append(buf, (size_t)n);
        closed = n == 0;
    }
    close(fifo);
    EXPECT_TRUE(closed) << "the old writer closed its file";
    ASSERT_TRUE(wait_until([&] { return p.videoSent.load() >= sentBefore + 90; }, seconds(60)));
    p.stop();
    double ran = duration<double>(steady_clock::now() - started).count();
    ASSERT_TRUE(rec_->stop_recording(RecordStop::Trailer));

    EXPECT_EQ(recordcheck::decode_errors(second), "");
    recordcheck::KeyCheck k = recordcheck::video_keys(second);
    ASSERT_FALSE(k.packetKey.empty());
    EXPECT_TRUE(k.packetKey[0]);
    // The pictures' span (the producers' audio runs faster than real time,
    // and audio times follow its samples).
    std::string lastPicture = recordcheck::run("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time "
                                               "-of csv=p=0 " + recordcheck::quote(second) + " | tail -n 1");
    EXPECT_LE(atof(lastPicture.c_str()), ran + 0.5) << "no packets of the old recording";
    EXPECT_TRUE(recordcheck::has_trailer_index(second));
    root().writeFile("old_part2.mp4", old);
    EXPECT_EQ(recordcheck::decode_errors(root().file("old_part2.mp4")), "");
    EXPECT_TRUE(recordcheck::has_trailer_index(root().file("old_part2.mp4")));
}

// How often text appears in log.
int occurrences(const std::string& log, const std::string& text) {
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
}

// The D0 03 frames as the notification log shows them.
const char* kDiskLostFrame = "command_str=<F0000d003000000d3>";
const char* kDiskBackFrame = "command_str=<F0000d003010000d4>";

// A writer that takes nothing (a stalled disk; here no file is open at all):
// the queue keeps under its bound by dropping whole groups of pictures,
// oldest first, up to the next key frame, with a log line per drop; what
// stays starts on a key frame.
TEST_F(Recorder, QueueOfAStalledWriterIsBounded) {
    size_t clipBytes = 0, largest = 0;
    for (const AccessUnit& au : media().video) {
        clipBytes += au.bytes.size();
        largest = std::max(largest, au.bytes.size());
    }
    // About two of the clip's four seconds.
    rec_->queueLimitBytes = clipBytes / 2;
    rec_->recording = 1;
    testing::internal::CaptureStdout();
    size_t most = 0;
    bool startsOnKey = true;
    size_t n = media().video.size() * 3;
    for (size_t i = 0; i < n; ++i) {
        const AccessUnit& au = media().video[i % media().video.size()];
        rec_->write_record_frame(au.bytes.data(), (int)au.bytes.size(), RECORD_TYPE_VIDEO, au.key);
        const Bytes& a = media().audio[i % media().audio.size()];
        rec_->write_record_frame(a.data(), (int)a.size(), RECORD_TYPE_AUDIO, false);
        std::lock_guard<std::mutex> l(rec_->queueLock);
        size_t bytes = 0;
        for (msgRecord* m : rec_->packetQueue) bytes += m->size[0];
        most = std::max(most, bytes);
        const msgRecord* front = rec_->packetQueue.empty() ? nullptr : rec_->packetQueue.front();
        if (front && !(front->RecordType == RECORD_TYPE_VIDEO && front->keyFrame)) startsOnKey = false;
    }
    std::string log = testing::internal::GetCapturedStdout();
    rec_->recording = 0;
    {
        std::lock_guard<std::mutex> l(rec_->queueLock);
        for (msgRecord* m : rec_->packetQueue) delete m;
        rec_->packetQueue.clear();
    }
    EXPECT_LE(most, rec_->queueLimitBytes.load() + largest + 20000);
    EXPECT_TRUE(startsOnKey);
    int drops = occurrences(log, "record queue full");
    EXPECT_GE(drops, 1) << log;
    EXPECT_LE(drops, (int)(n / 30) + 1) << "a line per group of pictures at most\n" << log;
}

// A stop nobody asked for with the disk still there (here a full disk) tells
// the UI once: D0 03 00 for the lost recording, then D0 03 01 once the
// remount has the disk back. A real removal later is told as well.
TEST_F(Recorder, UnaskedStopIsToldOnceAndALaterRemovalToo) {
    start();
    Producers p(rec_.get(), 33000);
    p.start();
    ASSERT_TRUE(wait_until([&] { return p.videoSent.load() >= 30; }, seconds(60)));
    testing::internal::CaptureStdout();
    g_free_mib = 99;
    bool stopped = wait_until([&] { return rec_->recording.load() == 0; }, seconds(30));
    p.stop();
    std::string mount = "mount " + root().file("dev/sda1") + " " + root().file("media/usb0") + "\n";
    wait_until([&] { return root().readFile("stub-tools.log").find(mount) != std::string::npos; }, seconds(30));
    rec_->choose_disk();  // a job after the remount's: the worker is through with it
    g_free_mib = 100000;
    recordcheck::run("rmdir " + root().file("sys/bus/usb/devices/1-1"));
    DeviceMonitorState monitor;
    device_check_once(monitor);
    std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(stopped) << log;
    EXPECT_EQ(occurrences(log, kDiskLostFrame), 2) << log;
    EXPECT_EQ(occurrences(log, kDiskBackFrame), 1) << log;
    size_t lost = log.find(kDiskLostFrame), back = log.find(kDiskBackFrame);
    EXPECT_LT(lost, back) << log;
    EXPECT_NE(log.find(kDiskLostFrame, back == std::string::npos ? 0 : back), std::string::npos)
        << "the removal after the stop\n" << log;
}

// The next FAT32 part cannot be opened (its open hangs: a FIFO with no
// reader has its name): the recording ends, the UI is told once, and a start
// asked meanwhile records once the open has come back (the part is removed).
TEST_F(Recorder, HangingNextPartIsToldAndTheNextStartWorks) {
    relay_.answer(7, "vfat");
    rec_->splitBytes = 150000;
    rec_->splitOpenWaitMs = 1000;
    start();
    std::string first = record_file_name_for_qt;
    std::string part2 = root().path() + first.substr(0, first.size() - 4) + "_part2.mp4";
    ASSERT_EQ(mkfifo(part2.c_str(), 0644), 0);
    testing::internal::CaptureStdout();
    Producers p(rec_.get(), 5000);
    p.start();
    bool stopped = wait_until([&] { return cmdInfo.recordFlag.load() == 0; }, seconds(60));
    rtmp_Main.streamState = 3;  // the output runs, as a start needs
    EXPECT_TRUE(rec_->command_start(Deadline::in_ms(RECORD_COMMAND_DISK_MS)));
    EXPECT_EQ(rec_->state_for_ui(), 0) << "a start still waiting for its file is no recording";
    int reader = open(part2.c_str(), O_RDONLY | O_NONBLOCK);  // the disk lets the open go
    ASSERT_GE(reader, 0);
    bool again = wait_until([&] { return rec_->recording.load() == 1; }, seconds(60));
    close(reader);
    int sent = p.videoSent.load();
    EXPECT_TRUE(wait_until([&] { return p.videoSent.load() >= sent + 60; }, seconds(60)));
    p.stop();
    std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(stopped) << log;
    EXPECT_EQ(occurrences(log, kDiskLostFrame), 1) << log;
    ASSERT_TRUE(again) << log;
    ASSERT_TRUE(rec_->stop_recording(RecordStop::Trailer));
    EXPECT_NE(file(), part2);
    EXPECT_GT(recordcheck::probe(file()).duration, 0.0);
    struct stat st;
    EXPECT_NE(stat(part2.c_str(), &st), 0) << "the part that came too late is removed";
}

// F1/45 names the last recording made: read on the command thread while the
// worker starts and stops recordings (no race, under ThreadSanitizer), and a
// start that was given up (its record flag cleared before the open was done)
// leaves the name as it was.
TEST_F(Recorder, FileNameIsTheLastRecordings) {
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        while (reading) {
            record_file_name_handle();
            usleep(200);
        }
    });
    start();
    Producers p(rec_.get(), 33000);
    p.start();
    EXPECT_TRUE(wait_until([&] { return p.videoSent.load() >= 30; }, seconds(60)));
    p.stop();
    ASSERT_TRUE(rec_->stop_recording(RecordStop::Trailer));
    std::string made = record_file_name_for_qt;
    ASSERT_EQ(rec_->choose_disk(), 0);
    cmdInfo.recordFlag = 0;
    EXPECT_EQ(rec_->init_record_streamer(), 0);
    reading = false;
    reader.join();
    EXPECT_EQ(std::string(record_file_name_for_qt), made);
    struct stat st;
    EXPECT_EQ(stat((root().path() + made).c_str(), &st), 0);
}

// A disk pulled while recording (lazily unmounted, then its device read as
// it is, not through the file system that was mounted): every fragment
// finished before the pull is on it. Needs root and a loop device in its own
// mount namespace (ctest runs it as record_own_mounts); skipped elsewhere.
TEST_F(Recorder, PulledDiskKeepsFinishedFragments) {
    if (!getenv("RECORD_OWN_MOUNTS")) GTEST_SKIP() << "runs in its own mount namespace (record_own_mounts)";
    std::string image = root().file("disk.img"), disk = root().file("media/usb0");
    recordcheck::run("truncate -s 64M " + image + " && /sbin/mkfs.ext4 -q -F -O ^has_journal " + image);
    if (system(("/bin/mount -o loop " + image + " " + disk + " 2>&1").c_str()) != 0)
        GTEST_SKIP() << "no loop device to mount";
    start();
    std::string name = record_file_name_for_qt;
    Producers p(rec_.get(), 33000);
    p.start();
    // Four seconds sent: three fragments (a key picture each second) are done.
    ASSERT_TRUE(wait_until([&] { return p.videoSent.load() >= 120; }, seconds(60)));
    int pulledAt = p.videoSent.load();
    ASSERT_EQ(system(("/bin/umount -l " + disk).c_str()), 0);
    // The disk as it was pulled (the writer goes on into the detached file system).
    recordcheck::run("cp --sparse=always " + image + " " + image + ".pulled");
    p.stop();
    rec_->stop_recording(RecordStop::DiskGone);
    std::string kept = root().file("kept.mp4");
    std::string dump = recordcheck::run("/sbin/debugfs -R 'dump " + name.substr(name.rfind('/')) + " " + kept + "' " +
                                        image + ".pulled 2>&1");
    recordcheck::Probe pr = recordcheck::probe(kept);
    // Allowing for a writer a second behind its producers.
    EXPECT_GE(pr.duration, pulledAt / 30 - 2.0) << dump << pr.raw;
    EXPECT_EQ(pr.video, "h264") << pr.raw;
    std::string errors = recordcheck::decode_errors(kept);
    EXPECT_LE(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
}

// A disk that fails writes in the middle of a file (a small file system that
// fills up, where the free-space check does not see it): the recording stops
// by itself, the UI is told once (the recording lost its disk, then the disk
// is back) and again when the disk is then seen gone, the log says so once
// (not once per packet) and what was written decodes. Runs in its own mount namespace
// (record_own_mounts); skipped elsewhere.
TEST_F(Recorder, WriteErrorsStopTheRecording) {
    if (!getenv("RECORD_OWN_MOUNTS")) GTEST_SKIP() << "runs in its own mount namespace (record_own_mounts)";
    std::string disk = root().file("media/usb0");
    ASSERT_EQ(system(("/bin/mount -t tmpfs -o size=2m tmpfs " + disk).c_str()), 0);
    testing::internal::CaptureStdout();
    start();
    Producers p(rec_.get(), 5000);
    p.start();
    bool stopped = wait_until([&] { return rec_->recording.load() == 0; }, seconds(60));
    usleep(500000);  // packets go on coming
    p.stop();
    wait_until([&] { return root().readFile("stub-tools.log").find("mount ") != std::string::npos; }, seconds(30));
    rec_->choose_disk();  // a job after the remount's: the worker is through with it
    // Then the disk goes (as a pulled disk fails writes before it is seen
    // gone): the UI was told already.
    recordcheck::run("rmdir " + root().file("sys/bus/usb/devices/1-1"));
    DeviceMonitorState monitor;
    device_check_once(monitor);
    std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(stopped) << log;
    EXPECT_EQ(cmdInfo.recordFlag.load(), 0);
    auto count = [&](const std::string& text) {
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("record write error"), 1) << log;
    EXPECT_EQ(count("Error muxing packet"), 0) << log;
    EXPECT_EQ(count("stop record \r\n"), 1) << log;
    EXPECT_EQ(count(kDiskLostFrame), 2) << "D0 03 00 at the stop and at the removal: " << log;
    EXPECT_EQ(count(kDiskBackFrame), 1) << log;
    // Cut in its last fragment, but what came before plays.
    recordcheck::Probe pr = recordcheck::probe(file());
    EXPECT_EQ(pr.video, "h264") << pr.raw;
    EXPECT_GT(pr.duration, 0.0) << pr.raw;
    system(("/bin/umount -l " + disk).c_str());
}

}  // namespace
