// Placeholders for the UI command link until it is built. The command
// processor never returns: main() joins it for the life of the process.
#include <unistd.h>

#include "Globals.h"
#include "ProcessServices.h"
#include "StartupCalls.h"

void* task_recv_qt_cmd(void*) {
    orvx_printf("task_recv_qt_cmd (placeholder)\r\n");
    return nullptr;
}

void* comm_qt_task_command(void*) {
    orvx_printf("comm_qt_task_command (placeholder)\r\n");
    for (;;) sleep(1);
    return nullptr;
}

void Send_Hardware_Version(uint8_t type) { orvx_printf("Send_Hardware_Version %u (placeholder)\r\n", type); }
