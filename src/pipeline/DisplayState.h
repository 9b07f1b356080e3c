// Display record of the PGM (play_Main) and PVW (play_Pvw) displays.
#pragma once
#include <atomic>
#include <cstdint>

struct devInfo;

class DisplayState {
public:
    DisplayState() = default;
    // Starts the PGM (mode 0) or PVW (mode 1) display thread for an input.
    int init_displayer(devInfo* info, int mode);
    // 1 once the display thread is started.
    std::atomic<uint8_t> running{0};
    // Switch hand-shake with the switching operations.
    std::atomic<uint8_t> switchRequest{0};
    std::atomic<uint8_t> switchAck{0};
};

extern DisplayState play_Main;
extern DisplayState play_Pvw;
