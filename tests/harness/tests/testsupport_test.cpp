// The test-support helpers that other tests lean on: running programs, raw queue access, board
// files, pid files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/harness/kvx_testsupport.h"

using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

// Checks the helpers by using them on real shells, message queues and files and looking at the
// outcome. run waits for the program and hands back its status and both outputs, while spawn
// returns a process that the caller has to wait for or stop. Where a test depends on what another
// process has done, it mostly polls with eventually instead of trusting a fixed delay. The queue
// tests use separate queue numbers, and their counts hold only if nothing else sends to those
// queues.
TEST(Run, PassesInputAndCapturesBothOutputsWithoutDeadlock) {
    // A megabyte each way: neither side may block the other.
    std::string input(1 << 20, 'x');
    for (size_t i = 0; i < input.size(); i += 1000) input[i] = '\n';
    auto r = kvx_test::run({"/bin/sh", "-c", "tee /dev/stderr; exit 7"}, {}, input);
    EXPECT_EQ(7, r.exit_code());
    EXPECT_EQ(input, r.out);
    EXPECT_EQ(input, r.err);
}

// The program exits without reading. A megabyte is more than a pipe holds by default, and writing
// to a pipe with no reader raises SIGPIPE, whose default action would end the test program itself.
TEST(Run, ProgramThatIgnoresItsInputDoesNotEndTheTest) {
    auto r = kvx_test::run({"/bin/true"}, {}, std::string(1 << 20, 'y'));
    EXPECT_EQ(0, r.exit_code());
}

TEST(Run, TimeOutKillsTheProgramAndWhatItStarted) {
    const std::string pid_file = kvx_test::scratch_dir() + "/bg.pid";
    const auto before = std::chrono::steady_clock::now();
    // Long enough for the shell to have started the background sleep and named it.
    auto r = kvx_test::run({"/bin/sh", "-c", "sleep 300 & echo $! > " + pid_file + "; sleep 300"},
                           {}, {}, 2000ms);
    // Well above the 2 s limit to allow for a slow machine, yet far below the 300 s that either
    // sleep would take.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    ASSERT_TRUE(WIFSIGNALED(r.status));
    EXPECT_EQ(SIGKILL, WTERMSIG(r.status));
    EXPECT_THAT(r.err, HasSubstr("time-out"));
    // The file holds the pid of the background sleep, a grandchild that would live on if only the
    // shell were killed. Signal 0 below sends nothing and only asks whether that pid still exists.
    FILE *f = std::fopen(pid_file.c_str(), "r");
    ASSERT_NE(nullptr, f);
    int bg = 0;
    ASSERT_EQ(1, std::fscanf(f, "%d", &bg));
    std::fclose(f);
    // The sandbox's init reaps it once killed.
    EXPECT_TRUE(kvx_test::eventually([&] { return kill(bg, 0) != 0; }, 2s));
}

TEST(Run, EnvironmentEntriesSetAndRemove) {
    // Set in the test process first, so that there is something for the child's environment to
    // lose.
    setenv("KVX_TEST_DROPPED", "present", 1);
    // The form ${NAME-unset} gives "unset" only for a variable that does not exist, so one merely
    // set to empty would show as [] and fail. The value "a=b" shows that only the first equals
    // sign separates name from value.
    auto r = kvx_test::run({"/bin/sh", "-c", "echo \"[$KVX_TEST_SET][${KVX_TEST_DROPPED-unset}]\""},
                           {"KVX_TEST_SET=a=b", "KVX_TEST_DROPPED"});
    unsetenv("KVX_TEST_DROPPED");
    EXPECT_EQ("[a=b][unset]\n", r.out);
}

TEST(Run, MissingProgramIsReportedNotRun) {
    auto r = kvx_test::run({"/nonexistent/program"});
    // 127 is also the shell's status for a command it cannot find; spawn reports the same failure
    // as pid -1.
    EXPECT_EQ(127, r.exit_code());
    auto p = kvx_test::spawn({"/nonexistent/program"});
    EXPECT_EQ(-1, p.pid);
}

// The shell's trap handles TERM and its loop goes on, so only the SIGKILL that follows the grace
// time can end it.
TEST(Spawn, OutputGoesToFilesAndStopEscalatesToKill) {
    const std::string log = kvx_test::scratch_dir() + "/both.log";
    auto p = kvx_test::spawn(
        {"/bin/sh", "-c", "trap 'echo term' TERM; echo out; echo err >&2; while :; do sleep 0.05; done"},
        {}, log, log);
    ASSERT_GT(p.pid, 0);
    // The trap is set before anything is written, so once both lines are there TERM is caught.
    ASSERT_TRUE(kvx_test::eventually([&] {
        struct stat st {};
        // "out\n" and "err\n" are 4 bytes each. Both streams share one file, and if they overwrote
        // each other the size would stay below 8.
        return stat(log.c_str(), &st) == 0 && st.st_size >= 8;
    }));
    const auto before = std::chrono::steady_clock::now();
    const int status = p.stop(SIGTERM, 300ms);
    // A shorter time would mean that the kill came before the grace time was over.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(SIGKILL, WTERMSIG(status));
    EXPECT_EQ(-1, p.pid);
    // The pid has been reset to -1, and kill with -1 would signal every process the caller may
    // signal, so a second stop has to return early.
    EXPECT_EQ(-1, p.stop()) << "a stopped process is not stopped twice";

    auto q = kvx_test::spawn({"/bin/sleep", "300"});
    const int q_status = q.stop();
    ASSERT_TRUE(WIFSIGNALED(q_status));
    EXPECT_EQ(SIGTERM, WTERMSIG(q_status));
}

TEST(PidFile, OnlyALivePidCounts) {
    kvx_test::board_write("/var/run/dead.pid", "999999\n");
    EXPECT_EQ(-1, kvx_test::wait_pid_file("/var/run/dead.pid", 100ms));
    // The whole content must be a number; a lenient parse would take 12 from this.
    kvx_test::board_write("/var/run/junk.pid", "12abc\n");
    EXPECT_EQ(-1, kvx_test::wait_pid_file("/var/run/junk.pid", 100ms));

    // An exited child not yet reaped is no live pid either.
    auto done = kvx_test::spawn({"/bin/true"});
    ASSERT_GT(done.pid, 0);
    // Until its parent waits for it, an exited child stays a zombie and kill(pid, 0) still
    // succeeds, so that check alone would call it alive. The test goes on only once /proc shows
    // state Z.
    ASSERT_TRUE(kvx_test::eventually([&] {
        return kvx_test::run({"/bin/grep", "-q", "^State:.*Z", "/proc/" + std::to_string(done.pid) + "/status"})
                   .exit_code() == 0;
    }));
    kvx_test::board_write("/var/run/zombie.pid", std::to_string(done.pid) + "\n");
    EXPECT_EQ(-1, kvx_test::wait_pid_file("/var/run/zombie.pid", 100ms));

    // A pid file that appears later, naming a running program.
    auto p = kvx_test::spawn({"/bin/sh", "-c", "sleep 0.2; echo $$ > \"$KVX_ROOT/var/run/late.pid\"; exec sleep 300"});
    // exec keeps the pid, so the $$ written by the shell is also the pid of the sleep that
    // replaces it.
    EXPECT_EQ(p.pid, kvx_test::wait_pid_file("/var/run/late.pid", 5s));
    p.stop();
}

TEST(RawQueue, RecordPriorityWordBecomesTheMessageType) {
    // The first four bytes are the priority, highest byte first: 00 00 01 02 is 0x102, or 258. The
    // other four are the body.
    const unsigned char record[] = {0x00, 0x00, 0x01, 0x02, 'b', 'o', 'd', 'y'};
    ASSERT_TRUE(kvx_test::raw_send_record(9, record, sizeof record));
    auto msg = kvx_test::raw_recv(9, 0ms);
    ASSERT_TRUE(msg.has_value());
    EXPECT_EQ(0x102, msg->mtype);
    EXPECT_EQ(std::string("body"), std::string(msg->body.begin(), msg->body.end()));

    // A priority word the kernel refuses (not positive) is not sent.
    const unsigned char negative[] = {0xff, 0xff, 0xff, 0xff, 'x'};
    EXPECT_FALSE(kvx_test::raw_send_record(9, negative, sizeof negative));
    // Three bytes are too few to hold the priority word.
    EXPECT_FALSE(kvx_test::raw_send_record(9, negative, 3));
    EXPECT_EQ(0, kvx_test::raw_qnum(9));
}

TEST(RawQueue, ReceiveSelectsByTypeTruncatesAndTimesOut) {
    ASSERT_TRUE(kvx_test::raw_send(12, 3, "three", 5));
    ASSERT_TRUE(kvx_test::raw_send(12, 4, "four-long", 9));
    // Asks for type 4 and at most 4 bytes: it passes over the older type 3 message and cuts
    // "four-long" to "four". The rest is not left behind, as the count of 1 below shows.
    auto four = kvx_test::raw_recv(12, 0ms, 4, 4);
    ASSERT_TRUE(four.has_value());
    EXPECT_EQ(4, four->mtype);
    EXPECT_EQ(std::string("four"), std::string(four->body.begin(), four->body.end()));
    EXPECT_EQ(1, kvx_test::raw_qnum(12));

    const auto before = std::chrono::steady_clock::now();
    // The type 3 message is still queued but must not satisfy a request for type 5, so the full
    // wait passes.
    EXPECT_FALSE(kvx_test::raw_recv(12, 200ms, 5).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - before, 200ms);

    EXPECT_EQ(0, kvx_test::raw_qnum(13)) << "no queue, no messages";
}

TEST(Board, WriteReplacesWholeWithItsModeAndReadsBack) {
    // With this mask a plain create with 0666 would give 0644, which the second mode check would
    // catch.
    umask(022);
    kvx_test::board_write("/mnt/logs/etc/conf", "one", 0600);
    struct stat st {};
    ASSERT_EQ(0, stat(kvx_test::board("/mnt/logs/etc/conf").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    kvx_test::board_write("/mnt/logs/etc/conf", "two", 0666);
    ASSERT_EQ(0, stat(kvx_test::board("/mnt/logs/etc/conf").c_str(), &st));
    EXPECT_EQ(0666u, st.st_mode & 07777) << "the mode is not cut by the umask";
    EXPECT_EQ("two", kvx_test::board_read("/mnt/logs/etc/conf").value_or(""));
    EXPECT_TRUE(kvx_test::board_exists("/mnt/logs/etc"));
    EXPECT_FALSE(kvx_test::board_read("/mnt/logs/etc/none").has_value());
    EXPECT_FALSE(kvx_test::board_exists("/mnt/logs/etc/none"));

    // A missing file gives ENOENT, so starting from a different value makes any change visible.
    errno = EACCES;
    kvx_test::board_read("/mnt/logs/etc/none");
    kvx_test::board_exists("/mnt/logs/etc/none");
    kvx_test::syslog_lines();
    kvx_test::syslog_grep("x");
    EXPECT_EQ(EACCES, errno) << "the readers leave errno alone";

    kvx_test::board_mkdir("/orvane/run");
    ASSERT_EQ(0, stat(kvx_test::board("/orvane/run").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace
