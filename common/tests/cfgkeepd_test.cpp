#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/kvx_cfgkeepd.h"
#include "common/kvx_clock.h"
#include "common/kvx_log.h"
#include "common/kvx_pkt.h"
#include "common/kvx_queue.h"
#include "common/tests/cfgkeepd_standin.h"
#include "tests/harness/kvx_testsupport.h"

using namespace std::chrono_literals;

namespace {

constexpr const char *kConf = "/mnt/logs/etc/skm_conf";
constexpr const char *kCopy = "/orvane/skm_configA1b2C3";

// Takes a view with its length, so the NUL padding of a path field is printed too and does not end
// the text.
std::string hex(std::string_view bytes) {
    std::string out;
    char two[3];
    // The loop variable is unsigned on purpose: a negative char would widen to ffffff80 and be cut
    // to ff in the three-byte buffer.
    for (unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

// A path field of the copy packet: the path, NUL-padded to 128 bytes, in hex.
std::string path_field(const std::string &path) {
    std::string field = path;
    // Pads a short path and would equally cut one over 128, so callers pass paths that fit.
    field.resize(128, '\0');
    return hex(field);
}

// A packet message as the configuration daemon would send it to key 29.
std::vector<unsigned char> reply_record(uint8_t seq, uint8_t result) {
    // Four bytes of priority word and 20 of message header come before the packet, hence the
    // offset 24 here and below.
    std::vector<unsigned char> m(24 + sizeof(cfgkeepd_pkt), 0);
    auto *msg = reinterpret_cast<link_msg *>(m.data());
    msg->hdr.priority = 1;
    msg->hdr.type = KVX_MSG_TYPE_PKT;
    // The size field leaves out the priority word: a record of 24 + 6 bytes carries 26.
    msg->hdr.size = static_cast<uint32_t>(m.size() - 4);
    msg->dest = CFGKEEPD_REPLY_KEY;
    cfgkeepd_fill_header(reinterpret_cast<cfgkeepd_pkt *>(m.data() + 24), seq,
                         CFGKEEPD_CMD_COPY_FILE, 0);
    // Byte 2 of the packet is the result: 0 reports success, anything else is a refusal. It is
    // written after the header is filled so that it is not overwritten.
    m[24 + 2] = result;
    return m;
}

bool logged(const std::string &text) { return !kvx_test::syslog_grep(text).empty(); }

class ConfigDaemon : public ::testing::Test {
  protected:
    // The target starts with known old text, so a test can tell an untouched file from a replaced
    // one. The log is cleared last, which keeps lines from the preparation out of the counts.
    void SetUp() override {
        kvx_openlog("cfgtest", KVX_LOG_OPTIONS, LOG_USER);
        kvx_test::board_write(kConf, "old configuration\n");
        kvx_test::board_write(kCopy, "skm_cfg_key_cfg_id 7\n");
        kvx_test::syslog_clear();
    }
};

TEST_F(ConfigDaemon, CopyRoundTrip) {
    cfgkeepd_standin daemon;
    const long long start = kvx_mono_ms();
    ASSERT_EQ(0, safe_copy_using_setkeepd(kCopy, kConf));
    EXPECT_GE(kvx_mono_ms() - start, 900) << "the first look for the answer is after a second";
    EXPECT_EQ("skm_cfg_key_cfg_id 7\n", kvx_test::board_read(kConf).value_or(""));
    const std::string j = daemon.text();
    // The size 262 is a 6-byte header plus two path fields of 128. In the header, 00 is the
    // sequence, 12 the command, and the closing 0100 is 256, the length of the two fields.
    EXPECT_NE(std::string::npos, j.find("pkt 262 20 001200010100" + path_field(kCopy) +
                                        path_field(kConf) + "\n"))
        << j;
    EXPECT_NE(std::string::npos,
              j.find("copy 0 " + std::string(kCopy) + " " + std::string(kConf) + " 0\n"));
    EXPECT_TRUE(kvx_test::syslog_grep("failed").empty());

    // Paths of 127 characters fit their fields; the sequence byte moves on.
    const std::string src = "/orvane/" + std::string(119, 's');
    // 14 characters of directory plus 113 make 127, as 8 plus 119 do for the source. That is the
    // longest path that still leaves a NUL in its 128-byte field.
    const std::string dst = "/mnt/logs/etc/" + std::string(113, 'd');
    ASSERT_EQ(127u, src.size());
    ASSERT_EQ(127u, dst.size());
    kvx_test::board_write(src, "second\n");
    ASSERT_EQ(0, safe_copy_using_setkeepd(src.c_str(), dst.c_str()));
    EXPECT_EQ("second\n", kvx_test::board_read(dst).value_or(""));
    EXPECT_NE(std::string::npos, daemon.text().find("copy 1 " + src + " " + dst + " 0\n"));
}

TEST_F(ConfigDaemon, RefusedCopy) {
    cfgkeepd_standin daemon({"-x", "copy"});
    EXPECT_EQ(35, safe_copy_using_setkeepd(kCopy, kConf));
    EXPECT_EQ("old configuration\n", kvx_test::board_read(kConf).value_or(""));
    EXPECT_TRUE(logged("safe_copy_using_setkeepd: setkeepd responded to update config with "
                       "failure code 1\n"));
    EXPECT_TRUE(logged("safe_copy_using_setkeepd failed. Error code 35.\n"));
    EXPECT_TRUE(logged("queue key: 29 (skmcli)"));
    EXPECT_TRUE(logged("queue key: 20 (cfgkeepd)"));
}

// The request is received but never answered, so the copy gives up by itself with the same 35 as a
// refusal; only the log line tells the two apart. The lower bound leaves 100 ms for timer
// rounding, the upper one allows for a slow host.
TEST_F(ConfigDaemon, SilentDaemonFailsAfterFiveSeconds) {
    cfgkeepd_standin daemon({"-s", "copy"});
    const long long start = kvx_mono_ms();
    EXPECT_EQ(35, safe_copy_using_setkeepd(kCopy, kConf));
    const long long elapsed = kvx_mono_ms() - start;
    EXPECT_GE(elapsed, 4900);
    EXPECT_LT(elapsed, 8000);
    EXPECT_EQ("old configuration\n", kvx_test::board_read(kConf).value_or(""));
    auto lines = kvx_test::syslog_grep("no update config response from setkeepd.");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ(LOG_ERR, lines[0].priority);
    EXPECT_EQ("safe_copy_using_setkeepd: no update config response from setkeepd.\n",
              lines[0].text);
    EXPECT_NE(std::string::npos, daemon.text().find("silent"));
}

TEST_F(ConfigDaemon, OnlyTheAnswerWithTheRequestsSequenceCounts) {
    // A stale answer from an earlier run, with the sequence this request will carry (the first
    // of the process: 0) and a failure: drained before the request is sent.
    auto stale = reply_record(0, 9);
    // Were this record not drained, its sequence 0 would match the request and its result 9 would
    // make the copy fail.
    ASSERT_TRUE(kvx_test::raw_send_record(CFGKEEPD_REPLY_KEY, stale.data(), stale.size()));

    std::thread daemon([] {
        auto request = kvx_test::raw_recv(KVX_QKEY_CFGKEEPD, 5s);
        // The received body starts after the priority word, so the packet lies at 20 here and not
        // at 24. Returning on a timeout or a short message lets the join below finish and the copy
        // fail by itself.
        if (!request || request->body.size() < 20 + sizeof(cfgkeepd_copy_file_pkt)) return;
        const uint8_t seq = request->body[20];
        // Something that is not a packet, an answer to another request, then the answer.
        unsigned char other[28] = {0, 0, 0, 1, 0, 0, 0, 1};
        // Low byte of the size field: 28 bytes less the 4 of the priority word.
        other[19] = 24;
        kvx_test::raw_send_record(CFGKEEPD_REPLY_KEY, other, sizeof other);
        // For sequence 0 this answer carries 1. It reports success, so taking it by mistake would
        // not show in the return code; the log line and the emptied queue checked below reveal it.
        auto wrong = reply_record(static_cast<uint8_t>(seq + 1), 0);
        kvx_test::raw_send_record(CFGKEEPD_REPLY_KEY, wrong.data(), wrong.size());
        auto right = reply_record(seq, 0);
        kvx_test::raw_send_record(CFGKEEPD_REPLY_KEY, right.data(), right.size());
    });
    const int rc = safe_copy_using_setkeepd(kCopy, kConf);
    // Joined before any assertion, because a fatal one would leave the function and destroy a
    // thread that is still joinable, which ends the program.
    daemon.join();
    EXPECT_EQ(0, rc);

    auto other = kvx_test::syslog_grep("unexpected response to update config discarded.");
    ASSERT_EQ(1u, other.size());
    EXPECT_EQ(LOG_DEBUG, other[0].priority);
    auto wrong = kvx_test::syslog_grep("discarding unexpected message with seq_num 1. Expected 0.");
    ASSERT_EQ(1u, wrong.size());
    EXPECT_EQ(LOG_DEBUG, wrong[0].priority);
    EXPECT_TRUE(kvx_test::syslog_grep("kvx_readmsg_type_pkt failed").empty())
        << "an empty queue is no failure";
    // Had the copy stopped at the wrong answer, the right one would still be queued.
    EXPECT_EQ(0, kvx_test::raw_qnum(CFGKEEPD_REPLY_KEY));
}

// At 128 characters no room is left for the closing NUL. Each case makes just one path too long,
// so the logged line shows which check refused it, and the code is 23 instead of the 35 of a
// failed exchange.
TEST_F(ConfigDaemon, OverlongPathsAreRefusedNotCut) {
    const std::string long_src = "/orvane/" + std::string(120, 's');
    const std::string long_dst = "/mnt/logs/etc/" + std::string(114, 'd');
    ASSERT_EQ(128u, long_src.size());
    ASSERT_EQ(128u, long_dst.size());
    const struct {
        std::string src, dst, line;
    } cases[] = {
        {long_src, kConf,
         "safe_copy_using_setkeepd: source filename(" + long_src + ") too long.\n"},
        {kCopy, long_dst,
         "safe_copy_using_setkeepd: destination filename(" + long_dst + ") too long.\n"},
    };
    for (const auto &c : cases) {
        kvx_test::syslog_clear();
        EXPECT_EQ(23, safe_copy_using_setkeepd(c.src.c_str(), c.dst.c_str()));
        auto lines = kvx_test::syslog_grep("too long");
        ASSERT_EQ(1u, lines.size());
        // The message already ends in a newline and the logger adds its own, hence two.
        EXPECT_EQ(c.line + "\n", lines[0].text);
        EXPECT_TRUE(logged("safe_copy_using_setkeepd failed. Error code 23.\n"));
    }
    EXPECT_EQ(0, kvx_test::raw_qnum(KVX_QKEY_CFGKEEPD)) << "nothing was sent";
}

TEST_F(ConfigDaemon, UnsendableRequest) {
    // Messages may hold at most 16 bytes in this sandbox's queues: every packet send fails.
    FILE *f = std::fopen("/proc/sys/kernel/msgmax", "we");
    if (f == nullptr) GTEST_SKIP() << "this sandbox cannot lower its queue limits";
    std::fputs("16", f);
    // The text is buffered and reaches the kernel only on closing, so a rejected value shows up
    // here and not at the write.
    ASSERT_EQ(0, std::fclose(f));
    const long long start = kvx_mono_ms();
    EXPECT_EQ(35, safe_copy_using_setkeepd(kCopy, kConf));
    // The first look for an answer comes after a second; ending sooner proves that the wait was
    // skipped.
    EXPECT_LT(kvx_mono_ms() - start, 900) << "no answer is awaited for a request never sent";
    EXPECT_TRUE(logged("safe_copy_using_setkeepd: Unable to send update config command.\n"));
    EXPECT_TRUE(logged("safe_copy_using_setkeepd failed. Error code 35.\n"));
    // Even a packet without paths needs 20 + 6 bytes, more than the 16 allowed.
    EXPECT_EQ(-1, cfgkeepd_send_cmd(CFGKEEPD_CMD_GDB_TELNET));
}

TEST_F(ConfigDaemon, DebuggerCommandsAreSixBytePackets) {
    cfgkeepd_standin daemon;
    ASSERT_EQ(0, cfgkeepd_send_cmd(CFGKEEPD_CMD_GDB_TELNET));
    ASSERT_EQ(0, cfgkeepd_send_cmd(CFGKEEPD_CMD_TCP_FORWARDING));
    // The whole journal is compared, so an extra packet would fail the test too. Both headers
    // carry sequence 00 and length 0000 and differ only in the command byte, 09 and 13. The
    // journal is written by another process, hence the polling.
    EXPECT_TRUE(kvx_test::eventually([&] {
        return daemon.text() ==
               "pkt 6 20 000900010000\ngdb_telnet\npkt 6 20 001300010000\ntcp_forwarding\n";
    })) << daemon.text();
}

}  // namespace
