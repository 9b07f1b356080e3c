/*
 * Keeps the newest SPS and PPS pair that passes by, behind one mutex, for later readers to copy.
 */
#include "StreamHeader.h"

#include <mutex>

#include "H264Parse.h"

namespace {
std::mutex g_lock;
std::vector<uint8_t> g_header;  // guarded by g_lock
}  // namespace

void rtmp_stream_header_note(const uint8_t* packet, uint32_t length) {
    // Byte 4 follows a four-byte start code; its low five bits are the NAL type, so 0x67 gives 7,
    // an SPS.
    if (!packet || length < 5 || (packet[4] & 0x1F) != 7) return;
    std::vector<uint8_t> h;
    bool sps = false, pps = false;
    for_each_nal_unit(packet, length, [&](int type, const uint8_t* unit, uint32_t n) {
        if (type != 7 && type != 8) return false;
        (type == 7 ? sps : pps) = true;
        h.insert(h.end(), {0, 0, 0, 1});
        h.insert(h.end(), unit, unit + n);
        return true;
    });
    // A packet with only one of the two leaves the kept pair as it was.
    if (!sps || !pps) return;
    std::lock_guard<std::mutex> l(g_lock);
    if (h != g_header) g_header.swap(h);
}

bool rtmp_stream_header_get(std::vector<uint8_t>* out) {
    std::lock_guard<std::mutex> l(g_lock);
    *out = g_header;
    return !out->empty();
}

void rtmp_stream_header_clear() {
    std::lock_guard<std::mutex> l(g_lock);
    g_header.clear();
}
