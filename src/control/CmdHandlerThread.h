// The thread the command thread hands commands to. The command thread only
// takes frames, answers and hands over; a handler that waits on a disk, a
// device or a peer holds this thread, never the one that answers.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "BoundedWait.h"
#include "CmdFrame.h"
#include "CmdRxRing.h"
#include "CommandAnswerRule.h"

using QtCmdHandler = void (*)();

// One command handed over: the request, its block, its budget, and who
// answered it.
struct CommandJob {
    Command_TypeDef req{};
    uint8_t block[CMD_MAX_BLOCK_PAYLOAD + 1];
    QtCmdHandler handler = nullptr;
    int64_t arrivalUs = 0;  // the budget runs from here
    int64_t budgetMs = 0;
    AnswerClaim claim;
    // The first reply frame the handler sent; written on the handler thread
    // before done is set, read by the command thread after.
    Command_TypeDef reply{};
    bool replied = false;
    std::atomic<bool> done{false};
};

// Starts the handler thread (once; the command loop does it).
void cmd_handler_thread_start();
// Asks it to end and waits at most until d. A handler still held is left
// to end on its own: the process may end under it.
void cmd_handler_thread_stop(const Deadline& d);
// Hands job over. Only when the previous job is done.
void cmd_handler_thread_submit(const std::shared_ptr<CommandJob>& job);

// On a handler's thread: the dispatcher has answered for this command (its
// budget ran out), so the handler must not apply its change now; it backs
// out at its commit point. False everywhere else.
bool command_answered_for();

// The reply builders ask this before a reply of the current request goes
// out. On the handler thread the first reply claims the answer; once the
// dispatcher has answered for the command, the reply is logged and not
// sent (false). Elsewhere always true.
bool reply_may_go_out(const Command_TypeDef& reply, const char* text);
