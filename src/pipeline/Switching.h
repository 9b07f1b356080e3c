// Switching: preview select, take, PiP source changes, mode switch, output
// changes and NDI output on/off, all under the one switching lock, each
// answered by the worker threads through request and acknowledgement bytes.
#pragma once
#include <atomic>
#include <cstdint>

// Each takes the switching lock with a bound: false (0, or -1 for
// closeNDIpush) when it could not be had in time, and then nothing changed.
bool switchTakePvw(uint32_t slot);
bool switchTakePgm();
bool switchTakePip(uint32_t isMain, uint32_t slot);
// 1 when switched.
int switchMode();
// 1 when the encoders were rebuilt.
int changeRtmpParameter();
// False, with the log line of a refused start, when NDI output cannot start
// now (a sender exists, an output is active, or the encoder does not run):
// callers check it before they change anything for the start.
bool ndi_output_may_open();
int openNDIpush();
// 1 closed, 0 no sender to close, -1 refused (lock busy, sender still in use).
int closeNDIpush();
int ndiPushTypeSwitch(uint32_t ndiType);

// A display switch or an encoder take is asked for and not yet finished
// (capture threads then keep routing frames of inputs that are neither
// programme nor preview).
bool switch_pending();

// Bound on every hand-shake wait: a worker that never answers costs a log
// line and this long, not the switching lock for ever.
extern std::atomic<uint32_t> g_switch_handshake_timeout_ms;
