#include "HdmiOutput.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "CsiMipi.h"
#include "DisplayDrm.h"
#include "DisplayState.h"
#include "DisplayThreads.h"
#include "FrameKinds.h"
#include "MediaState.h"
#include "PraseCmdInfo.h"
#include "ProcessServices.h"

namespace {

// The last output that could not be made, so that it is not retried on
// every frame (each try sleeps 500 ms and toggles the connector).
struct NoOutput {
    bool valid = false;
    uint32_t mode = 0, width = 0, height = 0;
} g_noOutput;

void drop_output(DisplayState& d) {
    delete d.drm;
    d.drm = nullptr;
}

void create_output(DisplayState& d, MediaState* src, FrameKind kind, uint32_t mode, uint32_t w, uint32_t h) {
    if (g_noOutput.valid && g_noOutput.mode == mode && g_noOutput.width == w && g_noOutput.height == h) return;
    uint32_t rate = 60;
    if (kind == KIND_BUFFER && mode == 0) {
        CsiMipi* csi = src->csiDev;
        rate = (csi && csi->fps == 50) ? 50 : 60;
        d.refreshRate = rate;
    }
    if (mode != 0 || DisplayDrm::isDrmSupport(w, h, 60)) {
        DisplayDrm* drm = new DisplayDrm(mode, w, h, rate);
        if (drm->isDrmConnected()) {
            d.drm = drm;
            g_noOutput.valid = false;
            return;
        }
        delete drm;
    }
    g_noOutput = {true, mode, w, h};
    orvx_printf("HDMI output: none for %ux%u, HDMI-out mode %u\n", w, h, mode);
}

// NV12 at w x h into a buffer of pitch and bufH rows (chroma at
// pitch x bufH), clipped to cw x ch.
void copy_nv12(uint8_t* dst, uint32_t pitch, uint32_t bufH, const uint8_t* src, uint32_t w, uint32_t h, uint32_t cw,
               uint32_t ch) {
    if (pitch == w && cw == w && ch == h && bufH == h) {
        memcpy(dst, src, (size_t)w * h * 3 / 2);
        return;
    }
    for (uint32_t y = 0; y < ch; ++y) memcpy(dst + (size_t)y * pitch, src + (size_t)y * w, cw);
    uint8_t* dstUv = dst + (size_t)pitch * bufH;
    const uint8_t* srcUv = src + (size_t)w * h;
    for (uint32_t y = 0; y < ch / 2; ++y) memcpy(dstUv + (size_t)y * pitch, srcUv + (size_t)y * w, cw);
}

void queue_frame(DisplayDrm* drm, const TakenFrame& f) {
    const uint32_t bw = drm->getDisplayWidth(), bh = drm->getDisplayHeight(), pitch = drm->getPitch();
    uint8_t* map;
    if (f.kind == KIND_BUFFER || f.kind == KIND_H264) {
        if (!frame_fits(f)) return;
        uint32_t cw = std::min(f.w, bw), ch = std::min(f.h, bh);
        if (!drm->enQueue(&map, cw, ch, 0, 30)) return;
        copy_nv12(map, pitch, bh, reinterpret_cast<const uint8_t*>(f.buf), f.w, f.h, cw, ch);
        drm->enQueueEnd();
        return;
    }
    // Packet and MJPEG frames are converted at the buffers' size.
    static std::vector<uint8_t> scratch;  // display_Main's only
    if (!drm->enQueue(&map, bw, bh, 0, 30)) return;
    if (pitch == bw) {
        if (frame_to_nv12(f, map, (int)bw, (int)bh) > 0) drm->enQueueEnd();
        return;
    }
    scratch.resize((size_t)bw * bh * 3 / 2);
    if (frame_to_nv12(f, scratch.data(), (int)bw, (int)bh) <= 0) return;  // dropped
    copy_nv12(map, pitch, bh, scratch.data(), bw, bh, bw, bh);
    drm->enQueueEnd();
}

}  // namespace

bool display_monitor_present() { return DisplayDrm::findDrmDevice(); }

void hdmi_output_frame(DisplayState& d, MediaState* src, const TakenFrame& f, bool monitor) {
    const uint32_t mode = cmdInfo.drmMode.load();
    if (!monitor) g_noOutput.valid = false;
    bool mayCreate = true;
    if (DisplayDrm* drm = d.drm) {
        if (!drm->isDrmConnected()) {
            drop_output(d);
            mayCreate = false;
        } else if (drm->getDrmMode() != mode ||
                   (mode == 0 && (drm->getDisplayWidth() != f.w || drm->getDisplayHeight() != f.h))) {
            drop_output(d);
        }
    }
    if (!d.drm && mayCreate && monitor) create_output(d, src, f.kind, mode, f.w, f.h);
    if (!d.drm) return;
    if (!g_orvx_startup4resetHDMIDrm.load()) {
        // The first output of the process: the connector is reset once and
        // this frame is not shown.
        rk_system(hdmi_connector_status_command("off").c_str());
        g_orvx_startup4resetHDMIDrm = 1;
        return;
    }
    if (d.drm->isDrmConnected()) queue_frame(d.drm, f);
}

void hdmi_output_follow_rate(DisplayState& d, uint32_t wanted) {
    if (d.refreshRate == wanted) return;
    d.refreshRate = wanted;
    if (d.drm && DisplayDrm::findDrmDevice()) d.drm->change_hdmi_display_format_fps(wanted);
}
