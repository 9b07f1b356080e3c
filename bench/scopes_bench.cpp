// Cost of each scope overlay per 1080p preview frame, beside the cost of the
// preview conversion it rides on (yuvSwitchRgb of the same NV12 frame to
// RGB24), measured in one run. Prints figures and ratios only.
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "OrvexRga.h"
#include "PixelFormatConversions.h"
#include "orvx_statistics.h"

namespace {

constexpr int W = 1920, H = 1080;
constexpr int kFrames = 90;  // a multiple of 3: the waveforms rebuild every third call

// Milliseconds per call, averaged over kFrames calls after one warm-up call.
double msPerFrame(const std::function<void()>& fn) {
    fn();
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kFrames; ++i) fn();
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::milli>(t1 - t0).count() / kFrames;
}

}  // namespace

int main() {
    init_rkRga();
    // A camera-like frame: smooth luma with detail, varied chroma.
    std::vector<uint8_t> nv12(W * H * 3 / 2);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) nv12[(size_t)y * W + x] = (uint8_t)(16 + (x * 219 / W + ((x ^ y) & 15)) % 220);
    for (size_t i = (size_t)W * H; i < nv12.size(); ++i) nv12[i] = (uint8_t)(64 + (i * 2654435761u >> 26));
    std::vector<uint8_t> rgb(W * H * 3);

    double convert = msPerFrame([&] { yuvSwitchRgb(23, nv12.data(), W, H, W, H, W, H, rgb.data()); });
    const auto pos = ORVX_STATISTIC_PIC_POS_CENTER;
    struct Overlay {
        const char* name;
        std::function<void()> draw;
    } overlays[] = {
        {"histogram", [&] { orvx_caclbgrImg2Hist(rgb.data(), W, H, pos); }},
        {"luma waveform", [&] { orvx_getNV12Waveform(nv12.data(), W, H, rgb.data(), pos); }},
        {"RGB parade", [&] { orvx_getBGRImgWaveform(rgb.data(), W, H, pos); }},
        {"vector scope", [&] { orvx_getBGRImgVectorScopeData(rgb.data(), W, H, pos); }},
    };
    printf("1920x1080 preview, placement 0, %d frames each\n", kFrames);
    printf("%-16s %10s %14s %8s\n", "overlay", "ms/frame", "NV12->RGB24 ms", "ratio");
    for (const Overlay& o : overlays) {
        double ms = msPerFrame(o.draw);
        printf("%-16s %10.3f %14.3f %8.2f\n", o.name, ms, convert, ms / convert);
    }
    deinit_rkRga();
    return 0;
}
