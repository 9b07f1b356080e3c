// One process-wide worker thread that runs the network commands of
// UiprocNetwork (interface restart, interim address) in the order they were
// asked for. Callers never wait: a restart with DHCP may take a minute, and
// the caller is the UI thread. A job is a list of commands, each an argument
// vector run without a shell and awaited before the next starts; exit
// statuses are ignored and output goes to the program's own stdout/stderr.
// Jobs never interleave, whichever object queued them.
#pragma once
#include <string>
#include <vector>

#include "uibackend_global.h"

namespace netconf {

using Command = std::vector<std::string>;

UIBACKEND_EXPORT void queueCommands(std::vector<Command> job);

// True once every queued job has ended; false when timeoutMs runs out.
UIBACKEND_EXPORT bool waitCommandsIdle(int timeoutMs);

// A command still running after this long is killed, so one hung tool
// cannot hold every later restart (DHCP in ifup may take a minute).
const int kCommandTimeoutMs = 300 * 1000;

// Runs one command (PATH lookup, no shell) and waits for it; -1 when it
// cannot be started, otherwise its wait status (killed: SIGKILL).
UIBACKEND_EXPORT int runCommand(const Command& argv, int timeoutMs = kCommandTimeoutMs);

}  // namespace netconf
