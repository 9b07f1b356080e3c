// The log sink's rules without a process around them: which lines of a
// sequence are written, counted and summarised, which address texts stay
// masked as addresses are replaced, and what the sink writes to a stream of
// its own (a pipe read by the test) when a line comes in pieces, is too
// long, or is one of a flood.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <string>
#include <vector>

#include "AddressForLog.h"
#include "LogSink.h"

namespace {

struct In {
    std::string text;  // "" : a tick of the clock only
    int64_t ms;
};

std::vector<std::string> run(const std::vector<In>& in) {
    LogRepeats r;
    std::vector<LogLine> out;
    for (const In& i : in) {
        if (i.text.empty())
            r.tick(i.ms, &out);
        else
            r.put(LogLine{stdout, true, i.text}, i.ms, &out);
    }
    std::vector<std::string> texts;
    for (const LogLine& l : out) texts.push_back(l.text);
    return texts;
}

// n copies of a cycle, one line a millisecond from t.
std::vector<In> repeat(const std::vector<std::string>& cycle, int n, int64_t t = 0) {
    std::vector<In> v;
    for (int i = 0; i < n; ++i)
        for (const std::string& s : cycle) v.push_back({s, t++});
    return v;
}
std::vector<In> operator+(std::vector<In> a, const std::vector<In>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
std::vector<std::string> texts(const std::vector<std::string>& cycle, int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.insert(v.end(), cycle.begin(), cycle.end());
    return v;
}
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(LogRepeats, Table) {
    const std::string rep1 = "last message repeated ", rep2 = "last 2 messages repeated ";
    struct Case {
        const char* name;
        std::vector<In> in;
        std::vector<std::string> out;
    } cases[] = {
        {"a line 15 times, then another", repeat({"A"}, 15) + std::vector<In>{{"B", 20}},
         texts({"A"}, 11) + std::vector<std::string>{rep1 + "4 times\r\n", "B"}},
        {"a few repeats are all written", repeat({"A"}, 3) + std::vector<In>{{"B", 5}}, texts({"A"}, 3) + texts({"B"}, 1)},
        // A bad frame's checksum line and its NACK line, over and over.
        {"a pair of lines", repeat({"A", "B"}, 15) + std::vector<In>{{"C", 40}},
         texts({"A", "B"}, 11) + std::vector<std::string>{rep2 + "4 times\r\n", "C"}},
        {"a pair cut inside a cycle: the counted half is written", repeat({"A", "B"}, 13) + std::vector<In>{{"A", 30}, {"C", 31}},
         texts({"A", "B"}, 11) + std::vector<std::string>{rep2 + "2 times\r\n", "A", "C"}},
        {"lines that only look back once", {{"A", 0}, {"B", 1}, {"A", 2}, {"C", 3}, {"A", 4}, {"B", 5}},
         {"A", "B", "A", "C", "A", "B"}},
        {"a run gone quiet is summarised once", repeat({"A"}, 13) + std::vector<In>{{"", 500}, {"", 1100}, {"", 3000}},
         texts({"A"}, 11) + std::vector<std::string>{rep1 + "2 times\r\n"}},
        // Another line between the repeats does not start the count again.
        {"a counted run cut by one line goes on being counted",
         repeat({"A"}, 13) + std::vector<In>{{"T", 20}, {"A", 21}, {"A", 22}, {"A", 23}, {"B", 24}},
         texts({"A"}, 11) + std::vector<std::string>{rep1 + "2 times\r\n", "T", "A", rep1 + "2 times\r\n", "B"}},
    };
    for (const Case& c : cases) EXPECT_EQ(run(c.in), c.out) << c.name;
}

// A flood that never stops is still summarised, every 10 s, and memory
// stays what it was.
TEST(LogRepeats, AnEndlessFloodIsSummarisedPeriodically) {
    LogRepeats r;
    std::vector<LogLine> out;
    const int64_t kMs = 25000;
    for (int64_t t = 0; t < kMs; ++t) r.put(LogLine{stderr, false, "checksum=107\r\n"}, t, &out);
    long written = 0, counted = 0;
    for (const LogLine& l : out) {
        EXPECT_EQ(l.stream, stderr);
        if (l.text == "checksum=107\r\n") {
            ++written;
        } else {
            ASSERT_EQ(l.text.rfind("last message repeated ", 0), 0u) << l.text;
            counted += std::stol(l.text.substr(22));
        }
    }
    EXPECT_EQ(written, 11);
    EXPECT_EQ(out.size(), 11u + 2u) << "two summaries in 25 s";
    r.tick(kMs + 2000, &out);
    counted += std::stol(out.back().text.substr(22));
    EXPECT_EQ(written + counted, kMs) << "every line written or counted";
}

TEST(LogSecrets, ReplacedAddressesStayMaskedForAWhile) {
    LogSecrets s;
    const std::string line = "RTMP host not found: old-secret-key / new-secret-key";
    s.setCurrent({"rtmp://old-secret-key:1@h/live/x"});
    s.setCurrent({"rtmp://h/live/new-secret-key"});
    EXPECT_EQ(s.mask(line), std::string("RTMP host not found: ") + LOG_MASK + " / " + LOG_MASK);
    // Pushed out by newer ones only.
    for (int i = 0; i <= (int)LogSecrets::kRecentKept; ++i) s.setCurrent({"rtmp://h/live/k" + std::to_string(i) + "-x"});
    EXPECT_EQ(s.mask(line), line);
    // What an address shows is not masked because another one hides it.
    s.setCurrent({"rtmp://127.0.0.1\\hidden-key", "rtmp://127.0.0.1:1935/live/k-key"});
    EXPECT_EQ(s.mask("url:rtmp://127.0.0.1:1935/live, 127.0.0.1\\hidden-key"),
              std::string("url:rtmp://127.0.0.1:1935/live, ") + LOG_MASK);
}

// A stream of the sink's own, and what came out of it.
class SinkPipe {
public:
    SinkPipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        readFd_ = fds[0];
        fcntl(readFd_, F_SETFL, O_NONBLOCK);
        stream_ = fdopen(fds[1], "w");
    }
    ~SinkPipe() {
        if (stream_) fclose(stream_);
        if (readFd_ >= 0) close(readFd_);
    }
    FILE* stream() const { return stream_; }
    // What was written, once it holds needle (or after 5 s).
    std::string until(const std::string& needle) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (out_.find(needle) == std::string::npos && std::chrono::steady_clock::now() < end) {
            struct pollfd p = {readFd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buf[65536];
            ssize_t n = read(readFd_, buf, sizeof buf);
            if (n > 0) out_.append(buf, (size_t)n);
        }
        return out_;
    }

private:
    int readFd_ = -1;
    FILE* stream_ = nullptr;
    std::string out_;
};

// Whether text holds a piece of secret at least n characters long.
bool holds_piece(const std::string& text, const std::string& secret, size_t n) {
    for (size_t at = 0; at + n <= secret.size(); ++at)
        if (text.find(secret.substr(at, n)) != std::string::npos) return true;
    return false;
}

TEST(LogSink, LinesAreMaskedWholeThenCut) {
    std::string longKey;
    for (int i = 0; i < 600; ++i) longKey += (char)('a' + (i * 7) % 26);
    const std::string held = "rtmp://QZK30user:pw@203.0.113.9/live/held-key-42";
    struct Case {
        const char* name;
        std::vector<std::string> addresses;  // the list in use when the line comes
        std::vector<std::string> writes;     // one line, in pieces
        std::string shown;                   // what the output shows for it
        std::vector<std::string> secrets;    // never in the output, nor a piece of 8
    } cases[] = {
        {"a key split across two writes of one line",
         {"rtmp://127.0.0.1/live/SPLITKEY123"},
         {"url=rtmp://127.0.0.1/live/SPLIT", "KEY123 ok\n"},
         std::string("url=rtmp://127.0.0.1/live/") + LOG_MASK + " ok\n",
         {"SPLITKEY123"}},
        // The key stands across the 4095th character.
        {"a line too long: masked whole, cut, its line end kept",
         {"rtmp://127.0.0.1/live/" + longKey},
         {"Unknown option " + std::string(3700, '.') + longKey + std::string(500, '~') + "\r\n"},
         ("Unknown option " + std::string(3700, '.') + LOG_MASK + std::string(500, '~')).substr(0, kLogMaxLineChars - 2) +
             "\r\n",
         {longKey}},
        // Twenty later lists while a connect still uses the address.
        {"the address a connect uses, after 20 replacements",
         {"rtmp://203.0.113.1/live/k20"},
         {"RTMP host not found: QZK30user (held-key-42)\n"},
         std::string("RTMP host not found: ") + LOG_MASK + " (" + LOG_MASK + ")\n",
         {"QZK30user", "held-key-42"}},
    };
    log_sink_hold_address(held);
    log_sink_set_addresses({held});
    for (int i = 0; i < 20; ++i) log_sink_set_addresses({"rtmp://203.0.113.1/live/k" + std::to_string(i + 1)});
    for (const Case& c : cases) {
        SinkPipe pipe;
        log_sink_set_addresses(c.addresses);
        for (const std::string& w : c.writes) log_sink_write(pipe.stream(), false, w);
        log_sink_write(pipe.stream(), false, "next line\n");
        std::string out = pipe.until("next line\n");
        EXPECT_EQ(out, c.shown + "next line\n") << c.name;
        for (const std::string& secret : c.secrets)
            EXPECT_FALSE(holds_piece(out, secret, std::min<size_t>(8, secret.size()))) << c.name << ": " << secret;
    }
    log_sink_release_address(held);
    log_sink_set_addresses({});
}

// Threads that write their lines in pieces at the same time: every line
// comes out whole, each thread's in its order.
TEST(LogSink, ConcurrentPiecesMakeWholeLines) {
    SinkPipe pipe;
    const int kThreads = 4, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                log_sink_write(pipe.stream(), false, "thread " + std::to_string(t) + " ");
                log_sink_write(pipe.stream(), false, "line " + std::to_string(i) + "\n");
            }
        });
    for (std::thread& th : threads) th.join();
    log_sink_write(pipe.stream(), false, "end\n");
    std::string out = pipe.until("end\n");
    std::vector<int> next(kThreads, 0);
    size_t lines = 0;
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        std::string line = out.substr(at, end - at);
        at = end + 1;
        if (line == "end") break;
        int t = -1, i = -1;
        ASSERT_EQ(sscanf(line.c_str(), "thread %d line %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(i, next[t]++) << line;
        ++lines;
    }
    EXPECT_EQ(lines, (size_t)(kThreads * kLines));
}

// Secrets of 1-2 characters and keys of up to 5 digits are too common to
// mask wherever they appear; in a line about their own address (librtmp's
// message while it reads or uses it) they are masked where they stand alone.
TEST(AddressForLog, ShortSecretsLeaveLinesAboutTheirAddress) {
    struct Case {
        const char* url;
        const char* line;
        std::string shown;
    } cases[] = {
        {"rtmp://127.0.0.1/live/x Zj=1", "Unknown option Zj", std::string("Unknown option ") + LOG_MASK},
        {"rtmp://127.0.0.1:1935/live/48213", "play 48213 failed (1935)",
         std::string("play ") + LOG_MASK + " failed (1935)"},
        {"rtmp://Zj:pw@127.0.0.1/live/x", "host Zj, pw", std::string("host ") + LOG_MASK + ", " + LOG_MASK},
        {"rtmp://127.0.0.1/live/x Zj=1", "Zjx and xZj stay", "Zjx and xZj stay"},
    };
    for (const Case& c : cases) EXPECT_EQ(rtmp_text_for_log(c.line, c.url), c.shown) << c.url;
    // librtmp reads no user information: the address it is given has none.
    EXPECT_EQ(rtmp_url_without_user("rtmp://QZK30user:pw@host:1935/live/k"), "rtmp://host:1935/live/k");
    EXPECT_EQ(rtmp_url_without_user("rtmp://host/live/k@x"), "rtmp://host/live/k@x");
}

// Varied lines of one kind of fault: 20 a second are written, whatever
// their content; the rest are counted once the second is over. Lines of
// another kind, or of none, are not held back.
TEST(LogFaultRate, BoundsEachKindPerSecond) {
    LogFaultRate r;
    std::vector<LogLine> out;
    long written = 0, other = 0;
    for (int i = 0; i < 500; ++i) {
        LogLine bad{stdout, true, "checksum=" + std::to_string(i) + "\r\n", "bad frames"};
        LogLine plain{stdout, true, "line " + std::to_string(i) + "\r\n", nullptr};
        written += r.admit(bad, i, &out);
        other += r.admit(plain, i, &out);
    }
    EXPECT_EQ(written, LogFaultRate::kLinesPerSecond);
    EXPECT_EQ(other, 500);
    EXPECT_TRUE(out.empty());
    r.tick(999, &out);
    EXPECT_TRUE(out.empty()) << "the second is not over";
    r.tick(1000, &out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].text, "480 log lines of bad frames not written: more than 20 a second\r\n");
    r.tick(5000, &out);
    EXPECT_EQ(out.size(), 1u) << "counted once";
}

// The queue to the writer: a line that does not fit is dropped and counted,
// and the count stands where the lines went missing.
TEST(LogOutbox, DropsAndCountsWhatDoesNotFit) {
    LogOutbox box;
    size_t n = LogOutbox::kMaxLines;
    for (size_t i = 0; i < n + 3; ++i) box.push(LogLine{stdout, false, "l" + std::to_string(i) + "\n"});
    std::vector<LogLine> out;
    box.take(&out);
    ASSERT_EQ(out.size(), n + 1);
    EXPECT_EQ(out[n - 1].text, "l" + std::to_string(n - 1) + "\n");
    EXPECT_EQ(out[n].text, "3 log lines dropped: the output was not read\r\n");
    // Room again: the next line is queued, and no count before it.
    out.clear();
    box.push(LogLine{stdout, false, "after\n"});
    box.take(&out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].text, "after\n");
    // A line too big for the room left is dropped; the next that fits
    // comes after the count.
    box.push(LogLine{stdout, false, std::string(LogOutbox::kMaxBytes + 1, 'x')});
    box.push(LogLine{stdout, false, "fits\n"});
    out.clear();
    box.take(&out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].text, "1 log lines dropped: the output was not read\r\n");
    EXPECT_EQ(out[1].text, "fits\n");
}

}  // namespace
