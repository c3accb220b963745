// k2tbeat as a program: -k, -h, start-up with its record, and the first upbeat.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "beats/k2t.h"
#include "beats/tests/beat_test_support.h"

using namespace std::chrono_literals;
using namespace beat_test;

namespace {

// A record with recognisable counters: restarts 2, packets 9.
const std::string kRecord("\0\0\0\2\0\0\0\0\0\0\0\x09\0\0\0\0", 16);

TEST(K2tbeatProgram, KeySendsOneUpbeatAndTouchesNeitherRecordNorLog) {
    kvx_test::board_write(K2T_STATS_FILE, kRecord);
    // The program runs as its own process, out of reach of the fake clock, so the upbeat's time is
    // checked against real times taken before and after the run.
    const time_t before = time(nullptr);
    const auto r = kvx_test::run({kvx_test::bin("k2tbeat"), "-k", "5"});
    EXPECT_EQ(0, r.exit_code());
    EXPECT_EQ("Sending upbeat 5\n", r.out);
    const auto p = next_link_packet();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(BEAT_DEST, p->dest);
    ASSERT_EQ(8u, p->payload.size());
    EXPECT_EQ(5u, word_at(p->payload.data()));
    EXPECT_GE(word_at(p->payload.data() + 4), static_cast<uint32_t>(before));
    EXPECT_LE(word_at(p->payload.data() + 4), static_cast<uint32_t>(time(nullptr)));
    // Waits a little instead of polling once, to give a second upbeat the chance to show.
    EXPECT_FALSE(next_link_packet(100ms).has_value()) << "one upbeat";
    EXPECT_EQ(kRecord, kvx_test::board_read(K2T_STATS_FILE));
    EXPECT_TRUE(kvx_test::syslog_lines().empty());
    EXPECT_FALSE(kvx_test::board_exists("/var/run/k2tbeat.pid"));
}

// Covers the exits that come before any send. In "-h -k 3" getopt delivers -h first and the
// program returns without looking at -k. "5x" fails because strtoll stops at the x, and the empty
// token because no digit was consumed.
TEST(K2tbeatProgram, HelpAndBadTokenNeitherSendNorCount) {
    kvx_test::board_write(K2T_STATS_FILE, kRecord);
    struct {
        std::vector<std::string> args;
        int status;
        const char *out;
    } cases[] = {
        {{"-h"}, 0, "usage: %s [-k key_value]\n-k sends an upbeat carrying that token number\n"},
        {{"-h", "-k", "3"}, 0, "usage: %s [-k key_value]\n-k sends an upbeat carrying that token number\n"},
        {{"-k", "5x"}, 1, "usage: %s [-k key_value]\n-k sends an upbeat carrying that token number\n"},
        {{"-k", ""}, 1, "usage: %s [-k key_value]\n-k sends an upbeat carrying that token number\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {kvx_test::bin("k2tbeat")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = kvx_test::run(argv);
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        EXPECT_EQ(c.status, r.exit_code());
        std::string want = c.out;
        // The usage text names the program by argv[0], so the path used for this run replaces the
        // placeholder.
        want.replace(want.find("%s"), 2, argv[0]);
        EXPECT_EQ(want, r.out);
    }
    // One check after the loop covers all the cases, since a packet sent by an earlier one would
    // still be queued.
    EXPECT_FALSE(next_link_packet(100ms).has_value());
    EXPECT_EQ(kRecord, kvx_test::board_read(K2T_STATS_FILE));
}

TEST(K2tbeatProgram, DaemonCountsItsStartAndSendsRoundOneOnceTheFlagIsThere) {
    kvx_test::board_write(K2T_STATS_FILE, kRecord);
    // The flag is in place before the start, so round 1 sends at once and the test need not sit
    // through a 60-second sleep.
    kvx_test::board_write(HEARD_DOWNBEAT_FLAG, "", 0444);
    kvx_test::board_mkdir("/var/run");
    const auto r = kvx_test::run({kvx_test::bin("k2tbeat")});
    // This is the status of the process that was launched; the daemon lives on under the pid in
    // its file.
    EXPECT_EQ(0, r.exit_code());
    const pid_t pid = kvx_test::wait_pid_file("/var/run/k2tbeat.pid", 5s);
    ASSERT_GT(pid, 0);
    const auto p = next_link_packet(5s);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(1u, word_at(p->payload.data()));
    // The upbeat is queued before the record is rewritten, so the packet can arrive while the file
    // still holds the old count. Polling bridges that gap until restarts go from 2 to 3 and
    // packets from 9 to 10.
    ASSERT_TRUE(kvx_test::eventually([] {
        return kvx_test::board_read(K2T_STATS_FILE) ==
               std::string("\0\0\0\3\0\0\0\0\0\0\0\x0a\0\0\0\0", 16);
    })) << hex(kvx_test::board_read(K2T_STATS_FILE)->data(), 16);
    // The daemon's loop has no end of its own.
    kill(pid, SIGTERM);
}

// No record is written here, and the program opens it without O_CREAT, so the open fails.
TEST(K2tbeatProgram, MissingRecordEndsTheStartWithStatus1) {
    const auto r = kvx_test::run({kvx_test::bin("k2tbeat")});
    EXPECT_EQ(1, r.exit_code());
    const auto lines = kvx_test::syslog_grep("k2tbeat cannot read in stats");
    ASSERT_EQ(1u, lines.size());
    // The ident shows that the log was opened before the record was tried.
    EXPECT_EQ("k2tbeat", lines[0].ident);
    EXPECT_FALSE(kvx_test::board_exists("/var/run/k2tbeat.pid"));
}

}  // namespace
