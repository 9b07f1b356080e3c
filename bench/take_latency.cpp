// Take latency: from the take call to the first frame of the new programme
// input taken by the encoder feed, median over 100 takes. Runs the real
// display threads, switching and queue waits on six virtual inputs fed with
// small NV12 frames every 5 ms; the encoder feed is a consumer of the
// programme input's encoder queue that answers takes like the real one.
// Uses the device's shared memory keys: run it inside tests/support/nswrap.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "DisplayState.h"
#include "Globals.h"
#include "MediaState.h"
#include "PraseCmdInfo.h"
#include "QtCmdDispatch.h"
#include "RtmpState.h"
#include "Switching.h"

namespace {
using Clock = std::chrono::steady_clock;
constexpr uint32_t kW = 64, kH = 36;

std::atomic<MediaState*> g_feed{nullptr};
std::atomic<int64_t> g_firstFrameNs{0};
std::atomic<bool> g_armed{false};

void* feed_task(void*) {
    while (!task_quit.load()) {
        MediaState* src = g_feed.load();
        char* buf;
        uint32_t w, h;
        int r = src->videoState->rtmpQueue.deQueue(&buf, &w, &h, WAKE_MASK_RTMP);
        if (r == 1) {
            if (g_armed.load() && (uint8_t)buf[0] == src->info->index) {
                g_firstFrameNs = Clock::now().time_since_epoch().count();
                g_armed = false;
            }
            src->videoState->rtmpQueue.release(&buf);
        } else if (r == WAKE_TAKE) {
            g_feed = media_by_slot(takeDev.mainChIndex.load());
            rtmp_Main.takeRequest = 0;
            rtmp_Main.takeDone = 1;
        } else if (r == 2) {
            break;
        }
    }
    return nullptr;
}

void push(FrameQueue& q, uint8_t tag) {
    char* buf;
    if (q.enQueue(&buf, kW, kH) != 1) return;
    memset(buf, tag, kW * kH);
    memset(buf + kW * kH, 128, kW * kH / 2);
    q.enQueueEnd(&buf);
}
}  // namespace

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    MediaState** slots[6] = {&media_0, &media_1, &media_2, &media_3, &media_4, &media_5};
    for (int s = 0; s < 6; ++s) {
        devInfo* info = &cmdInfo.devInfos[s];
        info->index = (uint8_t)s;
        MediaState* ms = new MediaState(nullptr, info, INPUT_DEVICE_NDI);
        AVCodecContext* c = avcodec_alloc_context3(nullptr);
        c->width = kW;
        c->height = kH;
        c->pix_fmt = AV_PIX_FMT_NV12;
        ms->videoState->pCodecCtx = c;
        ms->videoState->videoStreamIndex = 1;
        ms->rawInput = 1;
        ms->started = 1;
        *slots[s] = ms;
    }
    takeDev.mainChIndex = 0;
    takeDev.pvwChIndex = 1;
    is_connect_qt = 0;  // no preview reader here
    play_Main.init_displayer(&cmdInfo.devInfos[0], 0);
    play_Pvw.init_displayer(&cmdInfo.devInfos[1], 1);
    g_feed = media_0;
    pthread_t feed;
    pthread_create(&feed, nullptr, feed_task, nullptr);
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        while (!stop) {
            for (int s = 0; s < 6; ++s) {
                push(media_by_slot(s)->videoState->frameQueue, (uint8_t)s);
                push(media_by_slot(s)->videoState->rtmpQueue, (uint8_t)s);
            }
            usleep(5000);
        }
    });
    usleep(300 * 1000);

    // Silence the engine's own log lines while measuring.
    fflush(stdout);
    int saved = dup(1);
    FILE* devnull = freopen("/dev/null", "w", stdout);
    (void)devnull;
    std::vector<double> ms, callMs;
    for (int i = 0; i < 100; ++i) {
        uint32_t next = (takeDev.mainChIndex.load() + 1) % 4;
        switchTakePvw(next);
        while (takeDev.pvwChIndex.load() != next) usleep(500);
        g_firstFrameNs = 0;
        g_armed = true;
        auto t0 = Clock::now();
        switchTakePgm();
        callMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        while (g_firstFrameNs.load() == 0) usleep(100);
        ms.push_back((g_firstFrameNs.load() - t0.time_since_epoch().count()) / 1e6);
    }
    fflush(stdout);
    dup2(saved, 1);
    stdout = fdopen(1, "w");
    std::sort(ms.begin(), ms.end());
    std::sort(callMs.begin(), callMs.end());
    printf("take to first frame of the new input at the encoder feed, %zu takes: median %.1f ms, "
           "min %.1f ms, max %.1f ms\n",
           ms.size(), ms[ms.size() / 2], ms.front(), ms.back());
    printf("take call (answered to the user interface after it returns, 100 ms settle included): "
           "median %.1f ms\n",
           callMs[callMs.size() / 2]);
    stop = true;
    producer.join();
    fflush(stdout);
    _exit(0);
}
