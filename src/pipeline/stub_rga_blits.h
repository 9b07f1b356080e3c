// Placeholder declarations of the RGA blits until the conversion pool is
// built. Result: 0 converted, non-zero failed (the destination is then not
// to be used).
#pragma once

int rgaColorSpaceSwitch(void* src, int srcWidth, int srcHeight, int srcWstride, int srcHstride, int srcFormat,
                        void* dst, int dstWidth, int dstHeight, int dstWstride, int dstHstride, int dstFormat);
int rgaRotaSpaceSwitch(void* src, int srcWidth, int srcHeight, int srcWstride, int srcHstride, int srcFormat,
                       void* dst, int dstWidth, int dstHeight, int dstWstride, int dstHstride, int dstFormat,
                       int rotation);
