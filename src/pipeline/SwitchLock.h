// The engine's one switching lock: take, preview select, PiP changes, mode
// switch, output changes, NDI output on/off and input re-open never overlap.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

// 1 while a switching operation runs; polled every 1 ms outside the mutex.
extern std::atomic<uint8_t> waitFlag;
// Makes "test waitFlag and set it" one step.
extern std::mutex mutexStatus;

// Waits in 1 ms steps until the lock is free, then takes it.
void switch_lock_take();
void switch_lock_release();
