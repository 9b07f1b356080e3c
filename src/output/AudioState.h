// Audio route manager: builds the audio graph of the current source (one
// capture, the line-out and HDMI-out players), owns the AAC encoder for the
// whole run and the "Audio_bd" level segment.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

class AudioEncAac;
class HdmiAudioCapture;
class LineAudioCapture;
class NdiAudioCapture;
class FileAudioCapture;
class LineAudioPlayback;
class hdmiAudioPlayback;

class AudioState {
public:
    AudioState(uint32_t format, uint16_t channels);
    ~AudioState();
    AudioState(const AudioState&) = delete;
    AudioState& operator=(const AudioState&) = delete;

    // Tears the old graph down and builds the one of source type (0..7). 1
    // built (also when a device is missing and the graph stays inert), 0 for
    // a source outside the table. Never runs beside another AudioInit or
    // AudioClose.
    int AudioInit(uint32_t type, uint32_t sampleRate);
    // Tears the graph down, the captures before the players they feed. 1.
    int AudioClose();

    // The deviceType of the graph last built.
    uint32_t currentSource() const { return current_.load(); }
    // The attached level segment, null when it could not be attached.
    uint32_t* levelSegment() const { return level_; }
    bool hasCapture() const;
    bool hasPlayers() const;

    // Runs the graph's shell steps (default rk_system; tests record them).
    static int (*shellRunner)(const char* command);

    static constexpr int kLevelKey = 6100;
    static constexpr int kLevelBytes = 36;

private:
    uint32_t* malloc_share_mem();
    void free_share_mem();
    // Deletes captures, then players. true when anything existed.
    bool teardown();
    bool beginStartWait();
    void waitStartWait(bool began);
    void run(const std::string& command);

    mutable std::mutex lock_;  // held across each AudioInit and AudioClose
    uint32_t* level_ = nullptr;
    std::atomic<uint32_t> current_{0};
    HdmiAudioCapture* hdmiCapture_ = nullptr;
    LineAudioCapture* lineCapture_ = nullptr;
    NdiAudioCapture* ndiCapture_ = nullptr;
    FileAudioCapture* fileCapture_ = nullptr;
    LineAudioPlayback* linePlayer_ = nullptr;
    hdmiAudioPlayback* hdmiPlayer_ = nullptr;
    AudioEncAac* encoder_ = nullptr;
};
