// AAC LC encoder for the current audio source, and the dispatch of what it
// makes: raw AAC to the RTMP channels or the NDI sender, ADTS frames to the
// recorder. One for the whole run, owned by AudioState.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "AudioMsg.h"

struct AVCodecContext;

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
};
