/*
 * Tests the lockout runner at two levels. The PwguardRound cases call pwguard_round in-process
 * with a fake clock and a captured syslog, so results, log lines and sleep lengths can be compared
 * exactly. The Pwguard cases start the built program, find the detached process through its pid
 * file and follow it by what it logs. Both use a script installed under the board root: a test
 * writes how the next run is to end into one file and counts finished runs from another.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "common/kvx_clock.h"
#include "common/kvx_log.h"
#include "common/kvx_path.h"
#include "tests/harness/kvx_testsupport.h"
#include "utils/pwguard.h"

namespace {

using namespace std::chrono_literals;

// The stand-in script at its board path; its runs file counts the runs.
void install_script() {
    kvx_test::board_mkdir("/usr/local/bin");
    kvx_test::board_mkdir("/sim");
    kvx_test::board_mkdir("/var/run");
    std::ifstream in(std::string(KVX_SOURCE_DIR) + "/sim/login_audit/login_audit.sh");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(text.empty());
    // The command execs this path directly, so the file needs its execute bits.
    kvx_test::board_write(PWGUARD_SCRIPT, text, 0755);
}

void script_ends(const std::string &how) { kvx_test::board_write("/sim/login_audit.exit", how + "\n"); }

// Counts newlines, one for each finished run; a file that does not exist yet counts as zero runs.
size_t runs() {
    const std::string text = kvx_test::board_read("/sim/login_audit.runs").value_or("");
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// Fake clock: every sleep is recorded with the number of runs seen at that moment.
struct sleep_seen {
    long long seconds;
    size_t runs_before;
};
// Global because the clock hooks are plain function pointers and cannot capture a fixture. Whoever
// uses it must clear it first.
std::vector<sleep_seen> sleeps;
int fake_now(struct timespec *ts) {
    ts->tv_sec = 1000;
    ts->tv_nsec = 0;
    return 0;
}
// Returns at once and reports a full sleep, so a round under test takes no real minute and its
// sleep loop has nothing left to repeat.
int fake_sleep(const struct timespec *req, struct timespec *) {
    sleeps.push_back({req->tv_sec, runs()});
    return 0;
}
int fake_set(const struct timespec *) { return 0; }
const kvx_clock_ops kFakeClock = {fake_now, fake_now, fake_sleep, fake_set};

std::vector<std::pair<int, std::string>> logged() {
    std::vector<std::pair<int, std::string>> out;
    // Every line ends in the newline the logger adds.
    for (const auto &l : kvx_test::syslog_lines()) {
        // The check does not stop the test on an empty line; there size() - 1 wraps to the largest
        // size_t and substr still yields an empty string.
        EXPECT_EQ('\n', l.text.empty() ? 0 : l.text.back());
        out.emplace_back(l.priority, l.text.substr(0, l.text.size() - 1));
    }
    return out;
}

class PwguardRound : public ::testing::Test {
  protected:
    // The syslog is cleared last, so that a test compares only lines logged by its own rounds.
    void SetUp() override {
        install_script();
        sleeps.clear();
        kvx_clock_install(&kFakeClock);
        kvx_openlog("pwguard", KVX_LOG_OPTIONS, LOG_USER);
        kvx_test::syslog_clear();
    }
    void TearDown() override {
        kvx_clock_install(nullptr);
        kvx_closelog();
    }
    // Initialised when the fixture is constructed, before SetUp installs the script;
    // pwguard_command only formats the path.
    std::string script = pwguard_command(kvx_board_path(PWGUARD_SCRIPT));
};

TEST_F(PwguardRound, LogsOnlyARunThatDidNotSucceed) {
    const std::string ok = "Passwd Account lockout script could not be run";
    // ret1 is the raw wait status and ret2 the exit code, or -1 after a signal. Exit 3 gives 3 *
    // 256 = 768 and 3; SIGINT gives 2 and -1. The signal rows depend on the "exec" in the command:
    // a shell left in between could turn the signal into an ordinary exit code such as 128 + 2 =
    // 130.
    struct {
        const char *ends;  // content of the exit file; null: no file (status 0)
        int result;
        std::vector<std::pair<int, std::string>> lines;
    } cases[] = {
        {nullptr, 0, {}},
        {"0", 0, {}},
        {"3", 1, {{LOG_INFO, "system() returned ret1 = 768, ret2 = 3"}, {LOG_ERR, ok}}},
        {"INT", 1,
         {{LOG_ERR, script + " : child exited due to signal. system return code = 2"},
          {LOG_INFO, "system() returned ret1 = 2, ret2 = -1"},
          {LOG_ERR, ok}}},
        {"QUIT", 1,
         {{LOG_ERR, script + " : child exited due to signal. system return code = 3"},
          {LOG_INFO, "system() returned ret1 = 3, ret2 = -1"},
          {LOG_ERR, ok}}},
        {"TERM", 1,
         {{LOG_ERR, script + " : child exited abnormally. system return code = 15"},
          {LOG_INFO, "system() returned ret1 = 15, ret2 = -1"},
          {LOG_ERR, ok}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ends != nullptr ? c.ends : "no exit file");
        // Removes the previous row's exit file, so that the row with a null ends really runs
        // without one.
        unlink(kvx_test::board("/sim/login_audit.exit").c_str());
        if (c.ends != nullptr) script_ends(c.ends);
        kvx_test::syslog_clear();
        sleeps.clear();
        EXPECT_EQ(c.result, pwguard_round(script));
        EXPECT_EQ(c.lines, logged());
        ASSERT_EQ(1u, sleeps.size());
        EXPECT_EQ(60, sleeps[0].seconds);
    }
}

TEST(PwguardCommand, QuotesThePath) {
    EXPECT_EQ("exec '/r/usr/local/bin/login_audit.sh'", pwguard_command("/r/usr/local/bin/login_audit.sh"));
    // Blank, semicolon and dollar sign need no escape inside single quotes; only the quote itself
    // is rewritten.
    EXPECT_EQ("exec '/a b/it'\\''s;$x'", pwguard_command("/a b/it's;$x"));
}

// The shell starts but finds nothing to exec and exits with 127, hence 127 * 256 = 32512. The
// result is therefore 1, a failed run, and not -1. Two rounds must log the same pair twice, with
// no suppression of repeats.
TEST_F(PwguardRound, MissingScriptIsLoggedEachRound) {
    unlink(kvx_test::board(PWGUARD_SCRIPT).c_str());
    for (int i = 0; i < 2; ++i) EXPECT_EQ(1, pwguard_round(script));
    const std::vector<std::pair<int, std::string>> once = {
        {LOG_INFO, "system() returned ret1 = 32512, ret2 = 127"},
        {LOG_ERR, "Passwd Account lockout script could not be run"}};
    auto twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(twice, logged());
}

TEST_F(PwguardRound, SleepsAMinuteAfterEachRunHasEnded) {
    script_ends("3");
    for (int i = 0; i < 3; ++i) pwguard_round(script);
    ASSERT_EQ(3u, sleeps.size());
    // Sleep i must see i + 1 runs; a round that slept before running would show 0 for the first.
    for (size_t i = 0; i < sleeps.size(); ++i) {
        EXPECT_EQ(60, sleeps[i].seconds);
        // The run before each sleep has finished (it wrote its line) and no later one started.
        EXPECT_EQ(i + 1, sleeps[i].runs_before);
    }
}

// The whole program, detached, on the real clock (its first round only).
TEST(Pwguard, RunsTheScriptDetachedAndASecondCopyEnds) {
    install_script();
    script_ends("3");
    kvx_test::syslog_clear();
    auto r = kvx_test::run({kvx_test::bin("pwguard")});
    EXPECT_EQ(0, r.exit_code());
    // run() has waited only for the starting process; the detached one is known by the pid it
    // writes here.
    const pid_t pid = kvx_test::wait_pid_file(PWGUARD_PID_FILE, 5s);
    ASSERT_GT(pid, 0);
    // This is the last line of a failed round, so once it appears the two before it are there too,
    // and the next round is a minute away.
    ASSERT_TRUE(kvx_test::wait_syslog("could not be run"));
    auto lines = kvx_test::syslog_lines();
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("pwguard started" "\n", lines[0].text);
    EXPECT_EQ(LOG_INFO, lines[0].priority);
    EXPECT_EQ("system() returned ret1 = 768, ret2 = 3" "\n", lines[1].text);
    EXPECT_EQ(LOG_INFO, lines[1].priority);
    EXPECT_EQ("Passwd Account lockout script could not be run" "\n", lines[2].text);
    EXPECT_EQ(LOG_ERR, lines[2].priority);
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ("pwguard", lines[i].ident);
        EXPECT_EQ(pid, lines[i].pid);
    }

    // A second copy ends after its debug line about the pid file, without running the script.
    kvx_test::syslog_clear();
    auto second = kvx_test::run({kvx_test::bin("pwguard")});
    EXPECT_EQ(0, second.exit_code());
    // The detached copy logs its line after the starting process has ended.
    ASSERT_TRUE(kvx_test::wait_syslog("pid file"));
    lines = kvx_test::syslog_lines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("pwguard started" "\n", lines[0].text);
    EXPECT_EQ(LOG_DEBUG, lines[1].priority);
    EXPECT_NE(std::string::npos, lines[1].text.find("pid file"));
    // Still the first copy's single run: it is in its sleep, and the second copy added none.
    EXPECT_EQ(1u, runs());
    // Signal 0 delivers nothing and only tells whether the process exists. The SIGKILL is needed
    // because a detached process would outlive the test.
    EXPECT_EQ(0, kill(pid, 0));
    kill(pid, SIGKILL);
}

TEST(Pwguard, GoesOnWithoutItsScript) {
    // Only the pid file's directory is made, no script: the round must log 127 and the process
    // must stay alive for the next one.
    kvx_test::board_mkdir("/var/run");
    kvx_test::syslog_clear();
    auto r = kvx_test::run({kvx_test::bin("pwguard")});
    EXPECT_EQ(0, r.exit_code());
    const pid_t pid = kvx_test::wait_pid_file(PWGUARD_PID_FILE, 5s);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(kvx_test::wait_syslog("could not be run"));
    EXPECT_EQ(1u, kvx_test::syslog_grep("ret2 = 127").size());
    EXPECT_EQ(0, kill(pid, 0));
    kill(pid, SIGKILL);
}

// Started from a parent that ignores SIGCHLD and blocks SIGALRM, SIGCHLD and SIGTERM, with a
// hostile environment: it still sees how its script ended, and SIGTERM still ends it.
TEST(Pwguard, StartedWithHostileSignalsAndEnvironment) {
    install_script();
    script_ends("3");
    kvx_test::syslog_clear();
    // Ignored signals and the signal mask survive execv, so pwguard inherits both. With SIGCHLD
    // still ignored the wait could not return the child's status, and 768 would not be logged.
    const std::string start =
        "import os, signal, sys\n"
        "signal.signal(signal.SIGCHLD, signal.SIG_IGN)\n"
        "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGALRM, signal.SIGCHLD, signal.SIGTERM})\n"
        "os.execv(sys.argv[1], sys.argv[1:])\n";
    auto r = kvx_test::run({"/usr/bin/python3", "-c", start, kvx_test::bin("pwguard")},
                           {"IFS=/", "ENV=/nonexistent", "BASH_ENV=/nonexistent"});
    EXPECT_EQ(0, r.exit_code());
    const pid_t pid = kvx_test::wait_pid_file(PWGUARD_PID_FILE, 5s);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(kvx_test::wait_syslog("could not be run"));
    EXPECT_EQ(1u, kvx_test::syslog_grep("system() returned ret1 = 768, ret2 = 3").size());
    EXPECT_TRUE(kvx_test::syslog_grep("failed").empty());
    EXPECT_EQ(1u, runs());
    // Ends the process only if main cleared the inherited mask; a blocked SIGTERM would stay
    // pending. The SIGKILL below cleans up if that fails.
    kill(pid, SIGTERM);
    EXPECT_TRUE(kvx_test::eventually([&] { return kill(pid, 0) != 0; }));
    if (kill(pid, 0) == 0) kill(pid, SIGKILL);
}

}  // namespace
