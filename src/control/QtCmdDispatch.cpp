#include "QtCmdDispatch.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "BoundedWait.h"
#include "CmdHandlerThread.h"
#include "CommandAnswerRule.h"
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

// What each command does, for answering it while a handler is held: pure
// state questions are answered at once; questions that read a device or a
// file get their last answer; changes (and reads that need the handler
// thread) are busy; commands without a reply get nothing.
CommandKind kind_of(const Command_TypeDef& r) {
    using K = CommandKind;
    const uint8_t d1 = r.data1, d2 = r.data2;
    switch (r.command) {
        case 0x68:
            switch (d1) {
                case 0x06: case 0xAA: return K::Change;
                case 0x10: return d2 == 0 ? K::Change : K::Silent;
                case 0xAD: case 0xB0: case 0xB5: return K::QueryLast;
                default: return K::Query;  // 68 01, and the NACK of other sub-codes
            }
        case 0x69: case 0xC0: case 0xC4: return K::Silent;
        case 0x6A: return d1 == 1 ? K::QueryLast : K::Query;
        case 0x78: return d1 == 0 || d1 == 1 ? K::Change : K::Query;
        case 0x85: case 0x89: case 0x8D: case 0x8E: case 0xC1: return K::QueryLast;
        case 0xC2:
            if (d1 == 0) return d2 == 1 || d2 == 2 ? K::Change : K::Silent;
            return d1 == 1 && d2 == 3 ? K::Query : K::Silent;
        case 0xC3: case 0xC5: case 0xC8: return K::Change;
        case 0xC6:
            switch (d1) {
                case 0: return d2 <= 1 ? K::Change : K::Silent;
                case 1: case 3: case 7: case 8: return K::Query;
                case 2: case 6: return K::Change;
                default: return K::Silent;
            }
        case 0xC7: return d1 == 0 ? K::Query : d1 == 1 ? K::Change : K::Silent;
        case 0xC9:
            if (d2 != 1 && d2 != 2) return K::Silent;
            return d1 == 0 ? K::Change : d1 == 1 ? K::Query : K::Silent;
        case 0xD0: return d1 == 0x0C ? K::Query : d1 == 0x07 ? K::QueryLast : K::Silent;
        case 0xF0: return d1 == 0xB6 && d2 != 0 && d2 != 2 && d2 != 3 ? K::Silent : K::Change;
        case 0xF1:
            switch (d1) {
                case 0x45: return K::Query;
                case 0x44: case 0xB3: case 0xB4: case 0xB8: case 0xB9: case 0xBA: case 0xBB: return K::Change;
                default: return K::Silent;
            }
        default: return K::Query;  // the NACK of an unknown command
    }
}

// The last answer to each QueryLast request (all five bytes alike), kept
// by the command thread alone.
struct LastAnswer {
    Command_TypeDef req{}, reply{};
    bool used = false;
};
LastAnswer g_lastAnswers[16];
unsigned g_lastAnswerNext = 0;

bool same_request(const Command_TypeDef& a, const Command_TypeDef& b) {
    return a.command == b.command && a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 &&
           a.data4 == b.data4;
}

void keep_last_answer(const Command_TypeDef& req, const Command_TypeDef& reply) {
    for (auto& a : g_lastAnswers)
        if (a.used && same_request(a.req, req)) {
            a.reply = reply;
            return;
        }
    LastAnswer& a = g_lastAnswers[g_lastAnswerNext++ % (sizeof g_lastAnswers / sizeof g_lastAnswers[0])];
    a = LastAnswer{req, reply, true};
}

const LastAnswer* last_answer(const Command_TypeDef& req) {
    for (const auto& a : g_lastAnswers)
        if (a.used && same_request(a.req, req)) return &a;
    return nullptr;
}

// The command thread's view of the handler thread: the command that overran
// its budget and has not returned yet (answered for), or none.
std::shared_ptr<CommandJob> g_held;
// When the dispatcher began taking frames: budgets count from no earlier.
int64_t g_takingSinceUs = 0;

long long ms_since(int64_t us) { return (long long)((monotonic_us() - us) / 1000); }

// A held handler that has returned frees the handler thread.
void let_go_of_held() {
    if (!g_held || !g_held->done.load(std::memory_order_acquire)) return;
    orvx_printf("command 0x%02x/0x%02x ended after %lld ms; it had been answered for\n", g_held->req.command,
                g_held->req.data1, ms_since(g_held->arrivalUs));
    g_held.reset();
}

// Hands the command to the handler thread and waits for it, at most until
// its budget ends; then the dispatcher answers for it.
void hand_over(const Command_TypeDef& req, CommandKind kind, int64_t arrivalUs, int64_t endUs) {
    auto job = std::make_shared<CommandJob>();
    job->req = req;
    if (req.command == 0xF0) memcpy(job->block, data_block_from_pc, sizeof job->block);
    job->handler = lookup(req.command, req.data1);
    job->arrivalUs = endUs - kCommandBudgetMs * 1000;
    job->budgetMs = kCommandBudgetMs;
    cmd_handler_thread_submit(job);
    const Deadline d = Deadline::in_ms_unclipped(std::max<int64_t>(0, (endUs - monotonic_us() + 999) / 1000));
    if (wait_until(d, [&] { return job->done.load(std::memory_order_acquire); })) {
        if (kind == CommandKind::QueryLast && job->replied) keep_last_answer(req, job->reply);
        return;
    }
    g_held = job;
    if (!job->claim.by_dispatcher()) {
        orvx_printf("command 0x%02x/0x%02x still running after %lld ms: answered already\n", req.command, req.data1,
                    ms_since(arrivalUs));
    } else if (nack_at_budget_end(kind)) {
        orvx_printf("command 0x%02x/0x%02x still running after %lld ms: answered as failed\n", req.command,
                    req.data1, ms_since(arrivalUs));
        st_cmd_to_pc = req;
        SendNack();
    } else {
        orvx_printf("command 0x%02x/0x%02x still running after %lld ms: it has no answer; its change is dropped\n",
                    req.command, req.data1, ms_since(arrivalUs));
    }
}

// Runs one command (st_cmd_from_pc) whose budget ends at endUs.
void dispatch(int64_t arrivalUs, int64_t endUs) {
    const Command_TypeDef req = st_cmd_from_pc;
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

    // The block is the next bytes of the ring: only this thread reads the
    // ring, so it takes the block before anything else, also when the
    // command is then refused as busy. Its wait ends with the budget.
    if (req.command == 0xF0) {
        CommandBudget budget(kCommandBudgetMs, endUs - kCommandBudgetMs * 1000);
        if (read_block_from_pc(cmd_rx_ring, req.data3, req.data4, data_block_from_pc, 2000, cmd_block_poll_us) < 0) {
            LogFaultScope fault(kLogBadBlocks);
            SendAckOrNack(21);
            return;
        }
    }
    let_go_of_held();
    const CommandKind kind = kind_of(req);
    switch (intake_for(kind, g_held != nullptr)) {
        case Intake::HandOver:
            hand_over(req, kind, arrivalUs, endUs);
            break;
        case Intake::AnswerHere:
            lookup(req.command, req.data1)();
            break;
        case Intake::AnswerLast:
            if (const LastAnswer* a = last_answer(req)) {
                st_cmd_to_pc = a->reply;
                send_reply_command();
                break;
            }
            // Nothing to answer from: busy.
            [[fallthrough]];
        case Intake::Busy:
            orvx_printf("command 0x%02x/0x%02x answered busy: 0x%02x/0x%02x is still running\n", req.command,
                        req.data1, g_held->req.command, g_held->req.data1);
            SendNack();
            break;
        case Intake::Drop:
            orvx_printf("command 0x%02x/0x%02x not run: 0x%02x/0x%02x is still running\n", req.command, req.data1,
                        g_held->req.command, g_held->req.data1);
            break;
    }
}

void first_command_step() {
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

// Takes characters from the ring until a frame completes (true, with when
// its last byte arrived) or the ring is empty (false).
bool take_frame(int64_t* arrivalUs) {
    uint8_t c;
    while (cmd_rx_ring.get(&c, arrivalUs))
        if (parse_command_char(c) == 0) return true;
    return false;
}

// A good frame is executed; a bad trailer or checksum gets one NACK. All
// the waits of one command share one budget from the moment its frame
// arrived, so its answer leaves within the time the user interface waits
// for it; a command that took long says so in the log.
void frame_intake(int64_t arrivalUs) {
    cmd_frame_parser.clearReady();
    if (!frame_intake_ok(cmd_frame_parser.frame(), &st_cmd_from_pc)) {
        LogFaultScope fault(kLogBadFrames);
        SendNack();
        return;
    }
    const int64_t endUs = command_end_us(arrivalUs, g_takingSinceUs, kCommandBudgetMs);
    dispatch(arrivalUs, endUs);
    first_command_step();
    long long tookMs = ms_since(arrivalUs);
    if (tookMs > kSlowCommandMs)
        orvx_printf("slow command 0x%02x/0x%02x: %lld ms\r\n", st_cmd_from_pc.command, st_cmd_from_pc.data1,
                    tookMs);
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
    const int64_t now = monotonic_us();
    dispatch(now, command_end_us(now, now, kCommandBudgetMs));
    first_command_step();
}

void qt_cmd_command_loop(const std::atomic<uint8_t>* stop) {
    attach_video_timing_shm();
    // Frames that arrive during start-up wait in the ring and run after it.
    while (!main_init_finish.load()) {
        if (stop->load()) return;
        usleep(100 * 1000);
    }
    cmd_handler_thread_start();
    g_takingSinceUs = monotonic_us();
    while (!stop->load()) {
        uint32_t ticket = cmd_rx_ring.ticket();
        int64_t arrivalUs = 0;
        if (take_frame(&arrivalUs)) {
            frame_intake(std::max(arrivalUs, g_takingSinceUs));
            continue;
        }
        let_go_of_held();
        // A datagram wakes the thread at once; the bound sees the stop flag.
        cmd_rx_ring.waitForBytes(ticket, 50);
    }
    cmd_handler_thread_stop(Deadline::in_ms_unclipped(1000));
    g_held.reset();
}

void* comm_qt_task_command(void*) {
    qt_cmd_command_loop(&task_quit);
    return nullptr;
}
