// Stand-in for the NDI SDK calls the bridge library uses, over our own
// loopback-only transport. Written for this project; it is not the real SDK.
//
// What it promises its callers:
// - NDIlib_initialize/NDIlib_destroy are reference-counted; nothing they do
//   touches finders, senders or receivers that exist.
// - Discovery: every sender writes one entry into a registry folder
//   ("/tmp/ndi-registry" under DEVICE_ROOT), atomically, and removes it when
//   destroyed. Entries of processes that no longer exist are ignored, and
//   so are entries that are not small regular files (a FIFO, a link). A
//   source is named "<machine> (<channel>)", the machine name taken from the
//   configuration text's "ndi"/"machinename" (else the host name); lists come
//   sorted by name. The first wait on a new finder with sources present
//   returns true.
// - Transport: one TCP connection on 127.0.0.1 per receiver. The send calls
//   never block: they copy the frame (a scatter list included) before they
//   return and queue it per connection; a full queue drops its oldest video
//   frame. Sockets use MSG_NOSIGNAL, so a receiver going away never raises
//   SIGPIPE in the sender.
// - Delivery: compressed video passes through unchanged whatever colour
//   format was asked for, as its extra data (key frames only) followed by its
//   data, with the sender's FourCC and the total in the size field. Raw NV12,
//   I420 and YV12 are converted to UYVY for colour formats 100 and 101; other
//   raw frames pass through. A raw frame whose data is shorter than its line
//   stride x rows, or whose stride is shorter than a line of its FourCC, is
//   dropped (the first of a connection logged). Float audio of more than
//   kMaxAudioChannels channels or kMaxAudioSamples samples a message is
//   dropped the same way. AAC is decoded to planar float from its
//   AudioSpecificConfig.
// - A receiver's connect ends after 2 s or at its destroy, whichever comes
//   first, so a destroy never waits on a peer that does not accept.
// - A receiver whose source cannot be reached retries every 50 ms and reads
//   the registry for the source's new address at most once a second.
// - Frame synchroniser: video capture returns at once with the newest raw
//   frame, or the next compressed frame in order (up to 60 wait; a lost
//   access unit would spoil the pictures up to the next key frame); with
//   nothing new it repeats the last frame, timestamp included, and before
//   the first one it returns an empty frame (size 0, no data). Audio capture returns exactly the samples
//   asked for, planar float, zeros when fewer have arrived. Every captured
//   frame owns its buffer until its free call; video and audio may be
//   captured from two threads at once.
// - Fault hooks (environment, read at each call, any non-empty value):
//   NDI_STANDIN_FAIL_INIT, NDI_STANDIN_FAIL_SEND_CREATE,
//   NDI_STANDIN_FAIL_RECV_CREATE, NDI_STANDIN_FAIL_FRAMESYNC.
#pragma once

#include <cstdint>

#define NDI_FOURCC(a, b, c, d) \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | ((uint32_t)(uint8_t)(d) << 24))

// Audio FourCCs: planar 32-bit float, and AAC (a plain value, not characters).
constexpr uint32_t NDIlib_FourCC_audio_FLTp = NDI_FOURCC('F', 'L', 'T', 'p');
constexpr uint32_t NDIlib_FourCC_audio_AAC = 255;

// A timecode the SDK fills in itself.
constexpr int64_t NDIlib_send_timecode_synthesize = INT64_MAX;
constexpr int NDIlib_frame_format_progressive = 1;

// Receive colour formats.
constexpr int NDIlib_recv_color_BGRX_BGRA = 0;
constexpr int NDIlib_recv_color_RGBX_RGBA = 2;
constexpr int NDIlib_recv_color_fastest = 100;
constexpr int NDIlib_recv_color_best = 101;
constexpr int NDIlib_recv_color_compressed = 303;
constexpr int NDIlib_recv_color_max = 0x7FFFFFFF;
constexpr int NDIlib_recv_bandwidth_lowest = 0;
constexpr int NDIlib_recv_bandwidth_highest = 100;

typedef struct ndi_send_s* NDIlib_send_instance_t;
typedef struct ndi_find_s* NDIlib_find_instance_t;
typedef struct ndi_recv_s* NDIlib_recv_instance_t;
typedef struct ndi_framesync_s* NDIlib_framesync_instance_t;

struct NDIlib_source_t {
    const char* p_ndi_name = nullptr;
    const char* p_url_address = nullptr;
};

struct NDIlib_send_create_t {
    const char* p_ndi_name = nullptr;
    const char* p_groups = nullptr;
    bool clock_video = true;
    bool clock_audio = true;
};

struct NDIlib_find_create_t {
    bool show_local_sources = true;
    const char* p_groups = nullptr;
};

struct NDIlib_recv_create_v3_t {
    NDIlib_source_t source_to_connect_to;
    int color_format = NDIlib_recv_color_fastest;
    int bandwidth = NDIlib_recv_bandwidth_highest;
    bool allow_video_fields = true;
    const char* p_ndi_recv_name = nullptr;
};

struct NDIlib_metadata_frame_t {
    int length = 0;
    int64_t timecode = NDIlib_send_timecode_synthesize;
    char* p_data = nullptr;
};

struct NDIlib_video_frame_v2_t {
    int xres = 0, yres = 0;
    uint32_t FourCC = NDI_FOURCC('U', 'Y', 'V', 'Y');
    int frame_rate_N = 30000, frame_rate_D = 1001;
    float picture_aspect_ratio = 0.0f;
    int frame_format_type = NDIlib_frame_format_progressive;
    int64_t timecode = NDIlib_send_timecode_synthesize;
    uint8_t* p_data = nullptr;
    // Line stride for raw frames (0: the default for the FourCC), data size
    // for compressed frames.
    union {
        int line_stride_in_bytes = 0;
        int data_size_in_bytes;
    };
    const char* p_metadata = nullptr;
    int64_t timestamp = 0;
};

struct NDIlib_audio_frame_v2_t {
    int sample_rate = 48000, no_channels = 2, no_samples = 0;
    int64_t timecode = NDIlib_send_timecode_synthesize;
    float* p_data = nullptr;
    int channel_stride_in_bytes = 0;
    const char* p_metadata = nullptr;
    int64_t timestamp = 0;
};

struct NDIlib_audio_frame_v3_t {
    int sample_rate = 48000, no_channels = 2, no_samples = 0;
    int64_t timecode = NDIlib_send_timecode_synthesize;
    uint32_t FourCC = NDIlib_FourCC_audio_FLTp;
    uint8_t* p_data = nullptr;
    union {
        int channel_stride_in_bytes = 0;
        int data_size_in_bytes;
    };
    const char* p_metadata = nullptr;
    int64_t timestamp = 0;
};

// The 44-byte little-endian header in front of every compressed packet.
#pragma pack(push, 4)
struct NDIlib_compressed_packet_t {
    uint32_t version;          // 44
    uint32_t fourCC;           // "H264", "HEVC", or 255 for AAC
    int64_t pts;               // 100 ns
    int64_t dts;               // 100 ns
    uint8_t reserved[8];       // zero
    uint32_t flags;            // 1: key frame
    uint32_t data_size;
    uint32_t extra_data_size;
};
#pragma pack(pop)
static_assert(sizeof(NDIlib_compressed_packet_t) == 44, "compressed packet header is 44 bytes");
constexpr uint32_t NDIlib_compressed_packet_flags_keyframe = 1;

// A scatter list: parallel arrays of buffers and 32-bit sizes, ended by a
// null pointer with size 0. Entry 0 is the packet header, 1 the data, 2 the
// extra data when there is some.
struct NDIlib_frame_scatter_t {
    const uint8_t* const* p_data_blocks = nullptr;
    const int* p_data_blocks_size = nullptr;
};

extern "C" {

bool NDIlib_initialize(void);
void NDIlib_destroy(void);

NDIlib_send_instance_t NDIlib_send_create_v2(const NDIlib_send_create_t* create, const char* p_config_data);
void NDIlib_send_add_connection_metadata(NDIlib_send_instance_t send, const NDIlib_metadata_frame_t* meta);
void NDIlib_send_send_video_v2(NDIlib_send_instance_t send, const NDIlib_video_frame_v2_t* frame);
void NDIlib_send_send_video_scatter_async(NDIlib_send_instance_t send, const NDIlib_video_frame_v2_t* frame,
                                          const NDIlib_frame_scatter_t* scatter);
void NDIlib_send_send_audio_v2(NDIlib_send_instance_t send, const NDIlib_audio_frame_v2_t* frame);
void NDIlib_send_send_audio_scatter(NDIlib_send_instance_t send, const NDIlib_audio_frame_v3_t* frame,
                                    const NDIlib_frame_scatter_t* scatter);
void NDIlib_send_destroy(NDIlib_send_instance_t send);

NDIlib_find_instance_t NDIlib_find_create_v3(const NDIlib_find_create_t* create, const char* p_config_data);
bool NDIlib_find_wait_for_sources(NDIlib_find_instance_t find, uint32_t timeout_ms);
// The array stays valid until the next call on this finder or its destruction.
const NDIlib_source_t* NDIlib_find_get_current_sources(NDIlib_find_instance_t find, uint32_t* count);
void NDIlib_find_destroy(NDIlib_find_instance_t find);

NDIlib_recv_instance_t NDIlib_recv_create_v4(const NDIlib_recv_create_v3_t* create, const char* p_config_data);
// Copies the source; connects in the background and reconnects when the
// sender goes away. The source is followed by its name: a sender that comes
// back under the same name at another address (restarted) is found again
// through the registry and received without a new connect call.
void NDIlib_recv_connect(NDIlib_recv_instance_t recv, const NDIlib_source_t* source);
void NDIlib_recv_destroy(NDIlib_recv_instance_t recv);

NDIlib_framesync_instance_t NDIlib_framesync_create(NDIlib_recv_instance_t recv);
void NDIlib_framesync_destroy(NDIlib_framesync_instance_t fs);
void NDIlib_framesync_capture_video(NDIlib_framesync_instance_t fs, NDIlib_video_frame_v2_t* frame, int field_type);
void NDIlib_framesync_free_video(NDIlib_framesync_instance_t fs, NDIlib_video_frame_v2_t* frame);
void NDIlib_framesync_capture_audio_v2(NDIlib_framesync_instance_t fs, NDIlib_audio_frame_v3_t* frame,
                                       int sample_rate, int no_channels, int no_samples);
void NDIlib_framesync_free_audio_v2(NDIlib_framesync_instance_t fs, NDIlib_audio_frame_v3_t* frame);

// ---- Test hooks of the stand-in (not SDK calls) ----

// Frames captured from frame synchronisers and not yet freed.
int NDIstandin_frames_outstanding(void);
// Initialise calls not yet balanced by destroy.
int NDIstandin_init_count(void);
// Receivers connected to this sender now.
int NDIstandin_connections(NDIlib_send_instance_t send);
// Registry folder reads (finders and receivers) since the process started.
int NDIstandin_registry_scans(void);

// What one send call handed over, seen before it is queued.
struct NDIstandin_sent_t {
    int kind;                // 1 raw video, 2 compressed video, 3 float audio, 4 AAC
    uint32_t fourcc;         // frame FourCC (video) or audio FourCC
    int scatter_entries;     // scatter entries with the terminator (0 for non-scatter sends)
    NDIlib_compressed_packet_t header;  // scatter sends only
    int xres, yres, frame_rate_N, frame_rate_D, line_stride;  // raw video: the stride as given
    int sample_rate, channels, samples;
    int64_t timecode;
    uint32_t payload_bytes;
};
typedef void (*NDIstandin_send_hook_t)(const NDIstandin_sent_t* sent, void* user);
// One hook per process; null removes it. Called on the sending thread.
void NDIstandin_set_send_hook(NDIstandin_send_hook_t hook, void* user);

}  // extern "C"
