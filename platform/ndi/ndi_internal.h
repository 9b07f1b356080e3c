// Shared pieces of the NDI stand-in: the wire message, the registry and
// the fault hooks.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ndi_sdk.h"

namespace ndistandin {

enum MsgKind : uint32_t { kRawVideo = 1, kCompressedVideo = 2, kFloatAudio = 3, kAacAudio = 4 };

// Fixed header in front of every message on a connection (both ends are on
// this machine, so host byte order). Payload and extra follow it.
struct WireHeader {
    uint32_t magic;
    uint32_t kind;
    uint32_t fourcc;
    int32_t xres, yres, frame_rate_N, frame_rate_D;
    float aspect;
    int32_t frame_format;
    int32_t stride;       // video line stride; audio channel stride
    int32_t sample_rate, channels, samples;
    uint32_t flags;       // compressed: key frame
    int64_t timecode, timestamp, pts, dts;
    uint32_t payload_len, extra_len;
};
constexpr uint32_t kWireMagic = 0x4e444931;  // "NDI1"
constexpr uint32_t kMaxPayload = 64u << 20;
constexpr uint32_t kMaxExtra = 1u << 20;
// Float audio a receiver takes in one message: more is dropped.
constexpr int kMaxAudioChannels = 16;
constexpr int kMaxAudioSamples = 48000;

struct Message {
    WireHeader h{};
    std::vector<uint8_t> payload;
    std::vector<uint8_t> extra;
};

bool fault(const char* name);
void notify_sent(const NDIstandin_sent_t& s);
void count_frames(int delta);
int64_t now_100ns();

// Registry of senders: one file per sender. Entries are read only when they
// are small regular files (a FIFO would block, a link could point anywhere).
constexpr size_t kMaxRegistryEntry = 4096;
std::string registry_dir();
struct SourceEntry {
    std::string name, url;
    bool operator==(const SourceEntry& o) const { return name == o.name && url == o.url; }
};
// Writes the entry atomically; returns its path ("" on failure).
std::string registry_add(const std::string& name, const std::string& url);
void registry_remove(const std::string& path);
// Live entries sorted by name.
std::vector<SourceEntry> registry_scan();

// Machine name: the config text's "ndi"/"machinename", else the host name.
std::string machine_name(const char* config);

// Byte size of a raw frame of this FourCC; stride 0 means its default.
// 0 when the width or height is not positive.
size_t raw_frame_bytes(uint32_t fourcc, int xres, int yres, int stride, int* default_stride);
// Why a raw frame from a connection cannot be used as its header describes
// it (sizes, line stride against the width, data against stride x rows);
// null when it can.
const char* raw_frame_fault(const WireHeader& h, size_t payload_bytes);

bool send_all(int fd, const void* p, size_t n);
bool recv_all(int fd, void* p, size_t n);

}  // namespace ndistandin
