#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/ipc.h>
#include <grp.h>
#include <sys/msg.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include <sstream>
#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "common/kvx_clock.h"
#include "common/kvx_log.h"
#include "common/kvx_queue.h"
#include "tests/harness/kvx_testsupport.h"

using namespace std::chrono_literals;

namespace {

// A board record of total length len: header then a counting pattern.
std::vector<unsigned char> make_record(size_t len, int32_t priority, uint32_t type) {
    std::vector<unsigned char> rec(len);
    for (size_t i = sizeof(kvx_hdr); i < len; ++i) rec[i] = static_cast<unsigned char>(i * 7);
    auto *h = reinterpret_cast<kvx_hdr *>(rec.data());
    h->priority = priority;
    h->type = type;
    h->pid = 4242;
    h->sender_key = 29;
    h->size = static_cast<uint32_t>(len - 4);
    return rec;
}

// A receive buffer of total capacity cap with its size field preset.
std::vector<unsigned char> make_buffer(size_t cap, unsigned char fill = 0xAB) {
    std::vector<unsigned char> buf(cap, fill);
    reinterpret_cast<kvx_hdr *>(buf.data())->size = static_cast<uint32_t>(cap - 4);
    return buf;
}

class Queues : public ::testing::Test {
  protected:
    void SetUp() override {
        kvx_openlog("queuetest", KVX_LOG_OPTIONS, LOG_USER);
        kvx_test::syslog_clear();
    }
};

TEST_F(Queues, RecordLayoutMatchesTheKernelMessageBothWays) {
    // Module -> raw: the message type is the priority word and the text the 1044 bytes after it.
    auto rec = make_record(1048, 1, KVX_MSG_TYPE_PKT);
    int qid = kvx_getqid(KVX_QKEY_LINKD, 0);
    ASSERT_GE(qid, 0);
    ASSERT_EQ(0, kvx_sendmsgq(qid, rec.data(), 0));
    auto raw = kvx_test::raw_recv(KVX_QKEY_LINKD, 1s);
    ASSERT_TRUE(raw);
    EXPECT_EQ(1, raw->mtype);
    ASSERT_EQ(1044u, raw->body.size());
    EXPECT_EQ(0, std::memcmp(raw->body.data(), rec.data() + 4, 1044));

    // Raw -> module: the whole record arrives, priority word included.
    auto rec2 = make_record(560, 0x8000, KVX_MSG_TYPE_SEL);
    ASSERT_TRUE(kvx_test::raw_send_record(KVX_QKEY_EVLOGD, rec2.data(), rec2.size()));
    auto buf = make_buffer(2048);
    int n = kvx_readmsgq(kvx_getqid(KVX_QKEY_EVLOGD, 0), buf.data(), 0, 0);
    EXPECT_EQ(556, n);
    EXPECT_EQ(0, std::memcmp(buf.data(), rec2.data(), rec2.size()));
    EXPECT_EQ(0x8000, reinterpret_cast<kvx_hdr *>(buf.data())->priority);
    EXPECT_TRUE(kvx_test::syslog_lines().empty());
}

TEST_F(Queues, OutOfRangeKeysAreRefusedWithoutTouchingTheKernel) {
    for (int key : {32, 40, 1000, -1}) {
        kvx_test::syslog_clear();
        EXPECT_EQ(-1, kvx_getqid(key, 0)) << key;
        auto lines = kvx_test::syslog_lines();
        ASSERT_EQ(1u, lines.size()) << key;
        EXPECT_EQ("kvx_getqid: destination key(" + std::to_string(key) + ") out of range.\n",
                  lines[0].text);
        EXPECT_EQ(LOG_ERR, lines[0].priority);
        if (key > 0) {
            EXPECT_EQ(-1, msgget(key, 0)) << "no queue may have been created for " << key;
        }
        EXPECT_STREQ("unknown", kvx_qkey_name(key));
    }
    EXPECT_EQ(-1, kvx_sendmsg_to_key(32, make_record(20, 1, 1).data()));
}

TEST_F(Queues, KeyZeroGivesAPrivateQueueAndNoName) {
    int a = kvx_getqid(0, 0);
    ASSERT_GE(a, 0);
    EXPECT_EQ(a, kvx_getqid(0, 0)) << "the id is cached";
    struct msqid_ds ds {};
    ASSERT_EQ(0, msgctl(a, IPC_STAT, &ds));
    EXPECT_EQ(IPC_PRIVATE, ds.msg_perm.__key);
    EXPECT_EQ(0666, ds.msg_perm.mode & 0777);
    EXPECT_STREQ("unknown", kvx_qkey_name(0));
}

TEST_F(Queues, OwnerNames) {
    struct {
        int key;
        const char *name;
    } cases[] = {{1, "linkd"}, {7, "evlogd"}, {17, "xfer1"}, {24, "diagfetchd"},
                 {28, "vitals daemon"}, {31, "senscli"}};
    for (const auto &c : cases) EXPECT_STREQ(c.name, kvx_qkey_name(c.key)) << c.key;
}

TEST_F(Queues, EmptyAndInterruptedReceivesAreSilent) {
    int qid = kvx_getqid(KVX_QKEY_SKMD, 0);
    auto buf = make_buffer(64);
    auto before = buf;
    EXPECT_EQ(-1, kvx_readmsgq(qid, buf.data(), 1, IPC_NOWAIT));
    EXPECT_EQ(ENOMSG, errno);

    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigaction(SIGALRM, &sa, nullptr);  // no SA_RESTART: the receive returns EINTR
    ualarm(100000, 0);
    EXPECT_EQ(-1, kvx_readmsgq(qid, buf.data(), 1, 0));
    EXPECT_EQ(EINTR, errno);
    signal(SIGALRM, SIG_DFL);

    EXPECT_TRUE(kvx_test::syslog_lines().empty());
    EXPECT_EQ(before, buf) << "a failed receive leaves the buffer alone";
}

TEST_F(Queues, TooSmallBufferFailsAndKeepsTheMessageUnlessTruncating) {
    int qid = kvx_getqid(KVX_QKEY_VITALD, 0);
    auto rec = make_record(200, 1, KVX_MSG_TYPE_HD);
    ASSERT_EQ(0, kvx_sendmsgq(qid, rec.data(), 0));

    auto small = make_buffer(100);
    auto before = small;
    EXPECT_EQ(-1, kvx_readmsgq(qid, small.data(), 1, IPC_NOWAIT));
    EXPECT_EQ(before, small);
    auto lines = kvx_test::syslog_lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].text.find("kvx_readmsgq: "));
    EXPECT_NE(std::string::npos, lines[0].text.find("msgrcv() failed.Queue ID: " +
                                                    std::to_string(qid) + ";"));
    EXPECT_NE(std::string::npos, lines[0].text.find("Size: 96;"));
    EXPECT_NE(std::string::npos, lines[0].text.find(std::strerror(E2BIG)));
    EXPECT_EQ(1, kvx_getq_qnum(qid)) << "the message stays queued";

    EXPECT_EQ(96, kvx_readmsgq(qid, small.data(), 1, IPC_NOWAIT | MSG_NOERROR));
    EXPECT_EQ(0, std::memcmp(small.data(), rec.data(), 100));
    EXPECT_EQ(0, kvx_getq_qnum(qid));
}

TEST_F(Queues, FlushEmptiesTheQueue) {
    EXPECT_EQ(0, kvx_flushmsgq(KVX_QKEY_MAILERD)) << "an empty queue";
    int qid = kvx_getqid(KVX_QKEY_MAILERD, 0);
    for (int i = 0; i < 5; ++i) {
        auto rec = make_record(20 + 100 * i, 1 + i, KVX_MSG_TYPE_TELO);
        ASSERT_EQ(0, kvx_sendmsgq(qid, rec.data(), 0));
    }
    ASSERT_TRUE(kvx_test::raw_send(KVX_QKEY_MAILERD, 3, "", 0)) << "an empty message too";
    EXPECT_EQ(6, kvx_getq_qnum(qid));
    EXPECT_EQ(0, kvx_flushmsgq(KVX_QKEY_MAILERD));
    EXPECT_EQ(0, kvx_getq_qnum(qid));
    EXPECT_EQ(0, kvx_getq_cbytes(qid));
}

TEST_F(Queues, RemovedQueueIsLookedUpAgainWhenAnOperationMeetsIt) {
    int qid = kvx_getqid(KVX_QKEY_TRAPSVCD, 0);
    ASSERT_GE(qid, 0);
    kvx_rmq(qid);
    EXPECT_EQ(1u, kvx_test::syslog_grep("removed Q " + std::to_string(qid)).size());
    EXPECT_EQ(qid, kvx_getqid(KVX_QKEY_TRAPSVCD, 0)) << "kept until an operation finds it gone";

    // The send finds the id gone, looks the key up once more and goes to the queue made anew.
    kvx_test::syslog_clear();
    auto rec = make_record(40, 1, KVX_MSG_TYPE_PKT);
    EXPECT_EQ(0, kvx_sendmsg_to_key(KVX_QKEY_TRAPSVCD, rec.data()));
    const int now = msgget(KVX_QKEY_TRAPSVCD, 0);
    ASSERT_GE(now, 0);
    EXPECT_NE(qid, now);
    EXPECT_EQ(now, kvx_getqid(KVX_QKEY_TRAPSVCD, 0));
    EXPECT_EQ(1, kvx_getq_qnum(now));
    EXPECT_TRUE(kvx_test::syslog_lines().empty());

    // A failure on a queue that is there is no reason to look again; it is logged as before.
    rec = make_record(40, 0, KVX_MSG_TYPE_PKT);
    EXPECT_EQ(-2, kvx_sendmsg_to_key(KVX_QKEY_TRAPSVCD, rec.data()));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(now, kvx_getqid(KVX_QKEY_TRAPSVCD, 0));
    auto lines = kvx_test::syslog_lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(0u, lines[0].text.find("kvx_sendmsgq: "));
    EXPECT_NE(std::string::npos,
              lines[0].text.find("Type(KVX message priority): 0; Size: 36; Flags: 0; KVX message "
                                 "type: 2; KVX message pid: 4242; KVX message sender queue key: "
                                 "29; : "));

    kvx_test::syslog_clear();
    kvx_rmq(qid);
    EXPECT_EQ(1u, kvx_test::syslog_grep("error removing Q " + std::to_string(qid)).size());
}

TEST_F(Queues, AttributesAndMode) {
    int qid = kvx_getqid(KVX_QKEY_DBGPROXYD, 0);
    EXPECT_EQ(0622, kvx_getq_mode(qid) & 0777) << "a daemon's key";
    EXPECT_EQ(0, kvx_setq_mode(qid, 0600));
    EXPECT_EQ(0600, kvx_getq_mode(qid) & 0777);
    EXPECT_EQ(0, kvx_setq_qbytes(qid, 4096));
    EXPECT_EQ(4096, kvx_getq_qbytes(qid));
    auto rec = make_record(100, 1, KVX_MSG_TYPE_PKT);
    ASSERT_EQ(0, kvx_sendmsgq(qid, rec.data(), 0));
    EXPECT_EQ(96, kvx_getq_cbytes(qid));
    EXPECT_EQ(1, kvx_getq_qnum(qid));

    EXPECT_EQ(0xffff, kvx_getq_mode(-1));
    EXPECT_EQ(-1, kvx_getq_qnum(-1));
    EXPECT_EQ(-1, kvx_setq_qbytes(-1, 10));
    EXPECT_EQ(-1, kvx_printq_info(-1));

    kvx_test::syslog_clear();
    kvx_statq_by_key(KVX_QKEY_DBGPROXYD);
    auto lines = kvx_test::syslog_lines();
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(LOG_DEBUG, lines[0].priority);
    EXPECT_NE(std::string::npos, lines[0].text.find("kvx_statq_by_key: queue key: 13 (dbgproxyd);"));
    EXPECT_NE(std::string::npos, lines[0].text.find("qnum: 1;"));
    EXPECT_NE(std::string::npos, lines[0].text.find("mode: 600"));
}

TEST_F(Queues, PrintInfo) {
    int qid = kvx_getqid(KVX_QKEY_CURSD, 0);
    auto rec = make_record(30, 1, 1);
    kvx_sendmsgq(qid, rec.data(), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, kvx_printq_info(qid));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ("Info for queue id " + std::to_string(qid) + "\n\tmax number of bytes on queue: " +
                  std::to_string(kvx_getq_qbytes(qid)) +
                  "\n\tcurrent number of bytes on queue: 26\n\tcurrent number of messages on "
                  "queue: 1\n",
              out);
}

// Registered twice under ctest and run side by side: each copy must see only its own message.
TEST_F(Queues, ParallelCopiesDoNotShareQueues) {
    int qid = kvx_getqid(KVX_QKEY_PULSED, 0);
    auto rec = make_record(24, 1, KVX_MSG_TYPE_PKT);
    // Copies in separate sandboxes may well share a pid, so the marker is random.
    uint32_t marker = std::random_device{}();
    std::memcpy(rec.data() + 20, &marker, 4);
    ASSERT_EQ(0, kvx_sendmsgq(qid, rec.data(), 0));
    usleep(500000);
    EXPECT_EQ(1, kvx_getq_qnum(qid));
    auto buf = make_buffer(64);
    ASSERT_EQ(20, kvx_readmsgq(qid, buf.data(), 1, IPC_NOWAIT));
    EXPECT_EQ(0, std::memcmp(buf.data() + 20, &marker, 4));
}

// The handler form of the send: the same message on the queue, and failures leave no log line
// (a signal handler must not enter the logger) but say why in errno.
TEST_F(Queues, SignalSafeSendLaysOutLikeTheOtherAndNeverLogs) {
    int qid = kvx_getqid(KVX_QKEY_XFER1, 0);
    auto rec = make_record(20, 1, KVX_MSG_TYPE_TICK);
    ASSERT_EQ(0, kvx_sendmsgq_nolog(qid, rec.data(), IPC_NOWAIT));
    auto raw = kvx_test::raw_recv(KVX_QKEY_XFER1, 1s);
    ASSERT_TRUE(raw);
    EXPECT_EQ(1, raw->mtype);
    ASSERT_EQ(16u, raw->body.size());
    EXPECT_EQ(0, std::memcmp(raw->body.data(), rec.data() + 4, 16));

    auto too_long = make_record(8192 + 8, 1, 1);
    EXPECT_EQ(-1, kvx_sendmsgq_nolog(qid, too_long.data(), IPC_NOWAIT));
    EXPECT_EQ(EINVAL, errno);
    kvx_rmq(qid);
    kvx_test::syslog_clear();
    EXPECT_EQ(-1, kvx_sendmsgq_nolog(qid, rec.data(), IPC_NOWAIT));
    EXPECT_TRUE(errno == EINVAL || errno == EIDRM) << std::strerror(errno);
    EXPECT_TRUE(kvx_test::syslog_lines().empty());
}

}  // namespace

// A queue of one priority, as a stranger with write access would fill it: another priority, a
// message longer than the receiver's buffer and one shorter than a header all go, counted, and
// the good message behind them arrives.
TEST_F(Queues, OnePriorityReceiveDropsWhatDoesNotBelong) {
    const int qid = kvx_getqid(KVX_QKEY_PULSED, 0);
    struct {
        const char *name;
        long mtype;
        size_t body;
    } strangers[] = {{"priority 2", 2, 36}, {"5000 bytes", 1, 5000}, {"8 bytes", 1, 8}};
    for (const auto &s : strangers) {
        const std::vector<unsigned char> body(s.body, 0x5a);
        ASSERT_TRUE(kvx_test::raw_send(KVX_QKEY_PULSED, s.mtype, body.data(), body.size()))
            << s.name;
    }
    auto good = make_record(40, 1, KVX_MSG_TYPE_PKT);
    ASSERT_EQ(0, kvx_sendmsgq(qid, good.data(), 0));

    kvx_rx_drops drops;
    drops.queue = "pulsed";
    auto buf = make_buffer(1048);
    EXPECT_EQ(36, kvx_readmsgq_one_priority(qid, buf.data(), 1, 0, 16, IPC_NOWAIT, drops));
    EXPECT_EQ(0, std::memcmp(buf.data(), good.data(), 40));
    EXPECT_EQ(1u, drops.foreign);
    EXPECT_EQ(1u, drops.oversized);
    EXPECT_EQ(1u, drops.undersized);
    EXPECT_EQ(0, kvx_getq_qnum(qid));

    // Nothing more: the caller's buffer stays as it was.
    auto before = buf;
    EXPECT_EQ(-1, kvx_readmsgq_one_priority(qid, buf.data(), 1, 0, 16, IPC_NOWAIT, drops));
    EXPECT_EQ(ENOMSG, errno);
    EXPECT_EQ(before, buf);
    // The first few drops of a minute are logged, each as it stands.
    const auto lines = kvx_test::syslog_grep("pulsed: dropped a message");
    ASSERT_EQ(3u, lines.size());
    EXPECT_EQ("pulsed: dropped a message of another priority (priority 2, 36 bytes); 1 dropped\n", lines[0].text);
}

TEST_F(Queues, OnePriorityReceiveLogsBoundedAndNeverBlocksTheQueue) {
    const int qid = kvx_getqid(KVX_QKEY_LINKD, 0);
    kvx_rx_drops drops;
    drops.queue = "linkd";
    auto buf = make_buffer(1048);
    // 16 KiB of foreign messages fill a default queue; taking them off frees it for senders.
    int sent = 0;
    const std::vector<unsigned char> body(1000, 1);
    while (kvx_test::raw_send(KVX_QKEY_LINKD, 2, body.data(), body.size())) ++sent;
    ASSERT_GT(sent, 10);
    EXPECT_EQ(-1, kvx_readmsgq_one_priority(qid, buf.data(), 1, 0, 16, IPC_NOWAIT, drops));
    EXPECT_EQ(static_cast<unsigned long>(sent), drops.foreign);
    auto good = make_record(40, 1, KVX_MSG_TYPE_PKT);
    EXPECT_EQ(0, kvx_sendmsgq(qid, good.data(), IPC_NOWAIT));
    size_t bound = 1;
    for (unsigned long n = 1; n <= drops.total(); n *= 2) ++bound;
    EXPECT_LT(kvx_test::syslog_grep("linkd: dropped").size(), bound);
}

// A sender that keeps pace with the receiver (a flood of empty messages of another priority, as
// any local user can post) cannot hold a receive: each call drops at most the queue's byte limit
// + 1 messages, then returns as an empty queue (without waiting) or an interrupted wait (waiting)
// does, so the caller's loop gets its turn.
TEST_F(Queues, DroppingHasABoundPerCallWhileASenderKeepsPace) {
    struct {
        const char *name;
        int flags;
        int errno_after;
    } cases[] = {{"without waiting", IPC_NOWAIT, ENOMSG}, {"waiting", 0, EINTR}};
    const int qid = kvx_getqid(KVX_QKEY_DIAGRUND, 0);
    ASSERT_EQ(0, kvx_setq_qbytes(qid, 64));
    EXPECT_EQ(65u, kvx_drop_bound(qid));
    for (const auto &c : cases) {
        std::atomic<bool> stop{false};
        std::thread flood([&] {
            long mtype[2] = {2, 0};
            // Blocking sends: the queue is refilled as fast as the receiver empties it.
            while (!stop) (void)msgsnd(qid, mtype, 0, 0);
        });
        while (kvx_getq_qnum(qid) < 64) std::this_thread::sleep_for(1ms);
        kvx_rx_drops drops;
        drops.queue = "diagrund";
        auto buf = make_buffer(64);
        for (int call = 1; call <= 20; ++call) {
            const unsigned long before = drops.foreign;
            EXPECT_EQ(-1, kvx_readmsgq_one_priority(qid, buf.data(), 1, 0, 0, c.flags, drops))
                << c.name;
            // Without waiting a call may also end at a moment the queue is empty.
            if (errno != ENOMSG) {
                EXPECT_EQ(c.errno_after, errno) << c.name;
            }
            if (c.flags == 0) {
                EXPECT_EQ(65u, drops.foreign - before) << c.name << ", call " << call;
            } else {
                EXPECT_LE(drops.foreign - before, 65u) << c.name << ", call " << call;
            }
        }
        stop = true;
        kvx_flushmsgq(KVX_QKEY_DIAGRUND);
        flood.join();
        kvx_flushmsgq(KVX_QKEY_DIAGRUND);
    }
}

// A message to a peer that will wait for it survives a burst on the peer's queue: it is tried
// again in short slices until the queue has room; one that stays full costs the message after the
// bound, and a stop flag ends the tries at once.
TEST_F(Queues, SendWithinABoundOutlastsABurstAndGivesUpAfterIt) {
    const int qid = kvx_getqid(KVX_QKEY_LOOPBACKD, 0);
    ASSERT_EQ(0, kvx_setq_qbytes(qid, 100));
    const auto rec = make_record(100, 1, KVX_MSG_TYPE_PKT);
    const std::vector<unsigned char> junk(96, 0x11);
    volatile sig_atomic_t stop_flag = 0;
    struct {
        const char *name;
        long emptied_after_ms;  // -1: the queue stays full
        long wait_ms;
        bool stop;
        int result;
        long min_ms, max_ms;  // how long the send took
    } cases[] = {
        {"burst taken off after 300 ms", 300, 2000, false, 0, 250, 1500},
        {"queue stays full", -1, 400, false, -1, 380, 1500},
        {"stop flag set", -1, 5000, true, -1, 0, 1000},
    };
    for (const auto &c : cases) {
        kvx_flushmsgq(KVX_QKEY_LOOPBACKD);
        ASSERT_TRUE(kvx_test::raw_send(KVX_QKEY_LOOPBACKD, 1, junk.data(), junk.size())) << c.name;
        // Before the reader starts: the send cannot succeed sooner than its sleep after this.
        const auto t0 = std::chrono::steady_clock::now();
        std::thread reader;
        if (c.emptied_after_ms >= 0) {
            reader = std::thread([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.emptied_after_ms));
                kvx_test::raw_recv(KVX_QKEY_LOOPBACKD, 1s);
            });
        }
        stop_flag = c.stop ? 1 : 0;
        const int rc = kvx_sendmsgq_within(qid, rec.data(), c.wait_ms, &stop_flag);
        const int err = errno;
        const long took = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - t0)
                                                .count());
        if (reader.joinable()) reader.join();
        EXPECT_EQ(c.result, rc) << c.name;
        if (rc != 0) {
            EXPECT_EQ(EAGAIN, err) << c.name;
        }
        EXPECT_GE(took, c.min_ms) << c.name;
        EXPECT_LE(took, c.max_ms) << c.name;
        if (rc == 0) {
            auto got = kvx_test::raw_recv(KVX_QKEY_LOOPBACKD, 1s);
            ASSERT_TRUE(got.has_value()) << c.name;
            EXPECT_EQ(96u, got->body.size()) << c.name << ": the message itself arrived";
        }
    }
    // Nothing of it is logged: the caller counts and logs its drops.
    EXPECT_TRUE(kvx_test::syslog_grep("msgsnd").empty());
}

// The clock of the reply-wait cases: it moves only as the sender sleeps, and the key's reader
// takes one message off once the sender has slept free_after_ms in the case.
long long fake_ms = 0;
long long slept_ms = 0;
long long free_after_ms = -1;  // -1: nobody reads
int read_key = 0;
const kvx_clock_ops kSleepMovesTheClock = {
    [](struct timespec *ts) { return clock_gettime(CLOCK_REALTIME, ts); },
    [](struct timespec *ts) {
        ts->tv_sec = static_cast<time_t>(fake_ms / 1000);
        ts->tv_nsec = static_cast<long>(fake_ms % 1000) * 1000000L;
        return 0;
    },
    [](const struct timespec *req, struct timespec *) {
        const long long ms = req->tv_sec * 1000LL + req->tv_nsec / 1000000;
        fake_ms += ms;
        slept_ms += ms;
        if (free_after_ms >= 0 && slept_ms >= free_after_ms) {
            kvx_test::raw_recv(read_key, 0ms);
            free_after_ms = -1;
        }
        return 0;
    },
    [](const struct timespec *) {
        errno = EPERM;
        return -1;
    },
};

// A reply goes to whatever key the requester named: it waits for a full queue only when the key
// is skmd's or vitald's (a request also for the microcontroller daemon's, diagfetchd's and
// hostexecd's), and never on the sender's own key: a key nobody reads costs one try, however
// often it is named. A daemon's key that stayed full through a whole wait gets one try for a
// minute, until a message goes through.
TEST_F(Queues, ARepliesWaitIsSpentOnlyOnTheModulesDaemons) {
    kvx_clock_install(&kSleepMovesTheClock);
    fake_ms = 1000000;
    const auto rec = make_record(100, 1, KVX_MSG_TYPE_PKT);
    const std::vector<unsigned char> junk(96, 0x11);
    auto fill = [&](int key) {
        kvx_flushmsgq(key);
        EXPECT_EQ(0, kvx_setq_qbytes(kvx_getqid(key, 0), 100));
        EXPECT_TRUE(kvx_test::raw_send(key, 1, junk.data(), junk.size()));
    };
    struct {
        const char *name;
        int key;
        bool reply;
        long long free_after_ms;  // -1: nobody reads
        int result;
        long long slept_ms;
        std::function<void()> before;
    } cases[] = {
        {"a key nobody reads", KVX_QKEY_LOOPBACKD, true, -1, -2, 0, nullptr},
        {"a tool's key, read later", KVX_QKEY_SKMCLI, true, 300, -2, 0, nullptr},
        {"hostexecd's key named for a reply", KVX_QKEY_HOSTEXECD, true, -1, -2, 0, nullptr},
        {"a request to hostexecd", KVX_QKEY_HOSTEXECD, false, 300, 0, 300, nullptr},
        {"a request to the microcontroller daemon", KVX_QKEY_MCUD, false, 200, 0, 200, nullptr},
        {"a reply to skmd, read after 2 s", KVX_QKEY_SKMD, true, 2000, 0, 2000, nullptr},
        {"a reply to skmd, nobody reads: one whole wait", KVX_QKEY_SKMD, true, -1, -2, KVX_REPLY_WAIT_MS, nullptr},
        {"skmd's key after a whole wait: one try", KVX_QKEY_SKMD, true, 100, -2, 0, nullptr},
        {"vitald's key is waited on all the same", KVX_QKEY_VITALD, true, 500, 0, 500, nullptr},
        {"skmd's key a minute later", KVX_QKEY_SKMD, true, 100, 0, 100, [] { fake_ms += KVX_STUCK_KEY_MS; }},
        {"a foreign key named again and again: one try each", KVX_QKEY_DBGSVCD, true, 100, -2, 0,
         [&] {
             for (int i = 0; i < 8; ++i) EXPECT_EQ(-2, kvx_send_reply(KVX_QKEY_DBGSVCD, rec.data(), nullptr));
         }},
        {"the sender's own key", KVX_QKEY_VITALD, true, 100, -2, 0, [] { kvx_send_own_key(KVX_QKEY_VITALD); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fill(c.key);
        if (c.before) c.before();
        slept_ms = 0;
        free_after_ms = c.free_after_ms;
        read_key = c.key;
        const int rc = c.reply ? kvx_send_reply(c.key, rec.data(), nullptr) : kvx_send_request(c.key, rec.data(), nullptr);
        EXPECT_EQ(c.result, rc);
        if (rc != 0) {
            EXPECT_EQ(EAGAIN, errno);
        }
        EXPECT_GE(slept_ms, c.slept_ms);
        EXPECT_LE(slept_ms, c.slept_ms + 2 * KVX_SEND_SLICE_MS);
        kvx_flushmsgq(c.key);
    }
    kvx_clock_install(nullptr);
    EXPECT_TRUE(kvx_test::syslog_lines().empty()) << "the caller logs what was dropped";
}

TEST_F(Queues, QuietSendFailsWithoutALogLine) {
    const int qid = kvx_getqid(KVX_QKEY_CURSD, 0);
    ASSERT_EQ(0, kvx_setq_qbytes(qid, 100));
    auto rec = make_record(100, 1, KVX_MSG_TYPE_PKT);
    ASSERT_EQ(0, kvx_sendmsgq_quiet(qid, rec.data(), IPC_NOWAIT));
    EXPECT_EQ(-1, kvx_sendmsgq_quiet(qid, rec.data(), IPC_NOWAIT));
    EXPECT_EQ(EAGAIN, errno);
    EXPECT_TRUE(kvx_test::syslog_lines().empty());
    EXPECT_EQ(-1, kvx_sendmsgq(qid, rec.data(), IPC_NOWAIT));
    EXPECT_EQ(1u, kvx_test::syslog_lines().size());
}

// Threads looking up ids at once all get the kernel's id (the thread-checked build runs this).
TEST_F(Queues, IdLookUpFromManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    std::vector<int> seen(8 * (KVX_QKEY_MAX + 1), -2);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &seen] {
            for (int key = 1; key <= KVX_QKEY_MAX; ++key)
                seen[static_cast<size_t>(t * (KVX_QKEY_MAX + 1) + key)] = kvx_getqid(key, 0);
        });
    }
    for (auto &th : threads) th.join();
    for (int key = 1; key <= KVX_QKEY_MAX; ++key) {
        const int expect = msgget(static_cast<key_t>(key), 0);
        ASSERT_GE(expect, 0);
        for (int t = 0; t < 8; ++t)
            EXPECT_EQ(expect, seen[static_cast<size_t>(t * (KVX_QKEY_MAX + 1) + key)]) << key;
    }
}

// ---- who may read which key ----

namespace {

constexpr uid_t kOtherUser = 65534;
const int kDaemonKeys[] = {1, 4, 6, 8, 9, 11, 13, 17, 18, 19, 21, 24, 25, 26, 28};
const int kToolKeys[] = {5, 27, 29, 30};

// Runs body in a child as another local user (no groups); its result (0..255), or -1.
int as_other_user(const std::function<int()> &body) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) {
            _exit(99);
        }
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The errno of a failed call, 0 when it succeeded.
int error_of(long rc) { return rc < 0 ? errno : 0; }

struct read_attempts {
    int receive, copy, stat;
};

// As the other user: the errors of a receive, a copy (MSG_COPY) and IPC_STAT on key's queue.
read_attempts others_reads(int key) {
    read_attempts r{};
    const int rc = as_other_user([key] {
        const int qid = msgget(static_cast<key_t>(key), 0);
        if (qid < 0) return 98;
        struct {
            long mtype;
            char text[256];
        } m{};
        struct msqid_ds ds {};
        const int receive = error_of(msgrcv(qid, &m, sizeof m.text, 0, IPC_NOWAIT | MSG_NOERROR));
        const int copy =
            error_of(msgrcv(qid, &m, sizeof m.text, 0, IPC_NOWAIT | MSG_NOERROR | MSG_COPY));
        const int stat = error_of(msgctl(qid, IPC_STAT, &ds));
        // Three small results packed in one status: 0 granted, 1 EACCES, 2 anything else.
        auto code = [](int e) { return e == 0 ? 0 : e == EACCES ? 1 : 2; };
        return code(receive) | code(copy) << 2 | code(stat) << 4;
    });
    r.receive = rc < 0 || rc > 63 ? -1 : rc & 3;
    r.copy = rc < 0 || rc > 63 ? -1 : rc >> 2 & 3;
    r.stat = rc < 0 || rc > 63 ? -1 : rc >> 4 & 3;
    return r;
}

// As the other user: a record posted to key through the module (0), or the failing step (1, 2).
int others_post(int key) {
    return as_other_user([key] {
        const int qid = kvx_getqid(key, 0);
        if (qid < 0) return 1;
        auto rec = make_record(60, 1, KVX_MSG_TYPE_PKT);
        return kvx_sendmsgq(qid, rec.data(), IPC_NOWAIT) == 0 ? 0 : 2;
    });
}

struct msqid_ds attrs_of(int qid) {
    struct msqid_ds ds {};
    EXPECT_EQ(0, msgctl(qid, IPC_STAT, &ds)) << qid;
    return ds;
}

}  // namespace

TEST_F(Queues, DaemonKeysTakePostsFromAnyoneAndGiveThemOnlyToTheirDaemon) {
    for (int key : kDaemonKeys) {
        SCOPED_TRACE("key " + std::to_string(key));
        EXPECT_TRUE(kvx_daemon_key(key));
        // Made by the first sender, here the other user: closed to readers from the start.
        EXPECT_EQ(0, others_post(key));
        const int made = msgget(static_cast<key_t>(key), 0);
        ASSERT_GE(made, 0);
        EXPECT_EQ(0622, attrs_of(made).msg_perm.mode & 0777);

        const int qid = kvx_claim_key(key);
        ASSERT_GE(qid, 0);
        EXPECT_NE(made, qid) << "the other user's queue is replaced";
        const struct msqid_ds ds = attrs_of(qid);
        EXPECT_EQ(0622, ds.msg_perm.mode & 0777);
        EXPECT_EQ(0u, ds.msg_perm.uid);
        EXPECT_EQ(0u, ds.msg_perm.cuid);

        EXPECT_EQ(0, others_post(key)) << "anyone may post";
        EXPECT_EQ(1, kvx_getq_qnum(qid));
        const read_attempts r = others_reads(key);
        EXPECT_EQ(1, r.receive) << "a receive must fail with EACCES";
        EXPECT_EQ(1, r.copy) << "a copy (MSG_COPY) must fail with EACCES";
        EXPECT_EQ(1, r.stat) << "IPC_STAT must fail with EACCES";
        EXPECT_EQ(1, kvx_getq_qnum(qid)) << "the message waits for its daemon";
        auto buf = make_buffer(256);
        EXPECT_EQ(56, kvx_readmsgq(qid, buf.data(), 0, IPC_NOWAIT));
    }
    for (int key : kToolKeys) {
        SCOPED_TRACE("tool key " + std::to_string(key));
        EXPECT_FALSE(kvx_daemon_key(key));
        ASSERT_GE(kvx_getqid(key, 0), 0);
        EXPECT_EQ(0666, kvx_getq_mode(kvx_getqid(key, 0)) & 0777);
        EXPECT_EQ(0, others_post(key));
        const read_attempts r = others_reads(key);
        EXPECT_EQ(0, r.receive) << "a tool of any user reads its own replies";
        EXPECT_EQ(0, r.stat);
    }
}

TEST_F(Queues, AClaimMakesAnotherUsersQueueAnewAndKeepsItsUsersOwn) {
    enum class before { none, other_users, root_0666, root_given_away };
    struct {
        const char *name;
        before start;
        bool replaced;
    } cases[] = {
        {"no queue yet", before::none, false},
        {"made by another user, open to all", before::other_users, true},
        {"root's, mode 0666, with messages waiting", before::root_0666, false},
        {"root's, owner handed to another user", before::root_given_away, false},
    };
    int key = KVX_QKEY_XFER1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ++key;
        int first = -1;
        switch (c.start) {
        case before::none:
            break;
        case before::other_users:
            ASSERT_EQ(0, as_other_user([key] {
                const int qid = msgget(static_cast<key_t>(key), IPC_CREAT | 0666);
                auto rec = make_record(40, 1, 2);
                return qid >= 0 && kvx_sendmsgq(qid, rec.data(), 0) == 0 ? 0 : 1;
            }));
            first = msgget(static_cast<key_t>(key), 0);
            break;
        case before::root_0666:
        case before::root_given_away:
            first = msgget(static_cast<key_t>(key), IPC_CREAT | 0666);
            for (int i = 0; i < 3; ++i) ASSERT_TRUE(kvx_test::raw_send(key, 1, "abcd", 4));
            if (c.start == before::root_given_away) {
                struct msqid_ds ds = attrs_of(first);
                ds.msg_perm.uid = kOtherUser;
                ds.msg_perm.gid = kOtherUser;
                ASSERT_EQ(0, msgctl(first, IPC_SET, &ds));
            }
            break;
        }
        // This process sent there earlier: its cached id must follow the claim.
        if (first >= 0) {
            EXPECT_EQ(first, kvx_getqid(key, 0));
        }

        kvx_test::syslog_clear();
        const int qid = kvx_claim_key(key);
        ASSERT_GE(qid, 0);
        const struct msqid_ds ds = attrs_of(qid);
        EXPECT_EQ(0622, ds.msg_perm.mode & 0777);
        EXPECT_EQ(0u, ds.msg_perm.uid);
        EXPECT_EQ(0u, ds.msg_perm.gid);
        EXPECT_EQ(0u, ds.msg_perm.cuid);
        EXPECT_EQ(qid, kvx_getqid(key, 0));
        EXPECT_EQ(qid, kvx_claim_key(key)) << "a second claim changes nothing";
        if (c.replaced) {
            EXPECT_NE(first, qid);
            EXPECT_EQ(0u, ds.msg_qnum) << "what the other user left is gone with its queue";
            EXPECT_EQ(1u,
                      kvx_test::syslog_grep("was made by uid 65534: removed, made anew").size());
            // The other user's id no longer reaches anything.
            EXPECT_EQ(EINVAL, as_other_user([first] {
                struct {
                    long mtype;
                    char text[8];
                } m{1, "abcdefg"};
                return msgsnd(first, &m, sizeof m.text, IPC_NOWAIT) == 0 ? 0 : errno;
            }));
            // The module's send through the id it had goes to the new queue.
            auto rec = make_record(40, 1, 2);
            EXPECT_EQ(0, kvx_sendmsgq(first, rec.data(), IPC_NOWAIT));
            EXPECT_EQ(1, kvx_getq_qnum(qid));
        } else if (first >= 0) {
            EXPECT_EQ(first, qid) << "kept, with what waits on it";
            EXPECT_EQ(3u, ds.msg_qnum);
        }
    }
}

TEST_F(Queues, ACachedIdFollowsItsKeyWhenTheQueueIsMadeAnew) {
    constexpr int key = KVX_QKEY_DIAGFETCHD;
    const int old = kvx_getqid(key, 0);
    ASSERT_GE(old, 0);
    auto remake = [] {
        const int q = msgget(key, 0);
        EXPECT_EQ(0, msgctl(q, IPC_RMID, nullptr));
        return msgget(key, IPC_CREAT | 0622);
    };

    // Every operation through the old id reaches the queue of now.
    int now = remake();
    ASSERT_GE(now, 0);
    auto rec = make_record(40, 1, KVX_MSG_TYPE_CD);
    EXPECT_EQ(0, kvx_sendmsgq(old, rec.data(), 0));
    EXPECT_EQ(0, kvx_sendmsgq_within(old, rec.data(), 100, nullptr));
    EXPECT_EQ(0, kvx_send_request(key, rec.data(), nullptr));
    EXPECT_EQ(3, kvx_getq_qnum(now));
    EXPECT_EQ(now, kvx_getqid(key, 0));
    auto buf = make_buffer(256);
    EXPECT_EQ(36, kvx_readmsgq(old, buf.data(), 0, IPC_NOWAIT));
    kvx_rx_drops drops("test");
    EXPECT_EQ(36, kvx_readmsgq_one_priority(old, buf.data(), 1, KVX_MSG_TYPE_CD, 20, IPC_NOWAIT,
                                            drops));
    EXPECT_EQ(0, kvx_flushmsgq(key));
    EXPECT_EQ(0, kvx_getq_qnum(now));

    // A receive that waits when its queue is removed goes on waiting on the new one.
    std::atomic<int> got{-2};
    std::atomic<long> tid{0};
    std::thread waiter([&] {
        tid = syscall(SYS_gettid);
        auto b = make_buffer(256);
        got = kvx_readmsgq(now, b.data(), 0, 0);
    });
    // Best left waiting in the kernel first (the removal then wakes it with EIDRM); a waiter that
    // comes later meets the removed id at once, which must end the same way.
    kvx_test::eventually([&] {
        std::ifstream wchan("/proc/self/task/" + std::to_string(tid.load()) + "/wchan");
        std::stringstream text;
        text << wchan.rdbuf();
        return tid != 0 && text.str().find("msgrcv") != std::string::npos;
    }, 2s);
    const int third = remake();
    EXPECT_GE(third, 0);
    EXPECT_TRUE(kvx_test::eventually([&] { return kvx_getqid(key, 0) == third; }, 10s))
        << "the waiter looked the key up again";
    EXPECT_TRUE(kvx_test::raw_send(key, 1, "wxyz", 4));
    waiter.join();
    EXPECT_EQ(4, got.load()) << "the message on the new queue";
    EXPECT_TRUE(kvx_test::syslog_lines().empty());
}

TEST_F(Queues, ADaemonsOwnKeyRemovedAndTakenByAnotherUserIsClaimedAgain) {
    constexpr int key = KVX_QKEY_HOSTEXECD;
    const int qid = kvx_claim_key(key);
    ASSERT_GE(qid, 0);
    ASSERT_EQ(0, msgctl(qid, IPC_RMID, nullptr));
    ASSERT_EQ(0, as_other_user([] { return msgget(key, IPC_CREAT | 0666) >= 0 ? 0 : 1; }));
    const int squatted = msgget(key, 0);

    auto buf = make_buffer(256);
    EXPECT_EQ(-1, kvx_readmsgq(qid, buf.data(), 0, IPC_NOWAIT));
    EXPECT_EQ(ENOMSG, errno) << "the key's queue of now, empty";
    const int now = kvx_getqid(key, 0);
    EXPECT_NE(squatted, now);
    EXPECT_EQ(now, msgget(key, 0));
    const struct msqid_ds ds = attrs_of(now);
    EXPECT_EQ(0u, ds.msg_perm.cuid);
    EXPECT_EQ(0622, ds.msg_perm.mode & 0777);
}
