// linkd_writer over a pty line: queue key 1 in, the simulated appliance reads the line.
#include <sys/msg.h>
#include <sys/wait.h>

#include "common/kvx_log.h"
#include "link/tests/link_fixture.h"

namespace {

using namespace link_test;

class Writer : public line_fixture {};

void put(int dest, const bytes &payload, int size_field = -1) {
    const bytes rec = link_msg_record(dest, payload, size_field);
    ASSERT_TRUE(kvx_test::raw_send_record(1, rec.data(), rec.size()));
}

TEST_F(Writer, FramesTable) {
    start("linkd_writer", {"-m", "1"});
    const bytes ff(1024, 0xFF);
    const struct {
        const char *what;
        int dest;
        bytes payload;
        bytes expect;  // the exact line bytes
    } cases[] = {
        {"debugger byte", 13, {0x41}, {0xFB, 0x41}},
        {"debugger byte 0xF7", 13, {0xF7}, {0xFB, 0xFE, 0xB7}},
        {"console byte 0xFB", 2, {0xFB}, {0xFA, 0xFE, 0xBB}},
        {"one byte for key 6: full frame", 6, {0x41}, sim_full_frame(6, bytes{0x41}.data(), 1)},
        {"empty payload", 9, {}, sim_full_frame(9, nullptr, 0)},
        {"1024 x 0xFF", 8, ff, sim_full_frame(8, ff.data(), ff.size())},
        {"two console bytes: full frame", 2, {1, 2}, sim_full_frame(2, bytes{1, 2}.data(), 2)},
    };
    uint64_t total = 0;
    for (const auto &c : cases) {
        put(c.dest, c.payload);
        EXPECT_EQ(c.expect, line_bytes(c.expect.size())) << c.what;
        total += c.expect.size();
    }
    EXPECT_EQ(8u, cases[4].expect.size());
    EXPECT_LE(cases[5].expect.size(), 2058u);
    EXPECT_TRUE(line_bytes(1, 200ms).empty()) << "nothing more on the line";

    ASSERT_TRUE(kvx_test::eventually([&] {
        auto r = writer_record();
        return r && r->frame_bytes_sent.value == total;
    }));
    auto r = writer_record();
    EXPECT_EQ(7u, r->messages_received.value);
    EXPECT_EQ(3u, r->short_frames_sent.value);
    EXPECT_EQ(4u, r->normal_frames_sent.value);
    EXPECT_EQ(2u, r->packets_created[13].value);
    EXPECT_EQ(2u, r->packets_created[2].value);
    EXPECT_EQ(1u, r->packets_created[6].value);
}

// A message whose size field disagrees with what the queue delivered, and one longer than any
// packet message, are each dropped alone: what waits behind them still goes out.
TEST_F(Writer, BadMessagesAreDroppedWithoutEmptyingTheQueue) {
    // Hold the writer back until everything is queued: it reads key 1 only once started.
    put(6, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 25);      // says 5 bytes of payload, carries 10
    put(6, bytes(1500, 0x22));                        // longer than any packet message
    put(6, {0xAA});
    put(6, {0xBB});
    const int qid = kvx_test::raw_qid(1);
    struct msqid_ds ds {};
    ASSERT_EQ(0, msgctl(qid, IPC_STAT, &ds));
    ASSERT_EQ(4u, ds.msg_qnum);

    start("linkd_writer", {"-m", "0"});
    const bytes a = sim_full_frame(6, bytes{0xAA}.data(), 1);
    const bytes b = sim_full_frame(6, bytes{0xBB}.data(), 1);
    bytes both = a;
    both.insert(both.end(), b.begin(), b.end());
    EXPECT_EQ(both, line_bytes(both.size()));

    auto r = writer_record();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(2u, r->message_read_errors.value);
    EXPECT_EQ(2u, r->frames_dropped.value);
    EXPECT_EQ(1u, kvx_test::syslog_grep("message queue read error; frame dropped").size());
    EXPECT_EQ(1u, kvx_test::syslog_grep("linkd: dropped a message too long").size());
    EXPECT_FALSE(kvx_test::syslog_grep("message queue reports message length of 30; message "
                                       "reports length of 25; message buffer size error")
                     .empty());
}

// 1024 messages whose size word is wrong: each is dropped and counted, and each of the two lines
// is written as it stands for the first five only (the rest are left out for the minute); the
// next good message still goes.
TEST_F(Writer, JunkFloodLogsABoundedNumberOfLines) {
    start("linkd_writer", {"-m", "0"});
    const bytes bad = link_msg_record(6, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 25);
    for (int i = 0; i < 1024; ++i) {
        ASSERT_TRUE(kvx_test::eventually([&] { return kvx_test::raw_send_record(1, bad.data(), bad.size()); }));
    }
    put(6, {0xAA});
    const bytes a = sim_full_frame(6, bytes{0xAA}.data(), 1);
    EXPECT_EQ(a, line_bytes(a.size(), 20s));
    auto r = writer_record();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(1024u, r->message_read_errors.value);
    EXPECT_EQ(1024u, r->frames_dropped.value);
    const auto sizes = kvx_test::syslog_grep("message buffer size error");
    ASSERT_EQ(KVX_LOG_WINDOW_LINES, sizes.size());
    EXPECT_EQ("message queue reports message length of 30; message reports length of 25; message buffer "
              "size error\n",
              sizes.back().text);
    const auto drops = kvx_test::syslog_grep("message queue read error; frame dropped");
    ASSERT_EQ(KVX_LOG_WINDOW_LINES, drops.size());
    EXPECT_EQ("message queue read error; frame dropped\n", drops.back().text);
}

// Anyone may post on key 1. A queue filled with messages of another priority (16 KiB of them)
// must not keep packets from the line: they are taken off, counted as read errors and logged a
// bounded number of times.
TEST_F(Writer, ForeignMessagesNeverBlockTheQueue) {
    bytes stray = link_msg_record(6, bytes(200, 0x33));
    stray[3] = 2;  // priority 2
    int sent = 0;
    while (kvx_test::raw_send_record(1, stray.data(), stray.size())) ++sent;
    ASSERT_GT(sent, 40);
    bytes other_type = link_msg_record(6, bytes(8, 0x44));
    other_type[7] = 3;  // KVX message type 3

    start("linkd_writer", {"-m", "1"});
    const bytes big(5000, 0x55);
    ASSERT_TRUE(kvx_test::eventually([&] {
        return kvx_test::raw_send(1, 2, big.data(), big.size());
    }));
    ASSERT_TRUE(kvx_test::eventually([&] {
        return kvx_test::raw_send_record(1, other_type.data(), other_type.size());
    }));
    put(6, {0xAB});
    EXPECT_EQ(sim_full_frame(6, bytes{0xAB}.data(), 1),
              line_bytes(sim_full_frame(6, bytes{0xAB}.data(), 1).size()));
    const unsigned long drops = static_cast<unsigned long>(sent) + 2;
    ASSERT_TRUE(kvx_test::eventually([&] {
        auto r = writer_record();
        return r && r->message_read_errors.value == drops;
    }));
    size_t bound = 1;
    for (unsigned long n = 1; n <= drops; n *= 2) ++bound;
    EXPECT_LT(kvx_test::syslog_grep("linkd: dropped a message").size(), bound);
    EXPECT_TRUE(kvx_test::syslog_grep("not a packet message").empty());
}

TEST_F(Writer, RaisesQueueCapacityToOneMessage) {
    const int qid = kvx_test::raw_qid(1);
    struct msqid_ds ds {};
    ASSERT_EQ(0, msgctl(qid, IPC_STAT, &ds));
    ds.msg_qbytes = 500;
    ASSERT_EQ(0, msgctl(qid, IPC_SET, &ds));
    start("linkd_writer");
    ASSERT_TRUE(kvx_test::eventually([&] {
        struct msqid_ds now {};
        return msgctl(qid, IPC_STAT, &now) == 0 && now.msg_qbytes == 1048;
    }));
    put(6, bytes(1024, 0x01));  // the largest message fits now
    EXPECT_EQ(sim_full_frame(6, bytes(1024, 0x01).data(), 1024).size(),
              line_bytes(sim_full_frame(6, bytes(1024, 0x01).data(), 1024).size()).size());
}

TEST_F(Writer, ClosedPortEndsTheWriterWithOne) {
    auto &writer = start("linkd_writer");
    put(6, {1});
    const bytes first = sim_full_frame(6, bytes{1}.data(), 1);
    ASSERT_EQ(first, line_bytes(first.size()));
    sim_link_close(line);
    put(6, {2});
    auto status = kvx_test::wait_exit(writer.pid, 5s);
    ASSERT_TRUE(status.has_value()) << "the writer must end on a short write";
    writer.pid = -1;
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(1, WEXITSTATUS(*status));
    auto r = writer_record();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(1u, r->write_port_errors.value);
    EXPECT_FALSE(kvx_test::syslog_grep("port write error").empty());
}

}  // namespace

namespace {

using namespace link_test;

TEST_F(Writer, MaximumsOfTheQueueAreTrackedWithE) {
    for (int i = 0; i < 3; ++i) put(6, bytes(100, 0x01));
    start("linkd_writer", {"-e", "-m", "1"});
    const bytes f = sim_full_frame(6, bytes(100, 0x01).data(), 100);
    ASSERT_EQ(3 * f.size(), line_bytes(3 * f.size()).size());
    ASSERT_TRUE(kvx_test::eventually([] {
        auto r = writer_record();
        return r && r->normal_frames_sent.value == 3;
    }));
    auto r = writer_record();
    EXPECT_EQ(3u, r->max_messages_queued.value);
    EXPECT_EQ(3u * 120, r->max_bytes_queued.value);
}

}  // namespace
