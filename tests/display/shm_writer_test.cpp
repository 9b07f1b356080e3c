// The writer side of the display shared memory against a reader in another
// process: semaphore protocol of the preview, ring order and the ring's
// recovery when the reader falls behind.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstring>
#include <string>
#include <thread>

#include "DisplayState.h"
#include "EngineProcess.h"
#include "shm_common.h"

using testsupport::EngineProcess;
using testsupport::TempDir;

namespace {

class ShmWriter : public ::testing::Test {
protected:
    void SetUp() override { removeDisplayIpc(); }
    void TearDown() override { removeDisplayIpc(); }
};

uint8_t pattern(int frame, size_t i) { return (uint8_t)(frame * 31 + i * 7); }

TEST_F(ShmWriter, PreviewSemaphoresAreSetAtEveryStartAndGateTheWriter) {
    // A set left by an earlier run with other values.
    int old = semget(1234, 2, IPC_CREAT | 0600);
    ASSERT_GE(old, 0);
    semctl(old, 0, SETVAL, 7);
    semctl(old, 1, SETVAL, 0);
    DisplayState d;
    d.mallco_display_shared_mem(1);
    EXPECT_EQ(semValue(0), 2);
    EXPECT_EQ(semValue(1), 1);
    EXPECT_EQ(pvwSemId, d.semId);
    // No reader: two credits, two frames, then the writer would wait.
    for (int f = 0; f < 2; ++f) {
        uint8_t* px;
        ASSERT_EQ(d.enQueue(1, &px, 0), 1);
        ASSERT_EQ(d.locksem(pvwSemId, 0), 0);
        d.enQueueEnd(1, 4, 2);
        d.unlocksem(pvwSemId, 1);
    }
    EXPECT_EQ(semValue(0), 0);
    EXPECT_EQ(semValue(1), 3);
    d.free_display_shared_mem(1);
    EXPECT_EQ(d.pvwShm, nullptr);
    EXPECT_TRUE(segInfo(4101).exists) << "the engine never removes its objects";
}

TEST_F(ShmWriter, PreviewFramesReachAReaderProcessWhole) {
    DisplayState d;
    d.mallco_display_shared_mem(1);
    TempDir dir;
    EngineProcess reader;
    // The first frame the reader sees is the stale one the start publishes.
    ASSERT_TRUE(reader.start(SHMREADER_BINARY, dir.path(), {}, {"preview", dir.file("out.ppm"), "4", "10000"}));
    const uint32_t w = 64, h = 36;
    for (int f = 1; f <= 3; ++f) {
        ASSERT_TRUE(reader.waitFor("frame " + std::to_string(f - 1) + " ")) << reader.output();
        uint8_t* px;
        ASSERT_EQ(d.enQueue(1, &px, 0), 1);
        d.locksem(pvwSemId, 0);
        for (size_t i = 0; i < w * h * 3; ++i) px[i] = pattern(f, i);
        d.enQueueEnd(1, w, h);
        d.unlocksem(pvwSemId, 1);
    }
    int st = reader.wait();
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << reader.output();
    EXPECT_NE(reader.output().find("frame 3 64x36"), std::string::npos) << reader.output();
    std::string ppm = dir.readFile("out.ppm");
    std::string header = "P6\n64 36\n255\n";
    ASSERT_EQ(ppm.size(), header.size() + w * h * 3);
    EXPECT_EQ(ppm.substr(0, header.size()), header);
    for (size_t i = 0; i < w * h * 3; ++i)
        ASSERT_EQ((uint8_t)ppm[header.size() + i], pattern(3, i)) << "byte " << i;
}

TEST_F(ShmWriter, RingIsClearedAtAttachAndRecoversFromASlowReader) {
    // Segments left by an earlier run, with a stale control block.
    int ctrlId = shmget(5100, 12, IPC_CREAT | 0666);
    auto* stale = static_cast<uint8_t*>(shmat(ctrlId, nullptr, 0));
    memset(stale, 0x01, 12);
    shmdt(stale);

    DisplayState d;
    testing::internal::CaptureStdout();
    d.mallco_display_shared_mem(0);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Memory shared_manage_t attached at"), std::string::npos);
    EXPECT_NE(log.find("Memory  shared_data_t 2 attached at"), std::string::npos);
    shared_manage_t* c = d.ringCtrl;
    EXPECT_EQ(c->full[0] | c->full[1] | c->full[2], 0);
    EXPECT_EQ(c->writeIndex, 0);
    EXPECT_EQ(c->readIndex, 0);

    for (int f = 0; f < 3; ++f) {
        uint8_t* px;
        ASSERT_EQ(d.enQueue(0, &px, 10), 1);
        EXPECT_EQ(px, d.ringSlot[f]->pixels);
        d.enQueueEnd(0, 1920, 1080);
    }
    EXPECT_EQ(c->full[0] + c->full[1] + c->full[2], 3);
    // Full ring, no reader: after 10 ms the two slots after the write index
    // are dropped; the slot at the read index keeps its frame.
    uint8_t* px;
    ASSERT_EQ(d.enQueue(0, &px, 10), 1);
    EXPECT_EQ(px, d.ringSlot[1]->pixels);
    EXPECT_EQ(c->full[0], 1);
    EXPECT_EQ(c->full[1], 0);
    EXPECT_EQ(c->full[2], 0);
    d.enQueueEnd(0, 1920, 1080);
    EXPECT_EQ(c->writeIndex, 2);
    EXPECT_EQ(c->full[1], 1);
    EXPECT_EQ(d.ringSlot[1]->width, 1920u);
    d.free_display_shared_mem(0);
}

TEST_F(ShmWriter, RingFramesReachAReaderProcessInOrder) {
    DisplayState d;
    testing::internal::CaptureStdout();
    d.mallco_display_shared_mem(0);
    testing::internal::GetCapturedStdout();
    TempDir dir;
    EngineProcess reader;
    ASSERT_TRUE(reader.start(SHMREADER_BINARY, dir.path(), {}, {"ring", dir.file("out.pgm"), "6", "10000"}));
    for (int f = 0; f < 6; ++f) {
        uint8_t* px;
        ASSERT_EQ(d.enQueue(0, &px, 0), 1);  // waits for the reader without limit
        memset(px, 10 * (f + 1), 1920 * 1080);
        memset(px + 1920 * 1080, 128, 1920 * 540);
        d.enQueueEnd(0, 1920, 1080);
    }
    int st = reader.wait();
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << reader.output();
    std::string pgm = dir.readFile("out.pgm");
    std::string header = "P5\n1920 1080\n255\n";
    ASSERT_EQ(pgm.size(), header.size() + 1920 * 1080);
    EXPECT_EQ((uint8_t)pgm[header.size()], 60);
    EXPECT_EQ((uint8_t)pgm.back(), 60);
    d.free_display_shared_mem(0);
}

}  // namespace
