// The daemons as they run on the board: detached, holding their pid files, their loops woken by
// the real interval timer. Queue key 1 stands for the link writer and the test puts on keys 19
// and 8 what the link reader would.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include "pkftp/tests/pkftp_test_util.h"

namespace {

using namespace pkftp_test;
using clock_type = std::chrono::steady_clock;

class Daemons : public ::testing::Test {
  protected:
    void SetUp() override {
        kvx_test::board_mkdir("/var/run");
        kvx_test::board_mkdir("/tmp");
        kvx_test::board_mkdir("/mnt/logs");
    }
    void TearDown() override {
        for (pid_t pid : pids) kill(pid, SIGTERM);
    }
    // Starts a daemon and waits until it serves.
    void start(const std::string &name, const std::string &ready_line) {
        const auto r = kvx_test::run({kvx_test::bin(name)});
        EXPECT_EQ(0, r.exit_code()) << "the starting process ends with 0";
        const pid_t pid = kvx_test::wait_pid_file("/var/run/" + name + ".pid", 5s);
        ASSERT_GT(pid, 0) << name << " holds no pid file";
        pids.push_back(pid);
        ASSERT_TRUE(kvx_test::wait_syslog(ready_line));
        const auto lines = kvx_test::syslog_grep(ready_line);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(name, lines[0].ident);
        EXPECT_EQ(11, lines[0].options);
        EXPECT_EQ(pid, lines[0].pid);
    }
    out_pkt expect_out(int dest, std::chrono::milliseconds timeout = 5s) {
        auto p = next_out(timeout);
        EXPECT_TRUE(p) << "nothing was sent";
        if (!p) return {};
        EXPECT_EQ(dest, p->dest);
        return *p;
    }
    std::vector<pid_t> pids;
};

TEST_F(Daemons, TheSenderResendsAfterFiveSecondsAndGivesUpAfterTen) {
    start("pkftp_sender", "pkftp_sender qid");
    const bytes file = random_bytes(2000);
    kvx_test::board_write("/mnt/logs/two", as_string(file));
    post(KVX_QKEY_XFERSEND, request(11, "/mnt/logs/two"));
    const ctrl_view c = parse_ctrl(expect_out(KVX_QKEY_XFERSEND));
    EXPECT_EQ(2000u, c.fileSize);
    EXPECT_EQ(md5_of(file), c.chksum);
    const bytes block2 = data_block(11, 2, bytes(file.begin() + 1000, file.end()));
    EXPECT_EQ(data_block(11, 1, bytes(file.begin(), file.begin() + 1000)),
              expect_out(KVX_QKEY_XFERSEND).payload);
    // The timer is armed after the ack: the resend can come no sooner than five seconds after
    // it was posted (a bound the test's own delays cannot shorten), and soon after the five
    // seconds from when block 2 was seen.
    const auto acked = clock_type::now();
    post(KVX_QKEY_XFERSEND, sender_ack(11, 1));
    EXPECT_EQ(block2, expect_out(KVX_QKEY_XFERSEND).payload);
    const auto sent = clock_type::now();

    EXPECT_EQ(block2, expect_out(KVX_QKEY_XFERSEND, 8s).payload) << "resent at the time-out";
    const auto resent = clock_type::now();
    EXPECT_GE(resent - acked, 4900ms);
    EXPECT_LT(resent - sent, 7000ms);
    ASSERT_TRUE(kvx_test::wait_syslog("2 timeouts rcvd", 8s));
    // The copy is removed after that line.
    EXPECT_TRUE(kvx_test::eventually([] { return !exists(kvx_test::board("/tmp/PKFTP/11")); }));
    EXPECT_EQ(0, out_count());
}

TEST_F(Daemons, TheReceiverTakesAPushAndResendsItsNackAtTheTimeOut) {
    start("pkftp_rcvr", "imgupd qid");
    const bytes file = random_bytes(12345);
    ctrl_opts o;
    o.sessId = 3;
    o.dstfileName = "/tmp/PKFTP/pushed";
    o.fileSize = static_cast<uint32_t>(file.size());
    o.chksum = md5_of(file);
    o.version = 1;
    post(KVX_QKEY_IMGSTORED, ctrl(o));
    EXPECT_EQ(0, parse_ack(expect_out(KVX_QKEY_IMGSTORED)).error);
    for (int seq = 1; seq <= 13; ++seq) {
        const size_t from = static_cast<size_t>(seq - 1) * 1000;
        const size_t to = std::min(file.size(), from + 1000);
        post(KVX_QKEY_IMGSTORED, data_block(3, seq, bytes(file.begin() + static_cast<long>(from),
                                                          file.begin() + static_cast<long>(to))));
    }
    EXPECT_EQ(10, parse_ack(expect_out(KVX_QKEY_IMGSTORED)).seq);
    const ack_view last = parse_ack(expect_out(KVX_QKEY_IMGSTORED));
    EXPECT_EQ(13, last.seq);
    EXPECT_EQ(0, last.error);
    EXPECT_EQ(as_string(file), kvx_test::board_read("/tmp/PKFTP/pushed").value_or(""));

    // A second push with block 2 lost.
    o.sessId = 4;
    o.dstfileName = "/tmp/PKFTP/gapped";
    post(KVX_QKEY_IMGSTORED, ctrl(o));
    EXPECT_EQ(0, parse_ack(expect_out(KVX_QKEY_IMGSTORED)).seq);
    post(KVX_QKEY_IMGSTORED, data_block(4, 1, bytes(1000, 1)));
    // The timer is armed with the NACK the gap gives: no sooner than ten seconds after the block
    // that shows the gap was posted.
    const auto posted = clock_type::now();
    post(KVX_QKEY_IMGSTORED, data_block(4, 3, bytes(1000, 3)));
    const ack_view nack = parse_ack(expect_out(KVX_QKEY_IMGSTORED));
    EXPECT_EQ(PKFTP_KIND_NACK, nack.kind);
    EXPECT_EQ(1, nack.seq);
    const auto sent = clock_type::now();
    const ack_view again = parse_ack(expect_out(KVX_QKEY_IMGSTORED, 13s));
    const auto resent = clock_type::now();
    EXPECT_EQ(PKFTP_KIND_NACK, again.kind);
    EXPECT_EQ(1, again.seq);
    EXPECT_GE(resent - posted, 9900ms);
    EXPECT_LT(resent - sent, 12000ms);
    EXPECT_EQ(as_string(file), kvx_test::board_read("/tmp/PKFTP/pushed").value_or(""))
        << "the finished file stays";
}

}  // namespace
