// Changes while streaming to a real nginx: a TAKE to the other camera, the
// output-parameter command F0/B5 (its table: replies, settings bytes,
// encoder rebuilds, what a new reader sees), a channel moved to FFmpeg's own
// one-shot RTMP listener, and a new address list.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include "PraseCmdInfo.h"
#include "RtmpEngineKit.h"

using namespace rtmpkit;

namespace {

const std::vector<uint8_t>& kDefaults = default_settings();
const std::string kKey = "secret-stream-key";

std::string pgm_camera() { return camera_clip("testsrc.avi", "testsrc2=size=640x360:rate=30"); }
std::string pvw_camera() { return camera_clip("bars.avi", "smptehdbars=size=1280x720:rate=30"); }

uint32_t rotation_at(const std::vector<uint8_t>& rec, int slot) {
    return ipc_get_u32(rec.data(), IPC_OFF_DEVINFO + sizeof(devInfo) * slot + offsetof(devInfo, rotation));
}
ino_t inode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}
std::string size_seen(const std::string& url) {
    std::string p = probe(url);
    size_t w = p.find("width="), h = p.find("height=");
    if (w == std::string::npos || h == std::string::npos) return p;
    return p.substr(w + 6, p.find('\n', w) - w - 6) + "x" + p.substr(h + 7, p.find('\n', h) - h - 7);
}

class RtmpChanges : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(nginx.start());
        write_settings(root, settings_with_output(2));
        startEngine();
    }
    void startEngine() {
        run.start(root, pgm_camera(), {{"UVC_FILE_VIDEO20", pvw_camera()}});
        if (HasFatalFailure()) return;
        Answer a = run.command(f0b4(run.nextSerial(), 1, quoted_list({nginx.url(stream)})));
        ASSERT_TRUE(a.got);
        ASSERT_TRUE(wait_until([&] { return nginx.publishes(stream) >= 1; }, std::chrono::seconds(15)));
    }
    Answer f0b5(const std::string& payload) { return run.command(rtmpkit::f0b5(run.nextSerial(), payload)); }
    // Encoder rebuilds logged so far, once n of them have come (or the wait
    // ran out).
    size_t rebuilds(size_t n) { return run.logCount("change Rtmp Parameter finish\n", n); }

    Nginx nginx{1935};
    TempDir root;
    EngineRun run;
    std::string stream = "pgm-" + kKey;
};

// A TAKE while a reader decodes keeps the stream decodable across it; then
// 1280x720 through F0/B5 is what a new reader sees, what a channel moved to
// a fresh server announces first, and new names take the channel over.
TEST_F(RtmpChanges, TakeOutputSizeAndNewAddresses) {
    if (HasFatalFailure()) return;
    std::future<std::string> reader = std::async(std::launch::async, [&] { return decode_errors(nginx.url(stream), 10); });
    sleep(3);
    ASSERT_EQ(run.command(cmd_frame(0, run.nextSerial(), 0x78, 0, 2, 0, 0)).d(1), 0) << "select port 2";
    ASSERT_EQ(run.command(cmd_frame(0, run.nextSerial(), 0x78, 1, 0, 0, 0)).d(1), 1) << "TAKE";
    EXPECT_EQ(reader.get(), "rc=0\n");
    EXPECT_EQ(size_seen(nginx.url(stream)), "848x480");

    ASSERT_TRUE(f0b5(std::string("\x00\x02\xA0\x0F", 4)).got);  // 0 degrees, 1280x720, 4000 kbit/s
    EXPECT_EQ(rebuilds(1), 1u);
    EXPECT_EQ(size_seen(nginx.url(stream)), "1280x720");

    // FFmpeg's own listener reports the header it gets first. Its start-up
    // on a loaded machine takes what it takes: waited for until it listens
    // or has ended (its own bound), not for a guessed while.
    std::future<std::string> listener = std::async(std::launch::async, [] {
        return run_command("timeout 120 ffprobe -v error -listen 1 -probesize 32 -analyzeduration 1 "
                           "-show_entries stream=codec_name,width,height -of default=nw=1 "
                           "rtmp://127.0.0.1:1940/live/x-" + kKey);
    });
    auto ended = [&] { return listener.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    wait_until([&] { return tcp_port_listening(1940) || ended(); }, std::chrono::seconds(150));
    ASSERT_FALSE(ended()) << "the listener ended before it listened: " << listener.get();
    ASSERT_TRUE(tcp_port_listening(1940));
    ASSERT_TRUE(run.command(f0b4(run.nextSerial(), 1, quoted_list({"rtmp://127.0.0.1:1940/live/x-" + kKey}))).got);
    std::string announced = listener.get();
    EXPECT_NE(announced.find("codec_name=h264\nwidth=1280\nheight=720"), std::string::npos) << announced;

    const std::string c = "c-" + kKey, d = "d-" + kKey;
    ASSERT_TRUE(run.command(f0b4(run.nextSerial(), 1, quoted_list({nginx.url(c), nginx.url(d)}))).got);
    EXPECT_TRUE(wait_until([&] { return nginx.publishes(c) == 1 && nginx.publishes(d) == 1; }, std::chrono::seconds(15)));
    EXPECT_EQ(decode_errors(nginx.url(d), 3), "rc=0\n");
    run.stop();
    EXPECT_EQ(count(run.output, kKey), 0u);
}

// F0/B5 over UDP: block sent; reply; settings bytes; encoder rebuilds.
TEST_F(RtmpChanges, OutputParameterTable) {
    if (HasFatalFailure()) return;
    const std::string conf = root.file("input_param.conf");
    struct Step {
        const char* name;
        std::string block;
        uint32_t rotation;
        uint8_t index;
        uint32_t bitrate;
        size_t rebuilds;   // in all, so far
        bool rewritten;    // a new file replaced the old one
        const char* seen;  // what a new reader sees, or null
    } steps[] = {
        {"90 degrees, 1280x720, 4000", std::string("\x01\x02\xA0\x0F", 4), 90, 1, 4000, 1, true, "720x1280"},
        {"the same again", std::string("\x01\x02\xA0\x0F", 4), 90, 1, 4000, 1, true, nullptr},
        {"unknown codes keep rotation and index", std::string("\x09\x07\xA0\x0F", 4), 90, 1, 4000, 1, true, nullptr},
        {"a 2-byte block changes nothing", std::string("\x00\x0A", 2), 90, 1, 4000, 1, false, nullptr},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        ino_t before = inode_of(conf);
        std::string block = rtmpkit::f0b5(run.nextSerial(), s.block);
        Answer a = run.command(block);
        ASSERT_TRUE(a.got);
        EXPECT_EQ(reply_frame(a.bytes[0], a.bytes[1], a.bytes[2], a.d(1), a.d(2), a.d(3), a.d(4)),
                  "<F" + block.substr(2, 17));
        std::vector<uint8_t> rec = read_settings(root);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(rotation_at(rec, i), s.rotation) << i;
        EXPECT_EQ(rec[IPC_OFF_SCALE_TYPE], s.index);
        EXPECT_EQ(ipc_get_u32(rec.data(), IPC_OFF_RTMP_BITRATE), s.bitrate);
        EXPECT_EQ(rebuilds(s.rebuilds), s.rebuilds);
        EXPECT_EQ(inode_of(conf) != before, s.rewritten);
        if (s.seen) EXPECT_EQ(size_seen(nginx.url(stream)), s.seen);
    }

    // After a restart with index 1 stored, an unknown resolution code keeps 1.
    run.stop();
    startEngine();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(f0b5(std::string("\x00\x07\xA0\x0F", 4)).got);
    std::vector<uint8_t> rec = read_settings(root);
    EXPECT_EQ(rec[IPC_OFF_SCALE_TYPE], 1);
    EXPECT_EQ(rotation_at(rec, 0), 0u);
    EXPECT_EQ(rebuilds(1), 1u) << "the rotation changed";
    EXPECT_EQ(size_seen(nginx.url(stream)), "1280x720");
}

// A SOCKS proxy that accepts and never answers: the connect through it is
// cut by RTMP off and by an address change (not left to run to its
// deadline, nor held for as long as the proxy stays silent), and the slot
// then publishes to the new address.
TEST_F(RtmpChanges, ASilentSocksProxyIsCutByOffAndByAnAddressChange) {
    if (HasFatalFailure()) return;
    std::atomic<int> closed{0};
    std::mutex requestLock;
    std::string request;  // guarded by requestLock
    TcpServer proxy(1941, [&](int fd, const std::atomic<bool>& stop) {
        char b[64];
        while (!stop) {
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            ssize_t n = recv(fd, b, sizeof b, 0);
            if (n <= 0) {
                closed++;
                return;
            }
            std::lock_guard<std::mutex> l(requestLock);
            request.append(b, (size_t)n);
        }
    });
    ASSERT_TRUE(proxy.ok());
    const std::string viaProxy = nginx.url("socks-" + kKey) + " socks=127.0.0.1:1941";

    ASSERT_TRUE(run.command(f0b4(run.nextSerial(), 1, quoted_list({viaProxy}))).got);
    ASSERT_TRUE(wait_until([&] { return proxy.accepted() == 1; }, std::chrono::seconds(15)));
    ASSERT_TRUE(run.command(f0b4(run.nextSerial(), 0, "")).got) << "RTMP off";
    EXPECT_TRUE(wait_until([&] { return closed.load() == 1; }, std::chrono::seconds(30))) << "off cut the connect";

    ASSERT_TRUE(run.command(f0b4(run.nextSerial(), 1, quoted_list({viaProxy}))).got);
    ASSERT_TRUE(wait_until([&] { return proxy.accepted() == 2; }, std::chrono::seconds(15)));
    const std::string next = "after-" + kKey;
    ASSERT_TRUE(run.command(f0b4(run.nextSerial(), 1, quoted_list({nginx.url(next)}))).got);
    EXPECT_TRUE(wait_until([&] { return closed.load() == 2; }, std::chrono::seconds(30))) << "the change cut it";
    EXPECT_TRUE(wait_until([&] { return nginx.publishes(next) == 1; }, std::chrono::seconds(30))) << nginx.log();
    run.stop();
    EXPECT_EQ(count(run.output, "connect not done within"), 0u) << "cut, not ended by the deadline";
    // What the proxy was asked: SOCKS 4 CONNECT to 127.0.0.1:1935, as
    // librtmp asks it.
    std::lock_guard<std::mutex> l(requestLock);
    EXPECT_EQ(request.substr(0, 9), std::string("\x04\x01\x07\x8f\x7f\x00\x00\x01\x00", 9));
    EXPECT_EQ(count(run.output, kKey), 0u);
}

}  // namespace

namespace {
off_t size_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}
bool nacked(const Answer& a) { return a.got && a.d(1) == 0xFF && a.d(2) == 0xFF && a.d(3) == 0xFF && a.d(4) == 0xFF; }

// NDI output on while RTMP streams is refused, for either NDI kind, and the
// refusal changes nothing: nginx goes on receiving the stream.
TEST_F(RtmpChanges, NdiOutputOnRefusedWhileStreamingKeepsTheStream) {
    if (HasFatalFailure()) return;
    struct Row {
        const char* name;
        uint8_t kind;  // set with C6 02 first
    } rows[] = {{"H.264 NDI (kind 0)", 0}, {"raw NDI (kind 1)", 1}};
    const std::string rec = nginx.recording(stream);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Answer kind = run.command(cmd_frame(0, run.nextSerial(), 0xC6, 2, r.kind, 75, 0));
        ASSERT_TRUE(kind.got && !nacked(kind));
        // Streaming before the refusal.
        off_t before = size_of(rec);
        ASSERT_TRUE(wait_until([&] { return size_of(rec) > before; }, std::chrono::seconds(15)))
            << "nginx receives before C6 00 00";
        EXPECT_TRUE(nacked(run.command(cmd_frame(0, run.nextSerial(), 0xC6, 0, 0, 0, 0))));
        EXPECT_EQ(run.command(cmd_frame(0, run.nextSerial(), 0xC6, 1, 0, 0, 0)).d(2), 1) << "no NDI sender";
        // Whatever was in flight has landed; then the stream goes on.
        sleep(2);
        off_t after = size_of(rec);
        EXPECT_TRUE(wait_until([&] { return size_of(rec) > after + 64 * 1024; }, std::chrono::seconds(10)))
            << "nginx received " << size_of(rec) - after << " bytes in the 10 s after the refusal";
    }
}
}  // namespace
