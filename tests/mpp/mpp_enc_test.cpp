// H.264 encoder stand-in: the stream shape the engine relies on (start
// codes, headers before IDRs, GOP, IDR on request, no SEI, one packet per
// frame), extra info, rate control, the content round trip, a raw stream
// that ffprobe reads at the right frame rate, and the encoder's threads
// when a pinned thread opens it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "MppClip.h"
#include "annexb.h"
#include "mpp_standin.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

using namespace mppclip;
using mpp_standin::NalUnit;
using mpp_standin::split_annexb;

namespace {

std::vector<int> nal_types(const Bytes& p) {
    std::vector<int> t;
    for (const NalUnit& n : split_annexb(p.data(), p.size())) t.push_back(n.type());
    return t;
}

bool is_idr(const Bytes& p) {
    for (int t : nal_types(p))
        if (t == mpp_standin::NAL_IDR) return true;
    return false;
}

// Every NAL unit preceded by 00 00 00 01, nothing before the first one.
bool all_long_start_codes(const Bytes& p) {
    if (p.size() < 5 || p[0] != 0 || p[1] != 0 || p[2] != 0 || p[3] != 1) return false;
    for (const NalUnit& n : split_annexb(p.data(), p.size()))
        if (n.startCode != 4) return false;
    return true;
}

std::string run(const std::string& cmd) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return out;
    char buf[512];
    while (fgets(buf, sizeof buf, f)) out += buf;
    pclose(f);
    return out;
}

std::string temp_path(const char* name) {
    const char* dir = getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/" + name + "." + std::to_string(getpid());
}

struct ShapeCase {
    const char* name;
    EncSetup setup;
    int frames;
    std::vector<int> idrRequests; // frame numbers before which an IDR is asked for
    std::vector<int> expectIdr;   // frames that must be IDR pictures (all others P)
};

} // namespace

// One table over the stream rules. Header mode 1 puts SPS+PPS in front of
// every IDR, mode 0 only in front of the first.
TEST(MppEncoder, StreamShape) {
    EncSetup base;
    EncSetup gop1 = base;
    gop1.gop = 1;
    EncSetup yuyv = base;
    yuyv.width = 200, yuyv.height = 150, yuyv.fmt = MPP_FMT_YUV422_YUYV, yuyv.gop = 5;
    EncSetup mode0 = base;
    mode0.gop = 4, mode0.headerMode = MPP_ENC_HEADER_MODE_DEFAULT;
    const ShapeCase cases[] = {
        {"gop10", [] { EncSetup s; s.gop = 10; return s; }(), 25, {}, {0, 10, 20}},
        // A requested IDR restarts the GOP count.
        {"idr on request", [] { EncSetup s; s.gop = 10; return s; }(), 26, {13, 14}, {0, 10, 13, 14, 24}},
        {"gop1", gop1, 6, {}, {0, 1, 2, 3, 4, 5}},
        {"yuyv input", yuyv, 11, {7}, {0, 5, 7}},
        {"header mode 0", mode0, 9, {}, {0, 4, 8}},
    };
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(c.name);
        Encoder e(c.setup);
        ASSERT_TRUE(e.ok());
        for (int i = 0; i < c.frames; i++) {
            SCOPED_TRACE(i);
            for (int r : c.idrRequests)
                if (r == i) e.requestIdr();
            if (c.setup.fmt == MPP_FMT_YUV420SP)
                draw_nv12(e.input(), c.setup.width, c.setup.height, e.horStride(), e.verStride(), i);
            else
                draw_yuyv(e.input(), c.setup.width, c.setup.height, e.horStride(), i);
            std::vector<Bytes> packets = e.encodeInput();
            ASSERT_EQ(packets.size(), 1u) << "one packet per frame, at once";
            const Bytes& p = packets[0];
            EXPECT_TRUE(all_long_start_codes(p));
            std::vector<int> types = nal_types(p);
            for (int t : types) {
                EXPECT_NE(t, mpp_standin::NAL_SEI);
            }
            bool wantIdr = false;
            for (int k : c.expectIdr) wantIdr |= k == i;
            EXPECT_EQ(is_idr(p), wantIdr);
            bool headers = types.size() >= 3 && types[0] == 7 && types[1] == 8;
            bool wantHeaders = wantIdr && (c.setup.headerMode == MPP_ENC_HEADER_MODE_EACH_IDR || i == 0);
            EXPECT_EQ(headers, wantHeaders);
            if (headers) {
                EXPECT_EQ(p[4], 0x67);
            }
            for (size_t k = headers ? 2 : 0; k < types.size(); k++)
                EXPECT_EQ(types[k], wantIdr ? 5 : 1) << "only slices after the headers";
        }
    }
}

// Extra info is SPS+PPS, the same bytes as in front of the IDR pictures; the
// packet stays the context's. Main profile wins over the 8x8 transform.
TEST(MppEncoder, ExtraInfo) {
    MppCtx ctx = nullptr;
    MppApi* mpi = nullptr;
    ASSERT_EQ(mpp_create(&ctx, &mpi), MPP_OK);
    ASSERT_EQ(mpp_init(ctx, MPP_CTX_ENC, MPP_VIDEO_CodingAVC), MPP_OK);
    MppPacket p = nullptr;
    EXPECT_NE(mpi->control(ctx, MPP_ENC_GET_EXTRA_INFO, &p), MPP_OK) << "not configured yet";
    mpp_destroy(ctx);

    Encoder e(EncSetup{});
    ASSERT_TRUE(e.ok());
    Bytes extra = e.extraInfo();
    ASSERT_TRUE(all_long_start_codes(extra));
    EXPECT_EQ(nal_types(extra), (std::vector<int>{7, 8}));
    EXPECT_EQ(extra[4], 0x67);
    EXPECT_EQ(extra[5], 77) << "profile_idc Main";
    EXPECT_EQ(extra[7], 42) << "level_idc 4.2";
    Bytes first = e.encode(0);
    ASSERT_GT(first.size(), extra.size());
    EXPECT_TRUE(std::equal(extra.begin(), extra.end(), first.begin()));

    MppPacket held = nullptr;
    ASSERT_EQ(e.mpi()->control(e.ctx(), MPP_ENC_GET_EXTRA_INFO, &held), MPP_OK);
    mpp_packet_deinit(&held); // harmless: the context frees it
    EXPECT_EQ(held, nullptr);
    EXPECT_EQ(e.extraInfo(), extra);
}

// The bit rate follows the target: four times the target gives several
// times the bytes, and each stays near its target.
TEST(MppEncoder, RateControlFollowsTarget) {
    auto bytes_for = [](int bps) {
        EncSetup s;
        s.width = 640, s.height = 360, s.bps = bps, s.gop = 30;
        Encoder e(s);
        size_t total = 0;
        // 3 s of busy content: noise over the pattern so every rate is tight.
        unsigned seed = 1;
        for (int i = 0; i < 90; i++) {
            draw_nv12(e.input(), s.width, s.height, e.horStride(), e.verStride(), i);
            for (int y = kBandHeight; y < s.height; y++)
                for (int x = 0; x < s.width; x++) {
                    seed = seed * 1103515245 + 12345;
                    e.input()[(size_t)y * e.horStride() + x] ^= (seed >> 16) & 31;
                }
            std::vector<Bytes> p = e.encodeInput();
            if (p.size() == 1) total += p[0].size();
        }
        return total * 8.0 / 3.0;
    };
    double low = bytes_for(300000), high = bytes_for(1200000);
    EXPECT_GT(low, 300000 * 0.6);
    EXPECT_LT(low, 300000 * 1.3);
    EXPECT_GT(high, 1200000 * 0.6);
    EXPECT_LT(high, 1200000 * 1.3);
}

// Encoded pictures decode (with our decoder and with libavcodec's own) to
// the numbered pattern; our decoder gives exactly libavcodec's pictures.
TEST(MppEncoder, RoundTrip) {
    EncSetup nv12;
    nv12.width = 200, nv12.height = 150, nv12.gop = 8, nv12.bps = 1500000;
    EncSetup yuyv = nv12;
    yuyv.fmt = MPP_FMT_YUV422_YUYV;
    for (const EncSetup& s : {nv12, yuyv}) {
        SCOPED_TRACE(s.fmt);
        const int frames = 20;
        std::vector<Bytes> clip = make_clip(s, frames);
        ASSERT_EQ(clip.size(), (size_t)frames);
        Decoder d(true);
        ASSERT_TRUE(d.ok());
        ASSERT_TRUE(d.feed(join(clip), {}, true));
        ASSERT_EQ(d.pictures.size(), (size_t)frames);

        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        AVCodecContext* ref = avcodec_alloc_context3(codec);
        ref->thread_count = 1;
        ASSERT_GE(avcodec_open2(ref, codec, nullptr), 0);
        AVPacket* pkt = av_packet_alloc();
        AVFrame* f = av_frame_alloc();
        int got = 0;
        auto compare = [&](AVFrame* fr) {
            const Picture& p = d.pictures[got];
            EXPECT_EQ(p.number(), got);
            EXPECT_LT(mean_diff(p.nv12.data(), s.width, s.height, p.horStride, p.verStride, got), 4.0);
            for (int y = 0; y < s.height; y++)
                ASSERT_EQ(memcmp(p.nv12.data() + (size_t)y * p.horStride, fr->data[0] + (size_t)y * fr->linesize[0], s.width), 0);
            const uint8_t* uv = p.nv12.data() + (size_t)p.horStride * p.verStride;
            for (int y = 0; y < s.height / 2; y++)
                for (int x = 0; x < s.width / 2; x++) {
                    ASSERT_EQ(uv[(size_t)y * p.horStride + 2 * x], fr->data[1][(size_t)y * fr->linesize[1] + x]);
                    ASSERT_EQ(uv[(size_t)y * p.horStride + 2 * x + 1], fr->data[2][(size_t)y * fr->linesize[2] + x]);
                }
            got++;
        };
        for (const Bytes& b : clip) {
            av_new_packet(pkt, (int)b.size());
            memcpy(pkt->data, b.data(), b.size());
            ASSERT_EQ(avcodec_send_packet(ref, pkt), 0);
            av_packet_unref(pkt);
            while (avcodec_receive_frame(ref, f) == 0) compare(f);
        }
        avcodec_send_packet(ref, nullptr);
        while (avcodec_receive_frame(ref, f) == 0) compare(f);
        EXPECT_EQ(got, frames);
        av_frame_free(&f);
        av_packet_free(&pkt);
        avcodec_free_context(&ref);
    }
}

// A raw stream written as the engine writes "./output.h264" states its size,
// profile, level and frame rate to ffprobe.
TEST(MppEncoder, RawStreamProbes) {
    EncSetup s;
    s.width = 320, s.height = 240, s.fps = 25, s.gop = 25;
    Encoder e(s);
    ASSERT_TRUE(e.ok());
    std::string path = temp_path("mpp_probe.h264");
    {
        std::ofstream out(path, std::ios::binary);
        Bytes h = e.extraInfo();
        out.write((const char*)h.data(), h.size());
        for (int i = 0; i < 50; i++) {
            Bytes p = e.encode(i);
            ASSERT_FALSE(p.empty());
            // The file's header already holds SPS/PPS; the engine writes the
            // packets as they are, so the first IDR repeats them.
            out.write((const char*)p.data(), p.size());
        }
    }
    std::string info = run("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                           "stream=codec_name,profile,level,width,height,r_frame_rate,nb_read_frames "
                           "-of default=nw=1 '" + path + "'");
    EXPECT_NE(info.find("codec_name=h264"), std::string::npos) << info;
    EXPECT_NE(info.find("profile=Main"), std::string::npos) << info;
    EXPECT_NE(info.find("level=42"), std::string::npos) << info;
    EXPECT_NE(info.find("width=320"), std::string::npos) << info;
    EXPECT_NE(info.find("height=240"), std::string::npos) << info;
    EXPECT_NE(info.find("r_frame_rate=25/1"), std::string::npos) << info;
    EXPECT_NE(info.find("nb_read_frames=50"), std::string::npos) << info;
    std::string keys = run("ffprobe -v error -select_streams v:0 -show_entries frame=key_frame "
                           "-of csv=p=0 '" + path + "' | tr '\\n' ' '");
    std::string want;
    for (int i = 0; i < 50; i++) want += (i % 25 == 0) ? "1 " : "0 ";
    EXPECT_EQ(keys, want);
    unlink(path.c_str());
}

// What the encoder refuses: unknown keys, bad settings, frames it cannot
// read. A refused configuration leaves a running encoder as it was.
TEST(MppEncoder, Refusals) {
    MppEncCfg cfg = nullptr;
    ASSERT_EQ(mpp_enc_cfg_init(&cfg), MPP_OK);
    EXPECT_EQ(mpp_enc_cfg_set_s32(cfg, "rc:no_such_key", 1), MPP_NOK);

    MppCtx ctx = nullptr;
    MppApi* mpi = nullptr;
    ASSERT_EQ(mpp_create(&ctx, &mpi), MPP_OK);
    ASSERT_EQ(mpp_init(ctx, MPP_CTX_ENC, MPP_VIDEO_CodingAVC), MPP_OK);
    MppFrame f = nullptr;
    mpp_frame_init(&f);
    EXPECT_NE(mpi->encode_put_frame(ctx, f), MPP_OK) << "not configured";
    const struct {
        const char* key;
        int value;
    } bad[] = {{"prep:width", 321}, {"prep:hor_stride", 100}, {"prep:format", 4},
               {"rc:bps_target", 0}, {"h264:profile", 88}, {"h264:level", 43}};
    for (auto& b : bad) {
        SCOPED_TRACE(b.key);
        MppEncCfg c = nullptr;
        mpp_enc_cfg_init(&c);
        mpp_enc_cfg_set_s32(c, "prep:width", 320);
        mpp_enc_cfg_set_s32(c, "prep:height", 240);
        mpp_enc_cfg_set_s32(c, "rc:bps_target", 500000);
        mpp_enc_cfg_set_s32(c, b.key, b.value);
        EXPECT_NE(mpi->control(ctx, MPP_ENC_SET_CFG, c), MPP_OK);
        mpp_enc_cfg_deinit(c);
    }
    MppEncCfg applied = nullptr;
    EXPECT_EQ(mpp_standin_enc_get_applied_cfg(ctx, &applied), MPP_ERR_STATE);

    mpp_enc_cfg_set_s32(cfg, "prep:width", 320);
    mpp_enc_cfg_set_s32(cfg, "prep:height", 240);
    mpp_enc_cfg_set_s32(cfg, "prep:ver_stride", 256);
    mpp_enc_cfg_set_s32(cfg, "rc:bps_target", 6000000);
    ASSERT_EQ(mpi->control(ctx, MPP_ENC_SET_CFG, cfg), MPP_OK);
    ASSERT_EQ(mpp_standin_enc_get_applied_cfg(ctx, &applied), MPP_OK);
    RK_S32 v = 0;
    mpp_enc_cfg_get_s32(applied, "rc:bps_max", &v);
    EXPECT_EQ(v, 6375000);
    mpp_enc_cfg_get_s32(applied, "prep:hor_stride", &v);
    EXPECT_EQ(v, 320);

    MppBuffer small = nullptr;
    ASSERT_EQ(mpp_buffer_get(nullptr, &small, 320 * 240), MPP_OK);
    mpp_frame_set_width(f, 320);
    mpp_frame_set_height(f, 240);
    mpp_frame_set_hor_stride(f, 320);
    mpp_frame_set_ver_stride(f, 256);
    mpp_frame_set_buffer(f, small);
    EXPECT_EQ(mpi->encode_put_frame(ctx, f), MPP_ERR_VALUE) << "buffer too small";
    mpp_frame_set_width(f, 640);
    EXPECT_EQ(mpi->encode_put_frame(ctx, f), MPP_ERR_VALUE) << "size differs from the encoder's";
    mpp_frame_deinit(&f);
    mpp_buffer_put(small);
    mpp_enc_cfg_deinit(cfg);
    mpp_destroy(ctx);
}

// IDR requests come from the switching thread while the feed encodes: every
// frame still gives one well-formed packet, and a request is honoured.
TEST(MppEncoder, IdrRequestsFromAnotherThread) {
    EncSetup s;
    s.gop = 1000;
    Encoder e(s);
    ASSERT_TRUE(e.ok());
    // The taker counts the requests the encoder has taken (the control call
    // returned). Each picture is put only after one more was counted, so the
    // test waits, bounded, for the taker instead of guessing how often a
    // loaded machine lets it run; a request is honoured by the first picture
    // put after it, so IDRs keep coming.
    std::atomic<bool> done{false};
    std::atomic<int> taken{0};
    std::thread taker([&] {
        while (!done.load()) {
            e.requestIdr();
            taken.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    ASSERT_TRUE(is_idr(e.encode(0)));
    int idrs = 0;
    for (int frame = 1, seen = taken.load(); idrs < 3 && frame < 200; frame++) {
        while (taken.load() == seen && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (taken.load() == seen) break;
        seen = taken.load();
        Bytes p = e.encode(frame);
        ASSERT_TRUE(all_long_start_codes(p));
        idrs += is_idr(p) ? 1 : 0;
    }
    done = true;
    taker.join();
    EXPECT_EQ(idrs, 3) << "requests from the other thread were not honoured (or it got no turn in 60 s)";
}

namespace {
std::vector<int> thread_ids() {
    std::vector<int> ids;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ids.push_back(atoi(e->d_name));
        closedir(d);
    }
    return ids;
}
}  // namespace

// The engine opens encoders from threads pinned to one CPU. The encoder's
// threads must not inherit that: they may run on every CPU, and the opening
// thread keeps its own pinning.
TEST(MppEncoder, OpenedFromAPinnedThreadEncodesOnEveryCpu) {
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    if (cpus < 2) GTEST_SKIP() << "one CPU: nothing to spread over";
    std::vector<int> before = thread_ids();
    std::vector<int> encoderThreads;
    int openerCpus = 0;
    bool encoded = false;
    std::thread opener([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(0, &one);
        ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
        EncSetup s;
        s.width = 640, s.height = 480;
        Encoder e(s);
        ASSERT_TRUE(e.ok());
        encoded = !e.encode(0).empty();
        cpu_set_t now;
        pthread_getaffinity_np(pthread_self(), sizeof now, &now);
        openerCpus = CPU_COUNT(&now);
        int self = (int)gettid();
        for (int id : thread_ids())
            if (id != self && std::find(before.begin(), before.end(), id) == before.end()) encoderThreads.push_back(id);
        for (int id : encoderThreads) {
            cpu_set_t set;
            CPU_ZERO(&set);
            ASSERT_EQ(sched_getaffinity(id, sizeof set, &set), 0);
            EXPECT_EQ(CPU_COUNT(&set), (int)std::min<long>(cpus, CPU_SETSIZE)) << "thread " << id;
        }
    });
    opener.join();
    EXPECT_TRUE(encoded);
    EXPECT_EQ(openerCpus, 1) << "the opening thread is pinned again";
    EXPECT_FALSE(encoderThreads.empty()) << "libx264 runs with one thread";
}
