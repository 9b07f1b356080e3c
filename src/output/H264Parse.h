// A small H.264 Annex-B parser: NAL-unit finder, SPS/PPS extraction and the
// picture size from an SPS. Pure code over byte arrays; every read is bounded
// by the length it is given.
#pragma once
#include <cstdint>

// Finds the first NAL unit in data[0..length): the unit starts after the
// first 00 00 01 (a 4-byte start code 00 00 00 01 counts as well) and ends
// before the next 00 00 00 or 00 00 01, or at the end of the data. start and
// end are offsets into data. Result: end - start, 0 when no unit was found.
int find_nal_unit(const uint8_t* data, int length, uint32_t* start, uint32_t* end);

// NAL type (low 5 bits of the header byte) of every unit, in order, calling
// fn(type, unit, unitLength) until fn returns false.
template <typename Fn>
void for_each_nal_unit(const uint8_t* data, uint32_t length, Fn fn) {
    uint32_t pos = 0;
    while (pos < length) {
        uint32_t s = 0, e = 0;
        int n = find_nal_unit(data + pos, (int)(length - pos), &s, &e);
        if (n <= 0) return;
        if (!fn(data[pos + s] & 0x1F, data + pos + s, (uint32_t)n)) return;
        pos += e;
    }
}

// Whether an Annex-B packet holds an IDR slice (NAL type 5).
bool h264_packet_has_idr(const uint8_t* data, uint32_t length);

// Largest SPS or PPS kept by a channel; longer ones are refused.
constexpr uint32_t H264_PARAM_SET_MAX = 1024;

// Copies the SPS and PPS found before the first slice into sps/pps (each at
// most H264_PARAM_SET_MAX bytes; a longer unit is skipped and its length left
// 0). SEI and other units are skipped. Result 1.
int get_sps_pps_from_h264(const uint8_t* data, uint32_t length, uint8_t* sps, uint32_t* spsLength, uint8_t* pps,
                          uint32_t* ppsLength);

// Bit reader over a byte array. Reads past the end give zero bits.
struct H264BitReader {
    const uint8_t* data;
    uint32_t length;  // bytes
    uint32_t bit;     // position in bits
};
uint32_t u(H264BitReader* r, int bits);
uint32_t Ue(H264BitReader* r);
int32_t Se(H264BitReader* r);

// Picture size of an SPS NAL unit (from its header byte). No cropping is
// applied: 1920x1080 gives 1920x1088. 1, or 0 when the unit is not an SPS
// (width and height then untouched).
int h264_decode_sps(const uint8_t* sps, uint32_t length, int* width, int* height);
