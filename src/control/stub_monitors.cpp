// Placeholder for the analogue-input restart until the audio graph and its
// analogue-restart guard are built: the analogue monitor calls it.
#include "DeviceMonitors.h"
#include "ProcessServices.h"

void restart_analog_audio(uint32_t audioType) {
    orvx_printf("restart_analog_audio type %u (placeholder)\r\n", audioType);
}
