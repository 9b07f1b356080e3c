// Splitting an H.264 Annex-B byte stream into its NAL units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mpp_standin {

struct NalUnit {
    const uint8_t* data; // first byte is the NAL header, start code excluded
    size_t size;         // without trailing zero bytes
    size_t startCode;    // length of the start code in front of it (3 or 4)
    int type() const { return data[0] & 0x1f; }
};

// Every NAL unit after a 00 00 01 or 00 00 00 01 start code. Bytes before the
// first start code are ignored. Emulation prevention guarantees that no start
// code appears inside a NAL unit.
std::vector<NalUnit> split_annexb(const uint8_t* p, size_t n);

constexpr int NAL_SLICE = 1;
constexpr int NAL_IDR = 5;
constexpr int NAL_SEI = 6;
constexpr int NAL_SPS = 7;
constexpr int NAL_PPS = 8;
constexpr int NAL_AUD = 9;

} // namespace mpp_standin
