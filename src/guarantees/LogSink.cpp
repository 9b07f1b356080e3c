#include "LogSink.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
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

void LogSecrets::hold(const std::string& url) {
    if (url.empty()) return;
    if (++held_[url] == 1) rebuild();
}

void LogSecrets::release(const std::string& url) {
    auto it = held_.find(url);
    if (it == held_.end()) return;
    if (--it->second > 0) return;
    held_.erase(it);
    // A connect that ends with its address replaced: it goes on as a
    // replaced one, until newer ones push it out.
    if (std::find(current_.begin(), current_.end(), url) == current_.end()) {
        recent_.erase(std::remove(recent_.begin(), recent_.end(), url), recent_.end());
        recent_.push_back(url);
        while (recent_.size() > kRecentKept) recent_.pop_front();
    }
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
    for (const auto& h : held_) showsOf(h.first);
    auto take = [&](const std::string& url) {
        for (std::string& t : rtmp_url_hidden_texts(url.c_str()))
            if (std::find(texts_.begin(), texts_.end(), t) == texts_.end() &&
                std::find(shown.begin(), shown.end(), t) == shown.end())
                texts_.push_back(std::move(t));
    };
    for (const std::string& u : current_) take(u);
    for (const std::string& u : recent_) take(u);
    for (const auto& h : held_) take(h.first);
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

std::string log_line_cut(const std::string& text) {
    if (text.size() <= kLogMaxLineChars) return text;
    size_t endLen = 0;
    if (text.back() == '\n') endLen = text.size() >= 2 && text[text.size() - 2] == '\r' ? 2 : 1;
    return text.substr(0, kLogMaxLineChars - endLen) + text.substr(text.size() - endLen);
}

bool LogFaultRate::admit(const LogLine& line, int64_t nowMs, std::vector<LogLine>* out) {
    if (!line.fault) return true;
    Kind& k = kinds_[line.fault];
    if (nowMs - k.since >= 1000) {
        close(line.fault, k, out);
        k.since = nowMs;
        k.written = 0;
    }
    k.stream = line.stream;
    if (k.written < kLinesPerSecond) {
        ++k.written;
        return true;
    }
    ++k.dropped;
    return false;
}

void LogFaultRate::tick(int64_t nowMs, std::vector<LogLine>* out) {
    for (auto& kv : kinds_)
        if (kv.second.dropped > 0 && nowMs - kv.second.since >= 1000) close(kv.first.c_str(), kv.second, out);
}

void LogFaultRate::close(const char* kind, Kind& k, std::vector<LogLine>* out) {
    if (k.dropped == 0) return;
    LogLine l;
    l.stream = k.stream;
    l.timed = true;
    l.text = std::to_string(k.dropped) + " log lines of " + kind + " not written: more than " +
             std::to_string(kLinesPerSecond) + " a second\r\n";
    out->push_back(std::move(l));
    k.dropped = 0;
}

LogLine LogOutbox::droppedNotice() {
    LogLine l;
    l.stream = droppedStream_;
    l.timed = true;
    l.text = std::to_string(dropped_) + " log lines dropped: the output was not read\r\n";
    dropped_ = 0;
    return l;
}

bool LogOutbox::push(LogLine line) {
    if (lines_.size() >= kMaxLines || bytes_ + line.text.size() > kMaxBytes) {
        if (dropped_++ == 0) droppedStream_ = line.stream;
        return false;
    }
    // The count goes where the lines went missing (it may pass the bound
    // by its one line).
    if (dropped_ > 0) {
        lines_.push_back(droppedNotice());
        bytes_ += lines_.back().text.size();
    }
    bytes_ += line.text.size();
    lines_.push_back(std::move(line));
    return true;
}

void LogOutbox::take(std::vector<LogLine>* out) {
    for (LogLine& l : lines_) out->push_back(std::move(l));
    lines_.clear();
    bytes_ = 0;
    if (dropped_ > 0) out->push_back(droppedNotice());
}

namespace {

int64_t steady_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

thread_local const char* t_fault = nullptr;

// What one thread has written to one stream since its last line end.
struct Partial {
    std::string text;
    bool timed = false;
    const char* fault = nullptr;
    time_t wall = 0;
    int64_t lastMs = 0;
};

// A part of a line longer than this is taken as a line of its own.
constexpr size_t kMaxPartial = 64 * 1024;
// A part of a line left alone this long is written as it is.
constexpr int64_t kPartialIdleMs = 1000;

struct Sink {
    std::mutex lock;
    std::condition_variable wake;     // the writer: lines are queued
    std::condition_variable written;  // the threads that log: lines are out
    LogSecrets secrets;               // guarded by lock
    LogRepeats repeats;               // guarded by lock
    LogFaultRate faults;              // guarded by lock
    LogOutbox outbox;                 // guarded by lock
    std::map<std::pair<std::thread::id, FILE*>, Partial> partials;  // guarded by lock
    uint64_t queuedSeq = 0;           // guarded by lock: the last line queued
    uint64_t writtenSeq = 0;          // guarded by lock: the last line out
    // The output did not take a line within kLogFlowWaitMs: nobody waits
    // for it until the writer has caught up. Guarded by lock.
    bool slow = false;
    std::once_flag writer;
    // Lines queued and not yet written; read by signal handlers.
    std::atomic<long> unwritten{0};
};

// Never destroyed: threads log until the process ends.
Sink& sink() {
    static Sink* s = new Sink;
    return *s;
}

void queue_line(Sink& s, LogLine line) {
    if (!s.outbox.push(std::move(line))) return;
    ++s.queuedSeq;
    ++s.unwritten;
}

// Lines as the repeat count lets them through, under the bound of their
// kind of fault.
void queue_lines(Sink& s, const std::vector<LogLine>& lines, int64_t nowMs) {
    for (const LogLine& l : lines) {
        std::vector<LogLine> counts;
        bool admitted = s.faults.admit(l, nowMs, &counts);
        for (LogLine& c : counts) queue_line(s, std::move(c));
        if (admitted) queue_line(s, l);
    }
}

void put_whole(Sink& s, FILE* stream, const Partial& p, std::string text, int64_t nowMs) {
    LogLine line;
    line.stream = stream;
    line.timed = p.timed;
    line.text = log_line_cut(s.secrets.mask(text));
    line.fault = p.fault;
    line.wall = p.wall;
    std::vector<LogLine> out;
    s.repeats.put(line, nowMs, &out);
    queue_lines(s, out, nowMs);
}

// The sink's own threads take no SIGINT: its handler waits for them.
void refuse_sigint() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGINT);
    pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

void write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w > 0) {
            p += w;
            n -= (size_t)w;
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else if (w < 0 && errno == EAGAIN) {
            // A descriptor left non-blocking: the writer is the one thread
            // that may wait for the output.
            struct pollfd pf = {fd, POLLOUT, 0};
            poll(&pf, 1, 1000);
        } else {
            return;  // closed or broken: the line is lost, not retried
        }
    }
}

std::string with_prefix(const LogLine& l) {
    if (!l.timed) return l.text;
    char prefix[32];
    time_t at = l.wall ? l.wall : time(nullptr);
    struct tm tmv;
    localtime_r(&at, &tmv);
    snprintf(prefix, sizeof prefix, "[%02d:%02d:%02d] ", tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    return prefix + l.text;
}

// The one thread that writes the log: takes what is queued, writes it
// without the lock, and every 200 ms writes the count of a run gone quiet
// and a part of a line left alone. It writes to the streams' descriptors,
// so it holds no lock of stdio's: a blocked write holds only itself.
void writer_loop() {
    refuse_sigint();
    Sink& s = sink();
    std::vector<LogLine> batch;
    uint64_t done = 0;
    for (;;) {
        uint64_t upTo;
        {
            std::unique_lock<std::mutex> l(s.lock);
            s.wake.wait_for(l, std::chrono::milliseconds(200), [&] { return !s.outbox.empty(); });
            int64_t now = steady_ms();
            std::vector<LogLine> out;
            s.repeats.tick(now, &out);
            queue_lines(s, out, now);
            out.clear();
            s.faults.tick(now, &out);
            queue_lines(s, out, now);
            for (auto it = s.partials.begin(); it != s.partials.end();) {
                if (now - it->second.lastMs >= kPartialIdleMs) {
                    put_whole(s, it->first.second, it->second, it->second.text, now);
                    it = s.partials.erase(it);
                } else {
                    ++it;
                }
            }
            batch.clear();
            s.outbox.take(&batch);
            upTo = s.queuedSeq;
        }
        // Lines of one stream in a row go out in one write.
        for (size_t i = 0; i < batch.size();) {
            FILE* stream = batch[i].stream ? batch[i].stream : stdout;
            std::string text;
            for (; i < batch.size() && (batch[i].stream ? batch[i].stream : stdout) == stream; ++i)
                text += with_prefix(batch[i]);
            write_all(log_sink_output_fd(stream), text.data(), text.size());
        }
        s.unwritten -= (long)(upTo - done);
        done = upTo;
        {
            std::lock_guard<std::mutex> l(s.lock);
            s.writtenSeq = upTo;
            if (s.outbox.empty() && s.writtenSeq == s.queuedSeq) s.slow = false;
        }
        s.written.notify_all();
    }
}

void start_writer(Sink& s) {
    std::call_once(s.writer, [] {
        std::thread(writer_loop).detach();
        // A program that ends by returning or exit() has its last lines out.
        atexit([] { log_sink_drain(1000); });
    });
}

int vlog(FILE* stream, bool timed, const char* fmt, va_list ap) {
    va_list again;
    va_copy(again, ap);
    char buf[1024];
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    if (n < 0) {
        va_end(again);
        return n;
    }
    std::string text;
    if ((size_t)n < sizeof buf) {
        text.assign(buf, (size_t)n);
    } else {
        // Formatted whole: the line is masked before it is cut.
        text.resize((size_t)n + 1);
        vsnprintf(&text[0], text.size(), fmt, again);
        text.resize((size_t)n);
    }
    va_end(again);
    log_sink_write(stream, timed, text);
    return (int)text.size();
}

}  // namespace

namespace {
// The real standard output and error once the sink owns the streams.
std::atomic<int> g_realOut{-1}, g_realErr{-1};

// Reads what is written to the process's own standard output and error
// into the log.
void stream_reader_loop(int outFd, int errFd) {
    refuse_sigint();
    char buf[65536];
    for (;;) {
        struct pollfd p[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno != EINTR) return;
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n > 0) log_sink_write(i == 0 ? stdout : stderr, false, std::string(buf, (size_t)n));
        }
    }
}

// fd becomes the write end of a pipe; the read end, and the real output,
// are returned.
bool pipe_in_place_of(int fd, int* readEnd, int* real) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    *real = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (*real < 0 || dup2(p[1], fd) < 0) {
        close(p[0]);
        close(p[1]);
        if (*real >= 0) close(*real);
        return false;
    }
    close(p[1]);
    *readEnd = p[0];
    return true;
}
}  // namespace

void log_sink_own_standard_streams() {
    if (g_realOut.load() >= 0) return;
    fflush(stdout);
    fflush(stderr);
    int outRead, errRead, realOut, realErr;
    if (!pipe_in_place_of(STDOUT_FILENO, &outRead, &realOut)) return;
    if (!pipe_in_place_of(STDERR_FILENO, &errRead, &realErr)) {
        dup2(realOut, STDOUT_FILENO);
        close(realOut);
        close(outRead);
        return;
    }
    g_realOut = realOut;
    g_realErr = realErr;
    std::thread(stream_reader_loop, outRead, errRead).detach();
}

int log_sink_output_fd(FILE* stream) {
    if (stream == stdout && g_realOut.load() >= 0) return g_realOut.load();
    if (stream == stderr && g_realErr.load() >= 0) return g_realErr.load();
    return fileno(stream);
}

LogFaultScope::LogFaultScope(const char* kind) : outer_(t_fault) { t_fault = kind; }
LogFaultScope::~LogFaultScope() { t_fault = outer_; }

void log_sink_set_addresses(const std::vector<std::string>& urls) {
    std::lock_guard<std::mutex> l(sink().lock);
    sink().secrets.setCurrent(urls);
}

void log_sink_add_address(const std::string& url) {
    std::lock_guard<std::mutex> l(sink().lock);
    sink().secrets.add(url);
}

void log_sink_hold_address(const std::string& url) {
    std::lock_guard<std::mutex> l(sink().lock);
    sink().secrets.hold(url);
}

void log_sink_release_address(const std::string& url) {
    std::lock_guard<std::mutex> l(sink().lock);
    sink().secrets.release(url);
}

void log_sink_write(FILE* stream, bool timed, const std::string& text) {
    if (text.empty()) return;
    Sink& s = sink();
    start_writer(s);
    int64_t now = steady_ms();
    std::unique_lock<std::mutex> l(s.lock);
    uint64_t before = s.queuedSeq;
    Partial& p = s.partials[std::make_pair(std::this_thread::get_id(), stream)];
    if (p.text.empty()) {
        p.timed = timed;
        p.fault = t_fault;
        p.wall = time(nullptr);
    }
    p.lastMs = now;
    size_t from = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
        p.text.append(text, from, nl + 1 - from);
        put_whole(s, stream, p, std::move(p.text), now);
        p.text.clear();
        from = nl + 1;
        // The further lines of one call continue its message: one time
        // prefix for the call, as its text was written.
        p.timed = false;
        p.fault = t_fault;
        p.wall = time(nullptr);
    }
    p.text.append(text, from, std::string::npos);
    if (p.text.size() > kMaxPartial) {
        put_whole(s, stream, p, std::move(p.text), now);
        p.text.clear();
    }
    if (p.text.empty()) s.partials.erase(std::make_pair(std::this_thread::get_id(), stream));
    uint64_t mine = s.queuedSeq;
    if (mine == before) return;
    s.wake.notify_one();
    if (s.slow) return;
    // While the output flows, the line is out before the caller goes on; the
    // first line it does not take in time marks it slow for everyone.
    if (!s.written.wait_for(l, std::chrono::milliseconds(kLogFlowWaitMs), [&] { return s.writtenSeq >= mine || s.slow; }))
        s.slow = true;
}

void log_sink_drain(int maxMs) {
    int64_t end = steady_ms() + maxMs;
    while (sink().unwritten.load() > 0 && steady_ms() < end) {
        struct timespec ts = {0, 2 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
}

void log_sink_last_words(const char* text, int drainMs) {
    log_sink_drain(drainMs);
    // Not waited for: the descriptor is non-blocking for this one write (its
    // flags are shared with whoever else holds it, so they are put back).
    int fd = log_sink_output_fd(stdout);
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    ssize_t w = write(fd, text, strlen(text));
    (void)w;
    if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags);
}

int log_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vlog(stdout, false, fmt, ap);
    va_end(ap);
    return n;
}

int log_eprintf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vlog(stderr, false, fmt, ap);
    va_end(ap);
    return n;
}

int orvx_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vlog(stdout, true, fmt, ap);
    va_end(ap);
    return n < 0 ? n : n + 11;
}
