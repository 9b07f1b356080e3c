// The command thread: takes frames from the receive ring in arrival order,
// checks them and hands them one at a time to the handler thread through the
// dispatch table. It answers for a handler that overruns its command's
// budget, and while that handler is held answers the rest itself (see
// CommandAnswerRule.h).
#pragma once
#include <atomic>
#include <cstdint>

#include "CmdHandlerThread.h"

// Set by the first command the engine handles; the preview display writes
// frames for the UI only from then on.
extern std::atomic<uint8_t> is_connect_qt;
// Cleared by the first command (or D0/0C).
extern std::atomic<uint8_t> first_cmd_flag;

// Thread body; runs until task_quit is set (main joins it).
void* comm_qt_task_command(void*);
// The command loop; returns when *stop becomes non-zero.
void qt_cmd_command_loop(const std::atomic<uint8_t>* stop);

// Executes st_cmd_from_pc, its budget counted from now.
void process_qt_command();

constexpr int QT_CMD_ANY = -1;
// Replaces the handler of a table row (command, data1 or QT_CMD_ANY) and
// returns the old one (nullptr when there is no such row). A test seam: only
// before the command thread starts.
QtCmdHandler qt_cmd_replace_handler(uint8_t command, int data1, QtCmdHandler fn);
