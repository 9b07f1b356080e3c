// Frame routers: each uncompressed NV12 frame of an input is scaled and
// converted straight into the queues of its VideoState that want it.
#pragma once
#include <sys/time.h>

#include <atomic>
#include <cstdint>

class MediaState;
class VideoState;

// Which router a frame comes through; their rules differ slightly.
enum RouterKind {
    ROUTER_CSI = 0,   // CsiMipi::process_image: HDMI 1 and HDMI black frames
    ROUTER_NV12 = 1,  // Orvex_NV12_To_Quene: HDMI 2 and raw NDI
    ROUTER_MPP = 2,   // dump_mpp_frame_to_queue: frames decoded by MPP
};

// One NV12 source picture: Y plane then interleaved chroma (U first) at
// wstride x hstride.
struct RouteSource {
    const uint8_t* data;
    uint32_t width, height;
    uint32_t wstride, hstride;
};

// The shared routing rules (the router-specific start-up skip, stream pacing
// and frame counter of process_image are applied by it before this).
void route_nv12_frame(MediaState* ms, const RouteSource& src, RouterKind kind);

void Orvex_NV12_To_Quene(MediaState* ms, uint32_t width, uint32_t height, uint8_t* nv12);
int Orvex_YUYV_TransCode_NV12_To_Quene(MediaState* ms, uint32_t width, uint32_t height, uint8_t* yuyv,
                                       void* unused);
// UYVY lines srcStride bytes apart (0: 2 x width, no padding).
int Orvex_UYVY_TransCode_NV12_To_Quene(MediaState* ms, uint32_t width, uint32_t height, uint8_t* uyvy,
                                       uint8_t* nv12Dst, uint32_t srcStride = 0);

// HDMI 2's front end for YUYV lines srcStride bytes apart.
int yuyv_transcode_route(MediaState* ms, uint32_t width, uint32_t height, const uint8_t* yuyv, uint32_t srcStride);

// Frames dropped at engine start: the first 30 routed through
// CsiMipi::process_image, counted once per process.
constexpr uint32_t STARTUP_SKIP_FRAMES = 30;
extern std::atomic<uint32_t> startupSkipCount;

// HDMI 2's YUYV frames are converted into this 1920x1080 NV12 buffer.
constexpr uint32_t G_NV12_BUFFER_BYTES = 1920 * 1080 * 3 / 2;
extern uint8_t* gNV12Buffer;

// The clock of the routers' throttles (monotonic us; a test may replace it).
using RouterClock = int64_t (*)();
extern std::atomic<RouterClock> router_clock;

// The PVW and PiP-window throttle: at most one frame per 20 ms (router
// clock). The time of the last accepted frame moves on whether or not its
// offer succeeds. Used by every router of the input's frames.
bool pvw_throttle_pass(VideoState* vs);

// Whether any queue wants a frame of this input now (display or encoder).
bool router_frame_wanted(MediaState* ms);
