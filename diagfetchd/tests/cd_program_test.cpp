// diagfetchd as a program, through a raw queue peer on key 24: framing of every request type,
// junk on the queue, the policy and the reports to vitald, the start counter.
#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

#include "diagfetchd/tests/cd_test_support.h"

using namespace cd_test;
using namespace std::chrono_literals;

namespace {

constexpr int kReplyKey = KVX_QKEY_SKMCLI;

void zero_stats() { kvx_test::board_write(CD_STATS_FILE, std::string(sizeof(cd_stats), '\0')); }

cd_stats read_stats() {
    cd_stats s{};
    const std::string r = kvx_test::board_read(CD_STATS_FILE).value_or("");
    EXPECT_EQ(sizeof s, r.size());
    std::memcpy(&s, r.data(), std::min(r.size(), sizeof s));
    return s;
}

// A request of type and length (the rest of the 440 bytes zero), as a requester builds it.
std::vector<unsigned char> request(uint32_t type, size_t len, uint32_t task = 101, uint32_t kind = 0,
                                   uint32_t kvx_type = KVX_MSG_TYPE_CD) {
    std::vector<unsigned char> b(len, 0);
    cd_msg m{};
    m.hdr.priority = 1;
    m.hdr.type = kvx_type;
    m.hdr.pid = getpid();
    m.hdr.sender_key = kReplyKey;
    m.hdr.size = static_cast<uint32_t>(len - 4);
    m.kind = kind;
    m.task_id = task;
    m.rqst_type = type;
    std::memcpy(b.data(), &m, std::min(len, sizeof m));
    return b;
}

bool send(const std::vector<unsigned char> &b) { return kvx_test::raw_send_record(CD_QKEY, b.data(), b.size()); }

// The next reply on the reply key, as a board record (priority word first).
std::optional<std::vector<unsigned char>> reply(int key = kReplyKey, std::chrono::milliseconds wait = 5000ms) {
    auto m = kvx_test::raw_recv(key, wait);
    if (!m) return std::nullopt;
    std::vector<unsigned char> rec(4, 0);
    rec[3] = static_cast<unsigned char>(m->mtype);
    rec.insert(rec.end(), m->body.begin(), m->body.end());
    return rec;
}

cd_msg head_of(const std::vector<unsigned char> &r) {
    cd_msg m{};
    std::memcpy(&m, r.data(), std::min(r.size(), sizeof m));
    return m;
}

class CdProgram : public ::testing::Test {
  protected:
    void start(const std::string &policy) {
        zero_stats();
        cfg.policy = policy;
        cfg.port = 8080;
        write_config(cfg);
        kvx_test::board_mkdir("/var/run");
        auto r = kvx_test::run({kvx_test::bin("diagfetchd")});
        ASSERT_EQ(0, r.exit_code()) << r.err;
        pid = kvx_test::wait_pid_file(CD_PID_FILE, 10s);
        ASSERT_GT(pid, 0);
        // The daemon empties its queue once after the pid file: ready when a sync is answered.
        ASSERT_TRUE(kvx_test::eventually([] {
            return send(request(CD_RQST_SYNC, 164, 9999)) && reply(kReplyKey, 200ms).has_value();
        }, 20s));
        while (reply(kReplyKey, 300ms)) {
        }
        while (reply(KVX_QKEY_VITALD, 100ms)) {  // the warm-up syncs' reports when the policy is off
        }
        base_syncs = read_stats().sync.count.value.get();
    }
    config cfg;
    pid_t pid = -1;
    uint32_t base_syncs = 0;
};

TEST_F(CdProgram, UnsupportedTypesJunkAndThePolicySwitch) {
    start("no");
    for (uint32_t type : {0u, 10u}) {
        ASSERT_TRUE(send(request(type, 164, 300 + type)));
        auto r = reply();
        ASSERT_TRUE(r);
        ASSERT_EQ(164u, r->size());
        const cd_msg m = head_of(*r);
        EXPECT_EQ(CD_UNSUPPORTED_RQST, m.ret_code.get());
        EXPECT_STREQ("Internal error - unsupported request", m.text);
        EXPECT_EQ(300 + type, m.task_id.get());
        EXPECT_EQ(type, m.rqst_type.get());
    }
    cd_stats s = read_stats();
    EXPECT_EQ(2u, s.invalid.count.value.get());
    const uint32_t stamped = s.invalid.time;
    EXPECT_NE(0u, stamped);

    // A reply-kind message and another daemon's type: dropped without an answer or a time.
    ASSERT_TRUE(send(request(CD_RQST_SYNC, 164, 1, CD_MSG_KIND_REPLY)));
    ASSERT_TRUE(send(request(CD_RQST_SYNC, 164, 2, 0, KVX_MSG_TYPE_SKM)));
    // A message far over the largest request: dropped whole, not left at the head.
    auto big = request(CD_RQST_SYNC, 2000, 3);
    ASSERT_TRUE(send(big));
    // A get_file_data of 300 bytes: refused as malformed.
    ASSERT_TRUE(send(request(CD_RQST_GET_FILE_DATA, 300, 4)));
    ASSERT_TRUE(send(request(CD_RQST_SYNC, 164, 5)));
    auto r = reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(4u, head_of(*r).task_id.get());
    EXPECT_EQ(CD_INVALID_PARAMS, head_of(*r).ret_code.get());
    EXPECT_EQ(168u, r->size());
    r = reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(5u, head_of(*r).task_id.get());
    EXPECT_EQ(CD_POLICY_DISABLED, head_of(*r).ret_code.get());
    EXPECT_STREQ("Remote Support policy not enabled", head_of(*r).text);
    EXPECT_EQ(0, kvx_test::raw_qnum(CD_QKEY));
    s = read_stats();
    EXPECT_EQ(5u, s.invalid.count.value.get());
    EXPECT_EQ(stamped, s.invalid.time.get());
    EXPECT_EQ(base_syncs + 1, s.sync.count.value.get());
    EXPECT_EQ(1u, s.file_data.count.value.get());

    // The policy turned on takes effect with an update request; a cancel while idle: nothing.
    cfg.policy = "yes";
    write_config(cfg);
    ASSERT_TRUE(send(request(CD_RQST_UPDATE_CONFIG, 164, 6)));
    ASSERT_TRUE(send(request(CD_RQST_CANCEL_CORE_VALIDATION, 164, 0)));
    ASSERT_TRUE(send(request(CD_RQST_SYNC, 164, 7)));
    r = reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(7u, head_of(*r).task_id.get());
    EXPECT_EQ(0, head_of(*r).ret_code.get());
    EXPECT_STREQ("Success", head_of(*r).text);
    EXPECT_FALSE(reply(kReplyKey, 300ms));
    s = read_stats();
    EXPECT_EQ(1u, s.update_config.count.value.get());
    EXPECT_EQ(1u, s.cancel_validation.count.value.get());
    EXPECT_EQ(base_syncs + 2, s.sync.count.value.get());
}

TEST_F(CdProgram, PolicyOffAnswersAndReportsToVitald) {
    start("no");
    ASSERT_TRUE(send(request(CD_RQST_GET_FILE_DATA, 440, 120)));
    auto r = reply();
    ASSERT_TRUE(r);
    ASSERT_EQ(168u, r->size());
    cd_msg m = head_of(*r);
    EXPECT_EQ(CD_POLICY_DISABLED, m.ret_code.get());
    EXPECT_EQ(getpid(), m.hdr.pid.get());
    EXPECT_EQ(24u, m.hdr.sender_key.get());
    EXPECT_EQ(164u, m.hdr.size.get());
    EXPECT_EQ(1u, m.kind.get());
    EXPECT_EQ(1u, m.rqst_type.get());
    auto report = reply(KVX_QKEY_VITALD);
    ASSERT_TRUE(report);
    ASSERT_EQ(700u, report->size());
    m = head_of(*report);
    EXPECT_EQ(-1, m.hdr.pid.get());
    EXPECT_EQ(0xffffffffu, m.task_id.get());
    EXPECT_EQ(7u, m.rqst_type.get());
    EXPECT_EQ(CD_POLICY_DISABLED, m.ret_code.get());
    EXPECT_FALSE(reply(KVX_QKEY_VITALD, 200ms)) << "one report";

    ASSERT_TRUE(send(request(CD_RQST_DO_HEALTH_CHK, 164, 9)));
    r = reply();
    ASSERT_TRUE(r);
    ASSERT_EQ(700u, r->size());
    m = head_of(*r);
    EXPECT_EQ(CD_POLICY_DISABLED, m.ret_code.get());
    cd_health_reply h{};
    std::memcpy(&h, r->data(), sizeof h);
    EXPECT_EQ(7u, h.config.cfg_id.get());
    EXPECT_STREQ("127.0.0.2", h.config.http_host);
    EXPECT_STREQ("admin", h.config.username);
    for (size_t i = 562; i < 690; ++i) EXPECT_EQ(0, (*r)[i]) << i;
    EXPECT_FALSE(reply(KVX_QKEY_VITALD, 300ms)) << "a health reply is its own report";
    const cd_stats s = read_stats();
    EXPECT_EQ(1u, s.health_chk.count.value.get());
    EXPECT_EQ(0u, s.health_failed.value.get());
}

TEST_F(CdProgram, EveryStartCountsAndASaturatedCounterStays) {
    start("yes");
    auto r = kvx_test::run({kvx_test::bin("diagfetchd")});
    EXPECT_EQ(0, r.exit_code());
    EXPECT_TRUE(kvx_test::eventually([] { return read_stats().starts.value.get() == 2; }));
    EXPECT_EQ(pid, kvx_test::wait_pid_file(CD_PID_FILE, 1s));
    EXPECT_EQ(1u, kvx_test::syslog_grep("diagfetchd started").size() >= 2 ? 1u : 0u);

    ASSERT_EQ(0, kill(pid, SIGKILL));
    cd_stats s{};
    s.starts.value = 0xffffffffu;
    kvx_test::board_write(CD_STATS_FILE, std::string(reinterpret_cast<const char *>(&s), sizeof s));
    ASSERT_TRUE(kvx_test::eventually([&] { return kill(pid, 0) != 0; }));
    r = kvx_test::run({kvx_test::bin("diagfetchd")});
    EXPECT_EQ(0, r.exit_code());
    EXPECT_TRUE(kvx_test::eventually([] { return read_stats().starts.overflow.get() == 1; }));
    EXPECT_EQ(0xffffffffu, read_stats().starts.value.get());
}

}  // namespace
