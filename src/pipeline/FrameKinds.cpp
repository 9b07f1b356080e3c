/*
 * Turns the input's decode state into a frame kind, takes a queue slot in the matching form and
 * converts the held picture to RGB or NV12. A consumer calls frame_kind, take_frame, a converter
 * and then give_back with the same TakenFrame, whose stored form selects the release.
 */
#include "FrameKinds.h"

#include "FrameQueue.h"
#include "MediaState.h"
#include "PixelFormatConversions.h"

namespace {
constexpr uint32_t kMaxW = 1920, kMaxH = 1080;

// YUYV takes two bytes a pixel, so 1920 x 1080 needs 4,147,200 bytes; a shorter packet would be
// read past its end. Callers test frame_fits first, which keeps the product within 32 bits.
bool packet_complete(const TakenFrame& f) { return f.pkt->data && (uint32_t)f.pkt->size >= f.w * f.h * 2; }
}  // namespace

FrameKind frame_kind(MediaState* ms) {
    VideoState* vs = ms->videoState;
    if (!vs->needsDecode.load()) return ms->rawInput.load() ? KIND_BUFFER : KIND_PACKET;
    uint32_t id = vs->codecId.load();
    if (id == 27) return KIND_H264;
    if (id == 7) return KIND_MJPEG;
    return KIND_NONE;
}

namespace {
FrameForm form_of(FrameKind kind) {
    if (kind == KIND_PACKET) return FrameForm::Packet;
    return kind == KIND_MJPEG ? FrameForm::Frame : FrameForm::Buffer;
}
}  // namespace

int take_frame(MediaState* ms, FrameQueue& q, FrameKind kind, int mask, TakenFrame& f, AVPacket* pkt) {
    f = TakenFrame();
    f.kind = kind;
    // Returns at once without waiting, so a loop on this kind gets no pacing from the queue.
    if (kind == KIND_NONE) return 0;
    f.form = form_of(kind);
    f.pkt = pkt;
    int r = take_held_frame(q, f, mask);
    // A packet carries no size, so it comes from the codec shape, even when no slot was taken;
    // f.frame may be read only after a successful take.
    if (kind == KIND_PACKET) {
        VideoState::CodecShape c = ms->videoState->codecShape();
        f.w = (uint32_t)c.width;
        f.h = (uint32_t)c.height;
    } else if (kind == KIND_MJPEG && r == 1) {
        f.w = (uint32_t)f.frame->width;
        f.h = (uint32_t)f.frame->height;
    }
    return r;
}

void give_back(FrameQueue& q, TakenFrame& f) {
    if (f.kind != KIND_NONE) release_held_frame(q, f);
}

bool frame_fits(const TakenFrame& f) { return f.w > 0 && f.h > 0 && f.w <= kMaxW && f.h <= kMaxH; }

int frame_to_rgb(const TakenFrame& f, uint8_t* dst, int dstW, int dstH, uint8_t* yPlane) {
    if (!frame_fits(f)) return 0;
    int w = (int)f.w, h = (int)f.h;
    switch (f.kind) {
        case KIND_PACKET:
            if (!packet_complete(f)) return 0;
            return yuvSwitchRgb(1, f.pkt->data, w, h, w, h, dstW, dstH, dst, yPlane);
        case KIND_BUFFER:
        case KIND_H264:
            return yuvSwitchRgb(23, reinterpret_cast<const uint8_t*>(f.buf), w, h, w, h, dstW, dstH, dst);
        case KIND_MJPEG:
            return yuvSwitchRgb(f.frame->format, f.frame->data[0], f.frame->linesize[0], f.frame->data[1],
                                f.frame->linesize[1], f.frame->data[2], f.frame->linesize[2], w, h, dstW, dstH,
                                dst);
        default:
            return 0;
    }
}

int frame_to_nv12(const TakenFrame& f, uint8_t* dst, int dstW, int dstH) {
    if (!frame_fits(f)) return 0;
    int w = (int)f.w, h = (int)f.h;
    switch (f.kind) {
        case KIND_PACKET:
            if (!packet_complete(f)) return 0;
            return yuvSwitchNv12(1, f.pkt->data, w, h, w, h, dstW, dstH, dst);
        case KIND_MJPEG:
            return yuvSwitchNv12(f.frame->format, f.frame->data[0], f.frame->linesize[0], f.frame->data[1],
                                 f.frame->linesize[1], f.frame->data[2], f.frame->linesize[2], w, h, dstW, dstH,
                                 dst);
        // Buffer and H.264 kinds end here with 0 and dst untouched.
        default:
            return 0;
    }
}
