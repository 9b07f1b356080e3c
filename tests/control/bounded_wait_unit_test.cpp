// The command thread's waits: deadlines on the monotonic clock, clipped by
// the command's budget; bounded joins and locks that give up.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "BoundedWait.h"

TEST(BoundedWait, DeadlinesAreClippedByTheInnermostBudgetOnThisThreadOnly) {
    // -1 means that no budget is set on this thread; the same check at the end shows that the
    // nested scopes put it back.
    EXPECT_EQ(CommandBudget::current_end_us(), -1);
    {
        CommandBudget outer(200);
        Deadline d = Deadline::in_ms(60000);
        EXPECT_LE(d.left_ms(), 200);
        {
            CommandBudget inner(50);  // shortens
            EXPECT_LE(Deadline::in_ms(60000).left_ms(), 50);
        }
        {
            CommandBudget wider(60000);  // cannot lengthen
            EXPECT_LE(Deadline::in_ms(60000).left_ms(), 200);
        }
        // The bound of 1000 lies far above the 200 ms budget yet leaves a slow machine plenty of
        // the 60000 ms.
        EXPECT_GT(Deadline::in_ms_unclipped(60000).left_ms(), 1000);
        int64_t otherLeft = 0;
        // Joining before the read lets otherLeft be a plain integer.
        std::thread([&] { otherLeft = Deadline::in_ms(60000).left_ms(); }).join();
        EXPECT_GT(otherLeft, 1000);
    }
    EXPECT_EQ(CommandBudget::current_end_us(), -1);
}

TEST(BoundedWait, WaitUntilEndsUnmetAtTheDeadlineAndMetWhenTheConditionHolds) {
    Deadline d = Deadline::in_ms(30);
    EXPECT_FALSE(wait_until(d, [] { return false; }));
    EXPECT_TRUE(d.passed());

    std::atomic<bool> flag{false};
    std::thread t([&] { flag = true; });
    // Here 60000 ms is only a ceiling: the wait ends once the other thread sets the flag.
    EXPECT_TRUE(wait_until(Deadline::in_ms(60000), [&] { return flag.load(); }));
    t.join();
}

TEST(BoundedWait, JoinAndLockGiveUpOnAHeldThreadAndMutex) {
    std::atomic<bool> release{false};
    std::timed_mutex m;
    m.lock();
    pthread_t t;
    ASSERT_EQ(pthread_create(
                  &t, nullptr,
                  [](void* p) -> void* {
                      auto* r = static_cast<std::atomic<bool>*>(p);
                      while (!r->load()) usleep(1000);
                      return nullptr;
                  },
                  &release),
              0);
    // Giving up must leave t joinable, because it is joined again below.
    EXPECT_FALSE(join_within(t, Deadline::in_ms(30)));
    // Starts true, so only a false result from lock_within can satisfy the check.
    std::atomic<bool> got{true};
    // Tried from another thread, since a std::timed_mutex must not be locked again by its owner.
    std::thread([&] { got = lock_within(m, Deadline::in_ms(30)); }).join();
    EXPECT_FALSE(got.load());

    release = true;
    m.unlock();
    EXPECT_TRUE(join_within(t, Deadline::in_ms(60000)));
    EXPECT_TRUE(lock_within(m, Deadline::in_ms(60000)));
    m.unlock();
}
