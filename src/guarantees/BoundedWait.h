// The one way a thread that others wait for (the command thread above all)
// waits: until a deadline on the monotonic clock, never by counting sleeps.
// A wait that ends unmet returns false; the caller answers that as a
// failure instead of hanging.
//
// The command dispatcher opens a CommandBudget for each command: while it is
// open, every Deadline made on that thread ends no later than the command's
// own, so all the waits of one command together fit inside the time the
// user interface waits for its answer.
#pragma once
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "MonotonicClock.h"

class Deadline {
public:
    // ms from now, clipped to the current command's budget on this thread.
    static Deadline in_ms(int64_t ms);
    // ms from now, whatever the budget: for waits that must run their full
    // bound (a worker's own patience), never on the command thread.
    static Deadline in_ms_unclipped(int64_t ms);

    bool passed() const { return monotonic_us() >= atUs_; }
    int64_t left_ms() const { return std::max<int64_t>(0, (atUs_ - monotonic_us()) / 1000); }
    int64_t left_us() const { return std::max<int64_t>(0, atUs_ - monotonic_us()); }
    int64_t at_us() const { return atUs_; }
    Deadline earlier(const Deadline& o) const { return atUs_ <= o.atUs_ ? *this : o; }

private:
    explicit Deadline(int64_t atUs) : atUs_(atUs) {}
    int64_t atUs_;
};

// What the command thread may spend on one command, all waits together.
// Opened by the dispatcher around each handler; nests (the inner one can
// only shorten). ms is measured from fromUs on the monotonic clock: when the
// command's frame arrived, so time it spent queued counts.
class CommandBudget {
public:
    explicit CommandBudget(int64_t ms, int64_t fromUs = monotonic_us());
    ~CommandBudget();
    CommandBudget(const CommandBudget&) = delete;
    CommandBudget& operator=(const CommandBudget&) = delete;
    // The budget's end on this thread, or -1 when none is open.
    static int64_t current_end_us();

private:
    int64_t savedEndUs_;
};

// Waits until done() holds, checking every periodUs, at most until d.
// True when done() held (it is checked once more at the deadline).
template <typename Pred>
bool wait_until(const Deadline& d, Pred done, int periodUs = 1000) {
    for (;;) {
        if (done()) return true;
        int64_t left = d.left_us();
        if (left <= 0) return done();
        usleep((useconds_t)std::min<int64_t>(periodUs, left));
    }
}

// A pause a step needs (a device settling between two calls): ms, cut
// short by the current command's budget, so it never makes an answer late.
inline void pause_within(int64_t ms) {
    wait_until(Deadline::in_ms(ms), [] { return false; }, 10000);
}

// Joins t, at most until d.
// True when the thread ended and was joined; false leaves it joinable.
bool join_within(pthread_t t, const Deadline& d);

// Locks m (any mutex with try_lock), at most until d. True when locked.
// Polled with try_lock: the thread sanitizer does not know a timed lock
// on the monotonic clock (pthread_mutex_clocklock) as a lock.
template <typename Mutex>
bool lock_within(Mutex& m, const Deadline& d) {
    return wait_until(d, [&] { return m.try_lock(); });
}
