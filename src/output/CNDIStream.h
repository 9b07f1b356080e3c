// NDI output sender: the engine's side of the NDI output.
#pragma once
#include <atomic>
#include <cstdint>

class CNDIStream {
public:
    CNDIStream() = default;
    // Number of queued video frames (read without the lock).
    uint32_t getQueueSize();

    // Placeholder state until the sender is built: its video queue length.
    std::atomic<uint32_t> videoQueueLength{0};
};
