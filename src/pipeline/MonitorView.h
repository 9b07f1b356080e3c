// The picture the fake HDMI monitor scans out, shared with other processes
// through one file (HDMI_OUT_VIEW names it; `make run` shows it in the UI
// host's programme pane). Layout: this header, then the picture as tight
// NV12 (width x height luma bytes, then width x height / 2 chroma bytes).
//
// The writer makes seq odd, writes size and pixels, then makes seq even; a
// reader copies while seq is even and unchanged across the copy (a torn copy
// is dropped and read again at the next look). The file keeps its size, so a
// reader's mapping stays valid while the writer runs or restarts.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

struct MonitorViewHeader {
    char magic[8];               // "HDMIVIEW"
    std::atomic<uint32_t> seq;   // odd while a picture is being written
    uint32_t width, height;      // of the picture that follows
    uint32_t reserved[11];
};
static_assert(sizeof(MonitorViewHeader) == 64, "the file's layout");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "shared between processes");

constexpr uint32_t kMonitorViewMaxWidth = 3840, kMonitorViewMaxHeight = 2160;
constexpr size_t kMonitorViewBytes =
    sizeof(MonitorViewHeader) + (size_t)kMonitorViewMaxWidth * kMonitorViewMaxHeight * 3 / 2;
