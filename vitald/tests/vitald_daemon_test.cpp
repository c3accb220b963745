// vitald as a process: scripted peers on keys 24 (diagfetchd), 25 (hostexecd) and 26 (skmd)
// and a command client on key 29, all raw queue peers with records laid out byte by byte.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <thread>
#include <unistd.h>

#include "common/kvx_log.h"
#include "common/kvx_queue.h"
#include "vitald/tests/hd_peers.h"

namespace {

using namespace std::chrono_literals;
using hd_peer::bytes;
using hd_peer::get32;

class VitaldDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *dir : {"/tmp", "/proc/kvx", "/var/run", "/mnt/logs/etc"}) {
            kvx_test::board_mkdir(dir);
        }
    }
    void TearDown() override {
        if (pid > 0) kill(pid, SIGKILL);
    }
    void start(const std::string &conf) {
        kvx_test::board_write("/mnt/logs/etc/skm_conf", conf);
        auto p = kvx_test::spawn({kvx_test::bin("vitald")});
        ASSERT_GT(p.pid, 0);
        ASSERT_TRUE(kvx_test::wait_exit(p.pid, 10s)) << "the starter returns once detached";
        pid = kvx_test::wait_pid_file("/var/run/vitald.pid", 10s);
        ASSERT_GT(pid, 0);
    }
    // The request vitald sends to key (skipping alerts on key 26).
    std::optional<bytes> request(int key, std::chrono::milliseconds timeout = 5s) {
        for (;;) {
            auto m = hd_peer::recv(key, timeout);
            if (!m || key != 26 || get32(*m, 28) == 1) return m;
        }
    }
    std::optional<std::string> reg(const std::string &key) {
        return hd_peer::tuple_value("/tmp/vitald_registry", key);
    }
    bool reg_is(const std::string &key, const std::string &value) {
        return kvx_test::eventually([&] { return reg(key).value_or("") == value; }, 5s);
    }

    pid_t pid = -1;
    const int32_t me = static_cast<int32_t>(getpid());
};

TEST_F(VitaldDaemon, CommandsWhileEveryComponentIsBusy) {
    start(hd_peer::conf("yes", "1440", "60", "480"));
    // Silent peers: the first pass sends one request to each daemon, none is answered.
    ASSERT_TRUE(request(24));
    ASSERT_TRUE(request(25));
    ASSERT_TRUE(request(26));

    ASSERT_TRUE(hd_peer::send(28, hd_peer::command(1, 0xAAAA, me, 29)));
    // "At once": well within the shortest request timer (10 s) the busy components wait on.
    auto r = hd_peer::recv(29, 5s);
    ASSERT_TRUE(r) << "PING is answered at once";
    EXPECT_EQ(288u, r->size());
    EXPECT_EQ(static_cast<uint32_t>(me), get32(*r, 8));
    EXPECT_EQ(0xAAAAu, get32(*r, 20));
    EXPECT_EQ(0u, get32(*r, 24));
    EXPECT_EQ("Success", hd_peer::text_at(*r, 28, 257));

    ASSERT_TRUE(hd_peer::send(28, hd_peer::command(5, 1, me, 29)));
    r = hd_peer::recv(29, 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(1u, get32(*r, 24));
    EXPECT_EQ("Command not supported.", hd_peer::text_at(*r, 28, 257));
    EXPECT_TRUE(kvx_test::wait_syslog("unrecognized command received (5).", 5s));

    ASSERT_TRUE(hd_peer::send(28, hd_peer::command(7, 2, me, 29)));
    ASSERT_TRUE(hd_peer::send(28, hd_peer::command(9, 3, me, 29)));
    EXPECT_TRUE(kvx_test::wait_syslog("update config received", 5s));
    EXPECT_FALSE(hd_peer::recv(29, 500ms)) << "NOP and UPDATE_CONFIG have no reply";

    for (uint32_t i = 0; i < 11; ++i) {
        ASSERT_TRUE(hd_peer::send(28, hd_peer::command(2, 100 + i, me, 29)));
    }
    r = hd_peer::recv(29, 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(110u, get32(*r, 20));
    EXPECT_EQ(5u, get32(*r, 24));
    EXPECT_EQ("Health check interface queue full", hd_peer::text_at(*r, 28, 257));
    EXPECT_FALSE(hd_peer::recv(29, 300ms));
    EXPECT_FALSE(request(24, 300ms)) << "the outstanding request is not sent again";
}

TEST_F(VitaldDaemon, ScriptedPeersDriveStatesRegistryAndAlerts) {
    start(hd_peer::conf("yes", "1440", "60", "480"));
    auto cd = request(24);
    auto ne = request(25);
    auto skm = request(26);
    ASSERT_TRUE(cd && ne && skm);
    EXPECT_EQ(static_cast<uint32_t>(pid), get32(*cd, 8));

    // diagfetchd from an older vitald's point of view (another pid): dropped as a reply, but the
    // result counts; then the good reply. The all-clear reaches skmd.
    ASSERT_TRUE(hd_peer::send(28, hd_peer::cd_reply(get32(*cd, 24), pid + 1, 0, "Success", 5)));
    EXPECT_TRUE(kvx_test::wait_syslog("older invocation of vitald", 5s));
    ASSERT_TRUE(hd_peer::send(28, hd_peer::cd_reply(get32(*cd, 24), pid, 0, "Success", 5)));
    EXPECT_TRUE(reg_is("_http_status", "ok"));
    auto alert = hd_peer::recv(26, 5s);
    ASSERT_TRUE(alert);
    EXPECT_EQ(564u, alert->size());
    EXPECT_EQ(2u, get32(*alert, 28));
    EXPECT_EQ(1u, get32(*alert, 32));
    EXPECT_EQ(2, (*alert)[556]);

    // hostexecd fails.
    ASSERT_TRUE(hd_peer::send(
        28, hd_peer::ne_reply(get32(*ne, 20), pid, -10, "Connect - cannot connect to host", 5)));
    EXPECT_TRUE(reg_is("_telnet_status", "failed"));
    EXPECT_TRUE(reg("_telnet_failed_since"));
    // Its unsolicited report (pid 0, seq 0) is a result too.
    ASSERT_TRUE(hd_peer::send(28, hd_peer::ne_reply(0, 0, -23, "Telnet login - x", 5)));
    EXPECT_TRUE(kvx_test::wait_syslog("Health check for NE failed. Error code = -23.", 5s));

    // skmd still runs with another configuration: its reply is dropped.
    ASSERT_TRUE(hd_peer::send(28, hd_peer::skm_reply(get32(*skm, 20), pid, 0, "Success", 6)));
    EXPECT_TRUE(kvx_test::wait_syslog(
        "SKM health check configuration id mismatch. Expected 5, received 6.", 5s));
    EXPECT_FALSE(reg("_skm_status"));

    // A BRC check waits for the outstanding request; a late but matching reply answers it.
    ASSERT_TRUE(hd_peer::send(28, hd_peer::command(4, 0xAAAA, me, 29)));
    EXPECT_FALSE(hd_peer::recv(29, 300ms));
    EXPECT_FALSE(request(26, 300ms)) << "the request is still out";
    ASSERT_TRUE(hd_peer::send(28, hd_peer::skm_reply(get32(*skm, 20), pid, -5, "not ready", 5)));
    auto r = hd_peer::recv(29, 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(0xAAAAu, get32(*r, 20));
    EXPECT_EQ(static_cast<uint32_t>(-5), get32(*r, 24));
    EXPECT_EQ("not ready", hd_peer::text_at(*r, 28, 257));
    EXPECT_TRUE(reg_is("_skm_status", "failed"));

    // Unsolicited diagfetchd error report (pid -1, task id -1).
    ASSERT_TRUE(hd_peer::send(28, hd_peer::cd_reply(0xffffffffu, -1, 2, "Cannot connect to host", 5)));
    EXPECT_TRUE(reg_is("_http_status", "failed"));
}

}  // namespace

namespace {

// Sends a board-layout record to key, waiting while the queue is full (up to 10 s).
bool send_waiting(int key, const bytes &record) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!kvx_test::raw_send_record(key, record.data(), record.size())) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace

// A reply's length is what arrived: hostexecd answers with its request's header copied, so the
// size field says 171 while 864 bytes come; its unsolicited report says 0.
TEST_F(VitaldDaemon, ARepliesLengthIsWhatArrivedNotItsSizeField) {
    start(hd_peer::conf("yes", "1440", "60", "480"));
    auto ne = request(25);
    ASSERT_TRUE(ne);
    EXPECT_EQ(171u, get32(*ne, 16)) << "the request's size field";
    bytes reply = hd_peer::ne_reply(get32(*ne, 20), pid, 0, "Success", 5);
    hd_peer::put32(reply, 16, 171);
    ASSERT_TRUE(hd_peer::send(28, reply));
    EXPECT_TRUE(reg_is("_telnet_status", "ok"));

    bytes report = hd_peer::ne_reply(0, 0, -23, "Telnet login - x", 5);
    hd_peer::put32(report, 16, 0);
    ASSERT_TRUE(hd_peer::send(28, report));
    EXPECT_TRUE(reg_is("_telnet_status", "failed"));
}

// What a hostile local user can post on key 28. Each flood is followed by a PING that is answered
// within a second, and each kind of line it causes is logged for the first few messages only.
// Requests whose reply key is kept full cost one reply wait (a reply is tried again while its
// queue is full, KVX_REPLY_WAIT_MS), then their replies fail at once.
TEST_F(VitaldDaemon, HostileFloodsCostNoTimeAndFewLogLines) {
    start(hd_peer::conf("yes", "1440", "60", "480"));
    ASSERT_TRUE(request(24) && request(25) && request(26));  // every component busy from now on
    const int n = 200;
    const int max_lines = KVX_LOG_WINDOW_LINES;
    // Records in the board layout (priority word first).
    auto with_priority = [](long priority, bytes m) {
        hd_peer::put32(m, 0, static_cast<uint32_t>(priority));
        return m;
    };
    struct hostile {
        const char *name;
        std::function<bytes(int)> make;  // message i
        const char *line;                // the line each message causes
        bool counted_anew = true;        // false: the drops before it used up the same limit
        std::chrono::milliseconds answer_within = 1s;  // the PING's answer after the flood
    } cases[] = {
        {"0 to 15 bytes", [&](int i) { return with_priority(1, bytes(4 + i % 16, 0x5a)); },
         "shorter than its header"},
        {"foreign type", [](int) { return hd_peer::message(40, 3, 77, 27); },
         "unknown message type", false},
        {"6000 bytes", [](int) { return hd_peer::message(6004, 77, 77, 27); },
         "unknown message type", false},
        {"foreign priority", [&](int) { return with_priority(2, hd_peer::command(1, 1, 77, 27)); },
         "priority other than 1", false},
        {"unrecognized command", [](int) { return hd_peer::command(5, 1, 77, 27); },
         "unrecognized command received (5)."},
        {"no reply key", [](int) { return hd_peer::command(2, 1, 77, 0); }, "without a reply key"},
        {"configuration id mismatch", [](int) { return hd_peer::ne_reply(1, 0, 0, "Success", 9); },
         "NE health check configuration id mismatch"},
        // The replies of the mismatch case above (pid 0) used up this line's minute already.
        {"older invocation", [this](int) { return hd_peer::skm_reply(1, pid + 1, 0, "Success", 9); },
         "older invocation of vitald", false},
        {"update config", [](int) { return hd_peer::command(9, 0, 77, 27); },
         "update config received"},
        {"queue full", [](int) { return hd_peer::command(3, 1, 77, 27); },
         "Queue full. Cannot queue additional commands.", true,
         std::chrono::milliseconds(KVX_REPLY_WAIT_MS) + 1s},
    };
    // Replies to key 27 are taken away as they come, but for the last case, whose replies fill
    // it: their failed sends are a kind of their own.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kvx_test::syslog_clear();
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(send_waiting(28, c.make(i))) << i;
            if (std::string(c.name) != "queue full") {
                while (hd_peer::recv(27, 0ms)) {
                }
            }
        }
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(send_waiting(28, hd_peer::command(1, 0xBEEF, me, 29)));
        // The replies to the flood's last messages are taken away while the PING waits too.
        std::optional<bytes> r;
        while (!r && std::chrono::steady_clock::now() - t0 < c.answer_within) {
            if (std::string(c.name) != "queue full") {
                while (hd_peer::recv(27, 0ms)) {
                }
            }
            r = hd_peer::recv(29, 10ms);
        }
        ASSERT_TRUE(r) << "PING answered in time";
        EXPECT_LT(std::chrono::steady_clock::now() - t0, c.answer_within);
        EXPECT_EQ(0xBEEFu, get32(*r, 20));
        if (c.counted_anew) {
            EXPECT_TRUE(kvx_test::wait_syslog(c.line, 2s));
        }
        std::this_thread::sleep_for(100ms);
        const size_t lines = kvx_test::syslog_grep(c.line).size();
        EXPECT_LE(lines, static_cast<size_t>(max_lines));
        EXPECT_LE(kvx_test::syslog_lines().size(), 40u) << "every kind of line is bounded";
    }
    EXPECT_LE(kvx_test::syslog_grep("Sending response failed.").size(), KVX_LOG_WINDOW_LINES);
}
