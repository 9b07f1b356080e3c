// Commands of the USB camera controls: 0xC8 (image controls, moves and view
// presets), F1/B9 (image controls in one block) and F1/BA (the capture mode
// a camera runs in).
#include <unistd.h>

#include <cstring>
#include <string>

#include "DevicePath.h"
#include "OrvxUvcControl.h"
#include "PraseCmdInfo.h"
#include "QtCmdHandlers.h"
#include "QtCmdLink.h"
#include "QtNotify.h"

namespace {
// The image controls follow the move controls in the table, in the order of
// the protocol's control numbers 0..6.
constexpr int kImageControls = UVC_PARAM_COUNT - UVC_BRIGHTNESS;
constexpr int kImageAutoWhiteBalance = UVC_WHITE_BALANCE_AUTO - UVC_BRIGHTNESS;

OrvxUvcControl& camera_of(uint8_t data2) { return data2 == 0 ? Orvx_uvc_control_1 : Orvx_uvc_control_2; }

// Bit i set when control first + i is supported.
uint8_t supported_mask(const OrvxUvcControl& cam, int first, int count) {
    uint8_t mask = 0;
    for (int i = 0; i < count; ++i)
        if (cam.entry(first + i).supported) mask |= (uint8_t)(1u << i);
    return mask;
}

// An image control's value as the protocol carries it: a percentage of its
// range, automatic white balance as it is; 0 when it cannot be read. False
// when the camera did not answer in time.
bool image_control_value(OrvxUvcControl& cam, int n, uint8_t* out) {
    int v = 0;
    int r = cam.getControl(UVC_BRIGHTNESS + n, &v, n != kImageAutoWhiteBalance);
    if (r == UVC_NOT_IN_TIME) return false;
    *out = r == 1 ? (uint8_t)v : 0;
    return true;
}

bool valid_view(uint8_t v) { return v >= 1 && v <= 6; }
}  // namespace

void change_uvc_param_data_handle() {
    const Command_TypeDef& req = st_cmd_from_pc;
    OrvxUvcControl& cam = camera_of(req.data2);
    switch (req.data1) {
        // A camera that does not answer in time: NACK.
        case 0:
            if (req.data3 < kImageControls &&
                cam.setControl(UVC_BRIGHTNESS + req.data3, req.data4, req.data3 != kImageAutoWhiteBalance) ==
                    UVC_NOT_IN_TIME) {
                SendNack();
                return;
            }
            SendWriteRs232Command();
            return;
        case 1:
            if (req.data3 < kImageControls && !image_control_value(cam, req.data3, &st_cmd_to_pc.data4)) {
                SendNack();
                return;
            }
            send_reply_command();
            return;
        case 2:
            st_cmd_to_pc.data3 = supported_mask(cam, UVC_BRIGHTNESS, kImageControls);
            send_reply_command();
            return;
        case 3:
            st_cmd_to_pc.data3 = supported_mask(cam, UVC_PAN_ABSOLUTE, UVC_BRIGHTNESS);
            send_reply_command();
            return;
        case 4: {
            int r = 0;
            switch (req.data3) {
                case 0: r = cam.orvx_uvc_control_handle(req.data4); break;
                case 1: r = cam.setControl(UVC_FOCUS_AUTO, req.data4, false); break;
                case 2:
                    if (valid_view(req.data4)) r = cam.change_view((char)req.data4);
                    break;
                case 3:
                    if (valid_view(req.data4)) {
                        bool saved = cam.save_view_data(req.data4) == 0;
                        r = cam.change_view((char)req.data4);
                        // A view the disk has not taken (yet) is not answered as stored.
                        if (!saved) r = UVC_NOT_IN_TIME;
                    }
                    break;
                default: return;
            }
            if (r == UVC_NOT_IN_TIME)
                SendNack();
            else
                SendWriteRs232Command();
            return;
        }
        case 5: {
            if (req.data3 == 1) {
                int v = 0;
                if (cam.getControl(UVC_FOCUS_AUTO, &v, false) == UVC_NOT_IN_TIME) {
                    SendNack();
                    return;
                }
                st_cmd_to_pc.data4 = (uint8_t)v;
            } else if (req.data3 == 2) {
                st_cmd_to_pc.data4 = cam.currentView();
            } else {
                return;
            }
            send_reply_command();
            return;
        }
        default:
            SendNack();
    }
}

void uvc_param_read_handle() {
    OrvxUvcControl& cam = camera_of(st_cmd_from_pc.data2);
    uint8_t block[2 * kImageControls + 1] = {0};
    for (int n = 0; n < kImageControls; ++n) {
        block[n] = cam.entry(UVC_BRIGHTNESS + n).supported;
        if (block[n] && !image_control_value(cam, n, &block[kImageControls + n])) {
            SendNack();  // the camera did not answer in time
            return;
        }
    }
    SendAckDataBlock(block, (int)sizeof block);
}

void get_uvc_current_param() {
    int slot;
    if (st_cmd_from_pc.data2 == 2)
        slot = 1;  // "/dev/video20"
    else if (st_cmd_from_pc.data2 == 3)
        slot = 0;  // "/dev/video30"
    else
        return;
    devInfo info = cmdInfo.devInfos[slot];
    info.device[sizeof info.device - 1] = '\0';
    if (access(device_path(info.device).c_str(), F_OK) != 0) {
        SendAckClearData34();
        send_zero_command();
        return;
    }
    uint8_t block[CAMERA_MODE_BLOCK + 1];
    camera_mode_block(&info, block);
    SendAckDataBlock(block, (int)sizeof block);
}
