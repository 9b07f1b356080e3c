// One input slot: its source, decoder, encoder, black frames, flags and queue set.
#pragma once
#include <pthread.h>
#include <semaphore.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "FrameQueue.h"
#include "MppEncoder.h"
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

// Largest picture any input may deliver: the black frames, gNV12Buffer and the
// display destinations are sized for it.
constexpr uint32_t MAX_INPUT_WIDTH = 1920;
constexpr uint32_t MAX_INPUT_HEIGHT = 1080;
constexpr uint32_t BLACK_YUYV_BYTES = 1920 * 1080 * 2;
constexpr uint32_t BLACK_NV12_BYTES = 1920 * 1080 * 3 / 2;

class CsiMipi;
class CNDIDecStream;
class FileDecode;
struct MpiDecLoopData_Dec;

// Per-input frame plumbing.
class VideoState {
public:
    VideoState();
    ~VideoState();
    VideoState(const VideoState&) = delete;
    VideoState& operator=(const VideoState&) = delete;
    // Starts the packet and decode threads of a UVC input, waits 200 ms and
    // marks the input started.
    void video_play(class MediaState* ms);

    PacketQueue* packetQueue;
    int32_t videoStreamIndex = -1;
    // Describes the input's pictures to the rest of the engine. Replacing it
    // and changing its size, pixel format or codec id happen under codecLock;
    // other threads read those only through codecShape(), so a replaced
    // context is freed at once. The input's own threads (open, decode) use
    // it directly.
    AVCodecContext* pCodecCtx = nullptr;
    mutable std::mutex codecLock;
    struct CodecShape {
        bool present = false;
        int width = 0, height = 0;
        int pixFmt = AV_PIX_FMT_NONE;
        int codecId = AV_CODEC_ID_NONE;
    };
    CodecShape codecShape() const;
    // The frame size of a raw input; written only when it differs.
    void setCodecSize(int width, int height);
    AVStream* videoStream = nullptr;
    // Written by the input's open, read by the encoder feed and switching.
    std::atomic<int32_t> frameRate{0};
    FrameQueue frameQueue;
    FrameQueue rtmpQueue;
    FrameQueue pipMainQueue;
    FrameQueue pipSubQueue;
    // Hand-off between the packet thread and the decode thread.
    AVPacket* decodePacket = nullptr;
    AVFrame* decodeFrame = nullptr;
    sem_t decodeSem;  // posted by the packet thread for each hand-off
    std::atomic<uint8_t> decodeDone{0};
    WakeWord decodeDoneWake;  // woken with each decodeDone
    std::atomic<uint8_t> needsDecode{0};
    // The 20 ms throttle of the PVW and PiP-window frames: last accepted, now.
    int64_t pvwLastTime = 0;  // router clock, us
    int64_t pvwNowTime = 0;
    std::atomic<uint32_t> codecId{0};
    // Pause hand-shake with the packet and decode threads: a re-open sets
    // pauseRequest and, while workersRunning, waits (bounded) for pauseAck
    // before it closes the decoders they use.
    std::atomic<uint8_t> workersRunning{0};
    std::atomic<uint8_t> pauseRequest{0};
    std::atomic<uint8_t> pauseAck{0};
};

class MediaState {
public:
    MediaState(const char* devicePath, devInfo* info, INPUT_DEVICE_TYPE_T kind);
    ~MediaState();
    MediaState(const MediaState&) = delete;
    MediaState& operator=(const MediaState&) = delete;

    uint8_t openInput();
    int closeInput();
    int hotCloseInput();
    int changeFormats();
    // Rebuilds the encoder: 1 done (or no encoder for this input), 0 failed.
    int reInitMppEnc();
    void initBlackData();
    // Describes the input's pictures with a new context (swapped under codecLock).
    void setPlaceholderCodec(int width, int height, AVCodecID codec, AVPixelFormat fmt, int rate);

    VideoState* videoState;
    AVFormatContext* pFormatCtx = nullptr;
    MpiDecLoopData_Dec* mppDec = nullptr;
    EncoderContext mppEncData;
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
    // The camera's node did not answer at its last open (it shows black).
    std::atomic<bool> cameraSilent{false};
    char uvcCardName[32] = {0};
    // Slot 4 (NDI receive) only.
    std::atomic<CNDIDecStream*> ndiDec{nullptr};  // read by the link thread
    std::atomic<uint8_t> ndiRun{0};
    char ndiName[128] = {0};
    std::atomic<uint8_t> ndiReceiving{0};
    std::atomic<uint8_t> ndiCompressed{0};
    // Slot 5 (file playback) only.
    FileDecode* fileDecoder = nullptr;
    char fileName[128] = {0};

private:
    // False when the input has an encoder and its set-up failed.
    bool configureEncoder(bool reinit);
    void closeEncoder();
    uint8_t openUvc();
    uint8_t openHdmi();
    // The device half of an open and a close: no switching lock held.
    bool openDevice();
    void closeDevice();
    bool take_switch_lock_for_reopen();
    // When a camera open in progress gives up (monotonic us; 0: none).
    std::atomic<int64_t> openDeadlineUs_{0};
    void installCodecCtx(AVCodecContext* c);
    // mppEncData is configured (its lock initialised).
    bool encoderReady_ = false;
};

// Number before (which 0) or after (which 1) the first 'x' or 'X' of a size
// text; 1920 or 1080 when there is none.
uint32_t parse_size_component(const char* sizeText, uint8_t which);

// VIDIOC_QUERYCAP on the slot's device; copies the card name. 0 ok, -1.
int get_uvc_card_name(MediaState* ms);

// The encoder configuration rule of an input slot, as a pure function.
struct EncoderRuleInput {
    uint32_t mode;        // 0 PVW, 1 PiP
    uint32_t scaleType;   // output resolution code
    uint32_t rotation;    // 0, 90, 180, 270
    uint32_t inWidth, inHeight;
    int32_t codecId;      // FFmpeg codec id number
    int32_t pixFmt;       // FFmpeg pixel format number
    uint32_t pushType;    // 1 RTMP, 4 NDI
    uint32_t encBitrate;  // kbit/s, 0 = derive
    uint32_t encGop;
    int32_t frameRate;    // the input's frame rate
    bool reinit;          // reInitMppEnc (true) or open (false)
};
struct EncoderConfig {
    bool create;          // false: this input gets no encoder
    bool scaled;          // output size differs from the input size
    uint32_t width, height, format, gop, fps, bps;
};
EncoderConfig encoder_config_rule(const EncoderRuleInput& in);

// Pause between two black frames of a lost input: 30 per second, 5 while
// streaming runs, except for the PGM input in PiP mode, whose frames make
// the programme picture.
uint32_t black_frame_interval_us(MediaState* ms);

// The input is the current audio source (HDMI 1 for audio type 1, HDMI 2
// for type 2).
bool input_is_audio_source(const MediaState* ms);

// Inputs' helpers that come with the UVC capture and the MPP decoder.
int change_uvc_input_param(devInfo* info);
int init_mpp_dec(MediaState* ms, int codingType, int width, int height);
void close_mpp_dec(MediaState* ms);
// Tells the user interface a camera's format after it was opened.
void report_changed_message_to_qt(const devInfo* info);
