// Delayed-call service: runs a function once, a given number of ms after it
// was scheduled, on its own polling thread (every 50 ms).
#pragma once
#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>

typedef void (*DelayFunc)(void*);

struct FuncState {
    int64_t startMs;  // monotonic ms: when scheduled or last re-armed
    uint32_t delayMs;
    DelayFunc func;
    void* arg;
};

class DelayCallState {
public:
    DelayCallState();
    // Stops and joins the polling thread before the list goes away.
    ~DelayCallState();
    // Schedules fn, or re-arms its pending entry with the new time and arg.
    int AddDelayCallFunc(DelayFunc fn, void* arg, uint32_t delayMs);
    int RemoveDelayCallFunc(DelayFunc fn);
    int isInDelayCallFunc(DelayFunc fn);

    // One pass of the polling loop: runs every due call. Public for tests.
    void pollOnce();

    friend void* delayCall_task(void* arg);

private:
    std::mutex lock_;
    std::list<FuncState> list_;
    pthread_t thread_{};
    bool threadStarted_ = false;
    std::atomic<bool> stop_{false};
};

void* delayCall_task(void* arg);

extern DelayCallState delayCallDev;
