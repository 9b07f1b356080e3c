/*
 * Writes RTMP message bodies straight into the caller's buffer. The byte writers chain: each
 * stores its value and returns the next free position, so a builder's length is the last position
 * minus the start. Only the video tag builder is given the buffer size and checks it; for the
 * others the caller must provide the room.
 */
#include "FlvAmf.h"

#include <cstring>

#include "H264Parse.h"

const uint8_t SILENT_AAC_FRAME[6] = {0x21, 0x10, 0x04, 0x60, 0x8C, 0x1C};

uint8_t* put_byte(uint8_t* p, uint8_t v) {
    *p = v;
    return p + 1;
}
uint8_t* put_be16(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
    return p + 2;
}
uint8_t* put_be24(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 16);
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)v;
    return p + 3;
}
uint8_t* put_be32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
    return p + 4;
}
uint8_t* put_be64(uint8_t* p, uint64_t v) { return put_be32(put_be32(p, (uint32_t)(v >> 32)), (uint32_t)v); }

uint8_t* put_amf_string(uint8_t* p, const char* s) {
    size_t n = strlen(s);
    p = put_be16(p, (uint32_t)n);
    memcpy(p, s, n);
    return p + n;
}

uint8_t* put_amf_double(uint8_t* p, double d) {
    uint64_t bits;
    // Copying the bits into an integer makes the byte order independent of the host: 2.0 is
    // 0x4000000000000000 and goes out as 00, 40 and seven zero bytes.
    memcpy(&bits, &d, sizeof bits);
    return put_be64(put_byte(p, 0x00), bits);
}

size_t build_metadata_body(uint8_t* out, const RTMPMetadata& m) {
    uint8_t* p = out;
    p = put_amf_string(put_byte(p, 0x02), "@setDataFrame");
    p = put_amf_string(put_byte(p, 0x02), "onMetaData");
    p = put_byte(p, 0x03);
    p = put_amf_string(put_byte(put_amf_string(p, "copyright"), 0x02), "orvex");
    // Each of these values goes out as an AMF double, so the body is 220 bytes whatever the
    // metadata holds; a new property has to fit in the 36 left under FLV_METADATA_BODY_MAX.
    const struct {
        const char* key;
        double value;
    } props[] = {
        {"width", (double)m.nWidth},
        {"height", (double)m.nHeight},
        {"framerate", (double)m.nFrameRate},
        {"videocodecid", 7},
        {"audiosamplerate", (double)m.nAudioSampleRate},
        {"audiosamplesize", (double)m.nAudioSampleSize},
        {"stereo", (double)m.bStereo},
        {"audiocodecid", (double)m.nAudioCodecId},
    };
    for (const auto& prop : props) p = put_amf_double(put_amf_string(p, prop.key), prop.value);
    p = put_be24(p, 0x000009);
    return (size_t)(p - out);
}

size_t build_avc_sequence_header(uint8_t* out, const uint8_t* sps, uint32_t spsLength, const uint8_t* pps,
                                 uint32_t ppsLength) {
    uint8_t* p = out;
    p = put_byte(p, 0x17);
    p = put_byte(p, 0x00);
    p = put_be24(p, 0);
    p = put_byte(p, 0x01);  // configuration version
    p = put_byte(p, spsLength > 1 ? sps[1] : 0);
    p = put_byte(p, spsLength > 2 ? sps[2] : 0);
    p = put_byte(p, spsLength > 3 ? sps[3] : 0);
    // The low two bits, 3, announce NAL lengths of 4 bytes, which must match the put_be32 in
    // build_video_tag_body; the 0xE1 after it announces one SPS.
    p = put_byte(p, 0xFF);
    p = put_byte(p, 0xE1);
    p = put_be16(p, spsLength);
    memcpy(p, sps, spsLength);
    p += spsLength;
    p = put_byte(p, 0x01);
    p = put_be16(p, ppsLength);
    memcpy(p, pps, ppsLength);
    p += ppsLength;
    return (size_t)(p - out);
}

size_t build_aac_sequence_header(uint8_t* out) {
    const uint8_t h[4] = {0xAF, 0x00, 0x12, 0x10};
    memcpy(out, h, sizeof h);
    return sizeof h;
}

// For example, 10 bytes of data give 5 + 4 + 10 + 3 + 4 = 26.
size_t video_tag_body_bound(uint32_t size) {
    // 5 header bytes; each unit adds 4 length bytes and loses at least 3
    // start-code bytes, the first one adds 4.
    return 5 + 4 + (size_t)size + (size_t)size / 3 + 4;
}

size_t build_video_tag_body(uint8_t* out, size_t outSize, const uint8_t* data, uint32_t size, bool keyFrame) {
    if (!data || size == 0 || outSize < video_tag_body_bound(size)) return 0;
    uint8_t* p = out;
    p = put_byte(p, keyFrame ? 0x17 : 0x27);
    p = put_byte(p, 0x01);
    p = put_be24(p, 0);
    // The first unit has lost its start code already: it runs up to the
    // next start code.
    uint32_t s = 0, e = 0;
    // For 65 AA 00 00 00 01 41 BB, find_nal_unit gives s = 6, so first is 3, and the zero before
    // it lowers first to 2. Without that step the first unit would end in a stray zero. With no
    // further start code, first stays at size and the whole input is one unit.
    uint32_t first = size;
    if (find_nal_unit(data, (int)size, &s, &e) > 0) {
        first = s - 3;
        if (first > 0 && data[first - 1] == 0) --first;  // a 4-byte start code
    }
    auto unit = [&](const uint8_t* u, uint32_t n) {
        p = put_be32(p, n);
        memcpy(p, u, n);
        p += n;
        return true;
    };
    if (first) unit(data, first);
    if (first < size) for_each_nal_unit(data + first, size - first, [&](int, const uint8_t* u, uint32_t n) {
            return unit(u, n);
        });
    return (size_t)(p - out);
}

size_t build_audio_tag_body(uint8_t* out, const uint8_t* frame, uint32_t size) {
    out[0] = 0xAF;
    out[1] = 0x01;
    // An empty frame gives just the two header bytes, and frame is not read.
    if (size) memcpy(out + 2, frame, size);
    return 2 + (size_t)size;
}
