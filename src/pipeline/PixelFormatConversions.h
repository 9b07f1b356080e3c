// Pixel-format conversions from the forms the inputs deliver into the forms
// the consumers need: the encoder's input, raw UYVY for the NDI output, RGB24
// (red first) for the preview and PiP pictures, NV12 (U first) for the HDMI
// output.
//
// Input format codes are FFmpeg pixel-format numbers: 0 YUV420P, 1 YUYV422,
// 4 YUV422P, 12 YUVJ420P, 13 YUVJ422P, 23 NV12.
//
// Every member returns the number of bytes it wrote into the destination, or
// 0 when it wrote nothing (a format it does not take, bad arguments, a result
// larger than the destination's limit, or a failed blit); a caller drops a
// frame whose conversion returned 0.
//
// Planar members take each plane with its line size; lines longer than the
// width are read with their real line size.
//
// Encoder and NDI members take the output size (outWidth x outHeight) and the
// destination's capacity in bytes from the caller, which passes the values of
// the encoder or buffer it writes into, so a change of output resolution
// between two frames can never overflow that buffer. "Aligned" means rounded
// up to a multiple of 16.
//
// Scratch memory is per thread, allocated on first use and grown to the
// largest frame seen; no member allocates per frame.
#pragma once
#include <cstddef>
#include <cstdint>

// Output resolution code to size: 0 1920x1080, 1 1280x720, 2 848x480, any
// other 1920x1080.
void output_size_for_scale(uint32_t scaleType, uint32_t* w, uint32_t* h);

// ---- Encoder input --------------------------------------------------------
// Planar 4:2:0 (0, 12) or 4:2:2 (4, 13) to the encoder input. Rotation in
// degrees (90, 180, 270; anything else is none).
//   rotated: NV12 at aligned(h) x aligned(w) (90/270) or aligned(w) x
//     aligned(h) (180) when w x h is the output size, else at aligned(H) x
//     aligned(W) / aligned(W) x aligned(H); returns width x height x 3 / 2.
//   not rotated, exactly the output size: YUYV, returns w x h x 2.
//   not rotated, another size: NV12 at W x H with aligned strides, returns
//     aligned(W) x aligned(H) x 3 / 2.
int yuvSwitchMppFormat(int format, const uint8_t* y, int yLinesize, const uint8_t* u,
                       int uLinesize, const uint8_t* v, int vLinesize, int width, int height,
                       uint8_t* dst, int rotation, int outWidth, int outHeight, size_t dstLimit);
// Packed: 1 (YUYV) as the planar member (rotation 0 at the output size copies
// w x h x 2 bytes unchanged); 23 (NV12 the router already scaled and rotated)
// copies w x h x 3 / 2 bytes, or w x h x 2 when rotated (the router then
// delivered packed 4:2:2).
int yuvSwitchMppFormat(int format, const uint8_t* buffer, int width, int height, uint8_t* dst,
                       int rotation, int outWidth, int outHeight, size_t dstLimit);
// RGB24 (PiP composite) to NV12 at W x H with aligned strides; returns
// aligned(W) x aligned(H) x 3 / 2.
int rgbSwitchMppFormat(const uint8_t* rgb, int width, int height, uint8_t* dst, int outWidth,
                       int outHeight, size_t dstLimit);

// ---- Raw NDI output (UYVY) ------------------------------------------------
// RGB24 to UYVY at W x H; returns W x H x 2.
int rgbSwitchUyvy(const uint8_t* rgb, int width, int height, uint8_t* dst, int outWidth,
                  int outHeight, size_t dstLimit);
// Planar 0, 12, 4, 13 to UYVY at W x H; returns w x h x 2 when no scaling
// was needed, else W x H x 2.
int yuvSwitchUyvy(int format, const uint8_t* y, int yLinesize, const uint8_t* u, int uLinesize,
                  const uint8_t* v, int vLinesize, int width, int height, uint8_t* dst,
                  int outWidth, int outHeight, size_t dstLimit);
// Packed: 23 means the buffer holds planar Y, U, V at w x h (the router's
// raw-NDI form), packed without scaling; 1 (YUYV) scaled to W x H when its
// size differs.
int yuvSwitchUyvy(int format, const uint8_t* buffer, int width, int height, uint8_t* dst,
                  int outWidth, int outHeight, size_t dstLimit);

// ---- Preview and PiP pictures (RGB24, red first) --------------------------
// Planar 12 (YUVJ420P) and 13 (YUVJ422P), full range; returns
// dstWidth x dstHeight x 3. Other formats write nothing.
int yuvSwitchRgb(int format, const uint8_t* y, int yLinesize, const uint8_t* u, int uLinesize,
                 const uint8_t* v, int vLinesize, int srcWidth, int srcHeight, int dstWidth,
                 int dstHeight, uint8_t* dst);
// Packed: 1 (YUYV, row stride 2 x lineWidth bytes) and 23 (NV12 with strides
// lineWidth x lineHeight). yPlane, when given, receives the source's
// srcWidth x srcHeight luma (YUYV only).
int yuvSwitchRgb(int format, const uint8_t* buffer, int lineWidth, int lineHeight, int srcWidth,
                 int srcHeight, int dstWidth, int dstHeight, uint8_t* dst,
                 uint8_t* yPlane = nullptr);

// ---- HDMI output pictures (NV12, U first) ---------------------------------
// Planar 12 and 13; returns dstWidth x dstHeight x 3 / 2.
int yuvSwitchNv12(int format, const uint8_t* y, int yLinesize, const uint8_t* u, int uLinesize,
                  const uint8_t* v, int vLinesize, int srcWidth, int srcHeight, int dstWidth,
                  int dstHeight, uint8_t* dst);
// Packed: 1 (YUYV, row stride 2 x lineWidth bytes).
int yuvSwitchNv12(int format, const uint8_t* buffer, int lineWidth, int lineHeight, int srcWidth,
                  int srcHeight, int dstWidth, int dstHeight, uint8_t* dst,
                  uint8_t* yPlane = nullptr);

// ---- 32-bit ARGB (B,G,R,A in memory), no scaling ----------------------------
// Planar 12, 13; packed 1 and 23. Returns w x h x 4.
int yuvSwitchArgb(int format, const uint8_t* y, int yLinesize, const uint8_t* u, int uLinesize,
                  const uint8_t* v, int vLinesize, int width, int height, uint8_t* dst);
int yuvSwitchArgb(int format, const uint8_t* buffer, int width, int height, uint8_t* dst);
