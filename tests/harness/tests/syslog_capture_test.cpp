// The syslog capture library records what programs log, exactly, one line per message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <syslog.h>
#include <vector>

#include "tests/harness/kvx_testsupport.h"

namespace {

using kvx_test::syslog_line;

// Runs a helper program whose arguments are a script of syslog calls, then reads back what was
// captured and compares it field by field. The fixture empties the capture before each test, probe
// runs the script in a child process, and the pids it printed are matched against those stored in
// the captured lines. The capture is shared state, so the loops that run several cases clear it
// again on each pass. Three tests leave this path: one starts several writers at once, one runs
// the probe with capture turned off, and one logs from the test process itself.
struct probe_run {
    kvx_test::run_result result;
    std::vector<int> pids;  // every process that ran commands, in the order they said so
};

probe_run probe(const std::vector<std::string> &commands, const std::vector<std::string> &env = {}) {
    std::vector<std::string> argv{kvx_test::bin("kvx_syslog_probe")};
    argv.insert(argv.end(), commands.begin(), commands.end());
    probe_run r{kvx_test::run(argv, env), {}};
    // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function returning
    // probe_run cannot do. Callers therefore get the result even after a failure here.
    EXPECT_EQ(0, r.result.exit_code()) << r.result.err;
    size_t at = 0;
    // With "pid 12\npid 15\n" the first match is at 0 and stoi reads 12, stopping at the newline.
    // Moving on by 4 keeps the search from finding the same entry again, and the next match is at
    // 7.
    while ((at = r.result.out.find("pid ", at)) != std::string::npos) {
        r.pids.push_back(std::stoi(r.result.out.substr(at + 4)));
        at += 4;
    }
    return r;
}

std::string num(int n) { return std::to_string(n); }

// Each part breaks a different shortcut: the percent signs if the text were used as a format, the
// newlines if a message were written raw to a one-line record, the tab and backslash if escaping
// were not undone exactly.
const std::string kAwkward = "50% done %s %n\nsecond line\twith a tab, a back\\slash\n";

class SyslogCapture : public ::testing::Test {
  protected:
    void SetUp() override { kvx_test::syslog_clear(); }
};

TEST_F(SyslogCapture, EveryEntryPointRecordsIdentOptionsFacilityLevelPidAndTextExactly) {
    for (const char *via : {"syslog", "vsyslog", "chk", "vchk"}) {
        // SetUp runs once per test, not per pass, so without this the second pass would find two
        // lines.
        kvx_test::syslog_clear();
        auto r = probe({"open", "kvx-probe", num(LOG_PID | LOG_NDELAY), num(LOG_LOCAL3), "log", via,
                        num(LOG_WARNING), kAwkward});
        auto lines = kvx_test::syslog_lines();
        ASSERT_EQ(1u, lines.size()) << via;
        EXPECT_EQ("kvx-probe", lines[0].ident) << via;
        EXPECT_EQ(LOG_PID | LOG_NDELAY, lines[0].options) << via;
        // The message passes LOG_WARNING with no facility bits, so this value can only come from
        // openlog.
        EXPECT_EQ(LOG_LOCAL3, lines[0].facility) << via;
        EXPECT_EQ(LOG_WARNING, lines[0].priority) << via;
        ASSERT_EQ(1u, r.pids.size());
        EXPECT_EQ(r.pids[0], lines[0].pid) << via;
        EXPECT_EQ(kAwkward, lines[0].text) << via;
    }
}

TEST_F(SyslogCapture, DefaultsAndOverridesFollowTheCLibraryLogger) {
    struct {
        const char *name;
        std::vector<std::string> commands;
        std::string ident;
        int options, facility, level;
        std::string text;
    } cases[] = {
        {"no openlog: program name, no options, user facility",
         {"log", "syslog", num(LOG_ERR), "a"}, "kvx_syslog_probe", 0, LOG_USER, LOG_ERR, "a"},
        {"a facility in the priority wins over openlog's",
         {"open", "p", num(LOG_PID), num(LOG_DAEMON), "log", "syslog", num(LOG_LOCAL5 | LOG_DEBUG),
          "b"},
         "p", LOG_PID, LOG_LOCAL5, LOG_DEBUG, "b"},
        {"closelog forgets the ident only",
         {"open", "p", num(LOG_PID | LOG_CONS), num(LOG_DAEMON), "close", "log", "syslog",
          num(LOG_INFO), "c"},
         "kvx_syslog_probe", LOG_PID | LOG_CONS, LOG_DAEMON, LOG_INFO, "c"},
        {"%m is the text of errno at the call",
         {"open", "p", "0", num(LOG_USER), "logm", num(LOG_ERR), num(ENOENT)},
         "p", 0, LOG_USER, LOG_ERR, std::string("failed: ") + std::strerror(ENOENT)},
        {"tab and backslash in the ident survive",
         {"open", "a\tb\\c", "0", num(LOG_USER), "log", "syslog", num(LOG_NOTICE), "d"},
         "a\tb\\c", 0, LOG_USER, LOG_NOTICE, "d"},
    };
    for (const auto &c : cases) {
        kvx_test::syslog_clear();
        // The returned run is dropped because probe has already checked the exit code.
        probe(c.commands);
        auto lines = kvx_test::syslog_lines();
        ASSERT_EQ(1u, lines.size()) << c.name;
        EXPECT_EQ(c.ident, lines[0].ident) << c.name;
        EXPECT_EQ(c.options, lines[0].options) << c.name;
        // Facility and level are stored apart: LOG_LOCAL5 | LOG_DEBUG is 168 | 7 = 175 and must
        // come back as 168 and 7.
        EXPECT_EQ(c.facility, lines[0].facility) << c.name;
        EXPECT_EQ(c.level, lines[0].priority) << c.name;
        EXPECT_EQ(c.text, lines[0].text) << c.name;
    }
}

TEST_F(SyslogCapture, LogMaskFiltersAndPerrorCopiesToStandardError) {
    auto r = probe({"open", "p", num(LOG_PID | LOG_PERROR), num(LOG_USER), "mask",
                    num(LOG_NOTICE), "log", "syslog", num(LOG_DEBUG), "hidden", "log", "syslog",
                    num(LOG_ERR), "shown"});
    auto lines = kvx_test::syslog_lines();
    // The mask is LOG_UPTO(LOG_NOTICE), levels 0 to 5. LOG_DEBUG is 7 and is dropped, LOG_ERR is 3
    // and passes.
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("shown", lines[0].text);
    // Comparing the whole of standard error also shows that the masked message was not copied
    // there. The pid in brackets comes from LOG_PID.
    EXPECT_EQ("p[" + num(r.pids[0]) + "]: shown\n", r.result.err);
}

TEST_F(SyslogCapture, ForkedChildLogsUnderItsOwnPidWithTheInheritedIdent) {
    auto r = probe({"open", "forker", num(LOG_PID), num(LOG_DAEMON), "fork", "log", "syslog",
                    num(LOG_INFO), "after fork"});
    // The probe flushes its first pid line before forking. Otherwise the child could inherit it in
    // its buffer and print it again, giving three entries here.
    ASSERT_EQ(2u, r.pids.size());
    auto lines = kvx_test::syslog_lines();
    ASSERT_EQ(2u, lines.size());
    // The child runs first; the parent waits for it.
    EXPECT_EQ(r.pids[1], lines[0].pid);
    // The orders are reversed: the parent prints its pid first but logs last, because it runs the
    // remaining commands only after the child has exited.
    EXPECT_EQ(r.pids[0], lines[1].pid);
    EXPECT_NE(lines[0].pid, lines[1].pid);
    for (const auto &line : lines) {
        EXPECT_EQ("forker", line.ident);
        EXPECT_EQ(LOG_DAEMON, line.facility);
        EXPECT_EQ("after fork", line.text);
    }
}

TEST_F(SyslogCapture, LinesOfConcurrentProcessesNeverMix) {
    // Lines far larger than any stdio buffer or pipe atom, from four writers at once.
    constexpr int kWriters = 4, kLines = 150, kSize = 20000;
    std::vector<kvx_test::process> writers;
    for (int w = 0; w < kWriters; ++w) {
        // spawn does not wait for the program, so the four bursts overlap. The tag, w0 to w3,
        // tells the writers apart in the captured text.
        writers.push_back(kvx_test::spawn({kvx_test::bin("kvx_syslog_probe"), "burst", num(kLines),
                                           num(kSize), "w" + num(w)},
                                          {}, "/dev/null"));
        ASSERT_GT(writers.back().pid, 0);
    }
    // All writers must have ended before the capture is read, or the count at the end would come
    // up short.
    for (auto &w : writers) {
        auto status = kvx_test::wait_exit(w.pid, std::chrono::seconds(60));
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(0, *status);
    }
    std::map<std::string, int> seen;
    for (const auto &line : kvx_test::syslog_lines()) {
        ASSERT_EQ(static_cast<size_t>(kSize), line.text.size());
        // For "w2:27:bbb..." the colons are at 2 and 5, stoi reads 27, and the filler is 'a' + 27
        // % 26, which is 'b'. Any other byte after the second colon came from elsewhere.
        const size_t second = line.text.find(':', line.text.find(':') + 1);
        ASSERT_NE(std::string::npos, second);
        const int index = std::stoi(line.text.substr(line.text.find(':') + 1));
        const char fill = static_cast<char>('a' + index % 26);
        EXPECT_EQ(std::string::npos, line.text.find_first_not_of(fill, second + 1))
            << "line " << line.text.substr(0, second) << " holds bytes of another line";
        // The key is tag and index, such as "w2:27", which is unique to one message.
        ++seen[line.text.substr(0, second)];
    }
    // 4 * 150 = 600 different keys show that no message was lost; the counts of 1 below show that
    // none was recorded twice.
    EXPECT_EQ(static_cast<size_t>(kWriters * kLines), seen.size());
    for (const auto &[key, count] : seen) EXPECT_EQ(1, count) << key;
}

// An environment entry without an equals sign removes that variable, so the probe runs with
// KVX_SYSLOG_CAPTURE unset.
TEST_F(SyslogCapture, WithoutCaptureFileCallsGoToTheCLibrary) {
    // The C library's own logger, with no /dev/log here, still honours LOG_PERROR.
    auto r = probe({"open", "plain", num(LOG_PERROR), num(LOG_USER), "log", "syslog",
                    num(LOG_ERR), "to the library"},
                   {"KVX_SYSLOG_CAPTURE"});
    EXPECT_THAT(r.result.err, ::testing::HasSubstr("plain: to the library"));
    EXPECT_TRUE(kvx_test::syslog_lines().empty());
}

TEST_F(SyslogCapture, TheTestProgramItselfIsCapturedToo) {
    openlog("in-process", LOG_PID, LOG_LOCAL1);
    syslog(LOG_CRIT, "%s", "from the test itself");
    // Logger state belongs to the whole process, so the ident is dropped here rather than left for
    // later tests in this program.
    closelog();
    auto lines = kvx_test::syslog_grep("from the test itself");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("in-process", lines[0].ident);
    EXPECT_EQ(LOG_LOCAL1, lines[0].facility);
    EXPECT_EQ(LOG_CRIT, lines[0].priority);
    EXPECT_EQ(getpid(), lines[0].pid);
}

}  // namespace
