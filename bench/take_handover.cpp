// Take hand-over inside the engine: from the take call to the first picture
// of the new programme input that the real encoder feed (rtmp_task) hands
// on, with and without a preview reader; median and worst over 100 takes,
// and how many of those first pictures were captured before the take
// began. It times the switching hand-shakes and queue waits alone: no
// camera, no encoder, no command over UDP (take_outside times the whole
// path a user sees, from the UDP TAKE to the picture on the stream).
//
// Six virtual inputs get small NV12 pictures every 5 ms, as the frame
// router gives them: every input's display queue, and the encoder queue of
// the programme input only. The real display threads, switching and queue
// waits run; the feed runs in the raw NV12 NDI mode, which hands each
// queue slot to the NDI sender as it is, so the picture's byte
// count tells which input and which capture it was.
// Uses the device's shared memory keys: run it inside tests/support/nswrap.
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "CNDIStream.h"
#include "DisplayState.h"
#include "Globals.h"
#include "MediaState.h"
#include "PraseCmdInfo.h"
#include "QtCmdDispatch.h"
#include "RtmpState.h"
#include "Switching.h"

namespace {
using Clock = std::chrono::steady_clock;
constexpr uint32_t kW = 32;
constexpr int kSeqs = 2000;  // wraps after 10 s, far longer than a picture waits

int64_t now_ns() { return Clock::now().time_since_epoch().count(); }

// Picture height carries input and capture number: the sender sees only
// its byte count (width x height x 3 / 2).
uint32_t height_for(int slot, int seq) { return 2 * (1 + slot * kSeqs + seq % kSeqs); }
void decode_length(uint32_t bytes, int* slot, int* seq) {
    int k = (int)(bytes / (kW * 3 / 2)) / 2 - 1;
    *slot = k / kSeqs;
    *seq = k % kSeqs;
}

std::atomic<int64_t> g_captureNs[6][kSeqs];
std::atomic<int> g_target{-1};
std::atomic<int64_t> g_firstNs{0};
std::atomic<int> g_firstSeq{0};

bool push(FrameQueue& q, int slot, int seq) {
    char* buf;
    uint32_t h = height_for(slot, seq);
    if (q.enQueue(&buf, kW, h) != 1) return false;
    memset(buf, 40 + 30 * slot, kW * h);
    memset(buf + kW * h, 128, kW * h / 2);
    return q.enQueueEnd(&buf) == 1;
}

// Takes preview frames as the user interface does.
void preview_reader(std::atomic<bool>* stop) {
    int sem = semget(PVW_SEM_KEY, 2, 0600);
    while (!*stop) {
        struct sembuf take = {1, -1, 0};
        struct timespec ts = {0, 50 * 1000000};
        if (semtimedop(sem, &take, 1, &ts) != 0) continue;
        struct sembuf give = {0, 1, 0};
        semop(sem, &give, 1);
    }
}

struct Result {
    std::vector<double> ms;
    int older = 0, missed = 0;
};

Result run_takes(int n) {
    Result r;
    for (int i = 0; i < n; ++i) {
        int next = (takeDev.mainChIndex.load() + 1) % 4;
        switchTakePvw((uint32_t)next);
        g_firstNs = 0;
        int64_t t0 = now_ns();
        g_target = next;
        switchTakePgm();
        auto limit = Clock::now() + std::chrono::seconds(2);
        while (g_firstNs.load() == 0 && Clock::now() < limit) usleep(100);
        g_target = -1;
        if (g_firstNs.load() == 0) {
            ++r.missed;
            continue;
        }
        r.ms.push_back((double)(g_firstNs.load() - t0) / 1e6);
        if (g_captureNs[next][g_firstSeq.load()].load() < t0) ++r.older;
    }
    std::sort(r.ms.begin(), r.ms.end());
    return r;
}

void print(const char* what, const Result& r) {
    if (r.ms.empty()) {
        printf("%s: no picture of the new input in %d takes\n", what, r.missed);
        return;
    }
    printf("%s, %zu takes: median %.1f ms, worst %.1f ms; first picture captured before the take: %d; "
           "none within 2 s: %d\n",
           what, r.ms.size(), r.ms[r.ms.size() / 2], r.ms.back(), r.older, r.missed);
}
}  // namespace

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // A device root of its own: the NDI output registers itself under it.
    char root[] = "/tmp/take_handover.XXXXXX";
    if (!mkdtemp(root)) return 1;
    setenv("DEVICE_ROOT", root, 1);
    MediaState** slots[6] = {&media_0, &media_1, &media_2, &media_3, &media_4, &media_5};
    for (int s = 0; s < 6; ++s) {
        devInfo* info = &cmdInfo.devInfos[s];
        info->index = (uint8_t)s;
        info->noDisplay = 0;
        MediaState* ms = new MediaState(nullptr, info, INPUT_DEVICE_NDI);
        AVCodecContext* c = avcodec_alloc_context3(nullptr);
        c->width = kW;
        c->height = 2;
        c->pix_fmt = AV_PIX_FMT_NV12;
        ms->videoState->pCodecCtx = c;
        ms->videoState->videoStreamIndex = 1;
        ms->videoState->frameRate = 30;
        ms->rawInput = 1;
        ms->started = 1;
        *slots[s] = ms;
    }
    cmdInfo.mode = 0;
    cmdInfo.pushType = 4;
    cmdInfo.ndiType = 2;
    takeDev.mainChIndex = 0;
    takeDev.pvwChIndex = 1;
    is_connect_qt = 0;
    play_Main.init_displayer(&cmdInfo.devInfos[0], 0);
    play_Pvw.init_displayer(&cmdInfo.devInfos[1], 1);

    std::atomic<bool> stop{false};
    std::thread router([&] {
        int seq = 0;
        while (!stop) {
            int pgm = takeDev.mainChIndex.load();
            for (int s = 0; s < 6; ++s) {
                g_captureNs[s][seq % kSeqs] = now_ns();
                push(media_by_slot(s)->videoState->frameQueue, s, seq);
                if (s == pgm) push(media_by_slot(s)->videoState->rtmpQueue, s, seq);
            }
            ++seq;
            usleep(5000);
        }
    });
    // Silence the engine's own log lines while measuring.
    fflush(stdout);
    int saved = dup(1);
    FILE* devnull = freopen("/dev/null", "w", stdout);
    (void)devnull;

    rtmp_Main.init_rtmp(&cmdInfo, media_0);
    // First phase of the raw mode, then the NDI output as the command starts it.
    while (rtmp_Main.streamState.load() != 3) usleep(1000);
    openNDIpush();
    CNDIStream* sender = rtmp_Main.ndiStream.load();
    std::thread watch([&] {
        uint32_t seen = sender ? sender->pushedFrames.load() : 0;
        while (!stop && sender) {
            uint32_t now = sender->pushedFrames.load();
            if (now != seen) {
                seen = now;
                int slot, seq;
                decode_length(sender->lastPushedLength.load(), &slot, &seq);
                if (slot == g_target.load() && g_firstNs.load() == 0) {
                    g_firstSeq = seq;
                    g_firstNs = now_ns();
                }
            }
            usleep(50);
        }
    });
    usleep(300 * 1000);
    Result alone = run_takes(100);
    is_connect_qt = 1;
    std::thread reader(preview_reader, &stop);
    usleep(300 * 1000);
    Result withReader = run_takes(100);

    fflush(stdout);
    dup2(saved, 1);
    stdout = fdopen(1, "w");
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (!sender) printf("the NDI output did not start\n");
    print("take to first picture of the new input at the encoder feed, no preview reader", alone);
    print("take to first picture of the new input at the encoder feed, preview reader", withReader);
    stop = true;
    router.join();
    watch.join();
    reader.join();
    fflush(stdout);
    std::string rm = std::string("rm -rf '") + root + "'";
    _exit(system(rm.c_str()) == 0 ? 0 : 1);
}
