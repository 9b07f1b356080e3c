// Delayed calls: re-arming, zero delay, removal, self-scheduling, order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "DelayCall.h"

namespace {
using Clock = std::chrono::steady_clock;

// Calls arrive on the service's own thread while the test thread reads them, so each access to
// calls is made under lock.
struct Record {
    std::mutex lock;
    std::vector<std::pair<intptr_t, Clock::time_point>> calls;
};
Record gRec;

void recordCall(void* arg) {
    std::lock_guard<std::mutex> l(gRec.lock);
    gRec.calls.emplace_back((intptr_t)arg, Clock::now());
}
// A second function address with the same effect: the service tells entries apart by function, so
// both can be pending together.
void recordCall2(void* arg) { recordCall(arg); }

size_t callCount() {
    std::lock_guard<std::mutex> l(gRec.lock);
    return gRec.calls.size();
}

// Takes gRec.lock through callCount, so the caller must not hold it. It returns at n or more; a
// test that wants exactly n sleeps on and counts again.
bool waitCalls(size_t n, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (callCount() >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

class DelayCall : public ::testing::Test {
protected:
    void SetUp() override {
        std::lock_guard<std::mutex> l(gRec.lock);
        // gRec outlives each test, so calls left by an earlier one would satisfy waitCalls at
        // once.
        gRec.calls.clear();
    }
};

TEST_F(DelayCall, ReArmTakesTheNewTimeAndArgument) {
    DelayCallState svc;
    auto t0 = Clock::now();
    svc.AddDelayCallFunc(recordCall, (void*)1, 600);
    // Sets the two due times apart: 600 ms for the first arming, 800 ms for the second, so a call
    // that kept its old time fails the check below.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    svc.AddDelayCallFunc(recordCall, (void*)2, 600);
    EXPECT_EQ(svc.isInDelayCallFunc(recordCall), 1);
    ASSERT_TRUE(waitCalls(1, std::chrono::seconds(5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard<std::mutex> l(gRec.lock);
    ASSERT_EQ(gRec.calls.size(), 1u);
    EXPECT_EQ(gRec.calls[0].first, 2);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(gRec.calls[0].second - t0).count();
    EXPECT_GE(ms, 800);  // 200 + 600: never before the re-armed time
    EXPECT_EQ(svc.isInDelayCallFunc(recordCall), 0);
}

TEST_F(DelayCall, ZeroDelayRunsAtTheNextPoll) {
    DelayCallState svc;
    auto t0 = Clock::now();
    svc.AddDelayCallFunc(recordCall, (void*)5, 0);
    ASSERT_TRUE(waitCalls(1, std::chrono::seconds(5)));
    std::lock_guard<std::mutex> l(gRec.lock);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(gRec.calls[0].second - t0).count();
    EXPECT_LT(ms, 1000);
}

TEST_F(DelayCall, RemovingAnAbsentCallReturnsZeroAndServiceStaysUsable) {
    DelayCallState svc;
    EXPECT_EQ(svc.RemoveDelayCallFunc(recordCall), 0);
    // 100 s is far beyond the test's length, so the entry is still pending when it is removed.
    svc.AddDelayCallFunc(recordCall2, (void*)9, 100000);
    EXPECT_EQ(svc.RemoveDelayCallFunc(recordCall2), 1);
    EXPECT_EQ(svc.RemoveDelayCallFunc(recordCall2), 0);
    svc.AddDelayCallFunc(recordCall, (void*)3, 10);
    ASSERT_TRUE(waitCalls(1, std::chrono::seconds(5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(callCount(), 1u);
}

DelayCallState* gSelf = nullptr;
std::atomic<int> gSelfRuns{0};
void reschedulesItself(void*) {
    // Runs 1 and 2 add the function again from inside its own call; run 3 does not, so the count
    // ends at 3.
    if (++gSelfRuns < 3) gSelf->AddDelayCallFunc(reschedulesItself, nullptr, 10);
}

TEST_F(DelayCall, ACallMayRescheduleItselfAndCallsRunInListOrder) {
    DelayCallState svc;
    gSelf = &svc;
    svc.AddDelayCallFunc(reschedulesItself, nullptr, 0);
    auto end = Clock::now() + std::chrono::seconds(5);
    while (gSelfRuns < 3 && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(gSelfRuns.load(), 3);

    // Both due at the same poll: called in scheduling order.
    svc.AddDelayCallFunc(recordCall2, (void*)20, 50);
    // A different function, since adding recordCall2 again would re-arm the first entry. The
    // arguments fall from 20 to 10, so an order sorted by argument would not pass.
    svc.AddDelayCallFunc(recordCall, (void*)10, 50);
    ASSERT_TRUE(waitCalls(2, std::chrono::seconds(5)));
    std::lock_guard<std::mutex> l(gRec.lock);
    EXPECT_EQ(gRec.calls[0].first, 20);
    EXPECT_EQ(gRec.calls[1].first, 10);
}

}  // namespace
