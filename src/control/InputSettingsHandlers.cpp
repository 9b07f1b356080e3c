#include "InputSettingsHandlers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "CNDIDecStream.h"
#include "CsiMipi.h"
#include "DataFromPc.h"
#include "FilePlayback.h"
#include "Globals.h"
#include "InputParamConf.h"
#include "MediaState.h"
#include "OrvxUvcControl.h"
#include "PraseCmdInfo.h"
#include "ProcessServices.h"
#include "QtCmdHandlers.h"
#include "QtCmdLink.h"
#include "Switching.h"
#include "UvcInput.h"

namespace {
constexpr int kPorts = 6;
const uint8_t kSlotOfPort[kPorts] = {2, 3, 1, 0, 4, 5};
const char* const kDeviceOfPort[kPorts] = {"/dev/video5", "/dev/video0", "/dev/video20",
                                           "/dev/video30", "ndi decode", "file decode"};
// Timing names that select HDMI 1 and HDMI 2 in get_info_str_hdmi.
const char* const kHdmiTimingName[2] = {"/dev/orvex", "/dev/orvex2"};
const char* const kFormatOfCode[3] = {"mjpeg", "rawvideo", "h264"};

// Frame rates the inputs take: the HDMI inputs refuse timings above 60.
constexpr uint32_t kMaxInputFps = 60;

bool hdmi_port(uint32_t port) { return port <= 1; }
bool camera_port(uint32_t port) { return port == 2 || port == 3; }

// 0x78 data1 0: the preview (PVW mode) or the PiP window (PiP mode).
void select_preview(uint32_t port) {
    const char* device = input_device_of_port(port);
    if (!device) {
        SendNack();
        return;
    }
    // Answered for before it ran (held behind something): nothing to do.
    if (command_answered_for()) {
        SendNack();
        return;
    }
    MediaState* ms = get_media_by_dev_path(device);
    const bool pip = cmdInfo.mode.load() == 1;
    const uint8_t before = takeDev.pvwChIndex.load();
    // The switch first: a select refused there (the switching lock busy)
    // leaves the file player as it was.
    if (ms) {
        uint8_t slot = ms->info->index;
        bool switched = pip ? switchTakePip(0, slot) : switchTakePvw(slot);
        if (!switched) {
            SendNack();
            return;
        }
    }
    // A player that did not start or stop in time, or a command answered
    // for while it was waited for: answered as failed, so the preview goes
    // back to where it was.
    if (!(port == 5 ? file_player_start_for_preview() : file_player_stop_unless_programme()) ||
        command_answered_for()) {
        if (ms && ms->info->index != before) (void)(pip ? switchTakePip(0, before) : switchTakePvw(before));
        SendNack();
        return;
    }
    bool saved = true;
    if (ms) {
        uint8_t slot = ms->info->index;
        if (pip) {
            // The window the mixer really took (it keeps its own for NDI and file).
            slot = takeDev.pvwChIndex.load();
        }
        saved = save_take_index_to_conf(1, slot) == 0;
    }
    SendAckOrNack(saved ? 6 : 21);
}

// 0x78 data1 1.
void take(uint32_t port) {
    bool saved;
    if (cmdInfo.mode.load() == 1) {
        if (command_answered_for() || !switchTakePip(1, switch_input_no_cmdinfo_no(port))) {
            SendNack();
            return;
        }
        // The background the mixer really took.
        saved = save_take_index_to_conf(0, takeDev.mainChIndex.load()) == 0;
    } else {
        if (!file_player_stop_before_take() || command_answered_for() || !switchTakePgm()) {
            SendNack();
            return;
        }
        // What is on programme now: the preview input after a take, the old
        // programme input when the take did not happen.
        saved = save_take_index_to_conf(0, takeDev.mainChIndex.load()) == 0;
    }
    SendAckOrNack(saved ? 6 : 21);
}
}  // namespace

uint8_t switch_input_no_cmdinfo_no(uint32_t port) { return port < kPorts ? kSlotOfPort[port] : 0; }

uint8_t switch_cmdinfo_no_input_no(uint32_t slot) {
    for (uint8_t p = 0; p < kPorts; ++p)
        if (kSlotOfPort[p] == slot) return p;
    return 0;
}

const char* input_device_of_port(uint32_t port) { return port < kPorts ? kDeviceOfPort[port] : nullptr; }

MediaState* get_media_by_dev_path(const char* path) {
    if (!path) return nullptr;
    for (int slot = 0; slot < INPUT_SLOT_COUNT; ++slot) {
        MediaState* ms = media_by_slot(slot);
        if (ms && ms->info && strncmp(ms->info->device, path, sizeof ms->info->device) == 0) return ms;
    }
    return nullptr;
}

int save_take_index_to_conf(int which, uint32_t slot) {
    if (slot > 5) return -1;
    uint32_t off = which == 0 ? IPC_OFF_MAIN_INDEX : IPC_OFF_PVW_INDEX;
    if (which == 0) {
        cmdInfo.mainIndex = (uint8_t)slot;
        orvx_printf("--------------main_index:%d\n", (int)slot);
    } else {
        cmdInfo.pvwIndex = (uint8_t)slot;
        orvx_printf("--------------pvw_index:%d\n", (int)slot);
    }
    return patch_input_param_conf([&](uint8_t* rec) { rec[off] = (uint8_t)slot; });
}

void get_dev_info_from_port_no(devInfo* out, uint32_t port) {
    memset(out, 0, sizeof *out);
    if (port >= kPorts) return;
    StagedInputCfg& cfg = st_data_get_from_pc.input[port];
    out->index = switch_input_no_cmdinfo_no(port);
    // Ports 4 and 5 keep their source label, so 0x78 still finds them.
    strncpy(out->device, kDeviceOfPort[port], sizeof out->device - 1);
    if (hdmi_port(port)) {
        uint8_t timing[8] = {0};
        uint32_t len = 0;
        if (get_info_str_hdmi(kHdmiTimingName[port], timing, &len, nullptr) != 0) memset(timing, 0, sizeof timing);
        cfg.width = (uint16_t)(timing[1] | (timing[2] << 8));
        cfg.height = (uint16_t)(timing[3] | (timing[4] << 8));
        cfg.fps = timing[5];
    }
    if (cfg.format < 3) strcpy(out->format, kFormatOfCode[cfg.format]);
    // The cameras give 1920x1080 MJPEG at 30 at most.
    if (cfg.format == 0 && cfg.width == 1920 && cfg.height == 1080 && cfg.fps == 60) cfg.fps = 30;
    snprintf(out->size, sizeof out->size, "%dx%d", (int)cfg.width, (int)cfg.height);
    snprintf(out->fps, sizeof out->fps, "%d", (int)cfg.fps);
    out->width = cfg.width;
    out->height = cfg.height;
}

bool input_config_write_handle(uint32_t port) {
    if (port >= kPorts || st_data_get_from_pc.input[port].enable == 0) return true;
    devInfo d;
    get_dev_info_from_port_no(&d, port);
    uint8_t slot = switch_input_no_cmdinfo_no(port);
    devInfo* rec = &cmdInfo.devInfos[slot];
    bool changed = strncmp(d.size, rec->size, sizeof d.size) != 0 || strncmp(d.fps, rec->fps, sizeof d.fps) != 0 ||
                   strncmp(d.format, rec->format, sizeof d.format) != 0;
    // Index and device are read by the input's threads; they are written only
    // when they really change (they normally hold these values already).
    if (rec->index != d.index) rec->index = d.index;
    if (memcmp(rec->device, d.device, sizeof rec->device) != 0) memcpy(rec->device, d.device, sizeof rec->device);
    memcpy(rec->size, d.size, sizeof rec->size);
    memcpy(rec->format, d.format, sizeof rec->format);
    memcpy(rec->fps, d.fps, sizeof rec->fps);
    int patched = patch_input_param_conf(
        [&](uint8_t* file) { memcpy(file + IPC_OFF_DEVINFO + slot * sizeof(devInfo), rec, sizeof(devInfo)); });
    if (patched == PATCH_FAILED) return false;
    // A late save still lands: the new format is what the file will hold.
    if (changed) {
        MediaState* ms = media_by_slot(slot);
        if (ms) ms->changeFormats();
    }
    return patched == PATCH_SAVED;
}

uint32_t input_format_block(uint32_t port, uint8_t* buf, uint32_t capacity) {
    uint32_t len = 0;
    if (hdmi_port(port)) {
        if (capacity < 6 || get_info_str_hdmi(kHdmiTimingName[port], buf, &len, nullptr) != 0) len = 0;
    } else if (camera_port(port)) {
        // The camera's modes are read on its device thread: one that does
        // not answer in time lists none.
        OrvxUvcControl* cam = uvc_control_for_device(kDeviceOfPort[port]);
        auto got = std::make_shared<std::vector<uint8_t>>(capacity);
        auto gotLen = std::make_shared<uint32_t>(0);
        const char* dev = kDeviceOfPort[port];
        auto list = [dev, got, gotLen, capacity] {
            if (get_info_str_uvc(dev, got->data(), gotLen.get(), capacity) != 0) *gotLen = 0;
        };
        bool inTime = true;
        if (cam)
            inTime = cam->callOnDevice(list, UVC_CALL_BOUND_MS);
        else
            list();
        if (inTime) {
            len = std::min(*gotLen, capacity);
            memcpy(buf, got->data(), len);
        }
    } else if (port == 4) {
        len = ndi_receive_format_record(buf, capacity);
    }
    return len;
}

// 0x78: data1 0 select, 1 TAKE, 2 query; data2 the UI port.
void input_switch_handle() {
    uint8_t port = st_cmd_from_pc.data2;
    switch (st_cmd_from_pc.data1) {
    case 0:
        select_preview(port);
        break;
    case 1:
        take(port);
        break;
    case 2:
        st_cmd_to_pc = st_cmd_from_pc;
        st_cmd_to_pc.data3 = switch_cmdinfo_no_input_no(takeDev.mainChIndex.load());
        st_cmd_to_pc.data4 = switch_cmdinfo_no_input_no(takeDev.pvwChIndex.load());
        send_reply_command();
        break;
    default:
        SendNack();
    }
}

// Whether an F0/B3 configuration is one the port's input can take: a size
// within the fixed 1920x1080 buffers and a rate of 1..60.
static bool input_config_acceptable(uint32_t port, const StagedInputCfg& cfg) {
    // Disabled changes nothing; the HDMI ports take their live timing.
    if (cfg.enable == 0 || hdmi_port(port)) return true;
    return cfg.width >= 1 && cfg.width <= MAX_INPUT_WIDTH && cfg.height >= 1 && cfg.height <= MAX_INPUT_HEIGHT &&
           cfg.fps >= 1 && cfg.fps <= kMaxInputFps;
}

// F0/B3: data2 the UI port; the block is its 7-byte configuration.
void input_config_block_handle() {
    uint8_t port = st_cmd_from_pc.data2;
    bool saved = true;
    // A port beyond the six staged configurations has nothing to change;
    // staging it would write past them. A short block would stage whatever
    // an earlier block left behind it.
    if (port < kPorts && block_payload_length() >= (int)sizeof(StagedInputCfg)) {
        StagedInputCfg cfg;
        memcpy(&cfg, data_block_from_pc, sizeof cfg);
        if (input_config_acceptable(port, cfg)) {
            st_data_get_from_pc.input[port] = cfg;
            saved = input_config_write_handle(port);
        } else {
            orvx_printf("input config of port %u refused: %ux%u at %u fps\n", (unsigned)port, (unsigned)cfg.width,
                        (unsigned)cfg.height, (unsigned)cfg.fps);
        }
    }
    SendAckOrNack(saved ? 6 : 21);
}

// F1/B3: data2 the UI port.
void input_format_report_handle() {
    uint8_t port = st_cmd_from_pc.data2;
    if (port >= 5) {
        SendNack();
        return;
    }
    static uint8_t block[UVC_MODE_LIST_BYTES + 1];
    uint32_t len = input_format_block(port, block, UVC_MODE_LIST_BYTES);
    if (len == 0) {
        st_cmd_to_pc = st_cmd_from_pc;
        st_cmd_to_pc.data3 = 0;
        st_cmd_to_pc.data4 = 0;
        send_reply_command();
        send_zero_command();
        return;
    }
    SendAckDataBlock(block, (int)len + 1);
}
