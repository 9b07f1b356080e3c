// Recording commands of the UI: C2 start, stop and state, F1/45 file name.
#include <unistd.h>

#include <cstring>

#include "Globals.h"
#include "PraseCmdInfo.h"
#include "ProcessServices.h"
#include "QtCmdHandlers.h"
#include "QtCmdLink.h"
#include "RecordState.h"
#include "RtmpState.h"
#include "ShellRelayClient.h"

namespace {

// How long a start waits for the output controller to run: the command
// thread answers every command, so it never waits for good.
constexpr int kStartWaitMs = 10000;
constexpr int kStartPollMs = 100;

// The disk may stall (a frozen file system, a hung stick): a command waits
// for the recorder's disk work at most RECORD_COMMAND_DISK_MS in all, then
// answers as without a disk; the work goes on, or is undone, on the
// recorder's own worker.
using RecClock = RecordState::Clock;

void record_start() {
    RecordState* rec = record_Main;
    // A recording that runs keeps its disk and its split count.
    if (!rec || cmdInfo.recordFlag.load() || rec->recording.load()) return;
    single_file_too_big_flag = 0;
    auto began = RecClock::now();
    if (rec->choose_disk(began + std::chrono::milliseconds(RECORD_COMMAND_DISK_MS)) != 0) return;
    auto diskTime = RecClock::now() - began;
    cmdInfo.recordFlag = 1;
    int waited = 0;
    while (rtmp_Main.streamState.load() != 3) {
        if (waited >= kStartWaitMs) {
            cmdInfo.recordFlag = 0;
            rec->close_record();
            orvx_printf("record start: the output did not run within %d ms\r\n", waited);
            return;
        }
        usleep(kStartPollMs * 1000);
        waited += kStartPollMs;
    }
    // The output controller's time is not the disk's: the open gets what is
    // left of the disk's share.
    auto deadline = RecClock::now() + std::chrono::milliseconds(RECORD_COMMAND_DISK_MS) - diskTime;
    if (!rec->init_record_streamer(deadline)) {
        cmdInfo.recordFlag = 0;
        rec->close_record();
        orvx_printf("init record faild\r\n");
    } else {
        orvx_printf("init record succeed\r\n");
    }
}

void record_stop() {
    RecordState* rec = record_Main;
    if (!rec || !cmdInfo.recordFlag.load()) return;
    single_file_too_big_flag = 0;
    cmdInfo.recordFlag = 0;
    // The worker writes the trailer, logs the stop and remounts the disk.
    rec->stop_recording(RecordStop::Trailer, RecClock::now() + std::chrono::milliseconds(RECORD_COMMAND_DISK_MS),
                        true);
}

}  // namespace

void record_play_control_handle() {
    uint8_t d1 = st_cmd_from_pc.data1, d2 = st_cmd_from_pc.data2;
    if (d1 == 0 && d2 == 1) {
        record_start();
        SendWriteRs232Command();
    } else if (d1 == 0 && d2 == 2) {
        record_stop();
        SendWriteRs232Command();
    } else if (d1 == 1 && d2 == 3) {
        RecordState* rec = record_Main;
        st_cmd_to_pc = st_cmd_from_pc;
        st_cmd_to_pc.data3 = rec ? rec->recording.load() : 0;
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
    size_t n = strnlen(record_file_name_for_qt, sizeof record_file_name_for_qt - 1);
    memcpy(block, record_file_name_for_qt, n);
    SendAckDataBlock(block, n ? (int)n + 1 : 0);
}
