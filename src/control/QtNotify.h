// Unsolicited frames the engine sends the UI on its own: status codes,
// playback notices, the hardware type and the camera-format report. Every
// function here may be called from any thread.
#pragma once
#include <cstdint>

struct devInfo;

// Argument of SendErrorStatus. Codes 1, 9, 10 are kept by the protocol but
// nothing sends them; 12 sends nothing.
enum Pilot_ERROR {
    PILOT_ERR_HDMI1_LOST = 1,
    PILOT_ERR_UVC_VIDEO20_LOST = 2,
    PILOT_ERR_UVC_VIDEO30_LOST = 3,
    PILOT_ERR_RTMP_CHANNEL_FAILED = 4,  // value: channel 0..3
    PILOT_ERR_USB_DISK_REMOVED = 5,
    PILOT_ERR_TYPEC_POWER_OFF = 6,
    PILOT_ERR_HDMI1_TIMING_CHANGED = 7,
    PILOT_ERR_NETWORK_DOWN = 8,
    PILOT_ERR_UNUSED_9 = 9,
    PILOT_ERR_HDMI2_LOST = 10,
    PILOT_ERR_HDMI2_TIMING_CHANGED = 11,
    PILOT_ERR_NONE_12 = 12,
    PILOT_ERR_NDI_OUTPUT_OFF = 13,
    PILOT_ERR_NDI_RECEIVE_STOPPED = 14,
    PILOT_ERR_NDI_RECEIVE_STARTED = 15,
};

// Argument of SendRightStatus.
enum Pilot_RIGHT_NO {
    PILOT_OK_HDMI1_PRESENT = 1,
    PILOT_OK_UVC_VIDEO20_PRESENT = 2,
    PILOT_OK_UVC_VIDEO30_PRESENT = 3,
    PILOT_OK_RTMP_CHANNEL_BACK = 4,  // value: channel 0..3
    PILOT_OK_USB_DISK_INSERTED = 5,
    PILOT_OK_TYPEC_POWER_ON = 6,
    PILOT_OK_NETWORK_UP = 7,
    PILOT_OK_UNUSED_8 = 8,
    PILOT_OK_HDMI2_PRESENT = 9,
    PILOT_OK_REMOTE_INPUT_CHOSEN = 10,  // value: UI port 0..3
};

enum HARDWARE_TYPE_T : uint8_t {
    HARDWARE_TYPE_HDMI1_SDI = 1,
};

// D0 frames; any code outside the tables sends nothing.
void SendErrorStatus(int code, uint8_t value = 0);
void SendRightStatus(int code, uint8_t value = 0);
// The data bytes a code sends; false when the code sends nothing.
bool error_status_frame(int code, uint8_t value, uint8_t out[4]);
bool right_status_frame(int code, uint8_t value, uint8_t out[4]);

void Send_FileDec_Close();                       // C2 04 00 00 00
void Send_FileDec_Play_Position(uint16_t pos);   // C2 05 pos-low pos-high 00
void Send_Hardware_Version(uint8_t type);        // D0 0C type 00 00, types below 2 only
// F1 BA cam 07 00 and the 7-byte camera block of a UVC input's record;
// a null record logs "param null" and sends nothing.
void report_changed_message_to_qt(const devInfo* info);
// The camera block without its sum byte: format code (0 "mjpeg", 1
// "rawvideo", 2 "h264", else 0), width LE16, height LE16 (from the size
// text), frame rate.
constexpr int CAMERA_MODE_BLOCK = 6;
void camera_mode_block(const devInfo* info, uint8_t out[CAMERA_MODE_BLOCK]);

// UI port (0 HDMI 1, 1 HDMI 2, 2 camera "/dev/video20", 3 camera
// "/dev/video30", 4 NDI, 5 file) to input slot, and back. Other values give 0.
int switch_input_no_cmdinfo_no(int port);
int switch_cmdinfo_no_input_no(int slot);
