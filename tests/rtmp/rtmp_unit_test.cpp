// In-process tests of the RTMP side: the message bodies byte for byte, the
// H.264 parser, the channel over a recording link (metadata on parameter
// changes, silent audio, timestamp smoothing, the start-file header scan),
// the send queue's drop rule, the send thread's bookkeeping, connecting a
// slot while the address list changes, and the platform overrides.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <librtmp/log.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CNDIStream.h"
#include "CRTMPStream.h"
#include "DataFromPc.h"
#include "EngineProcess.h"
#include "FakeRtmpLink.h"
#include "FlvAmf.h"
#include "Globals.h"
#include "H264Parse.h"
#include "LogSink.h"
#include "PraseCmdInfo.h"
#include "RtmpPush.h"
#include "RtmpSettingsHandlers.h"
#include "RtmpState.h"
#include "StreamHeader.h"
#include "Switching.h"

using Bytes = std::vector<uint8_t>;

namespace {

// The working folder (for "./output.h264") of this test program.
testsupport::TempDir& workdir() {
    static testsupport::TempDir* d = [] {
        auto* t = new testsupport::TempDir();
        if (chdir(t->path().c_str()) != 0) perror("chdir");
        return t;
    }();
    return *d;
}

struct LogCapture {
    LogCapture() { testing::internal::CaptureStdout(); }
    std::string take() { return testing::internal::GetCapturedStdout(); }
};

size_t count_of(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        usleep(2000);
    }
    return cond();
}

Bytes str_bytes(const char* s) { return Bytes(s, s + strlen(s)); }
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes amf_str(const char* s) { return cat({{0, (uint8_t)strlen(s)}, str_bytes(s)}); }
Bytes amf_num(double d) {
    uint8_t b[9];
    put_amf_double(b, d);
    return Bytes(b, b + 9);
}
const Bytes kSc = {0, 0, 0, 1};

// Annex-B H.264 made by ffmpeg's libx264 from a test picture.
Bytes x264_stream(const std::string& size, const std::string& extra) {
    std::string out = workdir().file("sample.h264");
    std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=" + size + ":rate=30 -frames:v 2 -c:v libx264 " +
                      extra + " -f h264 '" + out + "'";
    if (system(cmd.c_str()) != 0) return {};
    std::ifstream f(out, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

Bytes first_unit_of_type(const Bytes& stream, int type) {
    Bytes found;
    for_each_nal_unit(stream.data(), (uint32_t)stream.size(), [&](int t, const uint8_t* u, uint32_t n) {
        if (t == type) found.assign(u, u + n);
        return found.empty();
    });
    return found;
}

// The SPS of a 1280x720 Main-profile stream.
const Bytes kSps720 = first_unit_of_type(x264_stream("1280x720", "-profile:v main"), 7);

// A packet as the encoder gives an IDR picture: SPS, PPS, slice.
Bytes idr_packet(const Bytes& sps, const Bytes& pps, size_t sliceBytes) {
    Bytes slice(sliceBytes, 0xAB);
    slice[0] = 0x65;
    return cat({kSc, sps, kSc, pps, kSc, slice});
}
Bytes p_packet(size_t bytes) {
    Bytes slice(bytes, 0x5C);
    slice[0] = 0x41;
    return cat({kSc, slice});
}
const Bytes kPps = {0x68, 0xEE, 0x3C, 0x80};

// Test channels talk to the recording link.
class FakeLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        workdir();
        fakertmp::install();
        rtmp_stream_header_clear();
    }
    void TearDown() override { fakertmp::uninstall(); }
};

// Opens a link through the link in use and installs it on the channel, as a
// slot's connect does; 1 connected, 0 failed.
uint8_t connect_channel(CRTMPStream& c, const char* url) {
    RtmpConnectCut cut(RTMP_CONNECT_TIMEOUT_S * 1000);
    c.setConnectCut(&cut);
    RtmpLink* link = rtmp_link_ops.open(url, &cut);
    c.setConnectCut(nullptr);
    if (!link) return 0;
    if (!c.installLink(link)) {
        rtmp_link_ops.close(link);
        return 0;
    }
    return 1;
}

TEST(FlvBodies, MetadataBytes) {
    RTMPMetadata m{};
    m.nWidth = 848;
    m.nHeight = 480;
    m.nFrameRate = 30;
    m.nAudioSampleRate = 44100;
    m.nAudioSampleSize = 16;
    m.nAudioCodecId = 10;
    m.bStereo = 2;
    uint8_t buf[FLV_METADATA_BODY_MAX];
    size_t n = build_metadata_body(buf, m);
    Bytes want = cat({{0x02}, amf_str("@setDataFrame"), {0x02}, amf_str("onMetaData"), {0x03},
                      amf_str("copyright"), {0x02}, amf_str("orvex"),
                      amf_str("width"), amf_num(848), amf_str("height"), amf_num(480),
                      amf_str("framerate"), amf_num(30), amf_str("videocodecid"), amf_num(7),
                      amf_str("audiosamplerate"), amf_num(44100), amf_str("audiosamplesize"), amf_num(16),
                      amf_str("stereo"), amf_num(2), amf_str("audiocodecid"), amf_num(10), {0, 0, 9}});
    EXPECT_EQ(Bytes(buf, buf + n), want);
    // The worked start of the body: 02 00 0D "@setDataFrame" ... "width" 00 and
    // the double 848 = 0x408A800000000000.
    const Bytes head = cat({{0x02, 0x00, 0x0D}, str_bytes("@setDataFrame"), {0x02, 0x00, 0x0A},
                            str_bytes("onMetaData"), {0x03, 0x00, 0x09}, str_bytes("copyright"), {0x02, 0x00, 0x05},
                            str_bytes("orvex"), {0x00, 0x05}, str_bytes("width"),
                            {0x00, 0x40, 0x8A, 0x80, 0, 0, 0, 0, 0}});
    EXPECT_EQ(Bytes(buf, buf + head.size()), head);
}

TEST(FlvBodies, SequenceHeadersAndAudioTag) {
    uint8_t buf[64];
    size_t n = build_avc_sequence_header(buf, kSps720.data(), (uint32_t)kSps720.size(), kPps.data(),
                                         (uint32_t)kPps.size());
    EXPECT_EQ(Bytes(buf, buf + n), cat({{0x17, 0x00, 0, 0, 0, 0x01, kSps720[1], kSps720[2], kSps720[3], 0xFF, 0xE1, 0x00,
                                         (uint8_t)kSps720.size()},
                                        kSps720, {0x01, 0x00, 0x04}, kPps}));
    n = build_aac_sequence_header(buf);
    EXPECT_EQ(Bytes(buf, buf + n), (Bytes{0xAF, 0x00, 0x12, 0x10}));
    n = build_audio_tag_body(buf, SILENT_AAC_FRAME, 6);
    EXPECT_EQ(Bytes(buf, buf + n), (Bytes{0xAF, 0x01, 0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C}));
}

// Every NAL unit travels with its own 4-byte length; with 4-byte start codes
// the body keeps the size of the packet after its first start code plus 5.
TEST(FlvBodies, VideoTagBodyOfA50000ByteIdrPacket) {
    Bytes packet = idr_packet(kSps720, kPps, 50000 - 12 - kSps720.size() - kPps.size());
    ASSERT_EQ(packet.size(), 50000u);
    std::vector<uint8_t> body(video_tag_body_bound(50000 - 4));
    size_t n = build_video_tag_body(body.data(), body.size(), packet.data() + 4, 50000 - 4, true);
    ASSERT_EQ(n, 50005u);
    EXPECT_EQ(Bytes(body.begin(), body.begin() + 5), (Bytes{0x17, 0x01, 0, 0, 0}));
    std::vector<Bytes> units;
    for (size_t p = 5; p + 4 <= n;) {
        uint32_t len = (uint32_t)body[p] << 24 | body[p + 1] << 16 | body[p + 2] << 8 | body[p + 3];
        ASSERT_LE(p + 4 + len, n);
        units.emplace_back(body.begin() + p + 4, body.begin() + p + 4 + len);
        p += 4 + len;
    }
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(units[0], kSps720);
    EXPECT_EQ(units[1], kPps);
    EXPECT_EQ(units[2], Bytes(packet.begin() + 12 + kSps720.size() + kPps.size(), packet.end()));

    n = build_video_tag_body(body.data(), body.size(), p_packet(300).data() + 4, 296, false);
    EXPECT_EQ(n, 305u);
    EXPECT_EQ(body[0], 0x27);
}

TEST(H264Parse, FindNalUnit) {
    struct Case {
        const char* name;
        Bytes data;
        int want;
        uint32_t start;
    } cases[] = {
        {"4-byte start code", cat({kSc, kSps720, kSc, kPps}), (int)kSps720.size(), 4},
        {"3-byte start code", cat({{0, 0, 1}, kPps}), (int)kPps.size(), 3},
        {"ends before 00 00 00", cat({{0, 0, 1, 0x41, 0x9A, 0, 0, 0}}), 2, 3},
        {"no start code", Bytes{0x41, 0x9A, 0x33, 0x01, 0x02, 0x03}, 0, 0},
        {"start code at the very end", Bytes{0x41, 0x00, 0x00, 0x01}, 0, 0},
        {"too short", Bytes{0, 0, 1}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t s = 99, e = 99;
        EXPECT_EQ(find_nal_unit(c.data.data(), (int)c.data.size(), &s, &e), c.want);
        if (c.want) EXPECT_EQ(s, c.start);
    }
    uint32_t s = 0, e = 0;
    EXPECT_EQ(find_nal_unit(nullptr, 10, &s, &e), 0);
    Bytes idr = idr_packet(kSps720, kPps, 100);
    EXPECT_TRUE(h264_packet_has_idr(idr.data(), (uint32_t)idr.size()));
    EXPECT_FALSE(h264_packet_has_idr(p_packet(100).data(), 104));
}

TEST(H264Parse, SpsReaderTable) {
    Bytes main720 = x264_stream("1280x720", "-profile:v main");
    Bytes main1080 = x264_stream("1920x1080", "-profile:v main");
    Bytes high = x264_stream("640x360", "-profile:v high -x264-params cqm=jvt");
    ASSERT_FALSE(main720.empty() || main1080.empty() || high.empty()) << "ffmpeg with libx264";
    Bytes highSps = first_unit_of_type(high, 7);
    ASSERT_EQ(highSps[1], 100) << "profile 100";
    struct Case {
        const char* name;
        Bytes sps;
        int result, width, height;
    } cases[] = {
        {"1280x720 Main", first_unit_of_type(main720, 7), 1, 1280, 720},
        {"1920x1080 gives 1088", first_unit_of_type(main1080, 7), 1, 1920, 1088},
        {"profile 100 with a scaling matrix", highSps, 1, 640, 368},
        {"a PPS is not an SPS", kPps, 0, -1, -1},
        {"a slice is not an SPS", Bytes{0x65, 0x88, 0x84}, 0, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int w = -1, h = -1;
        EXPECT_EQ(h264_decode_sps(c.sps.data(), (uint32_t)c.sps.size(), &w, &h), c.result);
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
    }
}

TEST(AudioTimestamps, SmoothingTable) {
    AudioTsSmoothing s;
    const std::pair<uint32_t, uint32_t> steps[] = {
        // The first eight keep their stamps.
        {0, 0}, {5, 5}, {300, 300}, {310, 310}, {700, 700}, {800, 800}, {900, 900}, {1000, 1000},
        // Then base (1000) + n x 23.22, cut to whole ms.
        {1023, 1023}, {1046, 1046}, {1070, 1069}, {1100, 1092}, {1110, 1116},
        // More than 999 ms off re-bases; the steps go on from the new base.
        {3000, 3000}, {3020, 3023}, {3990, 3046},
        {4068, 3069},  // 999 ms off: still snapped
        {4093, 4093},  // 1001 ms off: re-based
    };
    int k = 0;
    for (const auto& st : steps) {
        SCOPED_TRACE(k++);
        EXPECT_EQ(rtmp_smooth_audio_ts(&s, st.first), st.second);
    }
}

TEST_F(FakeLinkTest, SendsWithoutALinkTouchNothing) {
    CRTMPStream c;
    RTMPMetadata m{};
    Bytes pkt = idr_packet(kSps720, kPps, 200);
    EXPECT_EQ(c.SendPacket(9, pkt.data(), 20, 0), 0);
    EXPECT_EQ(c.SendAACPacket(SILENT_AAC_FRAME, 6, 0), 0);
    EXPECT_FALSE(c.SendH264Packet(pkt.data() + 4, (uint32_t)pkt.size() - 4, true, 0));
    EXPECT_EQ(c.CRTMPVideoStreamSend(pkt.data(), (uint32_t)pkt.size(), 5000), 0);
    EXPECT_EQ(c.CRTMPAudioStreamSend(SILENT_AAC_FRAME, 6, 5000), 0);
    EXPECT_EQ(c.CRTMPSilentAudioStreamSend(5000), 0);
    EXPECT_EQ(c.SendMetadata(&m), 1);
    EXPECT_EQ(c.SendMetadata(nullptr), 0);
    EXPECT_TRUE(fakertmp::messages().empty());
    EXPECT_EQ(fakertmp::state().opened.size(), 0u);
}

TEST_F(FakeLinkTest, VideoSendsMetadataOnlyWhenSpsOrPpsChanges) {
    CRTMPStream c;
    c.frameRate = 25;
    ASSERT_EQ(connect_channel(c, "rtmp://127.0.0.1/live/k"), 1);
    LogCapture log;
    Bytes idr = idr_packet(kSps720, kPps, 400);
    c.lastAudioTimestamp = 100000;  // no silent audio in this test
    ASSERT_EQ(c.CRTMPVideoStreamSend(idr.data(), (uint32_t)idr.size(), 40), 1);
    ASSERT_EQ(c.CRTMPVideoStreamSend(p_packet(200).data(), 204, 80), 1);
    ASSERT_EQ(c.CRTMPVideoStreamSend(idr.data(), (uint32_t)idr.size(), 120), 1);  // same SPS and PPS
    Bytes pps2 = {0x68, 0xEE, 0x3C, 0x81};
    Bytes idr2 = idr_packet(kSps720, pps2, 400);
    ASSERT_EQ(c.CRTMPVideoStreamSend(idr2.data(), (uint32_t)idr2.size(), 160), 1);
    Bytes small = p_packet(6);  // 10 bytes after the start code: nothing sent
    EXPECT_EQ(c.CRTMPVideoStreamSend(small.data(), (uint32_t)small.size(), 200), 0);
    std::string out = log.take();

    std::vector<std::pair<uint8_t, uint32_t>> seen;  // type, timestamp
    for (const fakertmp::Message& m : fakertmp::messages()) seen.push_back({m.type, m.timestamp});
    std::vector<std::pair<uint8_t, uint32_t>> want = {
        {0x12, 0}, {9, 0}, {8, 0}, {9, 40},  // first SPS: metadata, both headers, the picture
        {9, 80}, {9, 120},                    // unchanged: pictures only
        {0x12, 0}, {9, 0}, {8, 0}, {9, 160},  // PPS changed
    };
    EXPECT_EQ(seen, want);
    std::vector<fakertmp::Message> msgs = fakertmp::messages();
    ASSERT_EQ(msgs.size(), want.size());
    EXPECT_EQ(msgs[3].body[0], 0x17);
    EXPECT_EQ(msgs[4].body[0], 0x27);
    EXPECT_EQ(msgs[7].body.back(), 0x81) << "the new PPS in the AVC header";
    EXPECT_EQ(c.metadata().nWidth, 1280u);
    EXPECT_EQ(c.metadata().nHeight, 720u);
    EXPECT_EQ(c.metadata().nFrameRate, 25u);
    EXPECT_NE(out.find("1.change sps info len\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("2.change pps info\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("2.change sps info"), std::string::npos) << out;
}

// SPS and PPS longer than their stores are refused, never copied past them.
TEST_F(FakeLinkTest, OversizedSpsIsRefused) {
    CRTMPStream c;
    ASSERT_EQ(connect_channel(c, "rtmp://127.0.0.1/live/k"), 1);
    Bytes bigSps(2000, 0x11);
    bigSps[0] = 0x67;
    Bytes pkt = idr_packet(bigSps, kPps, 100);
    c.compareSpsInfo(pkt.data(), (uint32_t)pkt.size());
    EXPECT_EQ(c.metadata().nSpsLen, 0u);
    EXPECT_EQ(c.metadata().nPpsLen, kPps.size()) << "the PPS behind it is still read";
}

TEST_F(FakeLinkTest, SilentAudioWhileAudioLagsMoreThanTwoSeconds) {
    struct Case {
        uint64_t video;
        bool silent;
    } cases[] = {{5000, true}, {4900, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.video);
        fakertmp::reset();
        CRTMPStream c;
        ASSERT_EQ(connect_channel(c, "rtmp://127.0.0.1/live/k"), 1);
        ASSERT_EQ(c.CRTMPAudioStreamSend(SILENT_AAC_FRAME, 6, 2900), 1);
        Bytes p = p_packet(100);
        ASSERT_EQ(c.CRTMPVideoStreamSend(p.data(), (uint32_t)p.size(), k.video), 1);
        std::vector<fakertmp::Message> msgs = fakertmp::messages();
        ASSERT_EQ(msgs.size(), k.silent ? 3u : 2u);
        if (k.silent) {
            EXPECT_EQ(msgs[2].type, 8);
            EXPECT_EQ(msgs[2].timestamp, 5000u);
            EXPECT_EQ(msgs[2].body, (Bytes{0xAF, 0x01, 0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C}));
        }
        EXPECT_EQ(c.lastAudioTimestamp.load(), 2900u) << "silent frames leave the last audio time";
    }
}

// The stream header comes from "./output.h264" while no packet has passed
// the send queue: the scan stops at the first slice.
TEST_F(FakeLinkTest, StartFileHeaderScan) {
    Bytes sps1080 = first_unit_of_type(x264_stream("1920x1080", "-profile:v main"), 7);
    ASSERT_FALSE(sps1080.empty());
    struct Case {
        const char* name;
        bool file;
        Bytes content;
        int result;
        uint32_t width;
    } cases[] = {
        {"header then slice", true, cat({kSc, kSps720, kSc, kPps, kSc, {0x65, 0x88, 1, 2}, kSc, sps1080, kSc, kPps,
                                          kSc, {0x65, 0x88, 3, 4}}), 0, 1280},
        {"no SPS", true, cat({kSc, kPps, kSc, {0x65, 0x88, 1, 2}, kSc, {0x41, 0x9A, 1, 2}}), -1, 0},
        {"no file", false, {}, -1, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        unlink(H264_PARAM_FILE);
        if (k.file) {
            std::ofstream f(H264_PARAM_FILE, std::ios::binary);
            f.write((const char*)k.content.data(), (std::streamsize)k.content.size());
        }
        fakertmp::reset();
        CRTMPStream c;
        c.frameRate = 30;
        ASSERT_EQ(connect_channel(c, "rtmp://127.0.0.1/live/k"), 1);
        LogCapture log;
        EXPECT_EQ(c.InitCRTMPStream(), k.result);
        std::string out = log.take();
        EXPECT_EQ(c.enabled.load(), k.result == 0 ? 1 : 0);
        EXPECT_EQ(c.metadata().nWidth, k.width);
        if (k.result == 0) {
            EXPECT_NE(out.find("get sps pps succeed\r\n"), std::string::npos);
            EXPECT_EQ(fakertmp::count(0x12), 1u);
        } else {
            EXPECT_NE(out.find("fread output.h264 info faild\r\n"), std::string::npos) << out;
            EXPECT_TRUE(fakertmp::messages().empty());
        }
    }
    // Once packets went through the send queue, the header follows them.
    Bytes idr1080 = idr_packet(sps1080, kPps, 100);
    rtmp_stream_header_note(idr1080.data(), (uint32_t)idr1080.size());
    CRTMPStream c;
    ASSERT_EQ(connect_channel(c, "rtmp://127.0.0.1/live/k"), 1);
    EXPECT_EQ(c.InitCRTMPStream(), 0);
    EXPECT_EQ(c.metadata().nWidth, 1920u);
    EXPECT_EQ(c.metadata().nHeight, 1088u);
}

// A full queue loses whole groups of pictures from its old end.
TEST(SendQueue, DropRuleTable) {
    struct Case {
        const char* name;
        std::string queue;  // I (IDR) and P packets, oldest first
        char incoming;
        std::string after;
        size_t dropped;
        bool waitKey;
    } cases[] = {
        {"room left", "IPP", 'P', "IPPP", 0, false},
        {"full: first group goes", "IPPIPP", 'P', "IPPP", 3, false},
        {"full: up to the next key", "PPIPPI", 'P', "IPPIP", 2, false},
        {"full without a later key, P arrives", "IPPPPP", 'P', "", 7, true},
        {"full without a later key, I arrives", "IPPPPP", 'I', "I", 6, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::deque<msgFlow*> q;
        SendQueueBound b;
        b.limit = 6;
        int serial = 0;
        auto make = [&](char kind) {
            Bytes p = kind == 'I' ? idr_packet(kSps720, kPps, 20) : p_packet(20);
            p.back() = (uint8_t)serial++;
            return new msgFlow(p.data(), (uint32_t)p.size(), 0);
        };
        for (char k : c.queue) q.push_back(make(k));
        LogCapture log;
        EXPECT_EQ(send_queue_push(q, make(c.incoming), b), c.dropped);
        std::string out = log.take();
        std::string after;
        for (msgFlow* m : q) after += h264_packet_has_idr(m->data, m->length) ? 'I' : 'P';
        EXPECT_EQ(after, c.after);
        EXPECT_EQ(b.waitKey, c.waitKey);
        if (c.dropped)
            EXPECT_NE(out.find("send queue full: " + std::to_string(c.dropped) +
                               " packets dropped up to the next key frame"),
                      std::string::npos)
                << out;
        else
            EXPECT_EQ(out, "");
        if (c.waitKey) {
            // Until a key frame comes, nothing is queued.
            EXPECT_EQ(send_queue_push(q, make('P'), b), 1u);
            EXPECT_TRUE(q.empty());
            EXPECT_EQ(send_queue_push(q, make('I'), b), 0u);
            EXPECT_EQ(q.size(), 1u);
            EXPECT_FALSE(b.waitKey);
        }
        for (msgFlow* m : q) delete m;
    }
}

// The send thread over scripted links: bookkeeping per channel, output
// state, push modes.
class SendThreadTest : public FakeLinkTest {
protected:
    void SetUp() override {
        FakeLinkTest::SetUp();
        task_quit = 0;
        pthread_rwlock_wrlock(&rtmp_mutex);
        cmdInfo.rtmpUrls = {"rtmp://127.0.0.1/live/a", "rtmp://127.0.0.1/live/b"};
        pthread_rwlock_unlock(&rtmp_mutex);
        rtmp_Main.pushMode = 1;
        rtmp_Main.streamState = 3;
        rtmp_Main.fps = 30;
        for (int i = 0; i < 4; ++i) rtmp_Main.channelStatus[i] = 0;
        Bytes idr = idr_packet(kSps720, kPps, 100);
        rtmp_stream_header_note(idr.data(), (uint32_t)idr.size());
        ASSERT_EQ(rtmp_connect_slot(0, 1, false), 1);
        ASSERT_EQ(rtmp_connect_slot(1, 1, false), 1);
        handled_ = rtmp_push_handled.load();
        ASSERT_EQ(pthread_create(&thread_, nullptr, rtmp_push_task, nullptr), 0);
    }
    void TearDown() override {
        task_quit = 1;
        pthread_join(thread_, nullptr);
        task_quit = 0;
        for (int i = 0; i < 4; ++i) rtmp_Main.close_rtmp(i);
        pthread_rwlock_wrlock(&rtmp_mutex);
        cmdInfo.rtmpUrls.clear();
        pthread_rwlock_unlock(&rtmp_mutex);
        rtmp_Main.pushMode = 0;
        rtmp_Main.streamState = 0;
        rtmp_Main.outputActive = 0;
        FakeLinkTest::TearDown();
    }
    // Queues one P packet and waits until the send thread took it.
    void sendOne() {
        Bytes p = p_packet(100);
        {
            std::lock_guard<std::mutex> l(rtmp_Main.queueMutex);
            // Video far ahead of audio: a silent frame follows every picture.
            rtmp_Main.sendQueue.push_back(new msgFlow(p.data(), (uint32_t)p.size(), 5000.0 + 40 * sent_++));
        }
        uint64_t want = ++handled_;
        ASSERT_TRUE(wait_until([&] { return rtmp_push_handled.load() >= want; }));
    }
    // Video pictures (not headers) channel url got.
    static size_t pictures(const std::string& url) {
        size_t n = 0;
        for (const fakertmp::Message& m : fakertmp::messages()) n += m.url == url && m.type == 9 && m.timestamp;
        return n;
    }
    pthread_t thread_{};
    int sent_ = 0;
    uint64_t handled_ = 0;
};

TEST_F(SendThreadTest, FailureReportSkipAndRecovery) {
    const std::string a = "rtmp://127.0.0.1/live/a", b = "rtmp://127.0.0.1/live/b";
    CRTMPStream* c0 = rtmp_Main.channels[0];
    LogCapture log;
    // Nine good sends on both (each started at error count 1): not back yet.
    for (int k = 0; k < 9; ++k) sendOne();
    EXPECT_EQ(c0->errorCount.load(), 1);
    EXPECT_EQ(rtmp_Main.channelStatus[0].load(), 0);
    sendOne();  // the tenth
    EXPECT_EQ(c0->errorCount.load(), 0);
    EXPECT_EQ(rtmp_Main.channelStatus[0].load(), 1);
    EXPECT_EQ(rtmp_Main.channelStatus[1].load(), 1);

    // Channel 0's next send fails: three "Error muxing packet 0", then the
    // report and the close.
    fakertmp::state().lock.lock();
    fakertmp::state().resultsFor[a] = {0};
    fakertmp::state().lock.unlock();
    size_t bBefore = pictures(b);
    for (int k = 0; k < 4; ++k) sendOne();
    EXPECT_EQ(c0->connected.load(), 0);
    EXPECT_EQ(c0->enabled.load(), 0);
    EXPECT_EQ(rtmp_Main.channelStatus[0].load(), 0);
    EXPECT_EQ(rtmp_Main.outputActive.load(), 1) << "channel 1 is still up";
    EXPECT_EQ(pictures(b), bBefore + 4);
    size_t aBefore = pictures(a);
    sendOne();
    EXPECT_EQ(pictures(a), aBefore) << "skipped until a reconnect";

    // Reconnect (error count 1), ten good sends: back.
    ASSERT_EQ(rtmp_connect_slot(0, 1, false), 1);
    for (int k = 0; k < 10; ++k) sendOne();
    EXPECT_EQ(rtmp_Main.channelStatus[0].load(), 1);
    std::string out = log.take();
    size_t errors = 0;
    for (size_t p = 0; (p = out.find("Error muxing packet 0\n", p)) != std::string::npos; ++p) ++errors;
    EXPECT_EQ(errors, 3u) << out;
    EXPECT_NE(out.find("RTMP Connect again succeed 0 channel\r\n"), std::string::npos);
    EXPECT_NE(out.find("RTMP Connect again succeed 1 channel\r\n"), std::string::npos);

    // Both fail: no channel connected any more, the output is off.
    fakertmp::state().lock.lock();
    fakertmp::state().resultsFor[a] = {0, 0};  // picture and silent frame
    fakertmp::state().resultsFor[b] = {0};
    fakertmp::state().lock.unlock();
    for (int k = 0; k < 4; ++k) sendOne();
    EXPECT_EQ(rtmp_Main.channels[1]->connected.load(), 0);
    EXPECT_EQ(rtmp_Main.outputActive.load(), 0);
}

TEST_F(SendThreadTest, OtherPushModesDoNotReachTheChannels) {
    size_t before = fakertmp::messages().size();
    rtmp_Main.pushMode = 0;
    sendOne();
    rtmp_Main.pushMode = 4;  // no NDI sender: discarded as well
    sendOne();
    EXPECT_EQ(fakertmp::messages().size(), before);
    // NDI mode with a running sender: the packet goes to the sender only.
    CNDIStream sender;
    sender.running = 1;
    rtmp_Main.ndiStream = &sender;
    sendOne();
    rtmp_Main.ndiStream = nullptr;
    EXPECT_EQ(sender.pushedFrames.load(), 1u);
    EXPECT_EQ(sender.lastPushedLength.load(), 104u);
    EXPECT_EQ(fakertmp::messages().size(), before);
    rtmp_Main.pushMode = 1;
    sendOne();
    EXPECT_EQ(fakertmp::messages().size(), before + 2 * 2) << "a picture and a silent frame per channel";
    // The tag body built once for both channels is the one a channel builds.
    Bytes p = p_packet(100);
    Bytes tag(video_tag_body_bound((uint32_t)p.size() - 4));
    tag.resize(build_video_tag_body(tag.data(), tag.size(), p.data() + 4, (uint32_t)p.size() - 4, false));
    size_t pictures = 0;
    for (const fakertmp::Message& m : fakertmp::messages())
        if (m.type == 9 && m.timestamp) {
            EXPECT_EQ(m.body, tag);
            ++pictures;
        }
    EXPECT_EQ(pictures, 2u);
}

// A slot whose header cannot be published, or whose address changes while
// it connects, installs nothing: the link it made is closed.
TEST_F(FakeLinkTest, FailedSetUpAndConnectRacingAnAddressChangeInstallNothing) {
    pthread_rwlock_wrlock(&rtmp_mutex);
    cmdInfo.rtmpUrls = {"rtmp://127.0.0.1/live/old"};
    pthread_rwlock_unlock(&rtmp_mutex);
    int linksBefore = fakertmp::state().openLinks.load();
    // No stream header anywhere: the set-up fails, the slot is closed and
    // stays unconnected for its reconnect thread.
    unlink(H264_PARAM_FILE);
    EXPECT_EQ(rtmp_connect_slot(0, 1, false), -1);
    EXPECT_EQ(rtmp_Main.channels[0]->connected.load(), 0);
    EXPECT_EQ(rtmp_Main.channels[0]->enabled.load(), 0);
    EXPECT_FALSE(rtmp_Main.channels[0]->hasLink());
    EXPECT_EQ(fakertmp::state().openLinks.load(), linksBefore);

    static std::atomic<int> opens{0};
    Bytes idr = idr_packet(kSps720, kPps, 100);
    rtmp_stream_header_note(idr.data(), (uint32_t)idr.size());
    rtmp_link_ops.open = [](const char* url, RtmpConnectCut*) {
        // F0/B4 changes the list meanwhile.
        rtmp_Main.urlGeneration.fetch_add(1);
        opens++;
        return fakertmp::open_link(url);
    };
    EXPECT_EQ(rtmp_connect_slot(0, 1, false), -1);
    EXPECT_EQ(opens.load(), 1);
    EXPECT_FALSE(rtmp_Main.channels[0]->hasLink());
    EXPECT_EQ(rtmp_Main.channels[0]->connected.load(), 0);
    EXPECT_EQ(fakertmp::state().openLinks.load(), linksBefore) << "the link was closed";
    fakertmp::install();
    EXPECT_EQ(rtmp_connect_slot(1, 1, false), 0) << "slot 1 is not in use";
    EXPECT_EQ(rtmp_connect_slot(0, 1, false), 1);
    EXPECT_EQ(rtmp_connect_slot(0, 1, false), 0) << "connected already";
    rtmp_Main.close_rtmp(0);
    pthread_rwlock_wrlock(&rtmp_mutex);
    cmdInfo.rtmpUrls.clear();
    pthread_rwlock_unlock(&rtmp_mutex);
}

// CPU seconds one thread of this process has used so far.
double thread_cpu_s(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t p = s.rfind(')');
    if (p == std::string::npos) return -1;
    std::istringstream in(s.substr(p + 2));
    std::string field;
    unsigned long long ticks = 0;
    // Fields 14 and 15: user and system time.
    for (int k = 3; k <= 15 && in >> field; ++k)
        if (k >= 14) ticks += std::stoull(field);
    return (double)ticks / (double)sysconf(_SC_CLK_TCK);
}

// A first connection asked for while the slot's reconnect thread is still
// in a connect, and NDI output turned on before that connect fails: the
// thread cannot serve the request in NDI mode, so it sleeps (no spinning at
// a full core) and serves it once RTMP output is back.
TEST_F(FakeLinkTest, ReconnectThreadSleepsOnARequestItCannotServe) {
    static std::atomic<pid_t> tid{0};
    static std::atomic<int> opens{0};
    static std::atomic<int> answer{0};  // 0 hold, -1 fail, 1 connect
    opens = 0;
    answer = 0;
    rtmp_link_ops.open = [](const char* url, RtmpConnectCut* cut) -> RtmpLink* {
        tid = (pid_t)gettid();
        opens++;
        while (answer.load() == 0 && !cut->isCut()) usleep(1000);
        return answer.load() == 1 ? fakertmp::open_link(url) : nullptr;
    };
    pthread_rwlock_wrlock(&rtmp_mutex);
    cmdInfo.rtmpUrls = {"rtmp://127.0.0.1/live/spin"};
    pthread_rwlock_unlock(&rtmp_mutex);
    Bytes idr = idr_packet(kSps720, kPps, 100);
    rtmp_stream_header_note(idr.data(), (uint32_t)idr.size());
    cmdInfo.pushType = 1;
    rtmp_Main.streamState = 3;
    task_quit = 0;
    static uint32_t index = 0;
    pthread_t thread;
    // Judged after the log is taken back: a failure's message is not lost
    // in the capture.
    LogCapture log;
    ASSERT_EQ(pthread_create(&thread, nullptr, task_check_rtmp_status, &index), 0);
    bool entered = wait_until([] { return opens.load() == 1; });
    rtmp_request_first_connect(0);
    cmdInfo.pushType = 4;
    answer = -1;
    usleep(300 * 1000);
    double before = thread_cpu_s(tid.load());
    auto t0 = std::chrono::steady_clock::now();
    sleep(3);
    double used = thread_cpu_s(tid.load()) - before;
    double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    int opensInNdi = opens.load();
    answer = 1;
    cmdInfo.pushType = 1;
    bool served = wait_until([] { return rtmp_Main.channels[0]->connected.load() == 1; });
    task_quit = 1;
    pthread_join(thread, nullptr);
    task_quit = 0;
    std::string out = log.take();
    EXPECT_TRUE(entered);
    EXPECT_LT(used / span, 0.3) << used << " CPU-s in " << span << " s";
    EXPECT_EQ(opensInNdi, 1) << "no connect in NDI mode";
    EXPECT_TRUE(served);
    EXPECT_NE(out.find("RTMP connect succeed 0 channel\r\n"), std::string::npos) << "the request waited\n" << out;
    rtmp_Main.close_rtmp(0);
    pthread_rwlock_wrlock(&rtmp_mutex);
    cmdInfo.rtmpUrls.clear();
    pthread_rwlock_unlock(&rtmp_mutex);
    rtmp_Main.streamState = 0;
}

// A server on loopback that accepts and then sends one byte every 300 ms,
// never a whole handshake: each byte restarts librtmp's own read time-out.
class DrippingServer {
public:
    DrippingServer() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, (struct sockaddr*)&a, sizeof a) != 0 || listen(fd_, 4) != 0 ||
            getsockname(fd_, (struct sockaddr*)&a, &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) {
                struct pollfd p = {fd_, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                int c = accept(fd_, nullptr, nullptr);
                if (c < 0) continue;
                accepted_++;
                for (int k = 0; !stop_; ++k) {
                    char junk[4096];
                    while (recv(c, junk, sizeof junk, MSG_DONTWAIT) > 0) {
                    }
                    if (k % 30 == 0 && send(c, "\x03", 1, MSG_NOSIGNAL) != 1) break;
                    struct pollfd q = {fd_, POLLIN, 0};
                    if (poll(&q, 1, 10) > 0) break;  // the next client: this one gave up
                }
                close(c);
            }
        });
    }
    ~DrippingServer() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    int port() const { return port_; }
    int accepted() const { return accepted_.load(); }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// A connect to a dripping server, over librtmp itself, ends when the
// address is changed (the change cuts it), and without a change at its
// whole-connect deadline, reported as a failed first connect is. librtmp's
// own lines reach the log without addresses or user names in them, and
// real send errors are still logged.
TEST_F(FakeLinkTest, ADrippedConnectEndsAtAnAddressChangeOrItsDeadline) {
    fakertmp::uninstall();
    DrippingServer drip;
    ASSERT_NE(drip.port(), 0);
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(drip.port()) + "/live/drip-secret-key";
    pthread_rwlock_wrlock(&rtmp_mutex);
    cmdInfo.rtmpUrls = {url};
    pthread_rwlock_unlock(&rtmp_mutex);
    LogCapture log;
    // The server's connection is closed in any case, so a connect that
    // nothing ends still returns and the test ends.
    auto finish = [&](std::future<int>& f, std::chrono::seconds bound) {
        bool ended = f.wait_for(bound) == std::future_status::ready;
        if (!ended) drip.stop();
        int r = f.get();
        return ended ? r : 99;
    };

    std::future<int> first = std::async(std::launch::async, [] { return rtmp_connect_slot(0, 0, true); });
    bool accepted = wait_until([&] { return drip.accepted() == 1; });
    usleep(1500 * 1000);
    // What the address command does, under the write side of the lock.
    auto t0 = std::chrono::steady_clock::now();
    pthread_rwlock_wrlock(&rtmp_mutex);
    rtmp_Main.urlGeneration.fetch_add(1);
    rtmp_Main.close_rtmp(0);
    pthread_rwlock_unlock(&rtmp_mutex);
    int firstResult = finish(first, std::chrono::seconds(5));
    auto firstTook = std::chrono::steady_clock::now() - t0;

    std::future<int> second = std::async(std::launch::async, [] { return rtmp_connect_slot(0, 0, true); });
    int secondResult = finish(second, std::chrono::seconds(RTMP_CONNECT_TIMEOUT_S + 20));
    RTMP_Log(RTMP_LOGWARNING, "Problem accessing the DNS. (addr: %s)", "drip-secret-key@127.0.0.1");
    RTMP_Log(RTMP_LOGERROR, "%s, RTMP send error %d (%d bytes)", "WriteN", 32, 42);
    RTMP_Log(RTMP_LOGERROR, "connect %s failed", url.c_str());
    std::string out = log.take();
    EXPECT_TRUE(accepted);
    EXPECT_EQ(firstResult, -1) << "the change ended the connect";
    EXPECT_LT(firstTook, std::chrono::seconds(5));
    EXPECT_EQ(secondResult, -1) << "the deadline ended the connect";
    EXPECT_EQ(count_of(out, "RTMP channel 0: connect not done within 10000 ms, given up\r\n"), 1u) << out;
    EXPECT_EQ(count_of(out, "RTMP can't connect rtmp://127.0.0.1:" + std::to_string(drip.port()) + "/live\r\n"), 2u)
        << out;
    EXPECT_NE(out.find("librtmp: Problem accessing the DNS. (addr: 127.0.0.1)\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("librtmp: WriteN, RTMP send error 32 (42 bytes)\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("librtmp: connect rtmp://127.0.0.1:" + std::to_string(drip.port()) + "/live failed\r\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("secret"), std::string::npos) << out;
    pthread_rwlock_wrlock(&rtmp_mutex);
    cmdInfo.rtmpUrls.clear();
    pthread_rwlock_unlock(&rtmp_mutex);
}

// Addresses in the log lose their stream keys, whatever their shape: what
// is shown of each (first column), and, with the address known to the log
// sink, no line that carries its secret texts (however cut) shows them
// while what is shown stays readable.
TEST(AddressForLog, CutsTheKey) {
    const std::pair<const char*, const char*> cases[] = {
        {"rtmp://127.0.0.1:1935/live/secret-stream-key", "rtmp://127.0.0.1:1935/live"},
        // librtmp takes "app/sub" for the application: no path is shown.
        {"rtmp://host/app/sub/secret-stream-key", "rtmp://host"},
        {"rtmp://host/KEY/x/y", "rtmp://host"},
        {"rtmp://host/app/?secret-stream-key", "rtmp://host"},
        {"rtmp://host", "rtmp://host"},
        {"rtmp:///x/secret-stream-key", "rtmp:///x"},
        {"secret-stream-key", "(not an rtmp:// address)"},
        {"host/app/secret-stream-key", "(not an rtmp:// address)"},
        {"rtmp://host/app playpath=secret-stream-key", "rtmp://host"},
        {"rtmp://host/app/x\tpubPasswd=secret-stream-key", "rtmp://host/app"},
        {"rtmp://host:1935/secret-stream-key", "rtmp://host:1935"},
        {"rtmp://host/secret-stream-key/", "rtmp://host"},
        {"rtmp://user:secret-stream-key@host/app/k", "rtmp://host/app"},
        {"rtmp://user:se/cret-stream-key@host:1935/app/k", "rtmp://(address not shown)"},
        {"rtmp://host/app%2Fsecret-stream-key", "rtmp://host/app"},
        {"rtmp://host/app%2fsub%2Fsecret-stream-key", "rtmp://host"},
        {"rtmp://host/app%252Fsecret-stream-key", "rtmp://host/app"},
        {"rtmp://host:1935%2Fsecret-stream-key", "rtmp://host:1935"},
        {"rtmp://host?secret-stream-key", "rtmp://host"},
        {"rtmp://host/secret-stream-key%3Fx=1", "rtmp://host"},
        {"rtmp://host/app/x#secret-stream-key", "rtmp://host/app"},
        {"rtmp://host/app%0Ax/k", "rtmp://host/app?x"},
        // User information only in the authority: an '@' in the key is not
        // its end, however it is written.
        {"rtmp://host/live/abcd%40SECRETTAIL", "rtmp://host/live"},
        {"rtmp://host/live/ab@KEY", "rtmp://host/live"},
        {"rtmp://KEY@host/live/x", "rtmp://host/live"},
        // An authority that is not host[:port] is not shown.
        {"rtmp://127.0.0.1:1\\KEY", "rtmp://(address not shown)"},
        {"rtmp://host:KEY/live/x", "rtmp://(address not shown)"},
        {"rtmp://host:1935:KEY/live/x", "rtmp://(address not shown)"},
        {"rtmp://[::1]:1935/live/KEY", "rtmp://[::1]:1935/live"},
        // The forms of the engine's own lines: the resolver's host, librtmp's
        // option name, a SOCKS host.
        {"rtmp://127.0.0.1\\KEY-abc", "rtmp://(address not shown)"},
        {"rtmp://KEY-abc:1@host/live/x", "rtmp://host/live"},
        {"rtmp://h;KEY-abc/live/x", "rtmp://(address not shown)"},
        {"rtmp://127.0.0.1:1/live/x KEY-abc=1", "rtmp://127.0.0.1:1/live"},
        {"rtmp://host/live/x socks=KEY-abc:1080", "rtmp://host/live"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(rtmp_url_for_log(c.first), c.second);
        LogSecrets secrets;
        secrets.setCurrent({c.first});
        EXPECT_EQ(secrets.mask(std::string("url:") + c.second), std::string("url:") + c.second);
        std::string url = c.first;
        std::string line = "librtmp: " + url + " | " + rtmp_text_for_log(url);
        // Every piece a resolver or librtmp may name on its own.
        for (size_t from = 0; from < url.size();) {
            size_t end = std::min(url.size(), url.find_first_of("/:@?&=# \\;", from));
            line += " (" + url.substr(from, end - from) + ")";
            from = end + 1;
        }
        std::string masked = secrets.mask(line);
        for (const char* secret : {"secret", "SECRET", "KEY-abc"}) EXPECT_EQ(masked.find(secret), std::string::npos) << masked;
    }
}

// outputActive follows the connected slots only once the first phase is
// over: an address command that comes during it must not stop the feed the
// phase needs to end.
TEST(OutputActive, FollowsTheSlotsOnlyAfterTheFirstPhase) {
    RtmpState& r = rtmp_Main;
    r.pushMode = 1;
    struct Case {
        uint8_t state, before, after;
    } cases[] = {{1, 1, 1}, {2, 1, 1}, {3, 1, 0}, {3, 0, 0}};
    for (const Case& c : cases) {
        r.streamState = c.state;
        r.outputActive = c.before;
        rtmp_recompute_output_active();
        EXPECT_EQ(r.outputActive.load(), c.after) << (int)c.state;
    }
    r.streamState = 0;
    r.pushMode = 0;
    r.outputActive = 0;
}

// Streaming-platform overrides; the encoder rebuild is counted.
TEST(PlatformOverrides, Table) {
    static int rebuilds = 0;
    rtmp_change_parameter_fn = [] { return ++rebuilds; };
    setenv("RTMP_PLATFORM_DOMAIN1", "one.example", 1);
    setenv("RTMP_PLATFORM_DOMAIN2", "two.example", 1);
    setenv("RTMP_PLATFORM_DOMAIN3", "three.example", 1);
    load_rtmp_platform_domains();
    const std::string p1 = "rtmp://live.one.example/app/k", p2 = "rtmp://x.two.example/app/k",
                      p3 = "rtmp://three.example/app/k", none = "rtmp://127.0.0.1/live/k",
                      both13 = "rtmp://one.example.three.example/a/k";
    struct Step {
        std::vector<std::string> urls;
        uint32_t bitrate, gop;
        int rebuilds;
    };
    struct Case {
        const char* name;
        uint32_t userBitrate;
        std::vector<Step> steps;
    } cases[] = {
        {"platform 1, then none restores", 4000, {{{none, p1}, 2500, 30, 1}, {{none}, 4000, 30, 1}}},
        {"platform 2 is restored too", 4000, {{{p2}, 1024, 30, 1}, {{none}, 4000, 30, 1}}},
        {"1 then 2 then none", 4000, {{{p1}, 2500, 30, 1}, {{p2}, 1024, 30, 1}, {{none}, 4000, 30, 1}}},
        {"3 stays after removal", 4000, {{{p3}, 8000, 4, 1}, {{none}, 8000, 30, 0}}},
        {"1 then 3 then none", 4000, {{{p1}, 2500, 30, 1}, {{p3}, 8000, 4, 1}, {{none}, 8000, 30, 0}}},
        {"a user's own 2500 stays", 2500, {{{p1}, 2500, 30, 0}, {{none}, 2500, 30, 0}}},
        {"no platform, nothing forced", 4000, {{{none}, 4000, 30, 0}}},
        {"domains 1 and 3 give 3", 4000, {{{both13}, 8000, 4, 1}}},
        {"first address decides between 1 and 2", 4000, {{{p2, p1}, 1024, 30, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cmdInfo.encBitrate = c.userBitrate;
        g_encbitrate_forced = false;
        g_encbitrate_bak = 0;
        int k = 0;
        for (const Step& s : c.steps) {
            SCOPED_TRACE(k++);
            pthread_rwlock_wrlock(&rtmp_mutex);
            cmdInfo.rtmpUrls.assign(s.urls.begin(), s.urls.end());
            pthread_rwlock_unlock(&rtmp_mutex);
            rebuilds = 0;
            check_if_change_bitrate();
            EXPECT_EQ(cmdInfo.encBitrate.load(), s.bitrate);
            EXPECT_EQ(cmdInfo.encGop.load(), s.gop);
            EXPECT_EQ(rebuilds, s.rebuilds);
        }
    }
    // Empty domain settings match nothing (an empty text is in every address).
    setenv("RTMP_PLATFORM_DOMAIN1", "", 1);
    unsetenv("RTMP_PLATFORM_DOMAIN2");
    setenv("RTMP_PLATFORM_DOMAIN3", "", 1);
    load_rtmp_platform_domains();
    EXPECT_EQ(rtmp_platform_of({p1, p2, p3, none}), 0);
    pthread_rwlock_wrlock(&rtmp_mutex);
    cmdInfo.rtmpUrls.clear();
    pthread_rwlock_unlock(&rtmp_mutex);
    rtmp_change_parameter_fn = changeRtmpParameter;
}

}  // namespace
