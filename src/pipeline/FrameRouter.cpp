/*
 * Takes one NV12 picture of an input and decides, from the PGM and PVW indexes, the mode and the
 * output settings, which queues of that input's VideoState get a scaled and converted copy.
 * route_nv12_frame makes the choice and route_encoder picks size, format and rotation for the
 * encoder; both write through offer, which reserves a slot, blits into it and publishes it. The
 * YUYV and UYVY entry points record the input size, ask router_frame_wanted whether converting is
 * worthwhile, and then join the same path. A full queue loses the frame for itself alone, so the
 * others can still get it.
 */
#include "FrameRouter.h"

#include <libyuv.h>

#include <vector>

#include "CNDIStream.h"
#include "CsiMipi.h"
#include "Globals.h"
#include "MonotonicClock.h"
#include "OrvexRga.h"
#include "MediaState.h"
#include "PipMix.h"
#include "PixelFormatConversions.h"
#include "PraseCmdInfo.h"
#include "ProcessServices.h"
#include "RecordState.h"
#include "RtmpState.h"

std::atomic<uint32_t> startupSkipCount{0};

namespace {
uint8_t g_nv12Storage[G_NV12_BUFFER_BYTES];

// RGA format codes written by the routers.
constexpr int RGA_NV12 = 0xE00;
constexpr int RGA_RGB24 = 0x700;  // red, green, blue in memory
constexpr int RGA_I420 = 0xF00;
constexpr int RGA_YUYV = 0x1E00;

// Offers q a slot declared declW x declH and blits the source into it. The
// slot is published only when the conversion succeeded; otherwise it stays
// free for the next frame.
bool offer(FrameQueue& q, uint32_t declW, uint32_t declH, uint64_t bytes, const RouteSource& s, int dw, int dh,
           int dws, int dhs, int dfmt, int rotation) {
    // Tested before a slot is asked for, because the blit writes straight into the slot's buffer.
    // A 1920x1080 RGB24 picture needs 6,220,800 bytes, below the limit of 9,437,184.
    if (bytes > FRAME_QUEUE_BUFFER_BYTES || dw <= 0 || dh <= 0) return false;
    char* buf = nullptr;
    if (!q.enQueue(&buf, declW, declH)) return false;
    const void* src = s.data;
    int r = rotation ? rgaRotaSpaceSwitch(src, (int)s.width, (int)s.height, (int)s.wstride, (int)s.hstride, RGA_NV12,
                                          buf, dw, dh, dws, dhs, dfmt, rotation)
                     : rgaColorSpaceSwitch(src, (int)s.width, (int)s.height, (int)s.wstride, (int)s.hstride, RGA_NV12,
                                           buf, dw, dh, dws, dhs, dfmt);
    if (r != 0) return false;
    // The ring may have been emptied during the blit; enQueueEnd then returns 0 and the picture
    // counts as not delivered.
    return q.enQueueEnd(&buf) == 1;
}

// Oversize frames are refused, not written past a fixed buffer; logged
// now and then so a wrong timing does not flood the log.
void log_oversize(const char* who, uint32_t w, uint32_t h) {
    static std::atomic<uint32_t> count{0};
    // fetch_add returns the old count, so the first refusal is logged, then the 301st. All callers
    // share the one counter.
    if (count.fetch_add(1) % 300 == 0) orvx_printf("%s: frame %ux%u larger than 1920x1080 refused\n", who, w, h);
}

void route_encoder(MediaState* ms, const RouteSource& s) {
    VideoState* vs = ms->videoState;
    uint32_t W, H;
    output_size_for_scale(cmdInfo.scaleType.load(), &W, &H);
    uint32_t W16 = align16(W), H16 = align16(H);
    uint32_t push = cmdInfo.pushType.load(), ndi = cmdInfo.ndiType.load();
    // Recording takes precedence over raw NDI: with pushType 4 and ndiType 1, a running recording
    // still selects the aligned formats here.
    if (push == 1 || (push == 4 && ndi == 0) || recording_now()) {
        // YUYV takes two bytes per pixel: at 1920x1080 the aligned height is 1088, giving
        // 4,177,920 bytes.
        uint64_t packed = (uint64_t)W16 * H16 * 2;
        switch (ms->info->rotation) {
            case 90:
                // A quarter turn exchanges the sides, so the blit's destination is H16 x W16. The
                // byte count is the same either way.
                offer(vs->rtmpQueue, W16, H16, packed, s, (int)H16, (int)W16, (int)H16, (int)W16, RGA_YUYV, 4);
                break;
            case 180:
                offer(vs->rtmpQueue, W16, H16, packed, s, (int)W16, (int)H16, (int)W16, (int)H16, RGA_YUYV, 3);
                break;
            case 270:
                offer(vs->rtmpQueue, W16, H16, packed, s, (int)H16, (int)W16, (int)H16, (int)W16, RGA_YUYV, 7);
                break;
            default:
                // Only the strides are aligned here: a 1920x1080 picture fills 1080 rows of a
                // 1088-row slot, and its chroma starts after row 1088.
                offer(vs->rtmpQueue, W16, H16, (uint64_t)W16 * H16 * 3 / 2, s, (int)W, (int)H, (int)W16, (int)H16,
                      RGA_NV12, 0);
                break;
        }
        return;
    }
    if (push != 4 || (ndi != 1 && ndi != 2)) return;
    // Raw NDI: while streaming, never queue ahead of a sender holding 2 frames.
    if (rtmp_Main.streamState.load() == 3) {
        NdiSenderUse use;
        if (!use.get() || use.get()->getQueueSize() >= 2) return;
    }
    // Raw NDI frames keep the unaligned size. I420 and NV12 both take 3/2 bytes per pixel, so one
    // byte count serves both.
    offer(vs->rtmpQueue, W, H, (uint64_t)W * H * 3 / 2, s, (int)W, (int)H, (int)W, (int)H,
          ndi == 1 ? RGA_I420 : RGA_NV12, 0);
}
}  // namespace

bool pvw_throttle_pass(VideoState* vs) {
    vs->pvwNowTime = router_clock.load()();
    // The clock is in microseconds. At 60 frames per second the frames come about 16,667 apart:
    // one passes, the next is refused, and the one after it (33,333) passes, which leaves 30 per
    // second.
    if (vs->pvwNowTime - vs->pvwLastTime < 20000) return false;
    vs->pvwLastTime = vs->pvwNowTime;
    return true;
}

uint8_t* gNV12Buffer = g_nv12Storage;
std::atomic<RouterClock> router_clock{monotonic_us};

void route_nv12_frame(MediaState* ms, const RouteSource& s, RouterKind kind) {
    if (!ms || !s.data || s.width == 0 || s.height == 0) return;
    if (s.width > MAX_INPUT_WIDTH || s.height > MAX_INPUT_HEIGHT) {
        log_oversize("router", s.width, s.height);
        return;
    }
    VideoState* vs = ms->videoState;
    devInfo* info = ms->info;
    // Both indexes are read once per frame, so a switch during the call changes these two roles
    // only from the next frame. One input can hold both roles.
    bool isPgm = takeDev.mainChIndex.load() == info->index;
    bool isPvw = takeDev.pvwChIndex.load() == info->index;
    uint32_t mode = cmdInfo.mode.load();
    const uint64_t fullNv12 = 1920ull * 1080 * 3 / 2;

    if (mode == 1) {
        // PiP mode: only the PiP queues; the mixer feeds the encoder.
        if (isPgm) offer(vs->pipMainQueue, 1920, 1080, 1920ull * 1080 * 3, s, 1920, 1080, 1920, 1080, RGA_RGB24, 0);
        if (isPvw) {
            PipMix* pip = pipMixDev.load();  // read once: the mixer may go away
            // The throttle comes last because a pass moves its time on; a frame that finds no
            // running mixer must not use up the interval.
            if (pip && pip->running.load() == 1 && pvw_throttle_pass(vs)) {
                // Copied to locals so that the range check and the blit use the same size even if
                // the rectangle changes meanwhile.
                int32_t ww = pip->pipRect[6].load(), wh = pip->pipRect[7].load();
                if (ww > 0 && wh > 0 && ww <= 1920 && wh <= 1080)
                    offer(vs->pipSubQueue, (uint32_t)ww, (uint32_t)wh, (uint64_t)ww * wh * 3, s, ww, wh, ww, wh,
                          RGA_RGB24, 0);
            }
        }
        return;
    }
    if (mode != 0) return;

    // Hiding an input stops only its display frames; the encoder branch below does not depend on
    // it.
    if (!input_hidden(info)) {
        if (isPgm || (isPvw && kind == ROUTER_NV12)) {
            // The PGM picture, and every PVW frame of the NV12 router, at 1920x1080.
            offer(vs->frameQueue, 1920, 1080, fullNv12, s, 1920, 1080, 1920, 1080, RGA_NV12, 0);
        } else if (isPvw && pvw_throttle_pass(vs)) {
            // Kept at the source size, unlike the branch above: a 1280x720 input takes 1,382,400
            // bytes.
            offer(vs->frameQueue, s.width, s.height, (uint64_t)s.width * s.height * 3 / 2, s, (int)s.width,
                  (int)s.height, (int)s.width, (int)s.height, RGA_NV12, 0);
        }
    }
    // A non-zero encReconfig holds back encoder frames while the display goes on.
    if (output_feeding() && isPgm && takeDev.encReconfig.load() == 0) route_encoder(ms, s);
}

// Repeats the display and encoder conditions of route_nv12_frame, so the two need to change
// together. True is no promise of delivery: the throttle or a full queue can still drop the frame.
bool router_frame_wanted(MediaState* ms) {
    devInfo* info = ms->info;
    bool isPgm = takeDev.mainChIndex.load() == info->index;
    bool isPvw = takeDev.pvwChIndex.load() == info->index;
    bool display = !input_hidden(info) && (isPgm || isPvw);
    bool encoder = output_feeding() && isPgm && takeDev.encReconfig.load() == 0;
    return display || encoder;
}

void Orvex_NV12_To_Quene(MediaState* ms, uint32_t width, uint32_t height, uint8_t* nv12) {
    // The strides equal the size, so the picture must be tightly packed, with chroma at nv12 +
    // width * height.
    RouteSource s{nv12, width, height, width, height};
    route_nv12_frame(ms, s, ROUTER_NV12);
}

// HDMI 2: YUYV lines of srcStride bytes, converted into gNV12Buffer only when
// some queue wants the frame.
int yuyv_transcode_route(MediaState* ms, uint32_t w, uint32_t h, const uint8_t* yuyv, uint32_t srcStride) {
    if (!ms || !yuyv || w == 0 || h == 0) {
        orvx_printf("[%s:%d] Error: Incomplete parameters!\n", "Orvex_YUYV_TransCode_NV12_To_Quene", __LINE__);
        return -1;
    }
    if (w > MAX_INPUT_WIDTH || h > MAX_INPUT_HEIGHT) {
        log_oversize("Orvex_YUYV_TransCode_NV12_To_Quene", w, h);
        return -1;
    }
    // Comes before the early return, so the size is recorded even for a frame that no queue wants.
    ms->videoState->setCodecSize((int)w, (int)h);
    if (!router_frame_wanted(ms)) return 0;
    // gNV12Buffer is one process-wide buffer written without a lock, so only one thread at a time
    // may convert into it. For 1280x720 the chroma goes to offset 921,600.
    libyuv::YUY2ToNV12(yuyv, (int)srcStride, gNV12Buffer, (int)w, gNV12Buffer + (size_t)w * h, (int)w, (int)w,
                       (int)h);
    Orvex_NV12_To_Quene(ms, w, h, gNV12Buffer);
    return 0;
}

int Orvex_YUYV_TransCode_NV12_To_Quene(MediaState* ms, uint32_t width, uint32_t height, uint8_t* yuyv, void*) {
    return yuyv_transcode_route(ms, width, height, yuyv, width * 2);
}

int Orvex_UYVY_TransCode_NV12_To_Quene(MediaState* ms, uint32_t w, uint32_t h, uint8_t* uyvy, uint8_t* nv12Dst,
                                       uint32_t srcStride) {
    if (!ms || !uyvy || w == 0 || h == 0) {
        orvx_printf("[%s:%d] Error: Incomplete parameters!\n", "Orvex_UYVY_TransCode_NV12_To_Quene", __LINE__);
        return -1;
    }
    if (w > MAX_INPUT_WIDTH || h > MAX_INPUT_HEIGHT) {
        log_oversize("Orvex_UYVY_TransCode_NV12_To_Quene", w, h);
        return -1;
    }
    ms->videoState->setCodecSize((int)w, (int)h);
    if (!router_frame_wanted(ms)) return 0;
    // A caller's own buffer must hold w * h * 3 / 2 bytes.
    uint8_t* dst = nv12Dst;
    if (!dst) {
        // One buffer per receiving thread, reused for every frame.
        thread_local std::vector<uint8_t> work;
        // Allocates on a thread's first frame; later calls find the size unchanged.
        work.resize(G_NV12_BUFFER_BYTES);
        dst = work.data();
    }
    libyuv::UYVYToNV12(uyvy, srcStride ? (int)srcStride : (int)w * 2, dst, (int)w, dst + (size_t)w * h, (int)w, (int)w, (int)h);
    Orvex_NV12_To_Quene(ms, w, h, dst);
    return 0;
}
