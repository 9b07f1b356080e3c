// Functions that main() and start_media() call, from the parts of the engine
// that own them.
#pragma once
#include <cstdint>
#include <string>

#include "AudioShell.h"  // gpio125_command
#include "OrvexRga.h"  // conversion pool: init_rkRga, deinit_rkRga

class MediaState;

// Process start-up
void start_media();

// Control and device services
void* task_get_hdmi_input_status(void*);
void* task_recv_qt_cmd(void*);
void* comm_qt_task_command(void*);
void* task_check_device(void*);
void* task_comm_with_kernel_1(void*);
void* task_comm_with_kernel_2(void*);
void* task_check_anolog_voice_value(void*);
void* task_obsbot_handle(void*);
void init_hdmi_input_format();
void Send_Hardware_Version(uint8_t type);

// Stream outputs
void* task_check_rtmp_status(void* channelIndex);

// Inputs
void* capture_thread_0(void*);
void* capture_thread_1(void*);
void* capture_thread_2(void*);
void* capture_thread_3(void*);

// NDI receive input
void* black_data_ndi_dec_process(void*);
