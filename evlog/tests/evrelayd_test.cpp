// evrelayd as a program: packets on key 9 in, records on key 7 out, the module clock in a file.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "common/kvx_log.h"
#include "beats/tests/beat_test_support.h"
#include "common/kvx_clock_file.h"
#include "evlog/selpkt.h"
#include "sim/appliance/sim_services.h"

using namespace std::chrono_literals;
using namespace beat_test;

namespace {

class Evrelayd : public ::testing::Test {
protected:
    pid_t pid = -1;
    std::string clock;

    void SetUp() override {
        kvx_test::board_mkdir("/var/run");
        clock = kvx_test::scratch_dir() + "/clock";
        const auto r = kvx_test::run({kvx_test::bin("evrelayd")},
                                     {std::string(KVX_CLOCK_FILE_ENV) + "=" + clock,
                                      "TZ=CET-1CEST,M3.5.0,M10.5.0/3"});
        ASSERT_EQ(0, r.exit_code());
        pid = kvx_test::wait_pid_file("/var/run/evrelayd.pid", std::chrono::seconds(5));
        ASSERT_GT(pid, 0);
    }
    void TearDown() override {
        if (pid > 0) kill(pid, SIGTERM);
    }
};

// Packets as the appliance builds them: an OS event (event word 0x1234, severity 3, data words
// 1 to 4) and a boot-loader time stamp.
std::vector<unsigned char> os_event(uint32_t time, const char *text) {
    return sim_event_packet(SEL_PELOX, time, 3, {0x1234}, text);
}
std::vector<unsigned char> cfe_time_stamp(time_t t) {
    return sim_event_packet(SEL_CFE, t, 0, {SELPKT_CFE_TIMESTAMP}, "");
}

TEST_F(Evrelayd, RelaysAnOsEventAsOneRecordAndLogsThePacket) {
    const auto pkt = os_event(0x65000000, "fan 2 failed");
    ASSERT_TRUE(send_packet(KVX_QKEY_EVRELAYD, pkt.data(), pkt.size()));
    const auto m = next_sel(5s);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(1, m->priority);
    EXPECT_EQ(1, m->count);
    EXPECT_EQ("65000000" "00000003" "0000" "0006" "00001234" +
                  hex("fan 2 failed", 12) + std::string(32, '0') +
                  "00000001" "00000002" "00000003" "00000004",
              hex(m->record.data(), m->record.size()));

    ASSERT_TRUE(kvx_test::wait_syslog("Bytes 56 - 59: "));
    const auto head = kvx_test::syslog_grep("Receiving 60 bytes sel pkt: ");
    ASSERT_EQ(1u, head.size());
    EXPECT_EQ(LOG_DEBUG, head[0].priority);
    EXPECT_EQ("evrelayd", head[0].ident);
    const auto first = kvx_test::syslog_grep("Bytes 00 - 07: ");
    ASSERT_EQ(1u, first.size());
    EXPECT_EQ("Bytes 00 - 07: 65 00 00 00 00 00 00 03 \n", first[0].text);
    EXPECT_EQ("Bytes 56 - 59: 00 00 00 04 \n", kvx_test::syslog_grep("Bytes 56 - 59: ")[0].text);
}

TEST_F(Evrelayd, BadPacketsCostOnlyThemselvesAndStrangersNeverBlockTheQueue) {
    const unsigned char short_pkt[11] = {};
    ASSERT_TRUE(send_packet(KVX_QKEY_EVRELAYD, short_pkt, sizeof short_pkt));
    std::vector<unsigned char> big(3000, 0);
    big[11] = SEL_PELOX;
    ASSERT_TRUE(send_packet(KVX_QKEY_EVRELAYD, big.data(), big.size()));
    const auto stray = os_event(0x65000002, "stray");  // the right bytes, another priority
    std::vector<unsigned char> msg(KVX_PKT_HDR_SIZE + stray.size());
    link_msg h{};
    h.hdr.priority = 2;
    h.hdr.type = KVX_MSG_TYPE_PKT;
    h.hdr.size = static_cast<uint32_t>(stray.size() + 20);
    std::memcpy(msg.data(), &h, KVX_PKT_HDR_SIZE);
    std::memcpy(msg.data() + KVX_PKT_HDR_SIZE, stray.data(), stray.size());
    ASSERT_TRUE(kvx_test::raw_send_record(KVX_QKEY_EVRELAYD, msg.data(), msg.size()));
    const auto good = os_event(0x65000001, "after");
    ASSERT_TRUE(send_packet(KVX_QKEY_EVRELAYD, good.data(), good.size()));

    // The oversized and the foreign message are dropped and counted; the good one is relayed.
    const auto m = next_sel(5s);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(0x65000001u, m->time());
    EXPECT_EQ(1u, kvx_test::syslog_grep("Error: bad data len 11. No log data").size());
    EXPECT_EQ(1u, kvx_test::syslog_grep("evrelayd: dropped a message too long").size());
    EXPECT_EQ(1u, kvx_test::syslog_grep("evrelayd: dropped a message of another priority").size());
    EXPECT_FALSE(next_sel(200ms).has_value());
    EXPECT_EQ(0, kvx_test::raw_qnum(KVX_QKEY_EVRELAYD));
}

// 1024 packets of an unknown type: each is refused; the error line and the packet's dump are
// written for the first five only, as they stand; the next good packet still goes, dumped.
TEST_F(Evrelayd, JunkFloodLogsABoundedNumberOfLines) {
    unsigned char junk[16] = {};
    junk[11] = 0x0b;
    for (int i = 0; i < 1024; ++i) {
        ASSERT_TRUE(kvx_test::eventually([&] { return send_packet(KVX_QKEY_EVRELAYD, junk, sizeof junk); }));
    }
    const auto good = os_event(0x65000001, "after");
    ASSERT_TRUE(send_packet(KVX_QKEY_EVRELAYD, good.data(), good.size()));
    const auto m = next_sel(10s);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(0x65000001u, m->time());
    const auto lines = kvx_test::syslog_grep("Error: unknown selpkt type 0000000b");
    ASSERT_EQ(KVX_LOG_WINDOW_LINES, lines.size());
    EXPECT_EQ("Error: unknown selpkt type 0000000b\n", lines.back().text);
    EXPECT_EQ(KVX_LOG_WINDOW_LINES, kvx_test::syslog_grep("Receiving 16 bytes sel pkt: ").size());
    EXPECT_EQ(1u, kvx_test::syslog_grep("Receiving 60 bytes sel pkt: ").size());
    EXPECT_EQ(KVX_LOG_WINDOW_LINES + 1, kvx_test::syslog_grep("Bytes 08 - 15: ").size());
    EXPECT_EQ(1u, kvx_test::syslog_grep("Bytes 56 - 59: ").size());
}

// A refused packet's dump is its first 16 bytes and the count of the rest, however long the
// packet: three packets of 1004 bytes cost four dump lines each, not 126.
TEST_F(Evrelayd, ARefusedPacketsDumpIsAFewLinesWhateverItsLength) {
    std::vector<unsigned char> junk(1004, 0x5a);
    junk[10] = 0;
    junk[11] = 0x0b;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(send_packet(KVX_QKEY_EVRELAYD, junk.data(), junk.size()));
    ASSERT_TRUE(kvx_test::eventually(
        [] { return kvx_test::syslog_grep("Bytes 16 - 1003: 988 bytes not shown").size() == 3; }));
    EXPECT_EQ(3u, kvx_test::syslog_grep("Receiving 1004 bytes sel pkt: ").size());
    EXPECT_EQ(3u, kvx_test::syslog_grep("Bytes 00 - 07: ").size());
    EXPECT_EQ(3u, kvx_test::syslog_grep("Bytes 08 - 15: ").size());
    EXPECT_TRUE(kvx_test::syslog_grep("Bytes 24 - 31: ").empty());
    EXPECT_EQ(3u, kvx_test::syslog_grep("Error: unknown selpkt type 0000000b").size());
}

TEST_F(Evrelayd, TimeStampFarFromTheModuleClockSetsItAndIsLoggedOthersAreDropped) {
    const time_t now = time(nullptr);
    const time_t ahead = now + 3600;
    auto pkt = cfe_time_stamp(ahead);
    ASSERT_TRUE(send_packet(KVX_QKEY_EVRELAYD, pkt.data(), pkt.size()));
    const auto m = next_sel(5s);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(SEL_CFE, m->type());
    EXPECT_EQ(static_cast<uint32_t>(ahead), m->time());
    EXPECT_EQ(SELPKT_CFE_TIMESTAMP, m->word(12));
    EXPECT_GE(m->word(16), static_cast<uint32_t>(now)) << "the module's time before the change";
    EXPECT_LE(m->word(16), static_cast<uint32_t>(now + 5));
    const auto set = kvx_clock_file_read(clock);
    ASSERT_EQ(1u, set.size());
    EXPECT_EQ(ahead, set[0].seconds);

    // The module now runs on the appliance's time: a time stamp 5 minutes on is dropped.
    pkt = cfe_time_stamp(ahead + 300);
    ASSERT_TRUE(send_packet(KVX_QKEY_EVRELAYD, pkt.data(), pkt.size()));
    ASSERT_TRUE(kvx_test::eventually(
        [] { return kvx_test::syslog_grep("Receiving 20 bytes sel pkt: ").size() == 2; }));
    EXPECT_FALSE(next_sel(300ms).has_value());
    EXPECT_EQ(1u, kvx_clock_file_read(clock).size());
}

}  // namespace
