// Test kit for the H.264 codec stand-in (link the test with LIBS mpp):
// a numbered test picture, an encoder that makes clips of it, and a decoder
// driver that answers info changes the way the engine does.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "mpp.h"

namespace mppclip {

using Bytes = std::vector<uint8_t>;

// Picture n: a top band of 8 blocks that spell n in binary (dark 0, light 1)
// over a gradient that moves with n.
constexpr int kBandHeight = 16;

// Block 0, at the left, holds the lowest bit: n = 5 lights blocks 0 and 2, and with w = 320 column
// 100 falls in block 100 * 8 / 320 = 2. Only the low 8 bits of n fit, so 256 spells 0 in the band.
inline uint8_t pattern_y(int x, int y, int w, int n) {
    if (y < kBandHeight) return ((n >> (x * 8 / w)) & 1) ? 216 : 40;
    return (uint8_t)(48 + ((x + 2 * y + 3 * n) % 160));
}
inline uint8_t pattern_u(int cx, int cy, int n) { return (uint8_t)(96 + (cx + n) % 64); }
inline uint8_t pattern_v(int cx, int cy, int n) { return (uint8_t)(160 - (cy % 64)); }

// NV12 with strides hs (bytes per luma row) and vs (rows before chroma).
inline void draw_nv12(uint8_t* dst, int w, int h, int hs, int vs, int n) {
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) dst[(size_t)y * hs + x] = pattern_y(x, y, w, n);
    // Chroma starts after vs rows, not h: with hs = 1920, vs = 1088 and h = 1080 that is byte
    // 2088960. Padding rows and columns keep what they held.
    uint8_t* uv = dst + (size_t)hs * vs;
    for (int cy = 0; cy < h / 2; cy++)
        for (int cx = 0; cx < w / 2; cx++) {
            uv[(size_t)cy * hs + 2 * cx] = pattern_u(cx, cy, n);
            uv[(size_t)cy * hs + 2 * cx + 1] = pattern_v(cx, cy, n);
        }
}

// Packed YUYV with hs pixels per row; chroma of a pair from its row pair.
inline void draw_yuyv(uint8_t* dst, int w, int h, int hs, int n) {
    // Takes pixels in pairs, so w must be even. Using y / 2 gives two rows the same chroma, so the
    // picture matches the one draw_nv12() makes for the same n.
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x += 2) {
            uint8_t* p = dst + (size_t)y * hs * 2 + (size_t)x * 2;
            p[0] = pattern_y(x, y, w, n);
            p[1] = pattern_u(x / 2, y / 2, n);
            p[2] = pattern_y(x + 1, y, w, n);
            p[3] = pattern_v(x / 2, y / 2, n);
        }
}

// The number in the band of a decoded picture, -1 when unreadable.
inline int read_number(const uint8_t* y, int stride, int w) {
    int n = 0;
    for (int bit = 0; bit < 8; bit++) {
        // Leaves out 3 columns at each side of a block and 4 rows above and below, where
        // compression blurs the edges. For w = 320, block 1 is averaged over columns 43 to 76.
        // Blocks of 6 columns or fewer leave no sample and read as 0, so w must be well above 48.
        int x0 = bit * w / 8 + 3, x1 = (bit + 1) * w / 8 - 3;
        long sum = 0, cnt = 0;
        for (int yy = 4; yy < kBandHeight - 4; yy++)
            for (int x = x0; x < x1; x++) sum += y[(size_t)yy * stride + x], cnt++;
        long avg = cnt ? sum / cnt : 0;
        // Drawn values are 40 and 216; an average from 87 to 170 is too far from both and makes
        // the whole number unreadable.
        if (avg > 170) n |= 1 << bit;
        else if (avg > 86) return -1;
    }
    return n;
}

// Mean absolute difference of a decoded NV12 picture from picture n.
inline double mean_diff(const uint8_t* nv12, int w, int h, int hs, int vs, int n) {
    double sum = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) sum += std::abs(nv12[(size_t)y * hs + x] - pattern_y(x, y, w, n));
    const uint8_t* uv = nv12 + (size_t)hs * vs;
    for (int cy = 0; cy < h / 2; cy++)
        for (int cx = 0; cx < w / 2; cx++) {
            sum += std::abs(uv[(size_t)cy * hs + 2 * cx] - pattern_u(cx, cy, n));
            sum += std::abs(uv[(size_t)cy * hs + 2 * cx + 1] - pattern_v(cx, cy, n));
        }
    // Number of samples in NV12: 320 x 240 gives 76800 luma and 38400 chroma, so the sum is
    // divided by 115200.
    return sum / ((double)w * h * 3 / 2);
}

// What one Encoder is built from. fmt also picks the buffer size and the drawing function:
// anything but MPP_FMT_YUV420SP is handled as packed YUYV.
struct EncSetup {
    int width = 320, height = 240;
    int fps = 30, gop = 30, bps = 1000000;
    int profile = 77, level = 42;
    MppFrameFormat fmt = MPP_FMT_YUV420SP;
    int headerMode = MPP_ENC_HEADER_MODE_EACH_IDR;
};

inline uint32_t align16(uint32_t v) { return (v + 15) & ~15u; }
inline uint32_t align64(uint32_t v) { return (v + 63) & ~63u; }

// The encoder configured as the engine configures it.
class Encoder {
public:
    // The first step that fails returns with ok_ still false, and the destructor releases whatever
    // was obtained by then. Test ok() before encoding: mpi_ and buf_ may be null.
    explicit Encoder(const EncSetup& s) : s_(s) {
        hs_ = align16(s.width);
        vs_ = align16(s.height);
        // Both strides are rounded again to 64 for the size: 320 x 240 takes 320 x 256 x 3 / 2 =
        // 122880 bytes, or 163840 as YUYV.
        size_t frameSize = s.fmt == MPP_FMT_YUV420SP ? align64(hs_) * align64(vs_) * 3 / 2
                                                     : align64(hs_) * align64(vs_) * 2;
        if (mpp_buffer_get_with_tag(nullptr, &buf_, frameSize, "test", "Encoder") != MPP_OK) return;
        if (mpp_create(&ctx_, &mpi_) != MPP_OK) return;
        if (mpp_init(ctx_, MPP_CTX_ENC, MPP_VIDEO_CodingAVC) != MPP_OK) return;
        mpp_enc_cfg_init(&cfg_);
        // The rate limits lie a sixteenth either side of the target: bps = 1000000 gives a maximum
        // of 1062500 and a minimum of 937500. Dividing first keeps the intermediate product small.
        const std::pair<const char*, int> keys[] = {
            {"prep:width", s.width}, {"prep:height", s.height}, {"prep:hor_stride", (int)hs_},
            {"prep:ver_stride", (int)vs_}, {"prep:format", s.fmt}, {"prep:rotation", 0},
            {"rc:mode", 1}, {"rc:fps_in_flex", 0}, {"rc:fps_in_num", s.fps},
            {"rc:fps_in_denorm", 1}, {"rc:fps_out_flex", 0}, {"rc:fps_out_num", s.fps},
            {"rc:fps_out_denorm", 1}, {"rc:gop", s.gop}, {"rc:bps_target", s.bps},
            {"rc:bps_max", s.bps / 16 * 17}, {"rc:bps_min", s.bps / 16 * 15},
            {"rc:qp_init", 26}, {"rc:qp_max", 51}, {"rc:qp_min", 10}, {"rc:qp_ip", 4},
            {"codec:type", MPP_VIDEO_CodingAVC}, {"h264:profile", s.profile},
            {"h264:level", s.level}, {"h264:cabac_en", 1}, {"h264:cabac_idc", 0},
            {"h264:trans8x8", 1},
        };
        for (auto& k : keys)
            if (mpp_enc_cfg_set_s32(cfg_, k.first, k.second) != MPP_OK) return;
        if (mpi_->control(ctx_, MPP_ENC_SET_CFG, cfg_) != MPP_OK) return;
        RK_S32 header = s.headerMode;
        if (mpi_->control(ctx_, MPP_ENC_SET_HEADER_MODE, &header) != MPP_OK) return;
        ok_ = true;
    }
    ~Encoder() {
        // The context goes before the input buffer its frames referred to; the null tests cover an
        // object whose constructor stopped early.
        if (cfg_) mpp_enc_cfg_deinit(cfg_);
        if (ctx_) mpp_destroy(ctx_);
        if (buf_) mpp_buffer_put(buf_);
    }
    bool ok() const { return ok_; }
    MppCtx ctx() const { return ctx_; }
    MppApi* mpi() const { return mpi_; }
    uint8_t* input() const { return (uint8_t*)mpp_buffer_get_ptr(buf_); }
    uint32_t horStride() const { return hs_; }
    uint32_t verStride() const { return vs_; }
    void requestIdr() { mpi_->control(ctx_, MPP_ENC_SET_IDR_FRAME, nullptr); }

    // Puts the input buffer as it is; returns the packets taken afterwards.
    std::vector<Bytes> encodeInput() {
        std::vector<Bytes> out;
        MppFrame f = nullptr;
        mpp_frame_init(&f);
        mpp_frame_set_width(f, s_.width);
        mpp_frame_set_height(f, s_.height);
        mpp_frame_set_hor_stride(f, hs_);
        mpp_frame_set_ver_stride(f, vs_);
        mpp_frame_set_fmt(f, s_.fmt);
        mpp_frame_set_buffer(f, buf_);
        mpp_frame_set_eos(f, 0);
        MPP_RET r = mpi_->encode_put_frame(ctx_, f);
        // Freed before the result is looked at, so a refused frame is released too; buf_ stays
        // with the Encoder for the next picture.
        mpp_frame_deinit(&f);
        if (r != MPP_OK) return out;
        for (;;) {
            MppPacket p = nullptr;
            if (mpi_->encode_get_packet(ctx_, &p) != MPP_OK || !p) break;
            const uint8_t* d = (const uint8_t*)mpp_packet_get_pos(p);
            out.emplace_back(d, d + mpp_packet_get_length(p));
            mpp_packet_deinit(&p);
        }
        return out;
    }
    // Draws picture n and encodes it; the one packet it gives (empty if not one).
    Bytes encode(int n) {
        if (s_.fmt == MPP_FMT_YUV420SP)
            draw_nv12(input(), s_.width, s_.height, hs_, vs_, n);
        else
            draw_yuyv(input(), s_.width, s_.height, hs_, n);
        std::vector<Bytes> p = encodeInput();
        return p.size() == 1 ? p[0] : Bytes();
    }
    // Returns a copy of the stream headers the encoder hands out, without encoding a picture;
    // empty when the control call fails or gives no packet.
    Bytes extraInfo() {
        MppPacket p = nullptr;
        if (mpi_->control(ctx_, MPP_ENC_GET_EXTRA_INFO, &p) != MPP_OK || !p) return Bytes();
        const uint8_t* d = (const uint8_t*)mpp_packet_get_pos(p);
        return Bytes(d, d + mpp_packet_get_length(p));
    }

private:
    EncSetup s_;
    uint32_t hs_ = 0, vs_ = 0;
    MppCtx ctx_ = nullptr;
    MppApi* mpi_ = nullptr;
    MppBuffer buf_ = nullptr;
    MppEncCfg cfg_ = nullptr;
    bool ok_ = false;
};

// Packets of pictures first..first+count-1.
inline std::vector<Bytes> make_clip(EncSetup s, int count, int first = 0) {
    Encoder e(s);
    std::vector<Bytes> out;
    if (!e.ok()) return out;
    // One encoder makes the whole clip, so later pictures may refer to earlier ones. A failed
    // picture leaves an empty entry, which keeps out[i] as picture first + i.
    for (int i = 0; i < count; i++) out.push_back(e.encode(first + i));
    return out;
}

// Packet boundaries are lost here, so the result suits a Decoder in split mode, which finds the
// pictures itself.
inline Bytes join(const std::vector<Bytes>& packets) {
    Bytes all;
    for (const Bytes& p : packets) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A decoded picture copied out of the decoder's buffer, so it outlives the frame. The rows keep
// their stride, which is why number() passes horStride as well as width.
struct Picture {
    int width, height, horStride, verStride;
    uint32_t errinfo, eos;
    Bytes nv12; // horStride x verStride x 3 / 2
    int number() const { return read_number(nv12.data(), horStride, width); }
};

struct InfoChange {
    int width, height, horStride, verStride;
    size_t bufSize;
};

// Drives a decoder like the engine: offers a packet until accepted, takes
// every frame, answers info changes with a buffer group of 24 buffers.
class Decoder {
public:
    explicit Decoder(bool split = true) {
        if (mpp_create(&ctx_, &mpi_) != MPP_OK) return;
        // The parser mode is set before mpp_init(), so that the decoder starts with it. With split
        // off, each packet has to hold one whole picture.
        RK_U32 s = split ? 1 : 0;
        if (mpi_->control(ctx_, MPP_DEC_SET_PARSER_SPLIT_MODE, &s) != MPP_OK) return;
        if (mpp_init(ctx_, MPP_CTX_DEC, MPP_VIDEO_CodingAVC) != MPP_OK) return;
        mpp_packet_init(&pkt_, nullptr, 0);
        ok_ = true;
    }
    ~Decoder() {
        if (pkt_) mpp_packet_deinit(&pkt_);
        if (ctx_) mpp_destroy(ctx_);
        if (group_) mpp_buffer_group_put(group_);
    }
    bool ok() const { return ok_; }
    MppCtx ctx() const { return ctx_; }
    MppApi* mpi() const { return mpi_; }
    MppBufferGroup group() const { return group_; }

    // Feeds bytes in chunks of the given sizes (repeating the last), then
    // optionally marks end of stream. False when a packet stays refused.
    bool feed(const Bytes& data, std::vector<size_t> cuts, bool eos) {
        size_t off = 0, i = 0;
        if (cuts.empty()) cuts.push_back(data.size());
        while (off < data.size()) {
            // Sizes {4, 1} cut 10 bytes into one piece of 4 and six of 1; a size beyond the end is
            // shortened to what is left. The last size must be above 0, or off would stop
            // advancing.
            size_t n = cuts[i < cuts.size() ? i : cuts.size() - 1];
            i++;
            if (n > data.size() - off) n = data.size() - off;
            if (!put(data.data() + off, n, false)) return false;
            off += n;
        }
        if (eos && !put(nullptr, 0, true)) return false;
        return true;
    }

    bool put(const uint8_t* data, size_t size, bool eos) {
        // pkt_ is reused, so data, size, position, length and the end flag are all set again;
        // otherwise values of the previous chunk would remain.
        mpp_packet_set_data(pkt_, (void*)data);
        mpp_packet_set_size(pkt_, size);
        mpp_packet_set_pos(pkt_, (void*)data);
        mpp_packet_set_length(pkt_, size);
        if (eos) mpp_packet_set_eos(pkt_);
        else mpp_packet_clr_eos(pkt_);
        for (int tries = 0; tries < 100; tries++) {
            if (mpi_->decode_put_packet(ctx_, pkt_) == MPP_OK) {
                take();
                return true;
            }
            // Taking frames out, and answering an info change among them, can make room for the
            // next try.
            take();
        }
        return false;
    }

    void take() {
        for (;;) {
            MppFrame f = nullptr;
            if (mpi_->decode_get_frame(ctx_, &f) != MPP_OK || !f) return;
            // This frame carries a new format and no picture. The decoder waits for
            // INFO_CHANGE_READY, so the group and its limit have to be in place before that call.
            if (mpp_frame_get_info_change(f)) {
                InfoChange ic{(int)mpp_frame_get_width(f), (int)mpp_frame_get_height(f),
                              (int)mpp_frame_get_hor_stride(f), (int)mpp_frame_get_ver_stride(f),
                              mpp_frame_get_buf_size(f)};
                infoChanges.push_back(ic);
                if (!group_) {
                    mpp_buffer_group_get(&group_, MPP_BUFFER_TYPE_DRM, MPP_BUFFER_INTERNAL,
                                         "test", "Decoder");
                    mpi_->control(ctx_, MPP_DEC_SET_EXT_BUF_GROUP, group_);
                } else {
                    // A later change keeps the group the decoder already knows and drops its
                    // buffers, which have the old size.
                    mpp_buffer_group_clear(group_);
                }
                mpp_buffer_group_limit_config(group_, ic.bufSize, 24);
                mpi_->control(ctx_, MPP_DEC_SET_INFO_CHANGE_READY, nullptr);
            } else if (MppBuffer b = mpp_frame_get_buffer(f)) {
                Picture p{(int)mpp_frame_get_width(f), (int)mpp_frame_get_height(f),
                          (int)mpp_frame_get_hor_stride(f), (int)mpp_frame_get_ver_stride(f),
                          mpp_frame_get_errinfo(f), mpp_frame_get_eos(f), Bytes()};
                const uint8_t* d = (const uint8_t*)mpp_buffer_get_ptr(b);
                // Copies whole rows with padding, as the buffer can be reused once the frame is
                // released below. Pictures with errinfo set are kept too, for the test to judge.
                p.nv12.assign(d, d + (size_t)p.horStride * p.verStride * 3 / 2);
                pictures.push_back(std::move(p));
            } else if (mpp_frame_get_eos(f)) {
                sawEos = true;
            }
            if (mpp_frame_get_eos(f)) sawEos = true;
            mpp_frame_deinit(&f);
        }
    }

    std::vector<Picture> pictures;
    std::vector<InfoChange> infoChanges;
    bool sawEos = false;

private:
    MppCtx ctx_ = nullptr;
    MppApi* mpi_ = nullptr;
    MppPacket pkt_ = nullptr;
    MppBufferGroup group_ = nullptr;
    bool ok_ = false;
};

} // namespace mppclip
