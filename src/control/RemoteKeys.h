// What a key or stick event of the Bluetooth remote or of the USB remote
// dongle asks for: pure functions of the input_event records and a clock, so
// the rules can be checked from tables; the threads that read the devices
// carry the results out.
#pragma once
#include <linux/input.h>

#include <cstdint>

// The Bluetooth remote. Buttons choose an input (released only), the stick
// steps the preview camera.
struct BtRemoteResult {
    int notifyPort = -1;        // UI port for SendRightStatus(10, port), -1 none
    int ptzAction = -1;         // PTZ step 0..3, -1 none
    const char* log = nullptr;  // the line to log, without newline
};

// Stick moves share one time of the last accepted move: vertical moves pass
// only more than 60 ms after it, horizontal ones more than 120 ms.
class BtStickGate {
public:
    bool accept(bool vertical, int64_t nowMs);

private:
    bool any_ = false;
    int64_t lastMs_ = 0;
};

BtRemoteResult bt_remote_event(const struct input_event& ev, BtStickGate& gate, int64_t nowMs);

// The dongle. One move-active flag is shared by the six movement keys.
struct DongleResult {
    enum Kind { NONE, PTZ, TRACK, SLEEP } kind = NONE;
    int ptzAction = -1;  // for PTZ
};

class DongleKeys {
public:
    DongleResult event(const struct input_event& ev);
    bool moveActive() const { return moveActive_; }

private:
    bool moveActive_ = false;
};
