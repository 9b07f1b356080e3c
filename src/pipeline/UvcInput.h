// USB camera inputs (slots 0 and 1): capture, packet and decode threads, and
// the choice of the capture mode.
#pragma once
#include <atomic>
#include <cstdint>

extern "C" {
#include <libavcodec/packet.h>
}

class MediaState;
struct devInfo;

// Packet threads (hand each packet to the decode thread, raw packets also to
// the encoder queue) and decode threads of slots 0..3.
void* process_0(void*);
void* process_1(void*);
void* process_2(void*);
void* process_3(void*);
void* decode_0(void*);
void* decode_1(void*);
void* decode_2(void*);
void* decode_3(void*);

// Reads the camera's next packet, as av_read_frame does. A slot fed from a
// media file is read at the file's frame rate and loops at its end; an H.264
// file whose packets are not a byte stream is turned into one, as a camera
// sends it. Tests may replace it to inject read errors.
using UvcReadFn = int (*)(MediaState* ms, AVPacket* pkt);
int uvc_read_packet(MediaState* ms, AVPacket* pkt);
extern std::atomic<UvcReadFn> uvc_read_fn;

// The waits of the capture loop without signal: 33,333 us, or 200,000 us
// while the stream output runs (unless the input is the PiP background).

// 6-byte mode record: format (0 MJPEG, 1 YUYV, 2 H.264), width and height
// (u16 little-endian), frames per second.
constexpr uint32_t UVC_MODE_RECORD_BYTES = 6;
constexpr uint32_t UVC_MODE_LIST_BYTES = 4096;

struct UvcMode {
    uint32_t width, height, fps;
};
// Candidate order: larger area first; for equal areas, larger width x fps.
bool compare_uvc_format(const UvcMode& a, const UvcMode& b);

// Chooses a capture mode the camera offers (MJPEG first), writes it into the
// record and the settings file. 0 (also when unchanged), -1 for null.
int change_uvc_input_param(devInfo* info);
// Writes the camera's format, size and frame-rate texts into its record of
// the settings file (record 0 for "/dev/video30", 1 for "/dev/video20").
int save_changed_param_to_file(devInfo* info);
// Lists the camera's modes (at most 1920x1080) as 6-byte records; records
// that would not fit `capacity` bytes are left out. 0 ok, -1.
int get_info_str_uvc(const char* device, uint8_t* records, uint32_t* length,
                     uint32_t capacity = UVC_MODE_LIST_BYTES);
