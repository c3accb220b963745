#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "common/kvx_clock.h"
#include "common/kvx_log.h"
#include "tests/harness/kvx_testsupport.h"

namespace {

std::string only_line() {
    auto lines = kvx_test::syslog_lines();
    EXPECT_EQ(1u, lines.size());
    return lines.empty() ? std::string() : lines.back().text;
}

class Logging : public ::testing::Test {
  protected:
    void SetUp() override {
        kvx_openlog("kvxlogtest", KVX_LOG_OPTIONS, LOG_USER);
        kvx_test::syslog_clear();
    }
    void TearDown() override { kvx_closelog(); }
};

TEST_F(Logging, LinesAreCutAndEndedAsDocumented) {
    struct {
        const char *name;
        std::string arg;
        std::string expect;
    } cases[] = {
        {"short", "hello", "hello\n"},
        {"exactly 4094", std::string(4094, 'a'), std::string(4094, 'a') + "\n"},
        {"4095 loses its last character", std::string(4094, 'b') + "c",
         std::string(4094, 'b') + "\n"},
        {"5000 characters", std::string(5000, 'd'), std::string(4094, 'd') + "\n"},
        {"percent in an argument", "100% sure %s %n", "100% sure %s %n\n"},
        {"text already ending in a newline", "line\n", "line\n\n"},
    };
    for (const auto &c : cases) {
        kvx_test::syslog_clear();
        kvx_log(LOG_WARNING, "%s", c.arg.c_str());
        auto lines = kvx_test::syslog_lines();
        ASSERT_EQ(1u, lines.size()) << c.name;
        EXPECT_EQ(c.expect, lines[0].text) << c.name;
        EXPECT_LE(lines[0].text.size(), 4095u) << c.name;
        EXPECT_EQ(LOG_WARNING, lines[0].priority) << c.name;
        EXPECT_EQ("kvxlogtest", lines[0].ident) << c.name;
        EXPECT_EQ(KVX_LOG_OPTIONS, lines[0].options) << c.name;
        EXPECT_EQ(LOG_USER, lines[0].facility) << c.name;
    }
}

TEST_F(Logging, ErrnoTextIsAppendedAndTheLineStillFits) {
    errno = EACCES;
    kvx_log_errno(LOG_ERR, "error opening %s", "/var/run/x.pid");
    EXPECT_EQ(std::string("error opening /var/run/x.pid: ") + std::strerror(EACCES) + "\n",
              only_line());
    EXPECT_EQ(EACCES, errno) << "logging must not change errno";

    kvx_test::syslog_clear();
    errno = ENOENT;
    kvx_log_errno(LOG_ERR, "%s", std::string(4090, 'x').c_str());
    std::string expect = std::string(4090, 'x') + ": " + std::strerror(ENOENT);
    expect.resize(4094);
    EXPECT_EQ(expect + "\n", only_line());
}

TEST_F(Logging, ErrnoTextOfATextEndingInANewlineStaysOnItsLine) {
    errno = ENOENT;
    kvx_log_errno(LOG_ERR, "open fail %s\n", "/var/run/mail.key");
    EXPECT_EQ(std::string("open fail /var/run/mail.key: ") + std::strerror(ENOENT) + "\n\n",
              only_line());
}

TEST_F(Logging, ErrnoTextIsTheOneCurrentAtTheCall) {
    // %s of a very long text may allocate inside the formatter; the saved error number wins.
    std::string big(100000, 'z');
    errno = EPIPE;
    kvx_log_errno(LOG_ERR, "%s", big.c_str());
    std::string text = only_line();
    ASSERT_EQ(4095u, text.size());
    EXPECT_EQ(std::string(4094, 'z') + "\n", text);

    kvx_test::syslog_clear();
    errno = EPIPE;
    kvx_log_errno(LOG_DEBUG, "%d%%", 50);
    EXPECT_EQ(std::string("50%: ") + std::strerror(EPIPE) + "\n", only_line());
}

// ---- lines a peer can repeat ----

// A monotonic clock the test moves by hand (milliseconds); the wall clock is the host's.
long long hand_ms = 0;
const kvx_clock_ops kHandClock = {
    [](struct timespec *ts) { return clock_gettime(CLOCK_REALTIME, ts); },
    [](struct timespec *ts) {
        ts->tv_sec = static_cast<time_t>(hand_ms / 1000);
        ts->tv_nsec = static_cast<long>(hand_ms % 1000) * 1000000L;
        return 0;
    },
    [](const struct timespec *, struct timespec *) { return 0; },
    [](const struct timespec *) {
        errno = EPERM;
        return -1;
    },
};

class LimitedLines : public Logging {
  protected:
    void SetUp() override {
        Logging::SetUp();
        hand_ms = 1000000;
        kvx_clock_install(&kHandClock);
    }
    void TearDown() override {
        kvx_clock_install(nullptr);
        Logging::TearDown();
    }
    static std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const auto &l : kvx_test::syslog_lines()) out.push_back(l.text);
        return out;
    }
    static std::string left_out(unsigned long n) { return std::to_string(n) + " more like the next were left out\n"; }
};

// A flood in one window: the first lines exactly as they stand (no count), errno kept and its
// text added where asked, then nothing; the next occurrence after the window gives the summary
// with the exact count, then its own line as it stands.
TEST_F(LimitedLines, AFloodGivesAFewLinesAsTheyStandThenOneSummaryWithTheExactCount) {
    kvx_log_limit limit;
    for (int i = 0; i < 1000; ++i) {
        errno = EAGAIN;
        kvx_log_limited(limit, i % 2, LOG_ERR, "refused %d", i);
        EXPECT_EQ(EAGAIN, errno);
        hand_ms += 50;  // 1000 in 50 s: one window
    }
    const std::string again = std::string(": ") + std::strerror(EAGAIN);
    ASSERT_EQ(KVX_LOG_WINDOW_LINES, 5u);
    EXPECT_EQ((std::vector<std::string>{"refused 0\n", "refused 1" + again + "\n", "refused 2\n",
                                        "refused 3" + again + "\n", "refused 4\n"}),
              texts());
    EXPECT_EQ(LOG_ERR, kvx_test::syslog_lines().front().priority);

    kvx_test::syslog_clear();
    hand_ms += 10000;  // the window (60 s from its first line) has ended
    KVX_LOG_LIMITED(limit, LOG_ERR, "refused %d", 1000);
    EXPECT_EQ((std::vector<std::string>{left_out(995), "refused 1000\n"}), texts());
    const auto lines = kvx_test::syslog_lines();
    EXPECT_EQ(LOG_ERR, lines.front().priority) << "the summary at the line's priority";
}

// After a quiet minute the next fault reads as it stands, with the summary of the flood before it
// only when something was left out; a flood never silences a later fault for longer than that.
TEST_F(LimitedLines, AQuietWindowStartsAfresh) {
    struct step {
        const char *name;
        int occurrences;
        long long then_wait_ms;
        std::vector<std::string> expect;
    };
    const std::vector<step> steps = {
        {"a million at once", 1000000, 60000,
         {"fault\n", "fault\n", "fault\n", "fault\n", "fault\n"}},
        {"one after a quiet minute", 1, 60000, {left_out(999995), "fault\n"}},
        {"one more after another quiet minute: nothing was left out", 1, 59999, {"fault\n"}},
        {"a millisecond short of the minute: the same window", 5, 1, {"fault\n", "fault\n", "fault\n", "fault\n"}},
        {"the minute is up", 1, 0, {left_out(1), "fault\n"}},
    };
    kvx_log_limit limit;
    for (const auto &s : steps) {
        SCOPED_TRACE(s.name);
        kvx_test::syslog_clear();
        for (int i = 0; i < s.occurrences; ++i) KVX_LOG_LIMITED(limit, LOG_WARNING, "fault");
        EXPECT_EQ(s.expect, texts());
        hand_ms += s.then_wait_ms;
    }
}

// A flood that goes on for ten minutes: a few lines a minute, and the lines written plus the
// counts of the summaries add up to every occurrence.
TEST_F(LimitedLines, ALongFloodCostsAFewLinesAMinuteAndEveryOccurrenceIsAccountedFor) {
    kvx_log_limit limit;
    const int per_second = 200, seconds = 600;
    for (int t = 0; t < seconds; ++t) {
        for (int i = 0; i < per_second; ++i) KVX_LOG_LIMITED(limit, LOG_ERR, "junk %d", i);
        hand_ms += 1000;
    }
    KVX_LOG_LIMITED(limit, LOG_ERR, "junk %d", -1);  // the last window's summary
    unsigned long written = 0, summarised = 0, summaries = 0;
    for (const auto &text : texts()) {
        unsigned long n = 0;
        char tail[64] = {};
        if (std::sscanf(text.c_str(), "%lu more like the next were left out%63s", &n, tail) == 1) {
            summarised += n;
            ++summaries;
        } else {
            EXPECT_EQ(0u, text.rfind("junk ", 0)) << text;
            ++written;
        }
    }
    EXPECT_EQ(static_cast<unsigned long>(per_second * seconds + 1), written + summarised);
    EXPECT_EQ(10u, summaries);
    EXPECT_EQ(10u * KVX_LOG_WINDOW_LINES + 1, written);
}

// Each place has its own limit: a flood at one leaves another's first line alone; threads may
// share a place.
TEST_F(LimitedLines, PlacesAreLimitedOnTheirOwn) {
    kvx_log_limit flooded, other;
    for (int i = 0; i < 100; ++i) kvx_log_limited(flooded, 0, LOG_ERR, "flooded");
    kvx_log_limited(other, 0, LOG_ERR, "other fault %s", "here");
    const auto all = texts();
    ASSERT_EQ(KVX_LOG_WINDOW_LINES + 1, all.size());
    EXPECT_EQ("other fault here\n", all.back());

    kvx_test::syslog_clear();
    kvx_clock_install(nullptr);
    kvx_log_limit shared;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) kvx_log_limited(shared, 0, LOG_ERR, "shared");
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(KVX_LOG_WINDOW_LINES, texts().size());
}

}  // namespace
