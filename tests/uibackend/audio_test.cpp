// The audio level reader against "Audio_bd" in this test's IPC namespace.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <QSignalSpy>
#include <atomic>
#include <chrono>

#include "UiproGetAudioShareData.h"
#include "shm_common.h"

using namespace std::chrono;

namespace {

// Size 0 without IPC_CREAT only looks an existing segment up, so a missing one gives a negative id
// and nothing is removed.
void removeLevels() {
    int id = shmget(AUDIO_LEVEL_SHM_KEY, 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
}

uint32_t* attachLevels() {
    // Creates the segment when it is missing, so a test can fill the slots before the reader
    // attaches.
    int id = shmget(AUDIO_LEVEL_SHM_KEY, AUDIO_LEVEL_SHM_BYTES, IPC_CREAT | 0666);
    return id < 0 ? nullptr : (uint32_t*)shmat(id, nullptr, 0);
}

class AudioLevels : public ::testing::Test {
protected:
    void SetUp() override { removeLevels(); }
    void TearDown() override { removeLevels(); }
};

TEST_F(AudioLevels, NoEngineCreatesTheSegmentAndEmitsZerosEvery300ms) {
    UiproGetAudioShareData reader;
    QSignalSpy spy(&reader, &UiproGetAudioShareData::updateVoise);
    // Times of the first two emissions, taken in the reader's thread. The
    // period is a lower bound; how late a signal comes is the machine's load,
    // not the reader's behaviour.
    std::atomic<int64_t> at[2] = {{-1}, {-1}};
    std::atomic<int> n{0};
    auto t0 = steady_clock::now();
    // The direct connection runs this in the emitting thread, so the times leave out any delay of
    // the test's event loop. Later emissions still raise n but store nothing, as at has two
    // entries.
    QObject::connect(&reader, &UiproGetAudioShareData::updateVoise, &reader, [&] {
        int i = n++;
        if (i < 2) at[i] = duration_cast<milliseconds>(steady_clock::now() - t0).count();
    }, Qt::DirectConnection);
    reader.getShareAudioData();
    ASSERT_TRUE(spy.wait(30000));
    EXPECT_EQ(spy[0], (QList<QVariant>{0, 0, 0}));
    SegInfo s = segInfo(AUDIO_LEVEL_SHM_KEY);
    EXPECT_EQ(s.size, AUDIO_LEVEL_SHM_BYTES);
    EXPECT_EQ(s.mode, 0666u);
    ASSERT_TRUE(spy.wait(30000)) << "emitted every period, unchanged or not";
    reader.stop();
    EXPECT_GE(at[0].load(), 250) << "the first signal comes after one period";
    EXPECT_GE(at[1].load() - at[0].load(), 250);
}

TEST_F(AudioLevels, AttachClearsSlotsZeroToTwoOnceAndGettersCapAt80) {
    uint32_t* lv = attachLevels();
    ASSERT_TRUE(lv);
    lv[0] = 5;
    lv[1] = 6;
    lv[2] = 7;
    // A marker outside the three slots the reader clears; it must survive the attach.
    lv[8] = 9;
    UiproGetAudioShareData reader;
    QSignalSpy spy(&reader, &UiproGetAudioShareData::updateVoise);
    reader.getShareAudioData();
    ASSERT_TRUE(spy.wait(2000));
    EXPECT_EQ(spy.takeFirst(), (QList<QVariant>{0, 0, 0}));
    EXPECT_EQ(lv[8], 9u) << "slot 8 is not the reader's";
    lv[1] = 95;
    // Slots written after the attach stay: no second clear.
    ASSERT_TRUE(spy.wait(2000));
    // The signal just received may carry values read before the write above, so one more period is
    // allowed.
    if (spy.last()[1].toInt() != 95) ASSERT_TRUE(spy.wait(2000));
    EXPECT_EQ(spy.last(), (QList<QVariant>{0, 95, 0}));
    // The signal carries the raw 95 while the getter returns 80: the cap applies to the getter
    // alone.
    EXPECT_EQ(reader.getHDMINoise(), 80);
    EXPECT_EQ(reader.getMicroPhoneNoise(), 0);
    lv[2] = 79;
    ASSERT_TRUE(spy.wait(2000));
    if (spy.last()[2].toInt() != 79) ASSERT_TRUE(spy.wait(2000));
    // One below the cap must come through unchanged.
    EXPECT_EQ(reader.getEarPhoneNoise(), 79);
    reader.stop();
    shmdt(lv);
}

}  // namespace
