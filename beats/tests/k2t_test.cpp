// The heartbeat sender's rounds, with the 60-second sleeps taken by a fake clock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "beats/k2t.h"
#include "beats/tests/beat_test_support.h"

using namespace std::chrono_literals;
using namespace beat_test;

namespace {

constexpr time_t kStart = 1700000000;

// Token and time of an upbeat waiting on key 1 for the appliance's key 6.
void expect_upbeat(uint32_t token, time_t time) {
    const auto p = next_link_packet(0ms);
    ASSERT_TRUE(p.has_value()) << "upbeat " << token;
    EXPECT_EQ(BEAT_DEST, p->dest);
    ASSERT_EQ(8u, p->payload.size());
    EXPECT_EQ(token, word_at(p->payload.data()));
    EXPECT_EQ(static_cast<uint32_t>(time), word_at(p->payload.data() + 4));
}

TEST(K2t, UpbeatsStartWithTheRoundAfterTheFlagAppearsAndGoOnEvery60Seconds) {
    kvx_test::board_mkdir("/orvane/run");
    kvx_test::board_write(K2T_STATS_FILE, std::string(sizeof(k2t_stats), '\0'));

    // The loop runs in a child whose fake sleeps make the flag appear after the third round
    // and end the child after the sixth; a sleep of another length ends it with status 2.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        install_fake_clock(kStart);
        fake.after_sleep = [](size_t count) {
            if (fake.sleeps.back() != 60) _exit(2);
            if (count == 3) kvx_test::board_write(HEARD_DOWNBEAT_FLAG, "", 0444);
            if (count == 5) unlink(kvx_test::board(HEARD_DOWNBEAT_FLAG).c_str());
            if (count == 6) _exit(0);
        };
        k2t_state s;
        s.stats_fd = open(kvx_test::board(K2T_STATS_FILE).c_str(), O_RDWR);
        k2t_loop(s);
    }
    const auto status = kvx_test::wait_exit(pid, 10s);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;

    // Rounds 4, 5, 6 at 180, 240, 300 seconds; removing the flag after round 5 changes nothing.
    expect_upbeat(4, kStart + 180);
    expect_upbeat(5, kStart + 240);
    expect_upbeat(6, kStart + 300);
    EXPECT_FALSE(next_link_packet(0ms).has_value());
    const std::string r = kvx_test::board_read(K2T_STATS_FILE).value_or("");
    EXPECT_EQ("00000000" "00000000" "00000003" "00000000", hex(r.data(), r.size()));
}

TEST(K2t, FlagOnceSeenIsNeverTestedAgain) {
    kvx_test::board_write(K2T_STATS_FILE, std::string(sizeof(k2t_stats), '\0'));
    install_fake_clock(kStart);
    k2t_state s;
    s.stats_fd = open(kvx_test::board(K2T_STATS_FILE).c_str(), O_RDWR);
    k2t_round(s);
    EXPECT_FALSE(next_link_packet(0ms).has_value());
    kvx_test::board_write(HEARD_DOWNBEAT_FLAG, "", 0444);
    k2t_round(s);
    expect_upbeat(2, kStart);
    ASSERT_EQ(0, unlink(kvx_test::board(HEARD_DOWNBEAT_FLAG).c_str()));
    k2t_round(s);
    expect_upbeat(3, kStart);
    EXPECT_EQ(4u, s.round);
    EXPECT_EQ(2u, s.stats.k2t_packets.value.get());
    close(s.stats_fd);
    kvx_clock_install(nullptr);
}

}  // namespace
