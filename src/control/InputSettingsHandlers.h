// The input commands of the UI: preview select, TAKE and query (0x78), the
// input configuration write (F0/B3) and the input format report (F1/B3),
// with the helpers they share.
#pragma once
#include <cstdint>

class MediaState;
struct devInfo;

// UI port (0 HDMI 1, 1 HDMI 2, 2 camera "/dev/video20", 3 camera
// "/dev/video30", 4 NDI, 5 file) to input slot and back; other values give 0.
uint8_t switch_input_no_cmdinfo_no(uint32_t port);
uint8_t switch_cmdinfo_no_input_no(uint32_t slot);

// Device text of a UI port's input ("/dev/video5" ... "file decode"); null
// for ports above 5.
const char* input_device_of_port(uint32_t port);

// The input whose record's device equals path, or null.
MediaState* get_media_by_dev_path(const char* path);

// Stores slot as programme (which 0, offset 1059) or preview (which 1,
// offset 1060) slot in cmdInfo and the settings file. Slots above 5 are
// refused. 0 or -1.
int save_take_index_to_conf(int which, uint32_t slot);

// Builds the input record of a UI port from its staged configuration: slot
// index, device, size, format and frame-rate texts. The HDMI ports take the
// input's live timing (zero without a valid signal); 1920x1080 MJPEG at 60
// frames a second becomes 30. Both replacements also change the staged bytes.
void get_dev_info_from_port_no(devInfo* out, uint32_t port);

// Applies the staged configuration of a UI port (0..5) to its slot: record,
// settings file, and a re-open of the input when size, format or frame rate
// changed. Nothing when the staged enable byte is 0. False when the settings
// file could not be saved.
bool input_config_write_handle(uint32_t port);

// The F1/B3 block of a UI port (0..4) into buf (at least capacity bytes):
// HDMI timing record, camera mode list, or nothing. Returns its length.
uint32_t input_format_block(uint32_t port, uint8_t* buf, uint32_t capacity);
