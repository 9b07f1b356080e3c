// The monotonic clock, in the units bounds, time-outs and pacing are counted
// in. Never the wall clock: it may be set back or jump while a wait runs.
#pragma once
#include <time.h>

#include <cstdint>

inline int64_t monotonic_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

inline int64_t monotonic_ms() { return monotonic_us() / 1000; }
