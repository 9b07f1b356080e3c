// One input slot: its source, decoder, black frames, flags and queue set.
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "FrameQueue.h"
#include "PraseCmdInfo.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

enum INPUT_DEVICE_TYPE_T {
    INPUT_DEVICE_UVC = 0,
    INPUT_DEVICE_HDMI_NV12 = 1,
    INPUT_DEVICE_HDMI_YUYV = 2,
    INPUT_DEVICE_NDI = 3,
    INPUT_DEVICE_FILE = 4,
};

constexpr uint32_t BLACK_YUYV_BYTES = 1920 * 1080 * 2;
constexpr uint32_t BLACK_NV12_BYTES = 1920 * 1080 * 3 / 2;

class CsiMipi;

// Per-input frame plumbing.
class VideoState {
public:
    VideoState();
    ~VideoState();
    // Starts the packet and decode threads of a UVC input, waits 200 ms and
    // marks the input started.
    void video_play(class MediaState* ms);

    PacketQueue* packetQueue;
    int32_t videoStreamIndex = -1;
    AVCodecContext* pCodecCtx = nullptr;
    AVStream* videoStream = nullptr;
    int32_t frameRate = 0;
    FrameQueue frameQueue;
    FrameQueue rtmpQueue;
    FrameQueue pipMainQueue;
    FrameQueue pipSubQueue;
    std::atomic<uint8_t> needsDecode{0};
    struct timeval pvwLastTime = {0, 0};
    struct timeval pvwNowTime = {0, 0};
    std::atomic<uint32_t> codecId{0};
};

class MediaState {
public:
    MediaState(const char* devicePath, devInfo* info, INPUT_DEVICE_TYPE_T kind);
    ~MediaState();

    uint8_t openInput();
    int closeInput();
    int hotCloseInput();
    int changeFormats();
    int reInitMppEnc();
    void initBlackData();

    VideoState* videoState;
    AVFormatContext* pFormatCtx = nullptr;
    CsiMipi* csiDev = nullptr;
    char* devicePath = nullptr;
    devInfo* info;
    INPUT_DEVICE_TYPE_T kind;
    pthread_t captureThread{};
    pthread_t packetThread{};
    pthread_t decodeThread{};
    uint8_t* blackYuyv;
    uint8_t* blackNv12;
    uint32_t blackYuyvSize = 0;
    uint32_t blackNv12Size = 0;
    std::atomic<uint32_t> displayFrameCount{0};
    std::atomic<uint32_t> packetCount{0};
    std::atomic<uint8_t> started{0};
    std::atomic<uint32_t> rawInput{0};
    std::atomic<uint32_t> noSignal{0};
    std::atomic<uint32_t> reopenRequest{0};
    std::atomic<uint32_t> hotCloseRequest{0};
    char uvcCardName[32] = {0};
};

// Number before (which 0) or after (which 1) the first 'x' or 'X' of a size
// text; 1920 or 1080 when there is none.
uint32_t parse_size_component(const char* sizeText, uint8_t which);
