// Video scopes: luma waveform, RGB parade, vector scope and RGB histogram,
// each scaled and blended at 70 % over part of a 24-bit picture, in place.
//
// What callers may rely on:
// - Pictures are w x h pixels of 3 bytes, rows of w x 3 bytes without
//   padding, owned by the caller; the NV12 argument is read for its luma
//   plane only (w x h bytes, row stride w). Nothing else is kept.
// - The library holds its canvases and call counters in static storage and
//   has no lock: one thread at a time may call it.
// - The waveforms accept w up to 4000; the vector scope and the histogram
//   need w of at least 640 and otherwise print one line on standard output
//   and leave the picture alone.
// - An overlay that would reach outside the picture is clipped to it; no
//   call throws.
// - OpenCV's process-wide thread settings are left as they are.
#pragma once
#include <cstdint>

// Placement code: 0 and 1 large and centred, 2 the second (lower) layout,
// 3 small near the left edge; any other value draws nothing.
enum _ORVX_STATISTIC_PIC_POS_T : int32_t {
    ORVX_STATISTIC_PIC_POS_CENTER = 0,
    ORVX_STATISTIC_PIC_POS_CENTER_1 = 1,
    ORVX_STATISTIC_PIC_POS_LOW = 2,
    ORVX_STATISTIC_PIC_POS_LEFT = 3,
};

// Luma waveform of the NV12 picture drawn into the 24-bit picture. Its
// canvas is rebuilt on the 2nd, 5th, 8th ... call and reused in between.
void orvx_getNV12Waveform(unsigned char* nv12, int w, int h, unsigned char* rgb, _ORVX_STATISTIC_PIC_POS_T pos);
// RGB parade: one waveform per byte of the pixel, three panels side by side;
// same rebuild cadence, with a counter of its own.
void orvx_getBGRImgWaveform(unsigned char* rgb, int w, int h, _ORVX_STATISTIC_PIC_POS_T pos);
// Vector scope: hue and saturation on a 400 x 400 disc with colour labels.
void orvx_getBGRImgVectorScopeData(unsigned char* rgb, int w, int h, _ORVX_STATISTIC_PIC_POS_T pos);
// Histogram of the three byte planes, one 256-column panel each.
void orvx_caclbgrImg2Hist(unsigned char* rgb, int w, int h, _ORVX_STATISTIC_PIC_POS_T pos);
// Builds the vector scope's hue tables if not built yet (the vector scope
// also builds them on first use).
void orvx_statisticsInit();
// Nothing to release: all state is static.
void orvx_statisticsRelease();
