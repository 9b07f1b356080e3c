/*
 * Polls three audio levels from shared memory on a thread owned by the object and passes them on
 * twice: as a signal and as atomics for the getters. getShareAudioData starts the thread, which
 * attaches the segment itself before its first wait. stop sets the flag, wakes the thread and
 * joins it.
 */
#include "UiproGetAudioShareData.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

UiproGetAudioShareData::UiproGetAudioShareData(QObject* parent) : QObject(parent) {
    for (auto& l : level_) l.store(0);
}

UiproGetAudioShareData::~UiproGetAudioShareData() { stop(); }

void UiproGetAudioShareData::stop() {
    {
        // Setting the flag under the lock keeps the wake-up from falling between the reader's test
        // of stop_ and its sleep.
        std::lock_guard<std::mutex> g(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void* UiproGetAudioShareData::malloc_share_mem() {
    int id = shmget(AUDIO_LEVEL_SHM_KEY, AUDIO_LEVEL_SHM_BYTES, IPC_CREAT | 0666);
    if (id < 0) {
        puts("shmget Audio_bd failed\r");
        fflush(stdout);
        exit(1);
    }
    void* p = shmat(id, nullptr, 0);
    if (p == (void*)-1) {
        puts("shmat Audio_bd failed");
        fflush(stdout);
        exit(1);
    }
    seg_ = (volatile uint32_t*)p;
    // An existing segment keeps its old contents, so stale levels are cleared before the first
    // read.
    for (int i = 0; i < 3; ++i) __atomic_store_n(&seg_[i], 0u, __ATOMIC_RELAXED);
    return p;
}

void UiproGetAudioShareData::free_share_men() {
    if (seg_ && shmdt((const void*)seg_) != 0) puts("shmdt Audio_bd failed\r");
    seg_ = nullptr;
}

// Only the upper end is limited: 95 becomes 80, 42 stays 42. The signal carries the uncapped
// values.
static int capped(int v) { return v < 80 ? v : 80; }
int UiproGetAudioShareData::getMicroPhoneNoise() { return capped(level_[0].load()); }
int UiproGetAudioShareData::getHDMINoise() { return capped(level_[1].load()); }
int UiproGetAudioShareData::getEarPhoneNoise() { return capped(level_[2].load()); }

void UiproGetAudioShareData::getShareAudioData() {
    if (!thread_.joinable()) thread_ = std::thread([this] { tdGetShareAudioData(); });
}

void UiproGetAudioShareData::tdGetShareAudioData() {
    malloc_share_mem();
    for (;;) {
        {
            std::unique_lock<std::mutex> g(lock_);
            // True means stop was asked for; false means 300 ms passed and a read is due.
            if (wake_.wait_for(g, std::chrono::milliseconds(300), [this] { return stop_.load(); })) return;
        }
        int v[3];
        for (int i = 0; i < 3; ++i) {
            v[i] = (int)__atomic_load_n(&seg_[i], __ATOMIC_RELAXED);
            level_[i].store(v[i]);
        }
        emit updateVoise(v[0], v[1], v[2]);
    }
}
