/*
 * Two threads copy pictures out of shared memory into QImages and give them to the image holder.
 * Each pass takes a picture with deQueue, copies or converts it, then gives it back with release;
 * the order matters because the memory belongs to the writer again after release. The preview uses
 * a pair of semaphores, the ring uses a full flag per slot and a read index. The ring reader also
 * stamps the time of its last picture, from which the preview reader decides whether it may read
 * without a credit.
 */
#include "UiproGetImageShareData.h"

#include <errno.h>
#include <libyuv/convert_argb.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QImage>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "UI_Proc_Pilot.h"
#include "UiprocImageShow.h"
#include "MonotonicClock.h"

namespace {

constexpr int kPreviewWaitMs = 100;     // bounded credit wait; also lets the reader stop
constexpr int kRingPollMs = 20;
constexpr int kFailPauseMs = 20;        // after a failed semaphore step
constexpr int kSemRetryMs = 1000;       // a set that cannot be had
constexpr int kPipPreviewMs = 40;       // unguarded preview reads in PiP mode
constexpr int64_t kPipRingRecentMs = 1000;

// Pins the calling thread to one CPU; a PC may have fewer CPUs, so a
// failure is ignored as the engine does.
void pinSelf(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// A header's picture fits the pixel area (64-bit products: a 32-bit product
// of a hostile header wraps and passes).
bool rgbFits(uint32_t w, uint32_t h) {
    // The cast comes first so that the whole product is 64 bits wide: 65536 by 65536 gives
    // 12884901888 here, but 0 in 32 bits.
    return w && h && (uint64_t)w * h * 3 <= SHARED_FRAME_PIXEL_BYTES;
}
bool nv12Fits(uint32_t w, uint32_t h) {
    // NV12 is a full brightness plane plus a half-size plane of colour pairs, one pair per 2 by 2
    // block, hence the even sides. 1920 by 1080 needs 3110400 bytes.
    return w && h && !(w & 1) && !(h & 1) && (uint64_t)w * h * 3 / 2 <= SHARED_FRAME_PIXEL_BYTES;
}

// Per-second frame count line.
struct RateCounter {
    const char* fmt;
    int64_t start = monotonic_ms();
    int count = 0;
    void frame() {
        ++count;
        int64_t t = monotonic_ms();
        // Tested only when a frame arrives, so after a gap in the stream the printed count covers
        // more than one second.
        if (t - start >= 1000) {
            printf(fmt, count);
            fflush(stdout);
            count = 0;
            start = t;
        }
    }
};

// Never returns null: a segment that cannot be created or attached ends the process, so callers
// use the result unchecked.
shared_data_t* attachFrame(key_t key, int index, const char* name) {
    int id = shmget(key, SHARED_FRAME_SEGMENT_BYTES, IPC_CREAT | 0666);
    if (id < 0) {
        printf("shmget shared_data_t %d failed\r\n", index);
        fflush(stdout);
        exit(1);
    }
    void* p = shmat(id, nullptr, 0);
    if (p == (void*)-1) {
        printf("shmat shared_data_t %d failed\r\n", index);
        fflush(stdout);
        exit(1);
    }
    printf("Memory  %s %d attached at %p\n", name, index, p);
    fflush(stdout);
    return (shared_data_t*)p;
}

}  // namespace

UiproGetImageShareData::UiproGetImageShareData(QObject* parent) : QObject(parent) {}

UiproGetImageShareData::~UiproGetImageShareData() { stop(); }

void UiproGetImageShareData::stop() {
    // The flag must be set before the joins, as both loops and their waits end only on it. It is
    // not reset, so a reader started after stop leaves its loop at once.
    stop_.store(true, std::memory_order_release);
    if (previewThread_.joinable()) previewThread_.join();
    if (ringThread_.joinable()) ringThread_.join();
}

void UiproGetImageShareData::pause(int ms) {
    // Sleeps in steps of 10 ms so that even the 1000 ms retry pause notices a stop quickly.
    for (int waited = 0; waited < ms && !stopping(); waited += 10) usleep(10 * 1000);
}

void UiproGetImageShareData::getShareImageData() {
    printf("getShareImageData=============");
    fflush(stdout);
    // One reader per object: a second start would share the reader's state.
    if (!previewThread_.joinable()) previewThread_ = std::thread([this] { tdGetShareImageData(); });
}

void UiproGetImageShareData::getHDMIShareImageData() {
    if (!ringThread_.joinable()) ringThread_ = std::thread([this] { tdGetHDMIShareImageData(); });
}

int UiproGetImageShareData::mallco_display_shared_mem(char w) {
    if (w == 1) {
        semId_ = semget(PVW_SEM_KEY, 2, IPC_CREAT | 0600);
        // A missing semaphore set is not fatal, unlike a missing segment: semId_ stays negative
        // and the preview loop tries again.
        if (semId_ < 0) {
            printf("semget preview semaphores failed: %s\r\n", strerror(errno));
            fflush(stdout);
        }
        pvw_ = attachFrame(PVW_SHM_KEY, 0, "shared_data_t");
        return 1;
    }
    int id = shmget(PGM_RING_CTRL_KEY, sizeof(shared_manage_t), IPC_CREAT | 0666);
    if (id < 0) {
        printf("shmget shared_manage_t failed\r\n");
        fflush(stdout);
        exit(1);
    }
    void* p = shmat(id, nullptr, 0);
    if (p == (void*)-1) {
        printf("shmat shared_manage_t failed\r\n");
        fflush(stdout);
        exit(1);
    }
    ctrl_ = (shared_manage_t*)p;
    for (int i = 0; i < 3; ++i) slot_[i] = attachFrame(PGM_RING_SLOT_KEY + i, i, "hdmi_shared_data_t");
    return 1;
}

int UiproGetImageShareData::free_display_shared_mem(char w) {
    int ok = 1;
    // Null pointers are skipped and the members are cleared afterwards, so a repeated call
    // detaches nothing twice.
    auto detach = [&](void* p, int index) {
        if (p && shmdt(p) != 0) {
            printf("shmdt shared_data_t %d failed\r\n", index);
            ok = 0;
        }
    };
    if (w == 1) {
        detach(pvw_, 0);
        pvw_ = nullptr;
    } else {
        detach(ctrl_, 0);
        ctrl_ = nullptr;
        for (int i = 0; i < 3; ++i) {
            detach(slot_[i], i);
            slot_[i] = nullptr;
        }
    }
    fflush(stdout);
    return ok;
}

void UiproGetImageShareData::sem_p(int n) {
    // Waits without a bound and registers no undo, unlike the semaphore steps in deQueue and
    // release.
    struct sembuf op = {(unsigned short)n, -1, 0};
    if (semop(semId_, &op, 1) < 0) puts("p error");
}

void UiproGetImageShareData::sem_v(int n) {
    struct sembuf op = {(unsigned short)n, 1, 0};
    if (semop(semId_, &op, 1) < 0) puts("v error");
}

int UiproGetImageShareData::setCpuCore(int mask, unsigned long thread) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Bit i of the mask selects CPU i, for CPUs 0 to 5: mask 20 selects CPUs 2 and 4.
    for (int i = 0; i < 6; ++i)
        if (mask & (1 << i)) CPU_SET(i, &set);
    pthread_setaffinity_np((pthread_t)thread, sizeof(set), &set);
    return 1;
}

long UiproGetImageShareData::gettid() { return syscall(SYS_gettid); }

int UiproGetImageShareData::deQueue(unsigned char** pixels, unsigned int* width, unsigned int* height, char w) {
    if (w == 1) {
        // Take a published picture and, in the same step, make the kernel
        // hold the credit for us: if this process dies before release, the
        // undo gives semaphore 0 its credit back. Release cancels the undo,
        // so it is back at zero after every read.
        struct sembuf ops[3] = {{1, -1, 0}, {0, 1, 0}, {0, -1, SEM_UNDO}};
        struct timespec ts = {0, kPreviewWaitMs * 1000000L};
        // The three steps happen together or not at all, so after a timeout no credit is held and
        // the caller must not call release.
        if (semtimedop(semId_, ops, 3, &ts) < 0) {
            if (errno == EAGAIN || errno == EINTR) return 0;
            puts("p error");
            if (errno == EIDRM || errno == EINVAL) semId_ = -1;  // set removed: get it again
            pause(kFailPauseMs);
            return 0;
        }
        *pixels = pvw_->pixels;
        *width = pvw_->width;
        *height = pvw_->height;
        return 1;
    }
    for (;;) {
        if (stopping()) return 0;
        int r = __atomic_load_n(&ctrl_->readIndex, __ATOMIC_ACQUIRE);
        // The index comes from shared memory; anything outside 0..2 would reach past full and
        // slot_, so slot 0 is taken instead.
        if (r < 0 || r > 2) r = 0;
        // The acquire load keeps the reads of the slot's header and pixels behind the read of its
        // flag.
        if (__atomic_load_n(&ctrl_->full[r], __ATOMIC_ACQUIRE) == 1) {
            // Remembered so that release frees the slot that was really read, whatever readIndex
            // holds by then.
            heldSlot_ = r;
            *pixels = slot_[r]->pixels;
            *width = slot_[r]->width;
            *height = slot_[r]->height;
            return 1;
        }
        usleep(kRingPollMs * 1000);
    }
}

int UiproGetImageShareData::release(unsigned char**, char w) {
    if (w == 1) {
        // Adding 1 with SEM_UNDO returns the credit and also takes 1 off the undo value,
        // cancelling what deQueue registered.
        struct sembuf op = {0, 1, SEM_UNDO};
        if (semop(semId_, &op, 1) < 0) {
            puts("v error");
            pause(kFailPauseMs);
        }
        return 1;
    }
    // Flag first: the writer may refill the slot once the index moved past it.
    __atomic_store_n(&ctrl_->full[heldSlot_], 0, __ATOMIC_RELEASE);
    // The index moves in a circle: 0, 1, 2, then 0 again.
    __atomic_store_n(&ctrl_->readIndex, (heldSlot_ + 1) % 3, __ATOMIC_RELEASE);
    return 1;
}

void UiproGetImageShareData::handOnPreview() {
    // The size is read once into locals, so the check and the copy work with the same numbers even
    // if the header changes meanwhile.
    uint32_t w = pvw_->width, h = pvw_->height;
    if (!rgbFits(w, h)) return;
    QImage img((int)w, (int)h, QImage::Format_RGB888);
    const size_t row = (size_t)w * 3;
    // Copied row by row because QImage pads its lines to a multiple of 4 bytes: 1366 pixels take
    // 4098 bytes, but the line is 4100 long.
    for (uint32_t y = 0; y < h; ++y) memcpy(img.scanLine((int)y), pvw_->pixels + y * row, row);
    UI_Proc_Pilot::withImageShow([&](UiprocImageShow* s) { s->setMainImage(img); });
}

void UiproGetImageShareData::readPreviewUnguarded() { handOnPreview(); }

void UiproGetImageShareData::tdGetShareImageData() {
    printf("%s pid:%d, tid:%lu\r\n", "tdGetShareImageData", getpid(), (unsigned long)pthread_self());
    fflush(stdout);
    pinSelf(2);
    // Attaching happens on the reader thread, before the loop touches pvw_ or semId_.
    mallco_display_shared_mem(1);
    RateCounter rate{"lcd rate = %d\r\n"};
    int64_t lastUnguarded = 0;
    while (!stopping()) {
        if (semId_ < 0) {
            semId_ = semget(PVW_SEM_KEY, 2, IPC_CREAT | 0600);
            if (semId_ < 0) {
                pause(kSemRetryMs);
                continue;
            }
        }
        unsigned char* px;
        unsigned int w, h;
        if (!deQueue(&px, &w, &h, 1)) {
            // No credit within the bound. In PiP mode the engine writes the
            // preview without semaphores while it fills the ring.
            int64_t t = monotonic_ms();
            int64_t ring = lastRingMs_.load(std::memory_order_acquire);
            // A ring time of 0 means no ring picture has come yet. A full wait in deQueue already
            // takes 100 ms, so the 40 ms spacing matters only when it returns early, such as after
            // a signal.
            if (ring && t - ring < kPipRingRecentMs && t - lastUnguarded >= kPipPreviewMs) {
                lastUnguarded = t;
                readPreviewUnguarded();
                rate.frame();
            }
            continue;
        }
        // The picture has to be copied while the credit is held. One that does not fit is dropped
        // inside, yet its credit still goes back below.
        handOnPreview();
        release(&px, 1);
        rate.frame();
    }
}

void UiproGetImageShareData::tdGetHDMIShareImageData() {
    printf("%s pid:%d, tid:%lu\r\n", "tdGetHDMIShareImageData", getpid(), (unsigned long)pthread_self());
    fflush(stdout);
    pinSelf(4);
    mallco_display_shared_mem(0);
    RateCounter rate{"hdmi rate = %d\r\n"};
    while (!stopping()) {
        unsigned char* px;
        unsigned int w, h;
        // For the ring, 0 comes back only when the reader is stopping, and no slot is held then.
        if (!deQueue(&px, &w, &h, 0)) break;
        if (nv12Fits(w, h)) {
            QImage img((int)w, (int)h, QImage::Format_RGB888);
            // libyuv's RAW is R,G,B in memory, QImage's RGB888 order.
            libyuv::NV12ToRAW(px, (int)w, px + (size_t)w * h, (int)w, img.bits(), img.bytesPerLine(), (int)w,
                              (int)h);
            UI_Proc_Pilot::withImageShow([&](UiprocImageShow* s) { s->setSubImage(img); });
        }
        // Outside the size check on purpose: a skipped picture must free its slot too, or the
        // reader would meet the same full slot again on each pass.
        release(&px, 0);
        lastRingMs_.store(monotonic_ms(), std::memory_order_release);
        rate.frame();
    }
}
