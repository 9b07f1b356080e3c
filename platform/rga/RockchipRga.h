// Our stand-in for the 2-D engine library: scale, convert and rotate one
// picture into another in a single call, done on the CPU with libyuv.
//
// Pictures are described by virtual address (fd -1, MMU flag 1) and a
// rectangle: x/y offsets (always 0 here), width, height, width stride and
// height stride, both strides in pixels, and a format code.
//
// Memory layout of each code (strides in pixels; a second plane starts at
// wstride x hstride bytes, planar chroma rows are wstride / 2 bytes):
//   0x000  4 bytes a pixel: B, G, R, A in memory (what libyuv calls ARGB)
//   0x700  3 bytes a pixel: R, G, B in memory (libyuv's RAW)
//   0x900  planar 4:2:2: Y plane, then V plane, then U plane
//   0xA00  semi-planar 4:2:0: Y plane, then interleaved V, U
//   0xB00  planar 4:2:0: Y plane, then V plane, then U plane
//   0xE00  semi-planar 4:2:0: Y plane, then interleaved U, V (NV12)
//   0xF00  planar 4:2:0: Y plane, then U plane, then V plane (I420)
//   0x1C00, 0x1E00  packed 4:2:2: Y0, U, Y1, V (YUYV)
// Every conversion is colour-true between these meanings. The engine's
// encoder path hands planar Y, U, V pictures labelled 0xB00/0x900 to 0xA00,
// and its HDMI path packs Y, V, U labelled 0xB00/0x900 to 0xE00: both come
// out as NV12 with U first.
//
// YUV <-> RGB uses BT.601 limited range (libyuv's I420 matrices).
//
// Rotation codes on the source: 0 none, 4 = 90 degrees clockwise,
// 3 = 180 degrees, 7 = 270 degrees clockwise (90 counter-clockwise). For 90
// and 270 the caller passes the destination with width and height swapped;
// the picture is rotated and scaled to the whole destination rectangle.
//
// A context owns scratch buffers that grow to the largest picture seen, so a
// steady stream of frames allocates nothing. A context serves one thread at a
// time.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int RGA_FMT_BGRA32 = 0x000;        // B,G,R,A (libyuv ARGB)
constexpr int RGA_FMT_RGB24 = 0x700;         // R,G,B
constexpr int RGA_FMT_YVU422P = 0x900;       // Y, V, U planes, 4:2:2
constexpr int RGA_FMT_YVU420SP = 0xA00;      // Y, interleaved V,U
constexpr int RGA_FMT_YVU420P = 0xB00;       // Y, V, U planes, 4:2:0
constexpr int RGA_FMT_NV12 = 0xE00;          // Y, interleaved U,V
constexpr int RGA_FMT_I420 = 0xF00;          // Y, U, V planes, 4:2:0
constexpr int RGA_FMT_YUYV = 0x1C00;         // Y0,U,Y1,V
constexpr int RGA_FMT_YUYV_ENC = 0x1E00;     // Y0,U,Y1,V

constexpr int RGA_ROT_NONE = 0;
constexpr int RGA_ROT_90 = 4;   // clockwise
constexpr int RGA_ROT_180 = 3;
constexpr int RGA_ROT_270 = 7;  // clockwise, i.e. 90 counter-clockwise

// Largest width or height a description may carry.
constexpr int RGA_MAX_DIMENSION = 8192;

struct RgaRect {
    int xoffset;
    int yoffset;
    int width;
    int height;
    int wstride;
    int hstride;
    int format;
};

struct RgaSurface {
    int fd = -1;               // no dma-buf: the picture is at virAddr
    void* virAddr = nullptr;
    int mmuFlag = 1;
    int rotation = RGA_ROT_NONE;  // read on the source only
    RgaRect rect{};
};

// True when the stand-in converts from code src to code dst.
bool rgaFormatPairSupported(int srcFormat, int dstFormat);

// Bytes a picture of this description occupies (wstride x hstride pixels
// with the chroma that follows), 0 for an unknown code.
size_t rgaPictureBytes(int format, int wstride, int hstride);

class RockchipRga {
public:
    RockchipRga();
    ~RockchipRga();
    RockchipRga(const RockchipRga&) = delete;
    RockchipRga& operator=(const RockchipRga&) = delete;

    // 0 on success, -1 (errno set) on failure; a failed context refuses blits.
    int RkRgaInit();
    int RkRgaDeInit();
    // One blit of the whole source rectangle into the whole destination
    // rectangle. src1 (a third surface) is not supported and must be null.
    // 0 on success; -1 with errno EINVAL (bad description), ENOTSUP (format
    // pair or rotation not supported, logged), ENOMEM or ENODEV (no init).
    int RkRgaBlit(RgaSurface* src, RgaSurface* dst, RgaSurface* src1);

private:
    struct Impl;
    Impl* impl_ = nullptr;
};
