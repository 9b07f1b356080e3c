// The engine's live configuration record and the input description record.
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <string>

#pragma pack(push, 1)
// One input's description: the same 168 bytes in memory and in the settings
// file, so its offsets are part of the file format.
struct devInfo {
    uint8_t index;       // slot 0..5
    char device[100];    // device path or source label
    char format[20];     // "mjpeg", "rawvideo" or "h264"
    char size[20];       // "1920x1080"
    char fps[10];        // "30"
    uint8_t pad0;
    uint32_t width;
    uint32_t height;
    uint8_t noDisplay;   // 1: never shown by a display thread
    uint8_t pad1[3];
    uint32_t rotation;   // 0, 90, 180, 270
};
#pragma pack(pop)
static_assert(sizeof(devInfo) == 168, "devInfo is 168 bytes");

// The no-display byte read as the flag it is (any non-zero value hides the
// input), the same way by every thread that decides on it.
inline bool input_hidden(const devInfo* d) { return __atomic_load_n(&d->noDisplay, __ATOMIC_RELAXED) != 0; }

constexpr int INPUT_SLOT_COUNT = 6;

class PraseCmdInfo {
public:
    PraseCmdInfo();
    ~PraseCmdInfo() = default;
    void addUrl(const char* url);

    // Words the pipeline threads read while the command thread writes them.
    std::atomic<uint32_t> encBitrate;
    std::atomic<uint32_t> encGop;
    std::atomic<uint8_t> scaleType;
    std::atomic<uint8_t> recordFlag;
    std::list<std::string> rtmpUrls;  // guarded by rtmp_mutex
    std::atomic<uint8_t> rtmpEnable;
    std::atomic<uint32_t> audioType;
    std::atomic<uint32_t> audioFormat;
    std::atomic<uint16_t> audioChannels;
    std::atomic<uint16_t> hdmiAudioRate[2];
    std::atomic<uint32_t> mode;
    std::atomic<uint32_t> poxType;
    devInfo devInfos[INPUT_SLOT_COUNT];
    std::atomic<uint8_t> mainIndex;
    std::atomic<uint8_t> pvwIndex;
    std::atomic<uint32_t> pushType;
    std::atomic<uint32_t> drmMode;
    std::atomic<uint32_t> ndiType;
    std::atomic<uint32_t> rtmpBitrate;
    std::atomic<uint32_t> ndiBitrate;
    char ndiName[64];
    std::atomic<uint32_t> ndiDecType;
};

extern PraseCmdInfo cmdInfo;
// Copy of rtmpUrls as last applied.
extern std::list<std::string> rtmp_queue_url_bak;
// Guards cmdInfo.rtmpUrls and the RTMP channel list.
extern pthread_rwlock_t rtmp_mutex;
