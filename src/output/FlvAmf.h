// The RTMP message bodies the engine builds itself: AMF0 "onMetaData", the
// AVC and AAC sequence headers and the FLV video and audio tag bodies (RTMP
// carries no 11-byte FLV tag header). Pure serializers over a buffer; the
// channel (CRTMPStream) sends what they build.
#pragma once
#include <cstddef>
#include <cstdint>

// RTMP message types.
constexpr uint8_t RTMP_MSG_AUDIO = 8;
constexpr uint8_t RTMP_MSG_VIDEO = 9;
constexpr uint8_t RTMP_MSG_DATA_AMF0 = 0x12;

// Byte writers, big-endian; each returns the next write position.
uint8_t* put_byte(uint8_t* p, uint8_t v);
uint8_t* put_be16(uint8_t* p, uint32_t v);
uint8_t* put_be24(uint8_t* p, uint32_t v);
uint8_t* put_be32(uint8_t* p, uint32_t v);
uint8_t* put_be64(uint8_t* p, uint64_t v);
// 16-bit length and the characters (no type marker, no terminator).
uint8_t* put_amf_string(uint8_t* p, const char* s);
// Marker 0x00 and the IEEE double, most significant byte first.
uint8_t* put_amf_double(uint8_t* p, double d);

struct RTMPMetadata {
    uint32_t nWidth;
    uint32_t nHeight;
    uint32_t nFrameRate;
    uint32_t nSpsLen;
    uint8_t Sps[1024];
    uint32_t nPpsLen;
    uint8_t Pps[1024];
    uint32_t nAudioSampleRate;  // always 44100
    uint32_t nAudioSampleSize;  // 16
    uint32_t nAudioCodecId;     // 10, AAC
    uint32_t bStereo;           // 2
};

// Largest body build_metadata_body writes.
constexpr size_t FLV_METADATA_BODY_MAX = 256;
// "@setDataFrame" "onMetaData" and the nine properties; bytes written.
size_t build_metadata_body(uint8_t* out, const RTMPMetadata& m);
// AVC decoder configuration record in a video tag body; bytes written.
size_t build_avc_sequence_header(uint8_t* out, const uint8_t* sps, uint32_t spsLength, const uint8_t* pps,
                                 uint32_t ppsLength);
// AF 00 12 10: AAC LC, 44.1 kHz, two channels.
size_t build_aac_sequence_header(uint8_t* out);
// Video tag body of one packet given from its first NAL header byte (after
// the first start code): 17 (key) or 27, 01, composition time 0, then every
// NAL unit of the packet with its own 4-byte length. Bytes written; the body
// of n bytes with 4-byte start codes between its units takes n + 5.
size_t build_video_tag_body(uint8_t* out, size_t outSize, const uint8_t* data, uint32_t size, bool keyFrame);
// Bytes build_video_tag_body needs at most for size bytes of data.
size_t video_tag_body_bound(uint32_t size);
// AF 01 and the raw AAC frame.
size_t build_audio_tag_body(uint8_t* out, const uint8_t* frame, uint32_t size);

// The 6-byte silent AAC frame sent while no audio arrives.
extern const uint8_t SILENT_AAC_FRAME[6];
