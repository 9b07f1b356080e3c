// The analogue-restart guard that the audio commands and the analogue
// monitor hold around every close-and-rebuild of the audio graph: holders
// never overlap, and a waiter gets it once it is released (also under
// ThreadSanitizer, which sees any unordered access inside).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "DeviceMonitors.h"

TEST(AnalogRestartGuard, HoldersNeverOverlap) {
    int inside = 0, overlaps = 0, entries = 0;  // plain: only the guard orders them
    auto worker = [&] {
        for (int i = 0; i < 200; ++i) {
            AnalogRestartGuard guard;
            if (++inside != 1) ++overlaps;
            ++entries;
            std::this_thread::yield();
            --inside;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) threads.emplace_back(worker);
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(entries, 600);
    std::lock_guard<std::mutex> l(mutexRestartAnalog);
    EXPECT_EQ(restartAnalogFlag, 0) << "released after the last holder";
}

// An audio command waits for the guard only as long as its deadline: while
// the analogue monitor holds it the command gets nothing (and is answered
// as failed), and once it is free the command has it at once.
TEST(AnalogRestartGuard, ACommandWaitsOnlyUntilItsDeadline) {
    std::atomic<bool> holding{false}, release{false};
    std::thread monitor([&] {
        AnalogRestartGuard guard;
        holding = true;
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!holding.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
        AnalogRestartGuard command(Deadline::in_ms(100));
        EXPECT_FALSE(command.held());
    }
    release = true;
    monitor.join();
    AnalogRestartGuard command(Deadline::in_ms(1000));
    EXPECT_TRUE(command.held());
    std::lock_guard<std::mutex> l(mutexRestartAnalog);
    EXPECT_EQ(restartAnalogFlag, 1);
}
