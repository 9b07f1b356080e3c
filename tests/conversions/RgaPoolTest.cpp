// The conversion pool: lazy creation in index order, waiting when all ten
// entries are lent, never lending one entry to two threads; the format
// mapping and the rectangle helper.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "OrvexRga.h"
#include "PictureFixture.h"

using namespace fixture;
using namespace std::chrono_literals;

namespace {

// Holds every blit in the hook until permits are handed out.
struct Latch {
    std::mutex m;
    // One condition variable serves both directions: hook threads wait on it for permits and the
    // test waits on it for arrivals, so both sides wake every waiter.
    std::condition_variable cv;
    // Counts arrivals and never goes down when a blit leaves the hook, so a later arrival always
    // raises it, even after others have gone.
    int inHook = 0;
    int permits = 0;
    void enter() {
        std::unique_lock<std::mutex> l(m);
        inHook++;
        cv.notify_all();
        cv.wait(l, [&] { return permits > 0; });
        // Taken while the mutex is still held, so one permit lets exactly one blit out of the
        // hook.
        permits--;
    }
    // Returns false once the limit passes, so a pool that never lends the entries fails the test
    // instead of hanging it.
    bool waitInHook(int n, std::chrono::milliseconds t = 10s) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, t, [&] { return inHook >= n; });
    }
    int entered() {
        std::lock_guard<std::mutex> l(m);
        return inHook;
    }
    void permit(int n) {
        std::lock_guard<std::mutex> l(m);
        permits += n;
        cv.notify_all();
    }
};
// The hook receives nothing but the pool entry, so the fixture's latch reaches it through this
// global. It has to be set for as long as latchHook can run.
Latch* g_latch = nullptr;
void latchHook(OrvexRga*) { g_latch->enter(); }

// The static source picture is built once and only read afterwards, so all threads can share it.
// Each call owns its destination, 32 * 16 * 3 = 1536 bytes of RGB24.
int smallBlit() {
    static const std::vector<uint8_t> src = makeNv12(64, 32, 64, 32);
    std::vector<uint8_t> dst(32 * 16 * 3);
    return rgaColorSpaceSwitch(src.data(), 64, 32, 64, 32, RGA_FMT_NV12, dst.data(), 32, 16, 32, 16,
                               RGA_FMT_RGB24);
}

// Counts entries that exist, not entries on loan: a slot stays filled after its blit has returned.
int created() {
    int n = 0;
    for (OrvexRga* e : rkRga) n += e != nullptr;
    return n;
}

class RgaPool : public ::testing::Test {
protected:
    void SetUp() override {
        init_rkRga();
        g_latch = &latch;
    }
    // The order matters: held blits need permits before join can return, and the hook, the pool
    // and the latch pointer may go only when no blit is running any more.
    void TearDown() override {
        // Far more permits than a test starts blits, so the joins also finish when an ASSERT left
        // the test early.
        latch.permit(1000);
        for (auto& t : threads) t.join();
        g_rga_blit_hook.store(nullptr);
        deinit_rkRga();
        g_latch = nullptr;
    }
    void startBlits(int n) {
        for (int i = 0; i < n; i++) threads.emplace_back([] { EXPECT_EQ(smallBlit(), 0); });
    }
    Latch latch;
    std::vector<std::thread> threads;
};

TEST_F(RgaPool, EntriesAreCreatedLazilyInIndexOrderAndReused) {
    g_rga_blit_hook.store(latchHook);
    testing::internal::CaptureStdout();
    startBlits(3);
    // With all three blits held in the hook at the same time none can reuse another's entry, which
    // forces three creations.
    ASSERT_TRUE(latch.waitInHook(3));
    EXPECT_EQ(created(), 3);
    for (int i = 0; i < 3; i++) EXPECT_NE(rkRga[i], nullptr) << i;
    for (int i = 3; i < RGA_POOL_SIZE; i++) EXPECT_EQ(rkRga[i], nullptr) << i;
    latch.permit(3);
    for (auto& t : threads) t.join();
    // TearDown joins whatever is still in the vector, and joining a thread a second time would
    // throw.
    threads.clear();
    fflush(stdout);
    std::string log = testing::internal::GetCapturedStdout();
    size_t p0 = log.find("malloc rga modules 0\r\n"), p1 = log.find("malloc rga modules 1\r\n"),
           p2 = log.find("malloc rga modules 2\r\n");
    ASSERT_NE(p0, std::string::npos) << log;
    ASSERT_NE(p1, std::string::npos) << log;
    ASSERT_NE(p2, std::string::npos) << log;
    EXPECT_LT(p0, p1);
    EXPECT_LT(p1, p2);

    // Serial conversions afterwards reuse the first entry.
    g_rga_blit_hook.store(nullptr);
    // Each call gives its entry back before the next one starts, so the count of created entries
    // stays at three.
    for (int i = 0; i < 5; i++) EXPECT_EQ(smallBlit(), 0);
    EXPECT_EQ(created(), 3);
    for (int i = 0; i < 3; i++) EXPECT_EQ(rkRga[i]->busy.load(), 0);
}

TEST_F(RgaPool, TheEleventhConversionWaitsUntilAnEntryIsReturned) {
    g_rga_blit_hook.store(latchHook);
    startBlits(RGA_POOL_SIZE);
    ASSERT_TRUE(latch.waitInHook(RGA_POOL_SIZE));
    EXPECT_EQ(created(), RGA_POOL_SIZE);

    testing::internal::CaptureStdout();
    startBlits(1);
    // That the eleventh blit does not arrive can only be observed over time; the pause gives it
    // the chance to reach the pool and log its failed attempt.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(latch.entered(), RGA_POOL_SIZE) << "the eleventh got an entry while all were lent";
    fflush(stdout);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("get Rga Modules faild\r\n"), std::string::npos) << log;

    latch.permit(1);  // one of the ten finishes and returns its entry
    // Ten arrivals are already counted, so the next one must be the waiting blit. The count of
    // created entries below then shows that it got a returned entry, not a new one.
    EXPECT_TRUE(latch.waitInHook(RGA_POOL_SIZE + 1));
    EXPECT_EQ(created(), RGA_POOL_SIZE);
}

// Many threads converting at once: an entry is never in two hooks at once,
// and every picture comes out right (a shared context would mix scratch).
TEST(RgaPoolStress, NoEntryIsLentToTwoThreads) {
    init_rkRga();
    // Static because the hook lambda captures nothing. They keep their values between runs in one
    // process, hence the reset below.
    static std::atomic<int> users[RGA_POOL_SIZE];
    static std::atomic<int> overlaps{0};
    for (auto& u : users) u.store(0);
    overlaps.store(0);
    g_rga_blit_hook.store([](OrvexRga* e) {
        // Finds the entry's index by its address; an entry that is not in the pool at all is
        // counted as an overlap too.
        int i = 0;
        while (i < RGA_POOL_SIZE && rkRga[i] != e) i++;
        if (i == RGA_POOL_SIZE) {
            overlaps++;
            return;
        }
        // fetch_add returns the count before this thread came in, so anything but 0 means another
        // thread is inside with the same entry.
        if (users[i].fetch_add(1) != 0) overlaps++;
        // Gives other threads a chance to run while this one is still counted as a user, which
        // makes an overlap easier to catch.
        std::this_thread::yield();
        users[i].fetch_sub(1);
    });
    // More threads than entries, so conversions also compete for returned ones.
    constexpr int kThreads = 16, kRounds = 60;
    std::atomic<int> wrong{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([&, t] {
            // Each thread its own size, so a shared scratch buffer would show.
            int w = 64 + 16 * t, h = 48 + 8 * t;
            auto src = makeNv12(w, h, w, h);
            std::vector<uint8_t> dst(size_t(w / 2) * (h / 2) * 3);
            OutSpec out{Out::RGB24, w / 2, h / 2, w / 2, h / 2};
            for (int r = 0; r < kRounds; r++) {
                // Wiped every round, so the correct picture of the round before cannot hide a blit
                // that wrote nothing.
                std::fill(dst.begin(), dst.end(), 0);
                if (rgaColorSpaceSwitch(src.data(), w, h, w, h, RGA_FMT_NV12, dst.data(), w / 2,
                                        h / 2, w / 2, h / 2, RGA_FMT_RGB24) != 0) {
                    wrong++;
                    continue;
                }
                // The samples sit in the middle of their quadrants: for w = 64, h = 48 the output
                // is 32x24 and the points are (8, 6) and (24, 18).
                Rgb c = sampleRgb(dst.data(), out, w / 8, h / 8);  // top left: red
                Rgb g = sampleRgb(dst.data(), out, 3 * w / 8, 3 * h / 8);  // bottom right: grey
                if (c.r < 230 || c.g > 25 || c.b > 25 || std::abs(g.r - 128) > 10) wrong++;
            }
        });
    for (auto& t : ts) t.join();
    g_rga_blit_hook.store(nullptr);
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(created(), RGA_POOL_SIZE);
    for (OrvexRga* e : rkRga) {
        if (e) {
            EXPECT_EQ(e->busy.load(), 0);
        }
    }
    deinit_rkRga();
}

// RGB24, UYVY422 and NONE all give 0x1C00, so the table pins shared codes as well as distinct
// ones.
TEST(RgaPoolHelpers, FfmpegFormatMapping) {
    struct {
        int av;
        int code;
    } rows[] = {
        {AV_PIX_FMT_YUV420P, 0xB00},  {AV_PIX_FMT_YUYV422, 0xB00}, {AV_PIX_FMT_YUVJ420P, 0xB00},
        {AV_PIX_FMT_YUV422P, 0x900},  {AV_PIX_FMT_YUVJ422P, 0x900}, {AV_PIX_FMT_NV12, 0xA00},
        {AV_PIX_FMT_RGB24, 0x1C00},   {AV_PIX_FMT_UYVY422, 0x1C00}, {AV_PIX_FMT_NONE, 0x1C00},
    };
    // Pins the enumerators' numbers, so an FFmpeg build that numbers them differently fails here.
    EXPECT_EQ(int(AV_PIX_FMT_NV12), 23);
    EXPECT_EQ(int(AV_PIX_FMT_YUYV422), 1);
    EXPECT_EQ(int(AV_PIX_FMT_RGB24), 2);
    for (const auto& r : rows)
        EXPECT_EQ(switchAvformatToRgafomat(AVPixelFormat(r.av)), r.code) << r.av;
}

TEST(RgaPoolHelpers, FillRect) {
    // A null rectangle is refused with -22, which is -EINVAL on Linux.
    EXPECT_EQ(fill_rga_rect(nullptr, 0, 0, 1920, 1080, 1920, 1088, RGA_FMT_NV12), -22);
    RgaRect r{};
    EXPECT_EQ(fill_rga_rect(&r, 0, 0, 1920, 1080, 1920, 1088, RGA_FMT_NV12), 0);
    EXPECT_EQ(r.width, 1920);
    EXPECT_EQ(r.height, 1080);
    EXPECT_EQ(r.wstride, 1920);
    EXPECT_EQ(r.hstride, 1088);
    EXPECT_EQ(r.format, RGA_FMT_NV12);
    EXPECT_EQ(r.xoffset, 0);
    EXPECT_EQ(r.yoffset, 0);
}

}  // namespace
