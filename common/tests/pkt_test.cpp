/*
 * Checks the packet calls at both ends of a message queue. One side is often replaced by raw
 * records, so that the byte layout and the result codes are tested apart from the matching call. A
 * buffer from kvx_malloc_pkt_buf hides the message header belonging to its payload, which is why
 * later calls can ask it for the destination or console tag, and why its earlier contents affect a
 * receive.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sys/msg.h>

#include "common/kvx_pkt.h"
#include "tests/harness/kvx_testsupport.h"

using namespace std::chrono_literals;

namespace {

// Sole owner of one packet buffer: the destructor frees it, so an instance must not be copied. The
// pointer is null when the capacity is refused, and bytes() does not check for that.
struct pkt_buf {
    void *p;
    explicit pkt_buf(int n) : p(kvx_malloc_pkt_buf(n)) {}
    ~pkt_buf() { kvx_free_pkt_buf(p); }
    unsigned char *bytes() { return static_cast<unsigned char *>(p); }
};

// Capacities run from 0 to 1024. Zero still yields a real buffer that has to be freed, while
// freeing null reports -1 and does no harm.
TEST(Packets, BufferCapacityLimits) {
    EXPECT_EQ(nullptr, kvx_malloc_pkt_buf(1025));
    EXPECT_EQ(nullptr, kvx_malloc_pkt_buf(-1));
    void *empty = kvx_malloc_pkt_buf(0);
    ASSERT_NE(nullptr, empty);
    EXPECT_EQ(0, kvx_free_pkt_buf(empty));
    EXPECT_EQ(-1, kvx_free_pkt_buf(nullptr));
    EXPECT_EQ(0, kvx_pkt_console_tag(nullptr));
}

TEST(Packets, FullPacketTowardTheApplianceHasTheDocumentedLayout) {
    pkt_buf b(1024);
    // The pattern wraps every 256 bytes, so a payload shifted by a few bytes would not compare
    // equal.
    for (int i = 0; i < 1024; ++i) b.bytes()[i] = static_cast<unsigned char>(i);
    ASSERT_EQ(1024, kvx_sendmsg_type_pkt(b.p, 1024, 9, 0));
    auto raw = kvx_test::raw_recv(KVX_QKEY_LINKD, 1s);
    ASSERT_TRUE(raw);
    EXPECT_EQ(1, raw->mtype);
    // 20 bytes of header and 1024 of payload.
    ASSERT_EQ(1044u, raw->body.size()) << "1048 bytes in all, the priority word included";
    // Numbers are stored with the high byte first: 4, 20 is 4 * 256 + 20 = 1044. Destination 9 is
    // the first byte of the last word, although the message itself travels through the
    // KVX_QKEY_LINKD queue.
    const unsigned char head[20] = {0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0,
                                    0, 0, 4, 20, 9, 0, 0, 0};  // type, pid, key, size 1044, dest
    EXPECT_EQ(0, std::memcmp(raw->body.data(), head, sizeof head));
    EXPECT_EQ(0, std::memcmp(raw->body.data() + 20, b.p, 1024));
}

// Send and receive both return the payload length, so 0 is a success with nothing in it and errors
// are negative. Local sends put the queue key itself in the destination field.
TEST(Packets, LocalSendAndReceive) {
    pkt_buf out(16), in(16);
    std::memcpy(out.p, "hello", 5);
    ASSERT_EQ(5, kvx_sendmsg_type_pkt_local(out.p, 5, KVX_QKEY_CFGKEEPD, 0));
    ASSERT_EQ(0, kvx_sendmsg_type_pkt_local(out.p, 0, KVX_QKEY_CFGKEEPD, 0));
    EXPECT_EQ(5, kvx_readmsg_type_pkt(in.p, 16, KVX_QKEY_CFGKEEPD, 0));
    EXPECT_EQ(0, std::memcmp(in.p, "hello", 5));
    EXPECT_EQ(KVX_QKEY_CFGKEEPD, kvx_pkt_msg(in.p)->dest);
    EXPECT_EQ(0, kvx_readmsg_type_pkt(in.p, 16, KVX_QKEY_CFGKEEPD, 0)) << "an empty payload";
}

TEST(Packets, ReceiveResults) {
    pkt_buf fresh(64), used(64), other(64);
    EXPECT_EQ(-3, kvx_readmsg_type_pkt(fresh.p, 64, KVX_QKEY_PULSED, IPC_NOWAIT))
        << "a fresh buffer never held a packet";
    ASSERT_EQ(3, kvx_sendmsg_type_pkt_local(used.p, 3, KVX_QKEY_PULSED, 0));
    ASSERT_EQ(3, kvx_readmsg_type_pkt(used.p, 64, KVX_QKEY_PULSED, IPC_NOWAIT));
    // The queue is as empty as it was for the fresh buffer, yet the result is -4 instead of -3,
    // because this buffer still holds the packet read just before. Callers that poll must expect
    // either code.
    EXPECT_EQ(-4, kvx_readmsg_type_pkt(used.p, 64, KVX_QKEY_PULSED, IPC_NOWAIT));

    // A message of another type is consumed and refused.
    unsigned char rec[24] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 20};
    ASSERT_TRUE(kvx_test::raw_send_record(KVX_QKEY_PULSED, rec, sizeof rec));
    EXPECT_EQ(-3, kvx_readmsg_type_pkt(other.p, 64, KVX_QKEY_PULSED, IPC_NOWAIT));
    EXPECT_EQ(0, kvx_test::raw_qnum(KVX_QKEY_PULSED));

    // Bad arguments give -1 and an unusable key gives -2 when receiving, whereas a local send
    // reports -1 for both.
    EXPECT_EQ(-1, kvx_readmsg_type_pkt(nullptr, 64, KVX_QKEY_PULSED, 0));
    EXPECT_EQ(-1, kvx_readmsg_type_pkt(used.p, -1, KVX_QKEY_PULSED, 0));
    EXPECT_EQ(-2, kvx_readmsg_type_pkt(used.p, 64, 32, 0));
    EXPECT_EQ(-1, kvx_sendmsg_type_pkt(nullptr, 1, 9, 0));
    EXPECT_EQ(-1, kvx_sendmsg_type_pkt(used.p, -1, 9, 0));
    EXPECT_EQ(-1, kvx_sendmsg_type_pkt_local(used.p, 1, 40, 0));
}

TEST(Packets, ConsoleTagComesFromTheMessage) {
    // Size 21 is the 20-byte header plus one byte of payload. In the header's last word the first
    // byte is the destination, 2, and the second is the console tag, 1.
    unsigned char rec[25] = {0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 21,
                             2, 1, 0, 0, 'x'};
    ASSERT_TRUE(kvx_test::raw_send_record(KVX_QKEY_CONSMUXD, rec, sizeof rec));
    pkt_buf in(8);
    ASSERT_EQ(1, kvx_readmsg_type_pkt(in.p, 8, KVX_QKEY_CONSMUXD, IPC_NOWAIT));
    EXPECT_EQ(1, kvx_pkt_console_tag(in.p));
    EXPECT_EQ('x', in.bytes()[0]);
}

}  // namespace
