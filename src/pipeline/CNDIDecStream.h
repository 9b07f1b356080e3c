// NDI receive input (slot 4, "ndi decode"): the receiver over the NDI
// bridge in receive mode, the receive, audio and black-frame threads, and
// the enable request of the user interface.
//
// Hand-over rules: the receiver object belongs to slot 4 (ndiDec). The
// receive thread uses it while ndiReceiving is set; the flag is set by
// whoever starts the thread and cleared by the thread as its last step, so
// the receiver is deleted only while the flag is clear
// (ndi_dec_stop_receiving, then ndi_dec_delete_receiver).
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "BoundedWait.h"
#include "ndi_dev.h"

class MediaState;

constexpr int NDI_DEC_MAX_SOURCES = 32;

class CNDIDecStream {
public:
    CNDIDecStream();
    ~CNDIDecStream();
    CNDIDecStream(const CNDIDecStream&) = delete;
    CNDIDecStream& operator=(const CNDIDecStream&) = delete;

    // Opens the bridge device for receiving (type 1 raw, any other value
    // compressed; this ends an NDI output) and searches 1000 ms. True with
    // a handle.
    bool initNdi(uint32_t ndiDecType, uint8_t lowBandwidth);
    // Connects to the first found source whose name contains name; true
    // only when the bridge reports 1.
    bool startNdi(const char* name);
    bool stopNdi();
    // Fills the source table; 0, or -1 without a handle.
    int ndi_search_source(uint32_t timeoutMs);
    NDI_DECODE_VIDEO_BLOCK_T* getDecVideo(uint32_t timeoutMs);
    NDI_DECODE_AUDIO_BLOCK_T* getDecAudio(uint32_t timeoutMs);
    void freeDecVideo();
    void freeDecAudio();
    // Gives the bridge device up without deleting the object (handle -1).
    void destroyDevice();

    std::atomic<int> handle{-1};
    std::atomic<uint32_t> running{0};
    NDI_DECODE_INFO_T info{};
    NDI_FIND_CHANNEL_T sources[NDI_DEC_MAX_SOURCES];
    int sourceCount = 0;
};

extern pthread_t tid_task_ndi_dec_process;
extern pthread_t tid_task_ndi_dec_audio;
extern pthread_t tid_task_black_data_ndi_dec;
// Guards the decode-type flag and the slot's switch between raw and H.264
// (with its encoder rebuild) between the receive and black-frame threads.
extern std::mutex mutexChangeDecType;

void* task_ndi_dec_process(void*);
void* task_ndi_dec_audio(void*);
void* black_data_ndi_dec_process(void*);
// The line stride of a raw UYVY block (its size is stride x height), or -1
// when the block's size does not hold height lines of its width (whole pixel
// pairs: an odd width's last pair is read too), or its
// picture is larger than the slot takes.
int ndi_uyvy_block_stride(const NDI_DECODE_VIDEO_BLOCK_T* b);
// One raw UYVY block to the router's front end; -1 for a null argument or a
// block ndi_uyvy_block_stride refuses (logged once per reception).
int process_ndi_dec_data(MediaState* ms, NDI_DECODE_VIDEO_BLOCK_T* block, uint8_t* work);
// F0/BB: byte 0 enable (0, 1, 2), bytes 1..128 the source name; always ACK.
void set_nid_dec_enable_chnl();

// Sets ndiRun and starts a detached receive thread (ndiReceiving set first).
void ndi_dec_start_thread(MediaState* ms);
// Clears ndiRun and waits up to boundMs for the receive thread to end.
// True when no receive thread runs any more (logged when the bound runs out).
bool ndi_dec_stop_receiving(MediaState* ms, int boundMs);
// Deletes slot 4's receiver; only while no receive thread runs.
void ndi_dec_delete_receiver(MediaState* ms);
// Creates slot 4's receiver when there is none and opens it for
// cmdInfo.ndiDecType when its device is closed. The receiver, or null.
CNDIDecStream* ndi_dec_open_receiver(MediaState* ms);

// Closes a running NDI output before a receiver opens the one bridge device,
// and puts the RTMP bit rate back as the output-off command does. False when
// the sender could not be closed (the switching lock busy, a producer still
// using it): it then keeps the device and runs on.
bool ndi_output_close_for_receiver();

// The bound on a receive thread's end when its receiver must go.
constexpr int NDI_DEC_STOP_BOUND_MS = 3000;

// A command that closes the output, opens the receiver and then searches
// sources answers within the UI's 6 s: made when the command begins, this
// gives its search what is left of 4.5 s and of the command's own budget,
// at most wantMs and at least 1 ms.
constexpr int NDI_SEARCH_ANSWER_BUDGET_MS = 4500;
class NdiSearchBudget {
public:
    NdiSearchBudget();
    uint32_t searchMs(uint32_t wantMs) const;

private:
    Deadline end_;
};


// F1/B3's port-4 record while a receive thread runs: {1, width LE16,
// height LE16, frame rate}; 0 (nothing to report) otherwise.
uint32_t ndi_receive_format_record(uint8_t* buf, uint32_t capacity);

// Hands one audio block to the audio graph's NDI source when there is one
// (tested and handed over under that source's lock).
void ndi_audio_receive(const float* planes, int channels, int samples, int channelStride, int sampleRate);
