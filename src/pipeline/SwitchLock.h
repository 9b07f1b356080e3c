// The engine's one switching lock: take, preview select, PiP changes, mode
// switch, output changes, NDI output on/off and input re-open never overlap.
// Every take is bounded: the command thread answers a lock it cannot have in
// time as a failure, so a holder that stalls never stalls the user interface.
// Holders do no disk, device, network or child-process call under it.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "BoundedWait.h"

// 1 while a switching operation runs; polled every 1 ms outside the mutex.
extern std::atomic<uint8_t> waitFlag;
// Makes "test waitFlag and set it" one step.
extern std::mutex mutexStatus;

// How long a command waits for the lock (clipped by its budget).
constexpr int64_t kSwitchLockWaitMs = 3000;

// Takes the lock when it is free now.
bool switch_lock_try_take_now();
// Takes the lock unless it stays busy until d. True when taken.
bool switch_lock_take_within(const Deadline& d);
void switch_lock_release();
