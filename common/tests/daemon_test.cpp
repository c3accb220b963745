/*
 * Starts the small probe program as a real daemon and checks how detaching treats its pid file:
 * locked by a running copy, left over from an earlier one, or impossible to open. The process that
 * is started exits with 0 in all three cases, so the outcome has to be read from the pid file, the
 * log or the daemon's own exit status. Tests that get a daemon running end it with SIGTERM.
 */
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>

#include <csignal>
#include <string>
#include <sys/wait.h>

#include "tests/harness/kvx_testsupport.h"

using namespace std::chrono_literals;

namespace {

constexpr const char *kPidFile = "/var/run/probe.pid";

// Returns the pid of the detached daemon, taken from the pid file, since the process started here
// is already gone by then. Callers check that it is above 0 before using it with kill.
pid_t start_probe() {
    // The starting process ends inside the detach with status 0.
    auto r = kvx_test::run({kvx_test::bin("kvx_daemon_probe"), "probe", kPidFile});
    EXPECT_EQ(0, r.exit_code());
    return kvx_test::wait_pid_file(kPidFile, 5s);
}

TEST(DaemonStart, SecondCopyEndsQuietlyAndFirstKeepsItsPidFile) {
    kvx_test::board_mkdir("/var/run");
    pid_t first = start_probe();
    ASSERT_GT(first, 0);
    EXPECT_EQ(std::to_string(first) + "\n", kvx_test::board_read(kPidFile).value_or(""));
    // Waits for the first copy's line before the log is cleared; arriving later, it would be taken
    // for the second copy's.
    ASSERT_TRUE(kvx_test::wait_syslog("daemon probe running"));

    kvx_test::syslog_clear();
    auto r = kvx_test::run({kvx_test::bin("kvx_daemon_probe"), "probe", kPidFile});
    EXPECT_EQ(0, r.exit_code());
    ASSERT_TRUE(kvx_test::wait_syslog("unable to lock pid file"));
    auto lines = kvx_test::syslog_grep("unable to lock pid file");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(LOG_DEBUG, lines[0].priority);
    EXPECT_EQ("probe", lines[0].ident);
    EXPECT_EQ("unable to lock pid file " + kvx_test::board(kPidFile) + "\n", lines[0].text);
    EXPECT_TRUE(kvx_test::syslog_grep("daemon probe running").empty())
        << "the second copy must not run";
    const pid_t second = lines[0].pid;
    // Signal 0 delivers nothing and only tests whether the process exists, so a nonzero result
    // means it is gone.
    EXPECT_TRUE(kvx_test::eventually([&] { return kill(second, 0) != 0; }))
        << "the second copy must have exited";
    // The losing copy must not have truncated or rewritten the file on its way to the failed lock.
    EXPECT_EQ(std::to_string(first) + "\n", kvx_test::board_read(kPidFile).value_or(""));

    kill(first, SIGTERM);
}

TEST(DaemonStart, StalePidFileIsOverwrittenWhole) {
    // Longer than a real pid, so leftovers would show: writing 4321 over it without truncating
    // would leave 6789012 on a second line.
    kvx_test::board_write(kPidFile, "123456789012\n", 0644);
    pid_t pid = start_probe();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(std::to_string(pid) + "\n", kvx_test::board_read(kPidFile).value_or(""));
    kill(pid, SIGTERM);
}

TEST(DaemonStart, UnopenablePidFileExitsWithTwo) {
    // No /var/run directory under the board root: the open fails and the daemon ends with 2,
    // after logging the reason. The starting process still reports 0.
    // The detached daemon is re-parented to this process, so its exit status can be read here.
    ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0));
    auto r = kvx_test::run({kvx_test::bin("kvx_daemon_probe"), "probe", "/nodir/probe.pid"});
    EXPECT_EQ(0, r.exit_code());
    int status = -1;
    pid_t daemon = 0;
    ASSERT_TRUE(kvx_test::eventually([&] {
        // Gives 0 while the daemon still runs and -1 while there is no child to wait for; both
        // mean trying again.
        daemon = waitpid(-1, &status, WNOHANG);
        return daemon > 0;
    })) << "the daemon never ended";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
    ASSERT_TRUE(kvx_test::wait_syslog("error opening"));
    auto lines = kvx_test::syslog_grep("error opening");
    EXPECT_EQ(LOG_ERR, lines[0].priority);
    EXPECT_NE(std::string::npos, lines[0].text.find("No such file or directory"));
}

}  // namespace
