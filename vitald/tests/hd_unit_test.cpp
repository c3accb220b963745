// vitald's logic on one thread with a fake clock: record bytes, the state machine with its
// registry keys and alerts, the command queue, the tick and the state file. Each case runs in
// its own sandbox, so the queues on keys 24 to 29 are its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "common/kvx_log.h"
#include "common/kvx_base64.h"
#include "common/kvx_clock.h"
#include "vitald/hd.h"
#include "vitald/tests/hd_peers.h"

namespace {

using namespace std::chrono_literals;
using hd_peer::bytes;
using hd_peer::get32;
using kvx_test::board_read;

constexpr const char *kConf = "/mnt/logs/etc/skm_conf";
constexpr const char *kReg = "/tmp/vitald_registry";

struct alert {
    int32_t status;
    int comp_id;
    int32_t code;
    std::string text;
};

class HdUnit : public ::testing::Test {
protected:
    void SetUp() override {
        hd_peer::fake_clock_install(1000000);
        kvx_test::board_mkdir("/tmp");
        kvx_test::board_mkdir("/proc/kvx");
        kvx_test::board_mkdir("/var/run");
    }
    void TearDown() override { kvx_clock_install(nullptr); }

    void start(const std::string &conf = hd_peer::conf("yes", "1440", "60", "480")) {
        kvx_test::board_write(kConf, conf);
        hd_read_config(*d);
        ASSERT_EQ(0, hd_init(*d));
    }
    void write_conf(const std::string &conf) { kvx_test::board_write(kConf, conf); }
    // Moves the wall clock and the tick by secs, in steps the tick accepts.
    void advance(uint32_t secs) {
        while (secs > 0) {
            const uint32_t step = std::min(secs, 29u);
            hd_peer::fake_wall += step;
            hd_tick_update(*d);
            secs -= step;
        }
    }
    void deliver(const bytes &b) { hd_dispatch_msg(*d, b.data(), b.size()); }
    // A reply to the outstanding request of comp (or an unsolicited one with seq 0).
    void result(int comp, int32_t status, const char *text, uint32_t cfg = 5) {
        deliver(hd_peer::reply(comp, d->comp[comp].seq, d->own_pid, status, text, cfg));
    }
    uint32_t state(int comp) {
        std::lock_guard<std::mutex> g(d->comp[comp].rec.lock);
        return d->comp[comp].rec.state;
    }
    bool busy(int comp) {
        std::lock_guard<std::mutex> g(d->comp[comp].lock);
        return d->comp[comp].busy;
    }
    std::optional<std::string> reg(const std::string &key) {
        return hd_peer::tuple_value(kReg, key);
    }
    std::string reason(const std::string &prefix) {
        auto v = reg(prefix + "_failure_reason");
        if (!v) return "<none>";
        unsigned char buf[600];
        size_t n = 0;
        EXPECT_EQ(0, base64_decode(buf, sizeof buf, &n, v->c_str()));
        EXPECT_GT(n, 0u);
        EXPECT_EQ(0, buf[n - 1]) << "the reason is stored with its zero byte";
        return std::string(reinterpret_cast<char *>(buf), n - 1);
    }
    // Alerts waiting on key 26 (requests to skmd on that key are skipped).
    std::vector<alert> alerts() {
        std::vector<alert> out;
        while (auto m = hd_peer::recv(26, 0ms)) {
            if (get32(*m, 28) != 2) continue;
            EXPECT_EQ(564u, m->size());
            out.push_back({static_cast<int32_t>(get32(*m, 32)), (*m)[556],
                           static_cast<int32_t>(get32(*m, 560)), hd_peer::text_at(*m, 40, 512)});
        }
        return out;
    }
    int requests(int key) {
        int n = 0;
        while (hd_peer::recv(key, 0ms)) ++n;
        return n;
    }
    uint32_t stat(int index) {
        std::lock_guard<std::mutex> g(d->qlock);
        return d->stats.c[index].value;
    }

    std::unique_ptr<hd_daemon> d = std::make_unique<hd_daemon>();
};

TEST_F(HdUnit, RecordsGoldenBytes) {
    start();
    hd_pass_checks(*d);  // first pass: every enabled component is polled

    auto cd = hd_peer::recv(24, 1s);
    ASSERT_TRUE(cd);
    ASSERT_EQ(164u, cd->size());
    bytes want = hd_peer::message(164, 8, getpid(), 28);
    hd_peer::put32(want, 24, 1);  // kind 0, task id = sequence number 1
    hd_peer::put32(want, 28, 7);
    EXPECT_EQ(want, *cd);

    auto ne = hd_peer::recv(25, 1s);
    ASSERT_TRUE(ne);
    want = hd_peer::message(175, 11, getpid(), 28);
    hd_peer::put32(want, 20, 1);
    hd_peer::put32(want, 24, 1);
    hd_peer::put32(want, 28, 4);
    EXPECT_EQ(want, *ne);

    auto skm = hd_peer::recv(26, 1s);
    ASSERT_TRUE(skm);
    want = hd_peer::message(559, 9, getpid(), 28);
    hd_peer::put32(want, 20, 1);
    hd_peer::put32(want, 24, 1);
    hd_peer::put32(want, 28, 1);
    EXPECT_EQ(want, *skm);

    // The reply to a command: 288 bytes, the requester's pid, sender key 0.
    deliver(hd_peer::command(1, 0xAAAA, 4242, 29));
    auto r = hd_peer::recv(29, 1s);
    ASSERT_TRUE(r);
    want = hd_peer::message(288, 10, 4242, 0);
    hd_peer::put32(want, 20, 0xAAAA);
    std::memcpy(&want[28], "Success", 7);
    EXPECT_EQ(want, *r);

    // The all-clear carries the good reply: text @40, component id @556, code @560.
    result(0, 0, "Success");
    auto m = hd_peer::recv(26, 1s);
    ASSERT_TRUE(m);
    want = hd_peer::message(564, 9, getpid(), 0);
    hd_peer::put32(want, 24, 1);
    hd_peer::put32(want, 28, 2);
    hd_peer::put32(want, 32, 1);
    std::memcpy(&want[40], "Success", 7);
    want[556] = 2;
    EXPECT_EQ(want, *m);

    // Statistics: 360 bytes, 45 counters of value and overflow flag.
    hd_stats_update(*d);
    auto st = board_read("/proc/kvx/rs_vitald");
    ASSERT_TRUE(st);
    ASSERT_EQ(360u, st->size());
    const bytes sb(st->begin(), st->end());
    EXPECT_EQ(1u, get32(sb, 0));                        // vitald_restarts
    EXPECT_EQ(1u, get32(sb, 8 * (9 + 0)));              // curr_state[CD]: ok
    EXPECT_EQ(1u, get32(sb, 8 * (17 + 0)));             // transitions[CD]
    EXPECT_EQ(1u, get32(sb, 8 * (25 + 2)));             // num_polls[SKM]

    // State file: 284 bytes, the tick, its wall time, three 92-byte records.
    ASSERT_EQ(0, hd_save_state(*d));
    auto sf = board_read("/tmp/vitald_state_file");
    ASSERT_TRUE(sf);
    ASSERT_EQ(284u, sf->size());
    const bytes fb(sf->begin(), sf->end());
    EXPECT_EQ(static_cast<uint32_t>(hd_peer::fake_wall.load()), get32(fb, 4));
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(i, get32(fb, 8 + 92 * i)) << "component word";
        EXPECT_EQ(1u, get32(fb, 8 + 92 * i + 12)) << "enabled";
        EXPECT_EQ(86400u, get32(fb, 8 + 92 * i + 16)) << "poll period";
        EXPECT_EQ(3600u, get32(fb, 8 + 92 * i + 20)) << "fast poll period";
        EXPECT_EQ(28800u, get32(fb, 8 + 92 * i + 32)) << "warn time";
    }
    EXPECT_EQ(1u, get32(fb, 8 + 64)) << "HTTP state ok";
    struct stat s {};
    ASSERT_EQ(0, ::stat(kvx_test::board("/tmp/vitald_state_file").c_str(), &s));
    EXPECT_EQ(0600u, s.st_mode & 0777);
}

// The transitions of one component, row by row, with the registry keys and alerts each leaves.
TEST_F(HdUnit, TransitionTableWithRegistryAndAlerts) {
    start();
    hd_pass_checks(*d);
    requests(24);
    alerts();
    enum class al { none, good, failed };
    struct row {
        const char *what;
        uint32_t advance;
        int32_t status;         // 0 good
        const char *text;
        uint32_t state;
        al alert;
        bool failed_since_now;  // p_failed_since is set to this result's time
    } rows[] = {
        {"unknown -> ok", 0, 0, "Success", HD_STATE_OK, al::good, false},
        {"ok -> ok", 100, 0, "Success", HD_STATE_OK, al::none, false},
        {"ok -> failed", 100, 2, "Cannot connect to host", HD_STATE_FAILED, al::none, true},
        {"failed -> failed, warn running", 3600, 12, "HTTP error returned by host",
         HD_STATE_FAILED, al::none, false},
        {"failed -> alert, warn expired", 28800, 2, "Cannot connect to host", HD_STATE_ALERT,
         al::failed, false},
        {"alert -> alert", 3600, 3, "Cannot resolve hostname", HD_STATE_ALERT, al::none, false},
        {"alert -> ok", 100, 0, "Success", HD_STATE_OK, al::good, false},
        {"ok -> failed again", 100, 6, "Nothing was returned from host", HD_STATE_FAILED,
         al::none, true},
        {"failed -> ok", 100, 0, "Success", HD_STATE_OK, al::none, false},
    };
    std::string failed_since;
    int changes = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        advance(r.advance);
        const uint32_t before = state(0);
        kvx_test::syslog_clear();
        result(0, r.status, r.text);
        // Every change of state is logged, however many came before; no change, no line.
        const auto changed = kvx_test::syslog_grep("COMPONENT STATE CHANGED");
        if (r.state == before) {
            EXPECT_TRUE(changed.empty());
        } else {
            ++changes;
            ASSERT_EQ(1u, changed.size());
            EXPECT_EQ("**** COMPONENT STATE CHANGED  comp = 0, oldstate = " + std::to_string(before) +
                          ", newstate = " + std::to_string(r.state) + " *****\n",
                      changed[0].text);
        }
        const std::string now = std::to_string(hd_peer::fake_wall.load());
        EXPECT_EQ(r.state, state(0));
        EXPECT_EQ(hd_state_text(r.state), reg("_http_status").value_or("<none>"));
        EXPECT_EQ(now, reg("_http_last_poll_time").value_or("<none>"));
        if (r.status == 0) {
            EXPECT_EQ(now, reg("_http_last_successful_poll_time").value_or("<none>"));
            EXPECT_FALSE(reg("_http_failed_since"));
            EXPECT_EQ("<none>", reason("_http"));
        } else {
            if (r.failed_since_now) failed_since = now;
            EXPECT_EQ(failed_since, reg("_http_failed_since").value_or("<none>"));
            EXPECT_EQ(r.text, reason("_http"));
        }
        const auto got = alerts();
        if (r.alert == al::none) {
            EXPECT_TRUE(got.empty());
        } else {
            ASSERT_EQ(1u, got.size());
            EXPECT_EQ(r.alert == al::good ? 1 : 2, got[0].status);
            EXPECT_EQ(2, got[0].comp_id);
            EXPECT_EQ(r.status, got[0].code);
            EXPECT_EQ(r.text, got[0].text);
        }
    }
    EXPECT_EQ(6, changes);
    // The registry keys of the other components are their own.
    EXPECT_FALSE(reg("_telnet_status"));
    EXPECT_EQ(1u, stat(HD_ST_ALERTS + 0));
    EXPECT_EQ(1u, stat(HD_ST_ALERT_TRIES + 0));
}

// Failed replies every hour: alert at the first failed result after 28800 s, once. A time-out
// that causes the alert carries the busy text and the HTTP time-out code, never "Success".
TEST_F(HdUnit, FailedAlertsOnceAfterWarnTimeWithTheFailuresText) {
    for (bool by_timeout : {false, true}) {
        SCOPED_TRACE(by_timeout ? "alert by time-out" : "alert by reply");
        d = std::make_unique<hd_daemon>();
        ::unlink(kvx_test::board("/tmp/vitald_state_file").c_str());
        start();
        hd_pass_checks(*d);
        result(0, 0, "Success");  // unknown -> ok
        alerts();
        result(0, 2, "Cannot connect to host");  // ok -> failed, warn timer starts
        for (int hour = 1; hour <= 8; ++hour) {
            advance(3600);
            if (hour < 8 || !by_timeout) {
                result(0, 2, "Cannot connect to host");
            } else {
                // One more second than the warn time, then a request that is never answered.
                advance(1);
                hd_pass_checks(*d);  // the poll timer (fast period) expired: a poll goes out
                ASSERT_TRUE(busy(0));
                advance(11);
                hd_pass_checks(*d);  // the 10-s request timer expired
                break;               // its alert is looked at below
            }
            const auto got = alerts();
            if (hour < 8) {
                EXPECT_EQ(HD_STATE_FAILED, state(0)) << "hour " << hour;
                EXPECT_TRUE(got.empty()) << "hour " << hour;
            } else if (!by_timeout) {
                // 8 h exactly is not yet after the warn time.
                EXPECT_EQ(HD_STATE_FAILED, state(0));
                EXPECT_TRUE(got.empty());
            }
        }
        if (!by_timeout) {
            advance(1);
            result(0, 2, "Cannot connect to host");
        }
        EXPECT_EQ(HD_STATE_ALERT, state(0));
        auto got = alerts();
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(2, got[0].status);
        if (by_timeout) {
            EXPECT_EQ("HTTP health check interface busy", got[0].text);
            EXPECT_EQ(10, got[0].code);
            EXPECT_EQ("HTTP health check interface busy", reason("_http"));
        } else {
            EXPECT_EQ("Cannot connect to host", got[0].text);
            EXPECT_EQ(2, got[0].code);
        }
        advance(3600);
        result(0, 2, "Cannot connect to host");
        EXPECT_TRUE(alerts().empty()) << "the alert is sent once";
        requests(24);
    }
}

TEST_F(HdUnit, UnknownToOkSendsAllClearButRecoveryWithinWarnTimeSendsNothing) {
    start();
    hd_pass_checks(*d);
    result(1, 0, "Success");
    auto got = alerts();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(1, got[0].status);
    EXPECT_EQ(1, got[0].comp_id);  // telnet
    result(1, -10, "Connect - cannot connect to host");
    advance(28000);
    result(1, -10, "Connect - cannot connect to host");
    advance(100);
    result(1, 0, "Success");
    EXPECT_EQ(HD_STATE_OK, state(1));
    EXPECT_TRUE(alerts().empty());
}

TEST_F(HdUnit, PolicyNoAndUpdateConfigMakeEveryComponentUnknownAndStopPolling) {
    start();
    hd_pass_checks(*d);
    for (int c = 0; c < 3; ++c) result(c, c == 1 ? -10 : 0, c == 1 ? "Connect - x" : "Success");
    ASSERT_EQ(HD_STATE_FAILED, state(1));
    ASSERT_TRUE(reg("_telnet_failed_since"));
    requests(24);
    requests(25);
    requests(26);

    write_conf(hd_peer::conf("no", "1440", "60", "480"));
    deliver(hd_peer::command(HD_CMD_UPDATE_CONFIG, 0, 99, 29));
    EXPECT_FALSE(hd_peer::recv(29, 0ms)) << "update-config has no reply";
    advance(10);
    hd_pass_checks(*d);
    for (const char *p : {"_http", "_telnet", "_skm"}) {
        SCOPED_TRACE(p);
        const std::string prefix(p);
        EXPECT_EQ("unknown", reg(prefix + "_status").value_or("<none>"));
        EXPECT_FALSE(reg(prefix + "_last_poll_time"));
        EXPECT_FALSE(reg(prefix + "_last_successful_poll_time"));
        EXPECT_FALSE(reg(prefix + "_failed_since"));
    }
    for (int c = 0; c < 3; ++c) EXPECT_EQ(HD_STATE_UNKNOWN, state(c));
    for (int i = 0; i < 5; ++i) {
        advance(4000);
        hd_pass_checks(*d);
    }
    EXPECT_EQ(0, requests(24) + requests(25) + requests(26)) << "no polls while disabled";
    EXPECT_TRUE(alerts().empty());
}

TEST_F(HdUnit, PeriodChangeForcesPollsAndAPeriodThatIsNoNumberPollsEveryPass) {
    start();
    hd_pass_checks(*d);
    for (int c = 0; c < 3; ++c) result(c, 0, "Success");
    requests(24);
    requests(25);
    requests(26);
    advance(10);
    hd_pass_checks(*d);
    EXPECT_EQ(0, requests(24)) << "ok and not yet due";

    write_conf(hd_peer::conf("yes", "1441", "60", "480"));
    hd_read_config(*d);  // as the update-config command does
    advance(10);
    hd_pass_checks(*d);
    EXPECT_EQ(1, requests(24));
    EXPECT_EQ(1, requests(25));
    EXPECT_EQ(1, requests(26));

    write_conf(hd_peer::conf("yes", "abc", "60", "480"));
    deliver(hd_peer::command(HD_CMD_UPDATE_CONFIG, 0, 99, 29));
    for (int pass = 0; pass < 3; ++pass) {
        result(0, 0, "Success");  // answered: the next pass polls again
        advance(10);
        hd_pass_checks(*d);
        EXPECT_EQ(1, requests(24)) << "pass " << pass;
    }
}

TEST_F(HdUnit, TickIgnoresWallClockJumpsAndKeepsCounting) {
    start();
    const uint32_t t0 = hd_tick_now(*d);
    hd_timer t;
    hd_timer_start(*d, t, 60);
    hd_peer::fake_wall += 3600;
    hd_tick_update(*d);
    EXPECT_EQ(t0, hd_tick_now(*d));
    EXPECT_FALSE(hd_timer_expired(*d, t));
    hd_peer::fake_wall -= 7200;  // and back
    hd_tick_update(*d);
    EXPECT_EQ(t0, hd_tick_now(*d));
    advance(60);
    EXPECT_EQ(t0 + 60, hd_tick_now(*d));
    EXPECT_FALSE(hd_timer_expired(*d, t)) << "expired only after more than its length";
    advance(1);
    EXPECT_TRUE(hd_timer_expired(*d, t));
    // A whole pass: ten seconds of ticks through the clock seam.
    const uint32_t before = hd_tick_now(*d);
    hd_poll_pass(*d);
    EXPECT_EQ(before + 10, hd_tick_now(*d));
}

TEST_F(HdUnit, RestartWhileFailedStaysFailed) {
    start();
    hd_pass_checks(*d);
    result(2, -3, "engine error");
    ASSERT_EQ(HD_STATE_FAILED, state(2));
    advance(100);
    ASSERT_EQ(0, hd_save_state(*d));
    requests(26);
    const uint32_t tick = hd_tick_now(*d);

    d = std::make_unique<hd_daemon>();
    advance(5);
    start();
    EXPECT_EQ(HD_STATE_FAILED, state(2));
    EXPECT_EQ(static_cast<uint32_t>(HD_STATE_FAILED), stat(HD_ST_CURR_STATE + 2));
    EXPECT_EQ(2u, stat(HD_ST_RESTARTS)) << "a start is counted";
    EXPECT_GE(hd_tick_now(*d), tick) << "the tick runs on across restarts";
    hd_pass_checks(*d);
    auto req = hd_peer::recv(26, 1s);
    ASSERT_TRUE(req) << "every component is polled at the first pass after a start";
    result(2, -3, "engine error");
    EXPECT_EQ(HD_STATE_FAILED, state(2));
    EXPECT_TRUE(alerts().empty());
}

TEST_F(HdUnit, StateFileLoadRefusesForeignRecordsAndLinks) {
    // Missing: unknown, tick 0.
    EXPECT_EQ(0, hd_load_state(*d));
    EXPECT_EQ(0u, d->tick);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(HD_STATE_UNKNOWN, state(c));

    // A record with state 7, one with component 5, one good.
    bytes f(284, 0);
    hd_peer::put32(f, 0, 777);
    for (uint32_t i = 0; i < 3; ++i) {
        hd_peer::put32(f, 8 + 92 * i, i);
        hd_peer::put32(f, 8 + 92 * i + 64, 2);
        hd_peer::put32(f, 8 + 92 * i + 44, 500);  // warn timer start
    }
    hd_peer::put32(f, 8 + 64, 7);
    hd_peer::put32(f, 8 + 92, 5);
    kvx_test::board_write("/tmp/vitald_state_file", std::string(f.begin(), f.end()), 0600);
    EXPECT_EQ(0, hd_load_state(*d));
    EXPECT_EQ(777u, d->tick);
    EXPECT_EQ(HD_STATE_UNKNOWN, state(0));
    EXPECT_EQ(0u, d->comp[0].rec.warn_timer.start);
    EXPECT_EQ(HD_STATE_UNKNOWN, state(1));
    EXPECT_EQ(0u, d->comp[1].rec.warn_timer.start);
    EXPECT_EQ(HD_STATE_FAILED, state(2));
    EXPECT_EQ(500u, d->comp[2].rec.warn_timer.start);

    // A link planted in the file's place: neither read through nor written through.
    kvx_test::board_write("/tmp/target", "keep me");
    ::unlink(kvx_test::board("/tmp/vitald_state_file").c_str());
    ASSERT_EQ(0, symlink(kvx_test::board("/tmp/target").c_str(),
                         kvx_test::board("/tmp/vitald_state_file").c_str()));
    EXPECT_NE(0, hd_save_state(*d));
    EXPECT_EQ("keep me", board_read("/tmp/target").value_or(""));
}

// Only a regular file of vitald's own with one link is trusted: anything else planted in its
// place in /tmp is neither read (the components start unknown) nor written through, and a pipe
// never blocks the start.
TEST_F(HdUnit, StateFileOfAnyOtherKindIsNeitherReadNorWritten) {
    const std::string path = kvx_test::board("/tmp/vitald_state_file");
    bytes good(284, 0);
    hd_peer::put32(good, 0, 4242);
    for (uint32_t i = 0; i < 3; ++i) {
        hd_peer::put32(good, 8 + 92 * i, i);
        hd_peer::put32(good, 8 + 92 * i + 64, HD_STATE_FAILED);
    }
    const std::string content(good.begin(), good.end());
    struct {
        const char *name;
        std::function<void()> plant;
        bool trusted;
    } cases[] = {
        {"regular file of ours", [&] { kvx_test::board_write("/tmp/vitald_state_file", content, 0600); },
         true},
        {"second hard link",
         [&] {
             kvx_test::board_write("/tmp/other", content, 0600);
             ASSERT_EQ(0, link(kvx_test::board("/tmp/other").c_str(), path.c_str()));
         },
         false},
        {"symbolic link",
         [&] {
             kvx_test::board_write("/tmp/other", content, 0600);
             ASSERT_EQ(0, symlink(kvx_test::board("/tmp/other").c_str(), path.c_str()));
         },
         false},
        {"named pipe", [&] { ASSERT_EQ(0, mkfifo(path.c_str(), 0600)); }, false},
        {"directory", [&] { ASSERT_EQ(0, mkdir(path.c_str(), 0700)); }, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(kvx_test::board("/tmp/other").c_str());
        ::unlink(path.c_str());
        ::rmdir(path.c_str());
        d = std::make_unique<hd_daemon>();
        c.plant();
        EXPECT_EQ(c.trusted ? 0 : -1, hd_load_state(*d));
        EXPECT_EQ(c.trusted ? 4242u : 0u, d->tick);
        EXPECT_EQ(c.trusted ? HD_STATE_FAILED : HD_STATE_UNKNOWN, state(1));
        EXPECT_EQ(c.trusted ? 0 : -1, hd_save_state(*d));
        if (!c.trusted) {
            struct stat st {};
            ASSERT_EQ(0, lstat(path.c_str(), &st));
            if (kvx_test::board_exists("/tmp/other")) {
                EXPECT_EQ(content, board_read("/tmp/other").value_or("")) << "not written through";
            }
        }
    }
    ::unlink(kvx_test::board("/tmp/other").c_str());
    ::rmdir(path.c_str());
    EXPECT_EQ(0, hd_save_state(*d)) << "a missing file is created";
    struct stat st {};
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_FALSE(kvx_test::syslog_grep("Cannot open state file").empty());
}

// Lines a sender can cause with each message are written as they stand for the first few
// messages of a minute only; a configuration id mismatch is limited on its own.
TEST_F(HdUnit, PerMessageLinesAreLimitedAndWrittenAsTheyStand) {
    start();
    for (int i = 0; i < 100; ++i) deliver(hd_peer::command(5, 1, 77, 29));
    while (hd_peer::recv(29, 0ms)) {
    }
    const auto lines = kvx_test::syslog_grep("unrecognized command received (5).");
    ASSERT_EQ(KVX_LOG_WINDOW_LINES, lines.size());
    for (const auto &l : lines) EXPECT_EQ("unrecognized command received (5).\n", l.text);
}

// Eleven HTTP checks: ten queued, the eleventh refused at once; diagfetchd sees one request;
// unanswered, the component fails at the 10-s request timer and the commands get status 4 at
// their 20-s limit, both at a pass.
TEST_F(HdUnit, CheckCommandsQueueAndTimeOut) {
    start(hd_peer::conf("no", "1440", "60", "480"));  // no polls of its own
    for (uint32_t i = 0; i < 11; ++i) deliver(hd_peer::command(HD_CMD_HTTP_CHECK, i, 77, 29));
    auto full = hd_peer::recv(29, 1s);
    ASSERT_TRUE(full);
    EXPECT_EQ(10u, get32(*full, 20));
    EXPECT_EQ(5u, get32(*full, 24));
    EXPECT_EQ("Health check interface queue full", hd_peer::text_at(*full, 28, 257));
    EXPECT_FALSE(hd_peer::recv(29, 0ms));
    EXPECT_EQ(1, requests(24));
    EXPECT_EQ(10u, stat(HD_ST_QUEUE_HWM));
    EXPECT_EQ(11u, stat(HD_ST_QUEUE_RECEIVED));
    EXPECT_EQ(1u, stat(HD_ST_QUEUE_REJECTED));

    // PING is answered at once while all of that waits.
    deliver(hd_peer::command(HD_CMD_PING, 9, 77, 27));
    auto ping = hd_peer::recv(27, 1s);
    ASSERT_TRUE(ping);
    EXPECT_EQ(0u, get32(*ping, 24));

    // Checking is enabled for the rest, so that the time-out changes the state.
    write_conf(hd_peer::conf("yes", "1440", "60", "480"));
    hd_read_config(*d);
    advance(11);
    hd_pass_checks(*d);
    EXPECT_EQ(HD_STATE_FAILED, state(0));
    EXPECT_EQ("HTTP health check interface busy", reason("_http"));
    EXPECT_FALSE(hd_peer::recv(29, 0ms)) << "the commands' own limit is 20 s";
    advance(10);
    hd_pass_checks(*d);
    for (uint32_t i = 0; i < 10; ++i) {
        auto r = hd_peer::recv(29, 1s);
        ASSERT_TRUE(r);
        EXPECT_EQ(i, get32(*r, 20));
        EXPECT_EQ(4u, get32(*r, 24));
        EXPECT_EQ("HTTP health check interface busy", hd_peer::text_at(*r, 28, 257));
    }
    EXPECT_EQ(10u, stat(HD_ST_QUEUE_TIMEOUT));
}

// Each check command waits for its own limit: 20 s HTTP, 70 s telnet and remote server.
TEST_F(HdUnit, CheckCommandLimitsPerComponent) {
    start(hd_peer::conf("no", "1440", "60", "480"));
    const struct {
        uint32_t cmd;
        uint32_t limit;
        const char *text;
    } cases[] = {{HD_CMD_HTTP_CHECK, 20, "HTTP health check interface busy"},
                 {HD_CMD_TELNET_CHECK, 70, "Telnet health check interface busy"},
                 {HD_CMD_BRC_CHECK, 70, "BRC health check interface busy"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        deliver(hd_peer::command(c.cmd, c.cmd, 77, 29));
        advance(c.limit);
        hd_pass_checks(*d);
        EXPECT_FALSE(hd_peer::recv(29, 0ms)) << "not before the limit has passed";
        advance(1);
        hd_pass_checks(*d);
        auto r = hd_peer::recv(29, 1s);
        ASSERT_TRUE(r);
        EXPECT_EQ(c.cmd, get32(*r, 20));
        EXPECT_EQ(4u, get32(*r, 24));
        EXPECT_EQ(c.text, hd_peer::text_at(*r, 28, 257));
    }
}

TEST_F(HdUnit, ReplyChecksConfigIdSequenceAndPid) {
    start();
    hd_pass_checks(*d);
    ASSERT_TRUE(busy(0));
    deliver(hd_peer::command(HD_CMD_HTTP_CHECK, 1, 77, 29));

    // Another config id: dropped, logged, nothing changes.
    result(0, 0, "Success", 6);
    EXPECT_TRUE(kvx_test::wait_syslog(
        "CD health check configuration id mismatch. Expected 5, received 6.", 1s));
    EXPECT_EQ(HD_STATE_UNKNOWN, state(0));
    EXPECT_TRUE(busy(0));
    EXPECT_FALSE(hd_peer::recv(29, 0ms));

    // Wrong seq, wrong pid: the state changes, the request stays out; the command is answered.
    deliver(hd_peer::cd_reply(d->comp[0].seq + 1, d->own_pid, 0, "Success", 5));
    EXPECT_EQ(HD_STATE_OK, state(0));
    EXPECT_TRUE(busy(0));
    auto r = hd_peer::recv(29, 1s);
    ASSERT_TRUE(r);
    EXPECT_EQ(0u, get32(*r, 24));
    deliver(hd_peer::cd_reply(d->comp[0].seq, d->own_pid + 1, 0, "Success", 5));
    EXPECT_TRUE(busy(0));
    EXPECT_TRUE(kvx_test::wait_syslog("older invocation of vitald", 1s));
    // Not a health check: dropped.
    deliver(hd_peer::cd_reply(d->comp[0].seq, d->own_pid, 2, "x", 5, 1, 3));
    EXPECT_EQ(HD_STATE_OK, state(0));
    // The matching reply ends the request.
    result(0, 0, "Success");
    EXPECT_FALSE(busy(0));

    // hostexecd's unsolicited failure report (pid 0, seq 0): telnet fails, the request stays.
    ASSERT_TRUE(busy(1));
    deliver(hd_peer::ne_reply(0, 0, -10, "Connect - cannot connect to host", 5));
    EXPECT_EQ(HD_STATE_FAILED, state(1));
    EXPECT_TRUE(busy(1));
    EXPECT_EQ("Connect - cannot connect to host", reason("_telnet"));
}

// A message shorter than the words read from it, a foreign priority, an unknown type: dropped
// with a log line, nothing answered, nothing changed.
TEST_F(HdUnit, ShortAndForeignMessagesAreDropped) {
    start();
    hd_pass_checks(*d);
    bytes cd = hd_peer::cd_reply(d->comp[0].seq, d->own_pid, 0, "Success", 5);
    cd.resize(167);
    hd_peer::put32(cd, 16, 163);
    bytes cmd = hd_peer::command(HD_CMD_PING, 1, 77, 29);
    bytes short_cmd(cmd.begin(), cmd.begin() + 26);
    bytes prio = cmd;
    hd_peer::put32(prio, 0, 2);
    bytes other = hd_peer::message(40, 3, 77, 29);
    for (const bytes *b : {&cd, &short_cmd, &prio, &other}) deliver(*b);
    deliver(bytes(3, 1));
    EXPECT_EQ(HD_STATE_UNKNOWN, state(0));
    EXPECT_FALSE(hd_peer::recv(29, 0ms));
    EXPECT_EQ(5u, d->dropped.load());
    EXPECT_EQ(1u, kvx_test::syslog_grep("reply shorter than its words").size());
    EXPECT_EQ(1u, kvx_test::syslog_grep("command shorter than its words").size());

    // Command 5 is not supported; NOP has no reply.
    deliver(hd_peer::command(5, 3, 77, 29));
    auto r = hd_peer::recv(29, 1s);
    ASSERT_TRUE(r);
    EXPECT_EQ(1u, get32(*r, 24));
    EXPECT_EQ("Command not supported.", hd_peer::text_at(*r, 28, 257));
    deliver(hd_peer::command(HD_CMD_NOP, 3, 77, 29));
    EXPECT_FALSE(hd_peer::recv(29, 0ms));
}

TEST_F(HdUnit, PeriodsAndReasonsStayInBounds) {
    struct {
        long long minutes;
        uint32_t secs;
    } cases[] = {{0, 0}, {-5, 0}, {1, 60}, {1440, 86400},
                 {71582788, 4294967280u}, {71582789, 4294967295u}, {9999999999LL, 4294967295u}};
    for (const auto &c : cases) EXPECT_EQ(c.secs, hd_minutes_to_secs(c.minutes)) << c.minutes;

    // A reason over 509 characters is stored cut, never left stale.
    kvx_test::board_mkdir("/tmp");
    hd_set_failure_reason(0, "old");
    const std::string long_text(600, 'r');
    hd_set_failure_reason(0, long_text.c_str());
    EXPECT_EQ(std::string(509, 'r'), reason("_http"));
    hd_set_failure_reason(0, nullptr);
    EXPECT_FALSE(reg("_http_failure_reason"));
}

}  // namespace

// The fuzz target's entry point over its seed corpus, in every build.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
TEST(HdMsgFuzz, SeedCorpusKeepsThePromises) {
    const auto files = kvx_test::read_corpus(KVX_SOURCE_DIR "/vitald/fuzz/corpus");
    for (const auto &f : files) {
        SCOPED_TRACE(f.path);
        EXPECT_EQ(0, LLVMFuzzerTestOneInput(f.bytes.data(), f.bytes.size()));
    }
    EXPECT_GE(files.size(), 10u);
}
