// Display records of the PGM (play_Main) and PVW (play_Pvw) displays and
// their shared memory: the preview segment (key 4101, guarded by semaphore
// set 1234) and the programme ring (control 5100, slots 5101..5103).
#pragma once
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/time.h>

#include <atomic>
#include <cstdint>

#include "DisplayShm.h"

struct devInfo;
class MediaState;
class VideoState;
class DisplayDrm;

extern int pvwSemId;

class DisplayState {
public:
    DisplayState();

    // System V wrappers: print the error text on failure.
    int zetasemget(key_t key, int nsems, int flags);
    int zetasemctl(int semId, int semNum, int cmd, int arg);
    int zetashmget(key_t key, size_t size, int flags);
    void* zetashmat(int shmId, const void* addr, int flags);
    int zetashmctl(int shmId, int cmd, struct shmid_ds* buf);
    int zetasemop(int semId, struct sembuf* ops, size_t n);

    int locksem(int semId, int semNum);
    // locksem with a bound: 0 taken, 1 timed out (the reader is not
    // consuming), -1 semaphore error (the caller goes on as with locksem).
    int locksemTimed(int semId, int semNum, uint32_t timeoutMs);
    int unlocksem(int semId, int semNum);
    int sem_p(int semId);
    int sem_v(int semId);

    // Mode 0: programme ring; mode 1: preview objects. Returns 1.
    int mallco_display_shared_mem(int mode);
    // Detaches what the mode attached; never removes anything. Returns 0.
    int free_display_shared_mem(int mode);
    // Starts the PGM (mode 0) or PVW (mode 1) display for an input.
    int init_displayer(devInfo* info, int mode);

    // Writer steps. enQueue: 1 and the pixel address of the segment to
    // write next, 0 when not attached. Mode 0 waits while the ring is full,
    // timeoutMs 1 ms steps (0: no limit), then drops the two oldest frames.
    int enQueue(int mode, uint8_t** pixels, uint32_t timeoutMs);
    void enQueueEnd(int mode, uint32_t width, uint32_t height);

    shared_data_t* pvwShm = nullptr;
    shared_manage_t* ringCtrl = nullptr;
    shared_data_t* ringSlot[3] = {nullptr, nullptr, nullptr};
    int semId = -1;
    int pvwShmId = -1;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t refreshRate = 60;
    pthread_t thread{};
    // 1 once the display thread is started.
    std::atomic<uint8_t> running{0};
    // Switch hand-shake with the switching operations.
    std::atomic<uint8_t> switchRequest{0};
    std::atomic<uint8_t> switchAck{0};
    // PGM display only: the input a PGM switch moves it to (the PVW input at
    // a take, the old programme input when a take is undone).
    std::atomic<uint8_t> switchSlot{0};
    std::atomic<uint32_t> framesToSkip{0};
    int64_t lastPreviewMs = 0;  // monotonic
    // Written by the display thread, read by switching code and tests.
    std::atomic<MediaState*> source{nullptr};
    std::atomic<VideoState*> videoState{nullptr};
    DisplayDrm* drm = nullptr;
};

extern DisplayState play_Main;
extern DisplayState play_Pvw;

// Display thread bodies (argument: the source MediaState).
void* display_Main(void* arg);
void* display_Pvw(void* arg);
