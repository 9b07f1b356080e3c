// The frame readers against the engine's own writer steps (DisplayState) in
// this test's IPC namespace: creation, pictures, header validation, the
// ring's order, PiP mode, and preview credits across reader deaths.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <QImage>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "DisplayState.h"
#include "EngineProcess.h"
#include "UiproGetImageShareData.h"
#include "UiprocImageShow.h"
#include "shm_common.h"

using namespace std::chrono;
using testsupport::EngineProcess;
using testsupport::TempDir;

namespace {

// Bounds here are far above what a busy machine needs: running out of one
// is a fault.
bool waitUntil(const std::function<bool()>& pred, milliseconds limit = seconds(60)) {
    auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(milliseconds(5));
    }
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts.
    return pred();
}

// Records what the readers hand on (called on the reader threads).
struct Sink {
    UiprocImageShow show;
    std::mutex m;
    int mainCount = 0, subCount = 0;
    QImage lastMain, lastSub;
    Sink() {
        // Direct connections fetch the picture inside the signal, on the reader's thread, before
        // that reader can go on to its next one. The mutex guards only the counters and the stored
        // images, which the test thread reads through the locked accessors below.
        QObject::connect(&show, &UiprocImageShow::callRefreshMainImg, &show, [this] {
            QSize s;
            QImage i = show.mainProvider()->requestImage("", &s, QSize());
            std::lock_guard<std::mutex> g(m);
            ++mainCount;
            lastMain = i;
        }, Qt::DirectConnection);
        QObject::connect(&show, &UiprocImageShow::callRefreshSubImg, &show, [this] {
            QSize s;
            QImage i = show.subProvider()->requestImage("", &s, QSize());
            std::lock_guard<std::mutex> g(m);
            ++subCount;
            lastSub = i;
        }, Qt::DirectConnection);
    }
    ~Sink() {
        // Nothing in these tests hands the providers to a QML engine, which would take ownership,
        // so they are deleted here while show still exists.
        delete show.mainProvider();
        delete show.subProvider();
    }
    int mains() { std::lock_guard<std::mutex> g(m); return mainCount; }
    int subs() { std::lock_guard<std::mutex> g(m); return subCount; }
    QImage main() { std::lock_guard<std::mutex> g(m); return lastMain; }
    QImage sub() { std::lock_guard<std::mutex> g(m); return lastSub; }
};

// One preview picture through the engine's writer steps; false when the
// reader did not give a credit back in time.
bool writePreview(DisplayState& d, uint32_t w, uint32_t h, QColor c) {
    uint8_t* px;
    if (d.enQueue(1, &px, 0) != 1) return false;
    // Semaphore 0 counts the credits free for writing, semaphore 1 the pictures ready for reading.
    // Taking from 0, writing pixels and header, then posting 1 keeps the reader off a half-written
    // picture; waiting up to 60 s for a credit is how a reader that keeps one is noticed.
    if (d.locksemTimed(pvwSemId, 0, 60000) != 0) return false;
    // Sizes that do not fit write no pixels, but their header is still published, since rejecting
    // it is the reader's job. The product is taken in 64 bits: 65536 x 65536 would otherwise wrap
    // to 0 and pass.
    if ((uint64_t)w * h * 3 <= SHARED_FRAME_PIXEL_BYTES)
        for (size_t i = 0; i < (size_t)w * h; ++i) {
            px[3 * i] = c.red();
            px[3 * i + 1] = c.green();
            px[3 * i + 2] = c.blue();
        }
    d.enQueueEnd(1, w, h);
    d.unlocksem(pvwSemId, 1);
    return true;
}

// Red in NV12 (BT.601 limited range).
void writeRing(DisplayState& d, uint32_t w, uint32_t h) {
    uint8_t* px;
    // Waits up to 60 s for a free slot, so a reader that never clears its flags fails the test
    // here.
    ASSERT_EQ(d.enQueue(0, &px, 60000), 1);
    if ((uint64_t)w * h * 3 / 2 <= SHARED_FRAME_PIXEL_BYTES) {
        memset(px, 81, (size_t)w * h);
        // The chroma plane follows the w * h luma bytes and holds w * h / 2 bytes of Cb, Cr pairs.
        // For 64 x 36 that is 2304 luma bytes, then 1152 chroma bytes.
        for (size_t i = 0; i < (size_t)w * h / 2; i += 2) {
            px[(size_t)w * h + i] = 90;
            px[(size_t)w * h + i + 1] = 240;
        }
    }
    d.enQueueEnd(0, w, h);
}

// Thresholds rather than exact values, because the conversion from YUV rounds.
bool isRed(QColor c) { return c.red() > 200 && c.green() < 60 && c.blue() < 60; }

class Readers : public ::testing::Test {
protected:
    // Leftovers of an aborted run would change the start values that the tests count on.
    void SetUp() override { removeDisplayIpc(); }
    void TearDown() override { removeDisplayIpc(); }
};

TEST_F(Readers, ReaderFirstThenEnginePicturesFlowAndCreditsStayWhole) {
    Sink sink;
    {
        UiproGetImageShareData reader;
        reader.getShareImageData();
        reader.getHDMIShareImageData();
        ASSERT_TRUE(waitUntil([] { return segInfo(4101).exists && segInfo(5103).exists && semValue(0) == 0; }));
        for (key_t k : {4101, 5101, 5102, 5103}) {
            EXPECT_EQ(segInfo(k).size, SHARED_FRAME_SEGMENT_BYTES) << k;
            EXPECT_EQ(segInfo(k).mode, 0666u) << k;
        }
        EXPECT_EQ(segInfo(5100).size, 12u);
        EXPECT_EQ(semValue(1), 0);

        // The engine starts: its start values release the reader once with
        // a zero header (no picture), then real pictures follow the header.
        DisplayState d;
        d.mallco_display_shared_mem(1);
        ASSERT_TRUE(waitUntil([] { return semValue(1) == 0 && semValue(0) == 3; }))
            << semValue(0) << " " << semValue(1);
        EXPECT_EQ(sink.mains(), 0);
        const QColor colours[] = {Qt::red, Qt::green, Qt::blue};
        for (const QColor& c : colours) ASSERT_TRUE(writePreview(d, 1280, 720, c));
        // An exact count: each of the three pictures must arrive once, none skipped or repeated.
        ASSERT_TRUE(waitUntil([&] { return sink.mains() == 3; })) << sink.mains();
        QImage img = sink.main();
        EXPECT_EQ(img.size(), QSize(1280, 720));
        EXPECT_EQ(img.format(), QImage::Format_RGB888);
        // The last pixel of the last row shows that the whole picture was copied, and blue that it
        // is the newest of the three.
        EXPECT_EQ(img.pixelColor(1279, 719), QColor(Qt::blue));
        EXPECT_EQ(sink.subs(), 0) << "no ring pictures in PVW mode";
        // Stopped before the sum is taken: a credit in the reader's hands is in neither semaphore
        // and would make the total 2.
        reader.stop();
        EXPECT_EQ(semValue(0) + semValue(1), 3) << "every credit the reader took is back";
    }
}

TEST_F(Readers, BadHeadersAreNoPictureAndAreStillReleased) {
    Sink sink;
    DisplayState d;
    d.mallco_display_shared_mem(1);
    d.mallco_display_shared_mem(0);
    UiproGetImageShareData reader;
    reader.getShareImageData();
    reader.getHDMIShareImageData();
    struct Case {
        uint32_t w, h;
        bool picture;
    };
    // 65536 x 65536 wraps to 0 in 32 bits; 1281 wide is odd for NV12.
    const Case preview[] = {{0, 0, false}, {65536, 65536, false}, {2000, 2000, false}, {0, 720, false},
                            {1280, 720, true}};
    int expectMain = 0;
    for (const Case& c : preview) {
        ASSERT_TRUE(writePreview(d, c.w, c.h, Qt::red)) << c.w << "x" << c.h;
        // The bool adds 0 or 1, so the expected count stays 0 through the four bad headers and
        // becomes 1 with the last row.
        expectMain += c.picture;
        // Released: the credit is back once the reader has seen it.
        ASSERT_TRUE(waitUntil([] { return semValue(1) == 0 && semValue(0) >= 1; })) << c.w << "x" << c.h;
        ASSERT_TRUE(waitUntil([&] { return sink.mains() == expectMain; })) << c.w << "x" << c.h;
    }
    EXPECT_EQ(sink.main().size(), QSize(1280, 720));

    // 2000 x 2000 fits the area in NV12 (not in RGB).
    const Case ring[] = {{65536, 65536, false}, {1281, 720, false}, {0, 0, false}, {1280, 721, false},
                         {2000, 2000, true}, {640, 360, true}};
    int expectSub = 0;
    for (const Case& c : ring) {
        writeRing(d, c.w, c.h);
        expectSub += c.picture;
        // A rejected slot must be emptied too. Six headers go through three slots, so slots left
        // full would stop the writer by the fourth.
        ASSERT_TRUE(waitUntil([&] {
            return !__atomic_load_n(&d.ringCtrl->full[0], __ATOMIC_ACQUIRE) &&
                   !__atomic_load_n(&d.ringCtrl->full[1], __ATOMIC_ACQUIRE) &&
                   !__atomic_load_n(&d.ringCtrl->full[2], __ATOMIC_ACQUIRE);
        })) << c.w << "x" << c.h;
        ASSERT_TRUE(waitUntil([&] { return sink.subs() == expectSub; })) << c.w << "x" << c.h;
    }
    QImage sub = sink.sub();
    EXPECT_EQ(sub.size(), QSize(640, 360));
    // Red also checks the chroma order: with Cb and Cr swapped the picture would turn blue.
    EXPECT_TRUE(isRed(sub.pixelColor(320, 180))) << sub.pixelColor(320, 180).name().toStdString();
}

TEST_F(Readers, RingReaderTakesOnlyFullSlotsInOrder) {
    Sink sink;
    DisplayState d;
    d.mallco_display_shared_mem(0);
    shared_manage_t* ctrl = d.ringCtrl;
    // Slot 1 full while the read index is at the empty slot 0: not read.
    d.ringSlot[1]->width = 64;
    d.ringSlot[1]->height = 36;
    // The release store comes after the size, so whoever sees the flag set also sees the header.
    __atomic_store_n(&ctrl->full[1], 1, __ATOMIC_RELEASE);
    UiproGetImageShareData reader;
    reader.getHDMIShareImageData();
    // A fixed sleep, as there is no event to wait for when nothing should happen.
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(sink.subs(), 0);
    EXPECT_EQ(ctrl->full[1], 1);
    EXPECT_EQ(ctrl->readIndex, 0);
    // Slot 0 filled by the writer: 0 then 1 are read, flags cleared, the
    // index moved past both.
    writeRing(d, 64, 36);
    ASSERT_TRUE(waitUntil([&] { return sink.subs() == 2; }));
    // Waited for separately: the count rises inside the hand-over, when the index may not have
    // moved yet.
    ASSERT_TRUE(waitUntil([&] { return __atomic_load_n(&ctrl->readIndex, __ATOMIC_ACQUIRE) == 2; }));
    EXPECT_EQ(ctrl->full[0] + ctrl->full[1] + ctrl->full[2], 0);
    // An index out of range counts as 0.
    __atomic_store_n(&ctrl->readIndex, 7, __ATOMIC_RELEASE);
    // Set after the index, so the full slot is found through the bad value. Taken modulo 3, 7
    // would mean slot 1, which is empty, and no picture would come; counted as 0 it finds this
    // slot and leaves the index at 1.
    __atomic_store_n(&ctrl->full[0], 1, __ATOMIC_RELEASE);
    ASSERT_TRUE(waitUntil([&] { return sink.subs() == 3; }));
    EXPECT_EQ(ctrl->readIndex, 1);
    reader.stop();
}

TEST_F(Readers, InPipModeThePreviewIsReadWithoutCredits) {
    Sink sink;
    DisplayState d;
    d.mallco_display_shared_mem(1);
    d.mallco_display_shared_mem(0);
    // The PiP mixer's way: the preview written without semaphore steps, the
    // ring fed alongside.
    semctl(pvwSemId, 0, SETVAL, 0);
    // With both semaphores at 0, a reader that still waited for a credit would block and never
    // deliver a preview.
    semctl(pvwSemId, 1, SETVAL, 0);
    d.pvwShm->width = 32;
    d.pvwShm->height = 16;
    for (int i = 0; i < 32 * 16; ++i) {
        d.pvwShm->pixels[3 * i] = 0;
        d.pvwShm->pixels[3 * i + 1] = 0;
        d.pvwShm->pixels[3 * i + 2] = 255;
    }
    std::atomic<bool> stop{false};
    std::thread mixer([&] {
        while (!stop) {
            writeRing(d, 64, 36);
            std::this_thread::sleep_for(milliseconds(33));
        }
    });
    UiproGetImageShareData reader;
    reader.getShareImageData();
    reader.getHDMIShareImageData();
    // At least three, not exactly: without credits the same unchanged picture is read again and
    // again.
    EXPECT_TRUE(waitUntil([&] { return sink.mains() >= 3; })) << sink.mains();
    EXPECT_EQ(sink.main().pixelColor(31, 15), QColor(Qt::blue));
    EXPECT_EQ(semValue(0), 0) << "no credit given for an unguarded read";
    // The mixer ends before the reader does. With the reader gone the ring would fill up, and the
    // mixer could sit in enQueue for up to 60 s before seeing the flag.
    stop = true;
    mixer.join();
    reader.stop();
}

TEST_F(Readers, CreditsSurviveReaderDeathsAndLongRuns) {
    DisplayState d;
    d.mallco_display_shared_mem(1);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        uint8_t* px;
        while (!stop) {
            d.enQueue(1, &px, 0);
            // The short timeout lets the loop notice stop and carry on while no probe is running.
            if (d.locksemTimed(pvwSemId, 0, 50) != 0) continue;  // no reader consuming
            memset(px, 0x40, 16 * 16 * 3);
            d.enQueueEnd(1, 16, 16);
            d.unlocksem(pvwSemId, 1);
        }
    });
    TempDir dir;
    // Three deaths against three credits: if each death lost one, none would be left for the run
    // that follows.
    for (int kill = 0; kill < 3; ++kill) {
        EngineProcess probe;
        ASSERT_TRUE(probe.start(READERPROBE_BINARY, dir.path(), {}, {"block"}));
        // Printed from inside the hand-over, so the probe surely holds a credit when it is killed.
        // SIGKILL cannot be caught, so none of its own cleanup runs.
        ASSERT_TRUE(probe.waitFor("holding")) << probe.output();
        probe.signal(SIGKILL);
        probe.wait();
    }
    {
        EngineProcess probe;
        // This probe leaves through _exit inside its last hand-over, so it too ends with a credit
        // in hand, which the final sum must find again.
        ASSERT_TRUE(probe.start(READERPROBE_BINARY, dir.path(), {}, {"count", "40000"}));
        int st = probe.wait(seconds(240));
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st << probe.output().substr(0, 2000);
        std::string out = probe.output();
        EXPECT_NE(out.find("got 40000"), std::string::npos);
        EXPECT_EQ(out.find("p error"), std::string::npos);
        EXPECT_EQ(out.find("v error"), std::string::npos);
    }
    stop = true;
    // Joined before counting, because the writer holds a credit between its lock and unlock steps.
    writer.join();
    EXPECT_EQ(semValue(0) + semValue(1), 3) << semValue(0) << " " << semValue(1);
}

}  // namespace
