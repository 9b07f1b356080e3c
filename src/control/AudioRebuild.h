// The audio graph is rebuilt (kernel modules through the shell, ALSA devices
// opened) on a thread of its own, under the analogue-restart guard: a command
// hands its rebuild over and waits for it with a bound, so a slow module load
// or device open never holds the command thread past its answer.
#pragma once
#include <cstdint>

#include "BoundedWait.h"

// How long a command waits for its rebuild (clipped by its budget); the
// rebuild goes on after that and the answer is the state it will reach.
constexpr int64_t kAudioRebuildWaitMs = 3000;

// Asks for a close and rebuild of the graph for cmdInfo's source as it is
// when the rebuild runs. Requests made while one waits become one rebuild
// (the NDI sender's audio is emptied if any asked, the longest pause is
// kept). Returns the request's ticket.
uint64_t audio_rebuild_post(bool cleanNdiAudio, int pauseMs);

// Waits until the rebuild that took ticket's request has ended, at most
// until d; logs once when it has not (what: the command, for the log).
bool audio_rebuild_wait(uint64_t ticket, const Deadline& d, const char* what);
