#include "LogSink.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <thread>

#include "AddressForLog.h"

const char* const LOG_MASK = "***";

void LogSecrets::setCurrent(const std::vector<std::string>& urls) {
    for (const std::string& old : current_)
        if (std::find(urls.begin(), urls.end(), old) == urls.end()) {
            recent_.erase(std::remove(recent_.begin(), recent_.end(), old), recent_.end());
            recent_.push_back(old);
        }
    while (recent_.size() > kRecentKept) recent_.pop_front();
    current_ = urls;
    rebuild();
}

void LogSecrets::add(const std::string& url) {
    if (std::find(current_.begin(), current_.end(), url) != current_.end()) return;
    current_.push_back(url);
    // Bounded: the oldest additions count as replaced.
    while (current_.size() > kRecentKept) {
        recent_.push_back(current_.front());
        current_.erase(current_.begin());
    }
    while (recent_.size() > kRecentKept) recent_.pop_front();
    rebuild();
}

void LogSecrets::rebuild() {
    texts_.clear();
    // What one address shows is not masked because another hides it (a
    // host that a malformed address hides as part of its authority).
    std::vector<std::string> shown;
    auto showsOf = [&](const std::string& u) {
        for (std::string& t : rtmp_url_shown_parts(u.c_str())) shown.push_back(std::move(t));
    };
    for (const std::string& u : current_) showsOf(u);
    for (const std::string& u : recent_) showsOf(u);
    auto take = [&](const std::string& url) {
        for (std::string& t : rtmp_url_hidden_texts(url.c_str()))
            if (std::find(texts_.begin(), texts_.end(), t) == texts_.end() &&
                std::find(shown.begin(), shown.end(), t) == shown.end())
                texts_.push_back(std::move(t));
    };
    for (const std::string& u : current_) take(u);
    for (const std::string& u : recent_) take(u);
    // The longest first: a key is masked whole before a piece of it.
    std::stable_sort(texts_.begin(), texts_.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string LogSecrets::mask(const std::string& line) const {
    std::string out = line;
    for (const std::string& t : texts_)
        for (size_t at = out.find(t); at != std::string::npos; at = out.find(t, at + strlen(LOG_MASK)))
            out.replace(at, t.size(), LOG_MASK);
    return out;
}

void LogRepeats::put(const LogLine& line, int64_t nowMs, std::vector<LogLine>* out) {
    bool continues = period_ > 0 && recent_.size() >= period_ && line == recent_[recent_.size() - period_];
    if (!continues) {
        if (period_ > 0 && runLen_ > kShownRepeats * (long)period_) {
            // A counted run that another line cut: the same cycle coming
            // back soon is counted again at once.
            lastCycle_.assign(recent_.end() - (long)period_, recent_.end());
            lastCycleMs_ = nowMs;
        }
        if (suppressed_ > 0) summarize(nowMs, out);
        period_ = 0;
        runLen_ = 0;
        for (size_t p = 1; p <= kMaxPeriod && p <= recent_.size(); ++p)
            if (line == recent_[recent_.size() - p]) {
                period_ = p;
                break;
            }
        if (period_ > 0 && period_ == lastCycle_.size() && nowMs - lastCycleMs_ < kSummaryMs) {
            std::vector<LogLine> cycle(recent_.end() - (long)period_, recent_.end());
            for (size_t r = 0; r < period_; ++r) {
                bool same = true;
                for (size_t i = 0; i < period_ && same; ++i) same = cycle[i] == lastCycle_[(i + r) % period_];
                if (same) {
                    runLen_ = kShownRepeats * (long)period_;
                    break;
                }
            }
        }
    }
    if (period_ > 0) ++runLen_;
    recent_.push_back(line);
    while (recent_.size() > 2 * kMaxPeriod) recent_.pop_front();
    if (period_ > 0 && runLen_ > kShownRepeats * (long)period_) {
        if (suppressed_ == 0 && nowMs - lastSummaryMs_ >= kSummaryMs) lastSummaryMs_ = nowMs;
        ++suppressed_;
        lastSuppressedMs_ = nowMs;
        if (suppressed_ % (long)period_ == 0 && nowMs - lastSummaryMs_ >= kSummaryMs) summarize(nowMs, out);
        return;
    }
    out->push_back(line);
}

void LogRepeats::tick(int64_t nowMs, std::vector<LogLine>* out) {
    if (suppressed_ > 0 && nowMs - lastSuppressedMs_ >= kIdleMs) summarize(nowMs, out);
}

void LogRepeats::summarize(int64_t nowMs, std::vector<LogLine>* out) {
    long cycles = suppressed_ / (long)period_;
    size_t rest = (size_t)(suppressed_ % (long)period_);
    if (cycles > 0) {
        const LogLine& last = recent_.back();
        LogLine s{last.stream, last.timed, ""};
        s.text = period_ == 1 ? "last message repeated " + std::to_string(cycles) + " times\r\n"
                              : "last " + std::to_string(period_) + " messages repeated " + std::to_string(cycles) +
                                    " times\r\n";
        out->push_back(s);
    }
    // The counted lines of a cycle that was not completed, as they came.
    for (size_t i = recent_.size() - rest; i < recent_.size(); ++i) out->push_back(recent_[i]);
    suppressed_ = 0;
    lastSummaryMs_ = nowMs;
}

namespace {

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Sink {
    std::mutex lock;
    LogSecrets secrets;  // guarded by lock
    LogRepeats repeats;  // guarded by lock
    std::once_flag ticker;
};

// Never destroyed: threads log until the process ends.
Sink& sink() {
    static Sink* s = new Sink;
    return *s;
}

// Written outside the sink's lock: a stalled reader of the output holds
// only the writer (the stream's own lock), never the masking of others.
void write_lines(const std::vector<LogLine>& lines) {
    for (const LogLine& l : lines) {
        std::string text = l.text;
        if (l.timed) {
            char prefix[16];
            time_t now = time(nullptr);
            struct tm tmv;
            localtime_r(&now, &tmv);
            snprintf(prefix, sizeof prefix, "[%02d:%02d:%02d] ", tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
            text.insert(0, prefix);
        }
        // One fwrite takes the stream's lock once: the line is not split
        // by another thread.
        fwrite(text.data(), 1, text.size(), l.stream);
    }
}

// Writes the count of a run that has gone quiet.
void ticker_loop() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::vector<LogLine> out;
        {
            std::lock_guard<std::mutex> l(sink().lock);
            sink().repeats.tick(steady_ms(), &out);
        }
        write_lines(out);
        if (!out.empty()) fflush(nullptr);
    }
}

int vlog(FILE* stream, const char* fmt, va_list ap) {
    char buf[4096];
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    if (n < 0) return n;
    std::string text(buf, std::min<size_t>((size_t)n, sizeof buf - 1));
    log_sink_write(stream, false, text);
    return (int)text.size();
}

}  // namespace

void log_sink_set_addresses(const std::vector<std::string>& urls) {
    std::lock_guard<std::mutex> l(sink().lock);
    sink().secrets.setCurrent(urls);
}

void log_sink_add_address(const std::string& url) {
    std::lock_guard<std::mutex> l(sink().lock);
    sink().secrets.add(url);
}

void log_sink_write(FILE* stream, bool timed, const std::string& text) {
    Sink& s = sink();
    std::vector<LogLine> out;
    bool holding;
    {
        std::lock_guard<std::mutex> l(s.lock);
        s.repeats.put(LogLine{stream, timed, s.secrets.mask(text)}, steady_ms(), &out);
        holding = s.repeats.holding();
    }
    if (holding) std::call_once(s.ticker, [] { std::thread(ticker_loop).detach(); });
    write_lines(out);
}

int log_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vlog(stdout, fmt, ap);
    va_end(ap);
    return n;
}

int log_eprintf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vlog(stderr, fmt, ap);
    va_end(ap);
    return n;
}

int orvx_printf(const char* fmt, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    int m = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (m < 0) m = 0;
    std::string text(buf, std::min<size_t>((size_t)m, sizeof buf - 1));
    log_sink_write(stdout, true, text);
    return (int)text.size() + 11;
}
