// Audio route manager: capture, playback, metering and AAC encoding.
#pragma once
#include <cstdint>

class AudioState {
public:
    AudioState(uint32_t format, uint16_t channels);
    ~AudioState();
    int AudioInit(uint32_t type, uint32_t sampleRate);
    int AudioClose();
};
