// The command handlers the dispatcher calls. Each runs on the handler thread,
// reads the request from st_cmd_from_pc (and, after an 0xF0 frame, the block
// from data_block_from_pc) and answers through the reply builders of
// QtCmdLink.h.
#pragma once

// command_answered_for(): a handler whose command the dispatcher has
// answered for (its budget ran out) backs out before applying its change.
#include "CmdHandlerThread.h"

// Device information and identity (0x68/01, 06, 10, AD, B0; 0x6A; 0x85, 0x89,
// 0x8D, 0x8E; 0xC1; F0/F1 0x44).
void reply_identification();
void factory_reset_handle();
void set_gpio42_handle();
void reply_usb_disk_present();
void reply_battery_level();
void reply_version();
void reply_local_netmask();
void reply_local_ip();
void reply_default_route();
void reply_local_mac();
void reply_gpio39_state();
void vendor_sn_write_handle();
void vendor_sn_read_handle();

// Input, output and audio settings (0x78, 0xC3, 0xC7, 0xC9, 0x68/AA,
// F0/B3..B5, F1/B3).
void input_switch_handle();
void change_voice_channel_handle();
void analyse_graphic_handle();
void process_c9_handle();
// 0xC9 sub-codes of the HDMI audio rates (data2 1 and others).
void c9_hdmi_audio_rate_handle();
// 1 when the display mode was applied.
int change_display_mode_handle();
void input_config_block_handle();
void rtmp_url_block_handle();
void rtmp_param_block_handle();
void input_format_report_handle();

// UVC camera control (0xC8, F1/B9, F1/BA).
void change_uvc_param_data_handle();
void uvc_param_read_handle();
void get_uvc_current_param();

// Bluetooth (0xC5, F0/B6, F0/B7, F1/B4).
void bt_manage_handle();
void bt_connect_block_handle();
void bt_disconnect_block_handle();
void bt_list_report_handle();

// NDI, recording and playback (0xC2, 0xC6, F0/B8, BB, BC, F1/45, B8, BB).
void record_play_control_handle();
// C2 playback control (data1 2) and close (data1 3): no reply.
void file_playback_control_handle();
void file_playback_close_handle();
void ndi_param_handle();
void ndi_write_info_handle();
void file_decode_select_handle();
void record_file_name_handle();
void ndi_read_info_handle();
void ndi_source_list_handle();

// HDMI output monitor query (D0/07).
void reply_hdmi_out_status();

// Video-timing segment of the HDMI timing monitor; attached by the command
// thread at its start. 0 or -1.
int attach_video_timing_shm();
