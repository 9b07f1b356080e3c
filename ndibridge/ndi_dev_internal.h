// Inside of the NDI bridge: the device, the worker buffer sets, the CPU
// choice, the H.264 start search and the profile functions.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include "ndi_dev.h"
#include "ndi_sdk.h"

// The bridge's lines go to standard error through the log of the process
// that loads it (so a stalled output never holds a bridge thread), or
// straight to standard error in a program that has no log of its own.
void ndi_dev_log(const char* func, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
#define NDI_LOG(fmt, ...) ndi_dev_log(__func__, __LINE__, fmt, ##__VA_ARGS__)
// Defined by the engine: one line (or part of one) for its log's standard
// error.
extern "C" void orvx_log_stderr_text(const char* text) __attribute__((weak));

constexpr uint32_t NDI_VIDEO_DATA_CAPACITY = 10485760;
constexpr uint32_t NDI_VIDEO_EXTRA_CAPACITY = 10240;
constexpr uint32_t NDI_AAC_DATA_CAPACITY = 51200;
constexpr uint32_t NDI_AAC_EXTRA_CAPACITY = 36;
constexpr int NDI_VIDEO_RING = 5;
constexpr int NDI_AUDIO_RING = 10;
constexpr int NDI_PROFILE_TEXT = 2048;
constexpr const char* NDI_PROFILE_DIR = "/root/.ndi";
constexpr const char* NDI_PROFILE_PATH = "/root/.ndi/ndi-config.v1.json";

// How long a stop waits for each worker to end (clipped by the caller's
// command budget). A worker still held then is left to end by itself.
constexpr int64_t NDI_WORKER_JOIN_MS = 4000;
// How long a stopping sender lingers before its SDK sender goes, so that
// what its connections still queue can leave (clipped the same way).
constexpr int64_t NDI_SENDER_LINGER_MS = 500;

// One worker thread of the device: started, and not yet joined or let go.
struct NDI_Worker {
    pthread_t id{};
    bool live = false;
    bool joinable() const { return live; }
};

class NDI_Dev {
public:
    NDI_Dev();
    ~NDI_Dev();
    NDI_Dev(const NDI_Dev&) = delete;
    NDI_Dev& operator=(const NDI_Dev&) = delete;

    int Creat_NDI_Dev(NDI_MODE_T mode, NDI_ENCODE_INFO_T* encode, const char* profile_path, NDI_DECODE_INFO_T* decode);
    int NDI_Dev_StartUp(unsigned int frame_limit, const char* source);
    int NDI_Dev_Find(unsigned int timeout_ms, NDI_FIND_CHANNEL_T* entries, unsigned char maximum);
    // Stops the device: clears running, joins every worker that was started
    // (each within NDI_WORKER_JOIN_MS), gives back ring frames and releases
    // the SDK objects once. False when a worker did not end in time: nothing
    // was released, and the caller gives the device up (Give_Up).
    bool NDI_Dev_Exit();
    // For a device whose workers did not all end: they are let go, and the
    // last of them releases the SDK objects and deletes the device. The
    // caller has unpublished it and never touches it again.
    void Give_Up();
    // What a worker does when it ends the device itself: it only clears
    // running (and the frame limit); the next Stop, Destroy, Init or start
    // joins it and releases.
    void Self_Stop();
    // True while workers or SDK objects of a start are still held.
    bool Started() const;
    NDI_DECODE_VIDEO_BLOCK_T* NDI_Dev_Video_Pull(unsigned int timeout_ms);
    NDI_DECODE_AUDIO_BLOCK_T* NDI_Dev_Audio_Pull(unsigned int timeout_ms);
    void NDI_Dev_Video_Free();
    void NDI_Dev_Audio_Free();

    uint32_t mode = NDI_MODE_NONE;
    std::atomic<uint8_t> ready{0};
    std::atomic<uint8_t> running{0};
    char profile_path[128] = {0};
    char* profile_text = nullptr;  // NDI_PROFILE_TEXT bytes
    uint8_t bandwidth = 0;
    char channel_name[128] = {0};
    std::atomic<uint32_t> frame_limit{0};
    int32_t video_type = NDI_ENCODE_VIDEO_UYVY;
    uint8_t compressed_video = 0;
    uint32_t width = 0, height = 0;
    uint32_t frame_rate_N = 0, frame_rate_D = 0;
    uint32_t aspect_N = 0, aspect_D = 0;
    uint8_t compressed_audio = 0;
    uint32_t sample_rate = 0, channels = 0, samples = 0;
    NDIlib_send_instance_t sender = nullptr;
    NDI_VIDEO_CALLBACK_T video_callback = nullptr;
    NDI_AUDIO_CALLBACK_T audio_callback = nullptr;
    char source_name[128] = {0};
    int32_t decode_video_type = NDI_DECODE_VIDEO_FASTEST;
    NDIlib_video_frame_v2_t* sdk_video_frames = nullptr;
    NDIlib_audio_frame_v3_t* sdk_audio_frames = nullptr;
    NDI_DECODE_VIDEO_BLOCK_T* video_blocks = nullptr;
    NDI_DECODE_AUDIO_BLOCK_T* audio_blocks = nullptr;
    NDIlib_framesync_instance_t framesync = nullptr;
    std::mutex video_mutex, audio_mutex;
    NDI_Worker video_thread, audio_thread;
    // Who still uses the object: its owner (the library) and each worker
    // that has not yet ended. The one that drops the last use deletes it.
    std::atomic<int> holders{1};
    // Starts fn(this) as a worker named name; false when it did not start.
    bool Start_Worker(NDI_Worker& w, void* (*fn)(void*), const char* name);
    // Releases the SDK objects of a start whose workers have all ended.
    void Release_Sdk();
    uint8_t callbacks = 0;
    uint8_t send_metadata = 0, clock_video = 0, clock_audio = 0;
    uint32_t source_count = 0;
    const NDIlib_source_t* source_list = nullptr;
    NDIlib_recv_instance_t receiver = nullptr;
    NDIlib_find_instance_t finder = nullptr;
};

// The one device of the process.
extern std::atomic<NDI_Dev*> g_ndi_dev;
// Library-wide ring indexes.
extern std::atomic<uint8_t> g_video_write, g_audio_write, g_video_read, g_audio_read;
extern std::mutex g_cpu_choice_mutex;

// Waits of the rings' workers and consumers: every change of a full flag and
// every stop wakes them (no polling), and each wait has its bound.
extern std::mutex g_ring_lock;
extern std::condition_variable g_ring_cv;
inline void NDI_Ring_Changed() {
    { std::lock_guard<std::mutex> g(g_ring_lock); }
    g_ring_cv.notify_all();
}
template <class Pred, class Duration>
bool NDI_Ring_Wait(Pred pred, Duration limit) {
    std::unique_lock<std::mutex> g(g_ring_lock);
    return g_ring_cv.wait_for(g, limit, pred);
}

// Waits until a capture is due: only a stop ends them early. On the rings'
// condition they were woken by every push and free of either ring, several
// times a frame for nothing.
extern std::condition_variable g_stop_cv;
inline void NDI_Stop_Changed() {
    { std::lock_guard<std::mutex> g(g_ring_lock); }
    g_stop_cv.notify_all();
    g_ring_cv.notify_all();
}
template <class Pred, class Duration>
bool NDI_Pace_Wait(Pred stopped, Duration limit) {
    std::unique_lock<std::mutex> g(g_ring_lock);
    return g_stop_cv.wait_for(g, limit, stopped);
}

// One video buffer set of the send-video worker.
struct NDI_VIDEO_DATA_T {
    NDIlib_compressed_packet_t header{};
    NDIlib_video_frame_v2_t frame;
    uint8_t* data = nullptr;   // compressed data
    uint8_t* extra = nullptr;  // compressed extra data
    std::vector<const uint8_t*> scatter_data;
    std::vector<int> scatter_size;
    // Bytes the last filled pass said it wrote into the lent buffers.
    uint32_t dirty_data = 0, dirty_extra = 0;
};

// One audio buffer set of the send-audio worker.
struct NDI_AUDIO_DATA_T {
    NDI_AUDIO_DATA_T();
    NDIlib_compressed_packet_t header{};
    NDIlib_audio_frame_v3_t compressed;
    NDIlib_audio_frame_v2_t raw;
    uint8_t* aac = nullptr;
    uint8_t* extra = nullptr;
    std::vector<const uint8_t*> scatter_data;
    std::vector<int> scatter_size;
};

extern "C" {
void* NDI_Dev_Send_Video(void* dev);
void* NDI_Dev_Send_Audio(void* dev);
void NDI_Dev_Send_Compress_Video(NDIlib_send_instance_t sender, NDI_VIDEO_DATA_T* set, NDI_VIDEO_FRAME_T* rec,
                                 uint32_t fourcc);
void NDI_Dev_Send_Compress_Audio(NDIlib_send_instance_t sender, NDI_AUDIO_DATA_T* set, NDI_AUDIO_FRAME_T* rec);
void* NDI_Dev_Recv_Video(void* dev);
void* NDI_Dev_Recv_Audio(void* dev);
void NDI_Dev_Video_Push(int decode_video_type, NDI_DECODE_VIDEO_BLOCK_T* block, NDIlib_video_frame_v2_t* frame);
void NDI_Dev_Audio_Push(NDI_DECODE_AUDIO_BLOCK_T* block, NDIlib_audio_frame_v3_t* frame);
void NDI_Set_Working_CpuCore(int8_t cpu);
}

// CPU choice. One sample of a CPU's line in the kernel statistics.
struct NDI_CPU_SAMPLE_T {
    bool ok;
    uint32_t user, nice, system, idle;
};
// Busy value of one candidate from two samples: -1 when a sample failed or
// the totals are equal.
int NDI_Cpu_Busy(const NDI_CPU_SAMPLE_T& a, const NDI_CPU_SAMPLE_T& b);
// The chosen CPU (-1: no pinning) from the CPU count and two samples each of
// CPU 4 and CPU 5.
int NDI_Choose_Cpu(int count, const NDI_CPU_SAMPLE_T cpu4[2], const NDI_CPU_SAMPLE_T cpu5[2]);
// Runs the choice on this machine's files and pins the calling thread.
void NDI_Choose_Working_Cpu();

// Why a captured video frame cannot be described by a block: a raw frame
// whose line stride is shorter than a line of its format, or whose stride x
// height does not fit the block's size; null when it can.
const char* NDI_Video_Frame_Fault(int decode_video_type, const NDIlib_video_frame_v2_t* frame);

// Offset of the first 00 00 00 01 start code followed by a listed NAL header,
// within size bytes; 0 when there is none.
int NDI_H264_Start_Offset(const uint8_t* data, int size);

// Profile.
int NDI_Dev_Profile_Init();
int NDI_Dev_Check_Profile(NDI_Dev* dev);
int NDI_Dev_Get_Profile(NDI_Dev* dev, int index, char* buffer, uint16_t length);
int NDI_Dev_Set_Profile(NDI_Dev* dev, int index, const char* value, uint16_t length, uint8_t remove);
// Reads the profile file into buf (NDI_PROFILE_TEXT bytes, zero-terminated);
// false when it cannot be read or holds NDI_PROFILE_TEXT bytes or more.
bool NDI_Read_Profile_File(const std::string& path, char* buf);
