/*
 * Calls the process helpers, the shell-sequence scan and the version parser over tables of inputs,
 * and compares their results and the syslog lines they leave. The captured log is shared, so a
 * case that checks it clears it before the call. The interrupt-key test runs its caller in a
 * forked process group and gets the findings back through a pipe, because the signal would
 * otherwise reach the test runner. Signal actions changed in the runner itself are put back at the
 * end of that test.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/kvx_log.h"
#include "skmcli/kvx_proc.h"
#include "tests/harness/kvx_testsupport.h"

namespace {

// Drops the priorities and keeps the order, so a whole log compares with one expected vector.
std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto &l : kvx_test::syslog_lines()) out.push_back(l.text);
    return out;
}

class Proc : public ::testing::Test {
  protected:
    void SetUp() override {
        // A child ended by SIGQUIT must not dump core (that would change its wait status).
        struct rlimit none {};
        // The struct is all zeros, so soft and hard limit are both 0, and children inherit them
        // through fork and exec. A dumped core would set bit 0x80 in the status: the expected 3
        // for SIGQUIT would read 131.
        setrlimit(RLIMIT_CORE, &none);
        kvx_openlog("kvxproctest", KVX_LOG_OPTIONS, LOG_USER);
        kvx_test::syslog_clear();
    }
    void TearDown() override { kvx_closelog(); }
};

// The log carries the raw wait status as ret1 and the returned value as ret2. An exit code sits in
// the second byte, so 3 gives 768 and 127 gives 32512; a signal number sits in the low bits, so
// SIGTERM gives 15 and the result becomes -1.
TEST_F(Proc, RunSystemTurnsTheWaitStatusIntoAnExitCode) {
    struct {
        const char *cmd;
        int result;
        // Exact lines in order, the summary last. The command with %s and %n must come out
        // unchanged, so its text must not be used as a format; the shell takes that part as a
        // comment.
        std::vector<std::string> lines;
    } cases[] = {
        {"exit 0", 0, {"system() returned ret1 = 0, ret2 = 0\n"}},
        {"exit 3", 3, {"system() returned ret1 = 768, ret2 = 3\n"}},
        {"/no/such/program", 127, {"system() returned ret1 = 32512, ret2 = 127\n"}},
        {"kill -INT $$", -1,
         {"kill -INT $$ : child exited due to signal. system return code = 2\n",
          "system() returned ret1 = 2, ret2 = -1\n"}},
        {"kill -QUIT $$", -1,
         {"kill -QUIT $$ : child exited due to signal. system return code = 3\n",
          "system() returned ret1 = 3, ret2 = -1\n"}},
        {"kill -TERM $$", -1,
         {"kill -TERM $$ : child exited abnormally. system return code = 15\n",
          "system() returned ret1 = 15, ret2 = -1\n"}},
        {"kill -TERM $$ # 100%s %n", -1,
         {"kill -TERM $$ # 100%s %n : child exited abnormally. system return code = 15\n",
          "system() returned ret1 = 15, ret2 = -1\n"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmd);
        kvx_test::syslog_clear();
        EXPECT_EQ(c.result, run_system(c.cmd));
        EXPECT_EQ(c.lines, texts());
        auto lines = kvx_test::syslog_lines();
        // The count was checked without stopping the test, so indexing needs its own guard.
        if (lines.size() == 2) {
            EXPECT_EQ(LOG_ERR, lines[0].priority);
        }
        if (!lines.empty()) {
            EXPECT_EQ(LOG_INFO, lines.back().priority);
        }
    }
    kvx_test::syslog_clear();
    EXPECT_EQ(-1, run_system(nullptr));
    EXPECT_EQ(1u, kvx_test::syslog_lines().size());
}

TEST_F(Proc, RunArgvGivesTheRawWaitStatus) {
    struct {
        const char *name;
        std::vector<std::string> argv;  // argv[0] is also the path
        // 0 takes the name as a path as it stands, so "sh" fails with 127; 1 searches PATH and
        // finds it.
        int use_path;
        // An ignored signal stays ignored across exec. If the child kept the caller's protection,
        // the shell would outlive its own kill and exit with 9.
        int protect;
        int exit_code;  // -1: ended by `signal`
        int signal;
        const char *line;  // expected log line, or null for none
    } cases[] = {
        {"exit status 3 by path", {"/bin/sh", "-c", "exit 3"}, 0, 0, 3, 0, nullptr},
        {"exit status 3 along PATH", {"sh", "-c", "exit 3"}, 1, 1, 3, 0, nullptr},
        {"arguments arrive as they are", {"/bin/sh", "-c", "test \"$0\" = 'a;b $c'", "a;b $c"},
         0, 0, 0, 0, nullptr},
        {"killed by SIGINT although protected", {"/bin/sh", "-c", "kill -INT $$; exit 9"}, 0, 1,
         -1, SIGINT, nullptr},
        {"killed by SIGQUIT although protected", {"/bin/sh", "-c", "kill -QUIT $$; exit 9"}, 0, 1,
         -1, SIGQUIT, nullptr},
        {"killed by SIGTERM", {"/bin/sh", "-c", "kill -TERM $$; exit 9"}, 0, 1, -1, SIGTERM,
         nullptr},
        {"no such path", {"/no/such/program"}, 0, 1, 127, 0, "execv failed\n"},
        {"a bare name is not searched without use_path", {"sh", "-c", "exit 0"}, 0, 0, 127, 0,
         "execv failed\n"},
        {"no such program along PATH", {"no-such-program-anywhere"}, 1, 0, 127, 0,
         "execvp failed\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kvx_test::syslog_clear();
        // The pointers lead into the case's own strings, which outlive the call. The null entry
        // ends the list as exec requires.
        std::vector<char *> argv;
        for (const auto &a : c.argv) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        const int status = run_argv(argv[0], argv.data(), c.use_path, c.protect);
        if (c.exit_code >= 0) {
            ASSERT_TRUE(WIFEXITED(status)) << status;
            EXPECT_EQ(c.exit_code, WEXITSTATUS(status));
        } else {
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(c.signal, WTERMSIG(status));
        }
        std::vector<std::string> want;
        if (c.line != nullptr) want.push_back(c.line);
        // The line is given up to a second to show up in the capture; the comparison after it
        // prints both sides on a mismatch.
        EXPECT_TRUE(kvx_test::eventually([&] { return texts() == want; }, std::chrono::seconds(1)));
        EXPECT_EQ(want, texts());
    }
    kvx_test::syslog_clear();
    EXPECT_EQ(-1, run_argv(nullptr, nullptr, 0, 0));
}

// The interrupt key reaches the whole foreground process group: the tool and its child. Played
// out in a process of its own with its own group, so that the signal stays inside it.
struct interrupt_outcome {
    int exited;            // the tool's own wait status, as seen from the test
    int child_status;      // what run_argv returned
    int handler_calls;     // SIGINT handler calls in the tool during the run
    int int_handler_back;  // the tool's SIGINT action after the call is its handler again
    int quit_handler_back;
};

volatile sig_atomic_t int_calls = 0;
void on_int(int) { int_calls = int_calls + 1; }
// Does nothing; its address, different from on_int, shows whether the two saved actions were
// swapped.
void on_quit(int) {}

interrupt_outcome press_interrupt_key(int protect) {
    int fds[2];
    // A failed pipe gives all zeros. That passes as a clean exit of the tool, but child_status 0
    // is no death by signal, so the test still fails.
    if (pipe(fds) != 0) return {};
    const pid_t tool = fork();
    if (tool == 0) {
        close(fds[0]);
        // Must come before run_argv: "kill -INT 0" signals the sender's whole group, which would
        // otherwise include the test runner.
        setpgid(0, 0);
        struct sigaction sa {};
        sigemptyset(&sa.sa_mask);
        sa.sa_handler = on_int;  // without SA_RESTART: the tool's wait sees EINTR
        sigaction(SIGINT, &sa, nullptr);
        sa.sa_handler = on_quit;
        sigaction(SIGQUIT, &sa, nullptr);
        char sh[] = "/bin/sh", c[] = "-c", script[] = "kill -INT 0; exit 9";
        char *argv[] = {sh, c, script, nullptr};
        interrupt_outcome out{};
        out.child_status = run_argv(sh, argv, 0, protect);
        // The count belongs to the forked copy, so the protected and the unprotected run do not
        // add up.
        out.handler_calls = int_calls;
        struct sigaction now {};
        sigaction(SIGINT, nullptr, &now);
        out.int_handler_back = now.sa_handler == on_int;
        sigaction(SIGQUIT, nullptr, &now);
        out.quit_handler_back = now.sa_handler == on_quit;
        (void)!write(fds[1], &out, sizeof out);
        // _exit skips the exit handlers and stdio buffers inherited from the test runner, which
        // exit would run and flush a second time.
        _exit(0);
    }
    // With this end left open, a tool that died before writing would leave the read waiting
    // forever instead of seeing end of file.
    close(fds[1]);
    interrupt_outcome out{};
    const ssize_t got = read(fds[0], &out, sizeof out);
    close(fds[0]);
    int status = -1;
    waitpid(tool, &status, 0);
    // A short read voids the findings. The wait status is filled in afterwards so that it survives
    // this reset.
    if (got != static_cast<ssize_t>(sizeof out)) out = {};
    out.exited = status;
    return out;
}

TEST_F(Proc, TheToolSurvivesTheInterruptKeyAndItsChildDoesNot) {
    for (int protect : {1, 0}) {
        SCOPED_TRACE(protect ? "protected" : "unprotected");
        kvx_test::syslog_clear();
        const interrupt_outcome out = press_interrupt_key(protect);
        ASSERT_TRUE(WIFEXITED(out.exited) && WEXITSTATUS(out.exited) == 0) << out.exited;
        EXPECT_TRUE(WIFSIGNALED(out.child_status) && WTERMSIG(out.child_status) == SIGINT)
            << "the child's own actions are the defaults again: " << out.child_status;
        EXPECT_EQ(protect ? 0 : 1, out.handler_calls);
        EXPECT_TRUE(out.int_handler_back);
        EXPECT_TRUE(out.quit_handler_back);
        EXPECT_TRUE(kvx_test::syslog_lines().empty()) << "the interrupted wait is resumed";
    }
}

TEST_F(Proc, IgnoreAndRestoreKeepEachSignalsOwnAction) {
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_int;
    struct sigaction old_int {}, old_quit {};
    sigaction(SIGINT, &sa, &old_int);
    sa.sa_handler = on_quit;
    sigaction(SIGQUIT, &sa, &old_quit);

    struct sigaction saved_quit {}, saved_int {}, now {};
    // Mind the argument order: this call takes SIGQUIT's action first, while
    // restore_sigint_sigquit takes SIGINT's first. Both have the same type, so the compiler
    // accepts a swap; the two distinct handlers expose it.
    ASSERT_EQ(1, ignore_sigint_sigquit(&saved_quit, &saved_int));
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(SIG_IGN, now.sa_handler);
    sigaction(SIGQUIT, nullptr, &now);
    EXPECT_EQ(SIG_IGN, now.sa_handler);
    EXPECT_EQ(on_int, saved_int.sa_handler);
    EXPECT_EQ(on_quit, saved_quit.sa_handler);

    ASSERT_EQ(1, restore_sigint_sigquit(&saved_int, &saved_quit));
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(on_int, now.sa_handler);
    sigaction(SIGQUIT, nullptr, &now);
    EXPECT_EQ(on_quit, now.sa_handler);
    EXPECT_TRUE(kvx_test::syslog_lines().empty());

    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
}

// The earliest sequence in the text decides, and its first character is returned, or 0 for none. A
// lone &, | or double quote does not count, while a doubled one does.
TEST_F(Proc, ShellSequences) {
    struct {
        const char *text;
        char found;
    } cases[] = {
        {nullptr, 0},
        {"", 0},
        {"http://host.example/fw/KVX_FW-4.0.2.tar.gz?a=b", 0},
        {"abcd$fghi;k", '$'},  // "$" at 4 before ";" at 9
        {"abcdefghij;$", ';'},
        {"a&&b", '&'},
        {"a&b", 0},
        {"a||b", '|'},
        {"a|b", 0},
        {"`id`", '`'},
        {"x>y", '>'},
        {"x<y", '<'},
        {"say \"hi", 0},  // a single double quote
        {"say \"\"", '"'},
        {"ab&c&&d;", '&'},  // the && at 4 comes before the ; at 7
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.found, find_shell_sequence(c.text)) << (c.text ? c.text : "(null)");
    }
}

// Major and minor are required; a missing patch becomes 0, a missing X number FW_VERSION_NO_X and
// a missing date "999999_9999". An invalid text still keeps its X number, as "4X2" shows. A null
// text gives zeros without a log line, and a patch too large for 32 bits stops at 0xFFFFFFFF.
TEST_F(Proc, VersionTexts) {
    struct {
        const char *text;
        uint32_t major, minor, patch, x;
        const char *date;
        bool invalid;
    } cases[] = {
        {"4.0.2X7_Release_091118_0055", 4, 0, 2, 7, "091118_0055", false},
        {"4.1", 4, 1, 0, FW_VERSION_NO_X, "999999_9999", false},
        {"4", 0, 0, 0, FW_VERSION_NO_X, "", true},
        {"4X2", 0, 0, 0, 2, "", true},
        {nullptr, 0, 0, 0, 0, "", false},
        {"10.20.30_100101_2359", 10, 20, 30, FW_VERSION_NO_X, "100101_2359", false},
        {"3.4X12", 3, 4, 0, 12, "999999_9999", false},
        {"1.2.3.4", 1, 2, 3, FW_VERSION_NO_X, "999999_9999", false},
        {"5.6_Release_0911180055", 5, 6, 0, FW_VERSION_NO_X, "999999_9999", false},
        {"_091118_0055", 0, 0, 0, FW_VERSION_NO_X, "", true},
        {"0.1_091118_0055", 0, 1, 0, FW_VERSION_NO_X, "091118_0055", false},
        // Only the first 31 characters before the underscore are looked at: the X is not.
        {"1.2.000000000000000000000000003X9_091118_0055", 1, 2, 3, FW_VERSION_NO_X,
         "091118_0055", false},
        {"1.2.99999999999999999999_Release", 1, 2, 0xFFFFFFFFu, FW_VERSION_NO_X, "999999_9999",
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        kvx_test::syslog_clear();
        fw_version v;
        // A field the parser forgot to set would keep this pattern and fail the comparison.
        std::memset(static_cast<void *>(&v), 0x5A, sizeof v);  // what it held before
        parse_version(c.text, &v);
        EXPECT_EQ(c.major, v.major.get());
        EXPECT_EQ(c.minor, v.minor.get());
        EXPECT_EQ(c.patch, v.patch.get());
        EXPECT_EQ(c.x, v.x_number.get());
        EXPECT_STREQ(c.date, v.date_build);
        auto lines = kvx_test::syslog_lines();
        if (c.invalid) {
            ASSERT_EQ(1u, lines.size());
            EXPECT_EQ("Invalid version format\n", lines[0].text);
            EXPECT_EQ(LOG_ERR, lines[0].priority);
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

// Pins the bytes in memory: four big-endian words for major, minor, patch and X number, then the
// date from offset 16, 11 characters and its terminator. Reordering or resizing fields breaks
// this.
TEST_F(Proc, VersionRecordLayout) {
    fw_version v;
    parse_version("4.0.2X7_Release_091118_0055", &v);
    unsigned char raw[sizeof v];
    std::memcpy(raw, &v, sizeof v);
    const unsigned char numbers[16] = {0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 7};
    EXPECT_EQ(0, std::memcmp(raw, numbers, sizeof numbers));
    EXPECT_EQ(0, std::memcmp(raw + 16, "091118_0055", 12)) << "terminator included";
}

}  // namespace
