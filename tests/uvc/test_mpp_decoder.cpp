// The engine's side of the hardware decoder: creation and its failures,
// decode_simple over arbitrary cuts of the byte stream, pictures equal to
// libavcodec's own decode, a size change through the info-change path,
// damaged pictures counted but not routed, the output wait, a decoder that
// keeps refusing, closing, and the router's refusals.
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "FrameQueue.h"
#include "FrameRouter.h"
#include "Globals.h"
#include "InputsTestSupport.h"
#include "MediaState.h"
#include "MonotonicClock.h"
#include "MppClip.h"
#include "MppDecoder.h"
#include "UvcTestSupport.h"
#include "annexb.h"
#include "mpp_standin.h"

using namespace inputs_test;
using mppclip::Bytes;
using uvc_test::StderrCapture;

namespace {

mppclip::EncSetup setup(int w, int h, int gop = 30) {
    mppclip::EncSetup s;
    s.width = w, s.height = h, s.gop = gop, s.bps = 1500000;
    return s;
}

struct Nv12 {
    uint32_t w, h;
    Bytes data;  // w x h luma, then interleaved chroma, no padding
};

// libavcodec's own decode of the byte stream, as NV12.
std::vector<Nv12> reference_decode(const Bytes& stream) {
    std::vector<Nv12> out;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->thread_count = 1;
    avcodec_open2(c, codec, nullptr);
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    auto take = [&] {
        while (avcodec_receive_frame(c, f) == 0) {
            Nv12 p{(uint32_t)f->width, (uint32_t)f->height, {}};
            for (int y = 0; y < f->height; ++y)
                p.data.insert(p.data.end(), f->data[0] + y * f->linesize[0], f->data[0] + y * f->linesize[0] + f->width);
            for (int y = 0; y < f->height / 2; ++y)
                for (int x = 0; x < f->width / 2; ++x) {
                    p.data.push_back(f->data[1][y * f->linesize[1] + x]);
                    p.data.push_back(f->data[2][y * f->linesize[2] + x]);
                }
            out.push_back(std::move(p));
            av_frame_unref(f);
        }
    };
    const uint8_t* d = stream.data();
    int left = (int)stream.size();
    while (left > 0) {
        uint8_t* o = nullptr;
        int osize = 0;
        int used = av_parser_parse2(parser, c, &o, &osize, d, left, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        d += used;
        left -= used;
        if (osize) {
            pkt->data = o;
            pkt->size = osize;
            avcodec_send_packet(c, pkt);
            take();
        }
    }
    uint8_t* o = nullptr;
    int osize = 0;
    av_parser_parse2(parser, c, &o, &osize, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    if (osize) {
        pkt->data = o;
        pkt->size = osize;
        avcodec_send_packet(c, pkt);
    }
    avcodec_send_packet(c, nullptr);
    take();
    av_frame_free(&f);
    av_packet_free(&pkt);
    av_parser_close(parser);
    avcodec_free_context(&c);
    return out;
}

// A clock 20 ms later at every reading, so the PVW limit lets every picture by.
std::atomic<int64_t> g_tickUs{1000000};
int64_t ticking_clock() { return g_tickUs.fetch_add(20000); }

// Slot 1 as the PVW input in PVW mode: every routed picture is copied at its
// own size into frameQueue.
class MppDecode : public ::testing::Test {
protected:
    void SetUp() override {
        reset_engine_state();
        router_clock = ticking_clock;
        info = &cmdInfo.devInfos[1];
        info->index = 1;
        info->noDisplay = 0;
        strcpy(info->device, "/dev/video20");
        takeDev.mainChIndex = 0;
        takeDev.pvwChIndex = 1;
        ms.reset(new MediaState("/dev/video20", info, INPUT_DEVICE_UVC));
    }
    void TearDown() override {
        ms.reset();
        reset_engine_state();
    }
    // Feeds the stream cut into pieces of the given sizes (cycling), taking
    // what reaches frameQueue after each piece.
    void feed(const Bytes& stream, std::vector<size_t> cuts) {
        size_t off = 0, i = 0;
        while (off < stream.size()) {
            size_t n = std::min(cuts[i++ % cuts.size()], stream.size() - off);
            decode_simple(ms->mppDec, stream.data() + off, (uint32_t)n, ms->mppDec);
            off += n;
            take();
        }
    }
    void take() {
        FrameQueue& q = ms->videoState->frameQueue;
        while (q.getUserFlag(0) || q.getUserFlag(1) || q.getUserFlag(2)) {
            char* buf = nullptr;
            uint32_t w = 0, h = 0;
            if (q.deQueue(&buf, &w, &h, WAKE_QUIT) != 1) break;
            routed.push_back(Nv12{w, h, Bytes(buf, buf + (size_t)w * h * 3 / 2)});
            q.release(&buf);
        }
    }
    devInfo* info = nullptr;
    std::unique_ptr<MediaState> ms;
    std::vector<Nv12> routed;
};

// Cut anywhere (never on a picture boundary), every picture but the last
// (which waits for the next one to start) reaches the queue, equal to
// libavcodec's own decode; the decoder announced the size once.
TEST_F(MppDecode, ArbitraryCutsDecodeLikeLibavcodec) {
    Bytes stream = mppclip::join(mppclip::make_clip(setup(320, 240), 12));
    ASSERT_FALSE(stream.empty());
    std::vector<Nv12> ref = reference_decode(stream);
    ASSERT_EQ(ref.size(), 12u);
    StderrCapture err;
    ASSERT_EQ(init_mpp_dec(ms.get(), 7, 320, 240), 0);
    feed(stream, {1000, 7, 333, 4096, 1});
    ASSERT_EQ(routed.size(), 11u);
    for (size_t i = 0; i < routed.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(routed[i].w, 320u);
        EXPECT_EQ(routed[i].h, 240u);
        EXPECT_TRUE(routed[i].data == ref[i].data) << "differs from libavcodec's picture";
        EXPECT_EQ(mppclip::read_number(routed[i].data.data(), 320, 320), (int)i);
    }
    EXPECT_EQ(ms->mppDec->frame_count, 11u);
    close_mpp_dec(ms.get());
    std::string log = err.text();
    EXPECT_NE(log.find("mpi_dec start"), std::string::npos) << log;
    EXPECT_NE(log.find("mpi_dec_test decoder test start w 320 h 240 type 7"), std::string::npos);
    EXPECT_EQ(uvc_test::count_of(log, "decode_get_frame get info changed found"), 1u);
    EXPECT_NE(log.find("decoder require buffer w:h [320:240] stride [320:240] buf_size 115200"), std::string::npos);
    EXPECT_NE(log.find(" pkt output 11 frm decode 11 frames"), std::string::npos) << log;
    EXPECT_FALSE(ms->mppDec->created);
}

// A stream that changes size: a second announcement, the buffer group is
// reconfigured, and the routed pictures change size with the right strides.
TEST_F(MppDecode, SizeChangeGoesThroughInfoChange) {
    Bytes a = mppclip::join(mppclip::make_clip(setup(320, 240), 6));
    Bytes b = mppclip::join(mppclip::make_clip(setup(200, 150), 6, 6));
    Bytes stream = a;
    stream.insert(stream.end(), b.begin(), b.end());
    std::vector<Nv12> ref = reference_decode(stream);
    ASSERT_EQ(ref.size(), 12u);
    StderrCapture err;
    ASSERT_EQ(init_mpp_dec(ms.get(), 7, 320, 240), 0);
    feed(stream, {500});
    ASSERT_EQ(routed.size(), 11u);
    for (size_t i = 0; i < routed.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(routed[i].w, i < 6 ? 320u : 200u);
        EXPECT_TRUE(routed[i].data == ref[i].data);
    }
    std::string log = err.text();
    EXPECT_EQ(uvc_test::count_of(log, "decode_get_frame get info changed found"), 2u) << log;
    // 200x150 is decoded into 208x160 buffers (16-aligned strides).
    EXPECT_NE(log.find("decoder require buffer w:h [200:150] stride [208:160]"), std::string::npos) << log;
    EXPECT_EQ(log.find("failed"), std::string::npos) << log;
}

// A damaged picture is counted but not routed; decoding goes on.
TEST_F(MppDecode, DamagedPictureIsCountedNotRouted) {
    std::vector<Bytes> clip = mppclip::make_clip(setup(320, 240, 8), 10);
    auto nals = mpp_standin::split_annexb(clip[3].data(), clip[3].size());
    ASSERT_FALSE(nals.empty());
    size_t at = (size_t)(nals[0].data - clip[3].data()) + nals[0].size / 3;
    for (size_t i = at; i < at + 40 && i < clip[3].size(); ++i) clip[3][i] = (uint8_t)(i * 37 + 1);
    ASSERT_EQ(init_mpp_dec(ms.get(), 7, 320, 240), 0);
    for (const Bytes& p : clip) feed(p, {p.size()});
    uint32_t errors = ms->mppDec->error_count;
    EXPECT_GE(errors, 1u);
    EXPECT_EQ(ms->mppDec->frame_count, 9u);
    EXPECT_EQ(routed.size(), 9u - errors);
    std::vector<int> numbers;
    for (const Nv12& p : routed) numbers.push_back(mppclip::read_number(p.data.data(), 320, 320));
    EXPECT_EQ(std::count(numbers.begin(), numbers.end(), 3), 0) << "the damaged picture was routed";
    EXPECT_EQ(numbers.back(), 8);
}

// No context, no bytes, or a context whose creation failed: nothing happens.
TEST_F(MppDecode, EmptyCallsAndFailedCreation) {
    Bytes p = mppclip::make_clip(setup(320, 240), 1)[0];
    EXPECT_EQ(decode_simple(nullptr, p.data(), (uint32_t)p.size(), nullptr), 0);
    ASSERT_EQ(init_mpp_dec(ms.get(), 7, 320, 240), 0);
    EXPECT_EQ(decode_simple(ms->mppDec, p.data(), 0, ms->mppDec), 0);
    MppDecQueryCfg q{};
    q.query_flag = 1;
    ASSERT_EQ(ms->mppDec->mpi->control(ms->mppDec->ctx, MPP_DEC_QUERY, &q), MPP_OK);
    EXPECT_EQ(q.in_pkt_cnt, 0u) << "a size of 0 reached the decoder";

    close_mpp_dec(ms.get());
    StderrCapture err;
    // MJPEG is not decoded here; an unknown type is refused before anything.
    for (int type : {8, 99}) {
        EXPECT_NE(init_mpp_dec(ms.get(), type, 320, 240), 0);
        EXPECT_FALSE(ms->mppDec->created);
        EXPECT_EQ(ms->mppDec->ctx, nullptr);
        EXPECT_EQ(decode_simple(ms->mppDec, p.data(), (uint32_t)p.size(), ms->mppDec), 0);
    }
    EXPECT_NE(err.text().find("coding type 99 not supported"), std::string::npos) << err.text();
    close_mpp_dec(ms.get());
    EXPECT_EQ(err.text().find("input "), std::string::npos) << "closed a decoder that was never made";
}

// The output wait: time-outs are retried 5 times 2 ms apart, then logged once.
TEST_F(MppDecode, OutputTimeoutRetriedFiveTimes) {
    std::vector<Bytes> clip = mppclip::make_clip(setup(320, 240), 3);
    ASSERT_EQ(init_mpp_dec(ms.get(), 7, 320, 240), 0);
    feed(clip[0], {clip[0].size()});
    StderrCapture err;
    ASSERT_EQ(mpp_standin_dec_inject_get_result(ms->mppDec->ctx, 6, MPP_ERR_TIMEOUT), MPP_OK);
    feed(clip[1], {clip[1].size()});
    EXPECT_EQ(uvc_test::count_of(err.text(), "decode_get_frame failed too much time"), 1u) << err.text();
    EXPECT_EQ(routed.size(), 0u) << "the wait ended the taking";
    ASSERT_EQ(mpp_standin_dec_inject_get_result(ms->mppDec->ctx, 5, MPP_ERR_TIMEOUT), MPP_OK);
    feed(clip[2], {clip[2].size()});
    EXPECT_EQ(uvc_test::count_of(err.text(), "too much time"), 1u) << "five time-outs are within the wait";
    EXPECT_EQ(routed.size(), 2u);
}

// A decoder that keeps refusing a packet holds the decode thread for about a
// second, then the packet is dropped with a log line.
TEST_F(MppDecode, RefusedPacketIsDroppedAfterABound) {
    mpp_env_set_u32("mpp_dec_output_depth", 1);
    std::vector<Bytes> clip = mppclip::make_clip(setup(320, 240), 3);
    ASSERT_EQ(init_mpp_dec(ms.get(), 7, 320, 240), 0);
    mpp_env_set_u32("mpp_dec_output_depth", 4);
    feed(clip[0], {clip[0].size()});
    // Frames can no longer be taken, so the output stays full.
    ASSERT_EQ(mpp_standin_dec_inject_get_result(ms->mppDec->ctx, 100000, MPP_NOK), MPP_OK);
    feed(clip[1], {clip[1].size()});
    StderrCapture err;
    int64_t t0 = monotonic_ms();
    feed(clip[2], {clip[2].size()});
    int64_t ms_ = monotonic_ms() - t0;
    EXPECT_GE(ms_, MPP_DEC_PUT_GIVE_UP_MS);
    EXPECT_LT(ms_, 10 * MPP_DEC_PUT_GIVE_UP_MS);
    EXPECT_EQ(ms->mppDec->dropped_packets, 1u);
    EXPECT_NE(err.text().find("dropped"), std::string::npos) << err.text();
}

// The router refuses what it cannot convert.
TEST_F(MppDecode, RouterRefusesOtherFormatsAndFramesWithoutBuffer) {
    ASSERT_EQ(init_mpp_dec(ms.get(), 7, 320, 240), 0);
    MppFrame f = nullptr;
    ASSERT_EQ(mpp_frame_init(&f), MPP_OK);
    mpp_frame_set_width(f, 320);
    mpp_frame_set_height(f, 240);
    mpp_frame_set_hor_stride(f, 320);
    mpp_frame_set_ver_stride(f, 240);
    mpp_frame_set_fmt(f, MPP_FMT_YUV422_YUYV);
    StderrCapture err;
    LogCapture log;
    dump_mpp_frame_to_queue(ms->mppDec, f);
    EXPECT_NE(err.text().find("mpi_dec_test: not supported format 8"), std::string::npos) << err.text();
    mpp_frame_set_fmt(f, MPP_FMT_YUV420SP);
    dump_mpp_frame_to_queue(ms->mppDec, f);
    EXPECT_NE(log.text().find("mpp dec frame get buffer faild"), std::string::npos);
    // A buffer smaller than the strides say.
    MppBuffer small = nullptr;
    ASSERT_EQ(mpp_buffer_get(nullptr, &small, 1000), MPP_OK);
    mpp_frame_set_buffer(f, small);
    mpp_buffer_put(small);
    dump_mpp_frame_to_queue(ms->mppDec, f);
    mpp_frame_deinit(&f);
    take();
    EXPECT_TRUE(routed.empty());
}

}  // namespace
