// The sender's protocol, driven in-process: requests and acknowledgements go onto queue key 19
// as the link reader would put them, what the sender sends is read from key 1, and a recorder
// stands in for the interval timer, so time-outs are handed in as ticks at once.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/kvx_log.h"
#include "pkftp/pkftp_sender.h"
#include "pkftp/pkftp_timer.h"
#include "pkftp/tests/pkftp_test_util.h"

namespace {

using namespace pkftp_test;

class Sender : public ::testing::Test {
  protected:
    void SetUp() override {
        kvx_openlog("pkftp_sender", KVX_LOG_OPTIONS, LOG_USER);
        kvx_test::board_mkdir("/tmp");
        kvx_test::board_mkdir("/mnt/logs");
        ASSERT_EQ(0, pkftp_sender_init(st));
        kvx_test::syslog_clear();
    }
    void TearDown() override { signal(SIGALRM, SIG_IGN); }

    // A module file of n random bytes; its contents.
    bytes module_file(const std::string &board_path, size_t n, unsigned seed = 1) {
        bytes b = random_bytes(n, seed);
        kvx_test::board_write(board_path, as_string(b));
        return b;
    }
    // Hands one message to the sender through its queue and runs one pass of its loop.
    void deliver(const bytes &msg) {
        post(KVX_QKEY_XFERSEND, msg);
        pkftp_sender_pass(st);
    }
    // The next packet for the appliance's key 19.
    out_pkt expect_out() {
        auto p = next_out();
        EXPECT_TRUE(p) << "nothing was sent";
        if (!p) return {};
        EXPECT_EQ(KVX_QKEY_XFERSEND, p->dest);
        return *p;
    }
    void expect_block(uint16_t sessId, int seq, const bytes &file) {
        out_pkt p = expect_out();
        ASSERT_GE(p.payload.size(), 4u);
        const size_t from = static_cast<size_t>(seq - 1) * PKFTP_BLOCK;
        const size_t n = std::min<size_t>(PKFTP_BLOCK, file.size() - from);
        EXPECT_EQ(data_block(sessId, seq, bytes(file.begin() + static_cast<long>(from),
                                                file.begin() + static_cast<long>(from + n))),
                  p.payload)
            << "block " << seq;
    }
    std::string copy_of(uint16_t sessId) {
        return kvx_test::board("/tmp/PKFTP/" + std::to_string(sessId));
    }

    timer_recorder timer;
    pkftp_sender_state st;
};

TEST_F(Sender, SendsA2500ByteFileAsBlocksOf1000_1000_500AndDropsTheCopyAtTheLastAck) {
    const bytes file = module_file("/mnt/logs/report.txt", 2500);
    deliver(request(7, "/mnt/logs/report.txt", "/var/tmp/report.txt"));

    const ctrl_view c = parse_ctrl(expect_out());
    EXPECT_EQ(456u, c.length) << "a control message without a version byte";
    EXPECT_EQ(7, c.sessId);
    EXPECT_EQ(0, c.seq);
    EXPECT_EQ(2500u, c.fileSize);
    EXPECT_EQ(3, c.numBlocks);
    EXPECT_EQ(1000, c.msgSize);
    EXPECT_EQ(md5_of(file), c.chksum);
    EXPECT_EQ(0, c.symlink);
    expect_block(7, 1, file);  // the request brings block 1 at once
    EXPECT_EQ((std::pair<unsigned, unsigned>{5, 5}), timer.last());

    // The copy is private: 0600 in a 0700 staging directory.
    EXPECT_EQ(0700, mode_of(kvx_test::board("/tmp/PKFTP")));
    EXPECT_EQ(0600, mode_of(copy_of(7)));

    deliver(sender_ack(7, 1));
    expect_block(7, 2, file);
    deliver(sender_ack(7, 2));
    expect_block(7, 3, file);
    EXPECT_TRUE(exists(copy_of(7))) << "kept until the last block is acknowledged";
    deliver(sender_ack(7, 3));
    EXPECT_EQ(0, out_count());
    EXPECT_FALSE(exists(copy_of(7)));
    EXPECT_EQ((std::pair<unsigned, unsigned>{0, 0}), timer.last());
    EXPECT_EQ(1u, log_count("Last ack rcvd"));
}

TEST_F(Sender, ResendsTheLastBlockAtTheFirstTimeOutAndEndsAtTheSecond) {
    const bytes file = module_file("/mnt/logs/two.bin", 2000);
    deliver(request(3, "/mnt/logs/two.bin"));
    parse_ctrl(expect_out());
    expect_block(3, 1, file);
    deliver(sender_ack(3, 1));
    expect_block(3, 2, file);

    timer.clear();
    pkftp_sender_timeout(st);
    expect_block(3, 2, file);  // 1000 bytes again: the size is a multiple of 1000
    EXPECT_TRUE(timer.calls().empty()) << "the repeating timer keeps running";
    EXPECT_EQ(1u, log_count("seq 0002 resent"));

    pkftp_sender_timeout(st);
    EXPECT_EQ(0, out_count()) << "the appliance is not told";
    EXPECT_FALSE(exists(copy_of(3)));
    EXPECT_EQ((std::pair<unsigned, unsigned>{0, 0}), timer.last());
    EXPECT_EQ(1u, log_count("2 timeouts rcvd"));

    deliver(sender_ack(3, 2));  // too late: nothing more goes out
    EXPECT_EQ(0, out_count());
}

TEST_F(Sender, OneEarlyAndOneLateTimeOutEndATransferDespiteAcksBetween) {
    const bytes file = module_file("/mnt/logs/five.bin", 4321);
    deliver(request(9, "/mnt/logs/five.bin"));
    parse_ctrl(expect_out());
    expect_block(9, 1, file);
    pkftp_sender_timeout(st);
    expect_block(9, 1, file);
    deliver(sender_ack(9, 1));
    expect_block(9, 2, file);
    deliver(sender_ack(9, 2));
    expect_block(9, 3, file);
    pkftp_sender_timeout(st);
    EXPECT_EQ(0, out_count());
    EXPECT_FALSE(exists(copy_of(9)));
}

TEST_F(Sender, ATimeOutAfterTheLastBlockResendsItsShortSize) {
    const bytes file = module_file("/mnt/logs/short.bin", 1234);
    deliver(request(4, "/mnt/logs/short.bin"));
    parse_ctrl(expect_out());
    expect_block(4, 1, file);
    deliver(sender_ack(4, 1));
    expect_block(4, 2, file);
    pkftp_sender_timeout(st);
    expect_block(4, 2, file);  // 234 bytes
    deliver(sender_ack(4, 2));
    EXPECT_EQ(0, out_count());
    EXPECT_FALSE(exists(copy_of(4)));
}

// Everything that cannot be sent is answered with fileSize 0 and no data, and nothing is copied
// (a device such as /dev/zero would never end).
TEST_F(Sender, RefusesWhatIsNotARegularFileOrNotAnAcceptablePathWithoutCopying) {
    kvx_test::board_mkdir("/mnt/logs/dir");
    kvx_test::board_mkdir("/dev");
    ASSERT_EQ(0, symlink("/dev/zero", kvx_test::board("/dev/zero").c_str()));
    ASSERT_EQ(0, mkfifo(kvx_test::board("/mnt/logs/fifo").c_str(), 0600));
    kvx_test::board_write("/mnt/logs/empty", "");
    module_file("/mnt/logs/real", 10);
    struct {
        std::string src;
        const char *why;
    } cases[] = {
        {"/mnt/logs/dir", "a directory"},
        {"/dev/zero", "a device"},
        {"/mnt/logs/fifo", "a FIFO (never waited for)"},
        {"/mnt/logs/missing", "a missing file"},
        {"/mnt/logs/empty", "an empty file"},
        {"mnt/logs/real", "a relative path"},
        {"/mnt/logs/../logs/real", "a .. segment"},
        {"/mnt/logs/./real", "a . segment"},
        {"/mnt/logs/re\nal", "a control character"},
        {"/mnt/logs/" + std::string(190, 'r'), "a name that fills the whole field"},
    };
    uint16_t sessId = 20;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        timer.clear();
        deliver(request(sessId, c.src));
        const ctrl_view v = parse_ctrl(expect_out());
        EXPECT_EQ(sessId, v.sessId);
        EXPECT_EQ(0u, v.fileSize);
        EXPECT_EQ(0, v.numBlocks);
        EXPECT_EQ("", v.chksum);
        EXPECT_EQ(0, out_count()) << "no data follows";
        EXPECT_FALSE(exists(copy_of(sessId)));
        EXPECT_EQ((std::pair<unsigned, unsigned>{0, 0}), timer.last());
        ++sessId;
    }
}

TEST_F(Sender, ANewRequestReplacesARunningTransferAndItsTimeOutCount) {
    const bytes first = module_file("/mnt/logs/a", 3000, 1);
    const bytes second = module_file("/mnt/logs/b", 1500, 2);
    deliver(request(1, "/mnt/logs/a"));
    parse_ctrl(expect_out());
    expect_block(1, 1, first);
    pkftp_sender_timeout(st);
    expect_block(1, 1, first);

    deliver(request(2, "/mnt/logs/b"));
    EXPECT_FALSE(exists(copy_of(1))) << "the old copy is deleted";
    const ctrl_view c = parse_ctrl(expect_out());
    EXPECT_EQ(2, c.sessId);
    EXPECT_EQ(1500u, c.fileSize);
    expect_block(2, 1, second);
    pkftp_sender_timeout(st);  // the first time-out of the new transfer
    expect_block(2, 1, second);
    deliver(sender_ack(2, 1));
    expect_block(2, 2, second);
}

// The checksum announced is that of the copy whose blocks go out. A stand-in for md5sum on the
// PATH grows the module file just before it computes the digest: a checksum taken from the
// module file itself would no longer match the blocks.
TEST_F(Sender, TheChecksumIsThatOfTheCopySent) {
    const bytes file = module_file("/mnt/logs/growing", 1500);
    const std::string tools = kvx_test::scratch_dir();
    write_host(tools + "/md5sum",
               "#!/bin/sh\nprintf tail >> '" + kvx_test::board("/mnt/logs/growing") +
                   "'\nexec /usr/bin/md5sum \"$@\"\n",
               0755);
    {
        path_override path(tools);
        deliver(request(5, "/mnt/logs/growing"));
    }

    const ctrl_view c = parse_ctrl(expect_out());
    EXPECT_EQ(1500u, c.fileSize);
    EXPECT_EQ(md5_of(file), c.chksum);
    expect_block(5, 1, file);
    deliver(sender_ack(5, 1));
    expect_block(5, 2, file);
}

TEST_F(Sender, WithoutADigestTheChecksumStaysZeroAndTheFileStillGoes) {
    const bytes file = module_file("/mnt/logs/f", 100);
    {
        path_override path(kvx_test::scratch_dir(), true);  // no md5sum there
        deliver(request(6, "/mnt/logs/f"));
    }
    const ctrl_view c = parse_ctrl(expect_out());
    EXPECT_EQ(100u, c.fileSize);
    EXPECT_EQ("", c.chksum);
    EXPECT_EQ(1u, log_count("md5sum failed"));
    expect_block(6, 1, file);
}

TEST_F(Sender, TheAlarmHandlerPostsABareHeaderToTheTimerQueue) {
    raise(SIGALRM);
    const auto tick = kvx_test::raw_recv(KVX_QKEY_XFER1, 0ms);
    ASSERT_TRUE(tick);
    EXPECT_EQ(1, tick->mtype);
    // Type 1, pid 0, sender key 0, size 16.
    const bytes want = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16};
    EXPECT_EQ(want, tick->body);
}

// The loop: a tick is taken before the next receive; stray messages on the timer queue and
// oversized ones on key 19 are dropped without stopping it.
TEST_F(Sender, TheLoopTakesTicksFirstAndDropsWhatIsNotItsOwn) {
    const bytes file = module_file("/mnt/logs/t", 2000);
    deliver(request(8, "/mnt/logs/t"));
    parse_ctrl(expect_out());
    expect_block(8, 1, file);

    // Junk in front of the tick on the timer queue: too long, wrong type, wrong priority.
    const bytes junk(100, 0x11);
    ASSERT_TRUE(kvx_test::raw_send(KVX_QKEY_XFER1, 1, junk.data(), junk.size()));
    kvx_hdr wrong = pkftp_tick();
    wrong.type = KVX_MSG_TYPE_PKT;
    ASSERT_TRUE(kvx_test::raw_send_record(KVX_QKEY_XFER1, &wrong, sizeof wrong));
    kvx_hdr other = pkftp_tick();
    other.priority = 5;
    ASSERT_TRUE(kvx_test::raw_send_record(KVX_QKEY_XFER1, &other, sizeof other));
    raise(SIGALRM);
    ASSERT_EQ(4, kvx_test::raw_qnum(KVX_QKEY_XFER1));

    // An oversized message on key 19 before the acknowledgement.
    post(KVX_QKEY_XFERSEND, bytes(600, 0x22));
    post(KVX_QKEY_XFERSEND, sender_ack(8, 1));
    // The tick (a resend of block 1), then the oversized message is dropped on the way to the
    // acknowledgement, which sends block 2.
    pkftp_sender_pass(st);
    expect_block(8, 1, file);
    expect_block(8, 2, file);
    EXPECT_EQ(0, out_count());
    EXPECT_EQ(0, kvx_test::raw_qnum(KVX_QKEY_XFER1));
    EXPECT_EQ(0, kvx_test::raw_qnum(KVX_QKEY_XFERSEND));
    EXPECT_EQ(4u, st.dropped);
}

// A stray writer filled the timer queue: the alarm's tick cannot be posted, yet the time-out it
// stands for still happens (a resend), and the junk is gone afterwards.
TEST_F(Sender, ATickThatCouldNotBePostedOnAFullTimerQueueStillTimesOut) {
    const bytes file = module_file("/mnt/logs/f", 2000);
    deliver(request(8, "/mnt/logs/f"));
    parse_ctrl(expect_out());
    expect_block(8, 1, file);

    kvx_log_limits_restart();
    kvx_test::syslog_clear();
    const bytes junk(5, 0x44);
    int queued = 0;
    while (queued < 20000 && kvx_test::raw_send(KVX_QKEY_XFER1, 1, junk.data(), junk.size())) ++queued;
    ASSERT_LT(queued, 20000) << "the timer queue never filled";
    raise(SIGALRM);
    ASSERT_EQ(queued, kvx_test::raw_qnum(KVX_QKEY_XFER1)) << "the tick found room";

    post(KVX_QKEY_XFERSEND, sender_ack(8, 1));
    pkftp_sender_pass(st);
    expect_block(8, 1, file);  // the time-out's resend
    expect_block(8, 2, file);
    EXPECT_EQ(0, kvx_test::raw_qnum(KVX_QKEY_XFER1));
    EXPECT_EQ(static_cast<unsigned>(queued), st.dropped);
    // Thousands dropped at once, a few lines.
    EXPECT_LE(kvx_test::syslog_grep("on the timer queue").size(), KVX_LOG_WINDOW_LINES);
}

TEST_F(Sender, TicksWhileIdleAreIgnored) {
    const bytes file = module_file("/mnt/logs/i", 500);
    deliver(request(2, "/mnt/logs/i"));
    parse_ctrl(expect_out());
    expect_block(2, 1, file);
    deliver(sender_ack(2, 1));
    ASSERT_FALSE(exists(copy_of(2)));
    kvx_test::syslog_clear();
    raise(SIGALRM);
    post(KVX_QKEY_XFERSEND, sender_ack(2, 1));
    pkftp_sender_pass(st);
    EXPECT_EQ(0, out_count());
    EXPECT_EQ(0u, log_count("in timeout handler"));
    EXPECT_EQ(0u, log_count("Couldn't"));
}

TEST_F(Sender, TheTimerIsTheRealIntervalTimerOutsideTests) {
    pkftp_timer_install(nullptr);
    signal(SIGALRM, SIG_IGN);
    ASSERT_EQ(0, pkftp_set_timer(5, 5, "timer could not be set\n"));
    struct itimerval it {};
    getitimer(ITIMER_REAL, &it);
    EXPECT_EQ(5, it.it_interval.tv_sec);
    EXPECT_GT(it.it_value.tv_sec * 1000000 + it.it_value.tv_usec, 4000000);
    ASSERT_EQ(0, pkftp_set_timer(0, 0, "timer could not be set\n"));
    getitimer(ITIMER_REAL, &it);
    EXPECT_EQ(0, it.it_value.tv_sec + it.it_value.tv_usec);
}

}  // namespace
