// Hardware H.264 codec interface of the SoC, as our engine uses it.
//
// On the device this is the vendor's codec library. On a PC this stand-in
// provides the same calls on libavcodec: the encoder on libx264, the decoder
// on the h264 decoder and parser. Only what the engine calls is here.
//
// Handles are opaque. Every object created by an *_init / *_get / mpp_create
// call is released by its matching *_deinit / *_put / mpp_destroy call.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t RK_U8;
typedef int8_t RK_S8;
typedef uint16_t RK_U16;
typedef int16_t RK_S16;
typedef uint32_t RK_U32;
typedef int32_t RK_S32;
typedef uint64_t RK_U64;
typedef int64_t RK_S64;

typedef void* MppCtx;
typedef void* MppParam;
typedef void* MppPacket;
typedef void* MppFrame;
typedef void* MppBuffer;
typedef void* MppBufferGroup;
typedef void* MppEncCfg;

// Results. 0 is success; every failure is negative.
typedef enum {
    MPP_OK = 0,
    MPP_NOK = -1,
    MPP_ERR_NULL_PTR = -2,
    MPP_ERR_VALUE = -3,
    MPP_ERR_MALLOC = -4,
    MPP_ERR_INIT = -5,
    MPP_ERR_BUFFER_FULL = -6, // decode_put_packet: output full, offer it again later
    MPP_ERR_STATE = -7,       // call not valid in this state (e.g. encoder not configured)
    MPP_ERR_TIMEOUT = -8,     // no output within the configured time-out
} MPP_RET;

typedef enum {
    MPP_CTX_DEC = 0,
    MPP_CTX_ENC = 1,
} MppCtxType;

typedef enum {
    MPP_VIDEO_CodingAVC = 7,   // H.264, the only coding type supported here
    MPP_VIDEO_CodingMJPEG = 8, // named for the engine's mode choice; not supported
} MppCodingType;

typedef enum {
    MPP_FMT_YUV420SP = 0,    // NV12: Y plane, then interleaved U,V (U first)
    MPP_FMT_YUV422_YUYV = 8, // packed Y0 U Y1 V; encoder input only
} MppFrameFormat;

// Control codes for MppApi::control and what `param` is for each.
typedef enum {
    // Decoder
    MPP_DEC_SET_EXT_BUF_GROUP = 0x310002,     // param: MppBufferGroup (or NULL to detach)
    MPP_DEC_SET_INFO_CHANGE_READY = 0x310003, // param: unused; confirms an info change
    MPP_DEC_SET_PARSER_SPLIT_MODE = 0x310005, // param: RK_U32*; 1 = packets need not be frame-aligned
    MPP_DEC_QUERY = 0x310101,                 // param: MppDecQueryCfg*
    // Encoder
    MPP_ENC_SET_CFG = 0x320001,          // param: MppEncCfg
    MPP_ENC_SET_IDR_FRAME = 0x320009,    // param: unused; the next picture is an IDR
    MPP_ENC_GET_EXTRA_INFO = 0x32000e,   // param: MppPacket*; receives SPS+PPS (owned by the context)
    MPP_ENC_SET_SEI_CFG = 0x32000f,      // param: RK_S32* (MppEncSeiMode)
    MPP_ENC_SET_HEADER_MODE = 0x328001,  // param: RK_S32* (MppEncHeaderMode)
} MpiCmd;

typedef enum {
    MPP_ENC_SEI_MODE_DISABLE = 0,
    MPP_ENC_SEI_MODE_ONE_SEQ = 1,
    MPP_ENC_SEI_MODE_ONE_FRAME = 2,
} MppEncSeiMode;

typedef enum {
    MPP_ENC_HEADER_MODE_DEFAULT = 0,  // SPS and PPS in front of the first IDR only
    MPP_ENC_HEADER_MODE_EACH_IDR = 1, // SPS and PPS in front of every IDR
} MppEncHeaderMode;

// MPP_DEC_QUERY: set query_flag (any non-zero value: every counter), read
// the counters back.
typedef struct {
    RK_U32 query_flag;
    RK_U32 in_pkt_cnt;  // packets accepted by decode_put_packet
    RK_U32 dec_frm_cnt; // pictures the decoder produced
    RK_U32 out_frm_cnt; // pictures handed out by decode_get_frame
} MppDecQueryCfg;

typedef enum {
    MPP_BUFFER_TYPE_NORMAL = 0,
    MPP_BUFFER_TYPE_ION = 1,
    MPP_BUFFER_TYPE_DRM = 2,
} MppBufferType;

typedef enum {
    MPP_BUFFER_INTERNAL = 0,
    MPP_BUFFER_EXTERNAL = 1,
} MppBufferMode;

// The API table handed out by mpp_create. Every entry takes the context.
// One context may be used from several threads: its calls are serialised,
// one after the other. A request through control (e.g. an IDR) applies to
// the first picture put after the call returned.
typedef struct MppApi {
    MPP_RET (*decode_put_packet)(MppCtx ctx, MppPacket packet);
    MPP_RET (*decode_get_frame)(MppCtx ctx, MppFrame* frame);
    MPP_RET (*encode_put_frame)(MppCtx ctx, MppFrame frame);
    MPP_RET (*encode_get_packet)(MppCtx ctx, MppPacket* packet);
    MPP_RET (*reset)(MppCtx ctx);
    MPP_RET (*control)(MppCtx ctx, MpiCmd cmd, MppParam param);
} MppApi;

// ---- context ----
MPP_RET mpp_create(MppCtx* ctx, MppApi** mpi);
MPP_RET mpp_init(MppCtx ctx, MppCtxType type, MppCodingType coding);
MPP_RET mpp_destroy(MppCtx ctx);

// ---- packets ----
// mpp_packet_init with data NULL gives an empty packet that later wraps the
// caller's bytes (set_data/size/pos/length) without copying. The decoder
// consumes the bytes inside decode_put_packet, so the caller may reuse its
// buffer as soon as the call returns.
MPP_RET mpp_packet_init(MppPacket* packet, void* data, size_t size);
MPP_RET mpp_packet_deinit(MppPacket* packet);
void mpp_packet_set_data(MppPacket packet, void* data);
void mpp_packet_set_size(MppPacket packet, size_t size);
void mpp_packet_set_pos(MppPacket packet, void* pos);
void mpp_packet_set_length(MppPacket packet, size_t length);
void mpp_packet_set_eos(MppPacket packet);
void mpp_packet_clr_eos(MppPacket packet);
void* mpp_packet_get_data(const MppPacket packet);
size_t mpp_packet_get_size(const MppPacket packet);
void* mpp_packet_get_pos(const MppPacket packet);
size_t mpp_packet_get_length(const MppPacket packet);
RK_U32 mpp_packet_get_eos(MppPacket packet);

// ---- frames ----
MPP_RET mpp_frame_init(MppFrame* frame);
MPP_RET mpp_frame_deinit(MppFrame* frame); // also releases the frame's buffer
RK_U32 mpp_frame_get_width(const MppFrame frame);
void mpp_frame_set_width(MppFrame frame, RK_U32 width);
RK_U32 mpp_frame_get_height(const MppFrame frame);
void mpp_frame_set_height(MppFrame frame, RK_U32 height);
RK_U32 mpp_frame_get_hor_stride(const MppFrame frame);
void mpp_frame_set_hor_stride(MppFrame frame, RK_U32 hor_stride); // pixels (YUYV: 2 bytes each)
RK_U32 mpp_frame_get_ver_stride(const MppFrame frame);
void mpp_frame_set_ver_stride(MppFrame frame, RK_U32 ver_stride);
MppFrameFormat mpp_frame_get_fmt(MppFrame frame);
void mpp_frame_set_fmt(MppFrame frame, MppFrameFormat fmt);
MppBuffer mpp_frame_get_buffer(MppFrame frame);
void mpp_frame_set_buffer(MppFrame frame, MppBuffer buffer); // the frame holds a reference
RK_U32 mpp_frame_get_eos(MppFrame frame);
void mpp_frame_set_eos(MppFrame frame, RK_U32 eos);
RK_U32 mpp_frame_get_info_change(MppFrame frame);
RK_U32 mpp_frame_get_errinfo(MppFrame frame);
RK_U32 mpp_frame_get_discard(MppFrame frame);
size_t mpp_frame_get_buf_size(const MppFrame frame);

// ---- buffers ----
// group NULL: a buffer of its own. Otherwise taken from the group, within
// the group's limit.
MPP_RET mpp_buffer_get_with_tag(MppBufferGroup group, MppBuffer* buffer, size_t size,
                                const char* tag, const char* caller);
MPP_RET mpp_buffer_put_with_caller(MppBuffer buffer, const char* caller);
MPP_RET mpp_buffer_inc_ref_with_caller(MppBuffer buffer, const char* caller);
void* mpp_buffer_get_ptr_with_caller(MppBuffer buffer, const char* caller);
size_t mpp_buffer_get_size_with_caller(MppBuffer buffer, const char* caller);

MPP_RET mpp_buffer_group_get(MppBufferGroup* group, MppBufferType type, MppBufferMode mode,
                             const char* tag, const char* caller);
// The group lives on until its last buffer is released.
MPP_RET mpp_buffer_group_put(MppBufferGroup group);
// Frees the unused buffers; buffers in use are freed when released.
MPP_RET mpp_buffer_group_clear(MppBufferGroup group);
// At most `count` buffers, each of at least `size` bytes.
MPP_RET mpp_buffer_group_limit_config(MppBufferGroup group, size_t size, RK_S32 count);
size_t mpp_buffer_group_usage(MppBufferGroup group); // bytes of the buffers in use

#ifndef MODULE_TAG
#define MODULE_TAG "mpp"
#endif
#define mpp_buffer_get(group, buffer, size) \
    mpp_buffer_get_with_tag(group, buffer, size, MODULE_TAG, __FUNCTION__)
#define mpp_buffer_put(buffer) mpp_buffer_put_with_caller(buffer, __FUNCTION__)
#define mpp_buffer_inc_ref(buffer) mpp_buffer_inc_ref_with_caller(buffer, __FUNCTION__)
#define mpp_buffer_get_ptr(buffer) mpp_buffer_get_ptr_with_caller(buffer, __FUNCTION__)
#define mpp_buffer_get_size(buffer) mpp_buffer_get_size_with_caller(buffer, __FUNCTION__)
#define mpp_buffer_group_get_internal(group, type) \
    mpp_buffer_group_get(group, type, MPP_BUFFER_INTERNAL, MODULE_TAG, __FUNCTION__)

// ---- encoder configuration ----
// Keys are "section:name" texts ("prep:width", "rc:bps_target",
// "h264:profile", ...). An unknown key is refused with MPP_NOK.
MPP_RET mpp_enc_cfg_init(MppEncCfg* cfg);
MPP_RET mpp_enc_cfg_deinit(MppEncCfg cfg);
MPP_RET mpp_enc_cfg_set_s32(MppEncCfg cfg, const char* name, RK_S32 val);
MPP_RET mpp_enc_cfg_set_u32(MppEncCfg cfg, const char* name, RK_U32 val);
MPP_RET mpp_enc_cfg_get_s32(MppEncCfg cfg, const char* name, RK_S32* val);
MPP_RET mpp_enc_cfg_get_u32(MppEncCfg cfg, const char* name, RK_U32* val);

// ---- environment and logging ----
// Values set here are kept inside the library (the process environment is
// never changed); a get looks there first, then in the process environment.
MPP_RET mpp_env_get_u32(const char* name, RK_U32* value, RK_U32 default_value);
MPP_RET mpp_env_set_u32(const char* name, RK_U32 value);

// MPP's own log channel, on standard error: "<tag>: <message>".
void _mpp_log(const char* tag, const char* fmt, const char* caller, ...)
    __attribute__((format(printf, 2, 4)));
void _mpp_err(const char* tag, const char* fmt, const char* caller, ...)
    __attribute__((format(printf, 2, 4)));
#define mpp_log(fmt, ...) _mpp_log(MODULE_TAG, fmt, __FUNCTION__, ##__VA_ARGS__)
#define mpp_err(fmt, ...) _mpp_err(MODULE_TAG, fmt, __FUNCTION__, ##__VA_ARGS__)

#ifdef __cplusplus
}
#endif
