// The log sink's rules without a process around them: which lines of a
// sequence are written, counted and summarised, and which address texts
// stay masked as addresses are replaced.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
