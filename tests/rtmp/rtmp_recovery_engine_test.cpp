// Failure, recovery and isolation of the RTMP destinations, against real
// nginx servers in the test's own network namespace: a server killed
// mid-stream and started again, a server that accepts and never answers, and
// a server that stops reading (SIGSTOP) while another destination goes on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "RtmpEngineKit.h"

using namespace rtmpkit;
using Clock = std::chrono::steady_clock;

namespace {

const std::vector<uint8_t>& kDefaults = default_settings();
const std::string kKey = "secret-stream-key";

std::string failed(uint8_t i) { return reply_frame(0, 0, 0xD0, 0x04, 0x00, i, 0); }
std::string back(uint8_t i) { return reply_frame(0, 0, 0xD0, 0x04, 0x01, i, 0); }

class RtmpRecovery : public ::testing::Test {
protected:
    void startEngine() {
        write_settings(root, settings_with_output(2));
        run.start(root, camera_clip("testsrc.avi", "testsrc2=size=640x360:rate=30"));
    }
    TempDir root;
    EngineRun run;
};

// Killed mid-stream: three failed sends and a failure report per channel,
// their status bits clear; started again: reconnected, ten good sends later
// reported back with their bits set.
TEST_F(RtmpRecovery, ServerKilledThenStartedAgain) {
    std::unique_ptr<Nginx> nginx(new Nginx(1935));
    ASSERT_TRUE(nginx->start());
    startEngine();
    if (HasFatalFailure()) return;
    const std::string a = "a-" + kKey, b = "b-" + kKey;
    ASSERT_TRUE(run.command(f0b4(run.nextSerial(), 1, quoted_list({nginx->url(a), nginx->url(b)}))).got);
    for (uint8_t i = 0; i < 2; ++i) ASSERT_TRUE(run.waitFrame(back(i), std::chrono::seconds(20))) << run.engine->output();

    nginx->kill();
    for (uint8_t i = 0; i < 2; ++i)
        EXPECT_TRUE(run.waitFrame(failed(i), std::chrono::seconds(30))) << (int)i << run.engine->output();
    EXPECT_EQ(run.logCount("Error muxing packet 0\n", 6), 6u) << "three per channel";
    EXPECT_EQ(run.command(cmd_frame(0, run.nextSerial(), 0x68, 0xB5, 0, 0, 0)).d(2), 0x00);

    // Nothing connected: the output is off and the encoder unfed. Coming
    // back must turn it on again, or no packet would ever reach a channel.
    nginx.reset(new Nginx(1935));
    ASSERT_TRUE(nginx->start());
    EXPECT_TRUE(wait_until([&] { return nginx->publishes(a) == 1 && nginx->publishes(b) == 1; },
                           std::chrono::seconds(15)))
        << nginx->log();
    for (uint8_t i = 0; i < 2; ++i)
        EXPECT_TRUE(run.waitFrameCount(back(i), 2, std::chrono::seconds(20))) << (int)i << run.engine->output();
    EXPECT_EQ(run.command(cmd_frame(0, run.nextSerial(), 0x68, 0xB5, 0, 0, 0)).d(2), 0x03);
    EXPECT_EQ(decode_errors(nginx->url(a), 3), "rc=0\n");
    run.stop();
    EXPECT_EQ(count(run.output, kKey), 0u);
}

// One destination that never answers, one that stops reading and one that
// reads slower than the stream cost only themselves: the others publish,
// the address command is answered, the first destination gets every
// picture as it comes (judged by when its bytes reach the server, through a
// recording proxy), the stalled one is dropped within its send bound,
// reported, and comes back after it reads again, and the slow one drops
// what it is behind up to the next key frame.
TEST_F(RtmpRecovery, HangingAndStalledDestinationsAreIsolated) {
    // Send buffers of a size a real uplink has (this network namespace is
    // the test's own): a slow destination then makes its queue grow rather
    // than hiding seconds of stream in loopback buffers.
    {
        std::ofstream wmem("/proc/sys/net/ipv4/tcp_wmem");
        wmem << "4096 16384 131072\n";
        ASSERT_TRUE(wmem.good());
    }
    Nginx first(1935), second(1936);
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());
    TcpServer silent(1937);
    Arrivals arrivals;
    TcpServer recorded(1938, forward_to(1935, 0, 0, &arrivals));
    // A third of the stream's 6000 kbit/s: its queue fills within seconds,
    // while each message still goes out well within the send bound.
    TcpServer slow(1939, forward_to(1935, 0, 250 * 1024), 16 * 1024);
    ASSERT_TRUE(silent.ok() && recorded.ok() && slow.ok());
    startEngine();
    if (HasFatalFailure()) return;
    const std::string a = "a-" + kKey, b = "b-" + kKey, d = "d-" + kKey;
    const std::vector<std::string> list = {"rtmp://127.0.0.1:1938/live/" + a, second.url(b),
                                           "rtmp://127.0.0.1:1937/live/c-" + kKey, "rtmp://127.0.0.1:1939/live/" + d};

    auto sent = Clock::now();
    ASSERT_TRUE(run.command(f0b4(run.nextSerial(), 1, quoted_list(list))).got);
    ASSERT_TRUE(wait_until([&] { return first.publishes(a) == 1 && second.publishes(b) == 1; }, std::chrono::seconds(20)));
    // Each channel connects on its own thread: the first two never wait for
    // the third's handshake time-out (5 s).
    EXPECT_LT(Clock::now() - sent, std::chrono::milliseconds(4500));
    auto judgedFrom = Clock::now() + std::chrono::seconds(1);
    ASSERT_TRUE(wait_until([&] { return silent.accepted() > 0; }, std::chrono::seconds(10)));

    // While the third hangs in its handshake, F0/B4 is answered at once
    // (well within a second here; the bound leaves room for a loaded machine
    // and still sits far below the 5 s it would wait behind the handshake).
    sent = Clock::now();
    EXPECT_TRUE(run.command(f0b4(run.nextSerial(), 1, quoted_list(list)), 5000).got);
    EXPECT_LT(Clock::now() - sent, std::chrono::milliseconds(2500));
    for (uint8_t i = 0; i < 2; ++i) ASSERT_TRUE(run.waitFrame(back(i), std::chrono::seconds(20)));

    // The second server stops reading: once the loopback buffers are full
    // a message cannot go out within its bound (5 s as a whole), the channel
    // is dropped, reported and closed.
    second.stop();
    EXPECT_TRUE(run.waitFrame(failed(1), std::chrono::seconds(20))) << run.engine->output();
    EXPECT_TRUE(run.engine->waitFor("RTMP channel 1: a message took over 5000 ms, connection dropped\r\n",
                                    std::chrono::seconds(5)))
        << run.engine->output();
    EXPECT_EQ(run.seenCount(failed(0)), 0u);
    // The first destination goes on: a reader from now decodes it cleanly.
    EXPECT_EQ(decode_errors(first.url(a), 5), "rc=0\n");

    second.cont();
    EXPECT_TRUE(wait_until([&] { return second.publishes(b) == 2; }, std::chrono::seconds(30))) << second.log();
    EXPECT_TRUE(run.waitFrameCount(back(1), 2, std::chrono::seconds(20)));
    EXPECT_EQ(decode_errors(second.url(b), 3), "rc=0\n");
    // The slow destination fell behind by its queue's worth and went on
    // from the next key frame.
    EXPECT_TRUE(run.engine->waitFor(" messages behind, dropped up to the next key frame\r\n", std::chrono::seconds(60)))
        << run.engine->output();
    auto judgedTo = Clock::now();
    run.stop();
    EXPECT_EQ(count(run.output, kKey), 0u);
    // The first destination's bytes all along, stalls and overflow included:
    // no pause anywhere near the stalled one's 5 s send bound (a loaded
    // machine may delay a picture, never by seconds).
    EXPECT_LE(arrivals.longestGap(judgedFrom, judgedTo), 2.0);
    std::vector<double> times = video_times(first.recording(a));
    ASSERT_FALSE(times.empty());
    EXPECT_GT(times.back() - times.front(), 15.0) << times.size() << " pictures";
    EXPECT_EQ(count(run.output, "RTMP channel 0: "), 0u) << "the first destination never fell behind";
    // The pictures the slow one got decode cleanly: its drops ended at key
    // frames.
    EXPECT_EQ(run_command("timeout 60 ffmpeg -nostdin -v error -i '" + first.recording(d) +
                          "' -an -fps_mode passthrough -enc_time_base -1 -f null -"),
              "");
}

// A server that accepts and then sends one byte a second, never a whole
// handshake (each byte restarts librtmp's own read time-out): the first
// connect is given up at its deadline and reported as a failed connect is;
// when the address list changes to a working server during the next try,
// that try ends at once and the slot publishes there.
TEST_F(RtmpRecovery, DrippingServerThenAWorkingAddress) {
    Nginx nginx(1935);
    ASSERT_TRUE(nginx.start());
    TcpServer drip(1939, drip_bytes(1000));
    ASSERT_TRUE(drip.ok());
    write_settings(root, settings_with_output(2));
    // The address comes before the first phase ends: its connect is the
    // first one, whose failure is logged.
    run.start(root, camera_clip("testsrc.avi", "testsrc2=size=640x360:rate=30"), {}, false);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(run.command(f0b4(run.nextSerial(), 1, quoted_list({"rtmp://127.0.0.1:1939/live/drip-" + kKey}))).got);
    EXPECT_TRUE(run.engine->waitFor("RTMP can't connect rtmp://127.0.0.1:1939/live\r\n", std::chrono::seconds(90)))
        << run.engine->output();
    EXPECT_NE(run.engine->output().find("RTMP channel 0: connect not done within 10000 ms, given up\r\n"),
              std::string::npos);
    EXPECT_EQ(run.command(cmd_frame(0, run.nextSerial(), 0x68, 0xB5, 0, 0, 0)).d(2), 0x00);

    // The next try drips as well; the list changes while it does.
    size_t tries = drip.accepted();
    ASSERT_TRUE(wait_until([&] { return drip.accepted() > tries; }, std::chrono::seconds(20)));
    size_t givenUp = count(run.engine->output(), "connect not done within");
    const std::string a = "a-" + kKey;
    ASSERT_TRUE(run.command(f0b4(run.nextSerial(), 1, quoted_list({nginx.url(a)}))).got);
    EXPECT_TRUE(wait_until([&] { return nginx.publishes(a) == 1; }, std::chrono::seconds(30))) << nginx.log();
    EXPECT_TRUE(run.waitFrame(back(0), std::chrono::seconds(20))) << run.engine->output();
    EXPECT_EQ(count(run.engine->output(), "connect not done within"), givenUp) << "the change ended the try";
    run.stop();
    EXPECT_EQ(count(run.output, kKey), 0u);
}

}  // namespace
