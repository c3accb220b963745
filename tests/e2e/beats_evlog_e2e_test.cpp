// Heartbeats and relayed events end to end: the simulated appliance on the master side of a pty
// pair, the link daemons on /dev/ttyS0, t2kbeat, k2tbeat and evrelayd on their queues, and the
// event-log stand-in on key 7. The module's clock is kept in a file (KVX_CLOCK_FILE).
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "beats/beat_records.h"
#include "beats/tests/beat_test_support.h"
#include "common/kvx_clock_file.h"
#include "evlog/selpkt.h"
#include "sim/appliance/sim_appliance.h"
#include "sim/appliance/sim_services.h"
#include "tests/harness/kvx_testsupport.h"

using namespace std::chrono_literals;
using beat_test::hex;

namespace {

// The "rec <hex>" lines of the event-log stand-in's journal.
std::vector<std::string> journal_records(const std::string &journal) {
    std::vector<std::string> out;
    std::ifstream in(journal);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("rec ", 0) == 0) out.push_back(line.substr(4));
    }
    return out;
}

uint32_t word(const std::string &record_hex, size_t offset) {
    return static_cast<uint32_t>(std::stoul(record_hex.substr(offset * 2, 8), nullptr, 16));
}

class BeatsAndEvents : public ::testing::Test {
protected:
    sim_link line;
    sim_services appliance;
    std::vector<kvx_test::process> foreground;
    std::string clock, journal;

    void SetUp() override {
        for (const char *d : {"/proc/kvx", "/var/run", "/dev", "/orvane/run"}) kvx_test::board_mkdir(d);
        kvx_test::board_write(T2K_STATS_FILE, std::string(sizeof(t2k_stats), '\0'));
        kvx_test::board_write(K2T_STATS_FILE, std::string(sizeof(k2t_stats), '\0'));
        const std::string dir = kvx_test::scratch_dir();
        clock = dir + "/clock";
        journal = dir + "/evlogd";
        ASSERT_EQ(0, sim_link_open(line, kvx_test::board("/dev/ttyS0"))) << std::strerror(errno);

        start({kvx_test::bin("sim_evlogd"), "-r", journal});
        start({kvx_test::bin("linkd_reader"), "-f"});
        start({kvx_test::bin("linkd_writer"), "-f"});
        ASSERT_TRUE(kvx_test::wait_syslog("linkd_reader started"));
        ASSERT_TRUE(kvx_test::wait_syslog("linkd_writer started"));
        // t2kbeat empties its queue as it starts, and a beat sent before then would go with it: a
        // stale message put there first shows when it has.
        const unsigned char stale[4] = {};
        ASSERT_TRUE(kvx_test::raw_send(KVX_QKEY_PULSED, 1, stale, sizeof stale));
        start({kvx_test::bin("t2kbeat"), "-g"});
        ASSERT_TRUE(kvx_test::eventually([] { return kvx_test::raw_qnum(KVX_QKEY_PULSED) == 0; }));
        ASSERT_TRUE(kvx_test::run({kvx_test::bin("evrelayd")}, env()).exit_code() == 0);
        ASSERT_GT(kvx_test::wait_pid_file("/var/run/evrelayd.pid", 20s), 0);
    }
    void TearDown() override {
        for (const char *pid_file : {"/var/run/evrelayd.pid", "/var/run/k2tbeat.pid"}) {
            const auto text = kvx_test::board_read(pid_file);
            if (text && !text->empty()) kill(std::stoi(*text), SIGTERM);
        }
        for (auto &p : foreground) p.stop();
        sim_link_close(line);
    }

    std::vector<std::string> env() const {
        return {std::string(KVX_CLOCK_FILE_ENV) + "=" + clock};
    }
    void start(const std::vector<std::string> &argv) {
        foreground.push_back(kvx_test::spawn(argv, env()));
        ASSERT_GT(foreground.back().pid, 0);
    }
    // The next packet from the module, skipping nothing.
    std::optional<sim_packet> from_module(int timeout_ms = 20000) {
        sim_packet p;
        if (sim_recv(line, p, timeout_ms) != 1) return std::nullopt;
        return p;
    }
};

TEST_F(BeatsAndEvents, DownbeatsUpbeatsAndAnEventCrossTheLine) {
    // The appliance's clock runs 100 s ahead of the module's.
    appliance.clock_offset = 100;
    const time_t appliance_time = sim_appliance_now(appliance);
    ASSERT_EQ(0, sim_send_downbeat(line, appliance, 1));

    // t2kbeat heard it through linkd_reader: the flag, the resume and the time correction in
    // the event log, the module's clock on the appliance's.
    ASSERT_TRUE(kvx_test::eventually([] { return kvx_test::board_exists(HEARD_DOWNBEAT_FLAG); }));
    ASSERT_TRUE(kvx_test::eventually([&] { return journal_records(journal).size() >= 2; }));
    auto records = journal_records(journal);
    EXPECT_EQ(0u, word(records[0], 8) & 0xffff) << "SEL_EVENT";
    EXPECT_EQ(5u, word(records[0], 12)) << "heartbeat resumed";
    EXPECT_EQ(11u, word(records[1], 8) & 0xffff) << "SEL_TIME_CORRECTION";
    EXPECT_EQ(static_cast<uint32_t>(appliance_time), word(records[1], 20));
    const auto set = kvx_clock_file_read(clock);
    ASSERT_EQ(1u, set.size());
    EXPECT_EQ(appliance_time, set[0].seconds);

    // k2tbeat, started now that the flag is there, sends round 1 at once through linkd_writer;
    // it carries the module's clock, which is now the appliance's.
    ASSERT_EQ(0, kvx_test::run({kvx_test::bin("k2tbeat")}, env()).exit_code());
    const auto up = from_module();
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(LINK_KIND_FULL, up->kind);
    EXPECT_EQ(BEAT_DEST, up->dest);
    appliance.answer_upbeats = true;
    ASSERT_TRUE(sim_services_take(line, appliance, *up));
    EXPECT_EQ(1u, appliance.last_upbeat_token);
    EXPECT_GE(appliance.last_upbeat_time, static_cast<uint32_t>(appliance_time));
    EXPECT_LE(appliance.last_upbeat_time, static_cast<uint32_t>(sim_appliance_now(appliance) + 1));
    // The answer is a downbeat in sync with the module: heard, no second correction.
    ASSERT_TRUE(kvx_test::eventually([&] { return journal_records(journal).size() >= 3; }));
    EXPECT_EQ(8u, word(journal_records(journal)[2], 12)) << "heartbeat heard";
    EXPECT_EQ(1u, kvx_clock_file_read(clock).size());

    // An OS event from the appliance lands in the event log as its 60-byte record.
    const auto pkt = sim_event_packet(SEL_PELOX, 0x65432100, 2, {0xabcdef01}, "raid 0 degraded");
    ASSERT_EQ(0, sim_send_full(line, KVX_QKEY_EVRELAYD, pkt.data(), pkt.size()));
    ASSERT_TRUE(kvx_test::eventually([&] { return journal_records(journal).size() >= 4; }));
    EXPECT_EQ("65432100" "00000002" "0000" "0006" "abcdef01" + hex("raid 0 degraded", 15) +
                  std::string(26, '0') + "00000001" "00000002" "00000003" "00000004",
              journal_records(journal)[3]);

    // And a firmware event, its date (the appliance's clock) in the record's time.
    ASSERT_EQ(0, sim_send_event(line, appliance, SEL_FW_13, {1, 2, 3}));
    ASSERT_TRUE(kvx_test::eventually([&] { return journal_records(journal).size() >= 5; }));
    const std::string fw = journal_records(journal)[4];
    EXPECT_NEAR(static_cast<double>(sim_appliance_now(appliance)), word(fw, 0), 2.0);
    EXPECT_EQ("00000001" "005a" "000d" "00000001" "00000002" "00000003" + std::string(72, '0'),
              fw.substr(8));

    const std::string t2k = kvx_test::board_read(T2K_STATS_FILE).value_or("");
    EXPECT_EQ(2u, t2k.empty() ? 0 : static_cast<unsigned char>(t2k[11])) << "two downbeats handled";
}

}  // namespace
