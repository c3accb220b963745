// t2kbeat as a program: options, start-up, beats from key 6, ticks sent by the test as SIGALRM,
// and the module clock kept in a file.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "beats/t2k.h"
#include "beats/tests/beat_test_support.h"
#include "common/kvx_clock_file.h"

using namespace std::chrono_literals;
using namespace beat_test;

namespace {

void zero_record() { kvx_test::board_write(T2K_STATS_FILE, std::string(sizeof(t2k_stats), '\0')); }

uint32_t record_word(size_t offset) {
    const std::string r = kvx_test::board_read(T2K_STATS_FILE).value_or("");
    EXPECT_EQ(sizeof(t2k_stats), r.size());
    return r.size() >= offset + 4 ? word_at(reinterpret_cast<const unsigned char *>(r.data()) + offset)
                                  : 0xdeadbeef;
}

// One tick as the interval timer would give it: sent while the daemon waits on its queue, and
// taken by its handler before the next is sent (a second SIGALRM pending would merge with it).
void tick(pid_t pid) {
    ASSERT_TRUE(kvx_test::eventually([&] { return proc_state(pid) == 'S'; }, 5s));
    ASSERT_EQ(0, kill(pid, SIGALRM));
    ASSERT_TRUE(kvx_test::eventually([&] { return !signal_pending(pid, SIGALRM); }, 5s));
}

TEST(T2kbeatProgram, HelpAndFlushCountARestartAndLogNothing) {
    zero_record();
    auto r = kvx_test::run({kvx_test::bin("t2kbeat"), "-h"});
    EXPECT_EQ(0, r.exit_code());
    EXPECT_EQ("usage: " + kvx_test::bin("t2kbeat") + " [-f]\n-f flushes downbeat queue\n", r.out);
    EXPECT_EQ(1u, record_word(0));

    const unsigned char eight[8] = {};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(send_packet(KVX_QKEY_PULSED, eight, sizeof eight));
    r = kvx_test::run({kvx_test::bin("t2kbeat"), "-f"});
    EXPECT_EQ(0, r.exit_code());
    EXPECT_EQ(0, kvx_test::raw_qnum(KVX_QKEY_PULSED));
    EXPECT_EQ(2u, record_word(0));
    EXPECT_EQ(0u, record_word(8));
    EXPECT_TRUE(kvx_test::syslog_lines().empty());
    EXPECT_FALSE(kvx_test::board_exists("/var/run/t2kbeat.pid"));
}

TEST(T2kbeatProgram, MissingRecordEndsTheStartWithStatus1) {
    const auto r = kvx_test::run({kvx_test::bin("t2kbeat"), "-g"});
    EXPECT_EQ(1, r.exit_code());
    const auto lines = kvx_test::syslog_grep("t2kbeat cannot read in stats");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("t2kbeat cannot read in stats: No such file or directory\n", lines[0].text);
}

TEST(T2kbeatProgram, ForegroundFollowsBeatsSetsTheFileClockAndMissesAfter73Ticks) {
    zero_record();
    kvx_test::board_mkdir("/orvane/run");
    const std::string dir = kvx_test::scratch_dir();
    const std::string clock = dir + "/clock";
    const std::string out = dir + "/out";
    auto p = kvx_test::spawn({kvx_test::bin("t2kbeat"), "-g"},
                             {std::string(KVX_CLOCK_FILE_ENV) + "=" + clock}, out, out);
    ASSERT_GT(p.pid, 0);
    ASSERT_TRUE(kvx_test::eventually([&] { return proc_state(p.pid) == 'S'; }));

    // A beat 3 s ahead: resume, flag, the clock set to the appliance's time. (The daemon may
    // look at the clock a second later than the test did, and then finds a lead of 2.)
    const time_t ahead = time(nullptr) + 3;
    downbeat b;
    b.token = 7;
    b.time = static_cast<uint32_t>(ahead);
    ASSERT_TRUE(send_packet(KVX_QKEY_PULSED, &b, sizeof b));
    const auto resumed = next_sel(5s);
    ASSERT_TRUE(resumed.has_value());
    EXPECT_EQ(HB_SEL_RESUMED, resumed->word(12));
    const auto correction = next_sel();
    ASSERT_TRUE(correction.has_value());
    EXPECT_EQ(SEL_TIME_CORRECTION, correction->type());
    EXPECT_EQ(static_cast<uint32_t>(ahead), correction->word(20));
    EXPECT_TRUE(kvx_test::board_exists(HEARD_DOWNBEAT_FLAG));
    ASSERT_TRUE(kvx_test::wait_syslog("KVX time corrected by +"));
    const std::string corrected = kvx_test::syslog_grep("KVX time corrected by +")[0].text;
    const int lead = std::atoi(corrected.c_str() + std::strlen("KVX time corrected by +"));
    EXPECT_TRUE(lead == 3 || lead == 2) << corrected;
    EXPECT_EQ("KVX time corrected by +" + std::to_string(lead) + " seconds  to " + ctime_of(ahead) +
                  "\n",
              corrected);
    const auto set = kvx_clock_file_read(clock);
    ASSERT_EQ(1u, set.size());
    EXPECT_EQ(ahead, set[0].seconds);
    ASSERT_TRUE(kvx_test::eventually([&] { return !read_file(out).empty(); }));
    EXPECT_EQ("token len=8, token #=7, anx=0, TS=" + ctime_of(ahead) + "\n", read_file(out));

    // The module's clock is now the appliance's: the same time again is in sync.
    b.token = 8;
    ASSERT_TRUE(send_packet(KVX_QKEY_PULSED, &b, sizeof b));
    const auto heard = next_sel(5s);
    ASSERT_TRUE(heard.has_value());
    EXPECT_EQ(HB_SEL_HEARD, heard->word(12));
    EXPECT_GE(heard->time(), static_cast<uint32_t>(ahead)) << "records carry the module clock";
    EXPECT_EQ(1u, kvx_clock_file_read(clock).size());

    // 72 ticks are nothing yet; the 73rd is a missed beat.
    for (int i = 0; i < 72; ++i) tick(p.pid);
    EXPECT_FALSE(next_sel(100ms).has_value());
    tick(p.pid);
    const auto missed = next_sel(5s);
    ASSERT_TRUE(missed.has_value());
    EXPECT_EQ(HB_SEL_MISSED, missed->word(12));
    EXPECT_EQ(3u, missed->severity());
    ASSERT_TRUE(kvx_test::wait_syslog("missed beat"));

    EXPECT_EQ("00000001" "00000000" "00000002" "00000000" "00000001" "00000000"
              "00000000" "00000000" "0000000" + std::to_string(lead) +
                  "00000000" "00000001" "00000000",
              [] {
                  const std::string r = kvx_test::board_read(T2K_STATS_FILE).value_or("");
                  return hex(r.data(), r.size());
              }()) << "restarts 1, beats 2, missed 1, appliance led by the lead, in sync 1";
    const int status = p.stop();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST(T2kbeatProgram, DaemonHoldsItsPidFileAndCreatesTheFlagAtTheFirstBeat) {
    zero_record();
    kvx_test::board_mkdir("/orvane/run");
    kvx_test::board_mkdir("/var/run");
    // The daemon empties its queue after its pid file is written: a stale message put there
    // first shows when it has, and the beat is sent after that.
    const unsigned char stale[4] = {};
    ASSERT_TRUE(kvx_test::raw_send(KVX_QKEY_PULSED, 1, stale, sizeof stale));
    const auto r = kvx_test::run({kvx_test::bin("t2kbeat")});
    EXPECT_EQ(0, r.exit_code());
    const pid_t pid = kvx_test::wait_pid_file("/var/run/t2kbeat.pid", 20s);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(kvx_test::eventually([] { return kvx_test::raw_qnum(KVX_QKEY_PULSED) == 0; }));
    downbeat b;
    b.token = 1;
    b.time = static_cast<uint32_t>(time(nullptr));
    ASSERT_TRUE(send_packet(KVX_QKEY_PULSED, &b, sizeof b));
    EXPECT_TRUE(kvx_test::eventually([] { return kvx_test::board_exists(HEARD_DOWNBEAT_FLAG); }));
    EXPECT_TRUE(kvx_test::wait_syslog("hbeat resumed from tarmo"));
    for (const auto &l : kvx_test::syslog_grep("hbeat resumed")) EXPECT_EQ("t2kbeat", l.ident);
    kill(pid, SIGTERM);
}

}  // namespace
