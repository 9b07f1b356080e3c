// H.264 decoder stand-in: split mode with arbitrary cuts, the info-change
// hand-shake, a size change mid-stream, error marks on damaged pictures,
// refusal when the output is full, and the query, reset and empty paths.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "MppClip.h"
#include "annexb.h"
#include "mpp_standin.h"

using namespace mppclip;

namespace {

EncSetup small(int w, int h, int gop = 30) {
    EncSetup s;
    s.width = w, s.height = h, s.gop = gop, s.bps = 1500000;
    return s;
}

std::vector<int> numbers(const std::vector<Picture>& pics) {
    std::vector<int> n;
    for (const Picture& p : pics) n.push_back(p.number());
    return n;
}

std::vector<int> range(int first, int count) {
    std::vector<int> r;
    for (int i = 0; i < count; i++) r.push_back(first + i);
    return r;
}

// Takes one frame; the caller releases it.
MppFrame get(MppApi* mpi, MppCtx ctx) {
    MppFrame f = nullptr;
    EXPECT_EQ(mpi->decode_get_frame(ctx, &f), MPP_OK);
    return f;
}

MPP_RET put(MppApi* mpi, MppCtx ctx, MppPacket pkt, const Bytes& b) {
    mpp_packet_set_data(pkt, (void*)b.data());
    mpp_packet_set_size(pkt, b.size());
    mpp_packet_set_pos(pkt, (void*)b.data());
    mpp_packet_set_length(pkt, b.size());
    return mpi->decode_put_packet(ctx, pkt);
}

} // namespace

// Packets cut anywhere decode to every picture in order. The parser knows a
// picture is complete only when the next one starts, so the last one comes
// with end of stream.
TEST(MppDecoder, SplitModeArbitraryCuts) {
    const int frames = 24;
    Bytes stream = join(make_clip(small(200, 150, 10), frames));
    const std::vector<std::vector<size_t>> cuts = {
        {}, {1}, {7}, {997}, {3, 5000, 11, 64, 1, 2, 200},
    };
    for (const auto& c : cuts) {
        SCOPED_TRACE(c.empty() ? 0 : c[0]);
        Decoder d(true);
        ASSERT_TRUE(d.ok());
        ASSERT_TRUE(d.feed(stream, c, false));
        EXPECT_EQ(numbers(d.pictures), range(0, frames - 1));
        ASSERT_TRUE(d.put(nullptr, 0, true));
        EXPECT_EQ(numbers(d.pictures), range(0, frames));
        EXPECT_TRUE(d.sawEos);
        ASSERT_EQ(d.infoChanges.size(), 1u);
        const InfoChange& ic = d.infoChanges[0];
        EXPECT_EQ(ic.width, 200);
        EXPECT_EQ(ic.height, 150);
        EXPECT_EQ(ic.horStride, 208);
        EXPECT_EQ(ic.verStride, 160);
        EXPECT_EQ(ic.bufSize, 208u * 160 * 3 / 2);
        for (const Picture& p : d.pictures) {
            EXPECT_EQ(p.errinfo, 0u);
            EXPECT_EQ(p.horStride, 208);
            EXPECT_EQ(p.verStride, 160);
            EXPECT_LT(mean_diff(p.nv12.data(), 200, 150, 208, 160, p.number()), 4.0);
        }
    }
}

// The first picture is announced; nothing else comes out until the
// announcement is confirmed, and packets are refused once the output holds
// its depth. After confirmation pictures come in buffers of the given group,
// which go back to it when the frame is released.
TEST(MppDecoder, InfoChangeHandshakeAndFullOutput) {
    mpp_env_set_u32("mpp_dec_output_depth", 3);
    std::vector<Bytes> clip = make_clip(small(320, 240), 8);
    MppCtx ctx = nullptr;
    MppApi* mpi = nullptr;
    ASSERT_EQ(mpp_create(&ctx, &mpi), MPP_OK);
    ASSERT_EQ(mpp_init(ctx, MPP_CTX_DEC, MPP_VIDEO_CodingAVC), MPP_OK); // frame-aligned packets
    mpp_env_set_u32("mpp_dec_output_depth", 4);
    MppPacket pkt = nullptr;
    mpp_packet_init(&pkt, nullptr, 0);

    EXPECT_EQ(get(mpi, ctx), nullptr) << "nothing decoded yet";
    ASSERT_EQ(put(mpi, ctx, pkt, clip[0]), MPP_OK);
    EXPECT_EQ(mpp_packet_get_length(pkt), 0u) << "consumed";
    MppFrame f = get(mpi, ctx);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(mpp_frame_get_info_change(f), 1u);
    EXPECT_EQ(mpp_frame_get_width(f), 320u);
    EXPECT_EQ(mpp_frame_get_height(f), 240u);
    EXPECT_EQ(mpp_frame_get_buffer(f), nullptr);
    size_t bufSize = mpp_frame_get_buf_size(f);
    EXPECT_EQ(bufSize, 320u * 240 * 3 / 2);
    mpp_frame_deinit(&f);

    EXPECT_EQ(get(mpi, ctx), nullptr) << "waits for the confirmation";
    ASSERT_EQ(put(mpi, ctx, pkt, clip[1]), MPP_OK);
    ASSERT_EQ(put(mpi, ctx, pkt, clip[2]), MPP_OK);
    EXPECT_EQ(put(mpi, ctx, pkt, clip[3]), MPP_ERR_BUFFER_FULL);
    EXPECT_EQ(mpp_packet_get_length(pkt), clip[3].size()) << "a refused packet is not consumed";

    MppBufferGroup group = nullptr;
    ASSERT_EQ(mpp_buffer_group_get(&group, MPP_BUFFER_TYPE_DRM, MPP_BUFFER_INTERNAL, "t", "t"), MPP_OK);
    ASSERT_EQ(mpi->control(ctx, MPP_DEC_SET_EXT_BUF_GROUP, group), MPP_OK);
    ASSERT_EQ(mpp_buffer_group_limit_config(group, bufSize, 2), MPP_OK);
    ASSERT_EQ(mpi->control(ctx, MPP_DEC_SET_INFO_CHANGE_READY, nullptr), MPP_OK);

    MppFrame a = get(mpi, ctx), b = get(mpi, ctx);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(mpp_frame_get_info_change(a), 0u);
    EXPECT_EQ(mpp_frame_get_fmt(a), MPP_FMT_YUV420SP);
    EXPECT_EQ(mpp_buffer_group_usage(group), 2 * bufSize);
    EXPECT_EQ(get(mpi, ctx), nullptr) << "both buffers of the group are held";
    EXPECT_EQ(read_number((const uint8_t*)mpp_buffer_get_ptr(mpp_frame_get_buffer(a)), 320, 320), 0);
    mpp_frame_deinit(&a);
    MppFrame c = get(mpi, ctx);
    ASSERT_NE(c, nullptr) << "a released buffer is used again";
    EXPECT_EQ(read_number((const uint8_t*)mpp_buffer_get_ptr(mpp_frame_get_buffer(c)), 320, 320), 2);
    mpp_frame_deinit(&b);
    mpp_frame_deinit(&c);
    EXPECT_EQ(mpp_buffer_group_usage(group), 0u);
    EXPECT_EQ(put(mpi, ctx, pkt, clip[3]), MPP_OK) << "room again";

    // The group may be given back before the decoder and its frames.
    MppFrame d = get(mpi, ctx);
    ASSERT_NE(d, nullptr);
    mpp_buffer_group_put(group);
    mpp_packet_deinit(&pkt);
    mpp_destroy(ctx);
    EXPECT_EQ(read_number((const uint8_t*)mpp_buffer_get_ptr(mpp_frame_get_buffer(d)), 320, 320), 3);
    mpp_frame_deinit(&d);
}

// A stream whose size changes goes through a second announcement; the
// pictures after it have the new size and strides.
TEST(MppDecoder, SizeChangeMidStream) {
    Bytes stream = join(make_clip(small(200, 150, 6), 10));
    Bytes second = join(make_clip(small(320, 176, 6), 10, 10));
    stream.insert(stream.end(), second.begin(), second.end());
    Decoder d(true);
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(d.feed(stream, {777, 13, 4096}, true));
    ASSERT_EQ(d.infoChanges.size(), 2u);
    EXPECT_EQ(d.infoChanges[1].width, 320);
    EXPECT_EQ(d.infoChanges[1].height, 176);
    EXPECT_EQ(d.infoChanges[1].verStride, 176);
    EXPECT_EQ(numbers(d.pictures), range(0, 20));
    for (size_t i = 0; i < d.pictures.size(); i++) {
        SCOPED_TRACE(i);
        const Picture& p = d.pictures[i];
        EXPECT_EQ(p.width, i < 10 ? 200 : 320);
        EXPECT_EQ(p.horStride, i < 10 ? 208 : 320);
        EXPECT_LT(mean_diff(p.nv12.data(), p.width, p.height, p.horStride, p.verStride, (int)i), 4.0);
    }
}

// A damaged picture comes out marked; the pictures after the next IDR are
// clean again.
TEST(MppDecoder, DamagedPictureIsMarked) {
    std::vector<Bytes> clip = make_clip(small(320, 240, 8), 12);
    Bytes& victim = clip[3];
    // Overwrite the middle of the first slice's data, leaving its header.
    auto nals = mpp_standin::split_annexb(victim.data(), victim.size());
    ASSERT_FALSE(nals.empty());
    size_t at = (size_t)(nals[0].data - victim.data()) + nals[0].size / 3;
    for (size_t i = at; i < at + 40 && i < victim.size(); i++) victim[i] = (uint8_t)(i * 37 + 1);
    Decoder d(false);
    ASSERT_TRUE(d.ok());
    for (const Bytes& b : clip) ASSERT_TRUE(d.put(b.data(), b.size(), false));
    ASSERT_TRUE(d.put(nullptr, 0, true));
    std::vector<uint32_t> err;
    for (const Picture& p : d.pictures) err.push_back(p.errinfo);
    ASSERT_EQ(d.pictures.size(), 12u);
    for (int i = 0; i < 3; i++) EXPECT_EQ(err[i], 0u) << i;
    EXPECT_NE(err[3], 0u);
    for (int i = 8; i < 12; i++) EXPECT_EQ(err[i], 0u) << i;
}

// Query counters, reset dropping what is queued, an injected time-out.
TEST(MppDecoder, QueryResetAndTimeout) {
    std::vector<Bytes> clip = make_clip(small(200, 150, 4), 6);
    Decoder d(false);
    ASSERT_TRUE(d.ok());
    for (int i = 0; i < 3; i++) ASSERT_TRUE(d.put(clip[i].data(), clip[i].size(), false));
    MppDecQueryCfg q{};
    q.query_flag = 127;
    ASSERT_EQ(d.mpi()->control(d.ctx(), MPP_DEC_QUERY, &q), MPP_OK);
    EXPECT_EQ(q.in_pkt_cnt, 3u);
    EXPECT_EQ(q.dec_frm_cnt, 3u);
    EXPECT_EQ(q.out_frm_cnt, 3u);

    // Queued but not taken, then reset: gone. Decoding resumes at an IDR.
    MppPacket pkt = nullptr;
    mpp_packet_init(&pkt, nullptr, 0);
    ASSERT_EQ(put(d.mpi(), d.ctx(), pkt, clip[3]), MPP_OK);
    ASSERT_EQ(d.mpi()->reset(d.ctx()), MPP_OK);
    MppFrame none = get(d.mpi(), d.ctx());
    EXPECT_EQ(none, nullptr);
    ASSERT_EQ(put(d.mpi(), d.ctx(), pkt, clip[4]), MPP_OK);
    MppFrame f = get(d.mpi(), d.ctx());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(mpp_frame_get_info_change(f), 0u) << "same size: no new announcement";
    mpp_frame_deinit(&f);

    ASSERT_EQ(mpp_standin_dec_inject_get_result(d.ctx(), 2, MPP_ERR_TIMEOUT), MPP_OK);
    ASSERT_EQ(put(d.mpi(), d.ctx(), pkt, clip[5]), MPP_OK);
    EXPECT_EQ(d.mpi()->decode_get_frame(d.ctx(), &f), MPP_ERR_TIMEOUT);
    EXPECT_EQ(d.mpi()->decode_get_frame(d.ctx(), &f), MPP_ERR_TIMEOUT);
    f = get(d.mpi(), d.ctx());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(read_number((const uint8_t*)mpp_buffer_get_ptr(mpp_frame_get_buffer(f)), 208, 200), 5);
    mpp_frame_deinit(&f);
    mpp_packet_deinit(&pkt);

    // Wrong kind of context and a control the decoder does not know.
    EXPECT_EQ(d.mpi()->control(d.ctx(), MPP_ENC_SET_IDR_FRAME, nullptr), MPP_NOK);
    EXPECT_EQ(d.mpi()->encode_put_frame(d.ctx(), nullptr), MPP_ERR_NULL_PTR);
}

// The router may release frames on a thread of its own while the feeding
// thread goes on decoding into the same buffer group. Here the router holds
// every frame until the decoder has refused a packet (all buffers held, the
// output full): the feeding thread must keep taking frames while it waits.
TEST(MppDecoder, FramesReleasedOnAnotherThread) {
    const int pictures = 39;
    std::vector<Bytes> clip = make_clip(small(200, 150, 10), pictures + 1);
    Decoder d(false);
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(d.put(clip[0].data(), clip[0].size(), false)); // announcement answered
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto in_time = [&] { return std::chrono::steady_clock::now() < deadline; };
    std::mutex lock;
    std::deque<MppFrame> handed;
    std::atomic<bool> done{false}, refused{false};
    std::atomic<int> released{0};
    std::thread router([&] {
        while (!refused.load() && !done.load() && in_time())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (;;) {
            MppFrame f = nullptr;
            {
                std::lock_guard<std::mutex> l(lock);
                if (!handed.empty()) {
                    f = handed.front();
                    handed.pop_front();
                }
            }
            if (f) {
                EXPECT_GE(read_number((const uint8_t*)mpp_buffer_get_ptr(mpp_frame_get_buffer(f)), 208, 200), 1);
                mpp_frame_deinit(&f);
                released++;
            } else if (done.load()) {
                return;
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    });
    int taken = 0;
    auto take_ready = [&] {
        for (;;) {
            MppFrame f = nullptr;
            d.mpi()->decode_get_frame(d.ctx(), &f);
            if (!f) return;
            taken++;
            std::lock_guard<std::mutex> l(lock);
            handed.push_back(f);
        }
    };
    MppPacket pkt = nullptr;
    mpp_packet_init(&pkt, nullptr, 0);
    bool fed = true;
    for (size_t i = 1; i < clip.size() && fed; i++) {
        while (put(d.mpi(), d.ctx(), pkt, clip[i]) != MPP_OK) {
            refused = true;
            take_ready();
            if (!in_time()) {
                fed = false;
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        take_ready();
    }
    while (fed && taken < pictures && in_time()) {
        take_ready();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    done = true;
    router.join();
    mpp_packet_deinit(&pkt);
    EXPECT_TRUE(fed) << "a packet stayed refused";
    EXPECT_TRUE(refused.load()) << "the decoder never ran out of buffers: the test shows nothing";
    EXPECT_EQ(taken, pictures);
    EXPECT_EQ(released.load(), pictures);
    EXPECT_EQ(mpp_buffer_group_usage(d.group()), 0u);
}
