// Cost of routing one 1080p frame (HDMI 1 NV12 through process_image, HDMI 2
// YUYV through its front end) next to a memcpy of the same frame.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "CsiMipi.h"
#include "FrameRouter.h"
#include "Globals.h"
#include "MediaState.h"
#include "RtmpState.h"

namespace {

// One input on a device slot with no capture behind it, so a benchmark can hand it frames
// directly. ms is declared before csi because csi is built from its address.
struct Input {
    MediaState ms;
    CsiMipi csi;
    Input(int slot, INPUT_DEVICE_TYPE_T kind)
        : ms(nullptr, &cmdInfo.devInfos[slot], kind), csi(&ms) {
        cmdInfo.devInfos[slot].index = (uint8_t)slot;
        csi.width = 1920;
        csi.height = 1080;
        ms.videoState->pCodecCtx = avcodec_alloc_context3(nullptr);
    }
    // What the consumers do: give every filled slot back.
    void release() {
        for (FrameQueue* q : {&ms.videoState->frameQueue, &ms.videoState->rtmpQueue}) {
            // Drains until none of the three slot flags is set. The break ends the loop when
            // deQueue hands over no frame, which would otherwise spin here without end.
            while (q->getUserFlag(0) || q->getUserFlag(1) || q->getUserFlag(2)) {
                char* b;
                uint32_t w, h;
                if (q->deQueue(&b, &w, &h, WAKE_QUIT) != 1) break;
                q->release(&b);
            }
        }
    }
};

// Sets the shared globals that routing depends on. Each benchmark passes its own input's slot as
// pgm, so the frame counts as programme, while preview stays on slot 0.
void setup(int pgm, bool streaming) {
    startupSkipCount = STARTUP_SKIP_FRAMES;
    cmdInfo.mode = 0;
    cmdInfo.pushType = 1;
    cmdInfo.scaleType = 0;
    takeDev.mainChIndex = (uint8_t)pgm;
    takeDev.pvwChIndex = 0;
    rtmp_Main.outputActive = streaming ? 1 : 0;
}

void BM_RouteNv12(benchmark::State& st) {
    setup(2, st.range(0) != 0);
    Input in(2, INPUT_DEVICE_HDMI_NV12);
    std::vector<uint8_t> frame(1920 * 1080 * 3 / 2, 0x60);
    for (auto _ : st) {
        // Stream pacing drops frames under 20 ms apart: step its clock back.
        in.csi.streamTime[0] = 0;
        in.csi.process_image(frame.data(), (int)frame.size());
        // Runs inside the timed loop, so handing the slots back is part of the measured cost.
        in.release();
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)frame.size());
}
BENCHMARK(BM_RouteNv12)->Arg(0)->Arg(1)->ArgName("streaming")->Unit(benchmark::kMillisecond);

void BM_RouteYuyv(benchmark::State& st) {
    setup(3, st.range(0) != 0);
    Input in(3, INPUT_DEVICE_HDMI_YUYV);
    // YUYV takes two bytes per pixel: 1920 * 1080 * 2 = 4147200 bytes, against 3110400 for NV12.
    std::vector<uint8_t> frame(1920 * 1080 * 2, 0x60);
    for (auto _ : st) {
        Orvex_YUYV_TransCode_NV12_To_Quene(&in.ms, 1920, 1080, frame.data(), nullptr);
        in.release();
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)frame.size());
}
BENCHMARK(BM_RouteYuyv)->Arg(0)->Arg(1)->ArgName("streaming")->Unit(benchmark::kMillisecond);

void BM_Memcpy(benchmark::State& st) {
    size_t n = (size_t)st.range(0);
    std::vector<uint8_t> a(n, 0x60), b(n);
    for (auto _ : st) {
        memcpy(b.data(), a.data(), n);
        // Makes the compiler treat the copy as observed, so it cannot drop the memcpy.
        benchmark::ClobberMemory();
    }
    st.SetBytesProcessed((int64_t)st.iterations() * (int64_t)n);
}
// The two sizes equal the NV12 and YUYV input frames above, so each route has a copy of the same
// length to compare with.
BENCHMARK(BM_Memcpy)->Arg(1920 * 1080 * 3 / 2)->Arg(1920 * 1080 * 2)->ArgName("bytes")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
