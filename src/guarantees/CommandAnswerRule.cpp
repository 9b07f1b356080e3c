/*
 * Picks an answer from a command's kind and timing, and settles handler against dispatcher by one
 * atomic state that leaves kOpen only once.
 */
#include "CommandAnswerRule.h"

#include <algorithm>

Intake intake_for(CommandKind kind, bool handlerHeld) {
    if (!handlerHeld) return Intake::HandOver;
    switch (kind) {
        case CommandKind::Query: return Intake::AnswerHere;
        case CommandKind::QueryLast: return Intake::AnswerLast;
        case CommandKind::Change: return Intake::Busy;
        case CommandKind::Silent: return Intake::Drop;
    }
    return Intake::Busy;
}

bool nack_at_budget_end(CommandKind kind) { return kind != CommandKind::Silent; }

int64_t command_end_us(int64_t arrivalUs, int64_t takingSinceUs, int64_t budgetMs) {
    // Arrival at 5000, taking since 8000 and a 2 ms budget give 10000.
    return std::max(arrivalUs, takingSinceUs) + budgetMs * 1000;
}

bool AnswerClaim::by_handler() {
    uint8_t s = kOpen;
    if (state_.compare_exchange_strong(s, kHandler, std::memory_order_acq_rel)) return true;
    // The failed exchange loaded the current state into s, so a handler that already claimed gets
    // true again.
    return s == kHandler;
}

bool AnswerClaim::by_dispatcher() {
    uint8_t s = kOpen;
    // Unlike by_handler, a repeated call returns false.
    return state_.compare_exchange_strong(s, kDispatcher, std::memory_order_acq_rel);
}
