// Reads the engine's pictures from shared memory as the user-interface
// library does, from a separate process, and saves the last one.
//
//   shmreader preview OUT.ppm [FRAMES] [TIMEOUT_MS] [SRC_HEIGHT]
//       attaches segment 4101 and semaphore set 1234 (never setting their
//       values), and for each frame: P(sem 1), read header and RGB24 pixels,
//       V(sem 0). Saves the last frame as a binary PPM.
//       With SRC_HEIGHT (the height of the pictures drawn with the numbered
//       pattern of MppClip.h) each line also gives "number K" (-1 unreadable).
//   shmreader ring OUT.pgm [FRAMES] [TIMEOUT_MS]
//       reads the programme ring 5100..5103: when the slot at the read index
//       is full, reads its NV12 picture, clears the flag and advances the
//       read index. Saves the luma plane of the last frame as a PGM.
//   shmreader slowpreview COUNTER FRAMES HOLD_MIN_MS HOLD_MAX_MS
//       takes preview pictures as the user-interface library does (the
//       credit held under the kernel's undo, so a reader that dies gives it
//       back) and holds each for a random time in [HOLD_MIN_MS, HOLD_MAX_MS]
//       before giving it back; prints "took N" once it holds picture N.
//       COUNTER is a file of two int32: the credits held now and a count of
//       changes, raised after a take and before a release, so that a
//       watcher reading the change count around its look at the semaphores
//       never counts a credit twice.
// Prints "frame N WIDTHxHEIGHT" per frame read. Exit 0 when FRAMES frames
// were read (default 1), 2 on time-out, 1 on errors.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "MppClip.h"

namespace {
constexpr size_t kSegment = 0x900008;

void* attach(key_t key, size_t size) {
    int id = shmget(key, size, IPC_CREAT | 0666);
    if (id < 0) {
        perror("shmget");
        return nullptr;
    }
    void* p = shmat(id, nullptr, 0);
    return p == (void*)-1 ? nullptr : p;
}

bool save(const std::string& path, const char* magic, const uint8_t* px, uint32_t w, uint32_t h, int bpp) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    fprintf(f, "%s\n%u %u\n255\n", magic, w, h);
    fwrite(px, 1, (size_t)w * h * bpp, f);
    fclose(f);
    return true;
}

// The number in the pattern's band of an RGB24 picture whose source was
// srcHeight rows high.
int band_number(const uint8_t* rgb, uint32_t w, uint32_t h, int srcHeight) {
    int band = (int)h * mppclip::kBandHeight / srcHeight;
    if (band < 4) return -1;
    int n = 0;
    for (int bit = 0; bit < 8; bit++) {
        int x0 = bit * (int)w / 8 + 3, x1 = (bit + 1) * (int)w / 8 - 3;
        long sum = 0, cnt = 0;
        for (int y = band / 4; y < band * 3 / 4; y++)
            for (int x = x0; x < x1; x++) {
                const uint8_t* p = rgb + ((size_t)y * w + x) * 3;
                sum += (299 * p[0] + 587 * p[1] + 114 * p[2]) / 1000;
                cnt++;
            }
        long avg = cnt ? sum / cnt : 0;
        if (avg > 150) n |= 1 << bit;
        else if (avg > 90) return -1;
    }
    return n;
}

int preview(const std::string& out, int frames, int timeoutMs, int srcHeight) {
    auto* seg = static_cast<uint8_t*>(attach(4101, kSegment));
    int sem = semget(1234, 2, IPC_CREAT | 0600);
    if (!seg || sem < 0) return 1;
    std::vector<uint8_t> last;
    uint32_t lw = 0, lh = 0;
    for (int n = 0; n < frames; ++n) {
        struct sembuf take = {1, -1, 0};
        struct timespec ts = {timeoutMs / 1000, (long)(timeoutMs % 1000) * 1000000L};
        if (semtimedop(sem, &take, 1, &ts) != 0) {
            fprintf(stderr, "time-out waiting for frame %d: %s\n", n, strerror(errno));
            return 2;
        }
        uint32_t w, h;
        memcpy(&w, seg, 4);
        memcpy(&h, seg + 4, 4);
        if (w && h && (size_t)w * h * 3 <= kSegment - 8) {
            last.assign(seg + 8, seg + 8 + (size_t)w * h * 3);
            lw = w;
            lh = h;
        }
        int number = srcHeight > 0 && lw == w && lh == h ? band_number(last.data(), w, h, srcHeight) : -1;
        struct sembuf give = {0, 1, 0};
        semop(sem, &give, 1);
        if (srcHeight > 0)
            printf("frame %d %ux%u number %d\n", n, w, h, number);
        else
            printf("frame %d %ux%u\n", n, w, h);
        fflush(stdout);
    }
    if (lw == 0) return 1;
    return save(out, "P6", last.data(), lw, lh, 3) ? 0 : 1;
}

int slow_preview(const std::string& counterPath, int frames, int holdMinMs, int holdMaxMs) {
    int sem = semget(1234, 2, IPC_CREAT | 0600);
    auto* seg = static_cast<uint8_t*>(attach(4101, kSegment));
    int fd = open(counterPath.c_str(), O_RDWR);
    auto* counter = fd >= 0 ? static_cast<int32_t*>(mmap(nullptr, 8, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0))
                            : static_cast<int32_t*>(MAP_FAILED);
    if (!seg || sem < 0 || counter == MAP_FAILED) return 1;
    srand((unsigned)getpid());
    for (int n = 0; n < frames; ++n) {
        struct sembuf take[3] = {{1, -1, 0}, {0, 1, 0}, {0, -1, SEM_UNDO}};
        struct timespec ts = {30, 0};
        if (semtimedop(sem, take, 3, &ts) != 0) {
            fprintf(stderr, "time-out waiting for frame %d: %s\n", n, strerror(errno));
            return 2;
        }
        __atomic_add_fetch(&counter[0], 1, __ATOMIC_SEQ_CST);
        __atomic_add_fetch(&counter[1], 1, __ATOMIC_SEQ_CST);
        printf("took %d\n", n);
        fflush(stdout);
        int span = holdMaxMs > holdMinMs ? holdMaxMs - holdMinMs : 0;
        usleep((useconds_t)(holdMinMs + (span ? rand() % (span + 1) : 0)) * 1000);
        __atomic_sub_fetch(&counter[0], 1, __ATOMIC_SEQ_CST);
        __atomic_add_fetch(&counter[1], 1, __ATOMIC_SEQ_CST);
        struct sembuf give = {0, 1, SEM_UNDO};
        semop(sem, &give, 1);
    }
    return 0;
}

int ring(const std::string& out, int frames, int timeoutMs) {
    auto* ctrl = static_cast<uint8_t*>(attach(5100, 12));
    uint8_t* slot[3];
    for (int i = 0; i < 3; ++i) slot[i] = static_cast<uint8_t*>(attach(5101 + i, kSegment));
    if (!ctrl || !slot[0] || !slot[1] || !slot[2]) return 1;
    auto* rIndex = reinterpret_cast<int32_t*>(ctrl + 8);
    std::vector<uint8_t> last;
    uint32_t lw = 0, lh = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (int n = 0; n < frames;) {
        int32_t r = __atomic_load_n(rIndex, __ATOMIC_ACQUIRE);
        if (r < 0 || r > 2) r = 0;
        if (!__atomic_load_n(&ctrl[r], __ATOMIC_ACQUIRE)) {
            if (std::chrono::steady_clock::now() > deadline) return 2;
            usleep(1000);
            continue;
        }
        uint32_t w, h;
        memcpy(&w, slot[r], 4);
        memcpy(&h, slot[r] + 4, 4);
        if (w && h && (size_t)w * h <= kSegment - 8) {
            last.assign(slot[r] + 8, slot[r] + 8 + (size_t)w * h);
            lw = w;
            lh = h;
        }
        __atomic_store_n(&ctrl[r], 0, __ATOMIC_RELEASE);
        __atomic_store_n(rIndex, (r + 1) % 3, __ATOMIC_RELEASE);
        printf("frame %d %ux%u\n", n, w, h);
        fflush(stdout);
        ++n;
    }
    if (lw == 0) return 1;
    return save(out, "P5", last.data(), lw, lh, 1) ? 0 : 1;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s preview|ring OUT [FRAMES] [TIMEOUT_MS]\n", argv[0]);
        return 1;
    }
    std::string mode = argv[1];
    int frames = argc > 3 ? atoi(argv[3]) : 1;
    int timeoutMs = argc > 4 ? atoi(argv[4]) : 10000;
    if (mode == "preview") return preview(argv[2], frames, timeoutMs, argc > 5 ? atoi(argv[5]) : 0);
    if (mode == "ring") return ring(argv[2], frames, timeoutMs);
    if (mode == "slowpreview" && argc > 5) return slow_preview(argv[2], frames, atoi(argv[4]), atoi(argv[5]));
    fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 1;
}
