// Shell commands with a bound. The child runs "/bin/sh -c command" in a
// process group of its own, so at the bound the whole pipeline it started
// (sh, ip, grep ...) is killed with SIGKILL and reaped, and a command that
// never ends holds its caller only until the deadline.
//
// The groups of the children that still run are kept in a fixed table, so
// the SIGINT path can kill them with async-signal-safe calls only and the
// engine leaves nothing behind when it ends.
//
// Only fixed command texts reach it: never outside input.
#pragma once
#include <cstddef>
#include <string>

#include "BoundedWait.h"

struct ShellRun {
    // The wait status as waitpid gives it; -1 when it could not run or ran out.
    int status = -1;
    // True when the deadline came first: the group was killed.
    bool ranOut = false;
};

// Runs command until d. With output, collects at most outputMax bytes of
// its standard output (the rest is read and dropped, so the child never
// blocks on a full pipe). SIGINT stays deliverable to the engine meanwhile.
ShellRun run_shell_within(const char* command, const Deadline& d, std::string* output = nullptr,
                          size_t outputMax = 4096);

// Kills every live child's process group. Async-signal-safe: for the SIGINT
// handler, which calls it once before the process ends; children started
// after it are killed by their starter.
void kill_live_shell_groups();
