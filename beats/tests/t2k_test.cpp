// The heartbeat receiver's logic, driven tick by tick and beat by beat with a fake wall clock.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "beats/t2k.h"
#include "beats/tests/beat_test_support.h"
#include "common/kvx_log.h"

using namespace std::chrono_literals;
using namespace beat_test;

namespace {

constexpr time_t kNow = 1700000000;
constexpr int64_t kDay = 86400;

class T2k : public ::testing::Test {
protected:
    t2k_state s;

    void SetUp() override { fresh_start(); }
    void TearDown() override {
        close(s.stats_fd);
        kvx_clock_install(nullptr);
    }

    // A zeroed record, a daemon as just started, the clock at kNow, no log lines, no flags.
    void fresh_start() {
        if (s.stats_fd >= 0) close(s.stats_fd);
        s = t2k_state{};
        kvx_test::board_write(T2K_STATS_FILE, std::string(sizeof(t2k_stats), '\0'));
        kvx_test::board_mkdir("/orvane/run");
        unlink(kvx_test::board(HEARD_DOWNBEAT_FLAG).c_str());
        s.stats_fd = open(kvx_test::board(T2K_STATS_FILE).c_str(), O_RDWR);
        ASSERT_GE(s.stats_fd, 0);
        install_fake_clock(kNow);
        kvx_test::syslog_clear();
        drain_sel();
    }

    void beat(uint32_t token, int64_t appliance_time) {
        downbeat b;
        b.token = token;
        b.time = static_cast<uint32_t>(appliance_time);
        t2k_beat_heard(s, &b);
    }
    void ticks(int n) {
        for (int i = 0; i < n; ++i) t2k_tick(s);
    }
    // The record as the file holds it.
    std::string record() const { return kvx_test::board_read(T2K_STATS_FILE).value_or(""); }
    uint32_t counter(size_t offset) const {
        const std::string r = record();
        EXPECT_EQ(sizeof(t2k_stats), r.size()) << "the record file keeps its size";
        if (r.size() < offset + 4) return 0xdeadbeef;
        return word_at(reinterpret_cast<const unsigned char *>(r.data()) + offset);
    }
};

// Event code and severity of a SEL_EVENT record.
void expect_event(const std::optional<sel_sent> &m, uint32_t code, uint32_t severity) {
    ASSERT_TRUE(m.has_value()) << "event " << code;
    EXPECT_EQ(1, m->priority);
    EXPECT_EQ(1, m->count);
    EXPECT_EQ(SEL_EVENT, m->type());
    EXPECT_EQ(code, m->word(12));
    EXPECT_EQ(severity, m->severity());
    EXPECT_EQ(0, m->source());
}

void expect_time_correction(const std::optional<sel_sent> &m, uint32_t module, uint32_t appliance) {
    ASSERT_TRUE(m.has_value()) << "time correction";
    EXPECT_EQ(SEL_TIME_CORRECTION, m->type());
    EXPECT_EQ(1u, m->severity());
    EXPECT_EQ(0u, m->word(12));
    EXPECT_EQ(module, m->word(16));
    EXPECT_EQ(appliance, m->word(20));
}

TEST_F(T2k, MissedBeatAfter73TicksIsReportedOncePerOutageAndEveryIntervalCounted) {
    ticks(72);
    EXPECT_TRUE(drain_sel().empty());
    EXPECT_EQ(0u, counter(16));
    EXPECT_EQ(72, s.anxiety);

    ticks(1);
    expect_event(next_sel(0ms), HB_SEL_MISSED, 3);
    EXPECT_EQ(1u, counter(16));
    EXPECT_EQ(0, s.anxiety);
    const auto lines = kvx_test::syslog_grep("missed beat");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(LOG_ERR, lines[0].priority);
    EXPECT_EQ("missed beat\n\n", lines[0].text);  // the text's own newline and the logger's

    ticks(73 * 2);
    EXPECT_TRUE(drain_sel().empty()) << "one event per outage";
    EXPECT_EQ(3u, counter(16));
    EXPECT_EQ(1u, kvx_test::syslog_grep("missed beat").size());
}

TEST_F(T2k, MutedOutageIsNeitherReportedNorCountedAndStillEndsInAResume) {
    beat(1, kNow);
    drain_sel();
    kvx_test::board_write(APPLIANCE_MUTED_FLAG, "", 0444);

    ticks(73 * 2);
    EXPECT_TRUE(drain_sel().empty());
    EXPECT_EQ(0u, counter(16));
    EXPECT_TRUE(kvx_test::syslog_grep("missed beat").empty());

    beat(2, kNow);
    expect_event(next_sel(0ms), HB_SEL_RESUMED, 0);
    expect_time_correction(next_sel(0ms), kNow, kNow);
    EXPECT_EQ(2u, kvx_test::syslog_grep("hbeat resumed from tarmo").size());

    // Unmuted again, the next outage is reported.
    ASSERT_EQ(0, unlink(kvx_test::board(APPLIANCE_MUTED_FLAG).c_str()));
    ticks(73);
    expect_event(next_sel(0ms), HB_SEL_MISSED, 3);
    EXPECT_EQ(1u, counter(16));
}

TEST_F(T2k, FirstBeatAndBeatAfterAnOutageResumeOthersAreHeard) {
    const std::string flag = kvx_test::board(HEARD_DOWNBEAT_FLAG);
    beat(7, kNow);
    struct stat st {};
    ASSERT_EQ(0, stat(flag.c_str(), &st)) << "HeardDownBeat created at the first beat";
    EXPECT_EQ(0444u, st.st_mode & 07777);
    EXPECT_EQ(0, st.st_size);
    const auto resumed = kvx_test::syslog_grep("hbeat resumed from tarmo");
    ASSERT_EQ(1u, resumed.size());
    EXPECT_EQ(LOG_INFO, resumed[0].priority);
    expect_event(next_sel(0ms), HB_SEL_RESUMED, 0);
    expect_time_correction(next_sel(0ms), kNow, kNow);

    beat(8, kNow);
    expect_event(next_sel(0ms), HB_SEL_HEARD, 0);
    EXPECT_FALSE(next_sel(0ms).has_value());

    // Outage: the flag file stays; the next beat is a resume with the two clocks in its record.
    ticks(73);
    expect_event(next_sel(0ms), HB_SEL_MISSED, 3);
    fake.wall = kNow + 730;
    beat(9, kNow + 731);
    expect_event(next_sel(0ms), HB_SEL_RESUMED, 0);
    expect_time_correction(next_sel(0ms), kNow + 730, kNow + 731);
    EXPECT_FALSE(next_sel(0ms).has_value());
    EXPECT_EQ(3u, counter(8));
}

TEST_F(T2k, FlagThatAlreadyExistsCountsAsCreated) {
    kvx_test::board_write(HEARD_DOWNBEAT_FLAG, "", 0444);
    beat(1, kNow);
    expect_event(next_sel(0ms), HB_SEL_RESUMED, 0);
    EXPECT_FALSE(s.down);
    EXPECT_TRUE(kvx_test::syslog_grep("create failed").empty());
}

TEST_F(T2k, FlagThatCannotBeCreatedEndsTheDaemonWithStatus1) {
    // /orvane/run is a plain file: nothing can be created under it.
    ASSERT_EQ(0, rmdir(kvx_test::board("/orvane/run").c_str()));
    kvx_test::board_write("/orvane/run", "");
    EXPECT_EXIT(beat(1, kNow), ::testing::ExitedWithCode(1), "");
    const auto lines = kvx_test::syslog_grep("create failed");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(kvx_test::board(HEARD_DOWNBEAT_FLAG) + " create failed: Not a directory\n",
              lines[0].text);
    EXPECT_EQ(LOG_ERR, lines[0].priority);
}

// One beat at an offset from the module's clock, each from a fresh start.
struct clock_case {
    const char *name;
    int64_t offset;        // appliance minus module
    bool sets;             // the clock is set to the appliance's time
    uint32_t kvx_led;      // t2k_kvx_led_tarmo after the beat
    uint32_t tarmo_led;    // t2k_tarmo_led_kvx after the beat
    uint32_t in_sync;
};

TEST_F(T2k, ClockFollowsTheApplianceFromTwoSecondsApart) {
    const clock_case cases[] = {
        {"same second", 0, false, 0, 0, 1},
        {"appliance 1 s ahead", 1, false, 0, 1, 1},
        {"module 1 s ahead", -1, false, 1, 0, 1},
        {"appliance 2 s ahead", 2, true, 0, 2, 0},
        {"appliance 3 s ahead", 3, true, 0, 3, 0},
        {"module 3 s ahead", -3, true, 3, 0, 0},
        {"appliance 364 days ahead", 364 * kDay, true, 0, 364 * kDay, 0},
        {"appliance 365 days ahead", 365 * kDay, true, 0, 0, 0},
        {"appliance 400 days ahead", 400 * kDay, true, 0, 0, 0},
        {"module 400 days ahead", -400 * kDay, true, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_start();

        beat(1, kNow + c.offset);
        drain_sel();
        EXPECT_EQ(c.kvx_led, counter(24));
        EXPECT_EQ(c.tarmo_led, counter(32));
        EXPECT_EQ(c.in_sync, counter(40));
        EXPECT_EQ(1u, counter(8));
        const auto corrected = kvx_test::syslog_grep("KVX time corrected");
        if (!c.sets) {
            EXPECT_TRUE(fake.set_calls.empty());
            EXPECT_TRUE(corrected.empty());
        } else {
            ASSERT_EQ(1u, fake.set_calls.size());
            EXPECT_EQ(kNow + c.offset, fake.set_calls[0]);
            const long long by = c.offset < 0 ? -c.offset : c.offset;
            const std::string want = std::string("KVX time corrected by ") +
                                     (c.offset < 0 ? "-" : "+") + std::to_string(by) +
                                     " seconds  to " + ctime_of(kNow + c.offset) + "\n";
            ASSERT_EQ(1u, corrected.size());
            EXPECT_EQ(want, corrected[0].text);
            EXPECT_EQ(LOG_INFO, corrected[0].priority);
        }
    }
}

TEST_F(T2k, ClockThatCannotBeSetIsLoggedAndTheBeatStillCounts) {
    fake.set_fails = true;
    beat(1, kNow + 3);
    const auto lines = kvx_test::syslog_grep("cannot set time on KVX");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("cannot set time on KVX: Operation not permitted\n", lines[0].text);
    EXPECT_TRUE(kvx_test::syslog_grep("KVX time corrected").empty());
    EXPECT_EQ(1u, counter(8));
    EXPECT_EQ(3u, counter(32));
}

TEST_F(T2k, RecordBytesFollowTheTable) {
    s.stats.t2k_restarts.value = 4;  // as loaded at start
    beat(1, kNow + 1);               // in sync; the appliance led by 1
    beat(2, kNow - 5);               // the module led by 5: set
    beat(3, kNow - 5 + 7);           // the appliance led by 7: set
    ticks(73);                       // one missed beat
    EXPECT_EQ(std::vector<time_t>({kNow - 5, kNow + 2}), fake.set_calls);
    const std::string r = record();
    EXPECT_EQ("00000004" "00000000"   // 0  restarts
              "00000003" "00000000"   // 8  downbeats handled
              "00000001" "00000000"   // 16 missed beats
              "00000005" "00000000"   // 24 module led the appliance
              "00000007" "00000000"   // 32 appliance led the module
              "00000001" "00000000",  // 40 in sync
              hex(r.data(), r.size()));
}

TEST_F(T2k, LoopRunsTheTicksOfTheWaitBeforeItsPacketAndIgnoresShortPackets) {
    ASSERT_EQ(0, t2k_install_escalator());
    void *buf = kvx_malloc_pkt_buf(T2K_PAYLOAD_MAX);
    ASSERT_NE(nullptr, buf);
    beat(1, kNow);
    drain_sel();

    // A 4-byte packet is no beat: nothing counted, anxiety not reset.
    s.anxiety = 30;
    const unsigned char four[4] = {0, 0, 0, 9};
    ASSERT_TRUE(send_packet(KVX_QKEY_PULSED, four, sizeof four));
    t2k_loop_once(s, buf, false);
    EXPECT_EQ(30, s.anxiety);
    EXPECT_EQ(1u, counter(8));
    EXPECT_TRUE(drain_sel().empty());

    // The 73rd tick came during the wait that a downbeat ended: missed first, then the resume.
    s.anxiety = 72;
    raise(SIGALRM);
    downbeat b;
    b.token = 2;
    b.time = static_cast<uint32_t>(kNow);
    ASSERT_TRUE(send_packet(KVX_QKEY_PULSED, &b, sizeof b));
    t2k_loop_once(s, buf, false);
    expect_event(next_sel(0ms), HB_SEL_MISSED, 3);
    expect_event(next_sel(0ms), HB_SEL_RESUMED, 0);
    expect_time_correction(next_sel(0ms), kNow, kNow);
    EXPECT_EQ(0, s.anxiety);
    EXPECT_EQ(2u, counter(8));
    EXPECT_EQ(0, t2k_take_ticks());
    kvx_free_pkt_buf(buf);
}

// Strangers' messages on key 6 (another priority, another type, longer than any packet) are
// taken off, counted and logged a bounded number of times; the downbeat behind them counts.
TEST_F(T2k, LoopDropsForeignAndOversizedMessagesAndHandlesTheBeatBehindThem) {
    void *buf = kvx_malloc_pkt_buf(T2K_PAYLOAD_MAX);
    ASSERT_NE(nullptr, buf);
    const unsigned char other[36] = {};
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(kvx_test::raw_send(KVX_QKEY_PULSED, 2, other, sizeof other));
    ASSERT_TRUE(kvx_test::raw_send(KVX_QKEY_PULSED, 1, other, sizeof other));  // type 0
    std::vector<unsigned char> big(5000, 0xab);
    ASSERT_TRUE(send_packet(KVX_QKEY_PULSED, big.data(), big.size()));
    downbeat b;
    b.token = 1;
    b.time = static_cast<uint32_t>(kNow);
    ASSERT_TRUE(send_packet(KVX_QKEY_PULSED, &b, sizeof b));
    t2k_loop_once(s, buf, false);
    EXPECT_EQ(6u, s.drops.foreign);
    EXPECT_EQ(1u, s.drops.oversized);
    EXPECT_EQ(1u, counter(8)) << "the beat was handled";
    EXPECT_EQ(0, kvx_test::raw_qnum(KVX_QKEY_PULSED));
    EXPECT_EQ(KVX_LOG_WINDOW_LINES, kvx_test::syslog_grep("dropped a message").size()) << "the first five of seven drops";
    kvx_free_pkt_buf(buf);
}

TEST_F(T2k, DrainEmptiesKey6OfPacketsAndOtherMessagesAndReturnsOnAnEmptyQueue) {
    t2k_drain_queue();  // empty: returns at once
    const unsigned char eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(send_packet(KVX_QKEY_PULSED, eight, sizeof eight));
    const unsigned char other[20] = {};  // a message of another type (0)
    ASSERT_TRUE(kvx_test::raw_send(KVX_QKEY_PULSED, 1, other, sizeof other));
    // Another priority: the drain must neither skip it nor spin on it.
    ASSERT_TRUE(kvx_test::raw_send(KVX_QKEY_PULSED, 2, other, sizeof other));
    std::vector<unsigned char> big(3000, 0xab);  // longer than any packet buffer
    ASSERT_TRUE(send_packet(KVX_QKEY_PULSED, big.data(), big.size()));
    ASSERT_TRUE(send_packet(KVX_QKEY_PULSED, eight, sizeof eight));
    ASSERT_EQ(7, kvx_test::raw_qnum(KVX_QKEY_PULSED));
    t2k_drain_queue();
    EXPECT_EQ(0, kvx_test::raw_qnum(KVX_QKEY_PULSED));
}

}  // namespace
