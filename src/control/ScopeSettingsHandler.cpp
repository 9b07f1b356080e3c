// 0xC7: the scope overlay chosen by the user interface (kind, on/off,
// placement), kept in g_st_analyse_graphic for the preview path. Not saved:
// the scopes are off after every start.
#include "DisplayThreads.h"
#include "QtCmdHandlers.h"
#include "QtCmdLink.h"

void analyse_graphic_handle() {
    uint8_t d1 = st_cmd_from_pc.data1;
    if (d1 != 0 && d1 != 1) return;
    if (d1 == 1) {
        // Stored as given: the preview path treats placements above 7 as 0.
        g_st_analyse_graphic[0] = st_cmd_from_pc.data2;
        g_st_analyse_graphic[1] = st_cmd_from_pc.data3;
        g_st_analyse_graphic[2] = st_cmd_from_pc.data4;
    }
    st_cmd_to_pc.data2 = g_st_analyse_graphic[0].load();
    st_cmd_to_pc.data3 = g_st_analyse_graphic[1].load();
    st_cmd_to_pc.data4 = g_st_analyse_graphic[2].load();
    send_reply_command();
}
