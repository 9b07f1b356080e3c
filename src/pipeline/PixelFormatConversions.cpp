// Pixel-format conversions: libyuv for packing and colour, the conversion
// pool for scaling and rotation.
#include "PixelFormatConversions.h"

#include <libyuv.h>

#include <cstdlib>
#include <cstring>

#include "Globals.h"
#include "OrvexRga.h"
#include "ProcessServices.h"

namespace {

// These are FFmpeg's AVPixelFormat numbers, so a decoder's format can be compared directly and
// cast back, as yuvSwitchMppFormat does.
constexpr int FMT_YUV420P = 0;
constexpr int FMT_YUYV422 = 1;
constexpr int FMT_YUV422P = 4;
constexpr int FMT_YUVJ420P = 12;
constexpr int FMT_YUVJ422P = 13;
constexpr int FMT_NV12 = 23;

// The J formats share the plane layout of their plain counterparts and differ in value range, so
// packing and blitting treat them alike.
bool is420(int f) { return f == FMT_YUV420P || f == FMT_YUVJ420P; }
bool is422(int f) { return f == FMT_YUV422P || f == FMT_YUVJ422P; }

// Growable buffer; each thread keeps its own set, so the encoder, display and
// PiP threads never share one and no frame allocates.
struct Buf {
    uint8_t* p = nullptr;
    size_t cap = 0;
    ~Buf() { free(p); }
    // Returns at least n bytes aligned to 64, or null. Growth does not carry the old contents over
    // and makes earlier pointers into this buffer invalid. The old block is freed after the new
    // one is obtained, so a failed request leaves the buffer usable at its old size.
    uint8_t* get(size_t n) {
        if (n > cap) {
            void* q = nullptr;
            if (posix_memalign(&q, 64, n) != 0) return nullptr;
            free(p);
            p = static_cast<uint8_t*>(q);
            cap = n;
        }
        return p;
    }
};

struct ThreadScratch {
    Buf first;   // repacked input
    Buf second;  // scaled or converted picture
};

ThreadScratch& scratch() {
    // Built on a thread's first use and freed when that thread ends. A conversion that reads from
    // one buffer must write to the other, since a second get on the same buffer may move or
    // overwrite the picture.
    static thread_local ThreadScratch s;
    return s;
}

bool validSize(int w, int h) {
    return w > 0 && h > 0 && w <= RGA_MAX_DIMENSION && h <= RGA_MAX_DIMENSION;
}

bool planesValid(const uint8_t* y, const uint8_t* u, const uint8_t* v, const uint8_t* dst, int w,
                 int h, int outW, int outH) {
    return y && u && v && dst && validSize(w, h) && validSize(outW, outH);
}

// 1079 becomes 1080, and 1080 stays.
int evenUp(int v) { return (v + 1) & ~1; }

// A planar picture packed tightly for a blit: width stride evenUp(w), height
// stride evenUp(h) for 4:2:0 (so the second chroma plane is at w x h x 5 / 4
// for even sizes), h for 4:2:2.
struct Packed {
    uint8_t* base = nullptr;
    int ws = 0;
    int hs = 0;
    uint8_t* c1() const { return base + size_t(ws) * hs; }
    // For 1920x1080 the first chroma plane starts at 2,073,600. The second follows 960 x 540 bytes
    // later at 2,592,000 for 4:2:0, or 960 x 1080 bytes later at 3,110,400 for 4:2:2.
    uint8_t* c2(bool p422) const { return c1() + size_t(ws / 2) * (p422 ? hs : hs / 2); }
};

// Reserves the space and sets the strides without writing a pixel. The result points into buf and
// holds until buf is next used. An 853x479 picture in 4:2:0 gets strides 854 and 480.
bool layoutPacked(Buf& buf, int w, int h, bool p422, Packed* out) {
    out->ws = evenUp(w);
    out->hs = p422 ? h : evenUp(h);
    out->base = buf.get(rgaPictureBytes(p422 ? RGA_FMT_YVU422P : RGA_FMT_YVU420P, out->ws, out->hs));
    return out->base != nullptr;
}

// Copies the planes (w bytes a row, real line sizes) in the order Y, c1, c2.
bool packPlanes(Buf& buf, const uint8_t* y, int ly, const uint8_t* c1, int l1, const uint8_t* c2,
                int l2, int w, int h, bool p422, Packed* out) {
    if (!layoutPacked(buf, w, h, p422, out)) return false;
    // Rounded up so that the last odd column or row keeps its chroma: a width of 853 gives 427
    // samples, which is exactly the chroma stride 854 / 2.
    int cw = (w + 1) / 2;
    int ch = p422 ? h : (h + 1) / 2;
    libyuv::CopyPlane(y, ly, out->base, out->ws, w, h);
    libyuv::CopyPlane(c1, l1, out->c1(), out->ws / 2, cw, ch);
    libyuv::CopyPlane(c2, l2, out->c2(p422), out->ws / 2, cw, ch);
    return true;
}

// Callers ask before they write to the destination, so a picture that is too large leaves dst
// untouched and ends as a 0 return.
bool fits(size_t bytes, size_t limit, const char* who) {
    if (bytes <= limit) return true;
    orvx_printf("%s: %zu bytes do not fit the %zu-byte destination\r\n", who, bytes, limit);
    return false;
}

int rgaRotationCode(int degrees) {
    switch (degrees) {
        case 90: return RGA_ROT_90;
        case 180: return RGA_ROT_180;
        case 270: return RGA_ROT_270;
        // Any other angle, 0 and 360 included, counts as not rotated; callers test for rotation
        // through this function so that they agree on it.
        default: return RGA_ROT_NONE;
    }
}

// The blit steps of the encoder conversions from a packed planar picture
// (Y, U, V labelled with the input's code) to the encoder's NV12 (0xA00).
int packedToMpp(const Packed& pk, int code, int w, int h, uint8_t* dst, int rotation, int outW,
                int outH, size_t limit) {
    int rot = rgaRotationCode(rotation);
    int dw, dh;
    bool exact = w == outW && h == outH;
    int rw = exact ? w : outW;
    int rh = exact ? h : outH;
    if (rot == RGA_ROT_90 || rot == RGA_ROT_270) {
        // A quarter turn swaps the sides. Output 1920x1080 becomes a frame of 1088x1920, which
        // takes 1088 x 1920 x 3 / 2 = 3,133,440 bytes. The rotated picture fills the whole aligned
        // frame.
        dw = align16(rh);
        dh = align16(rw);
    } else if (rot == RGA_ROT_180) {
        dw = align16(rw);
        dh = align16(rh);
    } else {
        // Not rotated: scaled to W x H inside an aligned frame.
        size_t bytes = size_t(align16(outW)) * align16(outH) * 3 / 2;
        // The byte count is that of the aligned frame, not of the picture: 1920x1080 sits in
        // 1920x1088 and needs 3,133,440 bytes. The rows below the picture are not part of the
        // blit's target area.
        if (!fits(bytes, limit, "yuvSwitchMppFormat")) return 0;
        if (rgaColorSpaceSwitch(pk.base, w, h, pk.ws, pk.hs, code, dst, outW, outH,
                                align16(outW), align16(outH), RGA_FMT_YVU420SP) != 0)
            return 0;
        return int(bytes);
    }
    size_t bytes = size_t(dw) * dh * 3 / 2;
    if (!fits(bytes, limit, "yuvSwitchMppFormat")) return 0;
    if (rgaRotaSpaceSwitch(pk.base, w, h, pk.ws, pk.hs, code, dst, dw, dh, dw, dh,
                           RGA_FMT_YVU420SP, rot) != 0)
        return 0;
    return int(bytes);
}

// Planar 4:2:0 at w x h to UYVY, scaled to W x H on the way when the size
// differs. packed, when given, is the same picture already laid out for a
// blit (it lives in the first scratch buffer). Returns the bytes written.
int i420ToUyvy(const uint8_t* y, int ys, const uint8_t* u, int us, const uint8_t* v, int vs, int w,
               int h, const Packed* packed, uint8_t* dst, int outW, int outH, size_t limit,
               const char* who) {
    // At equal size libyuv reads the source planes with their own line sizes, so no scratch buffer
    // is needed. UYVY takes two bytes a pixel: 4,147,200 for 1920x1080.
    if (w == outW && h == outH) {
        size_t bytes = size_t(w) * h * 2;
        if (!fits(bytes, limit, who)) return 0;
        libyuv::I420ToUYVY(y, ys, u, us, v, vs, dst, w * 2, w, h);
        return int(bytes);
    }
    size_t bytes = size_t(outW) * outH * 2;
    if (!fits(bytes, limit, who)) return 0;
    ThreadScratch& s = scratch();
    Packed src;
    // A picture that is already packed lies in s.first; packing it again would copy that buffer
    // onto itself.
    if (packed) {
        src = *packed;
    } else if (!packPlanes(s.first, y, ys, u, us, v, vs, w, h, false, &src)) {
        return 0;
    }
    Packed scaled;
    // The source may occupy the first buffer, so the scaled picture goes to the second. The blit
    // scales in 4:2:0 and libyuv makes UYVY afterwards at the output size.
    if (!layoutPacked(s.second, outW, outH, false, &scaled)) return 0;
    if (rgaColorSpaceSwitch(src.base, w, h, src.ws, src.hs, RGA_FMT_I420, scaled.base, outW, outH,
                            scaled.ws, scaled.hs, RGA_FMT_I420) != 0)
        return 0;
    libyuv::I420ToUYVY(scaled.base, scaled.ws, scaled.c1(), scaled.ws / 2, scaled.c2(false),
                       scaled.ws / 2, dst, outW * 2, outW, outH);
    return int(bytes);
}

}  // namespace

void output_size_for_scale(uint32_t scaleType, uint32_t* w, uint32_t* h) {
    switch (scaleType) {
        case 1: *w = 1280; *h = 720; break;
        case 2: *w = 848; *h = 480; break;
        // Any value other than 1 and 2 gives full HD.
        default: *w = 1920; *h = 1080; break;
    }
}

// ---- Encoder input --------------------------------------------------------

int yuvSwitchMppFormat(int format, const uint8_t* y, int yLinesize, const uint8_t* u,
                       int uLinesize, const uint8_t* v, int vLinesize, int width, int height,
                       uint8_t* dst, int rotation, int outWidth, int outHeight, size_t dstLimit) {
    // The layout written depends on the path. Without rotation or scaling it is packed YUY2 at two
    // bytes a pixel, 1,843,200 bytes for 1280x720. Otherwise it is semi-planar 4:2:0 in a frame
    // aligned to 16, 3,133,440 bytes for an unrotated 1920x1080 output. 0 means nothing usable was
    // produced.
    bool p420 = is420(format), p422 = is422(format);
    if (!p420 && !p422) return 0;
    if (!planesValid(y, u, v, dst, width, height, outWidth, outHeight)) return 0;
    int code = switchAvformatToRgafomat(AVPixelFormat(format));
    ThreadScratch& s = scratch();
    Packed pk;
    // Tested before the equal-size case, which would otherwise copy the picture unrotated. A 4:2:2
    // input stays 4:2:2 here, and the blit gets the code of the input's own format.
    if (rgaRotationCode(rotation) != RGA_ROT_NONE) {
        if (!packPlanes(s.first, y, yLinesize, u, uLinesize, v, vLinesize, width, height, p422,
                        &pk))
            return 0;
        return packedToMpp(pk, code, width, height, dst, rotation, outWidth, outHeight, dstLimit);
    }
    if (width == outWidth && height == outHeight) {
        size_t bytes = size_t(width) * height * 2;
        if (!fits(bytes, dstLimit, "yuvSwitchMppFormat")) return 0;
        if (p420)
            libyuv::I420ToYUY2(y, yLinesize, u, uLinesize, v, vLinesize, dst, width * 2, width,
                               height);
        else
            libyuv::I422ToYUY2(y, yLinesize, u, uLinesize, v, vLinesize, dst, width * 2, width,
                               height);
        return int(bytes);
    }
    if (p420) {
        if (!packPlanes(s.first, y, yLinesize, u, uLinesize, v, vLinesize, width, height, false,
                        &pk))
            return 0;
    } else {
        // A 4:2:2 picture that is scaled but not rotated loses half its chroma rows first, so both
        // inputs reach the blit below as 4:2:0 under one fixed code.
        if (!layoutPacked(s.first, width, height, false, &pk)) return 0;
        libyuv::I422ToI420(y, yLinesize, u, uLinesize, v, vLinesize, pk.base, pk.ws, pk.c1(),
                           pk.ws / 2, pk.c2(false), pk.ws / 2, width, height);
    }
    // The planes lie in the order Y, U, V but go in under a Y, V, U code, and they come out under
    // RGA_FMT_YVU420SP. The two chroma swaps cancel, which gives NV12; changing one of the codes
    // alone would exchange the colours.
    return packedToMpp(pk, RGA_FMT_YVU420P, width, height, dst, 0, outWidth, outHeight, dstLimit);
}

int yuvSwitchMppFormat(int format, const uint8_t* buffer, int width, int height, uint8_t* dst,
                       int rotation, int outWidth, int outHeight, size_t dstLimit) {
    if (!buffer || !dst || !validSize(width, height)) return 0;
    bool rotated = rgaRotationCode(rotation) != RGA_ROT_NONE;
    // The output size plays no part for this format. A rotated buffer counts two bytes a pixel,
    // 4,147,200 for 1080x1920, and an unrotated one one and a half, 3,110,400 for 1920x1080.
    if (format == FMT_NV12) {
        // Already scaled (and rotated into packed 4:2:2) by the router.
        size_t bytes = size_t(width) * height * (rotated ? 4 : 3) / 2;
        if (!fits(bytes, dstLimit, "yuvSwitchMppFormat")) return 0;
        memcpy(dst, buffer, bytes);
        return int(bytes);
    }
    if (format != FMT_YUYV422 || !validSize(outWidth, outHeight)) return 0;
    // Equal size without rotation keeps the packed 4:2:2 pixels as they are, the same layout the
    // planar overload writes in that case.
    if (!rotated && width == outWidth && height == outHeight) {
        size_t bytes = size_t(width) * height * 2;
        if (!fits(bytes, dstLimit, "yuvSwitchMppFormat")) return 0;
        memcpy(dst, buffer, bytes);
        return int(bytes);
    }
    Packed pk;
    // Rotation and scaling both start from planar 4:2:0, so the code passed on is fixed, unlike in
    // the planar overload's rotated path.
    if (!layoutPacked(scratch().first, width, height, false, &pk)) return 0;
    libyuv::YUY2ToI420(buffer, width * 2, pk.base, pk.ws, pk.c1(), pk.ws / 2, pk.c2(false),
                       pk.ws / 2, width, height);
    return packedToMpp(pk, RGA_FMT_YVU420P, width, height, dst, rotation, outWidth, outHeight,
                       dstLimit);
}

int rgbSwitchMppFormat(const uint8_t* rgb, int width, int height, uint8_t* dst, int outWidth,
                       int outHeight, size_t dstLimit) {
    if (!rgb || !dst || !validSize(width, height) || !validSize(outWidth, outHeight)) return 0;
    int aw = align16(outWidth), ah = align16(outHeight);
    // Counts the aligned frame: 1920x1080 is written into 1920x1088, so dst needs 3,133,440 bytes
    // rather than 3,110,400.
    size_t bytes = size_t(aw) * ah * 3 / 2;
    if (!fits(bytes, dstLimit, "rgbSwitchMppFormat")) return 0;
    if (rgaRotaSpaceSwitch(rgb, width, height, width, height, RGA_FMT_RGB24, dst, outWidth,
                           outHeight, aw, ah, RGA_FMT_NV12, RGA_ROT_NONE) != 0)
        return 0;
    return int(bytes);
}

// ---- Raw NDI output -------------------------------------------------------

int rgbSwitchUyvy(const uint8_t* rgb, int width, int height, uint8_t* dst, int outWidth,
                  int outHeight, size_t dstLimit) {
    if (!rgb || !dst || !validSize(width, height) || !validSize(outWidth, outHeight)) return 0;
    size_t bytes = size_t(outWidth) * outHeight * 2;
    if (!fits(bytes, dstLimit, "rgbSwitchUyvy")) return 0;
    // Four bytes a pixel at the output size, as the blit below scales and converts in one go:
    // 3,686,400 for 1280x720.
    uint8_t* argb = scratch().second.get(size_t(outWidth) * outHeight * 4);
    if (!argb) return 0;
    if (rgaColorSpaceSwitch(rgb, width, height, width, height, RGA_FMT_RGB24, argb, outWidth,
                            outHeight, outWidth, outHeight, RGA_FMT_BGRA32) != 0)
        return 0;
    // libyuv's ARGB is stored as B, G, R, A in memory, which is why the blit above writes BGRA32.
    libyuv::ARGBToUYVY(argb, outWidth * 4, dst, outWidth * 2, outWidth, outHeight);
    return int(bytes);
}

int yuvSwitchUyvy(int format, const uint8_t* y, int yLinesize, const uint8_t* u, int uLinesize,
                  const uint8_t* v, int vLinesize, int width, int height, uint8_t* dst,
                  int outWidth, int outHeight, size_t dstLimit) {
    bool p420 = is420(format), p422 = is422(format);
    if (!p420 && !p422) return 0;
    if (!planesValid(y, u, v, dst, width, height, outWidth, outHeight)) return 0;
    // No packed picture is handed over, so the planes are copied to scratch only if the size
    // really changes.
    if (p420)
        return i420ToUyvy(y, yLinesize, u, uLinesize, v, vLinesize, width, height, nullptr, dst,
                          outWidth, outHeight, dstLimit, "yuvSwitchUyvy");
    Packed pk;
    // The 4:2:2 input is reduced to 4:2:0 even when the size stays the same. Passing pk along lets
    // a scaling call use this copy directly.
    if (!layoutPacked(scratch().first, width, height, false, &pk)) return 0;
    libyuv::I422ToI420(y, yLinesize, u, uLinesize, v, vLinesize, pk.base, pk.ws, pk.c1(),
                       pk.ws / 2, pk.c2(false), pk.ws / 2, width, height);
    return i420ToUyvy(pk.base, pk.ws, pk.c1(), pk.ws / 2, pk.c2(false), pk.ws / 2, width, height,
                      &pk, dst, outWidth, outHeight, dstLimit, "yuvSwitchUyvy");
}

int yuvSwitchUyvy(int format, const uint8_t* buffer, int width, int height, uint8_t* dst,
                  int outWidth, int outHeight, size_t dstLimit) {
    if (!buffer || !dst || !validSize(width, height)) return 0;
    if (format == FMT_NV12) {
        // The router's raw-NDI frames: planar Y, U, V at w x h, never scaled here.
        size_t bytes = size_t(width) * height * 2;
        if (!fits(bytes, dstLimit, "yuvSwitchUyvy")) return 0;
        // For 1920x1080 the U plane starts at 2,073,600 and the V plane at 2,592,000. The halves
        // round down, so the offsets suit even sizes.
        const uint8_t* u = buffer + size_t(width) * height;
        const uint8_t* v = u + size_t(width / 2) * (height / 2);
        libyuv::I420ToUYVY(buffer, width, u, width / 2, v, width / 2, dst, width * 2, width,
                           height);
        return int(bytes);
    }
    if (format != FMT_YUYV422 || !validSize(outWidth, outHeight)) return 0;
    Packed pk;
    if (!layoutPacked(scratch().first, width, height, false, &pk)) return 0;
    libyuv::YUY2ToI420(buffer, width * 2, pk.base, pk.ws, pk.c1(), pk.ws / 2, pk.c2(false),
                       pk.ws / 2, width, height);
    // The planes are passed twice, as pointers for the equal-size path and as pk for the scaling
    // path, which wants the packed strides.
    return i420ToUyvy(pk.base, pk.ws, pk.c1(), pk.ws / 2, pk.c2(false), pk.ws / 2, width, height,
                      &pk, dst, outWidth, outHeight, dstLimit, "yuvSwitchUyvy");
}

// ---- Preview and PiP pictures ---------------------------------------------

int yuvSwitchRgb(int format, const uint8_t* y, int yLinesize, const uint8_t* u, int uLinesize,
                 const uint8_t* v, int vLinesize, int srcWidth, int srcHeight, int dstWidth,
                 int dstHeight, uint8_t* dst) {
    if (format != FMT_YUVJ420P && format != FMT_YUVJ422P) return 0;
    if (!planesValid(y, u, v, dst, srcWidth, srcHeight, dstWidth, dstHeight)) return 0;
    ThreadScratch& s = scratch();
    // The local plane pointers are turned to the 4:2:0 copy in scratch, so the single J420
    // conversion below serves both formats. The caller's planes are not changed.
    if (format == FMT_YUVJ422P) {
        Packed pk;
        if (!layoutPacked(s.first, srcWidth, srcHeight, false, &pk)) return 0;
        libyuv::I422ToI420(y, yLinesize, u, uLinesize, v, vLinesize, pk.base, pk.ws, pk.c1(),
                           pk.ws / 2, pk.c2(false), pk.ws / 2, srcWidth, srcHeight);
        y = pk.base;
        yLinesize = pk.ws;
        u = pk.c1();
        v = pk.c2(false);
        uLinesize = vLinesize = pk.ws / 2;
    }
    bool same = srcWidth == dstWidth && srcHeight == dstHeight;
    // At equal size the RGB goes straight to dst. Otherwise it is made at source size in the
    // second buffer, because the first may hold the planes being read, and is scaled from there.
    uint8_t* rgb = same ? dst : s.second.get(size_t(srcWidth) * srcHeight * 3);
    if (!rgb) return 0;
    // Full-range (JPEG) matrix, red first in memory.
    libyuv::J420ToRAW(y, yLinesize, u, uLinesize, v, vLinesize, rgb, srcWidth * 3, srcWidth,
                      srcHeight);
    if (!same && rgaColorSpaceSwitch(rgb, srcWidth, srcHeight, srcWidth, srcHeight, RGA_FMT_RGB24,
                                     dst, dstWidth, dstHeight, dstWidth, dstHeight,
                                     RGA_FMT_RGB24) != 0)
        return 0;
    return dstWidth * dstHeight * 3;
}

int yuvSwitchRgb(int format, const uint8_t* buffer, int lineWidth, int lineHeight, int srcWidth,
                 int srcHeight, int dstWidth, int dstHeight, uint8_t* dst, uint8_t* yPlane) {
    if (!buffer || !dst || !validSize(srcWidth, srcHeight) || !validSize(dstWidth, dstHeight))
        return 0;
    // Line sizes below the picture size, 0 for instance, are taken as no padding.
    if (lineWidth < srcWidth) lineWidth = srcWidth;
    if (lineHeight < srcHeight) lineHeight = srcHeight;
    // One blit converts and scales. lineHeight matters here because the chroma plane begins after
    // that many rows. yPlane is not written on this path.
    if (format == FMT_NV12) {
        if (rgaColorSpaceSwitch(buffer, srcWidth, srcHeight, lineWidth, lineHeight, RGA_FMT_NV12,
                                dst, dstWidth, dstHeight, dstWidth, dstHeight, RGA_FMT_RGB24) != 0)
            return 0;
        return dstWidth * dstHeight * 3;
    }
    if (format != FMT_YUYV422) return 0;
    ThreadScratch& s = scratch();
    Packed pk;
    if (!layoutPacked(s.first, srcWidth, srcHeight, false, &pk)) return 0;
    libyuv::YUY2ToI420(buffer, lineWidth * 2, pk.base, pk.ws, pk.c1(), pk.ws / 2, pk.c2(false),
                       pk.ws / 2, srcWidth, srcHeight);
    bool same = srcWidth == dstWidth && srcHeight == dstHeight;
    uint8_t* rgb = same ? dst : s.second.get(size_t(srcWidth) * srcHeight * 3);
    if (!rgb) return 0;
    // Unlike J420ToRAW in the planar overload, this uses libyuv's limited-range matrix, so the two
    // are not interchangeable.
    libyuv::I420ToRAW(pk.base, pk.ws, pk.c1(), pk.ws / 2, pk.c2(false), pk.ws / 2, rgb,
                      srcWidth * 3, srcWidth, srcHeight);
    if (!same && rgaColorSpaceSwitch(rgb, srcWidth, srcHeight, srcWidth, srcHeight, RGA_FMT_RGB24,
                                     dst, dstWidth, dstHeight, dstWidth, dstHeight,
                                     RGA_FMT_RGB24) != 0)
        return 0;
    // Reached after the picture has succeeded. The luma is copied at source size even when dst is
    // scaled, so yPlane needs srcWidth x srcHeight bytes.
    if (yPlane) libyuv::CopyPlane(pk.base, pk.ws, yPlane, srcWidth, srcWidth, srcHeight);
    return dstWidth * dstHeight * 3;
}

// ---- HDMI output pictures -------------------------------------------------

int yuvSwitchNv12(int format, const uint8_t* y, int yLinesize, const uint8_t* u, int uLinesize,
                  const uint8_t* v, int vLinesize, int srcWidth, int srcHeight, int dstWidth,
                  int dstHeight, uint8_t* dst) {
    if (format != FMT_YUVJ420P && format != FMT_YUVJ422P) return 0;
    if (!planesValid(y, u, v, dst, srcWidth, srcHeight, dstWidth, dstHeight)) return 0;
    bool p422 = format == FMT_YUVJ422P;
    Packed pk;
    // Y, then the third plane, then the second: the order the 0xB00/0x900
    // codes read as Y, V, U.
    if (!packPlanes(scratch().first, y, yLinesize, v, vLinesize, u, uLinesize, srcWidth, srcHeight,
                    p422, &pk))
        return 0;
    // The blit scales and reduces 4:2:2 to 4:2:0 itself. The target has no alignment padding,
    // unlike the encoder frames: 1920x1080 takes 3,110,400 bytes.
    if (rgaColorSpaceSwitch(pk.base, srcWidth, srcHeight, pk.ws, pk.hs,
                            p422 ? RGA_FMT_YVU422P : RGA_FMT_YVU420P, dst, dstWidth, dstHeight,
                            dstWidth, dstHeight, RGA_FMT_NV12) != 0)
        return 0;
    return dstWidth * dstHeight * 3 / 2;
}

int yuvSwitchNv12(int format, const uint8_t* buffer, int lineWidth, int lineHeight, int srcWidth,
                  int srcHeight, int dstWidth, int dstHeight, uint8_t* dst, uint8_t* yPlane) {
    if (format != FMT_YUYV422) return 0;
    if (!buffer || !dst || !validSize(srcWidth, srcHeight) || !validSize(dstWidth, dstHeight))
        return 0;
    // lineWidth counts pixels: a value of 1920 means 3840 bytes a row for libyuv below. lineHeight
    // has no effect, as packed pixels have no second plane to locate.
    if (lineWidth < srcWidth) lineWidth = srcWidth;
    // One blit reads the packed pixels and writes NV12 (scaling on the way):
    // no planar picture in between.
    if (rgaColorSpaceSwitch(buffer, srcWidth, srcHeight, lineWidth, srcHeight, RGA_FMT_YUYV, dst,
                            dstWidth, dstHeight, dstWidth, dstHeight, RGA_FMT_NV12) != 0)
        return 0;
    // Taken from the packed input, since this path makes no planar copy. The rows are written
    // without padding at source size, whatever size dst has.
    if (yPlane) libyuv::YUY2ToY(buffer, lineWidth * 2, yPlane, srcWidth, srcWidth, srcHeight);
    return dstWidth * dstHeight * 3 / 2;
}

// ---- 32-bit ARGB ------------------------------------------------------------

int yuvSwitchArgb(int format, const uint8_t* y, int yLinesize, const uint8_t* u, int uLinesize,
                  const uint8_t* v, int vLinesize, int width, int height, uint8_t* dst) {
    // There is no scaling here, so one size check covers input and output, and dst needs width x
    // height x 4 bytes.
    if (!y || !u || !v || !dst || !validSize(width, height)) return 0;
    int r;
    if (format == FMT_YUVJ420P)
        r = libyuv::J420ToARGB(y, yLinesize, u, uLinesize, v, vLinesize, dst, width * 4, width,
                               height);
    else if (format == FMT_YUVJ422P)
        r = libyuv::J422ToARGB(y, yLinesize, u, uLinesize, v, vLinesize, dst, width * 4, width,
                               height);
    else
        return 0;
    // libyuv returns 0 on success, which is turned into the byte count; a libyuv error becomes 0
    // like the other failures.
    return r == 0 ? width * height * 4 : 0;
}

int yuvSwitchArgb(int format, const uint8_t* buffer, int width, int height, uint8_t* dst) {
    if (!buffer || !dst || !validSize(width, height)) return 0;
    int r;
    if (format == FMT_YUYV422)
        r = libyuv::YUY2ToARGB(buffer, width * 2, dst, width * 4, width, height);
    else if (format == FMT_NV12)
        r = libyuv::NV12ToARGB(buffer, width, buffer + size_t(width) * height, width, dst,
                               width * 4, width, height);
    else
        return 0;
    return r == 0 ? width * height * 4 : 0;
}
