// skmd as a program: it detaches, registers with the simulated remote-support server over HTTPS
// (directly or through tinyproxy with a login), posts its data items, follows the server's ping
// rate and entitlement, and tells a reader on vitald's queue (key 28) about its status.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/kvx_log.h"
#include "common/kvx_queue.h"
#include "common/tupleslib.h"
#include "skmd/drm/tests/drm_sim_support.h"
#include "skmd/drm/ae_drm.h"
#include "skmd/skmd_cmd.h"
#include "skmd/skmd_log.h"
#include "skmd_test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace skmd_test;

size_t count(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// One alert as vitald's reader gets it.
struct alert {
    size_t length = 0;  // bytes after the priority word
    skmd_cmd cmd{};
};

std::optional<alert> next_alert(std::chrono::milliseconds timeout) {
    auto m = kvx_test::raw_recv(KVX_QKEY_VITALD, timeout);
    if (!m) return std::nullopt;
    alert a;
    a.length = m->body.size();
    std::memcpy(reinterpret_cast<char *>(&a.cmd) + 4, m->body.data(), std::min(m->body.size(), sizeof a.cmd - 4));
    return a;
}

// The board of one skmd run.
class SkmdProgram : public ::testing::Test {
protected:
    void SetUp() override {
        install_tools();
        write_tarmo();
        kvx_test::board_mkdir("/var/run");
        kvx_test::board_mkdir("/etc");
        set_ca("ca.pem");
    }
    void TearDown() override {
        if (pid > 0) kill(pid, SIGKILL);
    }
    void set_ca(const std::string &name) { kvx_test::board_write("/etc/skm_cert.txt", read_host(drm_sim::cert(name))); }
    void conf(const std::string &extra = "", const std::string &policy = "yes") {
        write_conf(extra + "skm_cfg_key_cfg_id 42\nskm_cfg_key_policy_enable " + policy +
                   "\nskm_cfg_key_brc_url " + server.url("/eMessage", "localhost") + "\n");
    }
    void start() {
        kvx_test::process p = kvx_test::spawn({kvx_test::bin("skmd")}, {}, kvx_test::scratch_dir() + "/skmd.out",
                                              kvx_test::scratch_dir() + "/skmd.out");
        ASSERT_GT(p.pid, 0);
        pid = kvx_test::wait_pid_file("/var/run/skmd.pid", 20000ms);
        ASSERT_GT(pid, 0);
    }
    std::string bodies() const {
        std::string out;
        for (const auto &r : server.records()) out += r.body + "\n";
        return out;
    }
    skmd_stats record() const {
        skmd_stats r{};
        const std::string bytes = kvx_test::board_read("/proc/kvx/skmd").value_or("");
        std::memcpy(&r, bytes.data(), std::min(bytes.size(), sizeof r));
        return r;
    }
    std::string job_stat(const char *key) const {
        char buf[256];
        return get_tuple_prop(key, buf, sizeof buf, kvx_test::board("/tmp/skmd/skmd_job_stats").c_str()) == 0 ? buf : "";
    }

    drm_sim::server server{"server"};
    pid_t pid = -1;
};

constexpr const char *kSetTag =
    R"("<DynamicData.SetTag cmdId=\"%s\" userId=\"ops\"><DataItem name=\"DUXEntitlement\" type=\"STRING\">%s</DataItem></DynamicData.SetTag>")";

std::string set_tag(const char *cmd_id, const char *value) {
    char buf[512];
    std::snprintf(buf, sizeof buf, kSetTag, cmd_id, value);
    return buf;
}

TEST_F(SkmdProgram, RegistersPostsItemsAndFollowsTheServer) {
    conf();
    kvx_test::board_mkdir("/proc/kvx");
    kvx_test::board_write("/proc/kvx/skmd", std::string(544, '\0'));
    server.plan(R"({"commands": [)" + set_tag("1", "Entitled") +
                R"(, "<EEnterpriseProxy.Pu cmdId=\"2\"><Ra>10000</Ra></EEnterpriseProxy.Pu>"]})");
    start();

    // The first alert: the engine's first success.
    std::optional<alert> first = next_alert(30000ms);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(556u, first->length);
    EXPECT_EQ(KVX_MSG_TYPE_SKM, static_cast<uint32_t>(first->cmd.hdr.type));
    EXPECT_EQ(SKM_KIND_RESPONSE, static_cast<uint32_t>(first->cmd.kind));
    EXPECT_EQ(SKM_CMD_HEALTH_CHECK, static_cast<uint32_t>(first->cmd.command));
    EXPECT_EQ(0, static_cast<int32_t>(first->cmd.hdr.pid));
    EXPECT_EQ(26u, static_cast<uint32_t>(first->cmd.hdr.sender_key));
    EXPECT_EQ(0, static_cast<int32_t>(first->cmd.status));
    EXPECT_EQ(42u, static_cast<uint32_t>(first->cmd.data));

    // Pings every 10 seconds from the new rate on.
    std::vector<std::chrono::steady_clock::time_point> pings;
    size_t seen = 0;
    ASSERT_TRUE(kvx_test::eventually([&] {
        const size_t n = count(bodies(), "<Pi t=");
        if (n > seen) {
            for (; seen < n; ++seen) pings.push_back(std::chrono::steady_clock::now());
        }
        return pings.size() >= 2;
    }, 40000ms)) << bodies();
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(pings[1] - pings[0]).count();
    EXPECT_GE(gap, 8500);
    EXPECT_LE(gap, 13000);

    const std::string b = bodies();
    EXPECT_EQ(1u, count(b, "<Re r=\"300000\"")) << b;
    EXPECT_GE(count(b, "<De mn=\"SKM_MODEL_KVX_V1\" sn=\"SYS-77-A\""), 1u);
    for (const char *item : {"ProxyConfigured", "RemoteSupportEnabled", "SecuritySetting", "TarmoHostname", "TarmoModel",
                             "TarmoSysId", "TarmoSerialNumber", "TarmoTELOEnabled", "TarmoStatus", "QVSoftwareRevision",
                             "QVSerialNumber", "QVPartNumber", "QVHardwareRevision"}) {
        EXPECT_EQ(1u, count(b, std::string("n=\"") + item + "\"")) << item;
    }
    EXPECT_EQ(1u, count(b, "n=\"DUXEntitlement\" y=\"s\" q=\"g\">Uninitialized<"));
    EXPECT_EQ(1u, count(b, "n=\"DUXEntitlement\" y=\"s\" q=\"g\">Entitled<")) << "posted back";
    EXPECT_EQ(1u, count(b, "<SOAPStatus cmdId=\"1\" sc=\"0\""));
    EXPECT_EQ(1u, count(b, "n=\"QVPartNumber\" y=\"s\" q=\"g\">PN-3100-nN<"));

    EXPECT_EQ("10", job_stat("Ping_rate"));
    EXPECT_EQ("Entitled", job_stat("DUX_entitlement_status"));
    // The record is rewritten every 11 passes of two seconds.
    EXPECT_TRUE(kvx_test::eventually([&] { return record().ping_rate == 10u && record().entitlement == 3; }, 40000ms));
    EXPECT_EQ(1u, static_cast<uint32_t>(record().pair[SKMD_STAT_STARTS].value));

    // An unknown value: stored as 1, nothing posted back.
    server.plan(R"({"commands": [)" + set_tag("3", "Bogus") + "]}");
    ASSERT_TRUE(kvx_test::eventually([&] { return count(bodies(), "<SOAPStatus cmdId=\"3\" sc=\"0\"") == 1; }, 40000ms));
    EXPECT_EQ("Uninitialized", job_stat("DUX_entitlement_status"));
    EXPECT_EQ(0u, count(bodies(), "Bogus<"));
    EXPECT_TRUE(kvx_test::eventually([&] { return record().entitlement == 1; }, 40000ms));
}

TEST_F(SkmdProgram, WrongCaGivesOneEngineErrorAlert) {
    set_ca("other_ca.pem");
    conf();
    start();
    std::vector<alert> alerts;
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < until) {
        if (auto a = next_alert(500ms)) alerts.push_back(*a);
    }
    ASSERT_EQ(1u, alerts.size());
    EXPECT_EQ(SKM_STATUS_DRM_ERROR, static_cast<int32_t>(alerts[0].cmd.status));
    EXPECT_STREQ(ae_get_error_string(AE_SSL_ISSUER_UNKNOWN), alerts[0].cmd.text);
    EXPECT_TRUE(server.records().empty());
    EXPECT_TRUE(kvx_test::wait_syslog("Received error (Server certificate issuer unknown) during DRM operation"));
}

TEST_F(SkmdProgram, StartWithPolicyOff) {
    conf("", "no");
    // A link planted where the temporary directory goes, and a message left on skmd's queue.
    kvx_test::board_mkdir("/tmp");
    kvx_test::board_mkdir("/elsewhere");
    kvx_test::board_write("/elsewhere/keep", "mine");
    ASSERT_EQ(0, symlink(kvx_test::board("/elsewhere").c_str(), kvx_test::board("/tmp/skmd").c_str()));
    const char stale[] = "stale";
    ASSERT_TRUE(kvx_test::raw_send(KVX_QKEY_SKMD, 1, stale, sizeof stale));
    start();

    std::optional<alert> a = next_alert(20000ms);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(SKM_STATUS_NOT_READY, static_cast<int32_t>(a->cmd.status));
    EXPECT_STREQ("Remote Support Policy is disabled", a->cmd.text);
    EXPECT_EQ(42u, static_cast<uint32_t>(a->cmd.data));

    struct stat st {};
    ASSERT_EQ(0, lstat(kvx_test::board("/tmp/skmd").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0700u, st.st_mode & 07777) << "only skmd's user may enter it";
    EXPECT_EQ("mine", kvx_test::board_read("/elsewhere/keep").value_or(""));
    EXPECT_EQ(0, kvx_test::raw_qnum(KVX_QKEY_SKMD));
    EXPECT_EQ("1.2-109", job_stat("AE_Agent_version"));
    EXPECT_EQ("300", job_stat("Ping_rate"));
    EXPECT_EQ("Uninitialized", job_stat("DUX_entitlement_status"));

    EXPECT_FALSE(next_alert(7000ms).has_value()) << "one alert for one change";
    EXPECT_TRUE(server.records().empty());
    EXPECT_FALSE(kvx_test::board_exists("/proc/kvx/skmd"));
}

// tinyproxy on a fixed port of the test's own network, with a Basic login.
TEST_F(SkmdProgram, ThroughAnHttpProxyWithTheStoredPassword) {
    constexpr int port = 18888;
    const std::string dir = kvx_test::scratch_dir();
    const std::string proxy_conf = dir + "/tinyproxy.conf";
    const std::string log = dir + "/tinyproxy.log";
    std::ofstream(proxy_conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\n"
                              << "Allow 127.0.0.1\nBasicAuth user Pr0xyPa55\nLogLevel Info\n";
    kvx_test::process proxy = kvx_test::spawn({"/usr/bin/tinyproxy", "-d", "-c", proxy_conf}, {}, log, log);
    ASSERT_TRUE(kvx_test::eventually([&] { return count(drm_sim::read_file(log), "listening on") > 0; }, 10000ms));

    conf("skm_cfg_key_proxy_enable yes\nskm_cfg_key_proxy_protocol HTTP\nskm_cfg_key_proxy_host 127.0.0.1\n"
         "skm_cfg_key_proxy_port " + std::to_string(port) + "\nskm_cfg_key_proxy_use_credentials yes\n"
         "skm_cfg_key_proxy_username user\n");
    store_password("Pr0xyPa55");
    start();
    ASSERT_TRUE(kvx_test::eventually([&] { return count(bodies(), "n=\"TarmoSysId\"") == 1; }, 40000ms)) << bodies();
    EXPECT_EQ(1u, count(bodies(), "<Re r=\"300000\""));
    EXPECT_GT(count(drm_sim::read_file(log), "CONNECT"), 0u);
    for (const auto &line : kvx_test::syslog_lines()) EXPECT_EQ(std::string::npos, line.text.find("Pr0xyPa55")) << line.text;
    proxy.stop();
}

// The running daemon drops what it may not take, answers the next health check, and takes a
// new configuration from skmcli's key.
TEST_F(SkmdProgram, DropsHostileMessagesAndAnswersTheNextHealthCheck) {
    conf("", "no");
    start();
    std::optional<alert> first = next_alert(30000ms);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(-5, static_cast<int32_t>(first->cmd.status));

    std::vector<unsigned char> big(5000, 0x41);
    ASSERT_TRUE(kvx_test::raw_send(KVX_QKEY_SKMD, 1, big.data(), big.size() - 4));
    ASSERT_TRUE(kvx_test::raw_send(KVX_QKEY_SKMD, 1, big.data(), 6));
    skmd_cmd m{};
    m.hdr.priority = 1;
    m.hdr.type = 99;
    m.hdr.pid = 4242;
    m.hdr.sender_key = KVX_QKEY_VITALD;
    m.hdr.size = SKM_CMD_LEN_REQUEST - 4;
    m.kind = SKM_KIND_REQUEST;
    m.seq = 31;
    ASSERT_TRUE(kvx_test::raw_send_record(KVX_QKEY_SKMD, &m, SKM_CMD_LEN_REQUEST));
    m.hdr.type = KVX_MSG_TYPE_SKM;
    m.command = 7;
    ASSERT_TRUE(kvx_test::raw_send_record(KVX_QKEY_SKMD, &m, SKM_CMD_LEN_REQUEST));
    m.command = SKM_CMD_HEALTH_CHECK;
    m.hdr.sender_key = KVX_QKEY_PROBE;
    ASSERT_TRUE(kvx_test::raw_send_record(KVX_QKEY_SKMD, &m, SKM_CMD_LEN_REQUEST));
    m.hdr.sender_key = KVX_QKEY_VITALD;
    ASSERT_TRUE(kvx_test::raw_send_record(KVX_QKEY_SKMD, &m, SKM_CMD_LEN_REQUEST));

    std::optional<alert> reply = next_alert(60000ms);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(556u, reply->length);
    EXPECT_EQ(31u, static_cast<uint32_t>(reply->cmd.seq));
    EXPECT_EQ(4242, static_cast<int32_t>(reply->cmd.hdr.pid));
    EXPECT_EQ(-5, static_cast<int32_t>(reply->cmd.status));
    EXPECT_STREQ("Remote Support Policy is disabled", reply->cmd.text);
    EXPECT_EQ(42u, static_cast<uint32_t>(reply->cmd.data));
    EXPECT_FALSE(next_alert(200ms).has_value()) << "the health check from key 27 got no answer";
    EXPECT_TRUE(logged("dropped a message too long"));
    EXPECT_TRUE(logged("Message of 10 bytes is shorter than its 32 bytes of fields"));
    EXPECT_TRUE(logged("Invalid message type (99) received in skmd_msg"));
    EXPECT_TRUE(logged("Recieved an invalid SKM message type (7) from key (28) and pid (4242)"));
    EXPECT_TRUE(logged("Dropping SKM command (1) from key (27)"));

    // Policy on, told by skmcli: skmd registers.
    conf();
    m.command = SKM_CMD_UPDATE_CONFIG;
    m.hdr.sender_key = KVX_QKEY_SKMCLI;
    ASSERT_TRUE(kvx_test::raw_send_record(KVX_QKEY_SKMD, &m, SKM_CMD_LEN_REQUEST));
    EXPECT_TRUE(kvx_test::eventually([&] { return count(bodies(), "<Re r=") >= 1; }, 60000ms)) << bodies();
}

// vitald's stand-in drives the running daemon: what it may not send is dropped, the rest answered.
TEST_F(SkmdProgram, VitaldPeerGetsAnswersOnlyForItsHealthChecks) {
    conf("", "no");
    const std::string dir = kvx_test::scratch_dir();
    {
        std::ofstream script(dir + "/vitald.script");
        script << "sleep 3000\nhealth seq=5\nalert status=2 component=2 code=15 text=bad_login\nraw len=5000\n"
                  "raw len=10\nraw len=559 type=99\nraw len=559 command=7\nhealth seq=6 sender=27\n"
                  "health seq=7 kind=2\nhealth seq=8\n";
    }
    start();
    kvx_test::process peer = kvx_test::spawn({kvx_test::bin("sim_queue_peer"), "--key", "28", "--script",
                                              dir + "/vitald.script", "--journal", dir + "/vitald.journal"});
    ASSERT_GT(peer.pid, 0);
    auto journal = [&] { return read_host(dir + "/vitald.journal"); };
    EXPECT_TRUE(kvx_test::eventually([&] { return count(journal(), "w20=8 ") == 1; }, 90000ms)) << journal();
    peer.stop();
    const std::string j = journal();
    // The peer's own pid and key come back with its seq (the pid as the peer's namespace sees it).
    EXPECT_EQ(1u, count(j, " sender=28 w20=5 w24=2 w28=1 w32=-5")) << j;
    EXPECT_EQ(1u, count(j, " sender=28 w20=8 w24=2 w28=1 w32=-5"));
    EXPECT_EQ(0u, count(j, "pid=0 sender=28"));
    EXPECT_EQ(0u, count(j, "w20=6 "));
    EXPECT_EQ(0u, count(j, "w20=7 "));
    EXPECT_EQ(9u, count(j, "sent ")) << "every scripted message went out";
}

// The server's answer: the ping rate set to 5 s, then n report triggers named prefix1, prefix2, ...
std::string triggers(const std::string &prefix, int n) {
    std::string json = R"({"commands": ["<EEnterpriseProxy.Pu cmdId=\"0\"><Ra>5000</Ra></EEnterpriseProxy.Pu>")";
    for (int i = 1; i <= n; ++i) json += R"(, "<Telodesk cmdId=\")" + prefix + std::to_string(i) + R"(\" userId=\"ops\"/>")";
    return json + "]}";
}

// hostexecd's stand-in that takes every request off key 25 and answers none.
class silent_reader {
public:
    silent_reader() : thread_([this] { run(); }) {}
    ~silent_reader() {
        stop_ = true;
        thread_.join();
    }
    std::vector<uint32_t> seqs() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seqs_;
    }

private:
    void run() {
        while (!stop_) {
            auto m = kvx_test::raw_recv(KVX_QKEY_HOSTEXECD, 50ms, 0, 8192);
            if (!m || m->body.size() < 20) continue;
            uint32_t seq = 0;
            for (int i = 16; i < 20; ++i) seq = (seq << 8) | m->body[static_cast<size_t>(i)];
            std::lock_guard<std::mutex> lock(mutex_);
            seqs_.push_back(seq);
        }
    }
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<uint32_t> seqs_;
    std::thread thread_;
};

// 950 triggers in one answer while hostexecd never answers: no id is held by two live tasks,
// past 900 the commands fail with their status. Then key 26 is filled with junk: a health
// check behind it is answered within three passes and the log holds a bounded count of drop
// lines.
TEST_F(SkmdProgram, TriggersBeyondTheLiveIdsAndAJunkFlood) {
    conf();
    silent_reader hostexecd;
    server.plan(triggers("T", 950));
    start();
    EXPECT_TRUE(kvx_test::eventually(
        [&] { return count(bodies(), "Too many requests outstanding") >= 50 && hostexecd.seqs().size() >= 900; },
        120000ms))
        << count(bodies(), "Too many requests outstanding") << " refused, " << hostexecd.seqs().size() << " sent";
    const std::vector<uint32_t> seqs = hostexecd.seqs();
    EXPECT_EQ(900u, seqs.size());
    EXPECT_EQ(900u, std::set<uint32_t>(seqs.begin(), seqs.end()).size()) << "an id went out twice";
    EXPECT_EQ(50u, count(bodies(), R"(sc="c0000002" xsc="Too many requests outstanding)"));

    // The junk flood.
    const size_t sent = fill_with_junk(KVX_QKEY_SKMD);
    ASSERT_GT(sent, 1000u);
    skmd_cmd hc = health_check();
    hc.seq = 31;
    ASSERT_TRUE(kvx_test::eventually([&] { return kvx_test::raw_send_record(KVX_QKEY_SKMD, &hc, SKM_CMD_LEN_REQUEST); },
                                     15000ms));
    const auto queued = std::chrono::steady_clock::now();
    std::optional<std::pair<skmd_cmd, size_t>> reply;
    EXPECT_TRUE(kvx_test::eventually([&] { return (reply = vitald_reply()).has_value(); }, 60000ms));
    const auto took = std::chrono::steady_clock::now() - queued;
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(31u, static_cast<uint32_t>(reply->first.seq));
    EXPECT_LT(took, 16000ms) << "three passes of 5 s";
    size_t drop_lines = 0;
    for (const auto &l : kvx_test::syslog_lines()) {
        for (const char *needle : {"shorter than", "dropped a message", "Dropping", "Invalid message type"}) {
            if (l.text.find(needle) != std::string::npos) {
                ++drop_lines;
                break;
            }
        }
    }
    EXPECT_LE(drop_lines, 30u) << sent << " messages dropped";
}

// 1500 triggers while key 25 is full: one wait in the pass, the commands fail at once, and the
// daemon goes on with its passes: the failures reach the server and its pings go on.
TEST_F(SkmdProgram, TriggersWhileHostexecdsQueueIsFull) {
    conf();
    std::vector<unsigned char> filler(1000, 0);
    while (kvx_test::raw_send(KVX_QKEY_HOSTEXECD, 1, filler.data(), filler.size())) {
    }
    while (kvx_test::raw_send(KVX_QKEY_HOSTEXECD, 1, filler.data(), 1)) {
    }
    kvx_test::board_mkdir("/proc/kvx");
    kvx_test::board_write("/proc/kvx/skmd", std::string(544, '\0'));
    server.plan(triggers("F", 1500));
    start();
    // Every trigger failed within the passes: the statistics record, written every 11 passes,
    // counts them (the engine's bounded queue may drop some of their statuses and alarms).
    EXPECT_TRUE(kvx_test::eventually([&] { return record().pair[SKMD_STAT_TELO_FAILED].value == 1500u; }, 150000ms))
        << static_cast<uint32_t>(record().pair[SKMD_STAT_TELO_FAILED].value);
    EXPECT_GT(count(bodies(), R"(<SOAPStatus cmdId="F)"), 0u);
    // Pings go on at their rate of 5 s.
    const size_t posts = server.records().size();
    EXPECT_TRUE(kvx_test::eventually([&] { return server.records().size() >= posts + 2; }, 20000ms));
    EXPECT_EQ(0u, count(bodies(), R"(<SOAPStatus cmdId="F1" sc="0")")) << "no trigger can have been sent";
    // One failed send a pass at most, within the limit of a few lines a minute.
    EXPECT_LE(kvx_test::syslog_grep("Could not send message").size(), 3u * KVX_LOG_WINDOW_LINES);
    EXPECT_TRUE(logged("was full in this pass: message not sent"));
}

}  // namespace
