// Output controller: the encoder feed and the stream outputs.
#pragma once
#include <atomic>
#include <cstdint>

class MediaState;
class PraseCmdInfo;
class CNDIStream;

class RtmpState {
public:
    RtmpState() = default;
    // Prepares the encoder feed for the PGM input and starts its threads.
    void init_rtmp(PraseCmdInfo* info, MediaState* ms);
    // Take hand-shake with the encoder thread.
    std::atomic<uint8_t> takeRequest{0};
    std::atomic<uint8_t> takeDone{0};
    // 0 idle, 1 first phase, 2 first phase ending, 3 running.
    std::atomic<uint8_t> streamState{0};
    // 1 while an output takes frames: the routers then feed the encoder queue.
    std::atomic<uint8_t> outputActive{0};
    // The NDI sender, null while NDI output is off.
    std::atomic<CNDIStream*> ndiStream{nullptr};
    // Per RTMP channel: 0 after a failure report, 1 after a recovery report.
    std::atomic<uint8_t> channelStatus[4] = {};
};

extern RtmpState rtmp_Main;
