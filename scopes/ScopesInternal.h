// The scopes library's building blocks, apart from the public calls so that
// canvases and placements can be checked on their own (used by tests).
#pragma once
#include <cstdint>

namespace orvx_scopes {

constexpr int kMaxWidth = 4000;    // widest picture the waveform canvases hold
constexpr int kWaveRows = 256;     // one canvas row per 8-bit level
constexpr int kVectorSide = 400;   // vector-scope canvas, square
constexpr int kHistWidth = 768;    // histogram canvas: three 256-bin panels
constexpr int kHueSteps = 1000;

struct ScopeRect {
    int x, y, w, h;
    bool operator==(const ScopeRect& o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
};

// Where each overlay goes in a w x h picture; false for placements that
// draw nothing. The rectangle is as the layout gives it, possibly reaching
// outside a very narrow or tall picture (the blend clips it).
bool luma_waveform_rect(int w, int h, int pos, ScopeRect* r);
bool parade_panel_rects(int w, int h, int pos, ScopeRect r[3]);
bool vectorscope_rect(int w, int h, int pos, ScopeRect* r);
bool histogram_rect(int w, int h, int pos, ScopeRect* r);

// Canvas builders. Waveform canvases are 256 rows x w pixels x 3 bytes.
void build_luma_canvas(const uint8_t* y, int w, int h, uint8_t* canvas);
void build_parade_canvases(const uint8_t* rgb, int w, int h, uint8_t* canvas[3]);
// Where a pixel lands on the 400 x 400 vector-scope canvas (tables built).
void vectorscope_point(uint8_t b0, uint8_t b1, uint8_t b2, int* x, int* y);

// The library's static state.
const uint8_t* luma_canvas();
const uint8_t* parade_canvas(int c);
const uint8_t* vectorscope_canvas();
// Calls of the luma waveform since load or the last reset.
uint32_t luma_waveform_calls();
// Both waveforms as at load: counters 0, canvases black.
void reset_waveform_state();

}  // namespace orvx_scopes
