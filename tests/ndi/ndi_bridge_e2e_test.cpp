// Two processes over the bridge and the stand-in's loopback transport: the
// test sender and the test receiver in one namespace and device root.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "EngineProcess.h"

namespace {

using namespace std::chrono_literals;
using testsupport::EngineProcess;
using testsupport::TempDir;

struct VideoLine {
    int type = -1, size = 0, w = 0, h = 0;
    double fps = 0;
    std::string head;
    std::vector<int> counters;
    long long ms = 0;
};
struct AudioLine {
    int rate = 0, ch = 0, samples = 0, stride = 0;
    double level = 0;
};

std::vector<std::string> lines_starting(const std::string& out, const std::string& prefix) {
    std::vector<std::string> v;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);)
        if (l.rfind(prefix, 0) == 0) v.push_back(l);
    return v;
}

std::vector<VideoLine> video_lines(const std::string& out) {
    std::vector<VideoLine> v;
    for (const std::string& l : lines_starting(out, "video ")) {
        VideoLine x;
        char head[32] = "", counters[256] = "";
        if (sscanf(l.c_str(), "video type=%d size=%d w=%d h=%d fps=%lf head=%31s counter=%255s ms=%lld", &x.type,
                   &x.size, &x.w, &x.h, &x.fps, head, counters, &x.ms) != 8)
            continue;
        x.head = head;
        std::istringstream cs(counters);
        for (std::string c; std::getline(cs, c, ',');)
            if (c != "none") x.counters.push_back(atoi(c.c_str()));
        v.push_back(x);
    }
    return v;
}

std::vector<AudioLine> audio_lines(const std::string& out) {
    std::vector<AudioLine> v;
    for (const std::string& l : lines_starting(out, "audio ")) {
        AudioLine a;
        if (sscanf(l.c_str(), "audio rate=%d ch=%d samples=%d stride=%d level=%lf", &a.rate, &a.ch, &a.samples,
                   &a.stride, &a.level) == 5)
            v.push_back(a);
    }
    return v;
}

// Every readable counter, in order; each step moves forward, by less than
// half the 8-bit counter's range (pictures may be skipped, as many as a
// late receiver misses, never repeated or reordered).
void expect_counters_increase(const std::vector<VideoLine>& v, size_t atLeast) {
    std::vector<int> all;
    for (const VideoLine& x : v)
        for (int c : x.counters) all.push_back(c);
    ASSERT_GE(all.size(), atLeast);
    for (size_t i = 1; i < all.size(); i++) {
        ASSERT_GE(all[i - 1], 0) << i;
        int step = (all[i] - all[i - 1] + 256) % 256;
        EXPECT_GE(step, 1) << "at " << i << ": " << all[i - 1] << " -> " << all[i];
        EXPECT_LT(step, 128) << "at " << i << ": " << all[i - 1] << " -> " << all[i];
    }
}

class NdiBridgeE2e : public ::testing::Test {
protected:
    TempDir root;
    std::map<std::string, EngineProcess> senders;

    void startSender(const std::string& channel, const std::vector<std::string>& args) {
        std::vector<std::string> a = {"--channel", channel, "--machine", "CAM"};
        a.insert(a.end(), args.begin(), args.end());
        EngineProcess& p = senders[channel];
        ASSERT_TRUE(p.start(NDISENDER_BINARY, root.path(), {}, a));
        ASSERT_TRUE(p.waitFor("start 1")) << p.output();
    }
    // Runs a receiver to its end and returns its output. A receiver that
    // receives ends after the blocks it was asked for (--blocks, --audio);
    // its --seconds bound is far above what a busy machine needs.
    std::string receive(std::vector<std::string> args) {
        args.insert(args.end(), {"--seconds", "150"});
        EngineProcess r;
        EXPECT_TRUE(r.start(NDIRECEIVER_BINARY, root.path(), {}, args));
        EXPECT_TRUE(r.waitFor("receiver done")) << r.output();
        r.wait();
        return r.output();
    }
    void TearDown() override {
        for (auto& s : senders) {
            s.second.signal(SIGTERM);
            s.second.wait();
        }
    }
};

TEST_F(NdiBridgeE2e, RawUyvyWithTone) {
    // Frames say 15 fps but come at 30 a second: the receiver paces to 15.
    startSender("RAW", {"--type", "uyvy", "--size", "1920x1080", "--fps", "15", "--rate", "30"});
    std::string out = receive({"--text", "CAM (RAW)", "--decode", "1", "--blocks", "30", "--audio", "20"});
    ASSERT_NE(out.find("start 1"), std::string::npos) << out;
    std::vector<VideoLine> v = video_lines(out);
    ASSERT_GE(v.size(), 5u) << out;
    for (const VideoLine& x : v) {
        EXPECT_EQ(x.type, 0);
        EXPECT_EQ(x.size, 1920 * 2 * 1080);
        EXPECT_EQ(x.w, 1920);
        EXPECT_EQ(x.h, 1080);
        EXPECT_DOUBLE_EQ(x.fps, 15.0);
    }
    expect_counters_increase(v, 5);
    // Captured at least 0.7 x 66.7 ms apart. Receive times can bunch up by
    // at most a ring (5 blocks) behind a late consumer.
    long long span = v.back().ms - v.front().ms;
    EXPECT_LE((long long)v.size() - 1, span / 46 + 5) << "blocks " << v.size() << " in " << span << " ms";
    std::string sent = senders["RAW"].output();
    EXPECT_NE(sent.find("[Video] UYVY 1920x1080 @ 15.00 fps"), std::string::npos) << sent;
    EXPECT_NE(sent.find("NDI-Dev <RAW> Working... "), std::string::npos);

    std::vector<AudioLine> a = audio_lines(out);
    ASSERT_GE(a.size(), 10u) << out;
    for (const AudioLine& x : a) {
        EXPECT_EQ(x.ch, 2);
        EXPECT_EQ(x.samples, 1024);
        EXPECT_EQ(x.stride, 4096);
        EXPECT_GT(x.level, 0.1);  // the tone, not silence
    }
}

TEST_F(NdiBridgeE2e, H264WithAacToCompressedAndRawReceivers) {
    startSender("H264", {"--type", "h264", "--size", "640x360", "--fps", "30"});
    std::string out = receive({"--text", "CAM (H264)", "--decode", "5", "--blocks", "90", "--audio", "20"});
    ASSERT_NE(out.find("start 1"), std::string::npos) << out;
    std::vector<VideoLine> v = video_lines(out);
    ASSERT_GE(v.size(), 10u) << out;
    const std::string nalHeads[] = {"67", "68", "65", "61", "47", "48", "45", "41", "27", "28", "25", "21"};
    int keys = 0;
    for (const VideoLine& x : v) {
        EXPECT_EQ(x.type, 14);
        ASSERT_EQ(x.head.substr(0, 8), "00000001") << x.head;
        EXPECT_NE(std::find(std::begin(nalHeads), std::end(nalHeads), x.head.substr(8, 2)), std::end(nalHeads))
            << x.head;
        if (x.head == "0000000167") keys++;  // key frames start with their SPS
    }
    EXPECT_GE(keys, 1);
    expect_counters_increase(v, 10);
    std::vector<AudioLine> a = audio_lines(out);
    ASSERT_GE(a.size(), 10u) << out;
    for (const AudioLine& x : a) {
        EXPECT_EQ(x.ch, 2);
        EXPECT_EQ(x.stride, 4096);
    }
    double loudest = 0;
    for (const AudioLine& x : a) loudest = std::max(loudest, x.level);
    EXPECT_GT(loudest, 0.1);

    // A raw receiver of the same sender still gets the compressed blocks.
    out = receive({"--text", "CAM (H264)", "--decode", "1", "--blocks", "3"});
    v = video_lines(out);
    ASSERT_GE(v.size(), 3u) << out;
    for (const VideoLine& x : v) EXPECT_EQ(x.type, 14);
}

TEST_F(NdiBridgeE2e, Nv12SenderToRawReceiverGivesUyvy) {
    startSender("NV12", {"--type", "nv12", "--size", "640x360", "--fps", "30"});
    std::string out = receive({"--text", "NV12", "--decode", "1", "--blocks", "10"});
    std::vector<VideoLine> v = video_lines(out);
    ASSERT_GE(v.size(), 5u) << out;
    for (const VideoLine& x : v) {
        EXPECT_EQ(x.type, 0);
        EXPECT_EQ(x.size, 640 * 2 * 360);
    }
    expect_counters_increase(v, 5);
}

TEST_F(NdiBridgeE2e, DiscoveryPicksTheFirstMatchAndForgetsKilledSenders) {
    startSender("A", {"--type", "uyvy", "--size", "320x240"});
    startSender("B", {"--type", "uyvy", "--size", "640x360"});
    startSender("C", {"--type", "uyvy", "--size", "160x120"});

    // At most the maximum, the same list again when nothing changed.
    std::string out = receive({"--max", "2", "--searches", "2"});
    std::vector<std::string> s = lines_starting(out, "source ");
    ASSERT_EQ(lines_starting(out, "search 2").size(), 2u) << out;
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0].rfind("source CAM (A)|127.0.0.1:", 0), 0u) << s[0];
    EXPECT_EQ(s[1].rfind("source CAM (B)|127.0.0.1:", 0), 0u) << s[1];
    EXPECT_EQ(s[2], s[0]);
    EXPECT_EQ(s[3], s[1]);
    EXPECT_EQ(out.find("written past maximum"), std::string::npos) << out;

    // "CAM" and "" both pick the first source by name.
    for (const char* text : {"CAM", ""}) {
        out = receive({"--text", text, "--blocks", "1"});
        std::vector<VideoLine> v = video_lines(out);
        ASSERT_FALSE(v.empty()) << text << "\n" << out;
        EXPECT_EQ(v.front().w, 320) << text;
    }

    senders["B"].signal(SIGKILL);
    senders["B"].wait();
    out = receive({"--searches", "1"});
    s = lines_starting(out, "source ");
    ASSERT_EQ(s.size(), 2u) << out;
    EXPECT_EQ(s[0].rfind("source CAM (A)|", 0), 0u);
    EXPECT_EQ(s[1].rfind("source CAM (C)|", 0), 0u);
}

TEST_F(NdiBridgeE2e, ReceiveStartErrors) {
    startSender("A", {"--type", "uyvy", "--size", "320x240"});
    std::string out = receive({"--text", "CAM", "--start-first", "--searches", "0"});
    EXPECT_NE(out.find("[Error] Please re-search source of video"), std::string::npos) << out;
    EXPECT_NE(out.find("start -1"), std::string::npos);
    out = receive({"--text", "NOPE", "--blocks", "1"});
    EXPECT_NE(out.find("[Error] The specified video source was not found!"), std::string::npos) << out;
    EXPECT_NE(out.find("start -1"), std::string::npos);
}

// A receiver follows its source by name: the sender killed and started again
// (a new port, the same name) is received again without a new start.
TEST_F(NdiBridgeE2e, RestartedSenderIsReceivedAgain) {
    startSender("AGAIN", {"--type", "uyvy", "--size", "320x240", "--fps", "25"});
    EngineProcess r;
    ASSERT_TRUE(r.start(NDIRECEIVER_BINARY, root.path(), {}, {"--text", "CAM (AGAIN)", "--seconds", "60"}));
    ASSERT_TRUE(r.waitFor("w=320", 30s)) << r.output();
    senders["AGAIN"].signal(SIGKILL);
    senders["AGAIN"].wait(10s);
    senders.erase("AGAIN");
    startSender("AGAIN", {"--type", "uyvy", "--size", "160x120", "--fps", "25"});
    EXPECT_TRUE(r.waitFor("w=160", 30s)) << r.output();
    r.signal(SIGTERM);
    r.wait(10s);
}

}  // namespace
