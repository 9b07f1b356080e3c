// The staging record: the write commands (F0/B3, F0/B4, F0/B5, 0x68/AA) copy
// the UI's values here before their handler applies them. Only the command
// thread touches it. Packed; multi-byte fields are little-endian as the
// platform stores them.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int STAGED_INPUT_PORTS = 6;
constexpr int STAGED_RTMP_TEXT_LEN = 2000;

#pragma pack(push, 1)
// One input configuration as the F0/B3 block carries it (7 bytes).
struct StagedInputCfg {
    uint8_t enable;
    uint8_t format;  // 0 "mjpeg", 1 "rawvideo", 2 "h264"
    uint16_t width;
    uint16_t height;
    uint8_t fps;
};

struct DataFromPc {
    StagedInputCfg input[STAGED_INPUT_PORTS];  // indexed by UI port
    uint8_t reserved42[3];
    uint8_t displayMode;  // 0 PVW, 1 PiP
    uint8_t pipCorner;    // 0..3
    uint8_t reserved47;
    uint8_t rtmpEnable;
    uint8_t reserved49;
    uint8_t resolutionIndex;  // 0 1920x1080, 1 1280x720, 2 848x480
    uint8_t reserved51[5];
    uint32_t bitrate;   // kbit/s
    uint32_t rotation;  // degrees
    char rtmpText[STAGED_RTMP_TEXT_LEN];
};
#pragma pack(pop)

static_assert(sizeof(StagedInputCfg) == 7, "staged input configuration is 7 bytes");
static_assert(offsetof(DataFromPc, displayMode) == 45, "display mode at 45");
static_assert(offsetof(DataFromPc, pipCorner) == 46, "PiP corner at 46");
static_assert(offsetof(DataFromPc, rtmpEnable) == 48, "RTMP enable at 48");
static_assert(offsetof(DataFromPc, resolutionIndex) == 50, "resolution index at 50");
static_assert(offsetof(DataFromPc, bitrate) == 56, "bitrate at 56");
static_assert(offsetof(DataFromPc, rotation) == 60, "rotation at 60");
static_assert(offsetof(DataFromPc, rtmpText) == 64, "RTMP text at 64");
static_assert(sizeof(DataFromPc) == 2064, "staging record is 2064 bytes");

extern DataFromPc st_data_get_from_pc;
