// Switching rig: the real display threads, the real queue waits and the
// real encoder feed on six virtual inputs fed with flat grey NV12 frames of
// their own level, and a preview reader that follows the semaphore protocol.
// One rig per test program (the displays are process-wide).
#pragma once
#include <gtest/gtest.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CNDIStream.h"
#include "DisplayState.h"
#include "Globals.h"
#include "MediaState.h"
#include "PipMix.h"
#include "PraseCmdInfo.h"
#include "QtCmdDispatch.h"
#include "RtmpState.h"
#include "SwitchLock.h"
#include "Switching.h"

namespace {
using namespace std::chrono;
constexpr uint32_t kW = 64, kH = 36;

inline uint8_t levelOf(int slot) { return (uint8_t)(40 + 30 * slot); }

// Feeds every input's display queue like a frame router.
struct Producers {
    std::atomic<bool> stop{false};
    std::atomic<bool> autoFeed[6];
    std::thread t;
    void start() {
        for (auto& a : autoFeed) a = true;
        t = std::thread([this] {
            while (!stop) {
                for (int s = 0; s < 6; ++s)
                    if (autoFeed[s]) push(s, levelOf(s));
                usleep(5000);
            }
        });
    }
    static bool push(int slot, uint8_t level) {
        FrameQueue& q = media_by_slot(slot)->videoState->frameQueue;
        char* buf;
        if (q.enQueue(&buf, kW, kH) != 1) return false;
        memset(buf, level, kW * kH);
        memset(buf + kW * kH, 128, kW * kH / 2);
        q.enQueueEnd(&buf);
        return true;
    }
    // After its automatic feed was turned off: waits until the feeder's last
    // frame of the slot has been read by every reader, so what a test pushes
    // next is what the readers see next.
    static bool settle(int slot) {
        usleep(20 * 1000);  // a push in flight when the feed was turned off
        FrameQueue& q = media_by_slot(slot)->videoState->frameQueue;
        auto end = steady_clock::now() + seconds(30);
        while (q.getUserFlag(0) || q.getUserFlag(1) || q.getUserFlag(2)) {
            if (steady_clock::now() > end) return false;
            usleep(1000);
        }
        return true;
    }
    // Queues one frame and waits until its consumer gave it back.
    static bool pushAndWait(int slot, uint8_t level) {
        FrameQueue& q = media_by_slot(slot)->videoState->frameQueue;
        auto end = steady_clock::now() + seconds(30);
        while (!push(slot, level))
            if (steady_clock::now() > end) return false;
        while (q.getUserFlag(0) || q.getUserFlag(1) || q.getUserFlag(2)) {
            if (steady_clock::now() > end) return false;
            usleep(1000);
        }
        return true;
    }
};

// Reads preview frames as the user interface does; keeps the luma-ish red
// value of each frame.
struct PreviewReader {
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::vector<int> reds;
    std::thread t;
    void start() {
        t = std::thread([this] {
            int sem = semget(1234, 2, 0600);
            int shm = shmget(4101, 0x900008, 0666);
            auto* seg = static_cast<uint8_t*>(shmat(shm, nullptr, SHM_RDONLY));
            while (!stop) {
                struct sembuf take = {1, -1, 0};
                struct timespec ts = {0, 50 * 1000000};
                if (semtimedop(sem, &take, 1, &ts) != 0) continue;
                uint32_t w, h;
                memcpy(&w, seg, 4);
                memcpy(&h, seg + 4, 4);
                if (w == kW && h == kH) {
                    std::lock_guard<std::mutex> l(lock);
                    reds.push_back(seg[8]);
                }
                struct sembuf give = {0, 1, 0};
                semop(sem, &give, 1);
            }
            shmdt(seg);
        });
    }
    size_t count() {
        std::lock_guard<std::mutex> l(lock);
        return reds.size();
    }
    int last() {
        std::lock_guard<std::mutex> l(lock);
        return reds.empty() ? -1 : reds.back();
    }
    std::vector<int> since(size_t from) {
        std::lock_guard<std::mutex> l(lock);
        return std::vector<int>(reds.begin() + (long)std::min(from, reds.size()), reds.end());
    }
};

// Red of a flat grey NV12 level (limited range).
inline int redOf(uint8_t level) { return std::max(0, std::min(255, (int)((level - 16) * 1.164 + 0.5))); }
inline bool near(int a, int b) { return std::abs(a - b) <= 3; }

// Generous: under a loaded CI machine pictures and threads may lag by seconds.
inline bool waitUntil(const std::function<bool()>& cond, milliseconds limit = seconds(30)) {
    auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
        if (cond()) return true;
        usleep(2000);
    }
    return cond();
}

struct Engine {
    Producers producers;
    PreviewReader reader;
    // pvwDisplay false: the PVW input has its no-display byte set.
    explicit Engine(bool pvwDisplay = true) {
        for (key_t k : {4101, 5100, 5101, 5102, 5103}) {
            int id = shmget(k, 0, 0);
            if (id >= 0) shmctl(id, IPC_RMID, nullptr);
        }
        cmdInfo.mode = 0;
        for (int s = 0; s < 6; ++s) {
            devInfo* info = &cmdInfo.devInfos[s];
            info->index = (uint8_t)s;
            info->noDisplay = (s == 1 && !pvwDisplay) ? 1 : 0;
            MediaState* ms = new MediaState(nullptr, info, INPUT_DEVICE_NDI);
            AVCodecContext* c = avcodec_alloc_context3(nullptr);
            c->width = kW;
            c->height = kH;
            c->pix_fmt = AV_PIX_FMT_NV12;
            ms->videoState->pCodecCtx = c;
            ms->videoState->videoStreamIndex = 1;
            ms->videoState->frameRate = 30;
            ms->rawInput = 1;
            ms->started = 1;
            MediaState** slots[6] = {&media_0, &media_1, &media_2, &media_3, &media_4, &media_5};
            *slots[s] = ms;
        }
        takeDev.clear();
        takeDev.mainChIndex = 0;
        takeDev.pvwChIndex = 1;
        is_connect_qt = 1;
        play_Main.init_displayer(&cmdInfo.devInfos[0], 0);
        play_Pvw.init_displayer(&cmdInfo.devInfos[1], 1);
        rtmp_Main.init_rtmp(&cmdInfo, media_0);
        producers.start();
        reader.start();
    }
};

inline Engine& engine(bool pvwDisplay = true) {
    static Engine* e = new Engine(pvwDisplay);  // lives for the whole test program
    return *e;
}

// Never two consumers on one display queue: display_Pvw takes no frames
// while the PGM-equals-PVW flag is set.
inline bool one_reader_per_queue() {
    return !play_Pvw.running.load() || play_Main.source.load() != play_Pvw.source.load() ||
           takeDev.pgmEqualsPvw.load() == 1;
}

struct LogCapture {
    LogCapture() { testing::internal::CaptureStdout(); }
    std::string take() { return testing::internal::GetCapturedStdout(); }
};

}  // namespace
