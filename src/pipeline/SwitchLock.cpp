/*
 * Keeps the switching lock as a flag; the mutex is held only while the flag changes, so waiters
 * poll rather than block.
 */
#include "SwitchLock.h"

std::atomic<uint8_t> waitFlag{0};
std::mutex mutexStatus;

bool switch_lock_try_take_now() {
    std::lock_guard<std::mutex> l(mutexStatus);
    if (waitFlag.load() != 0) return false;
    waitFlag.store(1);
    return true;
}

bool switch_lock_take_within(const Deadline& d) { return wait_until(d, switch_lock_try_take_now); }

void switch_lock_release() {
    std::lock_guard<std::mutex> l(mutexStatus);
    waitFlag.store(0);
}
