/*
 * Draws scopes into a caller's 24-bit picture in place. Each drawing call checks its arguments,
 * gets a rectangle for the placement code, fills a canvas in static memory and has place_and_blend
 * scale and mix it into the picture. The two waveforms refresh their canvases on one call in
 * three, while the vector scope and histogram build theirs whenever they draw. The overlays share
 * one resize buffer, so calls must not overlap, and the vector scope needs its hue tables built
 * first.
 */
#include "orvx_statistics.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>

#include "ScopesInternal.h"

// Defined by the engine: a line for its log's standard output, so a stalled
// output never holds a thread that draws scopes. Other programs print it.
extern "C" void orvx_log_stdout_text(const char* text) __attribute__((weak));

namespace orvx_scopes {
namespace {

// Static for the life of the process: nothing is allocated per pixel, and
// the OpenCV scratch below keeps its buffers while the picture size stays.
uint8_t g_lumaCanvas[kWaveRows * kMaxWidth * 3];
uint32_t g_lumaCalls = 0;
uint8_t g_paradeCanvas[3][kWaveRows * kMaxWidth * 3];
uint32_t g_paradeCalls = 0;
float g_hueSin[kHueSteps];
float g_hueCos[kHueSteps];
uint8_t g_tablesPending = 1;
uint8_t g_vectorCanvas[kVectorSide * kVectorSide * 3];

cv::Mat g_resized;
cv::Mat g_planes[3];
cv::Mat g_hist;
cv::Mat g_histCanvas;

const cv::Scalar kLabelColour(55, 255, 255);

void build_hue_tables() {
    // By integer index: accumulating the step in single precision skips an
    // index (it would stay 0 and send its hues to the centre).
    for (int k = 0; k < kHueSteps; ++k) {
        float t = (float)k / 1000.0f;
        // Hue 0 starts at about -108 degrees, and rising hue turns the angle further negative by
        // nearly a full circle. Canvas rows count downwards, so the negative sine at k = 0 puts
        // that hue above the centre.
        double angle = -t * 6.28 - 1.885;
        g_hueSin[k] = (float)std::sin(angle);
        g_hueCos[k] = (float)std::cos(angle);
    }
}

void ensure_tables() {
    if (!g_tablesPending) return;
    g_tablesPending = 0;
    build_hue_tables();
}

// The canvas resized to the rectangle and blended at 70 % over the picture,
// clipped to the picture.
void place_and_blend(const cv::Mat& canvas, uint8_t* rgb, int w, int h, const ScopeRect& r) {
    // Small pictures can truncate a side to 0 (w = 3 at 0.3 gives 0), and cv::resize throws on an
    // empty size.
    if (r.w <= 0 || r.h <= 0) return;
    cv::Rect full(r.x, r.y, r.w, r.h);
    cv::Rect shown = full & cv::Rect(0, 0, w, h);
    if (shown.empty()) return;
    cv::Mat picture(h, w, CV_8UC3, rgb);
    cv::resize(canvas, g_resized, cv::Size(r.w, r.h), 0, 0, cv::INTER_LINEAR);
    cv::Mat roi = picture(shown);
    // picture wraps the caller's memory, so writing roi changes the picture itself. Subtracting
    // full.tl() turns picture coordinates into canvas ones: x = -20 with width 100 shows picture
    // columns 0 to 79, taken from canvas columns 20 to 99.
    cv::addWeighted(roi, 0.3, g_resized(shown - full.tl()), 0.7, 0.0, roi);
}

void scope_log(const char* fmt, const char* a, const char* b = "") {
    char line[512];
    snprintf(line, sizeof line, fmt, a, b);
    if (orvx_log_stdout_text)
        orvx_log_stdout_text(line);
    else
        fputs(line, stdout);
}

bool picture_ok(const void* p, int w, int h) { return p && w > 0 && h > 0; }

// An overlay that fails must not end the caller's thread: say so once per
// function and draw nothing.
void report(const char* fn, const std::exception& e, bool& said) {
    if (said) return;
    said = true;
    scope_log("== %s error: %s\n", fn, e.what());
}

// Plots every third pixel of every third row in its own colour; where several land on one spot,
// the last one stays. The labels go on afterwards, so the dots cannot cover them.
void build_vectorscope_canvas(const uint8_t* rgb, int w, int h) {
    memset(g_vectorCanvas, 0, sizeof g_vectorCanvas);
    for (int row = 0; row < h; row += 3) {
        const uint8_t* line = rgb + (size_t)row * w * 3;
        for (int x = 0; x < w; x += 3) {
            const uint8_t* px = line + (size_t)x * 3;
            int cx, cy;
            vectorscope_point(px[0], px[1], px[2], &cx, &cy);
            if (cx < 0 || cy < 0 || cx >= kVectorSide || cy >= kVectorSide) continue;
            memcpy(g_vectorCanvas + ((size_t)cy * kVectorSide + cx) * 3, px, 3);
        }
    }
    int L = (int)(h * 0.35);
    cv::Mat canvas(kVectorSide, kVectorSide, CV_8UC3, g_vectorCanvas);
    struct Label {
        const char* text;
        double fx, fy;
        int dy;
    };
    const Label letters[] = {{"R", 0.28, 0.08, 0}, {"G", 0.18, 1.0, 5}, {"B", 1.0, 0.55, 0},
                             {"Y", 0.07, 0.47, 0}, {"C", 0.75, 1.0, 20}, {"M", 0.85, 0.2, 0}};
    for (const Label& l : letters) {
        // A nonzero dy sets the text's baseline at L + dy and leaves fy unused. At h = 1080, L is
        // 378: R goes to (105, 30) and G to (68, 383).
        cv::Point at((int)(l.fx * L), l.dy ? L + l.dy : (int)(l.fy * L));
        cv::putText(canvas, l.text, at, cv::FONT_HERSHEY_COMPLEX, 1.0, kLabelColour, 1, cv::LINE_4);
    }
    const double boxes[6][2] = {{0.32, 0.11}, {0.23, 0.97}, {0.98, 0.65}, {0.12, 0.47}, {0.68, 1.0}, {0.75, 0.12}};
    for (const auto& b : boxes) {
        cv::Point at((int)(b[0] * L), (int)(b[1] * L));
        // Line type 1 is not one of OpenCV's named types; it draws as
        // 4-connected, which is how these boxes have always looked.
        cv::putText(canvas, "[]", at, cv::FONT_HERSHEY_SIMPLEX, 1.0, kLabelColour, 1, 1);
    }
}

}  // namespace

// Leaves r untouched when it returns false, so callers must test the result. Example: 1920 x 1080
// at pos 2 gives 1728 x 540 at (96, 540), flush with the bottom edge.
bool luma_waveform_rect(int w, int h, int pos, ScopeRect* r) {
    switch (pos) {
        case 2:
            r->w = (int)(w * 0.9f);
            r->h = (int)(h * 0.5f);
            r->x = (int)((w - r->w) * 0.5);
            r->y = h - r->h;
            return true;
        case 0:
        case 1:
            r->w = (int)(w * 0.8f);
            r->h = (int)(h * 0.8f);
            r->x = (int)((w - r->w) * 0.5);
            r->y = (int)((h - r->h) * 0.5);
            return true;
        case 3:
            r->w = (int)(w * 0.3f);
            r->h = (int)(h * 0.3f);
            r->x = 10;
            r->y = (int)((h - r->h) * 0.75);
            return true;
        default:
            return false;
    }
}

bool parade_panel_rects(int w, int h, int pos, ScopeRect r[3]) {
    int pw, ph;
    switch (pos) {
        case 2:
            pw = (int)(w * 0.3f);
            ph = (int)(h * 0.3f);
            break;
        case 0:
        case 1:
            pw = (int)(w * 0.3f);
            ph = (int)(h * 0.8f);
            break;
        case 3:
            pw = (int)(w * 0.1f);
            ph = (int)(h * 0.3f);
            break;
        default:
            return false;
    }
    for (int i = 0; i < 3; ++i) {
        r[i].w = pw;
        r[i].h = ph;
        if (pos == 3) {
            r[i].x = i * pw + 10;
            r[i].y = (int)((h - ph) * 0.8);
        } else {
            r[i].x = (int)((w - 3 * pw) * 0.5 + i * (double)pw);
            r[i].y = pos == 2 ? (i == 0 ? h - ph : h - ph - 1) : (int)((h - ph) * 0.5);
        }
    }
    return true;
}

bool vectorscope_rect(int w, int h, int pos, ScopeRect* r) {
    // Both sides come from the height, which keeps the scope square. At 1920 x 1080, L is 378 and
    // the large layout is 756 x 756 at (582, 162).
    int L = (int)(h * 0.35);
    switch (pos) {
        case 2:
            *r = {(int)((w - L) * 0.5), (int)((h - L) * 0.5), L, L};
            return true;
        case 0:
        case 1:
            *r = {(w - 2 * L) / 2, (h - 2 * L) / 2, 2 * L, 2 * L};
            return true;
        case 3:
            *r = {50, (int)((h - L) * 0.75), L, L};
            return true;
        default:
            return false;
    }
}

bool histogram_rect(int w, int h, int pos, ScopeRect* r) {
    // Tested first because the sizes are written before the switch, whose default branch then
    // means 0 or 1. At 1920 x 1080, pos 3 gives 768 x 270 at (50, 607).
    if (pos < 0 || pos > 3) return false;
    bool small = pos == 3;
    r->h = (int)(h * (small ? 0.25f : 0.5f));
    r->w = (int)(w * (small ? 0.4f : 0.8f));
    switch (pos) {
        case 2:
            r->x = (int)((w - r->w) * 0.5);
            r->y = (int)((h - r->h) * 0.75);
            break;
        case 3:
            r->x = 50;
            r->y = (int)((h - r->h) * 0.75);
            break;
        default:
            r->x = (int)((w - r->w) * 0.5);
            r->y = (int)((h - r->h) * 0.5);
            break;
    }
    return true;
}

// Plots every second pixel of every fourth row, with level 255 in the top row. Rows are packed to
// w pixels, not kMaxWidth: with w = 1920, level 235 at x = 10 goes to row 20, byte offset (20 *
// 1920 + 10) * 3 = 115230. Level 0 is left out, or black areas would draw a line along the bottom.
void build_luma_canvas(const uint8_t* y, int w, int h, uint8_t* canvas) {
    memset(canvas, 0, (size_t)kWaveRows * w * 3);
    for (int row = 0; row < h; row += 4) {
        const uint8_t* line = y + (size_t)row * w;
        for (int x = 0; x < w; x += 2) {
            uint8_t v = line[x];
            if (!v) continue;
            uint8_t* p = canvas + ((size_t)(255 - v) * w + x) * 3;
            p[1] = 255;
            p[2] = 255;
        }
    }
}

void build_parade_canvases(const uint8_t* rgb, int w, int h, uint8_t* canvas[3]) {
    for (int c = 0; c < 3; ++c) memset(canvas[c], 0, (size_t)kWaveRows * w * 3);
    for (int row = 0; row < h; row += 4) {
        const uint8_t* line = rgb + (size_t)row * w * 3;
        for (int x = 0; x < w; x += 2) {
            for (int c = 0; c < 3; ++c) {
                uint8_t v = line[(size_t)x * 3 + c];
                // Byte c lights only channel c of canvas c, so each panel shows in its own primary
                // colour.
                if (v) canvas[c][((size_t)(255 - v) * w + x) * 3 + c] = 255;
            }
        }
    }
}

// Hue picks the angle through the tables and saturation the distance from the centre. (255, 0, 0)
// has hue 0 and saturation 1, so k = 0 and radius 190 give (141, 19). Greys have d = 0 and land on
// (200, 200).
void vectorscope_point(uint8_t b0, uint8_t b1, uint8_t b2, int* x, int* y) {
    float r = b0 / 255.0f, g = b1 / 255.0f, b = b2 / 255.0f;
    float mx = std::max(r, std::max(g, b));
    float mn = std::min(r, std::min(g, b));
    float d = mx - mn;
    float hue = 0.0f;
    if (d != 0.0f) {
        if (r == mx)
            hue = std::fmod((g - b) / d, 6.0f);
        else if (g == mx)
            hue = (b - r) / d + 2.0f;
        else
            hue = (r - g) / d + 4.0f;
    }
    // The first sector runs below 0 when b exceeds g: (255, 0, 128) gives about -0.502, which
    // wraps to 5.498 and k = 916.
    if (hue < 0.0f) hue += 6.0f;
    float fraction = hue / 6.0f;
    float saturation = mx == 0.0f ? 0.0f : d / mx;
    uint16_t radius = (uint16_t)(190 * saturation);
    int k = (int)(fraction * 1000);
    if (k < 0) k = 0;
    if (k >= kHueSteps) k = kHueSteps - 1;
    *x = (int)(radius * g_hueCos[k] + 200);
    *y = (int)(radius * g_hueSin[k] + 200);
}

const uint8_t* luma_canvas() { return g_lumaCanvas; }
const uint8_t* parade_canvas(int c) { return g_paradeCanvas[c]; }
const uint8_t* vectorscope_canvas() { return g_vectorCanvas; }
uint32_t luma_waveform_calls() { return g_lumaCalls; }

void reset_waveform_state() {
    g_lumaCalls = 0;
    g_paradeCalls = 0;
    memset(g_lumaCanvas, 0, sizeof g_lumaCanvas);
    memset(g_paradeCanvas, 0, sizeof g_paradeCanvas);
}

}  // namespace orvx_scopes

using namespace orvx_scopes;

void orvx_getNV12Waveform(unsigned char* nv12, int w, int h, unsigned char* rgb, _ORVX_STATISTIC_PIC_POS_T pos) {
    static bool said = false;
    // A wider picture would run past the end of the static canvas.
    if (!picture_ok(nv12, w, h) || !rgb || w > kMaxWidth) return;
    try {
        // Count 0 builds nothing, so the first call after load or a reset blends a black canvas
        // and only darkens its area. The count rises before the placement is checked, so a call
        // that draws nothing still moves the cadence on.
        if (g_lumaCalls++ % 3 == 1) build_luma_canvas(nv12, w, h, g_lumaCanvas);
        ScopeRect r;
        if (!luma_waveform_rect(w, h, pos, &r)) return;
        place_and_blend(cv::Mat(kWaveRows, w, CV_8UC3, g_lumaCanvas), rgb, w, h, r);
    } catch (const std::exception& e) {
        report(__func__, e, said);
    }
}

void orvx_getBGRImgWaveform(unsigned char* rgb, int w, int h, _ORVX_STATISTIC_PIC_POS_T pos) {
    static bool said = false;
    if (!picture_ok(rgb, w, h) || w > kMaxWidth) return;
    try {
        if (g_paradeCalls++ % 3 == 1) {
            uint8_t* canvases[3] = {g_paradeCanvas[0], g_paradeCanvas[1], g_paradeCanvas[2]};
            // Read before any panel is blended, so this call's own overlay is not measured; one
            // drawn into the buffer earlier is.
            build_parade_canvases(rgb, w, h, canvases);
        }
        ScopeRect panels[3];
        if (!parade_panel_rects(w, h, pos, panels)) return;
        for (int c = 0; c < 3; ++c)
            place_and_blend(cv::Mat(kWaveRows, w, CV_8UC3, g_paradeCanvas[c]), rgb, w, h, panels[c]);
    } catch (const std::exception& e) {
        report(__func__, e, said);
    }
}

void orvx_getBGRImgVectorScopeData(unsigned char* rgb, int w, int h, _ORVX_STATISTIC_PIC_POS_T pos) {
    static bool said = false;
    if (!rgb || w < 640) {
        scope_log("== %s warnning:ptr is null\n", __func__);
        return;
    }
    if (h <= 0) return;
    try {
        ensure_tables();
        ScopeRect r;
        if (!vectorscope_rect(w, h, pos, &r)) return;
        build_vectorscope_canvas(rgb, w, h);
        place_and_blend(cv::Mat(kVectorSide, kVectorSide, CV_8UC3, g_vectorCanvas), rgb, w, h, r);
    } catch (const std::exception& e) {
        report(__func__, e, said);
    }
}

void orvx_caclbgrImg2Hist(unsigned char* rgb, int w, int h, _ORVX_STATISTIC_PIC_POS_T pos) {
    static bool said = false;
    if (!rgb || w < 640) {
        scope_log("== %s warnning:ptr is null\n", __func__);
        return;
    }
    try {
        ScopeRect r;
        if (h <= 0 || !histogram_rect(w, h, pos, &r) || r.h <= 0) return;
        const int H = r.h;
        cv::Mat picture(h, w, CV_8UC3, rgb);
        cv::split(picture, g_planes);
        int bins[3][256];
        const int histSize = 256;
        const float range[] = {0.0f, 256.0f};
        const float* ranges[] = {range};
        const int channel = 0;
        for (int c = 0; c < 3; ++c) {
            cv::calcHist(&g_planes[c], 1, &channel, cv::Mat(), g_hist, 1, &histSize, ranges, true, false);
            // Stretches each plane on its own: its fullest bin becomes H and its emptiest 0, so
            // heights cannot be compared between panels.
            cv::normalize(g_hist, g_hist, 0, H, cv::NORM_MINMAX);
            for (int i = 0; i < 256; ++i) bins[c][i] = cvRound(g_hist.at<float>(i));
        }
        g_histCanvas.create(H, kHistWidth, CV_8UC3);
        g_histCanvas.setTo(cv::Scalar::all(0));
        const cv::Scalar colours[3] = {cv::Scalar(255, 0, 0), cv::Scalar(0, 255, 0), cv::Scalar(0, 0, 255)};
        // Starts at 1 since each segment joins bin i - 1 to bin i. The fullest bin reaches row 0;
        // the emptiest falls on row H, just outside the canvas, where cv::line clips it.
        for (int i = 1; i < 256; ++i)
            for (int c = 0; c < 3; ++c)
                cv::line(g_histCanvas, cv::Point(i - 1 + 256 * c, H - bins[c][i - 1]),
                         cv::Point(i + 256 * c, H - bins[c][i]), colours[c], 1, cv::LINE_AA);
        place_and_blend(g_histCanvas, rgb, w, h, r);
    } catch (const std::exception& e) {
        report(__func__, e, said);
    }
}

void orvx_statisticsInit() { ensure_tables(); }

void orvx_statisticsRelease() {}
