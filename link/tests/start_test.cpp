// Start-up of the link daemons: command line, statistics record, pid-file lock, port failures.
#include <csignal>
#include <sys/wait.h>

#include "link/tests/link_fixture.h"

namespace {

using namespace link_test;

// Runs the daemons as whole processes and checks what a start leaves behind: exit status, usage
// text, log lines and the statistics record. Some tests let the daemon go to the background and
// find it through its pid file, others keep it in the foreground with -f and wait for its exit. A
// start that is refused must not touch or create a record.
class Start : public line_fixture {};

TEST_F(Start, SecondInstanceLeavesTheRunningOnesRecordUntouched) {
    // A record from an earlier run must exist before the start, so that adding to it can be told
    // from beginning again at zero.
    linkd_reader_stats seed{};
    seed.restarts.value = 5;
    seed.bytes_read.value = 1000;
    kvx_test::board_write("/proc/kvx/linkd_reader",
                          std::string(reinterpret_cast<const char *>(&seed), sizeof seed));

    // Without -f the command returns while the daemon runs on in the background, so its pid has to
    // come from the pid file.
    auto first = kvx_test::run({kvx_test::bin("linkd_reader")});
    EXPECT_EQ(0, first.exit_code());
    const pid_t pid = kvx_test::wait_pid_file("/var/run/linkd_reader.pid", 5s);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(kvx_test::wait_syslog("linkd_reader started"));
    auto r = reader_record();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(6u, r->restarts.value) << "a start adds to the record it found";
    EXPECT_EQ(1000u, r->bytes_read.value);
    const auto before = kvx_test::board_read("/proc/kvx/linkd_reader");

    auto second = kvx_test::run({kvx_test::bin("linkd_reader")});
    // The second command also exits with 0, so its failure to get the lock shows in the log and
    // not in the status.
    EXPECT_EQ(0, second.exit_code());
    ASSERT_TRUE(kvx_test::wait_syslog("unable to lock pid file"));
    EXPECT_EQ(1u, kvx_test::syslog_grep("linkd_reader started").size());
    EXPECT_EQ(before, kvx_test::board_read("/proc/kvx/linkd_reader"));
    // This daemon is not in the daemons list, so TearDown would leave it running.
    kill(pid, SIGTERM);
}

TEST_F(Start, CommandLineTable) {
    const std::string usage_tail = " [-f] [-e] [-d] [-s stats] [-m num] [-p port]\n";
    const struct {
        const char *what;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {"help", {"-h"}, 0},
        {"port path of 20 characters", {"-f", "-p", "/dev/" + std::string(15, 'x')}, 2},
        {"statistics path of 30 characters", {"-f", "-s", "/tmp/" + std::string(25, 's')}, 2},
        {"flush count that is a word", {"-f", "-m", "often"}, 2},
        {"negative flush count", {"-f", "-m", "-5"}, 2},
        {"flush count with a tail", {"-f", "-m", "10x"}, 2},
        {"flush count beyond int", {"-f", "-m", "99999999999"}, 2},
        {"empty flush count", {"-f", "-m", ""}, 2},
    };
    for (const char *daemon : {"linkd_reader", "linkd_writer"}) {
        for (const auto &c : cases) {
            std::vector<std::string> argv = {kvx_test::bin(daemon)};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            auto r = kvx_test::run(argv);
            EXPECT_EQ(c.status, r.exit_code()) << daemon << ": " << c.what;
            // The usage text is expected on standard error for -h too; just the exit status tells
            // help from a refused argument.
            EXPECT_EQ("usage: " + argv[0] + usage_tail, r.err) << daemon << ": " << c.what;
        }
    }
    EXPECT_TRUE(kvx_test::syslog_grep("started").empty()) << "no refused start may run";
    EXPECT_FALSE(kvx_test::board_exists("/proc/kvx/linkd_reader"));
    EXPECT_FALSE(kvx_test::board_exists("/proc/kvx/linkd_writer"));
}

// A missing device: counted and logged, then the reader exits 1 and the writer 255.
TEST_F(Start, PortThatCannotBeOpenedEndsTheDaemon) {
    const std::string missing = "/dev/no_such_tty_19";  // 19 characters: accepted
    ASSERT_EQ(19u, missing.size());
    auto reader = kvx_test::spawn({kvx_test::bin("linkd_reader"), "-f", "-p", missing});
    auto writer = kvx_test::spawn({kvx_test::bin("linkd_writer"), "-f", "-p", missing});
    auto rs = kvx_test::wait_exit(reader.pid, 15s);
    auto ws = kvx_test::wait_exit(writer.pid, 15s);
    ASSERT_TRUE(rs && ws);
    // Both have been waited for, so the stored pids no longer belong to these processes.
    reader.pid = writer.pid = -1;
    EXPECT_EQ(1, WEXITSTATUS(*rs));
    // An exit status keeps the low eight bits, so 255 is also what a status of -1 looks like here.
    EXPECT_EQ(255, WEXITSTATUS(*ws));
    auto r = reader_record();
    auto w = writer_record();
    ASSERT_TRUE(r && w);
    // One failed open counts in both fields, and each daemon logs both lines, hence two of each
    // below.
    EXPECT_EQ(1u, r->port_config_errors.value);
    EXPECT_EQ(1u, r->port_open_errors.value);
    EXPECT_EQ(1u, w->port_config_errors.value);
    EXPECT_EQ(1u, w->port_open_errors.value);
    EXPECT_EQ(2u, kvx_test::syslog_grep("port " + missing + " open failure: No such file").size());
    EXPECT_EQ(2u, kvx_test::syslog_grep("port " + missing + " settings failure").size());
}

}  // namespace
