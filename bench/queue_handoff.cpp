// Hand-off of a 1920x1080 NV12 frame through a FrameQueue (raw variant: the
// producer writes into the slot, the consumer reads the same slot in place)
// next to a plain memcpy of the same frame. The hand-off must not copy.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "FrameQueue.h"

namespace {
constexpr uint32_t kW = 1920, kH = 1080, kBytes = kW * kH * 3 / 2;

void BM_FrameQueueRawHandoff(benchmark::State& state) {
    FrameQueue q;
    for (auto _ : state) {
        char* in;
        if (q.enQueue(&in, kW, kH) != 1) state.SkipWithError("ring full");
        in[0] = 1;  // written in place
        q.enQueueEnd(&in);
        char* out;
        uint32_t w, h;
        if (q.deQueue(&out, &w, &h, WAKE_ABORT) != 1 || out != in) state.SkipWithError("not handed over in place");
        benchmark::DoNotOptimize(out[0]);
        q.release(&out);
    }
    state.SetLabel("ns per 1080p NV12 frame");
}
BENCHMARK(BM_FrameQueueRawHandoff);

void BM_MemcpyNv12Frame(benchmark::State& state) {
    std::vector<char> a(kBytes, 1), b(kBytes);
    for (auto _ : state) {
        memcpy(b.data(), a.data(), kBytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)state.iterations() * kBytes);
    state.SetLabel("memcpy of one 1080p NV12 frame");
}
BENCHMARK(BM_MemcpyNv12Frame);
}  // namespace

BENCHMARK_MAIN();
