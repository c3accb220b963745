/*
 * Calls the client functions that post mail orders, takes each resulting message raw off the queue
 * and compares its words at fixed offsets. Because no shared record type is used for reading, a
 * change of layout or byte order shows even if sender and daemon change together.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

#include "common/kvx_log.h"
#include "telod/telo_order.h"
#include "tests/harness/kvx_testsupport.h"

using namespace std::chrono_literals;

namespace {

// Big-endian word at offset off of the 104 bytes after the priority word.
uint32_t word(const std::vector<unsigned char> &body, size_t off) {
    // The casts come before the shifts because a byte of 128 or more, promoted to int and shifted
    // by 24, would run into the sign bit. Bytes 0, 0, 0, 104 give 104.
    return static_cast<uint32_t>(body[off]) << 24 | static_cast<uint32_t>(body[off + 1]) << 16 |
           static_cast<uint32_t>(body[off + 2]) << 8 | body[off + 3];
}

// The call takes no arguments, so cancel_reminder fits as it is and send_telo_order needs a small
// wrapper for each type.
struct order_case {
    const char *what;
    int (*call)();
    uint32_t op_code, telo_type, times, minutes;
};

int send_type_4() { return send_telo_order(4); }
int send_type_7() { return send_telo_order(7); }
int send_type_14() { return send_telo_order(14); }

// The order on the queue, byte for byte: header, op-code, telo type, zeroed notes, reminders,
// interval, and zero in the two words telod fills in.
TEST(TeloOrder, ClientCallsPutTheOrderRecordOnKey11) {
    kvx_openlog("telo_order_test", KVX_LOG_OPTIONS, LOG_USER);
    const order_case cases[] = {
        {"report with one reminder", send_type_4, 1, 4, 1, 15},
        {"test mail without reminder", send_type_7, 1, 7, 0, 15},
        {"last type", send_type_14, 1, 14, 1, 15},
        {"cancel", cancel_reminder, 2, 0, 0, 0},
    };
    for (const order_case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(0, c.call());
        auto msg = kvx_test::raw_recv(KVX_QKEY_MAILERD, 1s);
        ASSERT_TRUE(msg);
        EXPECT_EQ(1, msg->mtype);
        // Fatal, since the checks below index up to byte 103.
        ASSERT_EQ(104u, msg->body.size());
        const auto &b = msg->body;
        EXPECT_EQ(KVX_MSG_TYPE_TELO, word(b, 0));
        EXPECT_EQ(static_cast<uint32_t>(getpid()), word(b, 4));
        EXPECT_EQ(0u, word(b, 8));
        EXPECT_EQ(104u, word(b, 12));
        EXPECT_EQ(c.op_code, word(b, 16));
        EXPECT_EQ(c.telo_type, word(b, 20));
        // The notes take the 64 bytes from 24 to 87; stale memory from the caller would show here.
        for (size_t i = 24; i < 88; ++i) EXPECT_EQ(0, b[i]) << "note byte " << i;
        EXPECT_EQ(c.times, word(b, 88));
        EXPECT_EQ(c.minutes, word(b, 92));
        EXPECT_EQ(0u, word(b, 96));
        EXPECT_EQ(0u, word(b, 100));
    }
    // An extra message from one of the calls would still be waiting.
    EXPECT_EQ(0, kvx_test::raw_qnum(KVX_QKEY_MAILERD));
}

}  // namespace
