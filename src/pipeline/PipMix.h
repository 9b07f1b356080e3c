// Picture-in-picture mixer (created and deleted by commands).
#pragma once
#include <atomic>
#include <cstdint>

class MediaState;

class PipMix {
public:
    PipMix() = default;
    int pipMixInit(uint32_t poxType, MediaState* background, MediaState* window);
    // 1 after pipMixInit succeeded; read by the queue waits.
    std::atomic<uint32_t> running{0};
    // Hand-shakes: window (PiP source) and background.
    std::atomic<uint8_t> pipRequest{0};
    std::atomic<uint8_t> pipAck{0};
    std::atomic<uint8_t> mainRequest{0};
    std::atomic<uint8_t> mainAck{0};
    // Geometry: background x, y, width, height, window x, y, width, height.
    // The frame routers read the window size without a lock.
    std::atomic<int32_t> pipRect[8] = {{0}, {0}, {1920}, {1080}, {0}, {0}, {480}, {270}};
};
