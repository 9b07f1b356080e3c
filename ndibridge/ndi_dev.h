// NDI bridge: one NDI sender or receiver device behind a plain function
// interface. The records below cross between the engine and this library;
// both are built from these declarations, so their layouts are fixed.
//
// One device exists at a time: initialising one mode ends the other. The
// lifecycle calls (Init, Start, Search, Stop, Destroy, Reset, channel name,
// profile) are made one at a time by the caller; the frame get and free
// calls come from one consumer thread per ring. Every stop joins the worker
// threads before SDK objects are released.
#pragma once

#include <cstdint>

typedef enum { NDI_MODE_ENCODE = 0, NDI_MODE_DECODE = 1, NDI_MODE_NONE = 2 } NDI_MODE_T;

typedef enum {
    NDI_ENCODE_VIDEO_UYVY = 0,
    NDI_ENCODE_VIDEO_UYVA = 1,
    NDI_ENCODE_VIDEO_P216 = 2,
    NDI_ENCODE_VIDEO_PA16 = 3,
    NDI_ENCODE_VIDEO_YV12 = 4,
    NDI_ENCODE_VIDEO_I420 = 5,
    NDI_ENCODE_VIDEO_NV12 = 6,
    NDI_ENCODE_VIDEO_BGRA = 7,
    NDI_ENCODE_VIDEO_BGRX = 8,
    NDI_ENCODE_VIDEO_RGBA = 9,
    NDI_ENCODE_VIDEO_RGBX = 10,
    NDI_ENCODE_VIDEO_SHQ0 = 11,
    NDI_ENCODE_VIDEO_SHQ2 = 12,
    NDI_ENCODE_VIDEO_SHQ7 = 13,
    NDI_ENCODE_VIDEO_H264 = 14,
    NDI_ENCODE_VIDEO_HEVC = 15,
    NDI_ENCODE_VIDEO_A264 = 16,
    NDI_ENCODE_VIDEO_AEVC = 17,
    NDI_ENCODE_VIDEO_NONE = 18,
} NDI_ENCODE_VIDEO_TYPE_T;

typedef enum {
    NDI_DECODE_VIDEO_FASTEST = 1,     // raw, SDK colour format 100
    NDI_DECODE_VIDEO_RGBX_RGBA = 2,   // 2
    NDI_DECODE_VIDEO_BGRX_BGRA = 3,   // 0
    NDI_DECODE_VIDEO_BEST = 4,        // 101
    NDI_DECODE_VIDEO_COMPRESSED = 5,  // 303: compressed frames passed through
} NDI_DECODE_VIDEO_TYPE_T;

typedef enum { NDI_PROFILE_GROUP_BOTH = 0, NDI_PROFILE_GROUP_SEND = 1, NDI_PROFILE_GROUP_RECV = 2 } NDI_PROFILE_ITEM_T;

typedef struct {
    void* data;               // lent by the library
    uint32_t data_capacity;   // 10,485,760
    void* extra;              // compressed types only
    uint32_t extra_capacity;  // 10,240 for compressed types, else 0
    int64_t dts;              // 100 ns; also the sent frame's timecode
    int64_t pts;
    uint32_t data_length;
    uint32_t extra_length;
    uint8_t keyframe;
    int32_t width;
    int32_t height;
    double fps;  // 0 keeps the previous rate
} NDI_VIDEO_FRAME_T;

typedef struct {
    void* data;               // AAC, or 32-bit float planar
    uint32_t data_capacity;   // 51,200 for AAC, channels x samples x 4 for float
    void* extra;              // AAC AudioSpecificConfig
    uint32_t extra_capacity;  // 36 for AAC, else 0
    int64_t dts;
    int64_t pts;
    uint32_t data_length;
    uint32_t extra_length;
    int32_t sample_rate;
} NDI_AUDIO_FRAME_T;

// A callback fills the record and returns above 0, or returns 0 when it has
// nothing. It must not write more than the capacities it was lent.
typedef int (*NDI_VIDEO_CALLBACK_T)(NDI_VIDEO_FRAME_T*);
typedef int (*NDI_AUDIO_CALLBACK_T)(NDI_AUDIO_FRAME_T*);

typedef struct {
    char name[128];  // empty: "NDI Default"
    int32_t video_type;
    uint8_t send_metadata;
    uint8_t high_bandwidth;
    uint8_t clock_video;
    uint8_t clock_audio;
    int32_t width;
    int32_t height;
    double fps;
    int32_t sample_rate;
    int32_t channels;
    int32_t samples;
    NDI_VIDEO_CALLBACK_T video_callback;
    NDI_AUDIO_CALLBACK_T audio_callback;
} NDI_ENCODE_INFO_T;

typedef struct {
    int32_t video_type;  // NDI_DECODE_VIDEO_TYPE_T
    uint8_t low_bandwidth;
} NDI_DECODE_INFO_T;

typedef struct {
    uint8_t full;
    int32_t video_type;  // NDI_ENCODE_VIDEO_TYPE_T of the frame's FourCC
    int32_t width;
    int32_t height;
    double fps;
    uint8_t* data;
    int32_t size;
    int64_t timecode;
    int64_t timestamp;
    int32_t length;  // same as size
} NDI_DECODE_VIDEO_BLOCK_T;

typedef struct {
    uint8_t full;
    int32_t fourcc;
    int32_t sample_rate;
    int32_t channels;
    int32_t samples;
    float* data;  // one plane per channel
    int32_t channel_stride;
    int64_t timecode;
    int64_t timestamp;
    int32_t stride;  // same as channel_stride
} NDI_DECODE_AUDIO_BLOCK_T;

typedef struct {
    char name[128];
    char url[64];
} NDI_FIND_CHANNEL_T;

// The multicast record exchanged with profile item 9.
typedef struct {
    int32_t ttl;
    uint8_t enable;
    char netmask[16];
    char netprefix[16];
} NDI_MULTICAST_INFO_T;
static_assert(sizeof(NDI_MULTICAST_INFO_T) == 40, "multicast record is 40 bytes");

// NAL header bytes that mark where received H.264 data begins.
extern "C" const uint8_t H264_NALU_Head_Type[12];

extern "C" {

// Lifecycle and frames. The handle argument is the value Init returned (1).
int NDI_Dev_Init(NDI_MODE_T mode, NDI_ENCODE_INFO_T* encode, NDI_DECODE_INFO_T* decode);
// Sender: 1 running, 0 no callbacks or no SDK sender, -1 not ready.
// Receiver: 1 or -1. 0 without a device.
int NDI_Dev_Start(unsigned char handle, unsigned int frame_limit, char* source);
int NDI_Dev_Search_Source(unsigned char handle, NDI_FIND_CHANNEL_T* entries, unsigned char maximum,
                          unsigned int timeout_ms);
NDI_DECODE_VIDEO_BLOCK_T* NDI_Dev_Decode_Get_Video_Frame(unsigned char handle, unsigned int timeout_ms);
NDI_DECODE_AUDIO_BLOCK_T* NDI_Dev_Decode_Get_Audio_Frame(unsigned char handle, unsigned int timeout_ms);
void NDI_Dev_Decode_Free_Video_Frame(unsigned char handle);
void NDI_Dev_Decode_Free_Audio_Frame(unsigned char handle);
void NDI_Dev_Stop(unsigned char handle);
void NDI_Dev_Destroy(unsigned char handle);
void NDI_Dev_Reset(unsigned char handle);
int NDI_Dev_Set_ChannelName(char* name);
int NDI_Dev_Get_ChannelName(char* buffer, unsigned short length);

// Format helpers.
uint32_t NDI_Get_Encode_Video_Type(NDI_ENCODE_VIDEO_TYPE_T type, bool high_bandwidth);
NDI_ENCODE_VIDEO_TYPE_T NDI_Get_Encode_Video_Type_Reverse(uint32_t fourcc, bool* high_bandwidth);
int NDI_Get_Decode_Video_Type(NDI_DECODE_VIDEO_TYPE_T type);
// The display name, in one static buffer each call overwrites.
const char* NDI_Dev_Video_Format_Info(NDI_ENCODE_VIDEO_TYPE_T type, bool high_bandwidth);
int NDI_Dev_Video_Line_Stride(NDI_ENCODE_VIDEO_TYPE_T type, unsigned short width);
// The fewest bytes a received line of a raw type needs for width pixels (1
// byte a pixel for an unknown type; 0 for a compressed one). 4:2:2 and 4:2:0
// kinds carry pixels in pairs, so an odd width needs its last pair whole: the
// converters read it.
int64_t NDI_Dev_Min_Line_Bytes(NDI_ENCODE_VIDEO_TYPE_T type, int width);
int Get_Max_Divisor(int a, int b);

// Profile ("/root/.ndi/ndi-config.v1.json" under the device root).
int NDI_Dev_Set_MachineName(char* name);
int NDI_Dev_Get_MachineName(char* buffer, unsigned short length);
int NDI_Dev_Set_Metadate(char* text);
int NDI_Dev_Get_Metadate(char* buffer, unsigned short length);
int NDI_Dev_Set_DiscServer(bool enable, char* address);
int NDI_Dev_Get_DiscServer(char* buffer, unsigned short length);
int NDI_Dev_Set_GroupName(NDI_PROFILE_ITEM_T item, char* name);
int NDI_Dev_Get_GroupName(char* send, unsigned short send_length, char* recv, unsigned short recv_length);
int NDI_Dev_Set_MultiCast(bool enable, int ttl, char* netprefix, char* netmask);
int NDI_Dev_Get_MultiCast(bool* enable, int* ttl, char* netprefix, unsigned short prefix_length, char* netmask,
                          unsigned short mask_length);
void NDI_Dev_Config_Test(void);

}  // extern "C"
