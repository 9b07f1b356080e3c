// Placeholder RGA blits on libyuv until the conversion pool is built: only
// the NV12 (0xE00) sources the frame routers pass, into 0xE00, 0x700 (red
// first), 0xF00 and 0x1E00, with rotation codes 4, 3 and 7.
#include "stub_rga_blits.h"

#include <libyuv.h>

#include <cstdint>
#include <vector>

namespace {
// Planar 4:2:0 scratch picture with no row padding: Y, then U, then V in one buffer. Chroma sides
// round up, so 5x3 takes 15 + 6 + 6 = 27 bytes.
struct I420 {
    std::vector<uint8_t> buf;
    int w = 0, h = 0;
    uint8_t* y() { return buf.data(); }
    uint8_t* u() { return buf.data() + (size_t)w * h; }
    uint8_t* v() { return u() + (size_t)((w + 1) / 2) * ((h + 1) / 2); }
    // Call before taking plane pointers: the offsets come from w and h, and resize may move the
    // buffer.
    void size(int W, int H) {
        w = W;
        h = H;
        buf.resize((size_t)w * h + 2 * (size_t)((w + 1) / 2) * ((h + 1) / 2));
    }
};

// Goes through I420 in a fixed order: unpack and rotate, scale if needed, then pack into dfmt.
// Strides are in pixels.
int blit(void* srcp, int sw, int sh, int sws, int shs, int sfmt, void* dstp, int dw, int dh, int dws, int dhs,
         int dfmt, int rotation) {
    if (!srcp || !dstp || sfmt != 0xE00 || sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return -1;
    // Per thread, so concurrent blits share no scratch, and the memory is reused from frame to
    // frame.
    thread_local I420 a, b;
    const uint8_t* sy = static_cast<const uint8_t*>(srcp);
    // Chroma follows the padded luma: with stride 1920 and 1088 rows it starts at 2088960, even if
    // sh is 1080.
    const uint8_t* suv = sy + (size_t)sws * shs;
    libyuv::RotationMode mode = libyuv::kRotate0;
    // Any other code leaves the picture unrotated rather than failing.
    if (rotation == 4) mode = libyuv::kRotate90;
    else if (rotation == 3) mode = libyuv::kRotate180;
    else if (rotation == 7) mode = libyuv::kRotate270;
    bool swap = mode == libyuv::kRotate90 || mode == libyuv::kRotate270;
    // A quarter turn swaps the sides: 1920x1080 becomes 1080x1920, and the size check below
    // compares that with dw x dh.
    a.size(swap ? sh : sw, swap ? sw : sh);
    int hw = (a.w + 1) / 2;
    if (libyuv::NV12ToI420Rotate(sy, sws, suv, sws, a.y(), a.w, a.u(), hw, a.v(), hw, sw, sh, mode)) return -1;
    I420* p = &a;
    if (a.w != dw || a.h != dh) {
        b.size(dw, dh);
        int bw = (dw + 1) / 2;
        if (libyuv::I420Scale(a.y(), a.w, a.u(), hw, a.v(), hw, a.w, a.h, b.y(), dw, b.u(), bw, b.v(), bw, dw, dh,
                              libyuv::kFilterBilinear))
            return -1;
        p = &b;
    }
    int pw = (p->w + 1) / 2;
    uint8_t* d = static_cast<uint8_t*>(dstp);
    switch (dfmt) {
        case 0xE00:
            return libyuv::I420ToNV12(p->y(), p->w, p->u(), pw, p->v(), pw, d, dws, d + (size_t)dws * dhs, dws, dw,
                                      dh);
        case 0x700:
            // libyuv's RAW is R, G, B in memory; its stride is in bytes, hence three per pixel.
            return libyuv::I420ToRAW(p->y(), p->w, p->u(), pw, p->v(), pw, d, dws * 3, dw, dh);
        case 0xF00: {
            uint8_t* du = d + (size_t)dws * dhs;
            // For 1280x720 strides, U starts at 921600 and V at 1152000.
            uint8_t* dv = du + (size_t)(dws / 2) * (dhs / 2);
            return libyuv::I420Copy(p->y(), p->w, p->u(), pw, p->v(), pw, d, dws, du, dws / 2, dv, dws / 2, dw, dh);
        }
        case 0x1E00:
            return libyuv::I420ToYUY2(p->y(), p->w, p->u(), pw, p->v(), pw, d, dws * 2, dw, dh);
        default:
            return -1;
    }
}
}  // namespace

int rgaColorSpaceSwitch(void* src, int sw, int sh, int sws, int shs, int sfmt, void* dst, int dw, int dh, int dws,
                        int dhs, int dfmt) {
    return blit(src, sw, sh, sws, shs, sfmt, dst, dw, dh, dws, dhs, dfmt, 0);
}

int rgaRotaSpaceSwitch(void* src, int sw, int sh, int sws, int shs, int sfmt, void* dst, int dw, int dh, int dws,
                       int dhs, int dfmt, int rotation) {
    return blit(src, sw, sh, sws, shs, sfmt, dst, dw, dh, dws, dhs, dfmt, rotation);
}
