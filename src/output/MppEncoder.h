// H.264 encoder context of an input slot. The slot fills the wanted size,
// input format, GOP, frame rate and bit rate, then calls init_mpp_enc.
#pragma once
#include <pthread.h>

#include <cstdint>
#include <vector>

class RtmpState;

// Zero-filled by the input slot before every (re)configuration, so it holds
// only plain data.
struct EncoderContext {
    uint32_t frm_eos;  // end-of-stream mark of every input frame (always 0)
    void* ctx;         // MPP context
    void* mpi;         // MPP API table
    struct {
        int32_t width, height, hor_stride, ver_stride, format, rotation;
    } prep_cfg;
    struct {
        int32_t mode, bps_target, bps_max, bps_min;
        int32_t fps_in_flex, fps_in_num, fps_in_denorm;
        int32_t fps_out_flex, fps_out_num, fps_out_denorm;
        int32_t gop;
    } rc_cfg;
    void* frm_buf;  // MPP input buffer
    int32_t sei_mode;
    uint32_t width;       // wanted picture size (set by the input slot)
    uint32_t height;
    uint32_t hor_stride;  // width and height rounded up to 16
    uint32_t ver_stride;
    uint32_t fmt;         // 0 NV12, 8 packed YUYV (set by the input slot)
    uint32_t type;        // coding type, 7 = H.264
    uint32_t frame_size;  // bytes of the input buffer
    uint32_t gop;         // set by the input slot
    uint32_t fps;         // set by the input slot
    uint32_t bps;         // target bit/s, set by the input slot
    void* frm_ptr;        // CPU address of the input buffer
    void* cfg;            // MPP configuration
    uint32_t split_mode;
    uint32_t split_arg;
    int32_t header_mode;
    RtmpState* rtmp;      // the output controller
    pthread_mutex_t lock;  // initialised and destroyed by the input slot
};

// MPP input format for a source: 0 NV12 or 8 YUYV.
// An input whose pictures have this codec id can be encoded: raw inputs
// (0), MJPEG, raw video and H.264.
bool codec_can_encode(uint32_t codecId);

uint32_t getMppEncodeFormat(int32_t pixFmt, int32_t codecId, int32_t rotation, int32_t scaled);
// Creates and configures the encoder and its input buffer from width,
// height, fmt, gop, fps and bps. 0 ready; -1 failed ("init mpp failed!"
// logged), and the context is left without MPP context, buffer and
// configuration, so nothing feeds or calls it.
int init_mpp_enc(EncoderContext* enc);
// Releases what init_mpp_enc made; a no-op on a never-configured context.
void mpp_close_enc(EncoderContext* enc);
// The next picture of this encoder is an IDR picture (nothing happens on an
// unconfigured context).
int setIdrNext(EncoderContext* enc);
// Encodes the frame already converted into the programme input's encoder
// input buffer and routes its packet (start file, recorder, NDI or RTMP
// queue). 1 go on; 0 the first phase's frame limit was reached.
int process_image_enc(const uint8_t* frame, uint32_t length, RtmpState* rtmp);
// Bytes of the input buffer for a configuration (64-aligned strides).
uint32_t mpp_enc_frame_size(uint32_t horStride, uint32_t verStride, uint32_t fmt);
// SPS and PPS the programme input's encoder produces now (its extra
// information); false when it has none (not configured, being rebuilt).
bool programme_encoder_header(std::vector<uint8_t>* out);
// h264_packet_has_idr (the recorder's key flag) is the NAL scanner's.
#include "H264Parse.h"
