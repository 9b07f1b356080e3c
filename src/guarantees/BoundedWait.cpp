#include "BoundedWait.h"

namespace {
// The end of the innermost open budget on this thread, -1 when none.
thread_local int64_t t_budgetEndUs = -1;

}  // namespace

Deadline Deadline::in_ms(int64_t ms) {
    int64_t at = monotonic_us() + ms * 1000;
    if (t_budgetEndUs >= 0 && t_budgetEndUs < at) at = t_budgetEndUs;
    return Deadline(at);
}

Deadline Deadline::in_ms_unclipped(int64_t ms) { return Deadline(monotonic_us() + ms * 1000); }

CommandBudget::CommandBudget(int64_t ms, int64_t fromUs) : savedEndUs_(t_budgetEndUs) {
    int64_t end = fromUs + ms * 1000;
    t_budgetEndUs = savedEndUs_ >= 0 ? std::min(savedEndUs_, end) : end;
}

CommandBudget::~CommandBudget() { t_budgetEndUs = savedEndUs_; }

int64_t CommandBudget::current_end_us() { return t_budgetEndUs; }

bool join_within(pthread_t t, const Deadline& d) {
    // Polled with pthread_tryjoin_np rather than pthread_clockjoin_np: the
    // thread sanitizer knows the former as a join, so what the thread wrote
    // is seen as published to the joiner.
    return wait_until(d, [&] { return pthread_tryjoin_np(t, nullptr) == 0; });
}
