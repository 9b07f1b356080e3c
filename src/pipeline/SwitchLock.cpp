#include "SwitchLock.h"

#include <unistd.h>

std::atomic<uint8_t> waitFlag{0};
std::mutex mutexStatus;

void switch_lock_take() {
    for (;;) {
        while (waitFlag.load() == 1) usleep(1000);
        std::lock_guard<std::mutex> l(mutexStatus);
        if (waitFlag.load() == 0) {
            waitFlag.store(1);
            return;
        }
    }
}

void switch_lock_release() {
    std::lock_guard<std::mutex> l(mutexStatus);
    waitFlag.store(0);
}
