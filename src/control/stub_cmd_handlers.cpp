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

// Input, output and audio settings.
void change_voice_channel_handle() {
    placeholder("change_voice_channel_handle");
    if (st_cmd_from_pc.data1 < 8) SendWriteRs232Command();
}
void c9_hdmi_audio_rate_handle() { placeholder("process_c9_handle"); }

