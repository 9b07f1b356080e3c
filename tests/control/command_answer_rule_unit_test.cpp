// The dispatcher's answer rule: what a command gets while a handler is held,
// when the budget of a command ends, and that exactly one of the handler and
// the dispatcher answers a command.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "BoundedWait.h"
#include "CommandAnswerRule.h"

TEST(CommandAnswerRule, WhatEachKindGetsWithAndWithoutAHeldHandler) {
    struct Case {
        CommandKind kind;
        Intake free, held;
        bool nackAtEnd;
    };
    const Case cases[] = {
        {CommandKind::Query, Intake::HandOver, Intake::AnswerHere, true},
        {CommandKind::QueryLast, Intake::HandOver, Intake::AnswerLast, true},
        {CommandKind::Change, Intake::HandOver, Intake::Busy, true},
        // No reply is due: the dispatcher sends none, neither meanwhile nor
        // for an overrun.
        {CommandKind::Silent, Intake::HandOver, Intake::Drop, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE((int)c.kind);
        EXPECT_EQ(intake_for(c.kind, false), c.free);
        EXPECT_EQ(intake_for(c.kind, true), c.held);
        EXPECT_EQ(nack_at_budget_end(c.kind), c.nackAtEnd);
    }
}

TEST(CommandAnswerRule, BudgetRunsFromArrivalNotBeforeTheDispatcherTakesFrames) {
    // Queued 3 s behind a slow command: 2 s are left, not 5.
    EXPECT_EQ(command_end_us(10000000, 1000000, 5000), 15000000);
    // Waited in the ring for start-up: counted from when frames were taken.
    EXPECT_EQ(command_end_us(1000000, 4000000, 5000), 9000000);
    // A handler's waits end with the budget that started at the arrival.
    const int64_t arrived = monotonic_us() - 4900 * 1000;
    CommandBudget budget(5000, arrived);
    EXPECT_LE(Deadline::in_ms(2000).left_ms(), 100);
}

TEST(AnswerClaim, OnlyOneOfHandlerAndDispatcherAnswers) {
    {
        AnswerClaim c;  // the handler answered in time: its frame and block go
        EXPECT_TRUE(c.by_handler());
        EXPECT_TRUE(c.by_handler());
        EXPECT_FALSE(c.by_dispatcher());
        EXPECT_FALSE(c.answered_for());
    }
    {
        AnswerClaim c;  // overran: the dispatcher's NACK, the late reply dropped
        EXPECT_FALSE(c.answered_for());
        EXPECT_TRUE(c.by_dispatcher());
        EXPECT_TRUE(c.answered_for());
        EXPECT_FALSE(c.by_handler());
        EXPECT_FALSE(c.by_dispatcher());
    }
    // Both at the same moment: exactly one wins, every time.
    for (int round = 0; round < 300; ++round) {
        AnswerClaim c;
        std::atomic<int> go{0};
        bool handler = false, dispatcher = false;
        std::thread h([&] {
            while (!go.load()) {
            }
            handler = c.by_handler();
        });
        std::thread d([&] {
            while (!go.load()) {
            }
            dispatcher = c.by_dispatcher();
        });
        go = 1;
        h.join();
        d.join();
        ASSERT_NE(handler, dispatcher) << "round " << round;
        ASSERT_EQ(c.answered_for(), dispatcher);
    }
}
