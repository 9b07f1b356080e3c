// The one way a log line of the engine (and of the UI back-end) leaves the
// process: every line is masked, by value, against the secret texts of the
// stream addresses the process knows (those configured now and those they
// recently replaced), and a run of repeated lines is counted rather than
// written over and over. Registering an address where it enters the process
// is what keeps its key out of every line, whatever the line's form.
#pragma once
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

// The addresses in use now; the ones they replace stay known (a connect to
// an old address may still be logging) until more newer ones push them out.
void log_sink_set_addresses(const std::vector<std::string>& urls);
// One more address in use (an import that does not replace a list).
void log_sink_add_address(const std::string& url);

// Writes text (one call's worth: a line or part of one) to stream through
// the sink; timed lines get the "[HH:MM:SS] " prefix of the local time.
void log_sink_write(FILE* stream, bool timed, const std::string& text);
// printf-style log line to standard output, prefixed "[HH:MM:SS] ". Adds no
// newline. Through the sink: secrets of the configured stream addresses
// masked, repeats counted; the prefix and message are written with one call
// so lines of concurrent threads do not mix.
int orvx_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// printf-style, untimed, through the sink: to standard output / error.
int log_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int log_eprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The text that stands for a masked secret.
extern const char* const LOG_MASK;

// The secret texts of a set of addresses and the masking of a line: no
// lock, no I/O (the sink holds its lock around it).
class LogSecrets {
public:
    void setCurrent(const std::vector<std::string>& urls);
    void add(const std::string& url);
    std::string mask(const std::string& line) const;
    // How many replaced addresses are still masked.
    static constexpr size_t kRecentKept = 16;

private:
    void rebuild();
    std::vector<std::string> current_;
    std::deque<std::string> recent_;  // replaced, newest last
    std::vector<std::string> texts_;  // longest first
};

// One unit of log output as the sink writes it.
struct LogLine {
    FILE* stream = nullptr;
    bool timed = false;
    std::string text;
    bool operator==(const LogLine& o) const { return stream == o.stream && timed == o.timed && text == o.text; }
};

// Counting of repeats: a line, or a cycle of up to kMaxPeriod lines, that
// comes again and again is written kShownRepeats times more and then
// counted; "last message repeated N times" (or "last P messages repeated N
// times") is written when a different line comes, when none has come for
// kIdleMs, and every kSummaryMs while the run lasts. A cut cycle's lines
// that were counted but make no whole cycle are written as they were. A
// counted cycle that another line cut and that comes back within
// kSummaryMs is counted again at once. Holds at most 3 x kMaxPeriod lines. No lock, no I/O: put and tick say what to
// write.
class LogRepeats {
public:
    static constexpr size_t kMaxPeriod = 4;
    static constexpr long kShownRepeats = 10;
    static constexpr int64_t kIdleMs = 1000;
    static constexpr int64_t kSummaryMs = 10000;
    void put(const LogLine& line, int64_t nowMs, std::vector<LogLine>* out);
    void tick(int64_t nowMs, std::vector<LogLine>* out);
    // Lines are counted and not yet summarised.
    bool holding() const { return suppressed_ > 0; }

private:
    void summarize(int64_t nowMs, std::vector<LogLine>* out);
    std::deque<LogLine> recent_;  // the last lines as they came, written or not
    size_t period_ = 0;           // 0: no run
    long runLen_ = 0;             // lines of the run after its first cycle
    long suppressed_ = 0;         // counted since the last summary
    int64_t lastSummaryMs_ = 0, lastSuppressedMs_ = 0;
    // The cycle of the last counted run that another line cut, and when.
    std::vector<LogLine> lastCycle_;
    int64_t lastCycleMs_ = 0;
};
