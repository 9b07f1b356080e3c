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
};

extern RtmpState rtmp_Main;
