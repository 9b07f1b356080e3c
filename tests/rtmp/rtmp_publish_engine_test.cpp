// The engine publishing to a real nginx RTMP server on loopback, driven by
// F0/B4 over UDP: what readers of each stream get (ffprobe, a full decode),
// the recovery reports of channels connected by their reconnect threads,
// and the F0/B4 table (replies, settings bytes, channels).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "RtmpEngineKit.h"

using namespace rtmpkit;

namespace {

const std::vector<uint8_t>& kDefaults = default_settings();
const std::string kKey = "secret-stream-key";

std::string slot_text(const std::vector<uint8_t>& rec, int i) {
    const char* p = (const char*)rec.data() + IPC_OFF_RTMP_URLS + IPC_RTMP_URL_LEN * i;
    return std::string(p, strnlen(p, IPC_RTMP_URL_LEN));
}
std::vector<uint8_t> slots(const std::vector<uint8_t>& rec) {
    return std::vector<uint8_t>(rec.begin() + IPC_OFF_RTMP_URLS, rec.begin() + IPC_OFF_RTMP_URLS + 4 * IPC_RTMP_URL_LEN);
}
std::string echo_of(const std::string& frameAndBlock) {
    uint8_t b[8];
    decode_frame(frameAndBlock.substr(0, 19), b);
    return reply_frame(b[0], b[1], b[2], b[3], b[4], b[5], b[6]);
}
std::string frame_of(const Answer& a) { return reply_frame(a.bytes[0], a.bytes[1], a.bytes[2], a.d(1), a.d(2), a.d(3), a.d(4)); }

TEST(RtmpPublish, TwoDestinationsThenTheAddressCommandTable) {
    Nginx nginx(1935);
    ASSERT_TRUE(nginx.start()) << nginx.log();
    TempDir root;
    write_settings(root, settings_with_output(2));
    EngineRun run;
    run.start(root, camera_clip("testsrc.avi", "testsrc2=size=640x360:rate=30"));
    if (HasFatalFailure()) return;
    const std::string a = "a-" + kKey, b = "b-" + kKey;

    // Enable with two stream names: ACK, both published.
    std::string blk = f0b4(run.nextSerial(), 1, quoted_list({nginx.url(a), nginx.url(b)}));
    Answer ack = run.command(blk);
    ASSERT_TRUE(ack.got);
    EXPECT_EQ(frame_of(ack), echo_of(blk));
    std::vector<uint8_t> rec = read_settings(root);
    EXPECT_EQ(rec[IPC_OFF_RTMP_ENABLE], 1);
    EXPECT_EQ(slot_text(rec, 0), nginx.url(a));
    EXPECT_EQ(slot_text(rec, 1), nginx.url(b));
    ASSERT_TRUE(wait_until([&] { return nginx.publishes(a) == 1 && nginx.publishes(b) == 1; }, std::chrono::seconds(15)))
        << nginx.log() << run.engine->output();
    for (const std::string& name : {a, b}) {
        SCOPED_TRACE(name);
        std::string p = probe(nginx.url(name));
        EXPECT_NE(p.find("codec_name=h264\nwidth=848\nheight=480\n"), std::string::npos) << p;
        // Packets carry the time they were queued at: a picture every 1/30 s
        // by the times nginx received (the median step: ffprobe's own rate
        // guess from jittery times was 60 on a loaded machine).
        std::vector<double> times = video_times(nginx.recording(name));
        EXPECT_GT(times.size(), 10u);
        EXPECT_NEAR(median_step(times), 1.0 / 30, 0.01) << times.size() << " pictures";
        EXPECT_NE(p.find("codec_name=aac\nsample_rate=44100\nchannels=2"), std::string::npos) << p;
        EXPECT_NE(p.find("TAG:copyright=orvex"), std::string::npos) << p;
        EXPECT_EQ(decode_errors(nginx.url(name), 5), "rc=0\n");
    }
    // Connected by their reconnect threads (error count 1): ten good sends
    // later each reports it is back. On a loaded machine the list can land
    // while the first phase is still ending (its start file written after
    // the line the engine start waits for): that phase then connects the
    // slots itself, as first connections, which report nothing. Either
    // way both channels are up.
    for (uint8_t i = 0; i < 2; ++i) {
        std::string first = "RTMP connect succeed " + std::to_string(i) + " channel\r\n";
        if (count(run.engine->output(), first) == 1) continue;
        EXPECT_TRUE(run.waitFrame(reply_frame(0, 0, 0xD0, 0x04, 0x01, i, 0), std::chrono::seconds(10))) << (int)i;
        EXPECT_EQ(run.logCount("RTMP Connect again succeed " + std::to_string(i) + " channel\r\n", 1), 1u);
    }
    Answer st = run.command(cmd_frame(0, run.nextSerial(), 0x68, 0xB5, 0, 0, 0));
    EXPECT_EQ(st.d(2), 0x03);

    // The same list again closes nothing: no new publication.
    ASSERT_TRUE(run.command(blk = f0b4(run.nextSerial(), 1, quoted_list({nginx.url(a), nginx.url(b)}))).got);
    sleep(5);
    EXPECT_EQ(nginx.publishes(a), 1u);
    EXPECT_EQ(nginx.publishes(b), 1u);

    // Just two quotes: "there is no url", list and slots kept.
    std::vector<uint8_t> before = read_settings(root);
    ack = run.command(blk = f0b4(run.nextSerial(), 1, "\"\""));
    EXPECT_EQ(frame_of(ack), echo_of(blk));
    EXPECT_TRUE(run.engine->waitFor("there is no url\n", std::chrono::seconds(5)));
    EXPECT_EQ(slots(read_settings(root)), slots(before));
    sleep(3);
    EXPECT_EQ(nginx.publishes(a), 1u);

    // Five addresses: four kept, in slots 1061, 1573, 2085, 2597; the
    // fifth nowhere; the channels move to the new names.
    std::vector<std::string> five;
    for (char c : std::string("cdef")) five.push_back(nginx.url(std::string(1, c) + "-" + kKey));
    five.push_back("g-" + kKey);  // a bare key: logged as nothing of it
    ack = run.command(blk = f0b4(run.nextSerial(), 1, quoted_list(five)));
    EXPECT_EQ(frame_of(ack), echo_of(blk));
    rec = read_settings(root);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(slot_text(rec, i), five[i]);
        EXPECT_EQ(rec[IPC_OFF_RTMP_URLS + IPC_RTMP_URL_LEN * i + five[i].size()], 0);
    }
    EXPECT_EQ(std::string(rec.begin(), rec.end()).find(five[4]), std::string::npos);
    ASSERT_TRUE(wait_until(
        [&] {
            for (int i = 0; i < 4; ++i)
                if (nginx.publishes(std::string(1, "cdef"[i]) + "-" + kKey) != 1) return false;
            return true;
        },
        std::chrono::seconds(15)))
        << nginx.log();
    EXPECT_EQ(nginx.publishes("g-" + kKey), 0u);

    // Disable: offset 20 cleared, the slots keep their bytes, every channel
    // closed and none reconnected.
    before = read_settings(root);
    size_t disconnects = count(nginx.log(), "disconnect");
    ack = run.command(blk = f0b4(run.nextSerial(), 0, ""));
    EXPECT_EQ(frame_of(ack), echo_of(blk));
    rec = read_settings(root);
    EXPECT_EQ(rec[IPC_OFF_RTMP_ENABLE], 0);
    EXPECT_EQ(slots(rec), slots(before));
    EXPECT_TRUE(wait_until([&] { return count(nginx.log(), "disconnect") >= disconnects + 4; }, std::chrono::seconds(10)))
        << nginx.log();
    size_t publishes = count(nginx.log(), "publish: name=");
    sleep(5);
    EXPECT_EQ(count(nginx.log(), "publish: name="), publishes) << "no reconnect";
    // The status bits describe the slots as they are now: none is up.
    EXPECT_EQ(run.command(cmd_frame(0, run.nextSerial(), 0x68, 0xB5, 0, 0, 0)).d(2), 0x00);

    // Every form an address can carry its secret in: librtmp's options after
    // a space, the key as the only path segment, a password, an encoded
    // slash. None of it reaches the log (checked at the end).
    const std::string host = "rtmp://127.0.0.1:" + std::to_string(nginx.port());
    ASSERT_TRUE(run.command(f0b4(run.nextSerial(), 1,
                                 quoted_list({host + "/live playpath=h-" + kKey, host + "/i-" + kKey,
                                              "rtmp://user:pw-" + kKey + "@127.0.0.1:" +
                                                  std::to_string(nginx.port()) + "/live/j",
                                              host + "/live%2Fk-" + kKey})))
                    .got);
    EXPECT_TRUE(wait_until([&] { return nginx.publishes("h-" + kKey) == 1; }, std::chrono::seconds(15)))
        << nginx.log();
    sleep(3);
    // An '@' in the key, plain or encoded; a '\' for the '/'; the key as a
    // user name, which librtmp takes for part of the host name.
    const std::string port = std::to_string(nginx.port());
    ASSERT_TRUE(run.command(f0b4(run.nextSerial(), 1,
                                 quoted_list({host + "/live/ab@l-" + kKey, host + "/live/abcd%40m-" + kKey,
                                              "rtmp://127.0.0.1:" + port + "\\n-" + kKey,
                                              "rtmp://o-" + kKey + "@127.0.0.1:" + port + "/live/x"})))
                    .got);
    EXPECT_TRUE(wait_until([&] { return nginx.publishes("ab@l-" + kKey) == 1; }, std::chrono::seconds(15)))
        << nginx.log();
    sleep(3);

    // An empty block is refused by the link (no enable byte), nothing changes.
    before = read_settings(root);
    Answer nak = run.command(cmd_frame(0, run.nextSerial(), 0xF0, 0xB4, 0, 1, 0));
    EXPECT_EQ(nak.d(1), 0xFF);
    EXPECT_EQ(read_settings(root), before);

    // The settings file holds stream keys: only its owner reads it.
    struct stat sb;
    ASSERT_EQ(stat(root.file("input_param.conf").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);

    run.stop();
    // No stream key anywhere in the engine's output, librtmp's included.
    EXPECT_EQ(count(run.output, kKey), 0u);
    // The closes were all the engine's own (the disable, the address
    // changes): none is logged as a send error.
    EXPECT_EQ(count(run.output, "RTMP send error"), 0u);
    EXPECT_NE(run.output.find("url:" + nginx.url("").substr(0, nginx.url("").size() - 1)), std::string::npos)
        << "addresses are logged, without their keys";
}

// The UI sends its addresses as soon as it connects, often before the
// encoder's first second is written: streaming starts all the same, each
// destination connected on its own thread, once. A server that never
// answers and one whose handshake is slow cost nothing to the encoder feed
// (a TAKE right then is done, not undone) nor to the good destination (no
// pause in its pictures), and the slow one is not published to twice.
TEST(RtmpPublish, AddressesBeforeTheFirstPhaseEnds) {
    Nginx good(1935), behindSlow(1936);
    ASSERT_TRUE(good.start());
    ASSERT_TRUE(behindSlow.start());
    TcpServer slow(1938, forward_to(1936, 1600));
    TcpServer silent(1937);
    ASSERT_TRUE(slow.ok() && silent.ok());
    TempDir root;
    write_settings(root, settings_with_output(2));
    EngineRun run;
    run.start(root, camera_clip("testsrc.avi", "testsrc2=size=640x360:rate=30"),
              {{"UVC_FILE_VIDEO20", camera_clip("bars.avi", "smptehdbars=size=1280x720:rate=30")}}, false);
    if (HasFatalFailure()) return;
    const std::string a = "early-" + kKey, s = "slow-" + kKey;
    ASSERT_TRUE(run.command(f0b4(run.nextSerial(), 1,
                                 quoted_list({good.url(a), "rtmp://127.0.0.1:1938/live/" + s,
                                              "rtmp://127.0.0.1:1937/live/silent-" + kKey})))
                    .got);
    EXPECT_TRUE(run.engine->waitFor("mpp_enc_data->frame_count = ", std::chrono::seconds(60))) << run.engine->output();
    std::string out = run.engine->output();
    ASSERT_LT(out.find("url:"), out.find("mpp_enc_data->frame_count = ")) << "the addresses came first";
    // While the destinations connect, the feed answers a TAKE.
    ASSERT_EQ(run.command(cmd_frame(0, run.nextSerial(), 0x78, 0, 2, 0, 0)).d(1), 0) << "select port 2";
    EXPECT_EQ(run.command(cmd_frame(0, run.nextSerial(), 0x78, 1, 0, 0, 0)).d(1), 1) << "TAKE";
    EXPECT_TRUE(run.engine->waitFor("take succeed\r\n", std::chrono::seconds(10))) << run.engine->output();
    EXPECT_EQ(count(run.engine->output(), "take: encoder: no acknowledgement"), 0u);
    EXPECT_TRUE(wait_until([&] { return good.publishes(a) == 1 && behindSlow.publishes(s) == 1; },
                           std::chrono::seconds(15)))
        << good.log() << behindSlow.log();
    EXPECT_TRUE(wait_until([&] { return silent.accepted() > 0; }, std::chrono::seconds(10)));
    EXPECT_EQ(decode_errors(good.url(a), 3), "rc=0\n");
    // A first connection that sends is up, as a recovered one is: 68/B5
    // says so while nginx receives, and the silent slot (2) stays down.
    uint8_t bits = 0;
    EXPECT_TRUE(wait_until(
        [&] {
            bits = run.command(cmd_frame(0, run.nextSerial(), 0x68, 0xB5, 0, 0, 0)).d(2);
            return (bits & 0x01) != 0;
        },
        std::chrono::seconds(10)))
        << (int)bits;
    EXPECT_EQ(bits & 0x04, 0) << (int)bits;
    // Long enough for the silent server's handshake time-out and a few
    // reconnect periods.
    sleep(6);
    EXPECT_EQ(behindSlow.publishes(s), 1u);
    EXPECT_EQ(count(behindSlow.log(), "already publishing"), 0u) << behindSlow.log();
    run.stop();
    // Pictures all along (their span: a loaded machine encodes fewer than 30
    // a second), none late.
    std::vector<double> times = video_times(good.recording(a));
    ASSERT_FALSE(times.empty());
    EXPECT_GT(times.back() - times.front(), 6.0) << times.size() << " pictures";
    EXPECT_LE(longest_gap(times), 1.0);
}

}  // namespace
