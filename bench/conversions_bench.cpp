// Per-1080p-frame cost of the conversions on the hot paths: the pool's NV12
// scale and the engine's YUYV to NV12 (yuvSwitchNv12, what the HDMI output
// calls for camera packets) against the direct libyuv calls (each should stay
// within 1.2x of them; the ratios are printed at the end of the run), the
// preview's NV12 to RGB24, the pool's own YUYV to NV12 blit, and a memcpy of
// the source frame for scale. Prints figures only.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "OrvexRga.h"
#include "PixelFormatConversions.h"

namespace {

constexpr int SW = 1920, SH = 1080;

std::vector<uint8_t> source(size_t bytes) {
    std::vector<uint8_t> v(bytes);
    for (size_t i = 0; i < bytes; i++) v[i] = uint8_t((i * 2654435761u) >> 24);
    return v;
}

void BM_PoolNv12Scale1080To720(benchmark::State& st) {
    init_rkRga();
    auto src = source(SW * SH * 3 / 2);
    std::vector<uint8_t> dst(1280 * 720 * 3 / 2);
    for (auto _ : st) {
        rgaColorSpaceSwitch(src.data(), SW, SH, SW, SH, RGA_FMT_NV12, dst.data(), 1280, 720, 1280,
                            720, RGA_FMT_NV12);
        benchmark::DoNotOptimize(dst.data());
    }
    deinit_rkRga();
}

void BM_DirectNv12Scale1080To720(benchmark::State& st) {
    auto src = source(SW * SH * 3 / 2);
    std::vector<uint8_t> dst(1280 * 720 * 3 / 2);
    for (auto _ : st) {
        libyuv::NV12Scale(src.data(), SW, src.data() + SW * SH, SW, SW, SH, dst.data(), 1280,
                          dst.data() + 1280 * 720, 1280, 1280, 720, libyuv::kFilterBilinear);
        benchmark::DoNotOptimize(dst.data());
    }
}

void BM_PreviewNv12ToRgb24(benchmark::State& st) {
    init_rkRga();
    auto src = source(SW * SH * 3 / 2);
    std::vector<uint8_t> dst(SW * SH * 3);
    for (auto _ : st) {
        yuvSwitchRgb(23, src.data(), SW, SH, SW, SH, SW, SH, dst.data());
        benchmark::DoNotOptimize(dst.data());
    }
    deinit_rkRga();
}

void BM_YuyvToNv12(benchmark::State& st) {
    init_rkRga();
    auto src = source(SW * SH * 2);
    std::vector<uint8_t> dst(SW * SH * 3 / 2);
    for (auto _ : st) {
        yuvSwitchNv12(1, src.data(), SW, SH, SW, SH, SW, SH, dst.data());
        benchmark::DoNotOptimize(dst.data());
    }
    deinit_rkRga();
}

void BM_PoolYuyvToNv12(benchmark::State& st) {
    init_rkRga();
    auto src = source(SW * SH * 2);
    std::vector<uint8_t> dst(SW * SH * 3 / 2);
    for (auto _ : st) {
        rgaColorSpaceSwitch(src.data(), SW, SH, SW, SH, RGA_FMT_YUYV, dst.data(), SW, SH, SW, SH,
                            RGA_FMT_NV12);
        benchmark::DoNotOptimize(dst.data());
    }
    deinit_rkRga();
}

void BM_DirectYuyvToNv12(benchmark::State& st) {
    auto src = source(SW * SH * 2);
    std::vector<uint8_t> dst(SW * SH * 3 / 2);
    for (auto _ : st) {
        libyuv::YUY2ToNV12(src.data(), SW * 2, dst.data(), SW, dst.data() + SW * SH, SW, SW, SH);
        benchmark::DoNotOptimize(dst.data());
    }
}

void BM_MemcpyNv12Frame(benchmark::State& st) {
    auto src = source(SW * SH * 3 / 2);
    std::vector<uint8_t> dst(src.size());
    for (auto _ : st) {
        memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
    }
}

}  // namespace

BENCHMARK(BM_PoolNv12Scale1080To720)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DirectNv12Scale1080To720)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PreviewNv12ToRgb24)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_YuyvToNv12)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PoolYuyvToNv12)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DirectYuyvToNv12)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MemcpyNv12Frame)->Unit(benchmark::kMicrosecond);

namespace {
// The console report, keeping each benchmark's CPU time per iteration (all
// run on one thread; CPU time does not count the waits of a loaded machine).
class Recorder : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> perIteration;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (!r.error_occurred && r.run_type == Run::RT_Iteration)
                perIteration[r.benchmark_name()] = r.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

void print_ratio(const Recorder& rec, const char* what, const char* pool, const char* direct) {
    auto p = rec.perIteration.find(pool), d = rec.perIteration.find(direct);
    if (p == rec.perIteration.end() || d == rec.perIteration.end() || d->second <= 0) return;
    double ratio = p->second / d->second;
    printf("%s: engine / direct libyuv = %.2f (goal <= 1.2%s)\n", what, ratio, ratio <= 1.2 ? "" : ", missed");
}
}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Recorder rec;
    benchmark::RunSpecifiedBenchmarks(&rec);
    benchmark::Shutdown();
    print_ratio(rec, "NV12 scale 1080p to 720p", "BM_PoolNv12Scale1080To720", "BM_DirectNv12Scale1080To720");
    print_ratio(rec, "YUYV to NV12 1080p (yuvSwitchNv12)", "BM_YuyvToNv12", "BM_DirectYuyvToNv12");
    return 0;
}
