// The engine's NDI receive input and NDI output against the engine process,
// driven over UDP, with the test sender and receiver programs in the same
// namespace and device root: what the preview shows (read by shmreader from
// another process), the replies, the settings file and the NDI profile.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "EngineAsk.h"
#include "EngineProcess.h"
#include "EngineSettings.h"
#include "InputParamConf.h"
#include "MppClip.h"
#include "ndi_internal.h"

using namespace testsupport;
using namespace std::chrono_literals;
using testsupport::TempDir;

namespace {

// A camera-like MJPEG clip for the programme camera, 640x360 at 30 fps.
const std::string& clip() {
    static TempDir* dir = new TempDir();
    static const std::string path = [] {
        std::string p = dir->file("camera.mkv");
        std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=30 -t 60 -c:v mjpeg "
                          "-pix_fmt yuvj422p -q:v 6 '" + p + "'";
        return system(cmd.c_str()) == 0 ? p : std::string();
    }();
    return path;
}

struct Picture {
    int w = 0, h = 0;
    std::vector<uint8_t> y;  // luma from the RGB picture
    double mean() const {
        double s = 0;
        for (uint8_t v : y) s += v;
        return y.empty() ? -1 : s / (double)y.size();
    }
    int number() const { return w > 0 ? mppclip::read_number(y.data(), w, w) : -1; }
};

Picture read_ppm(const std::string& file) {
    Picture p;
    std::ifstream f(file, std::ios::binary);
    std::string magic;
    int maxv = 0;
    if (!(f >> magic >> p.w >> p.h >> maxv) || magic != "P6") return Picture{};
    f.get();
    std::vector<uint8_t> rgb((size_t)p.w * p.h * 3);
    if (!f.read((char*)rgb.data(), (std::streamsize)rgb.size())) return Picture{};
    p.y.resize((size_t)p.w * p.h);
    for (size_t i = 0; i < p.y.size(); ++i)
        p.y[i] = (uint8_t)((299 * rgb[3 * i] + 587 * rgb[3 * i + 1] + 114 * rgb[3 * i + 2]) / 1000);
    return p;
}

// A hostile NDI peer speaking the stand-in's wire format itself, registered
// in the device root's registry under this test's pid. Each connection gets
// the frames given, 60 ms apart, then a uniform grey 320x180 UYVY picture
// (luma 200) 25 times a second.
class RawPeer {
public:
    using Frame = std::pair<ndistandin::WireHeader, std::vector<uint8_t>>;
    RawPeer(const TempDir& root, const std::string& name, std::vector<Frame> bad) : bad_(std::move(bad)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, (sockaddr*)&a, sizeof a) != 0 || listen(fd_, 4) != 0 || getsockname(fd_, (sockaddr*)&a, &len) != 0)
            return;
        root.mkdirs("tmp/ndi-registry");
        root.writeFile("tmp/ndi-registry/" + std::to_string(getpid()) + "-raw.src",
                       std::to_string(getpid()) + "\n127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "\n" + name + "\n");
        ok_ = true;
        thread_ = std::thread([this] { run(); });
    }
    ~RawPeer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    bool ok() const { return ok_; }
    static Frame raw(int w, int h, int stride, size_t bytes, uint8_t luma = 0x80) {
        Frame f;
        f.first = ndistandin::WireHeader{};
        f.first.kind = ndistandin::kRawVideo;
        f.first.fourcc = NDI_FOURCC('U', 'Y', 'V', 'Y');
        f.first.xres = w;
        f.first.yres = h;
        f.first.frame_rate_N = 25;
        f.first.frame_rate_D = 1;
        f.first.frame_format = 1;
        f.first.stride = stride;
        f.second.resize(bytes);
        for (size_t i = 0; i < bytes; i++) f.second[i] = i % 2 ? luma : 0x80;
        return f;
    }

private:
    bool send(int c, Frame f) {
        f.first.magic = ndistandin::kWireMagic;
        f.first.timestamp = f.first.timecode = ++stamp_;
        f.first.payload_len = (uint32_t)f.second.size();
        return ndistandin::send_all(c, &f.first, sizeof f.first) &&
               ndistandin::send_all(c, f.second.data(), f.second.size());
    }
    void run() {
        const Frame good = raw(320, 180, 640, 640 * 180, 200);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            bool up = true;
            for (const Frame& f : bad_) {
                if (stop_ || !(up = send(c, f))) break;
                std::this_thread::sleep_for(60ms);
            }
            while (up && !stop_) {
                up = send(c, good);
                std::this_thread::sleep_for(40ms);
            }
            close(c);
        }
    }
    std::vector<Frame> bad_;
    int fd_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    int64_t stamp_ = 0;
    std::thread thread_;
};

class NdiEngine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(clip().empty());
        write_settings(root, default_settings());
        engine.reset(new EngineProcess());
        ASSERT_TRUE(engine->start(ENGINE_BINARY, root.path(), {{"UVC_FILE_VIDEO30", clip()}}));
        ASSERT_TRUE(wait_udp_port(5560)) << engine->output();
        ui.reset(new QtCmdClient());
        ASSERT_TRUE(ui->open());
        // The first datagram of a UI gets the state notices.
        ask(*ui, cmd_frame(0, ++serial, 0x78, 2, 0, 0, 0));
    }
    void TearDown() override {
        for (auto& p : peers) {
            p->signal(SIGTERM);
            p->wait(10s);
        }
        engine->signal(SIGINT);
        engine->wait();
    }
    // One request; every datagram seen on the way is kept in seen.
    Answer cmd(uint8_t command, uint8_t d1, uint8_t d2, uint8_t d3 = 0, uint8_t d4 = 0) {
        return ask(*ui, cmd_frame(0, ++serial, command, d1, d2, d3, d4), command == 0xF1, 60000);
    }
    Answer block(uint8_t sub, uint8_t d2, const std::string& payload) {
        std::string withSum = block_with_sum(payload);
        return ask(*ui,
                   cmd_frame(0, ++serial, 0xF0, sub, d2, (uint8_t)(withSum.size() & 0xFF), (uint8_t)(withSum.size() >> 8)) +
                       withSum,
                   false, 60000);
    }
    // F0/BB: enable byte and a 128-byte name field.
    Answer enable(uint8_t en, const std::string& name) {
        std::string p(129, '\0');
        p[0] = (char)en;
        memcpy(&p[1], name.data(), std::min<size_t>(name.size(), 128));
        return block(0xBB, 0, p);
    }
    bool isAck(const Answer& a, uint8_t d1, uint8_t d2) { return a.got && a.d(1) == d1 && a.d(2) == d2; }
    bool isNack(const Answer& a) { return a.got && a.d(1) == 0xFF && a.d(2) == 0xFF; }
    EngineProcess* peer(const std::string& binary, const std::vector<std::string>& args) {
        peers.emplace_back(new EngineProcess());
        EXPECT_TRUE(peers.back()->start(binary, root.path(), {}, args));
        return peers.back().get();
    }
    // The preview after frames pictures, from another process.
    Picture preview(int frames = 3) {
        EngineProcess reader;
        std::string out = root.file("pvw.ppm");
        remove(out.c_str());
        if (!reader.start(SHMREADER_BINARY, root.path(), {}, {"preview", out, std::to_string(frames), "20000"}))
            return Picture{};
        reader.wait(60s);
        return read_ppm(out);
    }
    // Waits (bounded) until the preview's luma mean passes the test.
    template <class F>
    bool preview_until(F ok, Picture* last, int limitS = 120) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limitS);
        while (std::chrono::steady_clock::now() < end) {
            *last = preview();
            if (ok(*last)) return true;
        }
        return false;
    }
    // C6 02 acknowledges before it saves: the settings file is read until
    // the u32 at off holds want (bounded).
    bool saved_u32(uint32_t off, uint32_t want) {
        for (int i = 0; i < 100; ++i) {
            std::vector<uint8_t> rec = read_settings(root);
            if (rec.size() > off + 3 &&
                (uint32_t)(rec[off] | rec[off + 1] << 8 | rec[off + 2] << 16 | (uint32_t)rec[off + 3] << 24) == want)
                return true;
            usleep(50 * 1000);
        }
        return false;
    }
    // F1/BB until the engine's receiver lists a source containing text
    // (the sender program needs a moment to register).
    bool listed(const std::string& text) {
        auto end = std::chrono::steady_clock::now() + kWaitLimit;
        while (std::chrono::steady_clock::now() < end) {
            Answer a = cmd(0xF1, 0xBB, 0);
            if (a.got && a.block.size() > 1 && a.block[0] >= 1 && a.block.find(text) != std::string::npos) return true;
        }
        return false;
    }
    bool receiving(uint8_t want) {
        auto end = std::chrono::steady_clock::now() + kWaitLimit;
        while (std::chrono::steady_clock::now() < end) {
            Answer a = cmd(0xC6, 8, 0);
            if (a.got && a.d(2) == want) return true;
            usleep(100 * 1000);
        }
        return false;
    }
    // A notification seen before the bound: command, data1.
    bool notified(uint8_t command, uint8_t d1, int limitMs) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
        std::string d;
        while (std::chrono::steady_clock::now() < end) {
            if (!ui->recv(&d, 200)) continue;
            uint8_t b[8];
            if (decode_frame(d, b) && b[2] == command && b[3] == d1) return true;
        }
        return false;
    }

    TempDir root;
    std::unique_ptr<EngineProcess> engine;
    std::unique_ptr<QtCmdClient> ui;
    std::vector<std::unique_ptr<EngineProcess>> peers;
    uint8_t serial = 0;
};

const auto kBlack = [](const Picture& p) { return !p.y.empty() && p.mean() < 40; };
const auto kCounter = [](const Picture& p) { return !p.y.empty() && p.number() >= 0 && p.mean() > 60; };

// Raw reception end to end: receive kind, the receiver and its source list,
// slot 4 on preview (black, then the sender's counters), the port-4 format
// record, reception off (black again), and slot 4 taken to programme.
TEST_F(NdiEngine, RawReceptionOnPreviewAndProgramme) {
    Answer a = cmd(0xC6, 6, 1);
    ASSERT_TRUE(a.got) << engine->output();
    EXPECT_EQ(a.d(2), 1);
    EXPECT_EQ(read_settings(root)[IPC_OFF_NDI_DEC_TYPE], 1);
    EXPECT_EQ(cmd(0xC6, 7, 0).d(2), 1);

    // Before any sender: an empty list.
    ASSERT_TRUE(isAck(enable(0, "CAM"), 0xBB, 0)) << engine->output();
    a = cmd(0xF1, 0xBB, 0);
    ASSERT_TRUE(a.got);
    ASSERT_GE(a.block.size(), 1u);
    EXPECT_EQ(a.block[0], 0) << "no sender runs";

    peer(NDISENDER_BINARY, {"--channel", "CAM", "--machine", "HOST", "--type", "uyvy", "--size", "640x360",
                            "--fps", "25", "--rate", "25"});
    bool listed = false;
    for (int i = 0; i < 10 && !listed; ++i) {
        a = cmd(0xF1, 0xBB, 0);
        listed = a.got && a.block.size() > 1 && a.block[0] == 1;
    }
    ASSERT_TRUE(listed) << engine->output();
    EXPECT_EQ(a.block.substr(1, 11), std::string("HOST (CAM)\0,", 12).substr(0, 11));
    EXPECT_NE(a.block.find(std::string("\0,", 2)), std::string::npos);
    EXPECT_EQ(a.block[a.block.size() - 2], ';') << "the last byte is the sum";

    ASSERT_TRUE(isAck(cmd(0x78, 0, 4), 0, 4));
    Picture p;
    EXPECT_TRUE(preview_until(kBlack, &p)) << "mean " << p.mean();

    ASSERT_TRUE(isAck(enable(1, "CAM"), 0xBB, 0));
    EXPECT_TRUE(notified(0xD0, 0x0B, 120000)) << "NDI receive started\n" << engine->output();
    ASSERT_TRUE(preview_until(kCounter, &p)) << "mean " << p.mean() << " number " << p.number();
    EXPECT_TRUE(receiving(1));
    a = cmd(0xF1, 0xB3, 4);
    ASSERT_TRUE(a.got);
    EXPECT_EQ(a.block.substr(0, 6), std::string("\x01\x80\x02\x68\x01\x19", 6)) << "1, 640, 360, 25";

    ASSERT_TRUE(isAck(enable(0, "CAM"), 0xBB, 0));
    EXPECT_TRUE(receiving(0));
    EXPECT_TRUE(preview_until(kBlack, &p)) << "mean " << p.mean();

    ASSERT_TRUE(isAck(cmd(0x78, 1, 4), 1, 4));
    a = cmd(0x78, 2, 0);
    EXPECT_EQ(a.d(3), 4);
    EXPECT_EQ(a.d(4), 4);
    std::vector<uint8_t> rec = read_settings(root);
    EXPECT_EQ(rec[IPC_OFF_MAIN_INDEX], 4);
    EXPECT_EQ(rec[IPC_OFF_PVW_INDEX], 4);
}

// The README's NDI recipe, its commands as written there (only the build
// and device-root paths put in): the sender's numbered pictures reach the
// preview. Then the other receive kind: its blocks are dropped with one line.
TEST_F(NdiEngine, ReadmeRecipeShowsTheSendersPicture) {
    const std::string senderLine =
        "DEVICE_ROOT=$PWD/run/devroot build/tests/ndi/ndisender --channel A --machine CAM --type uyvy";
    const std::vector<std::string> steps = {
        "run/qtcmd c6 06 01",
        "run/qtcmd -w 3000 f1 bb",
        "run/qtcmd -x \"01$(printf 'CAM (A)' | od -An -tx1 | tr -d ' \\n')\" f0 bb",
        "run/qtcmd 78 00 04",
    };
    std::ifstream f(std::string(TEST_SUPPORT_DIR) + "/../../README.md");
    std::string readme, word;
    while (f >> word) readme += word + " ";  // the README wraps lines inside commands
    auto in_readme = [&](const std::string& text) { return readme.find(text) != std::string::npos; };
    ASSERT_TRUE(in_readme(senderLine));
    for (const std::string& step : steps) ASSERT_TRUE(in_readme(step)) << step;

    auto replace = [](std::string text, const std::string& from, const std::string& to) {
        size_t at = text.find(from);
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    std::string line = replace(senderLine, "$PWD/run/devroot", root.path());
    line = replace(line, "build/tests/ndi/ndisender", NDISENDER_BINARY);
    peer("/bin/sh", {"-c", "exec env " + line});
    // run/qtcmd is the link `make run` puts to the built qtcmd.
    for (const std::string& step : steps) {
        std::string out;
        FILE* p = popen((replace(step, "run/qtcmd", QTCMD_BINARY) + " 2>&1").c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        int status = pclose(p);
        EXPECT_EQ(status, 0) << step << "\n" << out;
    }
    Picture pic;
    EXPECT_TRUE(preview_until(kCounter, &pic)) << "mean " << pic.mean() << " number " << pic.number() << "\n"
                                                << engine->output();

    // H.264 reception of this raw sender: nothing shows, and the log says why, once.
    ASSERT_EQ(cmd(0xC6, 6, 0).d(2), 0);
    ASSERT_TRUE(engine->waitFor("raw UYVY blocks dropped: the receive kind is H.264")) << engine->output();
    std::this_thread::sleep_for(1s);
    std::string log = engine->output();
    size_t n = 0;
    for (size_t at = log.find("blocks dropped: the receive kind"); at != std::string::npos;
         at = log.find("blocks dropped: the receive kind", at + 1))
        ++n;
    EXPECT_EQ(n, 1u) << log;
}

// Compressed reception: H.264 decoded through the codec stand-in; after
// reception the slot is raw and black again. Then the edge rows.
TEST_F(NdiEngine, CompressedReceptionAndEdgeRows) {
    ASSERT_EQ(cmd(0xC6, 6, 0).d(2), 0);
    peer(NDISENDER_BINARY, {"--channel", "CAM", "--machine", "HOST", "--type", "h264", "--size", "640x360",
                            "--fps", "30", "--rate", "30"});
    ASSERT_TRUE(isAck(cmd(0x78, 0, 4), 0, 4));
    ASSERT_TRUE(isAck(enable(0, "CAM"), 0xBB, 0));
    ASSERT_TRUE(listed("CAM")) << engine->output();
    ASSERT_TRUE(isAck(enable(1, "CAM"), 0xBB, 0));
    Picture p;
    ASSERT_TRUE(preview_until(kCounter, &p)) << "mean " << p.mean() << "\n" << engine->output();
    ASSERT_TRUE(isAck(enable(0, "CAM"), 0xBB, 0));
    EXPECT_TRUE(receiving(0));
    EXPECT_TRUE(preview_until(kBlack, &p)) << "mean " << p.mean();

    // Raw setting with the H.264 sender: set up raw, every block dropped,
    // and the log says why.
    ASSERT_EQ(cmd(0xC6, 6, 1).d(2), 1);
    ASSERT_TRUE(isAck(enable(1, "CAM"), 0xBB, 0));
    EXPECT_TRUE(receiving(1));
    EXPECT_TRUE(engine->waitFor("H.264 blocks dropped: the receive kind is raw")) << engine->output();
    std::this_thread::sleep_for(1s);
    p = preview();
    EXPECT_FALSE(kCounter(p)) << "blocks of the wrong kind are dropped";
    ASSERT_TRUE(isAck(enable(0, "CAM"), 0xBB, 0));
    EXPECT_TRUE(receiving(0));

    // A name no source contains: the thread ends, black frames go on.
    ASSERT_TRUE(isAck(enable(1, "NOSUCH"), 0xBB, 0));
    EXPECT_TRUE(receiving(0));
    EXPECT_TRUE(preview_until(kBlack, &p));
    // Enable 3: acknowledged, nothing else.
    ASSERT_TRUE(isAck(enable(3, "CAM"), 0xBB, 0));
    EXPECT_EQ(cmd(0xC6, 8, 0).d(2), 0);
    // Receive kind 2: echoed, nothing changes.
    EXPECT_EQ(cmd(0xC6, 6, 2).d(2), 2);
    EXPECT_EQ(cmd(0xC6, 7, 0).d(2), 1);
    EXPECT_EQ(read_settings(root)[IPC_OFF_NDI_DEC_TYPE], 1);
}

// A source above 1920x1080 is refused at its first block; black frames go on.
TEST_F(NdiEngine, OversizeSourceIsRefused) {
    // Raw 4K frames do not fit the bridge's buffers; H.264 ones do.
    ASSERT_EQ(cmd(0xC6, 6, 0).d(2), 0);
    peer(NDISENDER_BINARY, {"--channel", "BIG", "--type", "h264", "--size", "3840x2160", "--fps", "5", "--rate", "5"});
    ASSERT_TRUE(isAck(cmd(0x78, 0, 4), 0, 4));
    ASSERT_TRUE(isAck(enable(0, "BIG"), 0xBB, 0));
    ASSERT_TRUE(listed("BIG")) << engine->output();
    ASSERT_TRUE(isAck(enable(1, "BIG"), 0xBB, 0));
    ASSERT_TRUE(engine->waitFor("larger than 1920x1080 refused")) << engine->output();
    ASSERT_TRUE(isAck(enable(0, "BIG"), 0xBB, 0));
    Picture p;
    EXPECT_TRUE(preview_until(kBlack, &p)) << "mean " << p.mean();
}

// NDI output: on, its state, the push-information block, busy, kinds,
// names, and off; a receiver program finds and receives the engine's source.
TEST_F(NdiEngine, OutputOnKindsNamesAndOff) {
    EXPECT_EQ(cmd(0xC6, 1, 0).d(2), 1) << "no sender";
    // The channel name while no device exists: stored, saved, cut to 63.
    std::string longName(100, 'N');
    ASSERT_TRUE(isAck(block(0xB8, 1, longName), 0xB8, 1));
    std::vector<uint8_t> rec = read_settings(root);
    EXPECT_EQ(std::string((const char*)&rec[IPC_OFF_NDI_NAME]), std::string(63, 'N'));
    ASSERT_TRUE(isAck(block(0xB8, 1, "ORVX"), 0xB8, 1));
    ASSERT_TRUE(isAck(block(0xB8, 2, "DEVICE"), 0xB8, 2));

    // The output starts once the encoder's first phase is over.
    ASSERT_TRUE(engine->waitFor("mpp_enc_data->frame_count = ")) << engine->output();
    ASSERT_TRUE(isAck(cmd(0xC6, 0, 0), 0, 0)) << engine->output();
    EXPECT_EQ(cmd(0xC6, 1, 0).d(2), 0);
    EngineProcess* rx = peer(NDIRECEIVER_BINARY, {"--text", "DEVICE (ORVX)", "--decode", "5", "--seconds", "170"});
    ASSERT_TRUE(rx->waitFor("video type=14")) << rx->output() << engine->output();
    EXPECT_TRUE(rx->waitFor("head=0000000167")) << "key frames lead with the SPS\n" << rx->output();
    // The bit rate is measured over windows of about a second.
    Answer a;
    const uint8_t* b = nullptr;
    for (int i = 0; i < 50; ++i) {
        a = cmd(0xF1, 0xB8, 4);
        ASSERT_TRUE(a.got);
        ASSERT_GE(a.block.size(), 10u);
        b = (const uint8_t*)a.block.data();
        if ((b[6] | b[7] << 8) > 0) break;
        usleep(200 * 1000);
    }
    EXPECT_EQ(b[0] | b[1] << 8, 1920);
    EXPECT_EQ(b[2] | b[3] << 8, 1080);
    EXPECT_GT(b[4], 0) << "output rate";
    EXPECT_GT(b[6] | b[7] << 8, 0) << "bit rate";
    EXPECT_EQ(b[8] | b[9] << 8, 44100);
    EXPECT_TRUE(isNack(cmd(0xC6, 0, 0))) << "already running";
    EXPECT_TRUE(engine->waitFor("openNDIpush faild push busy"));

    // Raw UYVY at the output size.
    ASSERT_TRUE(isAck(cmd(0xC6, 2, 1), 2, 1));
    EXPECT_TRUE(saved_u32(IPC_OFF_NDI_TYPE, 1));
    EngineProcess* rx2 = peer(NDIRECEIVER_BINARY, {"--text", "DEVICE (ORVX)", "--decode", "1", "--blocks", "1",
                                                  "--seconds", "170"});
    EXPECT_TRUE(rx2->waitFor("video type=0 size=4147200 w=1920 h=1080")) << rx2->output();
    // Raw NV12, which a raw receiver gets as UYVY through the stand-in.
    ASSERT_TRUE(isAck(cmd(0xC6, 2, 2), 2, 2));
    EXPECT_TRUE(saved_u32(IPC_OFF_NDI_TYPE, 2));
    EngineProcess* rx3 = peer(NDIRECEIVER_BINARY, {"--text", "DEVICE (ORVX)", "--decode", "1", "--blocks", "1",
                                                  "--seconds", "170"});
    EXPECT_TRUE(rx3->waitFor("video type=0 size=4147200 w=1920 h=1080")) << rx3->output();

    // Back to H.264 at 8000 kbit/s.
    ASSERT_TRUE(isAck(cmd(0xC6, 2, 0, 100), 2, 0));
    a = cmd(0xC6, 3, 0);
    EXPECT_EQ(a.d(2), 0);
    EXPECT_EQ(a.d(3), 100);
    EXPECT_TRUE(saved_u32(IPC_OFF_NDI_TYPE, 0));
    EXPECT_TRUE(saved_u32(IPC_OFF_NDI_BITRATE, 8000));

    // Same channel name: no restart.
    // The kind changes restarted the output; the same name does not.
    auto count = [&](const std::string& what) {
        std::string out = engine->output();
        size_t n = 0;
        for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
        return n;
    };
    for (int i = 0; i < 100 && count("ndiPushTypeSwitch suceed") < 3; ++i) usleep(100 * 1000);
    size_t closes = count("closeNDIpush suceed");
    ASSERT_TRUE(isAck(block(0xB8, 1, "ORVX"), 0xB8, 1));
    ASSERT_TRUE(engine->waitFor("channelname same")) << engine->output();
    EXPECT_EQ(count("closeNDIpush suceed"), closes) << "no restart";

    // Off: acknowledged after the sender's stop, within the UI's 6 s.
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(isAck(cmd(0xC6, 0, 1), 0, 1));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
    EXPECT_EQ(cmd(0xC6, 1, 0).d(2), 1);
}

// Hand-over: output on while receiving ends the receive thread first; the
// source list while the output runs closes the output first.
TEST_F(NdiEngine, HandOverBetweenReceiverAndOutput) {
    ASSERT_EQ(cmd(0xC6, 6, 1).d(2), 1);
    peer(NDISENDER_BINARY, {"--channel", "CAM", "--machine", "HOST", "--type", "uyvy", "--size", "640x360"});
    ASSERT_TRUE(isAck(enable(0, "CAM"), 0xBB, 0));
    ASSERT_TRUE(listed("CAM")) << engine->output();
    ASSERT_TRUE(isAck(enable(1, "CAM"), 0xBB, 0));
    ASSERT_TRUE(receiving(1)) << engine->output();
    ASSERT_TRUE(isAck(block(0xB8, 1, "OUT"), 0xB8, 1));
    ASSERT_TRUE(engine->waitFor("mpp_enc_data->frame_count = ")) << engine->output();
    ASSERT_TRUE(isAck(cmd(0xC6, 0, 0), 0, 0)) << engine->output();
    ASSERT_TRUE(engine->waitFor("startNdi succeed"));
    std::string log = engine->output();
    size_t ended = log.find("task_ndi_dec_process normal stop!");
    size_t started = log.find("startNdi succeed");
    ASSERT_NE(ended, std::string::npos) << log;
    ASSERT_NE(started, std::string::npos) << log;
    EXPECT_LT(ended, started) << "the receive thread ended before the output started";
    EXPECT_EQ(cmd(0xC6, 8, 0).d(2), 0);
    EngineProcess* rx = peer(NDIRECEIVER_BINARY, {"--text", "(OUT)", "--decode", "5", "--seconds", "170"});
    EXPECT_TRUE(rx->waitFor("video type=14")) << rx->output();

    // Closing the output for the list is answered within the UI's 6 s.
    auto t0 = std::chrono::steady_clock::now();
    Answer a = cmd(0xF1, 0xBB, 0);
    ASSERT_TRUE(a.got);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s);
    EXPECT_EQ(cmd(0xC6, 1, 0).d(2), 1) << "the output was closed for the receiver";
    ASSERT_GE(a.block.size(), 1u);
    EXPECT_EQ(a.block[0], 1) << "the sender program is listed";
}

// Other rows of the command table.
TEST_F(NdiEngine, OtherRows) {
    struct Code {
        uint8_t code;
        uint32_t kbps;
        uint8_t reported;
    } codes[] = {{92, 4000, 75}, {93, 8000, 100}, {110, 8000, 100}, {111, 16000, 125}, {128, 16000, 125},
                 {129, 24000, 150}};
    for (const Code& c : codes) {
        SCOPED_TRACE(c.code);
        ASSERT_TRUE(isAck(cmd(0xC6, 2, 0, c.code), 2, 0));
        EXPECT_EQ(cmd(0xC6, 3, 0).d(3), c.reported);
        EXPECT_TRUE(saved_u32(IPC_OFF_NDI_BITRATE, c.kbps));
    }
    EXPECT_FALSE(cmd(0xC6, 0, 2).got) << "C6 00 02: no reply";
    EXPECT_FALSE(ask(*ui, cmd_frame(0, ++serial, 0xC6, 4, 0, 0, 0), false, 1500).got) << "C6 04: no reply";
    EXPECT_FALSE(ask(*ui, cmd_frame(0, ++serial, 0xF1, 0xB8, 5, 0, 0), false, 1500).got) << "F1/B8 05";

    // F1/B8 04 without a sender: the empty reply, then the zero frame.
    ASSERT_TRUE(ui->send(cmd_frame(0, ++serial, 0xF1, 0xB8, 4, 0, 0)));
    std::vector<std::string> got = ui->recvUntilQuiet(1000, 10000);
    bool empty = false, zero = false;
    for (const std::string& d : got) {
        uint8_t b[8];
        if (!decode_frame(d, b)) continue;
        if (b[2] == 0xF1 && b[3] == 0xB8 && b[4] == 4 && b[5] == 0 && b[6] == 0) empty = true;
        if (empty && std::all_of(b, b + 8, [](uint8_t v) { return v == 0; })) zero = true;
    }
    EXPECT_TRUE(empty && zero);

    // Profile names and multicast, written and read back.
    ASSERT_TRUE(isAck(block(0xB8, 0, "Studio"), 0xB8, 0));
    std::string mc = {1, 3, (char)239, (char)255, 0, 0, (char)255, (char)255, 0, 0};
    ASSERT_TRUE(isAck(block(0xB8, 3, mc), 0xB8, 3));
    std::string x = block_with_sum("x");
    EXPECT_FALSE(ask(*ui, cmd_frame(0, ++serial, 0xF0, 0xB8, 4, (uint8_t)x.size(), 0) + x, false, 1500).got)
        << "F0/B8 04";
    Answer a = cmd(0xF1, 0xB8, 0);
    EXPECT_EQ(a.block.substr(0, 6), "Studio");
    a = cmd(0xF1, 0xB8, 3);
    EXPECT_EQ(a.block.substr(0, 10), mc);
    ASSERT_TRUE(isAck(block(0xB8, 3, mc), 0xB8, 3));
    EXPECT_TRUE(engine->waitFor("multicast same"));
    std::string profile = root.readFile("root/.ndi/ndi-config.v1.json");
    EXPECT_NE(profile.find("Studio"), std::string::npos) << profile;
    EXPECT_NE(profile.find("239.255.0.0"), std::string::npos) << profile;
}

// Hostile input through the NDI input: registry entries a reader would block
// on (FIFO), grow without bound on (a link to /dev/zero) or stall on (1 GiB),
// and a peer whose raw frames say more than they carry. The engine keeps
// answering, lists the peer, drops the bad frames with a line or two, and
// shows the good pictures that follow.
TEST_F(NdiEngine, HostilePeerAndRegistryEntries) {
    root.mkdirs("tmp/ndi-registry");
    ASSERT_EQ(mkfifo(root.file("tmp/ndi-registry/fifo.src").c_str(), 0644), 0);
    ASSERT_EQ(symlink("/dev/zero", root.file("tmp/ndi-registry/zero.src").c_str()), 0);
    int fd = open(root.file("tmp/ndi-registry/huge.src").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 1ll << 30), 0);  // sparse
    close(fd);
    std::vector<RawPeer::Frame> bad;
    for (int i = 0; i < 5; i++) {
        bad.push_back(RawPeer::raw(1920, 1080, 3840, 64));                 // 64 bytes for 1920x1080
        bad.push_back(RawPeer::raw(1920, 1080, 100, 100 * 1080));          // lines shorter than the width
        bad.push_back(RawPeer::raw(1920, 1080, 0x7fffffff, 64));           // a stride that overflows an int
    }
    RawPeer peer(root, "RAW (HOSTILE)", bad);
    ASSERT_TRUE(peer.ok());

    ASSERT_EQ(cmd(0xC6, 6, 1).d(2), 1);
    ASSERT_TRUE(isAck(cmd(0x78, 0, 4), 0, 4));
    ASSERT_TRUE(isAck(enable(0, "HOSTILE"), 0xBB, 0)) << engine->output();
    ASSERT_TRUE(listed("RAW (HOSTILE)")) << engine->output();
    ASSERT_TRUE(isAck(enable(1, "HOSTILE"), 0xBB, 0));
    Picture p;
    EXPECT_TRUE(preview_until([](const Picture& x) { return !x.y.empty() && x.mean() > 150; }, &p))
        << "mean " << p.mean() << "\n" << engine->output();
    EXPECT_TRUE(receiving(1));
    EXPECT_TRUE(engine->running());

    std::string log = engine->output();
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_GE(count("dropped"), 1u) << log;
    EXPECT_LE(count("dropped"), 3u) << "15 bad frames, a line or two\n" << log;
    EXPECT_LE(count("fifo.src skipped"), 1u) << log;
    EXPECT_LE(count("huge.src skipped"), 1u) << log;
}

// F0/B8 on a profile the setters cannot read: the write rebuilds it and is
// acknowledged; a write that cannot happen is refused; a 127-byte machine
// name does not stop later changes; every name leaves valid JSON.
TEST_F(NdiEngine, ProfileWritesRepairOrRefuse) {
    const std::string profile = "root/.ndi/ndi-config.v1.json";
    root.mkdirs("root/.ndi");
    auto valid = [&] {
        rapidjson::Document d;
        std::string text = root.readFile(profile);
        d.Parse<rapidjson::kParseValidateEncodingFlag>(text.c_str());
        return !d.HasParseError() && d.IsObject() && d.HasMember("ndi");
    };
    const struct {
        const char* what;
        std::string text;
        uint8_t item;
        const char* name;
    } cases[] = {
        {"damaged", "{ \"ndi\": { broken", 0, "Studio"},
        {"oversized", "{\"ndi\":{\"machinename\":\"" + std::string(2100, 'x') + "\"}}", 2, "Booth"},
        {"damaged", "{ broken", 3, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        root.writeFile(profile, c.text);
        if (c.name) {
            ASSERT_TRUE(isAck(block(0xB8, c.item, c.name), 0xB8, c.item)) << engine->output();
            EXPECT_EQ(cmd(0xF1, 0xB8, c.item).block.substr(0, strlen(c.name)), c.name);
        } else {
            std::string mc = {1, 3, (char)239, 1, 0, 0, (char)255, (char)255, 0, 0};
            ASSERT_TRUE(isAck(block(0xB8, 3, mc), 0xB8, 3)) << engine->output();
            EXPECT_EQ(cmd(0xF1, 0xB8, 3).block.substr(0, 10), mc);
        }
        EXPECT_TRUE(valid()) << root.readFile(profile);
    }

    std::string longName(127, 'm');
    ASSERT_TRUE(isAck(block(0xB8, 2, longName), 0xB8, 2));
    ASSERT_TRUE(isAck(block(0xB8, 2, "Next"), 0xB8, 2));
    EXPECT_EQ(cmd(0xF1, 0xB8, 2).block.substr(0, 4), "Next") << "the change after it was written";
    ASSERT_TRUE(isAck(block(0xB8, 2, "Raw\xff\"\x01"), 0xB8, 2));
    EXPECT_TRUE(valid()) << root.readFile(profile);

    // A folder where a temporary file once went is not in the way.
    root.mkdirs(profile + ".tmp/x");
    ASSERT_TRUE(isAck(block(0xB8, 2, "Kept"), 0xB8, 2)) << engine->output();
    EXPECT_NE(root.readFile(profile).find("Kept"), std::string::npos);
    // A profile that cannot be replaced: refused, not written.
    ASSERT_EQ(unlink(root.file(profile).c_str()), 0);
    root.mkdirs(profile + "/x");
    EXPECT_TRUE(isNack(block(0xB8, 2, "Lost"))) << engine->output();
    EXPECT_TRUE(isNack(block(0xB8, 0, "Lost")));
}

}  // namespace
