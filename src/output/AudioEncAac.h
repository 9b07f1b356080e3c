// AAC LC encoder for the current audio source, and the dispatch of what it
// makes: raw AAC to the RTMP channels or the NDI sender, ADTS frames to the
// recorder. One for the whole run, owned by AudioState.
//
// Two threads: the encoding thread takes the captures' 16-bit stereo blocks
// (any size: they are re-cut into whole 1,024-sample frames), encodes them
// and queues what the outputs need; the dispatch thread hands that to the
// RTMP channels or the NDI sender. The recorder gets its ADTS frames straight
// from the encoding thread.
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "AudioMsg.h"
#include "WakeWord.h"

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

class AudioEncAac {
public:
    AudioEncAac();
    ~AudioEncAac();
    AudioEncAac(const AudioEncAac&) = delete;
    AudioEncAac& operator=(const AudioEncAac&) = delete;

    // Queues a 16-bit stereo block (ownership passes). 1.
    uint8_t receive_handle(msgAudio* msg);
    // True while any audio output is active (a recording, RTMP or NDI).
    static bool enableAudioEnc();
    void enableStartWait();
    uint8_t getStartWait() const;
    // 7-byte ADTS header for a payload of size bytes.
    static void get_adts_header(AVCodecContext* ctx, uint8_t* adtsHeader, int size);

    // The captures' one call: a copy of the block goes to the current encoder
    // when there is one, it runs and enableAudioEnc() holds. The test and the
    // hand-over happen under the lock the destructor takes first, so the
    // encoder cannot be freed in between. 1 handed on, 0 not.
    static uint8_t offer(const uint8_t* data, uint32_t size, int32_t rate);

    std::atomic<uint8_t> running{0};
    static std::atomic<AudioEncAac*> audioEncAacDev;

protected:
    static std::mutex& devLock();

    // Observation points for tests.
    size_t inputQueued();
    size_t outputQueued();
    // Messages put on the output queue so far, and those the dispatch thread
    // finished with (handed on, dropped or emptied away).
    uint64_t outputPushed() const { return outputPushed_.load(); }
    uint64_t outputHandled() const { return outputHandled_.load(); }
    // Messages the output queue holds at most (a stalled RTMP send must not
    // let it grow without bound); the oldest goes first.
    std::atomic<size_t> outputLimit_{256};
    // How the constructor finds the AAC encoder (tests make it fail).
    static const AVCodec* (*findAacEncoder)();

private:
    bool setUp();
    void tearDown();
    static void* svcEntry(void* self);
    static void* dispatchEntry(void* self);
    void svc();
    void svc_dataProcess();
    // Encodes every whole frame the byte FIFO holds.
    void encodeWholeFrames();
    uint8_t encodeProcess(AVCodecContext* ctx, AVFrame* frame, AVPacket* pkt);
    void pushOutput(msgAudio* m);
    msgAudio* popInput();
    msgAudio* popOutput();
    // The acknowledgement AudioInit waits for: after a start-wait request,
    // nothing queued before it is encoded or sent.
    void acknowledgeStartWait();
    void emptyQueues();

    const AVCodec* codec_ = nullptr;
    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    SwrContext* converter_ = nullptr;
    uint8_t** planes_ = nullptr;
    AVPacket* packet_ = nullptr;
    uint8_t* frameBuffer_ = nullptr;
    uint8_t* adtsBuffer_ = nullptr;
    int frameSamples_ = 0;
    int64_t nextPts_ = 0;

    std::atomic<uint8_t> startWait_{0};
    std::atomic<uint8_t> threadsRun_{0};
    pthread_t encodeThread_{};
    pthread_t dispatchThread_{};
    bool encodeStarted_ = false;
    bool dispatchStarted_ = false;

    // The encoding thread sleeps on inputWake_ (a block, a start-wait, the
    // stop), the dispatch thread on outputWake_ (an encoded frame, the stop).
    WakeWord inputWake_;
    WakeWord outputWake_;
    std::mutex inputLock_;
    std::deque<msgAudio*> inputQueue_;
    std::mutex outputLock_;
    std::deque<msgAudio*> outputQueue_;
    uint64_t droppedRun_ = 0;  // under outputLock_
    std::atomic<uint64_t> outputPushed_{0};
    std::atomic<uint64_t> outputHandled_{0};

    // Encoding thread only: bytes of the source not yet a whole frame.
    std::vector<uint8_t> pcm_;
};
