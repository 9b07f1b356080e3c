// The conversion pool: up to ten 2-D engine contexts lent to one conversion
// at a time, the two blit wrappers every converting part of the engine calls,
// and the FFmpeg pixel-format to format-code mapping.
#pragma once
#include <atomic>
#include <cstdint>

#include "RockchipRga.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

constexpr int RGA_POOL_SIZE = 10;

// One pool entry: a context, created on first need and kept for the life of
// the process.
struct OrvexRga {
    RockchipRga rga;
    std::atomic<uint8_t> inited{0};  // 1 once created and first lent
    std::atomic<uint8_t> busy{0};    // 1 while a conversion uses it
};

extern OrvexRga* rkRga[RGA_POOL_SIZE];

// Clears the pool (start-up) / destroys every entry (end of main).
void init_rkRga();
void deinit_rkRga();

// Lends a free entry, creating the next one in index order when none is
// free; while all ten are busy waits in 2 ms steps, logging each retry.
OrvexRga* getRgaModules();
// Gives an entry back.
void releaseRgaModules(OrvexRga* entry);

// One blit: the whole source scaled and converted into the whole destination.
// Sizes and strides in pixels. Returns the blit's result: 0, or negative when
// it failed (logged "rgaFillColor error : %s"); the caller then drops the
// frame.
int rgaColorSpaceSwitch(const void* src, int srcWidth, int srcHeight, int srcWstride, int srcHstride,
                        int srcFormat, void* dst, int dstWidth, int dstHeight, int dstWstride,
                        int dstHstride, int dstFormat);
// The same with a rotation code on the source (0, 4 = 90 clockwise, 3 = 180,
// 7 = 270 clockwise); for 4 and 7 the destination is passed with width and
// height swapped.
int rgaRotaSpaceSwitch(const void* src, int srcWidth, int srcHeight, int srcWstride, int srcHstride,
                       int srcFormat, void* dst, int dstWidth, int dstHeight, int dstWstride,
                       int dstHstride, int dstFormat, int rotation);

// FFmpeg pixel format to format code: 4, 13 -> 0x900; 0, 1, 12 -> 0xB00;
// 23 -> 0xA00; anything else -> 0x1C00.
int switchAvformatToRgafomat(AVPixelFormat format);

// Fills one rectangle; 0, or -22 (-EINVAL) for a null rectangle.
int fill_rga_rect(RgaRect* rect, int x, int y, int width, int height, int wstride, int hstride,
                  int format);

// Test seam: called with the borrowed entry just before each blit (null: none).
using RgaBlitHook = void (*)(OrvexRga* entry);
extern std::atomic<RgaBlitHook> g_rga_blit_hook;
