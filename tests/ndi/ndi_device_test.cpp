// The NDI device in-process against the SDK stand-in: lifecycle, send
// workers (seen through the stand-in's send hook) and the receive rings (fed
// by a stand-in sender in the same process).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ndi_dev_internal.h"
#include "ndi_internal.h"
#include "ndi_test_root.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The bound is far above what a loaded machine (or a sanitizer build) needs:
// running out of it is a fault.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 60000ms) {
    // The deadline is fixed once before the loop, so the time spent inside pred counts too. A pred
    // that itself blocks, such as a search with a 200 ms timeout, can overrun the limit by one
    // call, because the clock is read only between calls.
    auto end = Clock::now() + limit;
    // The predicate runs before the clock is looked at, so a condition that already holds returns
    // true even with a zero limit. Several tests rely on pred having side effects: it sends a
    // fresh frame per poll, and so it must tolerate being run any number of times.
    while (!pred()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The search resumes one character after each hit, so overlapping matches count separately: "aa"
// in "aaa" gives 2. The tests pass whole log phrases, which cannot overlap themselves, so there
// the result is the number of log lines that hold the phrase.
size_t count_of(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
    return n;
}

// Loads the global pointer afresh on each call. It is null after a destroy, and an init may put
// another device in its place, so a test should call this again after such a step rather than keep
// an old pointer.
NDI_Dev* dev() { return g_ndi_dev.load(); }
// The ring's full flags are written by the workers.
bool full(const uint8_t& flag) { return __atomic_load_n(&flag, __ATOMIC_ACQUIRE) != 0; }

// ---- What the stand-in was handed ----
std::mutex g_sentLock;
// Filled by the send hook while workers run and read by the test thread, so each access goes
// through g_sentLock. Video and audio records share this one list in the order the hook was
// called; sent_of separates them again.
std::vector<NDIstandin_sent_t> g_sent;
void on_sent(const NDIstandin_sent_t* s, void*) {
    std::lock_guard<std::mutex> g(g_sentLock);
    g_sent.push_back(*s);
}
// Loops over several cases call this after the destroy, when the case's workers are finished.
// Clearing earlier could let a late record from one case be counted in the next, where exact sizes
// such as one packet are expected.
void clear_sent() {
    std::lock_guard<std::mutex> g(g_sentLock);
    g_sent.clear();
}
// Kinds as the tests use them: 1 is uncompressed video (types 0 and 6), 2 is compressed video
// (types 14 to 17), and 3 and 4 are audio, 4 being what a type 14 sender gives. The result is a
// copy, so a caller can walk it while workers go on appending.
std::vector<NDIstandin_sent_t> sent_of(int kind) {
    std::lock_guard<std::mutex> g(g_sentLock);
    std::vector<NDIstandin_sent_t> out;
    for (auto& s : g_sent)
        if (s.kind == kind) out.push_back(s);
    return out;
}

// ---- Callbacks, steered by the test ----
struct VideoScript {
    // These lengths are what the callback reports; it does not write picture bytes to match. The
    // fields are plain variables read by the worker thread, so a test must set them before the
    // start or once the worker has ended.
    uint32_t data_length = 64;
    uint32_t extra_length = 0;
    uint8_t keyframe = 0;
    int width = 64, height = 32;
    std::vector<double> fps = {0};  // per frame, the last repeats
    bool nothing = false;            // always return 0
};
VideoScript g_video;
// Calls counts each pass that gets beyond the hold, frames just those that delivered one. Both are
// atomic because the worker raises them while the test reads them. The frame count also numbers
// the frames, so a case that expects the first frame's timestamps has to reset it.
std::atomic<int> g_videoCalls{0}, g_videoFrames{0};
std::atomic<bool> g_markerKept{true};

// Holds the video callback (a worker stuck in a call) while set.
std::atomic<bool> g_videoHeld{false}, g_videoInHold{false};
// Runs on the video send worker and plays back g_video: it returns 0 for an empty pass and 1 for a
// frame. While g_videoHeld is set it does not return at all, which is how a test gets a worker
// that cannot react to a stop request.
int video_cb(NDI_VIDEO_FRAME_T* f) {
    while (g_videoHeld.load()) {
        // Set from inside the loop, so a test that sees it knows the worker has entered the
        // callback and is stuck there, not merely about to call it. It stays set after the hold
        // ends, hence the test resets it before a start.
        g_videoInHold = true;
        std::this_thread::sleep_for(1ms);
    }
    int call = g_videoCalls++;
    if (g_video.nothing) {
        // An empty pass must leave the lent buffer as it was.
        uint8_t* d = (uint8_t*)f->data;
        // The first pass plants a mark in the lent buffer and later passes look for it. The check
        // also notices a worker that moves on to a different buffer after an empty pass, unless
        // that buffer happens to begin with the same byte.
        if (call == 0) d[0] = 0xA5;
        else if (d[0] != 0xA5) g_markerKept = false;
        return 0;
    }
    // n counts delivered frames from 0 and drives everything that varies by frame: frame 0 carries
    // dts 1000 and pts 2000, frame 1 carries 1001 and 2001. Tests compare these numbers exactly.
    int n = g_videoFrames++;
    f->data_length = g_video.data_length;
    f->extra_length = g_video.extra_length;
    f->keyframe = g_video.keyframe;
    f->width = g_video.width;
    f->height = g_video.height;
    // The index stops at the last entry: with five rates, frame 4 and frame 9 both use entry 4.
    // The vector must therefore hold at least one rate. A rate of 0 leaves the sender's current
    // rate in force, as RawVideoStrideRateAndTimecode checks.
    f->fps = g_video.fps[std::min((size_t)n, g_video.fps.size() - 1)];
    f->dts = 1000 + n;
    f->pts = 2000 + n;
    // Limits an unlimited sender to fewer than a thousand frames a second, so that g_sent does not
    // grow without bound in effect while a test waits for some other condition.
    std::this_thread::sleep_for(1ms);
    return 1;
}

// Silent by default, so that a video test gets no audio records and no audio length errors. An
// audio test must clear `nothing` and set the lengths itself.
struct AudioScript {
    bool nothing = true;
    uint32_t data_length = 0, extra_length = 0;
    int sample_rate = 44100;
};
AudioScript g_audio;
std::atomic<int> g_audioFrames{0}, g_audioCalls{0};

int audio_cb(NDI_AUDIO_FRAME_T* f) {
    // Counted before the sleep and before the empty return, so the counter moves for as long as
    // the worker lives, even when it has no audio to give. The frame limit test reads a counter
    // that stands still as a worker that has ended.
    g_audioCalls++;
    std::this_thread::sleep_for(2ms);
    if (g_audio.nothing) return 0;
    g_audioFrames++;
    f->data_length = g_audio.data_length;
    f->extra_length = g_audio.extra_length;
    f->sample_rate = g_audio.sample_rate;
    return 1;
}

// Builds a description that NDI_Dev_Init accepts for the types used here, with both callbacks set.
// Tests for rejected input start from it and spoil one field, so the expected message can be
// traced to that field. The memset gives fields not named below a defined value.
NDI_ENCODE_INFO_T sender_info(int type, const char* name = "T") {
    NDI_ENCODE_INFO_T i;
    memset(&i, 0, sizeof i);
    snprintf(i.name, sizeof i.name, "%s", name);
    i.video_type = type;
    i.high_bandwidth = 1;
    i.clock_video = i.clock_audio = 1;
    i.width = 64;
    i.height = 32;
    i.fps = 60;
    i.sample_rate = 48000;
    i.channels = 2;
    i.samples = 1024;
    i.video_callback = video_cb;
    i.audio_callback = audio_cb;
    return i;
}

// A stand-in sender in this process, the peer of the bridge's receiver.
struct Peer {
    // Owns the sender instance from construction to destruction. With the machine name given here,
    // channel "A" is listed as "PEER (A)", which the default search text of start_receiver
    // matches. A live peer does not add to NDIstandin_init_count: tests expect that count to be 0
    // while one is still in scope.
    NDIlib_send_instance_t s = nullptr;
    explicit Peer(const char* channel) {
        NDIlib_send_create_t c;
        c.p_ndi_name = channel;
        s = NDIlib_send_create_v2(&c, "{\"ndi\":{\"machinename\":\"PEER\"}}");
    }
    ~Peer() { NDIlib_send_destroy(s); }
    void uyvy(int n = 60, int d = 1) {
        // Two bytes per pixel, so a line is 64 x 2 = 128 bytes and the picture 128 x 32 = 4096,
        // the block size receivers are checked for. The pixels live in a local vector, which the
        // synchronous send has finished with when it returns.
        std::vector<uint8_t> px(64 * 32 * 2, 0x80);
        NDIlib_video_frame_v2_t f;
        f.xres = 64;
        f.yres = 32;
        f.frame_rate_N = n;
        f.frame_rate_D = d;
        f.p_data = px.data();
        f.line_stride_in_bytes = 128;
        NDIlib_send_send_video_v2(s, &f);
    }
    void audio(float left, float right) {
        // Planar layout: the first 1024 floats are the left channel, the next 1024 the right. The
        // stride of 4096 bytes is 1024 samples x 4 bytes, the distance from one channel to the
        // next, so a receiver finds the right channel at data[1024].
        std::vector<float> p(2 * 1024);
        for (int i = 0; i < 1024; i++) {
            p[(size_t)i] = left;
            p[(size_t)1024 + i] = right;
        }
        NDIlib_audio_frame_v2_t a;
        a.sample_rate = 44100;
        a.no_channels = 2;
        a.no_samples = 1024;
        a.p_data = p.data();
        a.channel_stride_in_bytes = 4096;
        NDIlib_send_send_audio_v2(s, &a);
    }
    // Sends one packet as a scatter list of header, data, optional extra data and a closing null.
    // The header announces both sizes, so they must agree with the list. The receiver hands a key
    // frame on in the other order, extra data first and then data.
    void compressed(uint32_t fourcc, const std::vector<uint8_t>& data, const std::vector<uint8_t>& extra, bool key) {
        NDIlib_compressed_packet_t h;
        memset(&h, 0, sizeof h);
        h.version = 44;
        h.fourCC = fourcc;
        h.flags = key ? 1 : 0;
        h.data_size = (uint32_t)data.size();
        h.extra_data_size = (uint32_t)extra.size();
        const uint8_t* blocks[4] = {(const uint8_t*)&h, data.data(), extra.data(), nullptr};
        int sizes[4] = {44, (int)data.size(), (int)extra.size(), 0};
        // The list ends at its first null entry, so without extra data the end mark moves up to
        // index 2. A vector's data() need not be null when the vector is empty, which is why the
        // entry is cleared explicitly.
        if (extra.empty()) {
            blocks[2] = nullptr;
            sizes[2] = 0;
        }
        NDIlib_frame_scatter_t sc;
        sc.p_data_blocks = blocks;
        sc.p_data_blocks_size = sizes;
        NDIlib_video_frame_v2_t f;
        f.xres = 64;
        f.yres = 32;
        f.FourCC = fourcc;
        f.frame_rate_N = 30;
        f.frame_rate_D = 1;
        NDIlib_send_send_video_scatter_async(s, &f, &sc);
    }
};

// Searches until the peer is listed and starts a receiver on it; with the
// peer given, waits until the receiver's connection is up.
int start_receiver(int decodeType, Peer* peer = nullptr, const char* text = "PEER (") {
    // Returns what NDI_Dev_Start returned, except for -2 when the init failed and -3 when the
    // connection to the given peer did not come up. The two extra values tell a failed set-up
    // apart from the start's own -1.
    NDI_DECODE_INFO_T info{decodeType, 0};
    if (NDI_Dev_Init(NDI_MODE_DECODE, nullptr, &info) != 1) return -2;
    NDI_FIND_CHANNEL_T list[8];
    memset(list, 0, sizeof list);
    // A receive start needs a search before it, since the text is looked up among the sources
    // found. The result of this wait is not checked: if nothing turns up, the start still runs and
    // its own error code is returned.
    wait_until([&] { return NDI_Dev_Search_Source(1, list, 8, 200) > 0; });
    int r = NDI_Dev_Start(1, 0, const_cast<char*>(text));
    // The start returns 1 before any connection exists. Tests that send a single frame pass the
    // peer so that this wait comes first; a frame sent with nobody connected would have no
    // receiver to reach.
    if (r == 1 && peer && !wait_until([&] { return NDIstandin_connections(peer->s) > 0; })) return -3;
    return r;
}

// A sender of this type started with a frame limit (or a script that makes
// it stop itself); true when it has ended by itself.
bool run_sender_to_its_end(int type, unsigned limit) {
    // A limit of 0 means no limit, so the sender must then end through an error. Only `running` is
    // awaited here: the threads are joined by the next stop or destroy, so a test that reads
    // captured stderr calls NDI_Dev_Stop first.
    NDI_ENCODE_INFO_T info = sender_info(type);
    if (NDI_Dev_Init(NDI_MODE_ENCODE, &info, nullptr) != 1 || NDI_Dev_Start(1, limit, nullptr) != 1) return false;
    return wait_until([] { return !dev()->running; });
}

class NdiDevice : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(nditest::kRootSet);
        g_video = VideoScript();
        g_audio = AudioScript();
        g_videoCalls = g_videoFrames = g_audioFrames = g_audioCalls = 0;
        g_markerKept = true;
        // Cleared before the hook goes in, so that the list starts empty and holds nothing but
        // records from this test.
        clear_sent();
        NDIstandin_set_send_hook(on_sent, nullptr);
    }
    void TearDown() override {
        // The destroy comes first, since it ends the workers; only then is the hook removed and
        // are the counts final. Tests that already destroyed their device rely on a second destroy
        // doing nothing. Zero outstanding frames means each captured frame was given back, and a
        // zero init count that each initialisation was undone.
        NDI_Dev_Destroy(1);
        NDIstandin_set_send_hook(nullptr, nullptr);
        EXPECT_EQ(NDIstandin_frames_outstanding(), 0);
        EXPECT_EQ(NDIstandin_init_count(), 0);
    }
};

// ---------------- Lifecycle ----------------

TEST_F(NdiDevice, FaultHooksFailTheStartWithTheirMessage) {
    // The results differ on purpose: a failed sender creation gives 0, the other faults -1. The
    // last two rows share one message, so the text cannot tell a failed receiver from a failed
    // frame synchroniser; the null checks on the device do the rest.
    struct Case {
        const char* hook;
        bool receiver;
        int result;
        const char* message;
    } cases[] = {
        {"NDI_STANDIN_FAIL_INIT", false, -1, "Error: The NDI-Dev not ready."},
        {"NDI_STANDIN_FAIL_SEND_CREATE", false, 0, "[Error] The NDI send create is fault."},
        {"NDI_STANDIN_FAIL_RECV_CREATE", true, -1, "[Error] The NDI recv create is fault."},
        {"NDI_STANDIN_FAIL_FRAMESYNC", true, -1, "[Error] The NDI recv create is fault."},
    };
    Peer peer("FAULT");
    for (const Case& c : cases) {
        // Set before the start and removed right after it, so one row's fault cannot leak into the
        // next. The stderr capture also closes before the checks, which keeps their failure
        // messages out of the captured text.
        setenv(c.hook, "1", 1);
        testing::internal::CaptureStderr();
        int r;
        if (c.receiver) {
            r = start_receiver(1);
        } else {
            // The init is expected to succeed even with NDI_STANDIN_FAIL_INIT set: the device
            // object is made here, while the NDI library is initialised in NDI_Dev_Start, where
            // the faults strike.
            NDI_ENCODE_INFO_T info = sender_info(0);
            ASSERT_EQ(NDI_Dev_Init(NDI_MODE_ENCODE, &info, nullptr), 1);
            r = NDI_Dev_Start(1, 0, nullptr);
        }
        std::string err = testing::internal::GetCapturedStderr();
        unsetenv(c.hook);
        EXPECT_EQ(r, c.result) << c.hook;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.hook << "\n" << err;
        EXPECT_EQ(NDIstandin_init_count(), 0) << c.hook;  // every failed start de-initialises
        EXPECT_EQ(dev()->receiver, nullptr) << c.hook;    // a framesync failure destroys the receiver
        EXPECT_EQ(dev()->sender, nullptr) << c.hook;
        EXPECT_FALSE(dev()->running) << c.hook;
        NDI_Dev_Destroy(1);
    }
}

// A send worker held in its callback when its device is destroyed: the
// destroy returns at its bound and gives the device up, a new device can be
// made meanwhile, and the worker, once let go, releases the old device itself
// (under the sanitizers: nothing touches freed memory).
TEST_F(NdiDevice, DestroyGivesUpAWorkerHeldPastTheBound) {
    NDI_ENCODE_INFO_T info = sender_info(0);
    ASSERT_EQ(NDI_Dev_Init(NDI_MODE_ENCODE, &info, nullptr), 1);
    // Set before the start so that the very first callback call is caught. The order matters: the
    // wait below on g_videoInHold proves that the destroy meets a worker inside its callback
    // rather than one between two calls.
    g_videoHeld = true;
    g_videoInHold = false;
    ASSERT_EQ(NDI_Dev_Start(1, 0, nullptr), 1);
    ASSERT_TRUE(wait_until([] { return g_videoInHold.load(); }));
    testing::internal::CaptureStderr();
    // The destroy runs on its own thread so that one that never returns becomes a failed check
    // instead of a hung test. The hold must be let go before waiting without a limit, and a future
    // from std::async also waits in its destructor.
    auto destroyed = std::async(std::launch::async, [] { NDI_Dev_Destroy(1); });
    bool returned = destroyed.wait_for(60s) == std::future_status::ready;
    if (!returned) g_videoHeld = false;  // let it end, then report
    destroyed.wait();
    EXPECT_TRUE(returned) << "the destroy waited for the held worker without a bound";
    EXPECT_EQ(dev(), nullptr);
    // Still 1, because the held worker may use its sender after it wakes. The init of a new device
    // below does not raise the count, as only a start does, so a later fall to 0 can only come
    // from the old device being released.
    EXPECT_EQ(NDIstandin_init_count(), 1) << "the held worker's sender is not released under it";
    NDI_DECODE_INFO_T d{1, 0};
    EXPECT_EQ(NDI_Dev_Init(NDI_MODE_DECODE, nullptr, &d), 1);
    // With the hold gone the worker returns from its callback, finds its device given up and
    // releases it. The stderr capture stays open across this, so it covers the lines from both the
    // destroy and the worker.
    g_videoHeld = false;
    EXPECT_TRUE(wait_until([] { return NDIstandin_init_count() == 0; })) << "the worker released its device";
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("did not end within"), std::string::npos) << err;
    EXPECT_NE(err.find("given up"), std::string::npos) << err;
}

TEST_F(NdiDevice, InitRejectsBadArgumentsAndKeepsTheDevice) {
    NDI_ENCODE_INFO_T good = sender_info(0);
    // A running device is set up first because a rejected init must have no effect at all: after
    // each row the same pointer must still be in place and still running. An init that tore the
    // old device down before checking its arguments would fail here.
    ASSERT_EQ(NDI_Dev_Init(NDI_MODE_ENCODE, &good, nullptr), 1);
    ASSERT_EQ(NDI_Dev_Start(1, 0, nullptr), 1);
    NDI_Dev* before = dev();
    // 18 is one above 17, the highest type that CompressedPacketsScatterAndFourcc sends. The other
    // two rows each lack one callback and expect the same message, so a missing callback of either
    // kind is enough for rejection.
    NDI_ENCODE_INFO_T type18 = sender_info(18), noVideo = sender_info(0), noAudio = sender_info(0);
    noVideo.video_callback = nullptr;
    noAudio.audio_callback = nullptr;
    struct Case {
        int mode;
        NDI_ENCODE_INFO_T* info;
        const char* message;
    } cases[] = {
        {2, &good, "Error: The operate of NDI-Dev is fault!"},
        {0, nullptr, "Error: The info of NDI-Dev is fault!"},
        {0, &type18, "Error: Please confirm the video format!"},
        {0, &noVideo, "Error: Unable to get data of video and audio!"},
        {0, &noAudio, "Error: Unable to get data of video and audio!"},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(NDI_Dev_Init((NDI_MODE_T)c.mode, c.info, nullptr), -1) << c.message;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(dev(), before);
        EXPECT_TRUE(dev()->running);
    }
}

TEST_F(NdiDevice, InitWhileTheOtherModeRunsStopsAndDeletesIt) {
    Peer peer("SWAP");
    ASSERT_EQ(start_receiver(1, &peer), 1);
    // Sends up to 50 pictures, 20 ms apart, until the first slot is taken. The point is to have a
    // captured frame in the ring at the moment of the mode change, since that frame is what a
    // careless switch would fail to give back.
    for (int i = 0; i < 50 && !full(dev()->video_blocks[0].full); i++) {
        peer.uyvy();
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(full(dev()->video_blocks[0].full));  // a frame held in the ring
    testing::internal::CaptureStderr();
    NDI_ENCODE_INFO_T info = sender_info(0);
    // No stop is called before this init. It has to end the receiver's workers, return the held
    // frame and undo the library initialisation by itself, and the zero counts below check that
    // while the peer is still alive.
    EXPECT_EQ(NDI_Dev_Init(NDI_MODE_ENCODE, &info, nullptr), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[NDI-Dev] Exit"), std::string::npos);
    EXPECT_EQ(NDIstandin_frames_outstanding(), 0);
    EXPECT_EQ(NDIstandin_init_count(), 0);
    EXPECT_EQ(dev()->mode, (uint32_t)NDI_MODE_ENCODE);
}

TEST_F(NdiDevice, CreationFillsNameRateAndAspect) {
    // The expected fractions are in lowest terms: 59.94 is 5994/100, which reduces to 2997/50,
    // while 29.97 stays 2997/100. The aspect is the reduced picture size: 1920x1080 divided by 120
    // is 16:9, and 720x576 divided by 144 is 5:4.
    struct Case {
        const char* name;
        double fps;
        int width, height;
        const char* channel;
        uint32_t n, d, an, ad;
    } cases[] = {
        {"", 60.0, 1920, 1080, "NDI Default", 60, 1, 16, 9},
        {"Cam", 59.94, 1280, 720, "Cam", 2997, 50, 16, 9},
        {"Cam", 29.97, 720, 576, "Cam", 2997, 100, 5, 4},
    };
    for (const Case& c : cases) {
        NDI_ENCODE_INFO_T info = sender_info(6, c.name);
        info.fps = c.fps;
        info.width = c.width;
        info.height = c.height;
        // Each row calls init again over the stopped device of the row before, without a destroy.
        // The checks thus also show that a repeated init in the same mode takes over the new name,
        // rate and size.
        ASSERT_EQ(NDI_Dev_Init(NDI_MODE_ENCODE, &info, nullptr), 1);
        char buf[128];
        ASSERT_EQ(NDI_Dev_Get_ChannelName(buf, sizeof buf), 1);
        EXPECT_STREQ(buf, c.channel);
        EXPECT_EQ(dev()->frame_rate_N, c.n) << c.fps;
        EXPECT_EQ(dev()->frame_rate_D, c.d) << c.fps;
        EXPECT_EQ(dev()->aspect_N, c.an);
        EXPECT_EQ(dev()->aspect_D, c.ad);
        EXPECT_EQ(dev()->bandwidth, 0);  // taken only for types above 10
    }
}

TEST_F(NdiDevice, ChannelNameBounds) {
    char name[] = "x";
    EXPECT_EQ(NDI_Dev_Set_ChannelName(name), 0);  // no device
    NDI_ENCODE_INFO_T info = sender_info(0);
    ASSERT_EQ(NDI_Dev_Init(NDI_MODE_ENCODE, &info, nullptr), 1);
    // The longest name is 127 characters, which with its terminator fills 128 bytes. Setting 128
    // characters is refused, and a get needs a buffer strictly larger than the name: 127 bytes
    // fail and 128 succeed.
    std::string n127(127, 'c'), n128(128, 'c');
    EXPECT_EQ(NDI_Dev_Set_ChannelName(&n128[0]), 0);
    EXPECT_EQ(NDI_Dev_Set_ChannelName(&n127[0]), 1);
    char buf[129];
    EXPECT_EQ(NDI_Dev_Get_ChannelName(buf, 127), 0);  // as long as the name
    EXPECT_EQ(NDI_Dev_Get_ChannelName(buf, 128), 1);
    EXPECT_EQ(std::string(buf), n127);
    EXPECT_EQ(NDI_Dev_Get_ChannelName(nullptr, 128), 0);
    char empty[] = "";
    EXPECT_EQ(NDI_Dev_Set_ChannelName(empty), 0);
}

TEST_F(NdiDevice, GetAndFreeDoNothingOnASenderOrAStoppedReceiver) {
    NDI_ENCODE_INFO_T info = sender_info(0);
    ASSERT_EQ(NDI_Dev_Init(NDI_MODE_ENCODE, &info, nullptr), 1);
    ASSERT_EQ(NDI_Dev_Start(1, 0, nullptr), 1);
    // The first half asks a running sender for received frames and expects null, with the frees
    // doing nothing. The second half repeats this on a stopped receiver that had a full slot,
    // where the read index must stay at 0.
    EXPECT_EQ(NDI_Dev_Decode_Get_Video_Frame(1, 10), nullptr);
    EXPECT_EQ(NDI_Dev_Decode_Get_Audio_Frame(1, 10), nullptr);
    NDI_Dev_Decode_Free_Video_Frame(1);
    NDI_Dev_Decode_Free_Audio_Frame(1);

    Peer peer("STOPPED");
    // The sender from above is still running here, so this start goes through the init that stops
    // and replaces a device of the other mode.
    ASSERT_EQ(start_receiver(1, &peer), 1);
    peer.uyvy();
    ASSERT_TRUE(wait_until([] { return full(dev()->video_blocks[0].full); }));
    NDI_Dev_Stop(1);
    EXPECT_EQ(NDI_Dev_Decode_Get_Video_Frame(1, 10), nullptr);
    NDI_Dev_Decode_Free_Video_Frame(1);
    EXPECT_EQ(g_video_read, 0);
}

TEST_F(NdiDevice, ExitJoinsWorkersAndReturnsEveryRingFrame) {
    Peer peer("EXIT");
    ASSERT_EQ(start_receiver(1, &peer), 1);
    // Each poll sends new video and new audio, as one frame fills one slot at most. Waiting for
    // slot 1 of both rings means slots 0 and 1 are taken in each, which gives the minimum of 2 + 2
    // = 4 outstanding frames checked next.
    ASSERT_TRUE(wait_until([&] {
        peer.uyvy();
        peer.audio(0.25f, 0.25f);
        return full(dev()->video_blocks[1].full) && full(dev()->audio_blocks[1].full);
    }));
    EXPECT_GE(NDIstandin_frames_outstanding(), 4);
    testing::internal::CaptureStderr();
    NDI_Dev_Stop(1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[NDI-Dev] Exit"), std::string::npos);
    EXPECT_EQ(NDIstandin_frames_outstanding(), 0);
    // A thread that is not joinable has been joined, so nothing can write to the rings any more
    // and the checks on slots and indices below read settled values.
    EXPECT_FALSE(dev()->video_thread.joinable());
    EXPECT_FALSE(dev()->audio_thread.joinable());
    for (int i = 0; i < NDI_VIDEO_RING; i++) EXPECT_FALSE(full(dev()->video_blocks[i].full));
    for (int i = 0; i < NDI_AUDIO_RING; i++) EXPECT_FALSE(full(dev()->audio_blocks[i].full));
    // The indices count up from 0 and are never negative, so a zero sum means that all four were
    // reset. A later start then begins at slot 0 for both the worker and the reader.
    EXPECT_EQ(g_video_write + g_video_read + g_audio_write + g_audio_read, 0);
    EXPECT_EQ(dev()->receiver, nullptr);
    EXPECT_EQ(dev()->framesync, nullptr);
}

TEST_F(NdiDevice, ReceiveStartWithoutTextFails) {
    Peer peer("NOTEXT");
    NDI_DECODE_INFO_T info{1, 0};
    ASSERT_EQ(NDI_Dev_Init(NDI_MODE_DECODE, nullptr, &info), 1);
    testing::internal::CaptureStderr();
    // No search was made either, yet the message is the one about parameters and not the one
    // asking for a new search. The missing text is therefore checked first.
    EXPECT_EQ(NDI_Dev_Start(1, 0, nullptr), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[Error] Please check the parameters!"), std::string::npos);
}

TEST_F(NdiDevice, FrameLimitStopsTheDeviceAndResetRestartsWithoutLimit) {
    NDI_ENCODE_INFO_T info = sender_info(0);
    ASSERT_EQ(NDI_Dev_Init(NDI_MODE_ENCODE, &info, nullptr), 1);
    testing::internal::CaptureStderr();
    ASSERT_EQ(NDI_Dev_Start(1, 100, nullptr), 1);
    ASSERT_TRUE(wait_until([] { return !dev()->running; }));
    // The audio worker ends with the device, before anyone calls Stop: its
    // callback is no longer called.
    bool audioEnded = wait_until([] {
        // Takes two readings 100 ms apart. A live audio worker makes a call roughly every 2 ms and
        // would add dozens in that time, so an unchanged counter means it has ended. It runs
        // inside wait_until because the audio worker may finish a little after the video worker.
        int before = g_audioCalls;
        std::this_thread::sleep_for(100ms);
        return g_audioCalls == before;
    });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(audioEnded);
    EXPECT_NE(err.find("[Audio] -- END --"), std::string::npos);
    // Both counts must be exactly 100: as many frames sent as allowed, and no further frame
    // fetched from the callback and then thrown away.
    EXPECT_EQ(sent_of(1).size(), 100u);
    EXPECT_EQ(g_videoFrames, 100);

    NDI_Dev_Reset(1);
    ASSERT_TRUE(dev()->running);
    // The 100 frames of the first run are still in the list, so more than 250 means over 150 new
    // ones. That is past the old limit of 100 and shows that the reset dropped it.
    EXPECT_TRUE(wait_until([] { return sent_of(1).size() > 250; }));
    EXPECT_TRUE(dev()->running);
    EXPECT_EQ(dev()->frame_limit, 0u);
}

TEST_F(NdiDevice, WorkerThatEndsTheDeviceIsJoinedByTheNextCall) {
    // The five ways a caller can go on after a worker has ended the device by itself. The finished
    // threads are still joinable then, and destroying or overwriting a joinable std::thread
    // terminates the process, so each of these calls has to join them first.
    const char* ops[] = {"stop", "destroy", "init", "start", "reset"};
    for (const char* op : ops) {
        g_video = VideoScript();
        // One byte over the capacity makes the worker end the device on its first frame, without a
        // stop from outside. The length is put right further down, before the operation, so that a
        // restarted worker can send.
        g_video.data_length = NDI_VIDEO_DATA_CAPACITY + 1;
        NDI_ENCODE_INFO_T info = sender_info(14);
        ASSERT_EQ(NDI_Dev_Init(NDI_MODE_ENCODE, &info, nullptr), 1);
        ASSERT_EQ(NDI_Dev_Start(1, 0, nullptr), 1);
        ASSERT_TRUE(wait_until([] { return !dev()->running; })) << op;
        std::string o = op;
        g_video.data_length = 100;
        if (o == "stop") {
            NDI_Dev_Stop(1);
            EXPECT_FALSE(dev()->Started());
        } else if (o == "destroy") {
            NDI_Dev_Destroy(1);
            EXPECT_EQ(dev(), nullptr);
        } else if (o == "init") {
            NDI_DECODE_INFO_T d{1, 0};
            EXPECT_EQ(NDI_Dev_Init(NDI_MODE_DECODE, nullptr, &d), 1);
        } else {
            // A new start begins from a clean, joined device.
            if (o == "start") EXPECT_EQ(NDI_Dev_Start(1, 0, nullptr), 1);
            else NDI_Dev_Reset(1);
            EXPECT_TRUE(dev()->running) << op;
            // The oversized frame was never sent, so any compressed record at all must come from
            // the worker started by this operation.
            EXPECT_TRUE(wait_until([] { return !sent_of(2).empty(); })) << op;
        }
        NDI_Dev_Destroy(1);
        EXPECT_EQ(NDIstandin_init_count(), 0) << op;
        clear_sent();
    }
}

TEST_F(NdiDevice, SearchBoundsAndErrors) {
    // A registry entry of this (living) process with an over-long name and URL.
    std::string name(200, 'N'), url = "127.0.0.1:" + std::string(100, '9');
    // An entry holds the process id, the URL and the name, one per line. The id has to belong to a
    // living process, since the entries of dead senders are not listed; using our own keeps this
    // one listed without a real sender behind it.
    nditest::root().mkdirs("tmp/ndi-registry");
    nditest::root().writeFile("tmp/ndi-registry/long.src", std::to_string(getpid()) + "\n" + url + "\n" + name + "\n");
    Peer a("A"), b("B");
    NDI_FIND_CHANNEL_T list[4];
    memset(list, 0, sizeof list);
    NDI_ENCODE_INFO_T info = sender_info(0);
    ASSERT_EQ(NDI_Dev_Init(NDI_MODE_ENCODE, &info, nullptr), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(NDI_Dev_Search_Source(1, list, 4, 100), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[Error] The current mode(0) is not decoding mode."),
              std::string::npos);

    NDI_DECODE_INFO_T d{1, 0};
    ASSERT_EQ(NDI_Dev_Init(NDI_MODE_DECODE, nullptr, &d), 1);
    EXPECT_EQ(NDI_Dev_Search_Source(1, nullptr, 4, 100), 0);
    EXPECT_EQ(NDI_Dev_Search_Source(1, list, 0, 100), 0);
    // Three sources exist, but the maximum is 2. The list was zeroed beforehand, so an untouched
    // third entry shows that nothing was written beyond the maximum. The URL of 110 characters is
    // cut to 63, which leaves room for the terminator.
    ASSERT_EQ(NDI_Dev_Search_Source(1, list, 2, 1000), 2);
    EXPECT_EQ(std::string(list[0].name), std::string(127, 'N'));  // sorted by name: "N..." before "PEER (A)"
    EXPECT_EQ(std::string(list[0].url), url.substr(0, 63));
    EXPECT_STREQ(list[1].name, "PEER (A)");
    EXPECT_EQ(list[2].name[0], 0);  // nothing past the maximum
    NDI_FIND_CHANNEL_T again[4];
    memset(again, 0, sizeof again);
    ASSERT_EQ(NDI_Dev_Search_Source(1, again, 4, 100), 3);  // nothing changed: the same list
    EXPECT_STREQ(again[1].name, "PEER (A)");
    EXPECT_STREQ(again[2].name, "PEER (B)");
    // The entry names this process, which lives on through the following tests, so it would still
    // be listed in their searches if it stayed.
    unlink(nditest::root().file("tmp/ndi-registry/long.src").c_str());
}

// ---------------- Send workers ----------------

TEST_F(NdiDevice, VideoLengthLimitEndsTheWorkerAndTheDevice) {
    // The capacity itself is allowed and one byte more is not. The data and extra lengths are
    // exceeded in separate rows, so each check must work on its own.
    struct Case {
        uint32_t data, extra;
        bool sent;
    } cases[] = {
        {NDI_VIDEO_DATA_CAPACITY, 0, true},
        {NDI_VIDEO_DATA_CAPACITY + 1, 0, false},
        {100, NDI_VIDEO_EXTRA_CAPACITY + 1, false},
    };
    for (const Case& c : cases) {
        g_video = VideoScript();
        g_video.data_length = c.data;
        g_video.extra_length = c.extra;
        g_video.keyframe = 1;
        g_videoFrames = 0;
        testing::internal::CaptureStderr();
        // The accepted row ends through its limit of one frame. The refused rows run without a
        // limit, so they can end only because the worker stops the device over the length.
        ASSERT_TRUE(run_sender_to_its_end(14, c.sent ? 1 : 0));
        NDI_Dev_Stop(1);
        std::string err = testing::internal::GetCapturedStderr();
        auto sent = sent_of(2);
        if (c.sent) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].header.data_size, NDI_VIDEO_DATA_CAPACITY);
            EXPECT_EQ(err.find("[Error]"), std::string::npos);
        } else {
            EXPECT_TRUE(sent.empty());
            EXPECT_NE(err.find("[Error] The datalen of video than buffer(data:10485760, extra:10240)"), std::string::npos)
                << err;
        }
        NDI_Dev_Destroy(1);
        clear_sent();
    }
}

TEST_F(NdiDevice, CompressedPacketsScatterAndFourcc) {
    // The scatter entries include the closing null: header, data and null make 3, and the extra
    // data makes 4 when the frame is a key frame and has any. Types 16 and 17 keep the H264 and
    // HEVC codes in the packet header but carry A264 and AEVC on the frame itself.
    struct Case {
        int type;
        uint8_t key;
        uint32_t extra;
        int entries;
        const char* packet;
        const char* frame;
    } cases[] = {
        {14, 1, 30, 4, "H264", "H264"}, {14, 0, 30, 3, "H264", "H264"}, {14, 1, 0, 3, "H264", "H264"},
        {15, 1, 30, 4, "HEVC", "HEVC"}, {16, 0, 0, 3, "H264", "A264"},  {17, 0, 0, 3, "HEVC", "AEVC"},
    };
    for (const Case& c : cases) {
        g_video = VideoScript();
        g_video.keyframe = c.key;
        g_video.extra_length = c.extra;
        g_video.data_length = 500;
        // The callback derives dts and pts from this count, so without the reset the second row's
        // frame would carry dts 1001 and the exact comparisons below would fail.
        g_videoFrames = 0;
        ASSERT_TRUE(run_sender_to_its_end(c.type, 1));
        NDI_Dev_Stop(1);
        auto sent = sent_of(2);
        ASSERT_EQ(sent.size(), 1u) << c.type;
        const NDIstandin_sent_t& s = sent[0];
        EXPECT_EQ(s.scatter_entries, c.entries) << c.type << " key " << (int)c.key << " extra " << c.extra;
        EXPECT_EQ(s.header.version, 44u);
        EXPECT_EQ(s.header.fourCC, NDI_FOURCC(c.packet[0], c.packet[1], c.packet[2], c.packet[3])) << c.type;
        EXPECT_EQ(s.fourcc, NDI_FOURCC(c.frame[0], c.frame[1], c.frame[2], c.frame[3])) << c.type;
        EXPECT_EQ(s.header.flags, c.key ? 1u : 0u);
        EXPECT_EQ(s.header.data_size, 500u);
        EXPECT_EQ(s.header.extra_data_size, c.extra);
        EXPECT_EQ((int64_t)s.header.dts, 1000);  // packed: read by value
        EXPECT_EQ((int64_t)s.header.pts, 2000);
        EXPECT_EQ(s.timecode, 1000);  // timecode = dts
        NDI_Dev_Destroy(1);
        clear_sent();
    }
}

TEST_F(NdiDevice, RawVideoStrideRateAndTimecode) {
    // A rate of 0 keeps the last one that was set, beginning with the 60 from sender_info. The
    // five frames therefore go out at 60, 25, 25, 50 and 50, which is the table of rates below.
    g_video.fps = {0, 25, 0, 50, 0};
    g_video.data_length = 64 * 32 * 2;
    ASSERT_TRUE(run_sender_to_its_end(0, 5));
    auto sent = sent_of(1);
    ASSERT_EQ(sent.size(), 5u);
    const std::pair<int, int> rates[] = {{60, 1}, {25, 1}, {25, 1}, {50, 1}, {50, 1}};
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(sent[i].frame_rate_N, rates[i].first) << i;
        EXPECT_EQ(sent[i].frame_rate_D, rates[i].second) << i;
        EXPECT_EQ(sent[i].line_stride, 128);
        EXPECT_EQ(sent[i].fourcc, NDI_FOURCC('U', 'Y', 'V', 'Y'));
        EXPECT_NE(sent[i].timecode, (int64_t)(1000 + i));  // raw frames keep the synthesised timecode
    }
}

TEST_F(NdiDevice, Nv12IsSentWithTheDefaultStride) {
    // NV12 has a full luma plane and half as much chroma: 64 x 32 x 3 / 2 = 3072 bytes. The sender
    // leaves the stride at 0, so the library works it out, unlike UYVY, where 128 is set
    // explicitly.
    g_video.data_length = 64 * 32 * 3 / 2;
    ASSERT_TRUE(run_sender_to_its_end(6, 1));
    auto sent = sent_of(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].line_stride, 0);
    EXPECT_EQ(sent[0].payload_bytes, 64u * 32 * 3 / 2);
}

TEST_F(NdiDevice, EmptyVideoPassesWaitAndWriteNothing) {
    g_video.nothing = true;
    NDI_ENCODE_INFO_T info = sender_info(0);
    ASSERT_EQ(NDI_Dev_Init(NDI_MODE_ENCODE, &info, nullptr), 1);
    ASSERT_EQ(NDI_Dev_Start(1, 0, nullptr), 1);
    // Two calls are needed before the marker means anything: the first writes it and the second is
    // the first to look at it.
    ASSERT_TRUE(wait_until([] { return g_videoCalls >= 2; }));
    auto t0 = Clock::now();
    int c0 = g_videoCalls;
    std::this_thread::sleep_for(300ms);
    // The bound below uses the measured time rather than the nominal 300 ms, as a busy machine may
    // sleep longer. For 300 ms it allows 300 / 2 + 2 = 152 calls, the 2 covering passes at either
    // end of the window.
    int calls = g_videoCalls - c0;
    long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    NDI_Dev_Stop(1);
    EXPECT_LE(calls, ms / 2 + 2);  // at least 2 ms between passes
    EXPECT_TRUE(sent_of(1).empty());
    EXPECT_TRUE(g_markerKept);
}

TEST_F(NdiDevice, AudioLengthsAreCheckedAgainstTheLentCapacity) {
    // Pairs of rows sit on either side of each capacity. For type 0 the limit of 8192 bytes equals
    // 1024 samples x 2 channels x 4 bytes, with no room for extra data; type 14 takes up to 51200
    // bytes plus 36 of extra.
    struct Case {
        int type;
        uint32_t data, extra;
        bool ok;
        const char* message;
    } cases[] = {
        {0, 8192, 0, true, nullptr},
        {0, 8193, 0, false, "[Error] The datalen of audio than buffer(data:8192, extra:0)"},
        {14, 51200, 36, true, nullptr},
        {14, 51201, 0, false, "[Error] The datalen of audio than buffer(data:51200, extra:36)"},
        {14, 100, 37, false, "[Error] The datalen of audio than buffer(data:51200, extra:36)"},
    };
    for (const Case& c : cases) {
        g_video = VideoScript();
        // Video gives nothing in this test, so when a refused row ends the device, it must be the
        // audio worker that did it. The sample rate equals the one in sender_info, which keeps
        // rate changes out of this test.
        g_video.nothing = true;
        g_audio.nothing = false;
        g_audio.data_length = c.data;
        g_audio.extra_length = c.extra;
        g_audio.sample_rate = 48000;
        NDI_ENCODE_INFO_T info = sender_info(c.type);
        ASSERT_EQ(NDI_Dev_Init(NDI_MODE_ENCODE, &info, nullptr), 1);
        testing::internal::CaptureStderr();
        ASSERT_EQ(NDI_Dev_Start(1, 0, nullptr), 1);
        if (c.ok) {
            EXPECT_TRUE(wait_until([] { return sent_of(3).size() + sent_of(4).size() >= 3; })) << c.type;
            EXPECT_TRUE(dev()->running);
            NDI_Dev_Stop(1);
        } else {
            EXPECT_TRUE(wait_until([] { return !dev()->running; })) << c.data;
            NDI_Dev_Stop(1);
            EXPECT_TRUE(sent_of(3).empty() && sent_of(4).empty());
        }
        std::string err = testing::internal::GetCapturedStderr();
        if (c.message) {
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        }
        NDI_Dev_Destroy(1);
        clear_sent();
    }
}

TEST_F(NdiDevice, AacRateChangeIsLoggedOncePerBufferSet) {
    // The sender is announced with 48000 Hz while the frames say 44100. Eight or more packets go
    // out, but the change is expected in the log just twice: each of two buffer sets keeps its own
    // rate and notices the difference once.
    g_video.nothing = true;
    g_audio.nothing = false;
    g_audio.data_length = 300;
    g_audio.extra_length = 2;
    g_audio.sample_rate = 44100;
    NDI_ENCODE_INFO_T info = sender_info(14);
    ASSERT_EQ(NDI_Dev_Init(NDI_MODE_ENCODE, &info, nullptr), 1);
    testing::internal::CaptureStderr();
    ASSERT_EQ(NDI_Dev_Start(1, 0, nullptr), 1);
    EXPECT_TRUE(wait_until([] { return sent_of(4).size() >= 8; }));
    NDI_Dev_Stop(1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "[Audio] sample_rate:48000 -> 44100"), 2u) << err;
    auto sent = sent_of(4);
    EXPECT_EQ(sent[0].header.fourCC, 255u);
    EXPECT_EQ(sent[0].header.flags, 1u);
    EXPECT_EQ(sent[0].scatter_entries, 4);
    EXPECT_EQ(sent.back().sample_rate, 44100);
}

// ---------------- Receive rings ----------------

TEST_F(NdiDevice, FullRingStallsTheWorkerUntilAFree) {
    Peer peer("FULL");
    ASSERT_EQ(start_receiver(1, &peer), 1);
    auto allFull = [] {
        for (int i = 0; i < NDI_VIDEO_RING; i++)
            if (!full(dev()->video_blocks[i].full)) return false;
        return true;
    };
    // Nobody takes a frame during this loop, so the slots fill one after another until the worker
    // has none left. Sending goes on in the predicate because pictures that arrive too fast for
    // the pacing are skipped.
    ASSERT_TRUE(wait_until([&] {
        peer.uyvy();
        return allFull();
    }));
    NDI_DECODE_VIDEO_BLOCK_T* first = NDI_Dev_Decode_Get_Video_Frame(1, 100);
    ASSERT_NE(first, nullptr);
    int64_t firstTs = first->timestamp;
    // Offers ten newer pictures over 200 ms. A worker that did not wait for a free slot would
    // overwrite slot 0 in that time, and the pointer and timestamp checks below would show it.
    for (int i = 0; i < 10; i++) {
        peer.uyvy();
        std::this_thread::sleep_for(20ms);
    }
    // Still the same five frames: the worker waited.
    EXPECT_EQ(NDI_Dev_Decode_Get_Video_Frame(1, 100), first);
    EXPECT_EQ(first->timestamp, firstTs);
    // After filling all five slots the write index has wrapped from 4 back to 0, where the read
    // index still stands. Equal indices thus occur with a full ring as well as an empty one, and
    // it is the full flag of the slot that tells them apart.
    EXPECT_EQ(g_video_write, g_video_read);
    // The free wakes the worker, which fills the slot with a newer frame.
    NDI_Dev_Decode_Free_Video_Frame(1);
    peer.uyvy();
    // The flag is read with acquire order before the timestamp, so a set flag means the worker has
    // finished writing the slot. The old pointer stays usable because it refers to the slot in the
    // ring, not to the frame it once held.
    EXPECT_TRUE(wait_until([&] { return full(first->full) && first->timestamp != firstTs; }));
}

TEST_F(NdiDevice, EmptyGetTimesOutAndAGetWithoutFreeRepeats) {
    Peer peer("EMPTY");
    ASSERT_EQ(start_receiver(1, &peer), 1);
    auto t0 = Clock::now();
    EXPECT_EQ(NDI_Dev_Decode_Get_Video_Frame(1, 200), nullptr);
    // Ten milliseconds of slack below the requested 200 allow for timer rounding, while a get that
    // returned early without waiting would still fail.
    EXPECT_GE(Clock::now() - t0, 190ms);
    NDI_Dev_Decode_Free_Video_Frame(1);  // nothing taken: nothing happens
    EXPECT_EQ(g_video_read, 0);

    peer.uyvy();
    NDI_DECODE_VIDEO_BLOCK_T* b = NDI_Dev_Decode_Get_Video_Frame(1, 2000);
    ASSERT_NE(b, nullptr);
    // A get does not consume: until the free, the read index stays put and the same block comes
    // back. A caller that forgets the free therefore sees one picture again and again rather than
    // losing any.
    EXPECT_EQ(NDI_Dev_Decode_Get_Video_Frame(1, 200), b);
    EXPECT_EQ(b->video_type, 0);
    EXPECT_EQ(b->size, 128 * 32);
    EXPECT_DOUBLE_EQ(b->fps, 60.0);
    NDI_Dev_Decode_Free_Video_Frame(1);
    // The block itself stays in the ring, but its data pointer is cleared when the captured frame
    // is returned, so data must not be used after the free.
    EXPECT_EQ(b->data, nullptr);
}

TEST_F(NdiDevice, ARepeatedTimestampQueuesNothing) {
    Peer peer("REPEAT");
    ASSERT_EQ(start_receiver(1, &peer), 1);
    peer.uyvy();
    ASSERT_NE(NDI_Dev_Decode_Get_Video_Frame(1, 2000), nullptr);
    std::this_thread::sleep_for(300ms);  // the synchroniser keeps returning that frame
    EXPECT_FALSE(full(dev()->video_blocks[1].full));
    // One frame was sent and one slot used, although the synchroniser was asked many times in
    // those 300 ms. The repeats must also be given back at once, which is why just one frame
    // remains outstanding.
    EXPECT_EQ(g_video_write, 1);
    EXPECT_EQ(NDIstandin_frames_outstanding(), 1);
}

TEST_F(NdiDevice, AudioWithASilentFirstChannelIsDropped) {
    Peer peer("SILENT");
    ASSERT_EQ(start_receiver(1, &peer), 1);
    // The right channel carries sound here, yet the blocks are dropped: the test for silence looks
    // at the first channel alone. The block sent afterwards has the opposite layout and must come
    // through.
    for (int i = 0; i < 20; i++) peer.audio(0.0f, 0.5f);
    EXPECT_EQ(NDI_Dev_Decode_Get_Audio_Frame(1, 400), nullptr);
    peer.audio(0.5f, 0.0f);
    NDI_DECODE_AUDIO_BLOCK_T* a = NDI_Dev_Decode_Get_Audio_Frame(1, 2000);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->channels, 2);
    EXPECT_EQ(a->samples, 1024);
    EXPECT_EQ(a->stride, 4096);
    EXPECT_EQ(a->fourcc, (int32_t)NDIlib_FourCC_audio_FLTp);
    // Index 0 is the first sample of the left channel and index 1024 the first of the right, so
    // these two checks also prove that the planes were not swapped or interleaved on the way.
    EXPECT_EQ(a->data[0], 0.5f);
    EXPECT_EQ(a->data[1024], 0.0f);
    NDI_Dev_Decode_Free_Audio_Frame(1);
}

// A source that listens and never accepts (its backlog full) holds the
// receiver's connect; a stop ends it at once instead of after the kernel's
// SYN retries.
TEST_F(NdiDevice, StopEndsAConnectToASourceThatNeverAccepts) {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(l, (sockaddr*)&a, sizeof a), 0);
    ASSERT_EQ(listen(l, 0), 0);
    // The bind used port 0, so the kernel picked a free port; this reads it back into the address,
    // which both the filler connects and the registry entry need.
    ASSERT_EQ(getsockname(l, (sockaddr*)&a, &len), 0);
    std::vector<int> fillers;
    // These connects take up the listener's queue, as nothing ever accepts. They are non-blocking,
    // so the ones that find the queue full do not hold up the test itself.
    for (int i = 0; i < 4; i++) {
        int f = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        connect(f, (sockaddr*)&a, sizeof a);
        fillers.push_back(f);
    }
    std::string entry = ndistandin::registry_add("PEER (DEAF)", "127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    ASSERT_FALSE(entry.empty());
    // No peer is passed, since there will be no connection to wait for. The expected 1 shows that
    // a start does not depend on the source answering.
    EXPECT_EQ(start_receiver(1, nullptr, "DEAF"), 1);
    std::this_thread::sleep_for(500ms);  // the reader is in its connect
    auto t0 = std::chrono::steady_clock::now();
    NDI_Dev_Stop(1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    ndistandin::registry_remove(entry);
    for (int f : fillers) close(f);
    close(l);
}

// Float audio announcing more channels or samples than a receiver takes is
// dropped with one line; the receiver lives on and takes the next good block.
TEST_F(NdiDevice, HostileAudioHeadersAreDroppedWithOneLogLine) {
    Peer peer("LOUD");
    ASSERT_EQ(start_receiver(1, &peer), 1);
    testing::internal::CaptureStderr();
    // Each row exceeds one thing at a time: 4194304 channels of a single sample, 1048576 samples
    // in a single channel, and 17 channels at the usual 1024 samples. The channel and sample
    // limits therefore have to be checked separately.
    const struct {
        int channels, samples;
    } rows[] = {
        {1 << 22, 1},  // millions of channels: a FIFO each
        {1, 1 << 20},
        {17, 1024},
    };
    for (const auto& r : rows) {
        std::vector<float> p((size_t)r.channels * r.samples, 0.5f);
        NDIlib_audio_frame_v2_t a;
        a.sample_rate = 44100;
        a.no_channels = r.channels;
        a.no_samples = r.samples;
        a.p_data = p.data();
        a.channel_stride_in_bytes = r.samples * 4;
        // Each block goes out twice, so six bad blocks are sent in all. The single "dropped" line
        // expected at the end must therefore hold across repeats and across different faults.
        NDIlib_send_send_audio_v2(peer.s, &a);
        NDIlib_send_send_audio_v2(peer.s, &a);
    }
    NDI_DECODE_AUDIO_BLOCK_T* a = nullptr;
    ASSERT_TRUE(wait_until([&] {
        peer.audio(0.25f, 0.25f);
        return (a = NDI_Dev_Decode_Get_Audio_Frame(1, 50)) != nullptr;
    }));
    EXPECT_EQ(a->channels, 2);
    EXPECT_EQ(a->data[0], 0.25f);
    NDI_Dev_Decode_Free_Audio_Frame(1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "dropped"), 1u) << err;
}

// A receiver whose source went away follows its name through the registry,
// reading it at most once a second however often it retries the connect.
TEST_F(NdiDevice, AGoneSourceIsFollowedWithoutRereadingTheRegistryConstantly) {
    // Held by pointer so that the source can disappear in the middle of the test while the
    // receiver goes on running.
    std::unique_ptr<Peer> peer(new Peer("GONE"));
    ASSERT_EQ(start_receiver(1, peer.get()), 1);
    peer.reset();
    std::this_thread::sleep_for(300ms);  // the connection has ended
    // The search and the start have read the registry already, so the count is taken as a
    // difference from here. At one read a second, 3 seconds give about 3, and the upper bound of 5
    // leaves room for the edges and a slow machine.
    int before = NDIstandin_registry_scans();
    std::this_thread::sleep_for(3s);
    int scans = NDIstandin_registry_scans() - before;
    EXPECT_GE(scans, 1) << "the name is followed";
    EXPECT_LE(scans, 5) << "3 s of following, one read a second";
}

TEST_F(NdiDevice, AacWithoutItsConfigurationIsSilence) {
    Peer peer("AAC");
    ASSERT_EQ(start_receiver(1, &peer), 1);
    testing::internal::CaptureStderr();
    std::vector<uint8_t> packet(200, 0x5A);
    for (int i = 0; i < 10; i++) {
        NDIlib_compressed_packet_t h;
        memset(&h, 0, sizeof h);
        h.version = 44;
        h.fourCC = NDIlib_FourCC_audio_AAC;
        h.flags = 1;
        h.data_size = (uint32_t)packet.size();
        // The list holds header and data but no extra data, which is where the AudioSpecificConfig
        // would travel. Without it a decoder knows neither the profile nor the channel layout, so
        // the packets cannot become sound.
        const uint8_t* blocks[3] = {(const uint8_t*)&h, packet.data(), nullptr};
        int sizes[3] = {44, (int)packet.size(), 0};
        NDIlib_frame_scatter_t sc;
        sc.p_data_blocks = blocks;
        sc.p_data_blocks_size = sizes;
        NDIlib_audio_frame_v3_t a;
        a.sample_rate = 44100;
        a.no_samples = 1024;
        a.FourCC = NDIlib_FourCC_audio_AAC;
        NDIlib_send_send_audio_scatter(peer.s, &a, &sc);
    }
    // A float frame after them: the first audio that arrives is that frame.
    peer.audio(0.5f, 0.5f);
    NDI_DECODE_AUDIO_BLOCK_T* a = NDI_Dev_Decode_Get_Audio_Frame(1, 3000);
    ASSERT_NE(a, nullptr);
    // The value 0.5 belongs to the float block, so none of the ten packets before it reached the
    // ring, not even as a block of zeros.
    EXPECT_EQ(a->data[0], 0.5f);
    NDI_Dev_Decode_Free_Audio_Frame(1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(err, "AAC without its AudioSpecificConfig"), 1u) << err;
}

TEST_F(NdiDevice, CompressedFrameInRawModeGetsItsDataSize) {
    Peer peer("COMP");
    ASSERT_EQ(start_receiver(1, &peer), 1);
    testing::internal::CaptureStderr();
    // A non-key frame with no listed NAL header and a size whose low bytes
    // look like a start code: the search must stay inside the data.
    std::vector<uint8_t> data(0x2101, 0);
    // The data is 0x2101 = 8449 bytes, zeros apart from the first. In little-endian memory that
    // size reads 01 21 00 00, and zeros followed by 01 21 look like a start code with NAL byte
    // 0x21. A search running past the end of the data could take that for a real header.
    data[0] = 0xAB;
    peer.compressed(NDI_FOURCC('h', '2', '6', '4'), data, {}, false);
    NDI_DECODE_VIDEO_BLOCK_T* b = NDI_Dev_Decode_Get_Video_Frame(1, 2000);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->video_type, 14);
    EXPECT_EQ(b->size, 0x2101);
    EXPECT_EQ(b->data[0], 0xAB);
    NDI_Dev_Decode_Free_Video_Frame(1);
    // A key frame arrives as its extra data followed by its data.
    std::vector<uint8_t> sps = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE};
    std::vector<uint8_t> idr = {0, 0, 0, 1, 0x65, 0x88, 0x84};
    peer.compressed(NDI_FOURCC('h', '2', '6', '4'), idr, sps, true);
    b = NDI_Dev_Decode_Get_Video_Frame(1, 2000);
    ASSERT_NE(b, nullptr);
    // 12 bytes of parameter sets plus 7 of picture give 19. Byte 4 follows the four-byte start
    // code, and 0x67 there is the SPS, which proves that the extra data was placed in front.
    EXPECT_EQ(b->size, (int)(sps.size() + idr.size()));
    EXPECT_EQ(std::vector<uint8_t>(b->data, b->data + b->size)[4], 0x67);
    NDI_Dev_Decode_Free_Video_Frame(1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Video Decode | H264 Low bandwidth"), std::string::npos) << err;
}

TEST_F(NdiDevice, VideoCaptureIsPacedToTheFrameRate) {
    Peer peer("PACE");
    ASSERT_EQ(start_receiver(1, &peer), 1);
    std::atomic<bool> stop{false};
    std::thread feed([&] {
        while (!stop) {
            peer.uyvy(25, 1);  // 25 fps frames, sent at about 200 a second
            std::this_thread::sleep_for(5ms);
        }
    });
    // Taking the first block before the clock starts keeps connection time out of the measurement.
    // By then the receiver has also seen a frame that states its rate of 25.
    ASSERT_NE(NDI_Dev_Decode_Get_Video_Frame(1, 2000), nullptr);
    NDI_Dev_Decode_Free_Video_Frame(1);
    auto t0 = Clock::now();
    int blocks = 0;
    while (Clock::now() - t0 < 1000ms) {
        if (NDI_Dev_Decode_Get_Video_Frame(1, 50)) {
            blocks++;
            NDI_Dev_Decode_Free_Video_Frame(1);
        }
    }
    long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    stop = true;
    feed.join();
    // Captures at least 28 ms apart (0.7 x 40 ms), however fast frames come;
    // a late get can find at most a ring (5 blocks) waiting.
    EXPECT_GT(blocks, 0);
    // For 1000 ms this allows 1000 / 28 + 5 = 40 blocks. Without pacing the feed of about 200
    // frames a second would go far past that, while a true 25 a second stays well below.
    EXPECT_LE(blocks, ms / 28 + 5);
}

// A raw frame whose line stride or size does not describe a picture of its
// format never reaches the ring: the stand-in drops what its data cannot
// hold, the bridge what its block cannot describe.
TEST_F(NdiDevice, BadRawFramesAreDroppedWithOneLogLine) {
    auto frame = [](uint32_t fourcc, int w, int h, int stride) {
        NDIlib_video_frame_v2_t f;
        f.FourCC = fourcc;
        f.xres = w;
        f.yres = h;
        f.line_stride_in_bytes = stride;
        return f;
    };
    const uint32_t uyvy = NDI_FOURCC('U', 'Y', 'V', 'Y'), nv12 = NDI_FOURCC('N', 'V', '1', '2'),
                   bgra = NDI_FOURCC('B', 'G', 'R', 'A'), h264 = NDI_FOURCC('h', '2', '6', '4');
    // The first column is the decode type given to start_receiver elsewhere: 1 for raw, 5 for
    // compressed. UYVY stores pixels in pairs, so a width of 1919 needs 1920 x 2 = 3840 bytes a
    // line and 3838 is too short. BGRA needs 1920 x 4 = 7680, one more than the 7679 in its row.
    const struct {
        int decode;
        NDIlib_video_frame_v2_t f;
        bool ok;
    } rows[] = {
        {1, frame(uyvy, 1920, 1080, 3840), true},
        {1, frame(uyvy, 1920, 1080, 4096), true},         // padded lines
        {1, frame(uyvy, 1920, 1080, 100), false},         // shorter than a line
        {1, frame(uyvy, 1920, 1080, 0x7fffffff), false},  // stride x height past the size field
        {1, frame(uyvy, 1920, 0, 3840), false},
        {1, frame(nv12, 1920, 1080, 1920), true},
        {1, frame(uyvy, 1919, 1080, 3838), false},  // odd width: the last pair is read whole
        {1, frame(uyvy, 1919, 1080, 3840), true},
        {1, frame(uyvy, 1, 2, 2), false},
        {1, frame(nv12, 1919, 1080, 1919), false},  // its chroma line holds whole pairs too
        {1, frame(nv12, 1919, 1080, 1920), true},
        {1, frame(bgra, 1920, 1080, 7679), false},
        {1, frame(h264, 1920, 1080, 64), true},   // compressed: the field is the data size
        {5, frame(uyvy, 1920, 1080, 64), true},   // compressed reception passes sizes through
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.f.xres << "x" << r.f.yres << " stride " << r.f.line_stride_in_bytes);
        // A null result means that no fault was found, so the comparison turns the returned reason
        // into the yes or no of the table. This part calls the check directly and needs no device.
        EXPECT_EQ(NDI_Video_Frame_Fault(r.decode, &r.f) == nullptr, r.ok);
    }

    Peer peer("BADSTRIDE");
    ASSERT_EQ(start_receiver(1, &peer), 1);
    testing::internal::CaptureStderr();
    std::vector<uint8_t> px(64 * 32 * 2, 0x80);
    for (int i = 0; i < 10; i++) {
        // 100 < 2 x 64; 126 bytes end inside the last pair of 63 pixels.
        NDIlib_video_frame_v2_t f = i % 2 ? frame(uyvy, 64, 32, 100) : frame(uyvy, 63, 32, 126);
        f.p_data = px.data();
        NDIlib_send_send_video_v2(peer.s, &f);
        std::this_thread::sleep_for(5ms);
    }
    // Waiting out the full 300 ms without a block shows that none of the ten bad frames was
    // queued. The good picture sent next must still arrive, so dropping them has not ended the
    // worker.
    EXPECT_EQ(NDI_Dev_Decode_Get_Video_Frame(1, 300), nullptr);
    peer.uyvy();
    NDI_DECODE_VIDEO_BLOCK_T* b = NDI_Dev_Decode_Get_Video_Frame(1, 2000);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->size, 64 * 2 * 32);
    NDI_Dev_Decode_Free_Video_Frame(1);
    std::string err = testing::internal::GetCapturedStderr();
    // Two different faults alternate over ten frames, and one line is expected for all of them,
    // which keeps a source that goes on sending bad frames from flooding the log.
    EXPECT_EQ(count_of(err, "dropped"), 1u) << err;
}

}  // namespace
