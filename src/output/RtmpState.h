// Output controller: the encoder feed and the stream outputs.
//
// One object, rtmp_Main. Its feed thread rtmp_task takes the programme
// input's encoder queue and encodes each frame (or hands it raw to the NDI
// sender); the first second of encoded video after start-up goes into the
// encoder start file "./output.h264", after which the recording and the RTMP
// channels are started. Encoded packets wait in sendQueue for the send
// thread rtmp_push_task.
#pragma once
#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "AddressForLog.h"
#include "SendQueue.h"

class MediaState;
class VideoState;
class PraseCmdInfo;
class CNDIStream;
class CRTMPStream;
struct EncoderContext;

// One queued packet; owns its bytes.
struct msgFlow {
    msgFlow(const uint8_t* bytes, uint32_t len, double ts);
    ~msgFlow();
    msgFlow(const msgFlow&) = delete;
    msgFlow& operator=(const msgFlow&) = delete;
    uint8_t* data;
    uint32_t length;
    double timestamp;  // ms since systemStartUs
};

constexpr int RTMP_CHANNEL_SLOTS = 4;

// Bytes of the raw NDI conversion buffer.
constexpr uint32_t RTMP_RAW_BUFFER_BYTES = 0x900000;
// The encoder start file, in the engine's working folder.
constexpr const char* H264_PARAM_FILE = "./output.h264";

class RtmpState {
public:
    RtmpState();
    ~RtmpState();
    RtmpState(const RtmpState&) = delete;
    RtmpState& operator=(const RtmpState&) = delete;

    // Prepares the encoder feed for the PGM input and starts its threads.
    uint8_t init_rtmp(PraseCmdInfo* info, MediaState* ms);
    // Moves the feed to another input; only rtmp_task calls it.
    uint8_t take_rtmp(MediaState* oldSource, MediaState* newSource);
    // Microseconds since systemStartUs (monotonic).
    uint64_t getTimestamp();
    // Queues one encoded packet for the send thread; 0.
    int write_frame(const uint8_t* packet, int length);
    int write_h264_para_file_start();
    void write_h264_para_file_end();
    // Fetches SPS+PPS from the programme input's encoder into the open start
    // file: 0 written, 1 nothing written.
    static int write_header(RtmpState* r, char flag);
    // Connects the RTMP channels; 1 when channels exist.
    uint8_t init_rtmp_streamer();
    // Makes and starts an NDI sender, not yet published; null when it did
    // not start (nothing changed then).
    CNDIStream* start_ndi_streamer();
    // Makes s the output's sender (push mode 4).
    void publish_ndi_streamer(CNDIStream* s);
    // Both; 1 started.
    int init_ndi_streamer();
    void close_rtmp(int channel);
    void close_rtmp();
    int deinit_write_frame(int channel);

    std::atomic<FILE*> paramFile{nullptr};
    std::atomic<uint32_t> firstPhaseLimit{0};
    std::atomic<MediaState*> source{nullptr};
    std::atomic<uint32_t> fps{0};
    // 0 idle, 1 first phase, 2 first phase ending, 3 running.
    std::atomic<uint8_t> streamState{0};
    std::atomic<uint32_t> frameCount{0};
    std::atomic<VideoState*> sourceVideo{nullptr};
    // 1 when the programme input can be encoded; the start file gets a header.
    std::atomic<uint8_t> encodeFlag{0};
    pthread_t feedThread{};
    pthread_t pushThread{};
    std::atomic<uint32_t> rateFrames{0};
    // Take hand-shake with the switching code, and the wait for the SPS of
    // the new input's encoder.
    std::atomic<uint8_t> takeRequest{0};
    std::atomic<uint8_t> takeDone{0};
    std::atomic<uint8_t> waitSps{0};
    // 1 RTMP, 4 NDI, 0 none.
    std::atomic<uint32_t> pushMode{0};
    std::atomic<uint32_t> startAudio{0};
    // Four channel slots, created once and never deleted while the engine
    // runs; slot i serves address i, the number of addresses says which are
    // in use (rtmp_channels_in_use).
    CRTMPStream* channels[RTMP_CHANNEL_SLOTS];
    // Changes (under the write side of rtmp_mutex) whenever the address list
    // does, so a connect that began before installs nothing.
    std::atomic<uint32_t> urlGeneration{0};
    // 1 while an output takes frames: the routers then feed the encoder queue.
    std::atomic<uint8_t> outputActive{0};
    // The NDI sender, null while NDI output is off.
    std::atomic<CNDIStream*> ndiStream{nullptr};
    // Raw NDI: the frame handed to the sender (rawBuffer or a queue slot).
    uint8_t* rawFrame = nullptr;
    uint8_t* rawBuffer = nullptr;
    std::mutex queueMutex;
    std::deque<msgFlow*> sendQueue;  // guarded by queueMutex
    SendQueueBound sendQueueBound;   // guarded by queueMutex
    // Per RTMP channel: 0 after a failure report, 1 after a recovery report.
    std::atomic<uint8_t> channelStatus[4] = {};
    // Frames per second over the last report period.
    std::atomic<uint32_t> measuredFps{0};

    // Start of the current rate-report period (feed thread only).
    int64_t rateStartMs = 0;  // monotonic
    // Encoder rebuilds against the feed (see encoder_rebuild_begin).
    std::atomic<EncoderContext*> feedEncoder{nullptr};
    std::atomic<uint32_t> encoderRebuilds{0};
};

extern RtmpState rtmp_Main;

// The encoder feed thread; argument: the programme input's MediaState.
// The encoder queues are fed: an output takes frames or a recording runs.
bool output_feeding();

void* rtmp_task(void* arg);
// Raises startAudio; scheduled 3 s after the channels connected.
void setStartAudioFlag(void* arg);

// What the feed does with a frame of the programme input.
enum FeedWay { FEED_RELEASE = 0, FEED_ENCODE = 1, FEED_RAW = 2 };
FeedWay rtmp_feed_way(uint32_t mode, uint32_t pushType, uint32_t ndiType, bool recording);
// Counts one processed frame; every 30 s logs the rate and stores it in
// measuredFps.
void rtmp_rate_tick(RtmpState* r, int64_t nowMs);

// An input slot that closes or re-configures its encoder context calls
// encoder_rebuild_begin first: it waits (bounded) until the encoder feed is
// not converting into or encoding with that context, and keeps the feed off
// every encoder until encoder_rebuild_end. So the feed never writes into an
// input buffer that is being freed, however late it is.
void encoder_rebuild_begin(EncoderContext* enc);
void encoder_rebuild_end();
// Bound of the wait in encoder_rebuild_begin.
constexpr int ENCODER_REBUILD_WAIT_MS = 3000;
