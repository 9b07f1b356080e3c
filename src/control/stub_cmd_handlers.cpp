// Placeholders for command handlers of services not built yet. Each logs one
// line and gives the fixed reply its command has (ACK, NACK, a constant
// answer); where the answer carries device state it sends nothing, so the UI
// times out as it would on a lost frame. Delete each one when its service is
// built.
#include "ProcessServices.h"
#include "QtCmdHandlers.h"
#include "QtCmdLink.h"

namespace {
void placeholder(const char* name) {
    orvx_printf("%s cmd 0x%x data1 0x%x (placeholder)\r\n", name, st_cmd_from_pc.command, st_cmd_from_pc.data1);
}
}  // namespace

// Device information and identity.
void reply_identification() {
    placeholder("reply_identification");
    st_cmd_to_pc.data1 = 0x01;
    st_cmd_to_pc.data2 = 0x21;
    st_cmd_to_pc.data3 = 0x00;
    st_cmd_to_pc.data4 = 0x01;
    send_reply_command();
}
void factory_reset_handle() {
    placeholder("factory_reset_handle");
    SendWriteRs232Command();
}
void set_gpio42_handle() {
    placeholder("set_gpio42_handle");
    if (st_cmd_from_pc.data2 == 0) SendWriteRs232Command();
}
void reply_usb_disk_present() { placeholder("reply_usb_disk_present"); }
void reply_battery_level() { placeholder("reply_battery_level"); }
void reply_version() { placeholder("reply_version"); }
void reply_local_netmask() { placeholder("reply_local_netmask"); }
void reply_local_ip() { placeholder("reply_local_ip"); }
void reply_default_route() { placeholder("reply_default_route"); }
void reply_local_mac() {
    placeholder("reply_local_mac");
    if (st_cmd_from_pc.data1 != 0x21 && st_cmd_from_pc.data1 != 0x23) SendNack();
}
void reply_gpio39_state() { placeholder("reply_gpio39_state"); }
void vendor_sn_write_handle() {
    placeholder("vendor_sn_write_handle");
    SendWriteRs232Command();
}
void vendor_sn_read_handle() { placeholder("vendor_sn_read_handle"); }

// Input, output and audio settings.
void change_voice_channel_handle() {
    placeholder("change_voice_channel_handle");
    if (st_cmd_from_pc.data1 < 8) SendWriteRs232Command();
}
void process_c9_handle() { placeholder("process_c9_handle"); }
int change_display_mode_handle() {
    placeholder("change_display_mode_handle");
    return 0;
}

// Recording and playback.
void file_playback_control_handle() { placeholder("file_playback_control_handle"); }
void file_playback_close_handle() { placeholder("file_playback_close_handle"); }
void file_decode_select_handle() { placeholder("file_decode_select_handle"); }

// HDMI output.
void reply_hdmi_out_status() { placeholder("reply_hdmi_out_status"); }

// HDMI timing monitor.
int attach_video_timing_shm() {
    orvx_printf("attach_video_timing_shm (placeholder)\r\n");
    return 0;
}
