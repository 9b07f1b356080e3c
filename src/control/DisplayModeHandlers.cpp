// Display-mode (0x68/0xAA), HDMI-out mode (0xC9 with data2 2) and HDMI-out
// monitor (D0/07) commands.
#include "DataFromPc.h"
#include "DisplayDrm.h"
#include "Globals.h"
#include "InputParamConf.h"
#include "PipMix.h"
#include "PraseCmdInfo.h"
#include "ProcessServices.h"
#include "QtCmdHandlers.h"
#include "QtCmdLink.h"
#include "Switching.h"

// data2 the mode (0 PVW, 1 PiP), data3 the PiP corner. 1 when applied.
int change_display_mode_handle() {
    const uint8_t mode = st_cmd_from_pc.data2, corner = st_cmd_from_pc.data3;
    st_data_get_from_pc.displayMode = mode;
    st_data_get_from_pc.pipCorner = corner;
    // The pipeline knows two modes only: another value would start a mixer
    // that no router feeds.
    if (mode > 1) {
        orvx_printf("display mode %u refused\n", (unsigned)mode);
        return 0;
    }
    const uint32_t oldMode = cmdInfo.mode.load(), oldCorner = cmdInfo.poxType.load();
    const bool modeChange = mode != oldMode;
    const bool cornerChange = mode == 1 && corner != oldCorner;
    cmdInfo.mode = mode;
    cmdInfo.poxType = corner;
    int patched = patch_input_param_conf([&](uint8_t* rec) {
        ipc_put_u32(rec, IPC_OFF_MODE, mode);
        ipc_put_u32(rec, IPC_OFF_POX_TYPE, corner);
    });
    if (patched == PATCH_FAILED) {
        // Nothing switches, so the record keeps saying what runs.
        cmdInfo.mode = oldMode;
        cmdInfo.poxType = oldCorner;
        return 0;
    }
    if (modeChange) {
        if (!switchMode()) {
            // The switching lock stayed busy: nothing switched, so the
            // record and the file say the old mode again.
            cmdInfo.mode = oldMode;
            cmdInfo.poxType = oldCorner;
            patch_input_param_conf([&](uint8_t* rec) {
                ipc_put_u32(rec, IPC_OFF_MODE, oldMode);
                ipc_put_u32(rec, IPC_OFF_POX_TYPE, oldCorner);
            });
            return 0;
        }
    } else if (cornerChange && corner <= 3) {
        // Only this thread creates and deletes the mixer.
        if (PipMix* pip = pipMixDev.load()) pip->changPipPose(corner);
    }
    // A late save lands later: the mode is in force, but not yet saved.
    return patched == PATCH_SAVED ? 1 : 0;
}

void process_c9_handle() {
    if (st_cmd_from_pc.data2 != 2) {
        c9_hdmi_audio_rate_handle();
        return;
    }
    switch (st_cmd_from_pc.data1) {
        case 0: {  // set the HDMI-out mode; display_Main follows at its next frame
            uint32_t v = st_cmd_from_pc.data3;
            bool saved = true;
            if (v != cmdInfo.drmMode.load()) {
                cmdInfo.drmMode = v;
                saved = patch_input_param_conf([&](uint8_t* rec) { ipc_put_u32(rec, IPC_OFF_DRM_MODE, v); }) == 0;
            }
            SendAckOrNack(saved ? 6 : 21);
            break;
        }
        case 1:
            st_cmd_to_pc.data3 = (uint8_t)cmdInfo.drmMode.load();
            send_reply_command();
            break;
        default:
            break;
    }
}

// D0/07: data2 1 while a monitor is on the HDMI output.
void reply_hdmi_out_status() {
    st_cmd_to_pc.data2 = isHdmiOutPlugin() ? 1 : 0;
    send_reply_command();
}
