// NDI output sender: the engine's side of the NDI output.
#pragma once
#include <atomic>
#include <cstdint>

class CNDIStream {
public:
    CNDIStream() = default;
    explicit CNDIStream(const char* name);
    ~CNDIStream();
    // Fills the sender parameters and creates the sender; true when it exists.
    bool initNdi(uint32_t width, uint32_t height, uint32_t fps, uint32_t ndiType, uint32_t sampleRate,
                 uint32_t channels, uint32_t samples);
    bool startNdi();
    // Queues a copy of one video frame or packet while running.
    void pushVideo(const uint8_t* data, uint32_t length, uint64_t timestampMs, double fps);
    // Number of queued video frames (read without the lock).
    uint32_t getQueueSize();
    // 1 after the sender started.
    std::atomic<uint32_t> running{0};

    // Placeholder state until the sender is built: its video queue length,
    // and the frames it was handed (dropped at once).
    std::atomic<uint32_t> videoQueueLength{0};
    std::atomic<uint32_t> pushedFrames{0};
    std::atomic<uint32_t> lastPushedLength{0};
};
