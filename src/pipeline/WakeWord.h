// A word a waiting thread sleeps on until another thread changes something
// it waits for. The waiter takes a ticket, re-checks its conditions, then
// sleeps on the ticket; a wake() after the ticket was taken is never missed,
// so a thread that used to poll a flag every few milliseconds now sleeps
// until the flag's setter wakes it. The sleep still has a bound, so a flag
// set by code that does not wake (a test, a stop byte) is seen within it.
#pragma once
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <ctime>

class WakeWord {
public:
    uint32_t ticket() const { return seq_.load(); }

    // Sleeps until wake() after the ticket was taken, or boundMs passes.
    void wait(uint32_t ticket, int boundMs) {
        struct timespec ts;
        ts.tv_sec = boundMs / 1000;
        ts.tv_nsec = (long)(boundMs % 1000) * 1000000L;
        waiters_.fetch_add(1);
        // Returns at once when the word already moved past the ticket.
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&seq_), FUTEX_WAIT_PRIVATE, ticket, &ts, nullptr, 0);
        waiters_.fetch_sub(1);
    }

    // Wakes every waiter; costs no system call while nobody sleeps.
    void wake() {
        seq_.fetch_add(1);
        if (waiters_.load() != 0)
            syscall(SYS_futex, reinterpret_cast<uint32_t*>(&seq_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
    }

private:
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "futex word");
    std::atomic<uint32_t> seq_{0};
    std::atomic<uint32_t> waiters_{0};
};
