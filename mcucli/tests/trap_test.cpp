// The trap library's sockets and encoding, in-process.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/kvx_log.h"
#include "mcucli/trap.h"
#include "common/kvx_sel.h"
#include "tests/harness/kvx_testsupport.h"

#include <chrono>
#include <string>

namespace {

int sockopt(int fd, int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(getsockopt(fd, level, name, &v, &len), 0);
    return v;
}

TEST(Trap, SocketsCarryPriorityOneAndIpv4TosSixty) {
    for (int takeover : {0, 1}) {
        int fd4 = trap_open_socket(AF_INET, takeover);
        ASSERT_GE(fd4, 0);
        EXPECT_EQ(sockopt(fd4, SOL_SOCKET, SO_PRIORITY), 1);
        EXPECT_EQ(sockopt(fd4, SOL_IP, IP_TOS), 0x60);
        close(fd4);
        int fd6 = trap_open_socket(AF_INET6, takeover);
        ASSERT_GE(fd6, 0);
        EXPECT_EQ(sockopt(fd6, SOL_SOCKET, SO_PRIORITY), 1);
        close(fd6);
    }
}

TEST(Trap, SpecificNumbersAndUnknownReasons) {
    const std::pair<int, int> cases[] = {{21, -1}, {22, 556}, {23, 536}, {25, 536}, {26, 532},
                                         {27, 532}, {30, 532}, {31, 547}, {32, -1}};
    for (auto [reason, spec] : cases) EXPECT_EQ(trap_specific_type(reason), spec) << reason;
}

TEST(Trap, EncodingFailsCleanlyWhenTheBufferIsShort) {
    // The IPv6 message needs no module address; a text that cannot fit ends the build with 0.
    unsigned char buf[TRAP_MSG_MAX];
    std::string text(800, 'x');
    EXPECT_GT(snmp_build_trap_pdu(buf, sizeof buf, AF_INET6, 556, "short"), 60u);
    EXPECT_EQ(snmp_build_trap_pdu(buf, 200, AF_INET6, 556, text.c_str()), 0u);
    size_t n = snmp_build_trap_pdu(buf, sizeof buf, AF_INET6, 556, text.c_str());
    ASSERT_GT(n, 800u);
    // Outer SEQUENCE with a two-byte length that covers the whole message.
    EXPECT_EQ(buf[0], 0x30);
    EXPECT_EQ(buf[1], 0x82);
    EXPECT_EQ(static_cast<size_t>(buf[2] << 8 | buf[3]) + 4, n);
}

// Key 7 filled by anyone: each trap record waits at most its bound, then is dropped and
// counted; the log line is limited as every line a peer can repeat. Once there is room again the
// record goes.
TEST(Trap, FullEventLogDelaysATrapRecordByTheBoundAtMost) {
    for (size_t size : {1000, 100, 10, 1}) {
        const std::string junk(size, 'j');
        while (kvx_test::raw_send(KVX_QKEY_EVLOGD, 1, junk.data(), junk.size())) {
        }
    }
    const unsigned long before = trap_sel_dropped();
    for (int i = 1; i <= 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(trap_send_sel(22, 0), -1);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(TRAP_SEL_WAIT_MS - 50));
        EXPECT_LT(took, std::chrono::milliseconds(TRAP_SEL_WAIT_MS + 1000));
        EXPECT_EQ(trap_sel_dropped(), before + static_cast<unsigned long>(i));
    }
    EXPECT_EQ(kvx_test::syslog_grep("Cound not send trap sel msg").size(), 3u);
    EXPECT_EQ(kvx_test::syslog_grep("Cound not send trap sel msg").back().text, "Cound not send trap sel msg\n");

    while (kvx_test::raw_recv(KVX_QKEY_EVLOGD, std::chrono::milliseconds(0))) {
    }
    EXPECT_EQ(trap_send_sel(22, 0), 0);
    const auto rec = kvx_test::raw_recv(KVX_QKEY_EVLOGD, std::chrono::milliseconds(0));
    ASSERT_TRUE(rec.has_value());
    EXPECT_NE(std::string(rec->body.begin(), rec->body.end()).find("SNMP test (22)"), std::string::npos);
}

}  // namespace
