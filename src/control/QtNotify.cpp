/*
 * Builds the frames the engine sends the UI unasked and passes them to the command link. A status
 * code selects a table row, the row becomes four data bytes, and those leave as a D0 frame;
 * playback notices and the hardware type fill their bytes directly. The camera report goes out as
 * two datagrams, a frame that announces the length and then the block. The lookups at the end
 * translate between UI ports and input slots. No function here keeps state between calls.
 */
#include "QtNotify.h"

#include <cstdio>
#include <cstring>

#include "MediaState.h"
#include "PraseCmdInfo.h"
#include "ProcessServices.h"
#include "QtCmdLink.h"

namespace {
struct StatusRow {
    uint8_t d1, d2, d3;
    bool valueInD3;  // the caller's value goes to data3 (else data2, when set below)
    bool valueInD2;
};

// data1..data3 of the D0 frame of each Pilot_ERROR code (index = code).
const StatusRow kErrorRows[16] = {
    {0, 0, 0, false, false},     // 0: nothing
    {0x01, 0x01, 0x00, false, false},
    {0x01, 0x01, 0x02, false, false},
    {0x01, 0x01, 0x03, false, false},
    {0x04, 0x00, 0x00, true, false},
    {0x03, 0x00, 0x00, false, false},
    {0x05, 0x00, 0x00, false, false},
    {0x02, 0x01, 0x00, false, false},
    {0x06, 0x00, 0x00, false, false},
    {0x07, 0x00, 0x00, false, false},
    {0x01, 0x01, 0x01, false, false},
    {0x02, 0x02, 0x00, false, false},
    {0, 0, 0, false, false},     // 12: nothing
    {0x09, 0x01, 0x00, false, false},
    {0x0A, 0x00, 0x00, false, false},
    {0x0B, 0x00, 0x00, false, false},
};

// Laid out like kErrorRows but indexed by the SendRightStatus codes. The row count is repeated as
// a literal in right_status_frame, so both must change together when a row is added.
const StatusRow kRightRows[11] = {
    {0, 0, 0, false, false},     // 0: nothing
    {0x01, 0x02, 0x00, false, false},
    {0x01, 0x02, 0x02, false, false},
    {0x01, 0x02, 0x03, false, false},
    {0x04, 0x01, 0x00, true, false},
    {0x03, 0x01, 0x00, false, false},
    {0x05, 0x01, 0x00, false, false},
    {0x06, 0x01, 0x00, false, false},
    {0x07, 0x00, 0x00, false, true},
    {0x01, 0x02, 0x01, false, false},
    {0x08, 0x00, 0x00, false, true},
};

// Returns false and leaves out untouched for a code outside 1..count-1 or a row whose d1 is 0,
// which is how a silent code is marked. Error code 4 with value 2 gives 04 00 02 00; right code 10
// with value 2 gives 08 02 00 00.
bool fill(const StatusRow* rows, int count, int code, uint8_t value, uint8_t out[4]) {
    if (code < 1 || code >= count || rows[code].d1 == 0) return false;
    const StatusRow& r = rows[code];
    out[0] = r.d1;
    out[1] = r.valueInD2 ? value : r.d2;
    out[2] = r.valueInD3 ? value : r.d3;
    out[3] = 0;
    return true;
}

uint8_t camera_format_code(const char* format) {
    if (strcmp(format, "mjpeg") == 0) return 0;
    if (strcmp(format, "rawvideo") == 0) return 1;
    if (strcmp(format, "h264") == 0) return 2;
    return 0;
}
}  // namespace

bool error_status_frame(int code, uint8_t value, uint8_t out[4]) {
    return fill(kErrorRows, 16, code, value, out);
}

bool right_status_frame(int code, uint8_t value, uint8_t out[4]) {
    return fill(kRightRows, 11, code, value, out);
}

void SendErrorStatus(int code, uint8_t value) {
    uint8_t d[4];
    if (error_status_frame(code, value, d)) send_notify_command(0xD0, d[0], d[1], d[2], d[3]);
}

void SendRightStatus(int code, uint8_t value) {
    uint8_t d[4];
    if (right_status_frame(code, value, d)) send_notify_command(0xD0, d[0], d[1], d[2], d[3]);
}

void Send_FileDec_Close() { send_notify_command(0xC2, 0x04, 0, 0, 0); }

// Low byte first: position 300 (0x012C) goes out as 2C 01.
void Send_FileDec_Play_Position(uint16_t pos) {
    send_notify_command(0xC2, 0x05, (uint8_t)(pos & 0xFF), (uint8_t)(pos >> 8), 0);
}

void Send_Hardware_Version(uint8_t type) {
    if (type < 2) send_notify_command(0xD0, 0x0C, type, 0, 0);
}

void camera_mode_block(const devInfo* info, uint8_t out[CAMERA_MODE_BLOCK]) {
    // Each text field is copied into a zeroed buffer one byte longer, so the string calls below
    // find a terminator even when the field is filled to its last byte.
    char format[sizeof info->format + 1] = {0};
    memcpy(format, info->format, sizeof info->format);
    char size[sizeof info->size + 1] = {0};
    memcpy(size, info->size, sizeof info->size);
    char fpsText[sizeof info->fps + 1] = {0};
    memcpy(fpsText, info->fps, sizeof info->fps);
    // Stays 0 when the text does not start with a number.
    int fps = 0;
    sscanf(fpsText, "%d", &fps);
    // The size text is the mode the camera runs in (the mode choice and the
    // input settings write it); the record's width and height words are
    // not kept up to date.
    uint32_t w = parse_size_component(size, 0), h = parse_size_component(size, 1);
    out[0] = camera_format_code(format);
    // Both sizes are little-endian: 1920 x 1080 becomes 80 07 38 04.
    out[1] = (uint8_t)(w & 0xFF);
    out[2] = (uint8_t)((w >> 8) & 0xFF);
    out[3] = (uint8_t)(h & 0xFF);
    out[4] = (uint8_t)((h >> 8) & 0xFF);
    out[5] = (uint8_t)(fps & 0xFF);
}

void report_changed_message_to_qt(const devInfo* info) {
    if (!info) {
        orvx_printf("param null\n");
        return;
    }
    uint8_t cam = strncmp(info->device, "/dev/video30", sizeof info->device) == 0 ? 3 : 2;
    uint8_t block[CAMERA_MODE_BLOCK + 1];
    camera_mode_block(info, block);
    SetBufferCheckSum(block, CAMERA_MODE_BLOCK + 1);

    // Sent ahead of the block because data3 tells the UI how many bytes follow, here 7 with the
    // sum byte.
    send_command_record(Command_TypeDef{0, 0, 0xF1, 0xBA, cam, CAMERA_MODE_BLOCK + 1, 0, 0});
    char line[7 * 3 + 2];
    for (int i = 0; i < 7; ++i) snprintf(line + 3 * i, 4, "%02x ", block[i]);
    orvx_printf("%s\n", line);
    send_raw_block(block, CAMERA_MODE_BLOCK + 1);
}

// The two tables are inverses and must be edited as a pair: port 0 maps to slot 2, and slot 2 back
// to port 0. An out-of-range result of 0 looks the same as a valid 0.
int switch_input_no_cmdinfo_no(int port) {
    static const int kSlotOfPort[6] = {2, 3, 1, 0, 4, 5};
    return port >= 0 && port < 6 ? kSlotOfPort[port] : 0;
}

int switch_cmdinfo_no_input_no(int slot) {
    static const int kPortOfSlot[6] = {3, 2, 0, 1, 4, 5};
    return slot >= 0 && slot < 6 ? kPortOfSlot[slot] : 0;
}
