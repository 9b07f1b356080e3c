// The engine's shared-memory objects seen from outside: keys, sizes and
// permissions, semaphore values, re-use of objects of an earlier run, and the
// fatal ring failure.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstring>

#include "EngineProcess.h"
#include "shm_common.h"

using testsupport::EngineProcess;
using testsupport::TempDir;

namespace {

// TearDown also runs after an ASSERT ends a test early, so no segment or semaphore set reaches the
// next test.
class ShmEngine : public ::testing::Test {
protected:
    void SetUp() override { removeDisplayIpc(); }
    void TearDown() override { removeDisplayIpc(); }
};

TEST_F(ShmEngine, ObjectsHaveTheirKeysSizesPermissionsAndValues) {
    // Left by an earlier run: semaphores with other values, a dirty ring.
    int sem = semget(1234, 2, IPC_CREAT | 0600);
    // 5 and 0 differ from the 2 and 1 expected below, so re-using the set without setting its
    // values would fail.
    semctl(sem, 0, SETVAL, 5);
    semctl(sem, 1, SETVAL, 0);
    int ctrlId = shmget(5100, 12, IPC_CREAT | 0666);
    // Attached before the engine starts, this mapping stays on the same segment, so zeros read
    // through it later show that the engine cleared this one, not a replacement.
    auto* ctrl = static_cast<uint8_t*>(shmat(ctrlId, nullptr, 0));
    memset(ctrl, 0x02, 12);

    TempDir root;
    EngineProcess eng;
    ASSERT_TRUE(eng.start(ENGINE_BINARY, root.path()));
    ASSERT_TRUE(eng.waitFor("task_obsbot_handle")) << eng.output();
    struct { key_t key; size_t size; unsigned mode; } segs[] = {
        {4101, 0x900008, 0666}, {5100, 12, 0666}, {5101, 0x900008, 0666},
        {5102, 0x900008, 0666}, {5103, 0x900008, 0666},
    };
    for (auto& s : segs) {
        SegInfo i = segInfo(s.key);
        EXPECT_TRUE(i.exists) << s.key;
        EXPECT_EQ(i.size, s.size) << s.key;
        EXPECT_EQ(i.mode, s.mode) << s.key;
    }
    int id = semget(1234, 0, 0);
    struct semid_ds ds;
    // semctl takes this union as its fourth argument, and the caller has to define it.
    union { int val; struct semid_ds* buf; } arg;
    arg.buf = &ds;
    ASSERT_EQ(semctl(id, 0, IPC_STAT, arg), 0);
    EXPECT_EQ(ds.sem_nsems, 2u);
    EXPECT_EQ(ds.sem_perm.mode & 0777, 0600u);
    EXPECT_EQ(semValue(0), 2);
    EXPECT_EQ(semValue(1), 1);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(ctrl[i], 0) << "control byte " << i;
    shmdt(ctrl);
    eng.signal(SIGINT);
    eng.wait();
}

TEST_F(ShmEngine, TooSmallRingSegmentEndsTheEngine) {
    // shmget fails when a key's existing segment is smaller than the size asked for, here 4 bytes
    // against 12.
    ASSERT_GE(shmget(5100, 4, IPC_CREAT | 0666), 0);
    TempDir root;
    EngineProcess eng;
    ASSERT_TRUE(eng.start(ENGINE_BINARY, root.path()));
    int st = eng.wait(std::chrono::seconds(60));
    // The exit code has meaning only after a normal exit; death by a signal stops here.
    ASSERT_TRUE(WIFEXITED(st)) << st << eng.output();
    EXPECT_EQ(WEXITSTATUS(st), 1);
    EXPECT_NE(eng.output().find("shmget shared_manage_t failed"), std::string::npos) << eng.output();
}

}  // namespace
