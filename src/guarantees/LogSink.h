// The one way a log line of the engine (and of the UI back-end) leaves the
// process: every line is masked, by value, against the secret texts of the
// stream addresses the process knows (those configured now, those a connect
// still uses and those they recently replaced), and a run of repeated lines
// is counted rather than written over and over. Registering an address
// where it enters the process is what keeps its key out of every line,
// whatever the line's form.
//
// Lines are whole before they are masked: the writes of one thread are
// joined up to their line end, and a line is masked whole, then cut to
// kLogMaxLineChars. One writer thread writes them, through a bounded
// queue, so a thread that logs never waits for an output nobody reads:
// while the output flows, it waits at most kLogFlowWaitMs for its line to
// be out (the output keeps the order of what happened); once a line is not
// out in that time, nobody waits until the writer has caught up, and lines
// that find the queue full are dropped and counted.
#pragma once
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <string>
#include <vector>

// The addresses in use now; the ones they replace stay known (a connect to
// an old address may still be logging) until more newer ones push them out.
void log_sink_set_addresses(const std::vector<std::string>& urls);
// One more address in use (an import that does not replace a list).
void log_sink_add_address(const std::string& url);
// An address a connect uses: masked until released, however many times the
// list of addresses changes meanwhile.
void log_sink_hold_address(const std::string& url);
void log_sink_release_address(const std::string& url);

// The lines a thread logs while one lives are of one kind of fault (a bad
// frame from a peer): at most LogFaultRate::kLinesPerSecond of them a
// second are written, whatever their content, and the rest counted.
class LogFaultScope {
public:
    explicit LogFaultScope(const char* kind);
    ~LogFaultScope();
    LogFaultScope(const LogFaultScope&) = delete;
    LogFaultScope& operator=(const LogFaultScope&) = delete;

private:
    const char* outer_;
};

// For a process whose every thread must never wait for its output (the
// engine): its standard output and error become pipes that a thread of the
// sink reads into the log, so whatever writes to them directly (a library,
// a child process) never waits for the real output either; the sink writes
// to the real output. Call once, before other threads start.
void log_sink_own_standard_streams();
// Where the sink writes a stream's lines: the real output.
int log_sink_output_fd(FILE* stream);

// Waits, at most maxMs, until every queued line is written. Async-signal-
// safe (polls a counter).
void log_sink_drain(int maxMs);
// For a signal handler that ends the process: drains (at most drainMs), then
// writes text to standard output only if that needs no wait. Async-signal-
// safe.
void log_sink_last_words(const char* text, int drainMs);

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
// The longest line written (a longer one is cut, its line end kept).
constexpr size_t kLogMaxLineChars = 4095;
// How long a thread that logs waits for its line while the output flows.
constexpr int kLogFlowWaitMs = 200;

// text masked whole, then cut to kLogMaxLineChars with its line end kept.
std::string log_line_cut(const std::string& text);

// The secret texts of a set of addresses and the masking of a line: no
// lock, no I/O (the sink holds its lock around it).
class LogSecrets {
public:
    void setCurrent(const std::vector<std::string>& urls);
    void add(const std::string& url);
    // Counted: an address held twice is masked until released twice.
    void hold(const std::string& url);
    void release(const std::string& url);
    std::string mask(const std::string& line) const;
    // How many replaced addresses are still masked.
    static constexpr size_t kRecentKept = 16;

private:
    void rebuild();
    std::vector<std::string> current_;
    std::deque<std::string> recent_;  // replaced, newest last
    std::map<std::string, int> held_;  // in use by a connect
    std::vector<std::string> texts_;  // longest first
};

// One unit of log output as the sink writes it.
struct LogLine {
    FILE* stream = nullptr;
    bool timed = false;
    std::string text;
    const char* fault = nullptr;  // the kind of fault it tells of, if one
    time_t wall = 0;              // when it was logged (0: when written)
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

// The bound on the lines one kind of fault may write: kLinesPerSecond in
// each second, the rest counted and told once that second is over ("N log
// lines of KIND not written: more than 20 a second"). No lock, no I/O.
class LogFaultRate {
public:
    static constexpr long kLinesPerSecond = 20;
    // Whether line may be written; a count that is due goes to out first.
    bool admit(const LogLine& line, int64_t nowMs, std::vector<LogLine>* out);
    void tick(int64_t nowMs, std::vector<LogLine>* out);

private:
    struct Kind {
        int64_t since = 0;  // start of the current second
        long written = 0, dropped = 0;
        FILE* stream = nullptr;
    };
    void close(const char* kind, Kind& k, std::vector<LogLine>* out);
    std::map<std::string, Kind> kinds_;
};

// The queue between the threads that log and the writer: at most kMaxLines
// lines and kMaxBytes bytes. A line that does not fit is dropped and
// counted; the count is queued where the lines went missing, as soon as
// there is room ("N log lines dropped: the output was not read"). No lock,
// no I/O.
class LogOutbox {
public:
    static constexpr size_t kMaxLines = 4096;
    static constexpr size_t kMaxBytes = 1 << 20;
    // False: dropped.
    bool push(LogLine line);
    // Everything queued, in order, and the count of lines dropped after it.
    void take(std::vector<LogLine>* out);
    bool empty() const { return lines_.empty() && dropped_ == 0; }

private:
    LogLine droppedNotice();
    std::deque<LogLine> lines_;
    size_t bytes_ = 0;
    long dropped_ = 0;
    FILE* droppedStream_ = nullptr;
};
