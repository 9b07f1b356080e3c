/*
 * Keeps a list of pending calls and runs each one once when its delay has passed. The function
 * pointer is the key, so a function has at most one pending entry. The constructor starts the
 * thread that repeats pollOnce, and lock_ guards the list.
 */
#include "DelayCall.h"

#include <unistd.h>

#include <vector>

#include "Globals.h"
#include "MonotonicClock.h"
#include "ProcessServices.h"

DelayCallState::DelayCallState() {
    threadStarted_ = pthread_create(&thread_, nullptr, delayCall_task, this) == 0;
}

DelayCallState::~DelayCallState() {
    stop_.store(true);
    // Waits for a pass in progress, including the functions it is calling.
    if (threadStarted_) pthread_join(thread_, nullptr);
}

int DelayCallState::AddDelayCallFunc(DelayFunc fn, void* arg, uint32_t delayMs) {
    std::lock_guard<std::mutex> l(lock_);
    int64_t now = monotonic_ms();
    for (auto& e : list_) {
        if (e.func == fn) {
            e.startMs = now;
            e.delayMs = delayMs;
            e.arg = arg;
            return 1;
        }
    }
    list_.push_back(FuncState{now, delayMs, fn, arg});
    return 1;
}

// Returns 0 if nothing is pending. That includes an entry pollOnce has already taken out, whose
// call still runs.
int DelayCallState::RemoveDelayCallFunc(DelayFunc fn) {
    std::lock_guard<std::mutex> l(lock_);
    for (auto it = list_.begin(); it != list_.end(); ++it) {
        if (it->func == fn) {
            list_.erase(it);
            return 1;
        }
    }
    return 0;
}

int DelayCallState::isInDelayCallFunc(DelayFunc fn) {
    std::lock_guard<std::mutex> l(lock_);
    for (auto& e : list_)
        if (e.func == fn) return 1;
    return 0;
}

void DelayCallState::pollOnce() {
    std::vector<FuncState> due;
    {
        std::lock_guard<std::mutex> l(lock_);
        int64_t now = monotonic_ms();
        for (auto it = list_.begin(); it != list_.end();) {
            // A call scheduled at 1000 with a delay of 120 is due from 1120 on and runs at the
            // first pass after that.
            if (now - it->startMs >= (int64_t)it->delayMs) {
                due.push_back(*it);
                it = list_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Called outside the lock: a call may schedule itself or others again.
    for (auto& e : due) e.func(e.arg);
}

void* delayCall_task(void* arg) {
    DelayCallState* s = static_cast<DelayCallState*>(arg);
    name_this_thread("delayCall_task");
    while (!s->stop_.load()) {
        s->pollOnce();
        usleep(50 * 1000);
    }
    return nullptr;
}
