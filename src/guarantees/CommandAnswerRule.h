// The dispatcher's answer rule: every command is answered within the time
// the user interface waits, also when its handler never returns. The
// command thread takes frames, answers and hands commands over; a handler
// that overruns its budget is answered for (NACK) by the command thread,
// and while it is still held only what can be answered without it is.
#pragma once
#include <atomic>
#include <cstdint>

// What a command does, as far as answering it without its handler goes.
enum class CommandKind : uint8_t {
    Query,       // reads state that no handler holds across I/O: answered at once, also meanwhile
    QueryLast,   // reads a device or a file: meanwhile answered with the last answer it gave
    Change,      // changes state (or needs the handler thread): "busy" NACK meanwhile
    Silent,      // no reply is due: the dispatcher never sends one for it
};

// What the command thread does with a command that has just come in.
enum class Intake : uint8_t {
    HandOver,    // to the handler thread, and wait for it within the budget
    AnswerHere,  // run its (pure) handler on the command thread
    AnswerLast,  // repeat the last answer to the same request (busy NACK when there is none)
    Busy,        // NACK at once: a handler is still held
    Drop,        // nothing is run and nothing is sent
};

// handlerHeld: a handler that overran its budget has not returned yet.
Intake intake_for(CommandKind kind, bool handlerHeld);

// At the end of the budget with the handler still running: whether the
// dispatcher sends the NACK in its place (never for a command without a
// reply).
bool nack_at_budget_end(CommandKind kind);

// The end of a command's budget: budgetMs after its frame arrived in the
// receive ring, but counted from no earlier than when the dispatcher began
// taking frames (frames that wait for start-up belong to start-up).
int64_t command_end_us(int64_t arrivalUs, int64_t takingSinceUs, int64_t budgetMs);

// Who answers one command: its handler, or the dispatcher once the budget
// has run out. Exactly one of them does; any thread may ask.
class AnswerClaim {
public:
    // The handler is about to send (a reply frame, a block after it). True:
    // it may; false: the dispatcher answered for it, the reply is dropped.
    bool by_handler();
    // The dispatcher is about to answer in the handler's place. True: it
    // may; false: the handler has answered already.
    bool by_dispatcher();
    // The dispatcher answered: the handler must not apply its change.
    bool answered_for() const { return state_.load(std::memory_order_acquire) == kDispatcher; }

private:
    static constexpr uint8_t kOpen = 0, kHandler = 1, kDispatcher = 2;
    std::atomic<uint8_t> state_{kOpen};
};
