// Test pictures for the conversion tests: four solid quadrants (red top
// left, green top right, blue bottom left, grey bottom right) written in
// every form the engine converts from, and samplers that read one pixel back
// from every form it converts to. Written from the colour formulas, not with
// the conversion library, so the tests do not restate it.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace fixture {

struct Rgb {
    int r, g, b;
};
struct Yuv {
    int y, u, v;
};

// Quadrant colours: index = (bottom ? 2 : 0) + (right ? 1 : 0).
inline const Rgb kQuad[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {128, 128, 128}};

inline int clamp255(double v) { return std::max(0, std::min(255, int(std::lround(v)))); }

// BT.601, limited range (video) or full range (JPEG).
inline Yuv toYuv(Rgb c, bool full) {
    if (full)
        return {clamp255(0.299 * c.r + 0.587 * c.g + 0.114 * c.b),
                clamp255(128 - 0.168736 * c.r - 0.331264 * c.g + 0.5 * c.b),
                clamp255(128 + 0.5 * c.r - 0.418688 * c.g - 0.081312 * c.b)};
    return {clamp255(16 + 0.257 * c.r + 0.504 * c.g + 0.098 * c.b),
            clamp255(128 - 0.148 * c.r - 0.291 * c.g + 0.439 * c.b),
            clamp255(128 + 0.439 * c.r - 0.368 * c.g - 0.071 * c.b)};
}

inline int quadAt(int x, int y, int w, int h) { return (y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0); }
inline Rgb rgbAt(int x, int y, int w, int h) { return kQuad[quadAt(x, y, w, h)]; }

// ---- sources ----------------------------------------------------------------
inline std::vector<uint8_t> makeRgb24(int w, int h) {
    std::vector<uint8_t> p(size_t(w) * h * 3);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            Rgb c = rgbAt(x, y, w, h);
            uint8_t* o = &p[(size_t(y) * w + x) * 3];
            o[0] = c.r;
            o[1] = c.g;
            o[2] = c.b;
        }
    return p;
}

// Three separate planes with line sizes (as a decoder hands them over).
struct Planar {
    std::vector<uint8_t> y, u, v;
    int ly, lu, lv;
};
inline Planar makePlanar(int w, int h, bool p422, bool full, int pad = 0) {
    Planar p;
    int cw = w / 2, ch = p422 ? h : h / 2;
    p.ly = w + pad;
    p.lu = p.lv = cw + pad;
    // Padding bytes carry a colour of their own so reading them shows.
    p.y.assign(size_t(p.ly) * h, 250);
    p.u.assign(size_t(p.lu) * ch, 5);
    p.v.assign(size_t(p.lv) * ch, 5);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) p.y[size_t(y) * p.ly + x] = toYuv(rgbAt(x, y, w, h), full).y;
    for (int y = 0; y < ch; y++)
        for (int x = 0; x < cw; x++) {
            Yuv c = toYuv(rgbAt(2 * x, p422 ? y : 2 * y, w, h), full);
            p.u[size_t(y) * p.lu + x] = c.u;
            p.v[size_t(y) * p.lv + x] = c.v;
        }
    return p;
}

// One buffer: Y (ws x hs) then U then V planes (wstride / 2 each).
inline std::vector<uint8_t> makeI420(int w, int h, bool full = false) {
    std::vector<uint8_t> p(size_t(w) * h * 3 / 2);
    Planar s = makePlanar(w, h, false, full);
    memcpy(p.data(), s.y.data(), s.y.size());
    memcpy(p.data() + s.y.size(), s.u.data(), s.u.size());
    memcpy(p.data() + s.y.size() + s.u.size(), s.v.data(), s.v.size());
    return p;
}

inline std::vector<uint8_t> makeNv12(int w, int h, int ws, int hs) {
    std::vector<uint8_t> p(size_t(ws) * hs * 3 / 2 + ws, 0);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) p[size_t(y) * ws + x] = toYuv(rgbAt(x, y, w, h), false).y;
    uint8_t* uv = p.data() + size_t(ws) * hs;
    for (int y = 0; y < h / 2; y++)
        for (int x = 0; x < w / 2; x++) {
            Yuv c = toYuv(rgbAt(2 * x, 2 * y, w, h), false);
            uv[size_t(y) * ws + 2 * x] = c.u;
            uv[size_t(y) * ws + 2 * x + 1] = c.v;
        }
    return p;
}

inline std::vector<uint8_t> makeYuyv(int w, int h, int strideBytes = 0) {
    if (!strideBytes) strideBytes = w * 2;
    std::vector<uint8_t> p(size_t(strideBytes) * h, 0);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x += 2) {
            Yuv c = toYuv(rgbAt(x, y, w, h), false);
            uint8_t* o = &p[size_t(y) * strideBytes + x * 2];
            o[0] = c.y;
            o[1] = c.u;
            o[2] = c.y;
            o[3] = c.v;
        }
    return p;
}

// ---- outputs ------------------------------------------------------------------
enum class Out { NV12, I420, YUYV, UYVY, RGB24, ARGB };

struct OutSpec {
    Out fmt;
    int w, h;    // picture
    int ws, hs;  // strides in pixels (the chroma plane starts at ws x hs)
};

inline bool isYuvOut(Out f) { return f != Out::RGB24 && f != Out::ARGB; }

inline Yuv sampleYuv(const uint8_t* p, const OutSpec& s, int x, int y) {
    switch (s.fmt) {
        case Out::NV12: {
            const uint8_t* uv = p + size_t(s.ws) * s.hs + size_t(y / 2) * s.ws + (x & ~1);
            return {p[size_t(y) * s.ws + x], uv[0], uv[1]};
        }
        case Out::I420: {
            const uint8_t* u = p + size_t(s.ws) * s.hs;
            const uint8_t* v = u + size_t(s.ws / 2) * (s.hs / 2);
            size_t c = size_t(y / 2) * (s.ws / 2) + x / 2;
            return {p[size_t(y) * s.ws + x], u[c], v[c]};
        }
        case Out::YUYV: {
            const uint8_t* q = p + size_t(y) * s.ws * 2 + (x & ~1) * 2;
            return {q[(x & 1) ? 2 : 0], q[1], q[3]};
        }
        case Out::UYVY: {
            const uint8_t* q = p + size_t(y) * s.ws * 2 + (x & ~1) * 2;
            return {q[(x & 1) ? 3 : 1], q[0], q[2]};
        }
        default:
            return {0, 0, 0};
    }
}

inline Rgb sampleRgb(const uint8_t* p, const OutSpec& s, int x, int y) {
    if (s.fmt == Out::RGB24) {
        const uint8_t* q = p + (size_t(y) * s.ws + x) * 3;
        return {q[0], q[1], q[2]};
    }
    const uint8_t* q = p + (size_t(y) * s.ws + x) * 4;  // B, G, R, A
    return {q[2], q[1], q[0]};
}

// Source quadrant seen at output quadrant (qx, qy) after a clockwise turn.
inline int sourceQuadrant(int qx, int qy, int degrees) {
    int sx = qx, sy = qy;
    switch (degrees) {
        case 90: sx = qy; sy = 1 - qx; break;
        case 180: sx = 1 - qx; sy = 1 - qy; break;
        case 270: sx = 1 - qy; sy = qx; break;
        default: break;
    }
    return sy * 2 + sx;
}

enum class Expect { YuvLimited, YuvFull, Rgb };

// Checks the colour at the centre of each output quadrant.
inline void expectQuadrants(const uint8_t* p, const OutSpec& s, int degrees, Expect e,
                            const std::string& what) {
    for (int qy = 0; qy < 2; qy++)
        for (int qx = 0; qx < 2; qx++) {
            int x = s.w / 4 + qx * (s.w / 2), y = s.h / 4 + qy * (s.h / 2);
            Rgb want = kQuad[sourceQuadrant(qx, qy, degrees)];
            std::string at = what + " quadrant " + std::to_string(qx) + "," + std::to_string(qy);
            if (isYuvOut(s.fmt)) {
                Yuv got = sampleYuv(p, s, x, y);
                Yuv exp = toYuv(want, e == Expect::YuvFull);
                EXPECT_NEAR(got.y, exp.y, 4) << at;
                EXPECT_NEAR(got.u, exp.u, 4) << at;
                EXPECT_NEAR(got.v, exp.v, 4) << at;
            } else {
                Rgb got = sampleRgb(p, s, x, y);
                EXPECT_NEAR(got.r, want.r, 10) << at;
                EXPECT_NEAR(got.g, want.g, 10) << at;
                EXPECT_NEAR(got.b, want.b, 10) << at;
            }
        }
}

// Destination with canary bytes after `bytes`.
constexpr uint8_t kCanary = 0xA5;
constexpr size_t kCanaryBytes = 4096;
struct Dest {
    std::vector<uint8_t> buf;
    size_t bytes;
    explicit Dest(size_t n) : buf(n + kCanaryBytes, kCanary), bytes(n) {}
    uint8_t* data() { return buf.data(); }
    bool canaryIntact() const {
        return std::all_of(buf.begin() + bytes, buf.end(), [](uint8_t b) { return b == kCanary; });
    }
    bool untouched() const {
        return std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == kCanary; });
    }
};

}  // namespace fixture
