#include "QtCmdDispatch.h"

#include <unistd.h>

#include "BoundedWait.h"
#include "CNDIDecStream.h"
#include "Globals.h"
#include "LogSink.h"
#include "ProcessServices.h"
#include "QtCmdHandlers.h"
#include "QtCmdLink.h"
#include "QtNotify.h"
#include "RtmpPush.h"
#include "RtmpState.h"

std::atomic<uint8_t> is_connect_qt{0};
std::atomic<uint8_t> first_cmd_flag{1};

namespace {
// The user interface waits 6 s for an answer: the command's waits end in
// time to send it.
constexpr int64_t kCommandBudgetMs = 5000;
// Handling longer than this is logged with the command's codes.
constexpr int64_t kSlowCommandMs = 1000;

void no_reply() {}

// 0x68/B5: bit i of data2 is RTMP channel i's status as it is now; data3,
// data4 echoed.
void reply_rtmp_channel_status() {
    st_cmd_to_pc.data2 = rtmp_channel_status_bits();
    send_reply_command();
}

// 0x68/AA: ACK when the display mode was applied, NACK when not.
void display_mode_reply() { SendAckOrNack(change_display_mode_handle() ? 6 : 21); }

// D0/0C: the UI asks for the hardware type.
void hardware_type_query() {
    orvx_printf("HARDWARE_TYPE_HDMI1_SDI\n");
    Send_Hardware_Version(HARDWARE_TYPE_HDMI1_SDI);
    first_cmd_flag = 0;
}

struct DispatchRow {
    uint8_t command;
    int data1;  // QT_CMD_ANY: every sub-code without a row of its own
    QtCmdHandler handler;
};

// One row per command and sub-code. Commands without a row get a NACK; 0xF0
// rows run after their data block has arrived.
DispatchRow kDispatch[] = {
    {0x68, 0x01, reply_identification},
    {0x68, 0x06, factory_reset_handle},
    {0x68, 0x10, set_gpio42_handle},
    {0x68, 0xAA, display_mode_reply},
    {0x68, 0xAD, reply_usb_disk_present},
    {0x68, 0xB0, reply_battery_level},
    {0x68, 0xB5, reply_rtmp_channel_status},
    {0x68, QT_CMD_ANY, SendNack},
    {0x69, QT_CMD_ANY, no_reply},
    {0xC0, QT_CMD_ANY, no_reply},
    {0xC4, QT_CMD_ANY, no_reply},
    {0x6A, QT_CMD_ANY, reply_version},
    {0x78, QT_CMD_ANY, input_switch_handle},
    {0x85, QT_CMD_ANY, reply_local_netmask},
    {0x89, QT_CMD_ANY, reply_local_ip},
    {0x8D, QT_CMD_ANY, reply_default_route},
    {0x8E, QT_CMD_ANY, reply_local_mac},
    {0xC1, QT_CMD_ANY, reply_gpio39_state},
    {0xC2, QT_CMD_ANY, record_play_control_handle},
    {0xC3, QT_CMD_ANY, change_voice_channel_handle},
    {0xC5, QT_CMD_ANY, bt_manage_handle},
    {0xC6, QT_CMD_ANY, ndi_param_handle},
    {0xC7, QT_CMD_ANY, analyse_graphic_handle},
    {0xC8, QT_CMD_ANY, change_uvc_param_data_handle},
    {0xC9, QT_CMD_ANY, process_c9_handle},
    {0xD0, 0x0C, hardware_type_query},
    {0xD0, 0x07, reply_hdmi_out_status},
    {0xD0, QT_CMD_ANY, no_reply},
    {0xF0, 0x44, vendor_sn_write_handle},
    {0xF0, 0xB3, input_config_block_handle},
    {0xF0, 0xB4, rtmp_url_block_handle},
    {0xF0, 0xB5, rtmp_param_block_handle},
    {0xF0, 0xB6, bt_connect_block_handle},
    {0xF0, 0xB7, bt_disconnect_block_handle},
    {0xF0, 0xB8, ndi_write_info_handle},
    {0xF0, 0xBB, set_nid_dec_enable_chnl},
    {0xF0, 0xBC, file_decode_select_handle},
    {0xF0, QT_CMD_ANY, SendNack},
    {0xF1, 0x44, vendor_sn_read_handle},
    {0xF1, 0x45, record_file_name_handle},
    {0xF1, 0xB3, input_format_report_handle},
    {0xF1, 0xB4, bt_list_report_handle},
    {0xF1, 0xB8, ndi_read_info_handle},
    {0xF1, 0xB9, uvc_param_read_handle},
    {0xF1, 0xBA, get_uvc_current_param},
    {0xF1, 0xBB, ndi_source_list_handle},
    {0xF1, QT_CMD_ANY, no_reply},
};

DispatchRow* find_row(uint8_t command, int data1) {
    for (auto& r : kDispatch)
        if (r.command == command && r.data1 == data1) return &r;
    return nullptr;
}

QtCmdHandler lookup(uint8_t command, uint8_t data1) {
    DispatchRow* r = find_row(command, data1);
    if (!r) r = find_row(command, QT_CMD_ANY);
    return r ? r->handler : SendNack;
}

// Takes characters from the ring until a frame completes (true) or the ring
// is empty (false).
bool take_frame() {
    uint8_t c;
    while (ring_buffer_get(&c))
        if (parse_command_char(c) == 0) return true;
    return false;
}

// A good frame is executed; a bad trailer or checksum gets one NACK. All
// the waits of one command share one budget from the moment its frame was
// taken from the ring, so its answer leaves within the time the user
// interface waits for it; a command that took long says so in the log.
void frame_intake() {
    cmd_frame_parser.clearReady();
    int64_t startUs = monotonic_us();
    CommandBudget budget(kCommandBudgetMs);
    if (!frame_intake_ok(cmd_frame_parser.frame(), &st_cmd_from_pc)) {
        LogFaultScope fault(kLogBadFrames);
        SendNack();
        return;
    }
    process_qt_command();
    int64_t tookMs = (monotonic_us() - startUs) / 1000;
    if (tookMs > kSlowCommandMs)
        orvx_printf("slow command 0x%02x/0x%02x: %lld ms\r\n", st_cmd_from_pc.command, st_cmd_from_pc.data1,
                    (long long)tookMs);
}
}  // namespace

QtCmdHandler qt_cmd_replace_handler(uint8_t command, int data1, QtCmdHandler fn) {
    DispatchRow* r = find_row(command, data1);
    if (!r) return nullptr;
    QtCmdHandler old = r->handler;
    r->handler = fn;
    return old;
}

void process_qt_command() {
    const Command_TypeDef& req = st_cmd_from_pc;
    st_cmd_to_pc = req;
    LogFaultScope unknown(find_row(req.command, req.data1) || find_row(req.command, QT_CMD_ANY) ? nullptr
                                                                                               : kLogUnknownCommands);
    // The battery poll comes every few seconds: it would bury the log.
    if (!(req.command == 0x68 && req.data1 == 0xB0)) {
        orvx_printf("-----------------command:0x%x\n", req.command);
        orvx_printf("-----------------data1:0x%x\n", req.data1);
        orvx_printf("-----------------data2:0x%x\n", req.data2);
        orvx_printf("-----------------data3:0x%x\n", req.data3);
        orvx_printf("-----------------data4:0x%x\n", req.data4);
    }

    bool run = true;
    if (req.command == 0xF0 &&
        read_block_from_pc(cmd_rx_ring, req.data3, req.data4, data_block_from_pc, 2000, cmd_block_poll_us) < 0) {
        LogFaultScope fault(kLogBadBlocks);
        SendAckOrNack(21);
        run = false;
    }
    if (run) lookup(req.command, req.data1)();

    if (first_cmd_flag) {
        is_connect_qt = 1;
        orvx_printf("HARDWARE_TYPE_HDMI1_SDI\n");
        Send_Hardware_Version(HARDWARE_TYPE_HDMI1_SDI);
        first_cmd_flag = 0;
    } else if (!is_connect_qt.load()) {
        // The UI opened with D0/0C: it is connected all the same.
        is_connect_qt = 1;
    }
}

void qt_cmd_command_loop(const std::atomic<uint8_t>* stop) {
    attach_video_timing_shm();
    // Frames that arrive during start-up wait in the ring and run after it.
    while (!main_init_finish.load()) {
        if (stop->load()) return;
        usleep(100 * 1000);
    }
    while (!stop->load()) {
        uint32_t ticket = cmd_rx_ring.ticket();
        if (take_frame()) {
            frame_intake();
            continue;
        }
        // A datagram wakes the thread at once; the bound sees the stop flag.
        cmd_rx_ring.waitForBytes(ticket, 50);
    }
}

void* comm_qt_task_command(void*) {
    qt_cmd_command_loop(&task_quit);
    return nullptr;
}
