/*
 * Creates and attaches the shared memory that carries pictures to other processes, and wraps the
 * System V calls behind it. Mode 0 is a three-slot ring steered by indexes and full flags in a
 * control segment; mode 1 is a single segment whose turns are kept by two semaphores.
 * init_displayer attaches the memory before it starts a display thread. A writer then calls
 * enQueue for a pixel address, fills it and calls enQueueEnd to publish the size. In mode 1 the
 * writer also takes semaphore 0 before the pixels and raises semaphore 1 afterwards.
 */
#include "DisplayState.h"
#include "BoundedWait.h"
#include "LogSink.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Globals.h"
#include "MediaState.h"
#include "PraseCmdInfo.h"
#include "ProcessServices.h"

// Same value as the semId set by mode 1 of mallco_display_shared_mem, and -1 until then; the
// preview writer reads this copy.
int pvwSemId = -1;

namespace {
// semctl takes its fourth argument as this union, which the calling program has to define itself.
union semun_arg {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

// Ring bytes live in memory another process reads: publish pixels before the
// header, the header before the full flag, the flag before the index.
void store_u8(uint8_t* p, uint8_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
uint8_t load_u8(const uint8_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void store_i32(int32_t* p, int32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
int32_t load_i32(const int32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }

// Ends the process when the ring cannot be set up. _exit runs no exit handlers, so the log is
// drained first or the reason could be lost.
[[noreturn]] void ring_fatal() {
    log_sink_drain(1000);
    _exit(1);  // worker threads run: no destructors
}
}  // namespace

DisplayState::DisplayState() = default;

int DisplayState::zetasemget(key_t key, int nsems, int flags) {
    int r = semget(key, nsems, flags);
    if (r < 0) log_printf("==zeta semget error: %s. \n", strerror(errno));
    return r;
}

// Only val is filled in, so this suits SETVAL and commands that ignore the argument; IPC_STAT or
// GETALL need one of the pointer members.
int DisplayState::zetasemctl(int id, int num, int cmd, int arg) {
    semun_arg a;
    a.val = arg;
    int r = semctl(id, num, cmd, a);
    if (r < 0) log_printf("==zeta semctl error: %s. \n", strerror(errno));
    return r;
}

int DisplayState::zetashmget(key_t key, size_t size, int flags) {
    int r = shmget(key, size, flags);
    if (r < 0) log_printf("==zeta shmget error: %s. \n", strerror(errno));
    return r;
}

void* DisplayState::zetashmat(int id, const void* addr, int flags) {
    void* p = shmat(id, addr, flags);
    // shmat reports failure as (void*)-1; turning that into null lets users such as enQueue test
    // the pointer plainly.
    if (p == (void*)-1) {
        log_printf("==zeta shmat error: %s. \n", strerror(errno));
        return nullptr;
    }
    return p;
}

int DisplayState::zetashmctl(int id, int cmd, struct shmid_ds* buf) {
    int r = shmctl(id, cmd, buf);
    if (r < 0) log_printf("shmctl error: %s. \n", strerror(errno));
    return r;
}

int DisplayState::zetasemop(int id, struct sembuf* ops, size_t n) {
    int r;
    // A signal can interrupt a blocked semop without changing the semaphore, so the same operation
    // is simply tried again.
    do {
        r = semop(id, ops, n);
    } while (r < 0 && errno == EINTR);
    if (r < 0) log_printf("semop error: %s. \n", strerror(errno));
    return r;
}

int DisplayState::locksem(int id, int num) {
    // Without SEM_UNDO the kernel does not give the count back if this process ends while holding
    // it.
    struct sembuf op = {(unsigned short)num, -1, 0};
    return zetasemop(id, &op, 1);
}

int DisplayState::locksemTimed(int id, int num, uint32_t timeoutMs) {
    struct sembuf op = {(unsigned short)num, -1, 0};
    // Splits milliseconds into seconds and nanoseconds: 1500 becomes 1 s and 500000000 ns. A
    // timeout of 0 makes the call a poll that fails with EAGAIN at once if the count is 0.
    struct timespec ts = {(time_t)(timeoutMs / 1000), (long)(timeoutMs % 1000) * 1000000L};
    int r;
    do {
        r = semtimedop(id, &op, 1, &ts);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return 0;
    if (errno == EAGAIN) return 1;
    log_printf("semop error: %s. \n", strerror(errno));
    return -1;
}

int DisplayState::unlocksem(int id, int num) {
    struct sembuf op = {(unsigned short)num, 1, 0};
    return zetasemop(id, &op, 1);
}

int DisplayState::sem_p(int id) {
    // Unlike locksem, this uses SEM_UNDO, so the kernel reverses the change when the process
    // exits, and it returns -1 on a signal instead of retrying.
    struct sembuf op = {0, -1, SEM_UNDO};
    int r = semop(id, &op, 1);
    if (r < 0) orvx_printf("p error\n");
    return r;
}

int DisplayState::sem_v(int id) {
    struct sembuf op = {0, 1, SEM_UNDO};
    int r = semop(id, &op, 1);
    if (r < 0) orvx_printf("v error\n");
    return r;
}

int DisplayState::mallco_display_shared_mem(int mode) {
    if (mode == 0) {
        // IPC_CREAT without IPC_EXCL also opens a segment left by an earlier run. shmget fails if
        // that one is smaller than the size asked for, which ends the process here.
        int ctrlId = shmget(PGM_RING_CTRL_KEY, sizeof(shared_manage_t), IPC_CREAT | 0666);
        if (ctrlId < 0) {
            log_printf("%s\n", "shmget shared_manage_t failed\r");
            ring_fatal();
        }
        void* ctrl = shmat(ctrlId, nullptr, 0);
        if (ctrl == (void*)-1) {
            log_printf("%s\n", "shmat shared_manage_t failed");
            ring_fatal();
        }
        ringCtrl = static_cast<shared_manage_t*>(ctrl);
        // The segment outlives the process that made it, so old flags and indexes must go. All
        // zero means an empty ring: both indexes at slot 0 and no slot full.
        memset(ringCtrl, 0, sizeof(shared_manage_t));
        log_printf("Memory shared_manage_t attached at %p\n", ctrl);
        for (int i = 0; i < 3; ++i) {
            int id = shmget(PGM_RING_SLOT_KEY + i, SHARED_FRAME_SEGMENT_BYTES, IPC_CREAT | 0666);
            if (id < 0) {
                log_printf("shmget shared_data_t %d failed\r\n", i);
                ring_fatal();
            }
            void* p = shmat(id, nullptr, 0);
            if (p == (void*)-1) {
                log_printf("shmat shared_data_t %d failed\r\n", i);
                ring_fatal();
            }
            ringSlot[i] = static_cast<shared_data_t*>(p);
            log_printf("Memory  shared_data_t %d attached at %p\n", i, p);
        }
    } else if (mode == 1) {
        // Tries to create the set first, and opens the existing one if that fails.
        int id = semget(PVW_SEM_KEY, 2, IPC_CREAT | IPC_EXCL | 0600);
        if (id < 0) id = semget(PVW_SEM_KEY, 2, IPC_CREAT | 0600);
        if (id < 0) log_printf("==zeta semget failed");
        semId = id;
        pvwSemId = id;
        // SETVAL overwrites counts left by an earlier run. With the two unlocks below, semaphore 0
        // ends at 1 + 1 = 2 free credits and semaphore 1 at 0 + 1 = 1, three in circulation.
        zetasemctl(id, 0, SETVAL, 1);
        zetasemctl(id, 1, SETVAL, 0);
        unlocksem(id, 0);
        unlocksem(id, 1);
        pvwShmId = zetashmget(PVW_SHM_KEY, SHARED_FRAME_SEGMENT_BYTES, IPC_CREAT | 0666);
        // A failure here is not fatal, unlike in mode 0: pvwShm stays null and enQueue answers 0
        // for the preview.
        pvwShm = pvwShmId >= 0 ? static_cast<shared_data_t*>(zetashmat(pvwShmId, nullptr, 0)) : nullptr;
    }
    return 1;
}

// No writer may still be using an address from enQueue, since shmdt unmaps it. The pointers are
// cleared even if shmdt fails, so a second call does nothing.
int DisplayState::free_display_shared_mem(int mode) {
    if (mode == 1) {
        if (pvwShm && shmdt(pvwShm) != 0) orvx_printf("shmdt shared_data_t failed\r\n");
        pvwShm = nullptr;
    } else if (mode == 0) {
        if (ringCtrl && shmdt(ringCtrl) != 0) log_printf("%s\n", "shmdt shared_manage_t failed\r");
        ringCtrl = nullptr;
        for (int i = 0; i < 3; ++i) {
            if (ringSlot[i] && shmdt(ringSlot[i]) != 0) orvx_printf("shmdt shared_data_t %d failed\r\n", i);
            ringSlot[i] = nullptr;
        }
    }
    return 0;
}

// Mode 1 ignores timeoutMs and never waits; the preview writer waits on semaphore 0 itself.
int DisplayState::enQueue(int mode, uint8_t** pixels, uint32_t timeoutMs) {
    if (mode == 1) {
        if (!pvwShm) return 0;
        *pixels = pvwShm->pixels;
        return 1;
    }
    if (mode != 0 || !ringCtrl) return 0;
    // The ring is full when the writer has come round to the reader's slot and that slot is still
    // flagged: w = 1, r = 1, full[1] = 1. With r = 0 slot 1 could be written.
    auto slotFree = [&] {
        int32_t w = load_i32(&ringCtrl->writeIndex);
        int32_t r = load_i32(&ringCtrl->readIndex);
        if (w < 0 || w > 2) w = 0;  // a reader may have written nonsense
        return w != r || !load_u8(&ringCtrl->full[w]);
    };
    if (timeoutMs == 0) {
        while (!slotFree()) usleep(2000);
    } else if (!wait_until(Deadline::in_ms_unclipped(timeoutMs), slotFree)) {
        // The reader is behind: drop the two oldest frames and move on.
        int32_t w = load_i32(&ringCtrl->writeIndex);
        if (w < 0 || w > 2) w = 0;
        // With w = 1 this empties slots 2 and 0 and moves the writer to 2. Slot 1, where the
        // reader's index stood, keeps its picture and flag.
        store_u8(&ringCtrl->full[(w + 1) % 3], 0);
        store_u8(&ringCtrl->full[(w + 2) % 3], 0);
        store_i32(&ringCtrl->writeIndex, (w + 1) % 3);
    }
    // Loaded again because the drop above may have moved the index.
    int32_t w = load_i32(&ringCtrl->writeIndex);
    if (w < 0 || w > 2) w = 0;
    *pixels = ringSlot[w]->pixels;
    return 1;
}

void DisplayState::enQueueEnd(int mode, uint32_t w, uint32_t h) {
    if (mode == 1) {
        if (!pvwShm) return;
        pvwShm->width = w;
        pvwShm->height = h;
        // Keeps the pixels and size ahead of later stores; the reader learns of the frame when the
        // caller raises semaphore 1.
        __atomic_thread_fence(__ATOMIC_RELEASE);
        return;
    }
    if (mode != 0 || !ringCtrl) return;
    // Must yield the slot enQueue handed out, so the index may not move between the two calls.
    int32_t i = load_i32(&ringCtrl->writeIndex);
    if (i < 0 || i > 2) i = 0;
    ringSlot[i]->width = w;
    ringSlot[i]->height = h;
    store_u8(&ringCtrl->full[i], 1);
    store_i32(&ringCtrl->writeIndex, (i + 1) % 3);
}

int DisplayState::init_displayer(devInfo* info, int mode) {
    width = info->width;
    height = info->height;
    // A hidden input keeps its size on record but gets no shared memory and no thread, and running
    // stays 0.
    if (input_hidden(info)) return 1;
    // An index outside 1 to 5 falls back to slot 0, so 7 is treated as 0.
    int slot = (info->index >= 1 && info->index <= 5) ? info->index : 0;
    MediaState* ms = media_by_slot(slot);
    if (mode == 0) {
        mallco_display_shared_mem(0);
        pthread_create(&thread, nullptr, display_Main, ms);
    } else if (mode == 1) {
        mallco_display_shared_mem(1);
        // Set before the thread starts, so display_Pvw takes no frames from a queue that
        // display_Main is reading.
        if (cmdInfo.mode == 0 && takeDev.mainChIndex == takeDev.pvwChIndex) takeDev.pgmEqualsPvw = 1;
        pthread_create(&thread, nullptr, display_Pvw, ms);
    }
    running = 1;
    return 1;
}
