/*
 * Splits Annex-B H.264 data at its start codes and decodes the picture size from an SPS. The
 * packet functions walk the units with a visitor, while the SPS decoder pulls fields through a bit
 * reader whose position moves on with every read. Fields must therefore be read in stream order,
 * even those whose value is dropped.
 */
#include "H264Parse.h"

#include <cstring>

namespace {
bool start_code3(const uint8_t* d, int i) { return d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1; }
}  // namespace

// In 00 00 00 01 67 42 00 00 00 01 68, start is 4, end is 6 and the result 2: three zeros end a
// unit too, which keeps the next start code's leading zero out of it.
int find_nal_unit(const uint8_t* d, int length, uint32_t* start, uint32_t* end) {
    *start = 0;
    *end = 0;
    if (!d || length < 4) return 0;
    // A start code needs its three bytes and one header byte after them.
    int i = 0;
    while (!start_code3(d, i)) {
        ++i;
        if (i + 3 >= length) return 0;
    }
    i += 3;
    *start = (uint32_t)i;
    *end = (uint32_t)length;
    for (; i + 3 <= length; ++i) {
        if (d[i] == 0 && d[i + 1] == 0 && (d[i + 2] == 0 || d[i + 2] == 1)) {
            *end = (uint32_t)i;
            break;
        }
    }
    return (int)(*end - *start);
}

bool h264_packet_has_idr(const uint8_t* data, uint32_t length) {
    bool idr = false;
    for_each_nal_unit(data, length, [&](int type, const uint8_t*, uint32_t) {
        // The walk must stop at the first type 5, or a later unit would overwrite idr with false.
        idr = type == 5;
        return !idr;
    });
    return idr;
}

// The outputs are written only when a set that fits is found, so the caller must preset both
// lengths. A later set of the same type replaces an earlier one, and a slice ends the search.
int get_sps_pps_from_h264(const uint8_t* data, uint32_t length, uint8_t* sps, uint32_t* spsLength, uint8_t* pps,
                          uint32_t* ppsLength) {
    for_each_nal_unit(data, length, [&](int type, const uint8_t* unit, uint32_t n) {
        if (type == 5 || type == 1) return false;
        if ((type == 7 || type == 8) && n <= H264_PARAM_SET_MAX) {
            memcpy(type == 7 ? sps : pps, unit, n);
            *(type == 7 ? spsLength : ppsLength) = n;
        }
        return true;
    });
    return 1;
}

// Reads the most significant bit first; past the end each bit counts as 0 while the position still
// advances.
uint32_t u(H264BitReader* r, int bits) {
    uint32_t v = 0;
    for (int k = 0; k < bits; ++k) {
        uint32_t byte = r->bit >> 3;
        uint32_t b = byte < r->length ? (r->data[byte] >> (7 - (r->bit & 7))) & 1 : 0;
        v = (v << 1) | b;
        ++r->bit;
    }
    return v;
}

uint32_t Ue(H264BitReader* r) {
    int zeros = 0;
    // A run longer than 31 only comes from garbage (or the end of the data).
    while (u(r, 1) == 0) {
        if (++zeros > 31) return 0;
    }
    // Bits 00101 have two leading zeros, so the result is 3 + 1 = 4.
    return ((1u << zeros) - 1) + u(r, zeros);
}

int32_t Se(H264BitReader* r) {
    uint32_t k = Ue(r);
    int32_t half = (int32_t)((k + 1) / 2);
    return (k & 1) ? half : -half;
}

namespace {
void skip_scaling_list(H264BitReader* r, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size; ++j) {
        // Once next is 0 the list has no more deltas in the stream, so none may be read for the
        // remaining entries. A first delta of -8 does this: (8 - 8 + 256) % 256 = 0.
        if (next != 0) next = (last + Se(r) + 256) % 256;
        last = next == 0 ? last : next;
    }
}
}  // namespace

int h264_decode_sps(const uint8_t* sps, uint32_t length, int* width, int* height) {
    if (!sps || length < 1) return 0;
    H264BitReader br{sps, length, 0};
    H264BitReader* r = &br;
    u(r, 1);  // forbidden_zero_bit
    u(r, 2);  // nal_ref_idc
    if (u(r, 5) != 7) return 0;
    uint32_t profile = u(r, 8);
    u(r, 4);  // constraint_set0..3
    u(r, 4);  // reserved
    u(r, 8);  // level_idc
    Ue(r);    // seq_parameter_set_id
    if (profile == 100 || profile == 110 || profile == 122 || profile == 144) {
        uint32_t chroma = Ue(r);
        if (chroma == 3) u(r, 1);  // separate_colour_plane_flag
        Ue(r);                     // bit_depth_luma_minus8
        Ue(r);                     // bit_depth_chroma_minus8
        u(r, 1);                   // qpprime_y_zero_transform_bypass_flag
        if (u(r, 1)) {             // seq_scaling_matrix_present_flag
            int lists = chroma == 3 ? 12 : 8;
            for (int i = 0; i < lists; ++i)
                if (u(r, 1)) skip_scaling_list(r, i < 6 ? 16 : 64);
        }
    }
    Ue(r);  // log2_max_frame_num_minus4
    uint32_t pocType = Ue(r);
    if (pocType == 0) {
        Ue(r);  // log2_max_pic_order_cnt_lsb_minus4
    } else if (pocType == 1) {
        u(r, 1);  // delta_pic_order_always_zero_flag
        Se(r);    // offset_for_non_ref_pic
        Se(r);    // offset_for_top_to_bottom_field
        uint32_t n = Ue(r);
        // The count comes from the stream, so the position check ends the loop when the data runs
        // out.
        for (uint32_t i = 0; i < n && r->bit < r->length * 8; ++i) Se(r);
    }
    Ue(r);    // num_ref_frames
    u(r, 1);  // gaps_in_frame_num_value_allowed_flag
    // Both sizes are coded as a count minus one, in units of 16 pixels: a coded 119 gives 120 and
    // a width of 1920.
    uint32_t wMbs = Ue(r) + 1;
    uint32_t hMaps = Ue(r) + 1;
    *width = (int)(wMbs * 16);
    *height = (int)(hMaps * 16);
    return 1;
}
