// Output controller: the encoder feed and the stream outputs.
#pragma once
#include <atomic>
#include <cstdint>

class MediaState;
class PraseCmdInfo;

class RtmpState {
public:
    RtmpState() = default;
    // Prepares the encoder feed for the PGM input and starts its threads.
    void init_rtmp(PraseCmdInfo* info, MediaState* ms);
    // Take hand-shake with the encoder thread.
    std::atomic<uint8_t> takeRequest{0};
    std::atomic<uint8_t> takeDone{0};
    // Per RTMP channel: 0 after a failure report, 1 after a recovery report.
    std::atomic<uint8_t> channelStatus[4] = {};
};

extern RtmpState rtmp_Main;
