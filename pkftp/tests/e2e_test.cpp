// File transfer end to end over the serial line: the simulated appliance on the master side of a
// pty pair, $KVX_ROOT/dev/ttyS0 pointing at its slave, the link daemons and both file-transfer
// daemons running as on the board.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include "pkftp/tests/pkftp_test_util.h"
#include "sim/appliance/sim_pkftp.h"

namespace {

using namespace pkftp_test;

class OverTheLine : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char *d : {"/proc/kvx", "/var/run", "/dev", "/tmp", "/mnt/logs"}) {
            kvx_test::board_mkdir(d);
        }
        ASSERT_EQ(0, sim_link_open(line, kvx_test::board("/dev/ttyS0")));
        for (const char *name : {"linkd_reader", "linkd_writer"}) {
            link_daemons.push_back(kvx_test::spawn({kvx_test::bin(name), "-f"}));
            ASSERT_TRUE(kvx_test::wait_syslog(std::string(name) + " started"));
        }
        for (const char *name : {"pkftp_sender", "pkftp_rcvr"}) {
            ASSERT_EQ(0, kvx_test::run({kvx_test::bin(name)}).exit_code());
            const pid_t pid =
                kvx_test::wait_pid_file(std::string("/var/run/") + name + ".pid", 5s);
            ASSERT_GT(pid, 0) << name;
            pids.push_back(pid);
        }
        ASSERT_TRUE(kvx_test::wait_syslog("pkftp_sender qid"));
        ASSERT_TRUE(kvx_test::wait_syslog("imgupd qid"));
    }
    void TearDown() override {
        for (pid_t pid : pids) kill(pid, SIGTERM);
        for (auto &p : link_daemons) p.stop();
        sim_link_close(line);
    }

    sim_link line;
    std::vector<kvx_test::process> link_daemons;
    std::vector<pid_t> pids;
};

TEST_F(OverTheLine, AMebibytePushedByTheApplianceArrivesIntact) {
    sim_pkftp_push_opts o;
    o.data = random_bytes(1 << 20, 11);
    o.dst = "/tmp/PKFTP/imgupd_qv/linux/vmlinux.UBoot";
    o.sessId = 77;
    // An acknowledgement later than this is lost, not late: nothing here may be sent twice.
    o.retry_ms = 20000;
    const sim_pkftp_result r = sim_pkftp_run_push(line, o);
    ASSERT_EQ(sim_pkftp_outcome::ok, r.outcome) << sim_pkftp_outcome_name(r.outcome);
    EXPECT_EQ(as_string(o.data), kvx_test::board_read(o.dst).value_or(""));
    EXPECT_EQ(1049u, r.blocks_out) << "nothing had to be sent twice";
    EXPECT_EQ(0u, r.nacks);
    EXPECT_EQ(106u, r.acks) << "0, every tenth block, and the last";
}

TEST_F(OverTheLine, AMebibytePulledByTheApplianceArrivesIntact) {
    const bytes file = random_bytes(1 << 20, 12);
    kvx_test::board_write("/mnt/logs/core.bin", as_string(file));
    sim_pkftp_pull_opts o;
    o.src = "/mnt/logs/core.bin";
    o.sessId = 78;
    const sim_pkftp_result r = sim_pkftp_run_pull(line, o);
    ASSERT_EQ(sim_pkftp_outcome::ok, r.outcome) << sim_pkftp_outcome_name(r.outcome);
    EXPECT_EQ(file, r.data);
    EXPECT_EQ(md5_of(file), r.chksum);
    EXPECT_EQ(1049u, r.blocks_in);
    EXPECT_TRUE(kvx_test::eventually([] { return !exists(kvx_test::board("/tmp/PKFTP/78")); }))
        << "the copy goes with the last acknowledgement";
}

// A lost or reordered block: with version 1 the module's NACK brings the appliance back at once;
// with version 0 the appliance goes back when its acknowledgement is overdue.
TEST_F(OverTheLine, APushSurvivesALostOrReorderedBlock) {
    struct {
        int version, lose, swap;
        const char *why;
    } cases[] = {
        {1, 15, 0, "block 15 lost, version 1"},
        {1, 0, 23, "blocks 23 and 24 swapped, version 1"},
        {-1, 15, 0, "block 15 lost, version 0"},
    };
    uint16_t sessId = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        sim_pkftp_push_opts o;
        o.data = random_bytes(45678, sessId);
        o.dst = "/tmp/PKFTP/impaired" + std::to_string(sessId);
        o.sessId = sessId++;
        o.version = c.version;
        o.lose = c.lose;
        o.swap = c.swap;
        // Version 0 has no NACK: the appliance's own time-out resends. The other rows must
        // not race it.
        o.retry_ms = c.version < 0 ? 2000 : 20000;
        const sim_pkftp_result r = sim_pkftp_run_push(line, o);
        ASSERT_EQ(sim_pkftp_outcome::ok, r.outcome) << sim_pkftp_outcome_name(r.outcome);
        EXPECT_EQ(as_string(o.data), kvx_test::board_read(o.dst).value_or(""));
        if (c.version == 1) {
            EXPECT_GE(r.nacks, 1u);
            EXPECT_EQ(0u, r.retries) << "the NACK, not a time-out, brought it back";
        } else {
            EXPECT_EQ(0u, r.nacks);
            EXPECT_GE(r.retries, 1u);
        }
    }
}

TEST_F(OverTheLine, APullSurvivesAnAcknowledgementHeldBack) {
    const bytes file = random_bytes(4500, 13);
    kvx_test::board_write("/mnt/logs/held", as_string(file));
    sim_pkftp_pull_opts o;
    o.src = "/mnt/logs/held";
    o.hold_ack = 3;
    const sim_pkftp_result r = sim_pkftp_run_pull(line, o);
    ASSERT_EQ(sim_pkftp_outcome::ok, r.outcome) << sim_pkftp_outcome_name(r.outcome);
    EXPECT_EQ(file, r.data);
    EXPECT_EQ(6u, r.blocks_in) << "block 3 came twice";
    EXPECT_GE(r.seconds, 4.5) << "after the sender's 5-second time-out";
}

TEST_F(OverTheLine, RefusalsAndBadChecksumsReachTheAppliance) {
    kvx_test::board_mkdir("/mnt/logs/dir");
    sim_pkftp_pull_opts dir;
    dir.src = "/mnt/logs/dir";
    EXPECT_EQ(sim_pkftp_outcome::refused, sim_pkftp_run_pull(line, dir).outcome);

    sim_pkftp_push_opts outside;
    outside.data = random_bytes(100);
    outside.dst = "/etc/passwd";
    EXPECT_EQ(sim_pkftp_outcome::refused, sim_pkftp_run_push(line, outside).outcome);
    EXPECT_FALSE(exists(kvx_test::board("/etc/passwd")));

    sim_pkftp_push_opts wrong;
    wrong.data = random_bytes(2500);
    wrong.dst = "/tmp/PKFTP/wrong";
    wrong.wrong_chksum = true;
    EXPECT_EQ(sim_pkftp_outcome::bad_checksum, sim_pkftp_run_push(line, wrong).outcome);
}

// An appliance that falls silent: the sender gives up at its second time-out (10 s) and drops
// its copy; the receiver removes the partial file at its second (20 s).
TEST_F(OverTheLine, ASilentApplianceIsGivenUpOnBothWays) {
    const bytes file = random_bytes(9000, 14);
    kvx_test::board_write("/mnt/logs/quiet", as_string(file));
    sim_pkftp_pull_opts pull;
    pull.src = "/mnt/logs/quiet";
    pull.sessId = 5;
    pull.silent_after = 2;
    pull.give_up_ms = 1000;  // the appliance stops listening; the module runs its course
    EXPECT_EQ(sim_pkftp_outcome::timed_out, sim_pkftp_run_pull(line, pull).outcome);

    sim_pkftp_push_opts push;
    push.data = random_bytes(9000, 15);
    push.dst = "/tmp/PKFTP/quiet";
    push.sessId = 6;
    push.silent_after = 3;
    push.give_up_ms = 1000;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(sim_pkftp_outcome::timed_out, sim_pkftp_run_push(line, push).outcome);
    EXPECT_TRUE(exists(kvx_test::board("/tmp/PKFTP/quiet")));

    EXPECT_TRUE(kvx_test::wait_syslog("2 timeouts rcvd", 15s));
    // The copy is removed after that line.
    EXPECT_TRUE(kvx_test::eventually([] { return !exists(kvx_test::board("/tmp/PKFTP/5")); }));
    EXPECT_TRUE(kvx_test::eventually([] { return !exists(kvx_test::board("/tmp/PKFTP/quiet")); }, 25s));
    EXPECT_GT(std::chrono::steady_clock::now() - started, 18s);
    EXPECT_EQ(1u, log_count("2 timeouts\n")) << "the receiver's own line";
}

}  // namespace
