// The engine's scopes hook: which overlay it draws for the settings the
// user interface stored, that its calls into the library never overlap, and
// that display_Main feeds every frame to the preview while the scopes are on.
#include <gtest/gtest.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "DisplayState.h"
#include "DisplayThreads.h"
#include "Globals.h"
#include "MediaState.h"
#include "PraseCmdInfo.h"
#include "QtCmdDispatch.h"
#include "ScopePicture.h"
#include "ScopesInternal.h"
#include "orvx_statistics.h"

using namespace orvx_scopes;
using namespace std::chrono;

namespace {

void setScopes(uint8_t type, uint8_t on, uint8_t pos) {
    g_st_analyse_graphic[0] = type;
    g_st_analyse_graphic[1] = on;
    g_st_analyse_graphic[2] = pos;
}

// A picture with some of everything: hues across, levels down.
Picture colourful(int w, int h) {
    Picture p(w, h, {0, 0, 0});
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* px = &p.px[((size_t)y * w + x) * 3];
            px[0] = (uint8_t)(x * 255 / w);
            px[1] = (uint8_t)(y * 255 / h);
            px[2] = (uint8_t)((x + y) % 256);
        }
    return p;
}

TEST(ScopesHook, DrawsTheOverlayOfTheStoredTypeAndPlacement) {
    const int w = 800, h = 572;
    using Direct = std::function<void(Picture&, std::vector<uint8_t>&)>;
    auto vector = [](int pos) -> Direct {
        return [pos](Picture& p, std::vector<uint8_t>&) {
            orvx_getBGRImgVectorScopeData(p.data(), p.w, p.h, (_ORVX_STATISTIC_PIC_POS_T)pos);
        };
    };
    struct Row {
        uint8_t type, on, pos;
        Direct same;  // the library call it must equal; empty: nothing drawn
    } rows[] = {
        {4, 1, 9, vector(0)},  // placements above 7 count as 0
        {4, 1, 2, vector(2)},
        {1, 1, 3, [](Picture& p, std::vector<uint8_t>&) { orvx_caclbgrImg2Hist(p.data(), p.w, p.h, (_ORVX_STATISTIC_PIC_POS_T)3); }},
        {2, 1, 1,
         [](Picture& p, std::vector<uint8_t>& y) {
             orvx_getNV12Waveform(y.data(), p.w, p.h, p.data(), (_ORVX_STATISTIC_PIC_POS_T)1);
         }},
        {3, 1, 2, [](Picture& p, std::vector<uint8_t>&) { orvx_getBGRImgWaveform(p.data(), p.w, p.h, (_ORVX_STATISTIC_PIC_POS_T)2); }},
        {0, 1, 0, nullptr},
        {5, 1, 0, nullptr},
        {4, 0, 0, nullptr},  // scopes off
        {4, 1, 7, nullptr},  // a placement that draws nothing
    };
    const Picture original = colourful(w, h);
    std::vector<uint8_t> y(w * h * 3 / 2);
    for (size_t i = 0; i < y.size(); ++i) y[i] = (uint8_t)(i * 7);
    for (const Row& r : rows) {
        setScopes(r.type, r.on, r.pos);
        reset_waveform_state();
        // Twice, so that the waveforms show a rebuilt canvas.
        Picture viaHook = original;
        for (int i = 0; i < 2; ++i) {
            viaHook = original;
            orvx_calstatisticsPro(y.data(), viaHook.data(), w, h);
        }
        Picture want = original;
        if (r.same) {
            reset_waveform_state();
            for (int i = 0; i < 2; ++i) {
                want = original;
                r.same(want, y);
            }
            ASSERT_NE(want.changedBox(original).w, 0) << "fixture draws nothing for type " << (int)r.type;
        }
        EXPECT_TRUE(viaHook.px == want.px) << "type " << (int)r.type << " on " << (int)r.on << " placement "
                                           << (int)r.pos;
    }
    setScopes(0, 0, 0);
}

// Both display threads reach the hook; the library has no lock of its own.
// Without the hook's lock the waveform counter loses counts and, under
// ThreadSanitizer, the shared canvas is a reported race.
TEST(ScopesHook, CallsFromTwoThreadsNeverOverlapInTheLibrary) {
    const int w = 64, h = 36, calls = 300;
    setScopes(2, 1, 0);
    reset_waveform_state();
    auto caller = [&](uint8_t level) {
        Picture p(w, h, {level, level, level});
        std::vector<uint8_t> y(w * h * 3 / 2, level);
        for (int i = 0; i < calls; ++i) orvx_calstatisticsPro(y.data(), p.data(), w, h);
    };
    std::thread a(caller, 60), b(caller, 200);
    a.join();
    b.join();
    EXPECT_EQ(luma_waveform_calls(), 2u * calls);
    setScopes(0, 0, 0);
}

// The PGM display with PGM equal to PVW and no monitor, fed flat NV12 frames
// of distinct levels back to back (each waits only for the display to give
// the previous one back), and a preview reader in the same process.
constexpr uint32_t kW = 64, kH = 36;

struct Display {
    std::atomic<bool> stop{false};
    std::mutex lock;
    std::vector<int> reds;  // byte 0 of pixel (0, 0) of every frame read
    std::thread reader;

    Display() {
        for (key_t k : {4101, 5100, 5101, 5102, 5103}) {
            int id = shmget(k, 0, 0);
            if (id >= 0) shmctl(id, IPC_RMID, nullptr);
        }
        cmdInfo.mode = 0;
        devInfo* info = &cmdInfo.devInfos[0];
        info->index = 0;
        info->noDisplay = 0;
        MediaState* ms = new MediaState(nullptr, info, INPUT_DEVICE_NDI);
        AVCodecContext* c = avcodec_alloc_context3(nullptr);
        c->width = kW;
        c->height = kH;
        c->pix_fmt = AV_PIX_FMT_NV12;
        ms->videoState->pCodecCtx = c;
        ms->videoState->videoStreamIndex = 1;
        ms->rawInput = 1;
        ms->started = 1;
        media_0 = ms;
        takeDev.clear();
        takeDev.mainChIndex = 0;
        takeDev.pvwChIndex = 0;
        is_connect_qt = 1;
        play_Main.init_displayer(info, 0);
        play_Pvw.init_displayer(info, 1);  // PGM equals PVW: takes nothing
        reader = std::thread([this] { read(); });
    }
    void read() {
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
    }
    // Queues one frame and waits (bounded) until the display gave it back.
    static bool pushAndWait(uint8_t level) {
        FrameQueue& q = media_0->videoState->frameQueue;
        auto end = steady_clock::now() + seconds(5);
        char* buf;
        while (q.enQueue(&buf, kW, kH) != 1)
            if (steady_clock::now() > end) return false;
        memset(buf, level, kW * kH);
        memset(buf + kW * kH, 128, kW * kH / 2);
        q.enQueueEnd(&buf);
        while (q.getUserFlag(0) || q.getUserFlag(1) || q.getUserFlag(2)) {
            if (steady_clock::now() > end) return false;
            usleep(200);
        }
        return true;
    }
    bool hasSeen(uint8_t level) {
        std::lock_guard<std::mutex> l(lock);
        return std::any_of(reds.begin(), reds.end(), [&](int r) { return near(r, redOf(level)); });
    }
    // Waits up to limit for the reader to have read a frame of this level.
    bool waitSeen(uint8_t level, milliseconds limit) {
        auto end = steady_clock::now() + limit;
        while (!hasSeen(level)) {
            if (steady_clock::now() > end) return false;
            usleep(1000);
        }
        return true;
    }
    // Red of a flat grey NV12 level (limited range).
    static int redOf(uint8_t level) { return std::max(0, std::min(255, (int)((level - 16) * 1.164 + 0.5))); }
};

TEST(ScopesHook, PgmDisplayFeedsEveryFrameToThePreviewWhileScopesAreOn) {
    static Display* d = new Display();  // its threads run to the end of the program
    const int n = 16;
    // Levels 8 apart give reds 9 apart: each frame is told from the others.
    auto levels = [](int base) {
        std::vector<uint8_t> v;
        for (int i = 0; i < n; ++i) v.push_back((uint8_t)(base + 8 * i));
        return v;
    };

    setScopes(2, 1, 0);  // luma waveform over the middle: pixel (0, 0) stays the frame's
    // The preview segment holds one frame: the next is pushed once the
    // reader has this one, which is still far quicker than one per 20 ms.
    int reached = 0;
    for (uint8_t lv : levels(40)) {
        ASSERT_TRUE(Display::pushAndWait(lv));
        reached += d->waitSeen(lv, seconds(1));
    }
    EXPECT_EQ(reached, n) << "scopes on: every frame reaches the preview";

    setScopes(2, 0, 0);
    std::vector<uint8_t> off = levels(44);
    auto start = steady_clock::now();
    for (uint8_t lv : off) ASSERT_TRUE(Display::pushAndWait(lv));
    auto elapsedMs = duration_cast<milliseconds>(steady_clock::now() - start).count();
    // Without scopes at most one preview write per 20 ms (more than 19 ms
    // apart), however fast the frames come.
    usleep(100 * 1000);  // the last write, if any, reaches the reader
    size_t written = 0;
    for (uint8_t lv : off) written += d->hasSeen(lv);
    EXPECT_LE(written, (size_t)(1 + elapsedMs / 19)) << "in " << elapsedMs << " ms";
    setScopes(0, 0, 0);
}

}  // namespace
