// Transfers against the simulated appliance web server: URLs, result codes, attempts and pauses,
// failover on a cluster, the address probe, the cluster index and TLS.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/kvx_clock.h"
#include "diagfetchd/cd_http.h"
#include "diagfetchd/tests/cd_test_support.h"

using namespace cd_test;
using namespace std::chrono_literals;

namespace {

// A non-clustered appliance on 127.0.0.2 with a file in its log directory.
class CdHttp : public ::testing::Test {
  protected:
    void start(bool https = false, const std::vector<std::string> &addresses = {"127.0.0.2"}) {
        web.start(addresses, https);
        web.put("logs/messages", "0123456789");
        cfg.port = web.port;
        cfg.https = https;
        write_config(cfg);
    }
    std::vector<web_request> gets() const {
        std::vector<web_request> out;
        for (const auto &r : web.requests())
            if (r.method == "GET") out.push_back(r);
        return out;
    }
    appliance_web web;
    config cfg;
};

// The body of a transfer that succeeded, through the shared handle.
std::string fetch(ctrl &k, const char *path, int *rc) {
    const std::string out = kvx_test::scratch_dir() + "/body";
    cd_sink sink;
    sink.fd = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    curl_easy_setopt(k.cb.curl, CURLOPT_WRITEFUNCTION, cd_sink_write);
    curl_easy_setopt(k.cb.curl, CURLOPT_WRITEDATA, &sink);
    *rc = cd_transfer(&k.cb, k.cb.curl, path, &sink);
    std::string body(4096, '\0');
    body.resize(static_cast<size_t>(pread(sink.fd, body.data(), body.size(), 0)));
    close(sink.fd);
    return body;
}

TEST(CdUrl, BuildUrlTable) {
    config c;
    c.port = 8443;
    write_config(c);
    ctrl k;
    struct row {
        bool https, qvi, cluster;
        const char *host, *path, *url;
        int rc;
    };
    const row rows[] = {
        {false, false, false, "127.0.0.2", "/etc/log/messages", "http://127.0.0.2:8443/zw_admin/logs/messages", 0},
        {false, false, false, "127.0.0.2", "/etc/crash/core.1", "http://127.0.0.2:8443/zw_admin/cores/core.1", 0},
        {false, false, false, "127.0.0.2", "/cores/x", "http://127.0.0.2:8443/zw_admin/cores/x", 0},
        {true, false, false, "::1", "/etc/log/a%20b", "https://[::1]:8443/zw_admin/logs/a%20b", 0},
        {true, false, false, "::1", CD_DORQ_SERVLET,
         "https://[::1]:8443/servlets/orvane.servlets.admin.XMLrequest_tarmo", 0},
        {false, true, true, "10.0.0.1", "/logs/messages", "http://10.0.0.1:8443/qvi/node-1/etc/log/messages", 0},
        {false, true, false, "10.0.0.2", "/cores/core.1", "http://10.0.0.2:8443/qvi/node-1/etc/crash/core.1", 0},
        {false, true, true, "10.0.0.1", "/etc/log/x", "http://10.0.0.1:8443/qvi/node-1/etc/log/x", 0},
        {false, false, true, "10.0.0.1", "/logs/messages", "", CD_INVALID_STATE},
        {false, false, true, "10.0.0.1", CD_DORQ_SERVLET,
         "http://10.0.0.1:8443/servlets/orvane.servlets.admin.XMLrequest_tarmo", 0},
        // A path still carrying the line end of its line: the URL ends before it.
        {false, false, false, "127.0.0.2", "/cores/native.core\nzz", "http://127.0.0.2:8443/zw_admin/cores/native.core", 0},
        {false, true, false, "10.0.0.2", "/etc/log/\n", "http://10.0.0.2:8443/qvi/node-1/etc/log/", 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.path);
        std::snprintf(k.cb.scheme, sizeof k.cb.scheme, "%s", r.https ? "https://" : "http://");
        k.cb.qvi_in_use = r.qvi;
        k.params.using_cluster_host = r.cluster;
        std::snprintf(r.cluster ? k.params.cluster_host : k.params.http_host, 128, "%s", r.host);
        std::memset(k.cb.url, 0, sizeof k.cb.url);
        EXPECT_EQ(r.rc, build_url(&k.cb, r.path));
        EXPECT_STREQ(r.url, k.cb.url);
    }
}

TEST_F(CdHttp, ClusterHostWithoutIndexRequestsNothing) {
    start();
    ctrl k;
    k.cb.clustered = 1;
    k.cb.qvi_in_use = 0;
    k.params.using_cluster_host = 1;
    std::snprintf(k.params.cluster_host, 128, "127.0.0.2");
    int rc = -1;
    fetch(k, "/logs/messages", &rc);
    EXPECT_EQ(CD_INVALID_STATE, rc);
    EXPECT_TRUE(web.requests().empty());
}

TEST_F(CdHttp, ResultCodesFromRealFailures) {
    start();
    ctrl k;
    k.cb.health_chk_running = 1;  // one attempt each
    struct row {
        const char *fault;  // script members
        const char *host;
        int code;
        const char *path = "/etc/log/messages";
    };
    const row rows[] = {
        {"\"faults\": [{\"kind\": \"status\", \"status\": 401}]", "127.0.0.2", CD_HTTP_AUTH},
        {"\"faults\": [{\"kind\": \"status\", \"status\": 403}]", "127.0.0.2", CD_HTTP_403},
        {"", "127.0.0.2", CD_HTTP_404, "/etc/log/nothere"},
        {"\"faults\": [{\"kind\": \"status\", \"status\": 416}]", "127.0.0.2", CD_HTTP_416},
        {"\"faults\": [{\"kind\": \"status\", \"status\": 500}]", "127.0.0.2", CD_HTTP_500},
        {"\"faults\": [{\"kind\": \"status\", \"status\": 503}]", "127.0.0.2", CD_HTTP_503},
        {"\"faults\": [{\"kind\": \"status\", \"status\": 505}]", "127.0.0.2", CD_HTTP_VERSION},
        {"\"faults\": [{\"kind\": \"status\", \"status\": 418}]", "127.0.0.2", CD_HTTP_ERROR},
        {"", "127.0.0.9", CD_CANNOT_CONNECT},
        {"", "nohost.invalid", CD_CANNOT_RESOLVE},
        {"\"faults\": [{\"kind\": \"close\"}]", "127.0.0.2", CD_NOTHING_RETURNED},
        {"\"faults\": [{\"kind\": \"reset\"}]", "127.0.0.2", CD_RECV_ERROR},
        {"\"faults\": [{\"kind\": \"hang\", \"seconds\": 5}]", "127.0.0.2", CD_TIMEOUT},
        {"\"faults\": [{\"kind\": \"short\"}]", "127.0.0.2", CD_RECV_ERROR},
    };
    set_curl_timeout(&k.cb, 1);
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.fault) + " " + r.host);
        web.script(r.fault);
        std::snprintf(k.params.http_host, 128, "%s", r.host);
        int rc = -1;
        fetch(k, r.path, &rc);
        EXPECT_EQ(r.code, rc);
    }
    for (const cd_timed_counter *slot : {&g_cd_stats.http_403, &g_cd_stats.http_404, &g_cd_stats.http_416,
                                         &g_cd_stats.http_500, &g_cd_stats.http_503}) {
        EXPECT_EQ(1u, slot->count.value.get());
        EXPECT_NE(0u, slot->time.get());
    }
    EXPECT_EQ(0u, g_cd_stats.http_206.count.value.get());
    EXPECT_EQ(static_cast<uint32_t>(std::size(rows)), g_cd_stats.transfers_failed.value.get());
}

TEST_F(CdHttp, AttemptsAndPausesOnTheFakeClock) {
    start(false, {"127.0.0.2", "127.0.0.3"});
    fake_clock clock;
    ctrl k;
    int rc = -1;

    // Answers that cannot improve: one attempt, no pause (a redirect loop: the five redirects
    // followed, then no further attempt). Each used to be asked again 29 times a minute apart,
    // holding every other request for half an hour.
    struct final_row {
        const char *fault;
        const char *path;
        int code;
        size_t requests;
    };
    const final_row finals[] = {
        {"\"faults\": [{\"kind\": \"status\", \"status\": 401}]", "/etc/log/messages", CD_HTTP_AUTH, 1},
        {"\"faults\": [{\"kind\": \"status\", \"status\": 403}]", "/etc/log/messages", CD_HTTP_403, 1},
        {"", "/etc/log/nothere", CD_HTTP_404, 1},
        {"\"faults\": [{\"kind\": \"status\", \"status\": 416}]", "/etc/log/messages", CD_HTTP_416, 1},
        {"\"faults\": [{\"kind\": \"redirect\", \"location\": \"/zw_admin/logs/messages\"}]", "/etc/log/messages",
         CD_UNKNOWN_ERROR, 1 + CD_MAX_REDIRECTS},
        // Every other refusal of the request (4xx but 408 and 429), and what the server does
        // not implement (501, 505).
        {"\"faults\": [{\"kind\": \"status\", \"status\": 400}]", "/etc/log/messages", CD_HTTP_ERROR, 1},
        {"\"faults\": [{\"kind\": \"status\", \"status\": 405}]", "/etc/log/messages", CD_HTTP_ERROR, 1},
        {"\"faults\": [{\"kind\": \"status\", \"status\": 431}]", "/etc/log/messages", CD_HTTP_ERROR, 1},
        {"\"faults\": [{\"kind\": \"status\", \"status\": 499}]", "/etc/log/messages", CD_HTTP_ERROR, 1},
        {"\"faults\": [{\"kind\": \"status\", \"status\": 501}]", "/etc/log/messages", CD_HTTP_ERROR, 1},
        {"\"faults\": [{\"kind\": \"status\", \"status\": 505}]", "/etc/log/messages", CD_HTTP_VERSION, 1},
    };
    for (const final_row &f : finals) {
        SCOPED_TRACE(f.fault);
        web.clear_requests();
        web.script(f.fault);
        clock.sleeps = {};
        fetch(k, f.path, &rc);
        EXPECT_EQ(f.code, rc);
        EXPECT_EQ(f.requests, gets().size());
        EXPECT_EQ(0, clock.sleeps.count);
    }
    // One GET of the log for range into out: the transfer's code.
    const auto get_range = [&k](const char *range, cd_sink &out) {
        curl_easy_setopt(k.cb.curl, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(k.cb.curl, CURLOPT_RANGE, range);
        cd_attach_sink(k.cb.curl, &out);
        const int code = cd_transfer(&k.cb, k.cb.curl, "/logs/messages", &out);
        cd_detach_sink(k.cb.curl);
        return code;
    };
    // A real range past the end of a file: 416 from the server, answered 40 at once.
    web.script("");
    web.clear_requests();
    clock.sleeps = {};
    {
        cd_sink out;
        EXPECT_EQ(CD_HTTP_416, get_range("1000000000-1000000099", out));
    }
    ASSERT_EQ(1u, gets().size());
    EXPECT_EQ("416", gets()[0].answer);
    EXPECT_EQ(0, clock.sleeps.count);
    web.clear_requests();
    // A body cut short of its stated length: asked once more after the pause, so a server that
    // restarted mid-answer is served; cut short again, the transfer ends (one pause, not 29).
    struct cut_row {
        const char *fault;
        bool range;
        int code;
        size_t requests;
        const char *line;  // the log line that says what happened
    };
    const cut_row cuts[] = {
        {"\"faults\": [{\"kind\": \"short\", \"times\": 1}]", false, 0, 2,
         "cut short of its stated length: asked once more after the pause"},
        {"\"faults\": [{\"kind\": \"short\"}]", false, CD_RECV_ERROR, 2,
         "cut short of its stated length 2 times: not asked again"},
        {"\"faults\": [{\"kind\": \"short_range\", \"times\": 1}]", true, 0, 2,
         "cut short of its stated length: asked once more after the pause"},
        {"\"faults\": [{\"kind\": \"short_range\"}]", true, CD_RECV_ERROR, 2,
         "cut short of its stated length 2 times: not asked again"},
        // Cut short, then a 503 worth its attempts, then cut short again: the second cut ends it.
        {"\"faults\": [{\"kind\": \"short_range\", \"times\": 1}, {\"kind\": \"status\", \"status\": 503, "
         "\"times\": 1}, {\"kind\": \"short_range\"}]",
         true, CD_RECV_ERROR, 3, "cut short of its stated length 2 times: not asked again"},
    };
    for (const cut_row &c : cuts) {
        SCOPED_TRACE(c.fault);
        web.script(c.fault);
        web.clear_requests();
        kvx_test::syslog_clear();
        clock.sleeps = {};
        std::string body;
        if (c.range) {
            const std::string out_name = kvx_test::scratch_dir() + "/range";
            cd_sink out;
            out.fd = open(out_name.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
            out.need_partial = true;
            out.range_first = 0;
            out.range_last = 7;
            EXPECT_EQ(c.code, get_range("0-7", out));
            body.resize(64);
            body.resize(static_cast<size_t>(pread(out.fd, body.data(), body.size(), 0)));
            close(out.fd);
            if (c.code == 0) {
                EXPECT_EQ("01234567", body) << "the cut answer's bytes are not kept";
            }
        } else {
            body = fetch(k, "/etc/log/messages", &rc);
            EXPECT_EQ(c.code, rc);
            if (c.code == 0) {
                EXPECT_EQ("0123456789", body) << "the cut answer's bytes are not kept";
            }
        }
        EXPECT_EQ(c.requests, gets().size());
        EXPECT_EQ(static_cast<int>(c.requests) - 1, clock.sleeps.count);
        EXPECT_FALSE(kvx_test::syslog_grep(c.line).empty());
    }
    web.script("");
    web.clear_requests();

    // A time-out or too many requests (408, 429), and the other 5xx, may pass: thirty attempts.
    for (int status : {408, 429, 502, 504}) {
        SCOPED_TRACE(status);
        web.clear_requests();
        web.script("\"faults\": [{\"kind\": \"status\", \"status\": " + std::to_string(status) + "}]");
        clock.sleeps = {};
        fetch(k, "/etc/log/messages", &rc);
        EXPECT_EQ(CD_HTTP_ERROR, rc);
        EXPECT_EQ(30u, gets().size());
        EXPECT_EQ(29, clock.sleeps.count);
    }

    // 500: thirty attempts, a minute apart.
    web.clear_requests();
    clock.sleeps = {};
    web.script("\"faults\": [{\"kind\": \"status\", \"status\": 500}]");
    std::string body = fetch(k, "/etc/log/messages", &rc);
    EXPECT_EQ(CD_HTTP_500, rc);
    EXPECT_EQ(30u, gets().size());
    EXPECT_EQ(29, clock.sleeps.count);
    EXPECT_EQ(29 * 60, clock.sleeps.seconds);
    EXPECT_EQ("", body) << "no stale answer left in the output";

    // During a health check: one attempt.
    web.clear_requests();
    clock.sleeps = {};
    k.cb.health_chk_running = 1;
    fetch(k, "/etc/log/messages", &rc);
    EXPECT_EQ(CD_HTTP_500, rc);
    EXPECT_EQ(1u, gets().size());
    EXPECT_EQ(0, clock.sleeps.count);
    k.cb.health_chk_running = 0;

    // A URL that cannot be parsed: one attempt, no pause.
    web.clear_requests();
    clock.sleeps = {};
    std::snprintf(k.params.http_host, 128, "bad host");
    fetch(k, "/etc/log/messages", &rc);
    EXPECT_EQ(CD_UNKNOWN_ERROR, rc);
    EXPECT_EQ(0, clock.sleeps.count) << "retried";
    EXPECT_EQ(60, g_cd_retry_delay);
    std::snprintf(k.params.http_host, 128, "127.0.0.2");

    // Refused thirty times: the next transfer makes its attempts without pauses...
    std::snprintf(k.params.http_host, 128, "127.0.0.3");
    web.script("\"faults\": [{\"kind\": \"refused\", \"address\": \"127.0.0.3\"}]");
    clock.sleeps = {};
    fetch(k, "/etc/log/messages", &rc);
    EXPECT_EQ(CD_CANNOT_CONNECT, rc);
    EXPECT_EQ(29, clock.sleeps.count);
    EXPECT_EQ(0, g_cd_retry_delay);
    clock.sleeps = {};
    fetch(k, "/etc/log/messages", &rc);
    EXPECT_EQ(CD_CANNOT_CONNECT, rc);
    EXPECT_EQ(0, clock.sleeps.seconds);
    // ...until one succeeds, which brings back the minute.
    web.script("");
    body = fetch(k, "/etc/log/messages", &rc);
    EXPECT_EQ(0, rc);
    EXPECT_EQ("0123456789", body);
    EXPECT_EQ(60, g_cd_retry_delay);
    web.script("\"faults\": [{\"kind\": \"status\", \"status\": 503, \"times\": 1}]");
    clock.sleeps = {};
    fetch(k, "/etc/log/messages", &rc);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(1, clock.sleeps.count);
    EXPECT_EQ(60, clock.sleeps.seconds);
}

// A clustered appliance: cluster address 127.0.0.2, one node at 127.0.0.3.
class CdCluster : public CdHttp {
  protected:
    void SetUp() override {
        cfg.clustered = true;
        start(false, {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"});
    }
};

TEST_F(CdCluster, NotFoundOnTheClusterAddressFailsOverToANode) {
    ctrl k;
    k.cb.node_ips = {cd_node_ip{"127.0.0.3"}};
    web.script("\"faults\": [{\"kind\": \"status\", \"status\": 404, \"address\": \"127.0.0.2\", "
               "\"path\": \"/qvi/node-1/etc/log/messages\"}]");
    int rc = -1;
    EXPECT_EQ("0123456789", fetch(k, "/logs/messages", &rc));
    EXPECT_EQ(0, rc);
    const auto reqs = web.requests();
    ASSERT_EQ(4u, reqs.size());
    EXPECT_EQ("127.0.0.2", reqs[0].local);
    EXPECT_EQ("404", reqs[0].answer);
    EXPECT_EQ("/qvi/", reqs[1].path);
    EXPECT_EQ("127.0.0.2", reqs[1].local);
    EXPECT_EQ("POST", reqs[2].method);  // the probe of the node
    EXPECT_EQ("127.0.0.3", reqs[2].local);
    EXPECT_NE(std::string::npos, reqs[2].body.find("<system-get-version/>"));
    EXPECT_EQ("/qvi/node-1/etc/log/messages", reqs[3].path);
    EXPECT_EQ("127.0.0.3", reqs[3].local);
    EXPECT_EQ(0u, k.params.using_cluster_host.get());
    EXPECT_STREQ("127.0.0.3", k.params.http_host);

    // Bad credentials are not the address's fault: no index fetch, no switch.
    web.clear_requests();
    k.params.using_cluster_host = 1;
    web.script("\"faults\": [{\"kind\": \"status\", \"status\": 401}]");
    fetch(k, "/logs/messages", &rc);
    EXPECT_EQ(CD_HTTP_AUTH, rc);
    EXPECT_EQ(1u, web.requests().size());
    EXPECT_EQ(1u, k.params.using_cluster_host.get());
}

TEST_F(CdCluster, ProbeCountsAnyAnswerAndAHangingAddressIsDroppedInAHealthCheck) {
    ctrl k;
    web.script("\"faults\": [{\"kind\": \"status\", \"status\": 401, \"path\": \"/servlets/*\"}]");
    EXPECT_EQ(1, CheckIP(&k.cb, "127.0.0.3"));
    EXPECT_EQ(0, CheckIP(&k.cb, "127.0.0.9"));

    web.script("\"faults\": [{\"kind\": \"hang\", \"address\": \"127.0.0.3\"}]");
    k.cb.node_ips = {cd_node_ip{"127.0.0.3"}, cd_node_ip{"127.0.0.4"}};
    k.cb.health_chk_running = 1;
    const long long t0 = kvx_mono_ms();
    EXPECT_EQ(1, get_mgmt_ip(&k.cb));
    EXPECT_LT(kvx_mono_ms() - t0, 12000);
    EXPECT_EQ(1, k.cb.current_node);
    EXPECT_STREQ("127.0.0.4", k.params.http_host);
    EXPECT_EQ(1u, kvx_test::syslog_grep("Working node management IP is 127.0.0.4").size());
}

// The monotonic clock moved ahead by a set amount (for the minute a failed search stands).
struct ahead_clock {
    static inline long long ahead_ms = 0;
    static int mono(struct timespec *ts) {
        clock_gettime(CLOCK_MONOTONIC, ts);
        const long long ns = ts->tv_nsec + (ahead_ms % 1000) * 1000000;
        ts->tv_sec += static_cast<time_t>(ahead_ms / 1000 + ns / 1000000000);
        ts->tv_nsec = static_cast<long>(ns % 1000000000);
        return 0;
    }
    static int wall(struct timespec *ts) { return clock_gettime(CLOCK_REALTIME, ts); }
    static int sleep(const struct timespec *req, struct timespec *rem) { return nanosleep(req, rem); }
    static int set(const struct timespec *) { return -1; }
    static constexpr kvx_clock_ops ops{wall, mono, sleep, set};
    ahead_clock() {
        ahead_ms = 0;
        kvx_clock_install(&ops);
    }
    ~ahead_clock() { kvx_clock_install(nullptr); }
};

// The probes (POSTs) the server got, by address.
size_t probes_of(const std::vector<web_request> &reqs, const std::string &addr) {
    size_t n = 0;
    for (const auto &r : reqs)
        if (r.method == "POST" && r.local == addr) ++n;
    return n;
}

TEST_F(CdCluster, SilentAddressesShareOneProbeDeadlineAndStandEachOnItsOwn) {
    ahead_clock clock;
    ctrl k;
    const std::string hang3 = "{\"kind\": \"hang\", \"address\": \"127.0.0.3\"}",
                      hang4 = "{\"kind\": \"hang\", \"address\": \"127.0.0.4\"}",
                      hang5 = "{\"kind\": \"hang\", \"address\": \"127.0.0.5\"}";
    web.script("\"faults\": [" + hang3 + ", " + hang4 + ", " + hang5 + "]");
    k.cb.node_ips = {cd_node_ip{"127.0.0.3"}, cd_node_ip{"127.0.0.4"}, cd_node_ip{"127.0.0.5"}};
    // Three addresses that take the probe and never answer: one search, one deadline shared by
    // all three (each probe used to wait its own 60 s; then the first one took the whole 15 s).
    const long long t0 = kvx_mono_ms();
    EXPECT_EQ(0, get_mgmt_ip(&k.cb));
    const long long took = kvx_mono_ms() - t0;
    EXPECT_GE(took, CD_PROBE_DEADLINE * 1000 - 500);
    EXPECT_LT(took, CD_PROBE_DEADLINE * 1000 + 2000);
    EXPECT_EQ(0, k.cb.probe_deadline_ms) << "the search's deadline ends with it";
    for (const char *addr : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) EXPECT_EQ(1u, probes_of(web.requests(), addr)) << addr;
    // Within their hold the silent addresses are skipped: the next search answers at once,
    // probing nothing...
    web.clear_requests();
    // (Each hold runs from its own probe's end: the first one's from about 5 s into the search.)
    clock.ahead_ms = (CD_SILENT_HOLD - CD_PROBE_DEADLINE) * 1000 / 2;
    const long long t1 = kvx_mono_ms();
    EXPECT_EQ(0, get_mgmt_ip(&k.cb));
    EXPECT_LT(kvx_mono_ms() - t1, 1000);
    EXPECT_TRUE(web.requests().empty());
    // ...while an address not found silent is still probed: the list read again with 127.0.0.2
    // in it finds that one at once.
    k.cb.node_ips.push_back(cd_node_ip{"127.0.0.2"});
    EXPECT_EQ(1, get_mgmt_ip(&k.cb));
    EXPECT_STREQ("127.0.0.2", k.params.http_host);
    EXPECT_EQ(1u, web.requests().size());

    // After its hold an address is probed again: 127.0.0.4, answering now, is found. The others
    // still silent get their share of the deadline, not all of it.
    k.cb.node_ips.pop_back();
    k.cb.current_node = -1;
    web.script("\"faults\": [" + hang3 + ", " + hang5 + "]");
    web.clear_requests();
    clock.ahead_ms = CD_SILENT_HOLD * 1000 + 1000;
    const long long t2 = kvx_mono_ms();
    EXPECT_EQ(1, get_mgmt_ip(&k.cb));
    EXPECT_LT(kvx_mono_ms() - t2, CD_PROBE_DEADLINE * 1000 / 3 + 2000) << "127.0.0.3's share, then 127.0.0.4";
    EXPECT_STREQ("127.0.0.4", k.params.http_host);
    EXPECT_EQ(1u, probes_of(web.requests(), "127.0.0.3"));

    // The cluster host found silent stands too: the first switch from a node waits for it, the
    // next ones within its hold answer at once, probing nothing; after the hold it is probed again.
    std::snprintf(k.params.cluster_host, sizeof k.params.cluster_host, "127.0.0.5");
    k.params.using_cluster_host = 0;
    web.clear_requests();
    const long long t3 = kvx_mono_ms();
    EXPECT_EQ(CD_SWITCH_IP, switch_to_alternate_ip(&k.cb));
    EXPECT_GE(kvx_mono_ms() - t3, CD_PROBE_DEADLINE * 1000 - 500);
    EXPECT_EQ(1u, probes_of(web.requests(), "127.0.0.5"));
    web.clear_requests();
    for (int i = 0; i < 6; ++i) {
        const long long t4 = kvx_mono_ms();
        EXPECT_EQ(CD_SWITCH_IP, switch_to_alternate_ip(&k.cb));
        EXPECT_LT(kvx_mono_ms() - t4, 1000);
    }
    EXPECT_TRUE(web.requests().empty());
    EXPECT_EQ(0u, k.params.using_cluster_host.get());
    web.script("");
    clock.ahead_ms += CD_SILENT_HOLD * 1000 + 1000;
    EXPECT_EQ(0, switch_to_alternate_ip(&k.cb));
    EXPECT_EQ(1u, k.params.using_cluster_host.get());
    EXPECT_EQ(1u, probes_of(web.requests(), "127.0.0.5"));

    // An address that refuses is silent as well; another list is searched at once.
    k.cb.node_ips = {cd_node_ip{"127.0.0.9"}};
    k.cb.current_node = -1;
    EXPECT_EQ(0, get_mgmt_ip(&k.cb));  // nothing listens there
    k.cb.node_ips = {cd_node_ip{"127.0.0.9"}, cd_node_ip{"127.0.0.5"}};
    web.clear_requests();
    EXPECT_EQ(1, get_mgmt_ip(&k.cb));
    EXPECT_STREQ("127.0.0.5", k.params.http_host);
    EXPECT_EQ(1u, web.requests().size());
    EXPECT_LE(k.cb.silent_addrs.size(), k.cb.node_ips.size() + 1) << "holds only of listed addresses";
}

TEST_F(CdCluster, ClusterIndexTurnsTheIndexRouteOnAndOff) {
    ctrl k;
    k.cb.qvi_in_use = 0;
    get_qvi_cluster_index(&k.cb);  // the default index: indented, with an entity
    EXPECT_EQ(1u, k.cb.qvi_in_use);

    web.script("\"faults\": [{\"kind\": \"status\", \"status\": 404, \"path\": \"/qvi/\"}]");
    web.clear_requests();
    get_qvi_cluster_index(&k.cb);
    EXPECT_EQ(0u, k.cb.qvi_in_use);
    EXPECT_EQ(1u, web.requests().size());

    k.cb.qvi_in_use = 1;
    web.script("\"qvi_index\": \"<html><body>It works</body></html>\"");
    kvx_test::syslog_clear();
    get_qvi_cluster_index(&k.cb);
    EXPECT_EQ(0u, k.cb.qvi_in_use);
    EXPECT_EQ(1u, kvx_test::syslog_grep("Parse of QVI response failed, disabling PFA").size());
    // Nothing is left behind in the temp directory.
    EXPECT_EQ(0, rmdir(kvx_test::board("/tmp/diagfetchd").c_str()));
}

TEST_F(CdHttp, TlsReusesTheConnectionAndTrustsOnlyTheBoardCa) {
    start(true, {"127.0.0.2", "::1"});
    {
        // An IPv6 appliance: bracketed in the URL, its address checked against the certificate.
        cfg.host = "::1";
        write_config(cfg);
        ctrl k;
        int rc = -1;
        EXPECT_EQ("0123456789", fetch(k, "/etc/log/messages", &rc));
        EXPECT_EQ(0, rc);
        ASSERT_EQ(1u, gets().size());
        EXPECT_EQ("::1", gets()[0].local);
        cfg.host = "127.0.0.2";
        write_config(cfg);
        web.clear_requests();
    }
    {
        ctrl k;
        int rc = -1;
        EXPECT_EQ("0123456789", fetch(k, "/etc/log/messages", &rc));
        EXPECT_EQ(0, rc);
        fetch(k, "/etc/log/messages", &rc);
        EXPECT_EQ(0, rc);
        const auto g = gets();
        ASSERT_EQ(2u, g.size());
        EXPECT_EQ(g[0].connection, g[1].connection);
    }
    {
        // A redirect from https to plain http is not followed.
        ctrl k;
        k.cb.health_chk_running = 1;
        web.clear_requests();
        web.script("\"faults\": [{\"kind\": \"redirect\", \"location\": \"http://127.0.0.2:" +
                   std::to_string(web.port) + "/zw_admin/logs/messages\", \"times\": 1}]");
        int rc = -1;
        fetch(k, "/etc/log/messages", &rc);
        EXPECT_EQ(CD_UNKNOWN_ERROR, rc);
        EXPECT_EQ(1u, web.requests().size());
    }
    {
        // Another CA's certificate: the handshake fails and nothing is asked for.
        std::string other;
        {
            std::FILE *f = std::fopen((web.certs + "/other_ca.pem").c_str(), "r");
            ASSERT_NE(nullptr, f);
            char buf[4096];
            other.resize(std::fread(buf, 1, sizeof buf, f));
            std::memcpy(other.data(), buf, other.size());
            std::fclose(f);
        }
        kvx_test::board_write(CD_CA_FILE, other);
        web.script("");
        web.clear_requests();
        ctrl k;
        k.cb.health_chk_running = 1;
        int rc = -1;
        fetch(k, "/etc/log/messages", &rc);
        EXPECT_EQ(CD_UNKNOWN_ERROR, rc);
        EXPECT_TRUE(gets().empty());
    }
}

}  // namespace
