// Failure, recovery and isolation of the RTMP destinations, against real
// nginx servers in the test's own network namespace: a server killed
// mid-stream and started again, a server that accepts and never answers, and
// a server that stops reading (SIGSTOP) while another destination goes on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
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

// One destination that never answers and one that stops reading cost only
// themselves: the others publish, the address command is answered, the
// first destination gets every picture without a pause, and the stalled one
// is dropped within its send bound, reported, and comes back after it reads
// again.
TEST_F(RtmpRecovery, HangingAndStalledDestinationsAreIsolated) {
    Nginx first(1935), second(1936);
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());
    TcpServer silent(1937);
    ASSERT_TRUE(silent.ok());
    startEngine();
    if (HasFatalFailure()) return;
    const std::string a = "a-" + kKey, b = "b-" + kKey;
    const std::vector<std::string> list = {first.url(a), second.url(b), "rtmp://127.0.0.1:1937/live/c-" + kKey};

    auto sent = Clock::now();
    ASSERT_TRUE(run.command(f0b4(run.nextSerial(), 1, quoted_list(list))).got);
    ASSERT_TRUE(wait_until([&] { return first.publishes(a) == 1 && second.publishes(b) == 1; }, std::chrono::seconds(20)));
    // Each channel connects on its own thread: the first two never wait for
    // the third's handshake time-out (5 s).
    EXPECT_LT(Clock::now() - sent, std::chrono::milliseconds(4500));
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
    run.stop();
    EXPECT_EQ(count(run.output, kKey), 0u);
    // What the first server got, stall included: pictures all along (a loaded
    // machine encodes fewer than 30 a second, so their span is what counts),
    // none late.
    std::vector<double> times = video_times(first.recording(a));
    ASSERT_FALSE(times.empty());
    EXPECT_GT(times.back() - times.front(), 15.0) << times.size() << " pictures";
    EXPECT_LE(longest_gap(times), 1.0);
}

}  // namespace
