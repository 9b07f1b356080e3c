// The preview path's hook into the scopes library: draws the overlay chosen
// by the user interface (g_st_analyse_graphic) into the preview picture.
#include <mutex>

#include "DisplayThreads.h"
#include "orvx_statistics.h"

namespace {
// The library keeps its canvases and counters in static storage without a
// lock, and both display threads reach this hook (display_Main while it
// feeds the preview): one call at a time.
std::mutex g_scopesLock;
}  // namespace

void orvx_calstatisticsPro(const uint8_t* yOrNv12, uint8_t* rgb, int width, int height) {
    if (!g_st_analyse_graphic[1].load()) return;
    uint8_t position = g_st_analyse_graphic[2].load();
    if (position > 7) position = 0;
    auto pos = static_cast<_ORVX_STATISTIC_PIC_POS_T>(position);
    std::lock_guard<std::mutex> one(g_scopesLock);
    switch (g_st_analyse_graphic[0].load()) {
        case 1: orvx_caclbgrImg2Hist(rgb, width, height, pos); break;
        // The library only reads the luma plane.
        case 2: orvx_getNV12Waveform(const_cast<uint8_t*>(yOrNv12), width, height, rgb, pos); break;
        case 3: orvx_getBGRImgWaveform(rgb, width, height, pos); break;
        case 4: orvx_getBGRImgVectorScopeData(rgb, width, height, pos); break;
        default: break;
    }
}
