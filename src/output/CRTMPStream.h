// One RTMP publishing destination (one per address of the settings).
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

class CRTMPStream {
public:
    CRTMPStream();
    ~CRTMPStream();
    CRTMPStream(const CRTMPStream&) = delete;
    CRTMPStream& operator=(const CRTMPStream&) = delete;

    // 1 connected, 0 failed.
    uint8_t CRTMPStreamConnect(const char* url);
    int CRTMPStreamClose();
    // Publishes the stream header; 0 sent, -1 failed.
    int InitCRTMPStream();
    // One Annex-B packet; 1 sent, 0 failed.
    uint8_t CRTMPVideoStreamSend(const uint8_t* packet, uint32_t length, uint64_t timestampMs);

    // The programme's frame rate, set by the controller before connecting
    // and at every take.
    std::atomic<uint32_t> frameRate{0};
    // 1 after InitCRTMPStream succeeded: the send thread sends only then.
    std::atomic<uint8_t> enabled{0};
    std::atomic<uint8_t> errorCount{0};
    std::atomic<uint8_t> goodCount{0};
    std::atomic<uint8_t> connected{0};

    // Placeholder state until the channel is built: packets "sent".
    std::atomic<uint32_t> sentPackets{0};

private:
    std::mutex lock_;
    bool open_ = false;
};
