// Shared fixtures of the inputs tests: engine state reset, a settable clock
// for the routers' throttles, captured log output and stub shell tools.
#pragma once
#include <sys/time.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "FrameQueue.h"

class MediaState;

namespace inputs_test {

// Puts every global the inputs read back to a known state (PVW mode, output
// off, no recording, no mixer, start-up skip done, monotonic clock).
void reset_engine_state();

// Polls cond every 2 ms for at most ms milliseconds; its last answer.
bool wait_until(const std::function<bool()>& cond, int ms = 30000);

// A clock for the routers that moves only when told.
void use_fake_clock(int64_t startMs = 1000000);
void advance_clock_ms(int64_t ms);

// Redirects standard output (the engine's log; or another descriptor, such as
// standard error) into a file while alive, and passes it on at the end.
class LogCapture {
public:
    explicit LogCapture(int fd = 1);
    ~LogCapture();
    std::string text();

private:
    int fd_;
    int savedFd_ = -1;
    std::string path_;
};

// Lines the stub shell tools logged since clear_stub_log().
std::vector<std::string> stub_log_lines();
void clear_stub_log();

// One frame taken from a queue: its declared size and its first bytes.
struct Taken {
    uint32_t w, h;
    std::vector<uint8_t> head;
    std::vector<uint8_t> at;  // bytes at the offset asked for
};
// Takes and releases every frame a queue holds (raw variant).
std::vector<Taken> drain(FrameQueue& q, size_t headBytes = 8, size_t atOffset = 0, size_t atBytes = 0);

}  // namespace inputs_test
