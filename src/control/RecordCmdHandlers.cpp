// Recording commands of the UI: C2 start, stop and state, F1/45 file name.
#include <algorithm>
#include <cstring>
#include <string>

#include "BoundedWait.h"
#include "Globals.h"
#include "QtCmdHandlers.h"
#include "QtCmdLink.h"
#include "RecordState.h"

namespace {

// The disk may stall (a frozen file system, a hung stick) and the output may
// not run yet: a command waits for the recorder's work at most
// RECORD_COMMAND_DISK_MS (clipped by the command's budget); a wait that ends
// unmet is answered as a failure. The work goes on, or is undone, on the
// recorder's own worker.
void answer(bool ok) {
    if (ok) SendWriteRs232Command();
    else SendNack();
}

}  // namespace

void record_play_control_handle() {
    uint8_t d1 = st_cmd_from_pc.data1, d2 = st_cmd_from_pc.data2;
    RecordState* rec = record_Main;
    if (d1 == 0 && d2 == 1) {
        answer(!rec || rec->command_start(Deadline::in_ms(RECORD_COMMAND_DISK_MS)));
    } else if (d1 == 0 && d2 == 2) {
        answer(!rec || rec->command_stop(Deadline::in_ms(RECORD_COMMAND_DISK_MS)));
    } else if (d1 == 1 && d2 == 3) {
        st_cmd_to_pc = st_cmd_from_pc;
        st_cmd_to_pc.data3 = rec ? rec->state_for_ui() : 0;
        send_reply_command();
    } else if (d1 == 2) {
        file_playback_control_handle();
    } else if (d1 == 3) {
        file_playback_close_handle();
    }
}

void record_file_name_handle() {
    // The name and its sum byte; before any recording no block at all.
    uint8_t block[sizeof record_file_name_for_qt + 1];
    memset(block, 0, sizeof block);
    std::string name = record_file_name();
    size_t n = std::min(name.size(), sizeof record_file_name_for_qt - 1);
    memcpy(block, name.data(), n);
    SendAckDataBlock(block, n ? (int)n + 1 : 0);
}
