// The scopes library: where each overlay lands, what its canvas holds, and
// the pixels that come out of the 70 % blend. Fixtures are chosen so that the
// canvas is shown 1:1 wherever exact pixels are asserted; elsewhere the
// waveforms are checked by shape after their rescale.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "ScopePicture.h"
#include "ScopesInternal.h"
#include "orvx_statistics.h"

using namespace orvx_scopes;

namespace {

_ORVX_STATISTIC_PIC_POS_T P(int pos) { return static_cast<_ORVX_STATISTIC_PIC_POS_T>(pos); }

enum Overlay { kLuma, kParade0, kParade2, kVector, kHist };

ScopeRect rectOf(Overlay o, int w, int h, int pos) {
    ScopeRect r{0, 0, 0, 0}, panels[3];
    switch (o) {
        case kLuma: luma_waveform_rect(w, h, pos, &r); break;
        case kParade0:
        case kParade2:
            if (parade_panel_rects(w, h, pos, panels)) r = panels[o == kParade0 ? 0 : 2];
            break;
        case kVector: vectorscope_rect(w, h, pos, &r); break;
        case kHist: histogram_rect(w, h, pos, &r); break;
    }
    return r;
}

// Sizes in single precision (1920 x 0.9f is 1728, in double it would be
// 1727), offsets truncated.
TEST(ScopePlacement, RectanglesAtTheEngineSizes) {
    struct Row {
        int w, h;
        Overlay o;
        int pos;
        ScopeRect want;
    } rows[] = {
        {1920, 1080, kLuma, 0, {192, 108, 1536, 864}},    {1920, 1080, kParade0, 0, {96, 108, 576, 864}},
        {1920, 1080, kParade2, 0, {1248, 108, 576, 864}}, {1920, 1080, kVector, 0, {582, 162, 756, 756}},
        {1920, 1080, kHist, 0, {192, 270, 1536, 540}},    {1920, 1080, kLuma, 2, {96, 540, 1728, 540}},
        {1920, 1080, kParade0, 2, {96, 756, 576, 324}},   {1920, 1080, kParade2, 2, {1248, 755, 576, 324}},
        {1920, 1080, kVector, 2, {771, 351, 378, 378}},   {1920, 1080, kHist, 2, {192, 405, 1536, 540}},
        {1920, 1080, kLuma, 3, {10, 567, 576, 324}},      {1920, 1080, kParade0, 3, {10, 604, 192, 324}},
        {1920, 1080, kParade2, 3, {394, 604, 192, 324}},  {1920, 1080, kVector, 3, {50, 526, 378, 378}},
        {1920, 1080, kHist, 3, {50, 607, 768, 270}},      {1280, 720, kLuma, 0, {128, 72, 1024, 576}},
        {1280, 720, kParade0, 0, {64, 72, 384, 576}},     {1280, 720, kParade2, 0, {832, 72, 384, 576}},
        {1280, 720, kVector, 0, {389, 109, 502, 502}},    {1280, 720, kHist, 0, {128, 180, 1024, 360}},
        {1280, 720, kLuma, 2, {64, 360, 1152, 360}},      {1280, 720, kParade0, 2, {64, 504, 384, 216}},
        {1280, 720, kParade2, 2, {832, 503, 384, 216}},   {1280, 720, kVector, 2, {514, 234, 251, 251}},
        {1280, 720, kHist, 2, {128, 270, 1024, 360}},     {1280, 720, kLuma, 3, {10, 378, 384, 216}},
        {1280, 720, kParade0, 3, {10, 403, 128, 216}},    {1280, 720, kParade2, 3, {266, 403, 128, 216}},
        {1280, 720, kVector, 3, {50, 351, 251, 251}},     {1280, 720, kHist, 3, {50, 405, 512, 180}},
        {848, 480, kLuma, 0, {85, 48, 678, 384}},         {848, 480, kParade0, 0, {43, 48, 254, 384}},
        {848, 480, kParade2, 0, {551, 48, 254, 384}},     {848, 480, kVector, 0, {256, 72, 336, 336}},
        {848, 480, kHist, 0, {85, 120, 678, 240}},        {848, 480, kLuma, 2, {42, 240, 763, 240}},
        {848, 480, kParade0, 2, {43, 336, 254, 144}},     {848, 480, kParade2, 2, {551, 335, 254, 144}},
        {848, 480, kVector, 2, {340, 156, 168, 168}},     {848, 480, kHist, 2, {85, 180, 678, 240}},
        {848, 480, kLuma, 3, {10, 252, 254, 144}},        {848, 480, kParade0, 3, {10, 268, 84, 144}},
        {848, 480, kParade2, 3, {178, 268, 84, 144}},     {848, 480, kVector, 3, {50, 234, 168, 168}},
        {848, 480, kHist, 3, {50, 270, 339, 120}},
    };
    for (const Row& r : rows) {
        ScopeRect got = rectOf(r.o, r.w, r.h, r.pos);
        EXPECT_EQ(got, r.want) << r.w << "x" << r.h << " overlay " << r.o << " placement " << r.pos << ": got {"
                               << got.x << ", " << got.y << ", " << got.w << ", " << got.h << "}";
        // Placement 1 is placement 0.
        if (r.pos == 0) {
            EXPECT_EQ(rectOf(r.o, r.w, r.h, 1), r.want);
        }
    }
}

// From outside: the pixels that change are exactly the overlay's rectangle.
TEST(ScopePlacement, OverlaysCoverTheirRectangleAt1080p) {
    reset_waveform_state();
    const Rgb grey{200, 200, 200};
    Picture before(1920, 1080, grey);
    std::vector<uint8_t> y(1920 * 1080, 120);

    Picture hist = before;
    orvx_caclbgrImg2Hist(hist.data(), 1920, 1080, P(2));
    EXPECT_EQ(hist.changedBox(before), (ScopeRect{192, 405, 1536, 540}));

    Picture luma = before;  // first call: the black canvas covers the whole rectangle
    orvx_getNV12Waveform(y.data(), 1920, 1080, luma.data(), P(2));
    EXPECT_EQ(luma.changedBox(before), (ScopeRect{96, 540, 1728, 540}));
}

using Draw = std::function<void(Picture&, int pos)>;
struct Named {
    const char* name;
    Draw draw;
};
std::vector<Named> allOverlays(std::vector<uint8_t>& y) {
    return {
        {"luma", [&y](Picture& p, int pos) { orvx_getNV12Waveform(y.data(), p.w, p.h, p.data(), P(pos)); }},
        {"parade", [](Picture& p, int pos) { orvx_getBGRImgWaveform(p.data(), p.w, p.h, P(pos)); }},
        {"vector", [](Picture& p, int pos) { orvx_getBGRImgVectorScopeData(p.data(), p.w, p.h, P(pos)); }},
        {"hist", [](Picture& p, int pos) { orvx_caclbgrImg2Hist(p.data(), p.w, p.h, P(pos)); }},
    };
}

TEST(ScopePlacement, Placements4To7DrawNothing) {
    std::vector<uint8_t> y(848 * 480, 200);
    for (auto& o : allOverlays(y))
        for (int pos = 4; pos <= 7; ++pos) {
            Picture before(848, 480, {90, 160, 30});
            Picture p = before;
            o.draw(p, pos);
            EXPECT_EQ(p.changedBox(before).w, 0) << o.name << " placement " << pos;
        }
}

// A very narrow or tall picture: the part of the overlay inside the picture
// is drawn, nothing outside it is touched, and nothing is thrown.
TEST(ScopePlacement, OverlaysThatDoNotFitAreClipped) {
    struct Row {
        const char* name;
        int w, h, pos;
        ScopeRect want;  // changed region, w 0 for none
    } rows[] = {
        {"vector", 640, 4000, 0, {0, 600, 640, 2800}},   // 2L = 2800 wider than the picture
        {"vector", 640, 3000, 3, {50, 1462, 590, 1050}},  // L = 1050 from x 50: right part cut
        {"hist", 640, 1, 0, {0, 0, 0, 0}},                // no histogram rows
        {"luma", 4, 4, 0, {0, 0, 3, 3}},                  // 3 x 3 overlay
        {"luma", 4001, 8, 0, {0, 0, 0, 0}},               // wider than the canvas
        {"parade", 5, 40, 3, {0, 0, 0, 0}},               // panels 0 pixels wide
    };
    for (const Row& r : rows) {
        reset_waveform_state();
        std::vector<uint8_t> y((size_t)r.w * r.h, 100);
        Picture before(r.w, r.h, {200, 200, 200});
        Picture p = before;
        for (auto& o : allOverlays(y))
            if (std::string(o.name) == r.name) {
                EXPECT_NO_THROW(o.draw(p, r.pos)) << r.name;
            }
        EXPECT_EQ(p.changedBox(before), r.want) << r.name << " " << r.w << "x" << r.h << " placement " << r.pos;
    }
}

TEST(ScopeInput, NarrowPicturesAreRefusedWithAMessage) {
    struct Row {
        const char* fn;
        void (*draw)(unsigned char*, int, int, _ORVX_STATISTIC_PIC_POS_T);
    } rows[] = {{"orvx_getBGRImgVectorScopeData", orvx_getBGRImgVectorScopeData},
                {"orvx_caclbgrImg2Hist", orvx_caclbgrImg2Hist}};
    for (const Row& r : rows) {
        Picture before(639, 480, {10, 200, 90});
        Picture p = before;
        testing::internal::CaptureStdout();
        r.draw(p.data(), 639, 480, P(0));
        r.draw(nullptr, 1920, 1080, P(0));
        fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        std::string line = "== " + std::string(r.fn) + " warnning:ptr is null\n";
        EXPECT_EQ(out, line + line);
        EXPECT_EQ(p.changedBox(before).w, 0) << r.fn;
    }
}

// Luma canvas rows: 255 - Y, bytes 1 and 2 set, every 2nd column of every
// 4th row sampled, Y = 0 drawing nothing.
TEST(ScopeCanvas, LumaWaveformRows) {
    const int w = 256, h = 8;
    struct Row {
        const char* name;
        std::function<uint8_t(int x, int y)> luma;
        std::function<int(int x)> wantRow;  // -1: no dot in this column
    } rows[] = {
        {"white", [](int, int) { return 255; }, [](int x) { return x % 2 ? -1 : 0; }},
        {"black level 16", [](int, int) { return 16; }, [](int x) { return x % 2 ? -1 : 239; }},
        {"zero", [](int, int) { return 0; }, [](int) { return -1; }},
        {"ramp", [](int x, int) { return x; }, [](int x) { return x % 2 || x == 0 ? -1 : 255 - x; }},
        {"unsampled rows", [](int, int y) { return y % 4 ? 250 : 100; }, [](int x) { return x % 2 ? -1 : 155; }},
    };
    std::vector<uint8_t> canvas(kWaveRows * w * 3, 0x55);
    for (const Row& r : rows) {
        std::vector<uint8_t> y(w * h);
        for (int yy = 0; yy < h; ++yy)
            for (int x = 0; x < w; ++x) y[yy * w + x] = r.luma(x, yy);
        build_luma_canvas(y.data(), w, h, canvas.data());
        for (int x = 0; x < w; ++x)
            for (int row = 0; row < kWaveRows; ++row) {
                const uint8_t* px = &canvas[((size_t)row * w + x) * 3];
                bool lit = row == r.wantRow(x);
                ASSERT_EQ(px[0], 0) << r.name;
                ASSERT_EQ(px[1], lit ? 255 : 0) << r.name << " column " << x << " row " << row;
                ASSERT_EQ(px[2], lit ? 255 : 0) << r.name << " column " << x << " row " << row;
            }
    }
}

TEST(ScopeCanvas, ParadeMarksEachChannelOnItsOwnCanvas) {
    const int w = 4, h = 4;
    Picture p(w, h, {0, 128, 255});
    std::vector<uint8_t> store[3];
    uint8_t* canvases[3];
    for (int c = 0; c < 3; ++c) {
        store[c].assign(kWaveRows * w * 3, 0x55);
        canvases[c] = store[c].data();
    }
    build_parade_canvases(p.data(), w, h, canvases);
    const int wantRow[3] = {-1, 127, 0};
    for (int c = 0; c < 3; ++c)
        for (int row = 0; row < kWaveRows; ++row)
            for (int x = 0; x < w; ++x)
                for (int b = 0; b < 3; ++b) {
                    bool lit = b == c && row == wantRow[c] && x % 2 == 0;
                    ASSERT_EQ(store[c][((size_t)row * w + x) * 3 + b], lit ? 255 : 0)
                        << "canvas " << c << " row " << row << " x " << x << " byte " << b;
                }
}

// Both waveforms rebuild their canvas on the 2nd, 5th, 8th ... call and blend
// the last one in between (black before the first rebuild). Checked by shape
// after the rescale: does the overlay show a trace brighter than the blend of
// a black canvas?
TEST(ScopeCanvas, WaveformsRebuildEveryThirdCall) {
    const int w = 320, h = 320;
    struct Step {
        uint8_t level;  // picture level this call
        bool trace;     // the overlay shows a waveform
    } steps[] = {{255, false}, {255, true}, {0, true}, {0, true}, {0, false}, {255, false}, {255, false}, {255, true}};
    struct Kind {
        const char* name;
        int byte;  // the byte the trace lights
        std::function<void(Picture&, std::vector<uint8_t>&, int pos)> draw;
        std::function<ScopeRect(int pos)> rect;
    } kinds[] = {
        {"luma", 1,
         [](Picture& p, std::vector<uint8_t>& y, int pos) { orvx_getNV12Waveform(y.data(), w, h, p.data(), P(pos)); },
         [](int pos) { return rectOf(kLuma, w, h, pos); }},
        {"parade", 2, [](Picture& p, std::vector<uint8_t>&, int pos) { orvx_getBGRImgWaveform(p.data(), w, h, P(pos)); },
         [](int pos) { return rectOf(kParade2, w, h, pos); }},
    };
    for (const Kind& k : kinds) {
        reset_waveform_state();
        int call = 0;
        for (const Step& s : steps) {
            ++call;
            Picture p(w, h, {s.level, s.level, s.level});
            std::vector<uint8_t> y(w * h, s.level);
            // Placement 5 draws nothing but still counts: the 3rd call is
            // made with it.
            int pos = call == 3 ? 5 : 0;
            k.draw(p, y, pos);
            if (pos == 5) continue;
            ScopeRect r = k.rect(pos);
            int brightest = 0;
            for (int yy = r.y; yy < r.y + r.h; ++yy)
                for (int x = r.x; x < r.x + r.w; ++x) brightest = std::max(brightest, (int)p.at(x, yy)[k.byte]);
            bool trace = brightest > blend(s.level, 0) + 60;
            EXPECT_EQ(trace, s.trace) << k.name << " call " << call << " brightest " << brightest;
            if (!s.trace) {
                EXPECT_TRUE(near(brightest, blend(s.level, 0))) << k.name << " call " << call;
            }
        }
    }
}

// The vector scope on pictures whose overlay is the 400 x 400 canvas 1:1:
// 800x572 with placement 0 or 1 (L = 200, overlay 2L) and heights 1143 to
// 1145 with placement 2 or 3 (L = 400). A flat picture puts all its samples
// on one canvas point, which keeps the picture's colour after the blend.
TEST(VectorScope, FlatColoursLandOnTheirPoint) {
    struct Size {
        int w, h, pos, x0, y0;
    } sizes[] = {{800, 572, 0, 200, 86},   {800, 572, 1, 200, 86},   {800, 1143, 2, 200, 371},
                 {800, 1144, 3, 50, 558},  {800, 1145, 2, 200, 372}, {800, 1145, 3, 50, 558}};
    struct Colour {
        const char* name;
        Rgb c;
        int x, y, tol;  // expected canvas point, tolerance in pixels
    } colours[] = {
        {"byte 0", {255, 0, 0}, 141, 19, 0},
        {"byte 2", {0, 0, 255}, 385, 239, 1},
        {"grey", {128, 128, 128}, 200, 200, 0},
    };
    for (const Size& s : sizes)
        for (const Colour& c : colours) {
            Picture p(s.w, s.h, c.c);
            orvx_getBGRImgVectorScopeData(p.data(), s.w, s.h, P(s.pos));
            ScopeRect r;
            ASSERT_TRUE(vectorscope_rect(s.w, s.h, s.pos, &r));
            ASSERT_EQ(r, (ScopeRect{s.x0, s.y0, 400, 400}));
            // Exactly one pixel of the overlay keeps the colour.
            int found = 0, fx = -1, fy = -1;
            for (int y = 0; y < 400; ++y)
                for (int x = 0; x < 400; ++x) {
                    const uint8_t* px = p.at(s.x0 + x, s.y0 + y);
                    if (near(px[0], c.c.b0) && near(px[1], c.c.b1) && near(px[2], c.c.b2)) {
                        ++found;
                        fx = x;
                        fy = y;
                    }
                }
            std::string where = c.name + std::string(" at ") + std::to_string(s.w) + "x" + std::to_string(s.h) +
                                " placement " + std::to_string(s.pos);
            EXPECT_EQ(found, 1) << where;
            EXPECT_TRUE(near(fx, c.x, c.tol) && near(fy, c.y, c.tol)) << where << ": (" << fx << ", " << fy << ")";
            // Away from the point and the labels: 0.3 x picture over black.
            const uint8_t* dark = p.at(s.x0 + 300, s.y0 + 300);
            EXPECT_TRUE(near(dark[0], blend(c.c.b0, 0)) && near(dark[1], blend(c.c.b1, 0)) &&
                        near(dark[2], blend(c.c.b2, 0)))
                << where;
            // Outside the overlay: untouched.
            EXPECT_EQ(p.at(s.x0 - 1, s.y0)[0], c.c.b0) << where;
        }
}

// Hue fractions in [0.086, 0.087) have a table entry like every other: a
// saturated (255, 132, 0) lands on the rim, not at the centre as if grey.
TEST(VectorScope, EveryHueStepHasItsPoint) {
    orvx_statisticsInit();
    int x, y;
    vectorscope_point(255, 132, 0, &x, &y);
    double r = std::hypot(x - 200, y - 200);
    EXPECT_GT(r, 185) << "(" << x << ", " << y << ")";
    EXPECT_LT(r, 192) << "(" << x << ", " << y << ")";
    // Every step of hue around the rim moves the point a little, never to the
    // centre.
    for (int g = 0; g <= 255; ++g) {
        vectorscope_point(255, (uint8_t)g, 0, &x, &y);
        EXPECT_GT(std::hypot(x - 200, y - 200), 185) << "g " << g;
    }
}

// 960-wide pictures: the overlay is 768 wide (the canvas width) and H high,
// so the canvas shows 1:1. Half the picture at one colour, half at another:
// each plane's panel shows two peaks at those values.
TEST(Histogram, TwoLevelsGiveTwoPeaksPerPlane) {
    const int w = 960, h = 400;
    const Rgb left{30, 100, 200}, right{90, 160, 250};
    Picture p(w, h, left);
    for (int y = 0; y < h; ++y)
        for (int x = w / 2; x < w; ++x) memcpy(&p.px[((size_t)y * w + x) * 3], &right, 3);
    Picture before = p;
    orvx_caclbgrImg2Hist(p.data(), w, h, P(0));
    ScopeRect r;
    ASSERT_TRUE(histogram_rect(w, h, 0, &r));
    ASSERT_EQ(r, (ScopeRect{96, 100, 768, 200}));
    const int peaks[3][2] = {{left.b0, right.b0}, {left.b1, right.b1}, {left.b2, right.b2}};
    const int row = r.y + 2;  // just under the peaks' tops
    for (int c = 0; c < 3; ++c) {
        std::vector<int> lit;
        for (int i = 0; i < 256; ++i) {
            int x = r.x + 256 * c + i;
            int base = before.at(x, row)[c];
            if (p.at(x, row)[c] > blend(base, 0) + 60) lit.push_back(i);
        }
        ASSERT_FALSE(lit.empty()) << "plane " << c;
        for (int i : lit)
            EXPECT_TRUE(near(i, peaks[c][0]) || near(i, peaks[c][1])) << "plane " << c << " bin " << i;
        for (int peak : peaks[c])
            EXPECT_TRUE(std::any_of(lit.begin(), lit.end(), [&](int i) { return near(i, peak); }))
                << "plane " << c << " peak " << peak;
    }
}

}  // namespace
