// 2-D engine stand-in on libyuv. Three routes, chosen per blit:
//   RGB to RGB: through 32-bit ARGB (scale, rotate) in the context's scratch;
//   semi-planar source without rotation: scaled as NV12 (straight into the
//     destination when it is semi-planar with the same chroma order), then
//     converted once;
//   packed YUYV source without rotation into NV12: one pass (scaled: into
//     NV12 at the source size, then scaled straight into the destination);
//   everything else: to planar I420, scale, rotate, then to the destination.
#include "RockchipRga.h"

#include <libyuv.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include "../standin_log.h"

namespace {

// One storage layout per value, whatever the chroma order, so format codes that differ only in
// V-first or U-first share a Kind. The blit routes switch on this value and use vFirst only to
// pick or swap the chroma destination.
enum class Kind { ARGB, RAW, P422, SP420, P420, YUYV };

struct FormatInfo {
    Kind kind;
    bool vFirst;  // chroma order of the planar and semi-planar codes
};

// Leaves *out untouched for an unknown code, so callers must test the result before reading it.
// Both packed YUYV codes map to the same entry and take identical routes.
bool formatInfo(int code, FormatInfo* out) {
    switch (code) {
        case RGA_FMT_BGRA32: *out = {Kind::ARGB, false}; return true;
        case RGA_FMT_RGB24: *out = {Kind::RAW, false}; return true;
        case RGA_FMT_YVU422P: *out = {Kind::P422, true}; return true;
        case RGA_FMT_YVU420SP: *out = {Kind::SP420, true}; return true;
        case RGA_FMT_YVU420P: *out = {Kind::P420, true}; return true;
        case RGA_FMT_NV12: *out = {Kind::SP420, false}; return true;
        case RGA_FMT_I420: *out = {Kind::P420, false}; return true;
        case RGA_FMT_YUYV:
        case RGA_FMT_YUYV_ENC: *out = {Kind::YUYV, false}; return true;
        default: return false;
    }
}

bool isRgb(Kind k) { return k == Kind::ARGB || k == Kind::RAW; }
bool isYuv(Kind k) { return !isRgb(k); }

// A growable scratch buffer: reallocated only when a larger picture comes.
struct Scratch {
    // There is no destructor: RkRgaDeInit calls release() on each buffer before the owning Impl is
    // deleted. A new Scratch added to Impl needs a release() there too, or its memory leaks.
    uint8_t* p = nullptr;
    size_t cap = 0;
    // Growing does not keep the old contents, and pointers carved from the previous block become
    // invalid. A picture being read must therefore not sit in the buffer that is being grown.
    bool ensure(size_t n) {
        if (n <= cap) return true;
        // The new block goes into a local first, so a failed allocation leaves p and cap
        // describing the old, still usable block.
        void* q = nullptr;
        if (posix_memalign(&q, 64, n) != 0) return false;
        free(p);
        p = static_cast<uint8_t*>(q);
        cap = n;
        return true;
    }
    void release() {
        free(p);
        p = nullptr;
        cap = 0;
    }
};

// Planar 4:2:0 picture view.
struct I420View {
    const uint8_t* y;
    int ys;
    const uint8_t* u;
    int us;
    const uint8_t* v;
    int vs;
    int w;
    int h;
};

// Writable planar layout carved from a scratch buffer.
struct I420Buf {
    uint8_t* y;
    uint8_t* u;
    uint8_t* v;
    int ys;
    // One stride serves both chroma planes, because they are equally wide.
    int cs;
    int w;
    int h;
    // The view borrows the scratch pointers and copies no pixels, so it is valid only until that
    // scratch is grown or released.
    I420View view() const { return {y, ys, u, cs, v, cs, w, h}; }
};

// Chroma size of a 4:2:0 picture with the odd last column or row kept: 641 gives 321, 640 gives
// 320.
int halfUp(int v) { return (v + 1) / 2; }

// Packs the three planes back to back without row padding. For 641 x 481 the luma takes 308321
// bytes and each chroma plane 321 x 241 = 77361, so 463043 bytes are requested. On failure *out is
// not written.
bool carveI420(Scratch& s, int w, int h, I420Buf* out) {
    int cw = halfUp(w);
    int ch = halfUp(h);
    size_t n = size_t(w) * h + 2 * size_t(cw) * ch;
    if (!s.ensure(n)) return false;
    out->y = s.p;
    out->u = s.p + size_t(w) * h;
    out->v = out->u + size_t(cw) * ch;
    out->ys = w;
    out->cs = cw;
    out->w = w;
    out->h = h;
    return true;
}

// A surface with its planes resolved.
struct Pic {
    FormatInfo fi;
    uint8_t* base;
    int w, h, ws, hs;
    // Plane pointers and byte strides; for planar codes c1/c2 are the
    // planes in memory order.
    uint8_t* y() const { return base; }
    // The second plane starts after hs full rows of the stride, not after the visible height, so
    // padding rows are skipped.
    uint8_t* c1() const { return base + size_t(ws) * hs; }
    // For strides of 640 x 480, c1 is at byte 307200. The third plane then starts at 460800 in
    // 4:2:2 (240 KB rows of 320 bytes, 480 of them) and at 384000 in 4:2:0 (240 rows of 320). It
    // has no meaning for semi-planar pictures, whose chroma is a single plane at c1.
    uint8_t* c2() const {
        if (fi.kind == Kind::P422) return c1() + size_t(ws / 2) * hs;
        return c1() + size_t(ws / 2) * (hs / 2);
    }
    // A semi-planar row holds ws / 2 two-byte pairs, hence ws bytes; a planar row holds ws / 2
    // single bytes.
    int cstride() const { return fi.kind == Kind::SP420 ? ws : ws / 2; }
    // Together with v(), this turns memory order into meaning: a V-first picture has U in the
    // second chroma plane. Callers can then pass u() and v() to libyuv without looking at the
    // order themselves.
    uint8_t* u() const { return fi.vFirst ? c2() : c1(); }
    uint8_t* v() const { return fi.vFirst ? c1() : c2(); }
    // Converts the pixel stride into bytes for packed formats. The default returns ws, the byte
    // stride of a luma plane.
    int packedStride() const {
        switch (fi.kind) {
            case Kind::ARGB: return ws * 4;
            case Kind::RAW: return ws * 3;
            case Kind::YUYV: return ws * 2;
            default: return ws;
        }
    }
};

// Sets errno and yields -1 in one expression, so that an error path can be written as a single
// return.
int fail(int err) {
    errno = err;
    return -1;
}

// The format must consume exactly two int arguments and bring its own newline. The prefix length n
// shifts the second write behind "[rga] ", and text beyond the 256-byte buffer is cut off.
void logRga(const char* fmt, int a, int b) {
    char line[256];
    int n = snprintf(line, sizeof line, "[rga] ");
    snprintf(line + n, sizeof line - (size_t)n, fmt, a, b);
    standin_log(stdout, line);
}

// Compares against the engine's codes, not degrees: a value of 90 or 180 is refused. It must pass
// before rotationMode is used, since that function maps unknown codes to no rotation.
bool validRotation(int r) {
    return r == RGA_ROT_NONE || r == RGA_ROT_90 || r == RGA_ROT_180 || r == RGA_ROT_270;
}

libyuv::RotationMode rotationMode(int r) {
    switch (r) {
        case RGA_ROT_90: return libyuv::kRotate90;
        case RGA_ROT_180: return libyuv::kRotate180;
        case RGA_ROT_270: return libyuv::kRotate270;
        default: return libyuv::kRotate0;
    }
}

// Checks a surface and flattens it into a Pic. The routes do no bounds checks of their own and
// rely on these: positive size, strides at least as large as the size, and both within
// RGA_MAX_DIMENSION. The actual size of the memory behind virAddr is not known here, so the caller
// must provide enough.
bool resolve(const RgaSurface* s, Pic* out) {
    const RgaRect& r = s->rect;
    if (!s->virAddr || !formatInfo(r.format, &out->fi)) return false;
    // Pic has no field for an offset and its planes are computed from the base address, so a
    // non-zero offset is refused instead of being ignored.
    if (r.xoffset != 0 || r.yoffset != 0) return false;
    if (r.width <= 0 || r.height <= 0 || r.width > RGA_MAX_DIMENSION || r.height > RGA_MAX_DIMENSION)
        return false;
    if (r.wstride < r.width || r.hstride < r.height || r.wstride > RGA_MAX_DIMENSION ||
        r.hstride > RGA_MAX_DIMENSION)
        return false;
    Kind k = out->fi.kind;
    // Planar chroma rows are wstride / 2 bytes and 4:2:0 planes hold
    // hstride / 2 rows, so those strides must be even.
    if (isYuv(k) && k != Kind::YUYV && (r.wstride & 1)) return false;
    // Only planar 4:2:0 needs an even height stride: c2() places the third plane after hs / 2
    // rows. Semi-planar chroma has no plane behind it, and 4:2:2 chroma has hs full rows.
    if (k == Kind::P420 && (r.hstride & 1)) return false;
    out->base = static_cast<uint8_t*>(s->virAddr);
    out->w = r.width;
    out->h = r.height;
    out->ws = r.wstride;
    out->hs = r.hstride;
    return true;
}

}  // namespace

// The two codes are checked independently, because blitGeneral can read each Kind and fromI420 can
// write each Kind. A new Kind must be handled on both sides for this to remain true.
bool rgaFormatPairSupported(int srcFormat, int dstFormat) {
    FormatInfo a, b;
    return formatInfo(srcFormat, &a) && formatInfo(dstFormat, &b);
}

// Counts whole strides, padding included: 640 x 480 gives 460800 bytes for the 4:2:0 kinds and
// 614400 for 4:2:2. Zero also reports a stride that is not positive. RGA_MAX_DIMENSION is not
// applied here.
size_t rgaPictureBytes(int format, int wstride, int hstride) {
    FormatInfo fi;
    if (!formatInfo(format, &fi) || wstride <= 0 || hstride <= 0) return 0;
    size_t px = size_t(wstride) * hstride;
    switch (fi.kind) {
        case Kind::ARGB: return px * 4;
        case Kind::RAW: return px * 3;
        case Kind::YUYV: return px * 2;
        case Kind::P422: return px + 2 * size_t(wstride / 2) * hstride;
        case Kind::P420: return px + 2 * size_t(wstride / 2) * (hstride / 2);
        // An odd height stride still needs a chroma row for its last luma row, so the row count is
        // rounded up: 1081 rows of luma take 541 of chroma.
        case Kind::SP420: return px + size_t(wstride) * halfUp(hstride);
    }
    return 0;
}

struct RockchipRga::Impl {
    // Each stage of a blit has its own buffer, as it reads the previous stage's output while
    // writing: a holds the converted source, b the scaled picture, c the rotated one. The one-step
    // semi-planar and YUYV routes use only a. Sharing one buffer between stages would overwrite or
    // free the input.
    Scratch a, b, c;

    int blitRgb(const Pic& s, const Pic& d, int rot, int tw, int th);
    int blitSemiPlanar(const Pic& s, const Pic& d, int tw, int th);
    int blitYuyvToNv12(const Pic& s, const Pic& d);
    int blitGeneral(const Pic& s, const Pic& d, int rot, int tw, int th);
    int fromI420(const I420View& v, const Pic& d);
};

RockchipRga::RockchipRga() {}
RockchipRga::~RockchipRga() { RkRgaDeInit(); }

int RockchipRga::RkRgaInit() {
    // A repeated call succeeds and keeps the existing context with its grown buffers.
    if (impl_) return 0;
    impl_ = new (std::nothrow) Impl;
    if (!impl_) return fail(ENOMEM);
    return 0;
}

// May be called repeatedly, and the destructor calls it again; the null impl_ makes later calls do
// nothing. Blits then fail with ENODEV until RkRgaInit is called.
int RockchipRga::RkRgaDeInit() {
    if (impl_) {
        impl_->a.release();
        impl_->b.release();
        impl_->c.release();
        delete impl_;
        impl_ = nullptr;
    }
    return 0;
}

int RockchipRga::RkRgaBlit(RgaSurface* src, RgaSurface* dst, RgaSurface* src1) {
    if (!impl_) return fail(ENODEV);
    if (!src || !dst || src1) return fail(EINVAL);
    FormatInfo fs, fd;
    // Tested before resolve(), which would also reject an unknown code but report it as EINVAL
    // without a log line.
    if (!formatInfo(src->rect.format, &fs) || !formatInfo(dst->rect.format, &fd)) {
        logRga("unsupported format pair 0x%x -> 0x%x\n", src->rect.format, dst->rect.format);
        return fail(ENOTSUP);
    }
    if (!validRotation(src->rotation)) {
        logRga("unsupported rotation %d (format 0x%x)\n", src->rotation, src->rect.format);
        return fail(ENOTSUP);
    }
    Pic s, d;
    if (!resolve(src, &s) || !resolve(dst, &d)) return fail(EINVAL);

    int rot = src->rotation;
    bool quarter = rot == RGA_ROT_90 || rot == RGA_ROT_270;
    // Size of the picture before rotation: the destination's, swapped for
    // quarter turns.
    int tw = quarter ? d.h : d.w;
    // Example: a 90 degree turn into a 720 x 1280 destination gives tw = 1280 and th = 720. A 1920
    // x 1080 source is scaled to 1280 x 720 first, and the turn then fills the destination
    // exactly.
    int th = quarter ? d.w : d.h;

    // The order of the tests selects the cheapest route that fits. Kinds excluded from
    // blitSemiPlanar here are ones its switch has no case for.
    if (isRgb(s.fi.kind) && isRgb(d.fi.kind)) return impl_->blitRgb(s, d, rot, tw, th);
    if (s.fi.kind == Kind::SP420 && rot == RGA_ROT_NONE && d.fi.kind != Kind::P422 &&
        d.fi.kind != Kind::YUYV)
        return impl_->blitSemiPlanar(s, d, tw, th);
    // The direct conversion writes U before V, so a V-first destination goes through blitGeneral.
    if (s.fi.kind == Kind::YUYV && rot == RGA_ROT_NONE && d.fi.kind == Kind::SP420 && !d.fi.vFirst)
        return impl_->blitYuyvToNv12(s, d);
    return impl_->blitGeneral(s, d, rot, tw, th);
}

int RockchipRga::Impl::blitYuyvToNv12(const Pic& s, const Pic& d) {
    if (s.w == d.w && s.h == d.h)
        return libyuv::YUY2ToNV12(s.base, s.packedStride(), d.y(), d.ws, d.c1(), d.ws, d.w, d.h) == 0
                   ? 0
                   : fail(EINVAL);
    // The intermediate has the source's size with tight rows. Chroma rows hold whole pairs, so a
    // width of 641 needs 642 bytes, one more than its luma row.
    size_t ySize = size_t(s.w) * s.h;
    int uvs = 2 * halfUp(s.w);
    if (!a.ensure(ySize + size_t(uvs) * halfUp(s.h))) return fail(ENOMEM);
    if (libyuv::YUY2ToNV12(s.base, s.packedStride(), a.p, s.w, a.p + ySize, uvs, s.w, s.h) != 0)
        return fail(EINVAL);
    return libyuv::NV12Scale(a.p, s.w, a.p + ySize, uvs, s.w, s.h, d.y(), d.ws, d.c1(), d.ws, d.w,
                             d.h, libyuv::kFilterBilinear) == 0
               ? 0
               : fail(EINVAL);
}

int RockchipRga::Impl::blitRgb(const Pic& s, const Pic& d, int rot, int tw, int th) {
    if (rot == RGA_ROT_NONE && s.w == d.w && s.h == d.h && s.fi.kind == d.fi.kind) {
        int bpp = s.fi.kind == Kind::ARGB ? 4 : 3;
        // Copies only the visible bytes of each row; padding up to the destination stride stays as
        // it was.
        libyuv::CopyPlane(s.base, s.packedStride(), d.base, d.packedStride(), s.w * bpp, s.h);
        return 0;
    }
    const uint8_t* cur;
    int curStride;
    // cur, curStride, cw and ch describe the latest stage's picture and move on together after
    // each step.
    int cw = s.w, ch = s.h;
    if (s.fi.kind == Kind::ARGB) {
        cur = s.base;
        curStride = s.packedStride();
    } else {
        if (!a.ensure(size_t(s.w) * s.h * 4)) return fail(ENOMEM);
        libyuv::RAWToARGB(s.base, s.packedStride(), a.p, s.w * 4, s.w, s.h);
        cur = a.p;
        curStride = s.w * 4;
    }
    if (cw != tw || ch != th) {
        uint8_t* out;
        int outStride;
        // Without a rotation to follow, an ARGB destination takes the scaled picture directly.
        // Otherwise the result must wait in b for the next stage.
        if (rot == RGA_ROT_NONE && d.fi.kind == Kind::ARGB) {
            out = d.base;
            outStride = d.packedStride();
        } else {
            if (!b.ensure(size_t(tw) * th * 4)) return fail(ENOMEM);
            out = b.p;
            outStride = tw * 4;
        }
        if (libyuv::ARGBScale(cur, curStride, cw, ch, out, outStride, tw, th,
                              libyuv::kFilterBilinear) != 0)
            return fail(EINVAL);
        // The output pointer tells whether the stage already wrote the destination; if so, the
        // final copy must be skipped.
        if (out == d.base) return 0;
        cur = out;
        curStride = outStride;
        cw = tw;
        ch = th;
    }
    if (rot != RGA_ROT_NONE) {
        uint8_t* out;
        int outStride;
        if (d.fi.kind == Kind::ARGB) {
            out = d.base;
            outStride = d.packedStride();
        } else {
            if (!c.ensure(size_t(d.w) * d.h * 4)) return fail(ENOMEM);
            out = c.p;
            outStride = d.w * 4;
        }
        // cw x ch is the size before the turn, which libyuv expects; the result is d.w x d.h.
        // These two variables are not updated afterwards, so the final step uses the destination's
        // size.
        if (libyuv::ARGBRotate(cur, curStride, out, outStride, cw, ch, rotationMode(rot)) != 0)
            return fail(EINVAL);
        if (out == d.base) return 0;
        cur = out;
        curStride = outStride;
    }
    // An ARGB destination gets here only from an RGB24 source of equal size without rotation,
    // since the other cases have been written and returned above.
    if (d.fi.kind == Kind::ARGB)
        libyuv::ARGBCopy(cur, curStride, d.base, d.packedStride(), d.w, d.h);
    else
        libyuv::ARGBToRAW(cur, curStride, d.base, d.packedStride(), d.w, d.h);
    return 0;
}

int RockchipRga::Impl::blitSemiPlanar(const Pic& s, const Pic& d, int tw, int th) {
    const uint8_t* y = s.y();
    const uint8_t* uv = s.c1();
    int ys = s.ws, uvs = s.ws;
    bool vFirst = s.fi.vFirst;
    if (s.w != tw || s.h != th) {
        // With equal chroma order, the scaler can treat V,U pairs like U,V pairs: it resamples
        // each byte of a pair separately, so the order carries over.
        if (d.fi.kind == Kind::SP420 && d.fi.vFirst == vFirst) {
            return libyuv::NV12Scale(y, ys, uv, uvs, s.w, s.h, d.y(), d.ws, d.c1(), d.ws, d.w, d.h,
                                     libyuv::kFilterBilinear) == 0
                       ? 0
                       : fail(EINVAL);
        }
        size_t ySize = size_t(tw) * th;
        if (!a.ensure(ySize + size_t(2 * halfUp(tw)) * halfUp(th))) return fail(ENOMEM);
        uint8_t* sy = a.p;
        uint8_t* suv = a.p + ySize;
        if (libyuv::NV12Scale(y, ys, uv, uvs, s.w, s.h, sy, tw, suv, 2 * halfUp(tw), tw, th,
                              libyuv::kFilterBilinear) != 0)
            return fail(EINVAL);
        // From here on the scaled copy replaces the source. vFirst still applies, as scaling did
        // not change the pair order.
        y = sy;
        uv = suv;
        ys = tw;
        uvs = 2 * halfUp(tw);
    }
    int w = d.w, h = d.h;
    int r = 0;
    switch (d.fi.kind) {
        case Kind::SP420:
            libyuv::CopyPlane(y, ys, d.y(), d.ws, w, h);
            if (d.fi.vFirst == vFirst)
                libyuv::CopyPlane(uv, uvs, d.c1(), d.ws, 2 * halfUp(w), halfUp(h));
            else
                libyuv::SwapUVPlane(uv, uvs, d.c1(), d.ws, halfUp(w), halfUp(h));
            break;
        case Kind::P420: {
            uint8_t* du = d.u();
            uint8_t* dv = d.v();
            // NV12ToI420 sends the first byte of each pair to its "u" output. For a V-first source
            // that byte is V, so the destination's V plane has to be passed there.
            if (vFirst) std::swap(du, dv);  // the first interleaved byte goes to "u"
            r = libyuv::NV12ToI420(y, ys, uv, uvs, d.y(), d.ws, du, d.cstride(), dv, d.cstride(),
                                   w, h);
            break;
        }
        case Kind::RAW:
            r = vFirst ? libyuv::NV21ToRAW(y, ys, uv, uvs, d.base, d.packedStride(), w, h)
                       : libyuv::NV12ToRAW(y, ys, uv, uvs, d.base, d.packedStride(), w, h);
            break;
        case Kind::ARGB:
            r = vFirst ? libyuv::NV21ToARGB(y, ys, uv, uvs, d.base, d.packedStride(), w, h)
                       : libyuv::NV12ToARGB(y, ys, uv, uvs, d.base, d.packedStride(), w, h);
            break;
        default:
            return fail(ENOTSUP);
    }
    return r == 0 ? 0 : fail(EINVAL);
}

int RockchipRga::Impl::blitGeneral(const Pic& s, const Pic& d, int rot, int tw, int th) {
    // 1. Source as planar 4:2:0 at its own size (planar I420 is read in place).
    I420View cur;
    I420Buf buf;
    // A planar 4:2:0 source skips the carve and leaves buf unset, which is why cur is filled from
    // the source below in that case.
    if (s.fi.kind != Kind::P420 && !carveI420(a, s.w, s.h, &buf)) return fail(ENOMEM);
    int r = 0;
    switch (s.fi.kind) {
        case Kind::P420:
            break;
        case Kind::SP420: {
            uint8_t* fu = buf.u;
            uint8_t* fv = buf.v;
            // The split writes the first byte of each pair to its first output, so the targets are
            // exchanged for V-first pairs to leave U in buf.u.
            if (s.fi.vFirst) std::swap(fu, fv);
            libyuv::SplitUVPlane(s.c1(), s.ws, fu, buf.cs, fv, buf.cs, halfUp(s.w), halfUp(s.h));
            break;
        }
        case Kind::P422:
            r = libyuv::I422ToI420(s.y(), s.ws, s.u(), s.cstride(), s.v(), s.cstride(), buf.y,
                                   buf.ys, buf.u, buf.cs, buf.v, buf.cs, s.w, s.h);
            break;
        case Kind::YUYV:
            r = libyuv::YUY2ToI420(s.base, s.packedStride(), buf.y, buf.ys, buf.u, buf.cs, buf.v,
                                   buf.cs, s.w, s.h);
            break;
        case Kind::RAW:
            r = libyuv::RAWToI420(s.base, s.packedStride(), buf.y, buf.ys, buf.u, buf.cs, buf.v,
                                  buf.cs, s.w, s.h);
            break;
        case Kind::ARGB:
            r = libyuv::ARGBToI420(s.base, s.packedStride(), buf.y, buf.ys, buf.u, buf.cs, buf.v,
                                   buf.cs, s.w, s.h);
            break;
    }
    if (s.fi.kind == Kind::P420) {
        cur = {s.y(), s.ws, s.u(), s.cstride(), s.v(), s.cstride(), s.w, s.h};
    } else {
        cur = buf.view();
        // Only chroma was split into the scratch; buf.y was never written. The view must point
        // back to the source's luma and its stride.
        if (s.fi.kind == Kind::SP420) {  // luma read in place
            cur.y = s.y();
            cur.ys = s.ws;
        }
    }
    if (r != 0) return fail(EINVAL);

    // 2. Scale to the size before rotation.
    if (cur.w != tw || cur.h != th) {
        // Reusing buf is fine because cur holds its own copies of the pointers, and b is a
        // different block from the one cur may point into.
        if (!carveI420(b, tw, th, &buf)) return fail(ENOMEM);
        if (libyuv::I420Scale(cur.y, cur.ys, cur.u, cur.us, cur.v, cur.vs, cur.w, cur.h, buf.y,
                              buf.ys, buf.u, buf.cs, buf.v, buf.cs, tw, th,
                              libyuv::kFilterBilinear) != 0)
            return fail(EINVAL);
        cur = buf.view();
    }

    // 3. Rotate.
    if (rot != RGA_ROT_NONE) {
        // The buffer has the destination's size, the size after the turn, while I420Rotate below
        // is given cur's size from before it.
        if (!carveI420(c, d.w, d.h, &buf)) return fail(ENOMEM);
        if (libyuv::I420Rotate(cur.y, cur.ys, cur.u, cur.us, cur.v, cur.vs, buf.y, buf.ys, buf.u,
                               buf.cs, buf.v, buf.cs, cur.w, cur.h, rotationMode(rot)) != 0)
            return fail(EINVAL);
        cur = buf.view();
    }
    return fromI420(cur, d);
}

// Last step of the general route. The view must already measure d.w x d.h, because no size is
// compared here. Planar outputs go through d.u() and d.v(), which apply the chroma order;
// semi-planar ones choose between the NV21 and NV12 writers.
int RockchipRga::Impl::fromI420(const I420View& v, const Pic& d) {
    int w = d.w, h = d.h;
    int r = 0;
    switch (d.fi.kind) {
        case Kind::P420:
            r = libyuv::I420Copy(v.y, v.ys, v.u, v.us, v.v, v.vs, d.y(), d.ws, d.u(), d.cstride(),
                                 d.v(), d.cstride(), w, h);
            break;
        case Kind::SP420:
            r = d.fi.vFirst ? libyuv::I420ToNV21(v.y, v.ys, v.u, v.us, v.v, v.vs, d.y(), d.ws,
                                                 d.c1(), d.ws, w, h)
                            : libyuv::I420ToNV12(v.y, v.ys, v.u, v.us, v.v, v.vs, d.y(), d.ws,
                                                 d.c1(), d.ws, w, h);
            break;
        case Kind::P422:
            r = libyuv::I420ToI422(v.y, v.ys, v.u, v.us, v.v, v.vs, d.y(), d.ws, d.u(), d.cstride(),
                                   d.v(), d.cstride(), w, h);
            break;
        case Kind::YUYV:
            r = libyuv::I420ToYUY2(v.y, v.ys, v.u, v.us, v.v, v.vs, d.base, d.packedStride(), w, h);
            break;
        case Kind::RAW:
            r = libyuv::I420ToRAW(v.y, v.ys, v.u, v.us, v.v, v.vs, d.base, d.packedStride(), w, h);
            break;
        case Kind::ARGB:
            r = libyuv::I420ToARGB(v.y, v.ys, v.u, v.us, v.v, v.vs, d.base, d.packedStride(), w, h);
            break;
    }
    return r == 0 ? 0 : fail(EINVAL);
}
