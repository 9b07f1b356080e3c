// Placeholders for the device monitors until they are built. The HDMI status
// thread marks both inputs present, as the real one does.
#include "CsiMipi.h"
#include "Globals.h"
#include "ProcessServices.h"
#include "StartupCalls.h"

void* task_get_hdmi_input_status(void*) {
    orvx_printf("task_get_hdmi_input_status (placeholder)\r\n");
    hdmi_input_status[0] = 1;
    hdmi_input_status[1] = 1;
    hdmi_status_get_finish = 1;
    return nullptr;
}

static void* monitor_placeholder(const char* name) {
    orvx_printf("%s (placeholder)\r\n", name);
    return nullptr;
}
void* task_check_device(void*) { return monitor_placeholder("task_check_device"); }
void* task_comm_with_kernel_1(void*) { return monitor_placeholder("task_comm_with_kernel_1"); }
void* task_comm_with_kernel_2(void*) { return monitor_placeholder("task_comm_with_kernel_2"); }
void* task_check_anolog_voice_value(void*) { return monitor_placeholder("task_check_anolog_voice_value"); }
void init_hdmi_input_format() { orvx_printf("init_hdmi_input_format (placeholder)\r\n"); }
