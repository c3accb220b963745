// The engine end to end: drm_demo (the engine inside a program, run as the daemon runs it) against
// the simulated remote-support server over HTTPS with certificate verification, directly, through
// tinyproxy (HTTP proxy with Basic login) and through microsocks (SOCKS 5 with user and password).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "drm_sim_support.h"
#include "tests/harness/kvx_testsupport.h"

namespace {

using namespace std::chrono_literals;

bool has(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }

size_t count(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Runs drm_demo to its end with the arguments after the server URL; the proxy password, when
// given, travels in the environment.
kvx_test::run_result demo(const std::string &url, std::vector<std::string> args, const std::string &proxy_password = "",
                          std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {kvx_test::bin("drm_demo"), "--url", url, "--ca", drm_sim::cert("ca.pem")};
    argv.insert(argv.end(), args.begin(), args.end());
    if (!proxy_password.empty()) env.push_back("DRM_DEMO_PROXY_PASSWORD=" + proxy_password);
    return kvx_test::run(argv, env, {}, 60s);
}

std::string all_bodies(const std::vector<drm_sim::record> &records) {
    std::string out;
    for (const auto &r : records) out += r.body + "\n";
    return out;
}

// What every exchange below must show: the device registered, and each of three items was
// carried in exactly one message and confirmed (the queue ran empty).
void expect_registered_and_drained(const kvx_test::run_result &r, const drm_sim::server &server) {
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_TRUE(has(r.out, "registered 0\n")) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "queue_status 0\n")) << r.out;
    EXPECT_TRUE(has(r.out, "drained 3 items")) << r.out;
    std::string bodies = all_bodies(server.records());
    EXPECT_EQ(count(bodies, "<Re r=\"300000\""), 1u) << bodies;
    for (const char *item : {"n=\"Item0\"", "n=\"Item1\"", "n=\"Item2\""}) EXPECT_EQ(count(bodies, item), 1u) << item;
}

TEST(DrmEndToEnd, HttpsExchangeWithCommands) {
    drm_sim::server server("server");
    server.plan(R"({"statuses": [{"code": 0}]})");
    server.plan(R"({"commands": [)"
                R"("<DynamicData.SetTag cmdId=\"1\" userId=\"ops\"><DataItem name=\"Greeting\" type=\"STRING\">hello &amp; welcome</DataItem></DynamicData.SetTag>",)"
                R"("<EEnterpriseProxy.Pu cmdId=\"2\"><Ra duration=\"600000\">1000</Ra></EEnterpriseProxy.Pu>",)"
                R"("<Vendor.Unknown cmdId=\"3\" userId=\"ops\"/>"]})");
    kvx_test::run_result r = demo(server.url("/eMessage", "localhost"), {"--items", "3", "--run", "12"});
    expect_registered_and_drained(r, server);
    EXPECT_TRUE(has(r.out, "set_tag Greeting hello & welcome\n")) << r.out;
    EXPECT_TRUE(has(r.out, "ping_rate 0 1 600\n")) << r.out;
    EXPECT_TRUE(has(r.out, "soap_method Vendor.Unknown 3\n")) << r.out;

    auto records = server.records();
    std::string bodies = all_bodies(records);
    // Each command answered once, with the outcome of its handler.
    EXPECT_EQ(count(bodies, "<SOAPStatus cmdId=\"1\" sc=\"0\" t=\""), 1u) << bodies;
    EXPECT_EQ(count(bodies, "<SOAPStatus cmdId=\"2\" sc=\"0\" t=\""), 1u);
    EXPECT_EQ(count(bodies, "<SOAPStatus cmdId=\"3\" sc=\"c0000003\" xsc=\"unknown method\""), 1u);
    EXPECT_EQ(count(bodies, "<Pr r=\"1000\"/>"), 1u);
    // The new rate: a ping on every quiet tick that follows (the run leaves several seconds for it
    // even on a loaded machine).
    EXPECT_GE(count(bodies, "<Pi t=\"systime\"/>"), 2u) << bodies;
    // Every message went over the one persistent connection.
    for (const auto &rec : records) {
        EXPECT_EQ(rec.connection, records[0].connection);
        EXPECT_EQ(rec.path, "/eMessage");
        EXPECT_TRUE(has(rec.head, "Content-Type: application/octet-stream\n"));
    }
}

TEST(DrmEndToEnd, WrongCaGivesTheCertificateError) {
    drm_sim::server server("server");
    kvx_test::run_result r = kvx_test::run({kvx_test::bin("drm_demo"), "--url", server.url("/eMessage", "localhost"),
                                            "--ca", drm_sim::cert("other_ca.pem"), "--run", "2"},
                                           {}, {}, 60s);
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_TRUE(has(r.out, "web_error 0 19\n")) << r.out;
    EXPECT_FALSE(has(r.out, "registered"));
    EXPECT_TRUE(has(r.err, "HTTP error: Server certificate issuer unknown")) << r.err;
    EXPECT_TRUE(server.records().empty());
}

// How far the peak may rise above a normal run. A plain build stays within about 2 MiB (an answer
// held whole would add its 10 MB); a sanitized one maps more around every large block (the faults
// this guards against grow it by hundreds). The peak is the program's own (VmHWM): getrusage
// would count this test's memory, which the child carries from the fork until its exec.
#if defined(__SANITIZE_ADDRESS__)
constexpr long peak_slack_kib = 64 * 1024;
#else
constexpr long peak_slack_kib = 6 * 1024;
#endif

long peak_rss_kib(const std::string &out) {
    size_t at = out.find("peak_rss ");
    return at == std::string::npos ? -1 : std::atol(out.c_str() + at + 9);
}

// Answers that would hold huge values (an internal entity used many times over in a 900 KiB
// answer, a 10 MB text value; no double quotes in them, they travel inside the script's JSON) are failed posts, and the program's memory stays near its normal
// run.
TEST(DrmEndToEnd, HugeValuesInAnswersAreRefusedWithoutTheMemory) {
    const std::vector<std::string> args = {"--items", "3", "--run", "7", "--retry", "2"};
    // Freed memory goes back at once even in a sanitized build, so the peak is that of the memory
    // in use (the sanitizer otherwise keeps what every failed post freed).
    const char *asan = std::getenv("ASAN_OPTIONS");
    const std::vector<std::string> env = {std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                                          ":quarantine_size_mb=0"};
    long normal = -1;
    {
        drm_sim::server server("server");
        kvx_test::run_result r = demo(server.url("/eMessage", "localhost"), args, "", env);
        expect_registered_and_drained(r, server);
        normal = peak_rss_kib(r.out);
        ASSERT_GT(normal, 0) << r.out;
    }

    // 900 KiB: a 60 KB entity, used 1400 times after enough plain bytes that the parser's own
    // guard against entity growth (a ratio to the bytes read) lets it grow to 84 MB.
    std::string uses;
    for (int i = 0; i < 1400; ++i) uses += "&e;";
    const std::string entity_answer = "<?xml version='1.0'?><!DOCTYPE SoapResponseBundle [<!ENTITY e '" +
                                      std::string(60000, 'x') + "'>]><SoapResponseBundle><!--" +
                                      std::string(830 * 1024, 'p') + "--><SOAP-ENV:Envelope>"
                                      "<SOAP-ENV:Body><EEnterpriseProxy.Response><Status>0" + uses +
                                      "</Status></EEnterpriseProxy.Response></SOAP-ENV:Body></SOAP-ENV:Envelope>"
                                      "</SoapResponseBundle>";
    const std::string long_answer = "<?xml version='1.0'?><SoapResponseBundle><A>" + std::string(10 * 1024 * 1024, 'v') +
                                    "</A></SoapResponseBundle>";
    struct row {
        const char *what;
        std::string body;
        const char *failure;  // in the engine's log
    };
    const row rows[] = {
        {"internal entity", entity_answer, "Invalid response to message sent to"},
        {"10 MB value", long_answer, "HTTP error: Bad HTTP response"},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.what);
        drm_sim::server server("server");
        server.plan(R"({"repeat": -1, "body": ")" + w.body + "\"}");
        // The 10 MB answer takes a while to arrive on a loaded machine: give it a longer run.
        std::vector<std::string> row_args = args;
        row_args[3] = "20";
        kvx_test::run_result r = demo(server.url("/eMessage", "localhost"), row_args, "", env);
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        EXPECT_FALSE(has(r.out, "registered 0")) << r.out;
        // The registration went out and failed each time (on a loaded machine a 10 MB answer may
        // take the whole run to refuse once).
        EXPECT_GE(server.records().size(), 1u) << r.out << r.err.substr(0, 2000);
        EXPECT_GE(count(r.err, w.failure), 1u) << r.err.substr(0, 2000);
        long peak = peak_rss_kib(r.out);
        ASSERT_GT(peak, 0) << r.out;
        EXPECT_LE(peak, normal + peak_slack_kib) << "normal run " << normal << " KiB";
    }
}

// Names and values holding every control character and broken UTF-8: the names the engine cannot
// write are refused, everything else reaches the server as well-formed messages (the server checks
// each one) with U+FFFD in place of the bad bytes, and the URL keeps working.
TEST(DrmEndToEnd, BadBytesInItemsNeverBlockTheServer) {
    drm_sim::server server("server");
    kvx_test::run_result r = demo(server.url("/eMessage", "localhost"), {"--hostile", "--items", "3", "--run", "10", "--until-drained"});
    expect_registered_and_drained(r, server);
    // 31 control characters and 8 broken sequences, each in a data item name and an alarm name;
    // tab, line feed and carriage return are characters a message can carry.
    EXPECT_TRUE(has(r.out, "hostile refused 72 accepted 6\n")) << r.out;
    EXPECT_FALSE(has(r.out, "post_failed")) << r.out;
    std::string bodies = all_bodies(server.records());
    const std::string fffd = "\xef\xbf\xbd";
    for (int i = 0; i < 39; ++i) {
        EXPECT_EQ(count(bodies, "n=\"Value" + std::to_string(i) + "\""), 1u) << i;
        EXPECT_EQ(count(bodies, "n=\"Ev" + std::to_string(i) + "\""), 1u) << i;
    }
    // Control characters other than tab, line feed and carriage return (28), and the broken
    // sequences (8, some of them several replacements), in a value and an event's text each.
    EXPECT_GE(count(bodies, "v" + fffd), 2u * 36u) << bodies.substr(0, 3000);
    EXPECT_EQ(server.malformed(), "");
}

// A status 1000 moves a registered device: it registers again at the new URL and what it had
// queued arrives there.
TEST(DrmEndToEnd, MovedDeviceRegistersAgain) {
    drm_sim::server server("server");
    server.plan(R"({"statuses": [{"code": 0}]})");
    server.plan(R"({"statuses": [{"code": 1000, "inst": {"url": "/eMessage2"}}]})");
    kvx_test::run_result r = demo(server.url("/eMessage", "localhost"), {"--items", "3", "--run", "10", "--retry", "1", "--until-drained"});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_TRUE(has(r.out, "drained 3 items")) << r.out;
    EXPECT_EQ(count(r.out, "registered 0\n"), 2u) << r.out;
    auto records = server.records();
    ASSERT_GE(records.size(), 4u);
    EXPECT_EQ(records[1].path, "/eMessage");
    EXPECT_EQ(records[2].path, "/eMessage2");
    EXPECT_TRUE(has(records[2].body, "<Re r=\"300000\"")) << records[2].body;
    std::string moved;
    for (size_t i = 2; i < records.size(); ++i) moved += records[i].body;
    for (const char *item : {"n=\"Item0\"", "n=\"Item1\"", "n=\"Item2\""}) EXPECT_EQ(count(moved, item), 1u) << item;
}

// tinyproxy on a fixed port of the test's own network, with a Basic login.
struct tinyproxy {
    static constexpr int port = 18888;
    tinyproxy() {
        std::string dir = kvx_test::scratch_dir();
        std::string conf = dir + "/tinyproxy.conf";
        std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\n"
                            << "Allow 127.0.0.1\nBasicAuth user secret\nLogLevel Info\n";
        log = dir + "/tinyproxy.log";
        proc = kvx_test::spawn({"/usr/bin/tinyproxy", "-d", "-c", conf}, {}, log, log);
        EXPECT_TRUE(kvx_test::eventually([&] { return has(drm_sim::read_file(log), "listening on"); }, 10s))
            << drm_sim::read_file(log);
    }
    ~tinyproxy() { proc.stop(); }
    std::string log;
    kvx_test::process proc;
};

TEST(DrmEndToEnd, ThroughAnHttpProxyWithBasicLogin) {
    drm_sim::server server("server");
    tinyproxy proxy;
    std::string via = "127.0.0.1:" + std::to_string(tinyproxy::port);
    kvx_test::run_result r = demo(server.url("/eMessage", "localhost"),
                                  {"--items", "3", "--run", "6", "--until-drained", "--http-proxy", via, "--proxy-user", "user"},
                                  "secret");
    expect_registered_and_drained(r, server);
    EXPECT_TRUE(has(drm_sim::read_file(proxy.log), "CONNECT")) << drm_sim::read_file(proxy.log);
    // The password never shows in the engine's log.
    EXPECT_FALSE(has(r.err, "secret"));

    kvx_test::run_result refused = demo(server.url("/eMessage", "localhost"),
                                        {"--run", "2", "--http-proxy", via, "--proxy-user", "user"}, "wrong");
    EXPECT_TRUE(has(refused.out, "web_error 0 15\n")) << refused.out << refused.err;
}

TEST(DrmEndToEnd, ThroughASocksProxyWithLogin) {
    drm_sim::server server("server");
    constexpr int port = 11080;
    std::string log = kvx_test::scratch_dir() + "/microsocks.log";
    kvx_test::process proxy =
        kvx_test::spawn({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", "user", "-P", "secret"},
                        {}, log, log);
    ASSERT_GT(proxy.pid, 0);
    std::string via = "127.0.0.1:" + std::to_string(port);
    // microsocks has no start-up line: the first connection may come before it listens.
    ASSERT_TRUE(kvx_test::eventually([&] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool up = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(fd);
        return up;
    }));

    kvx_test::run_result r = demo(server.url("/eMessage", "localhost"),
                                  {"--items", "3", "--run", "6", "--until-drained", "--socks-proxy", via, "--proxy-user", "user"},
                                  "secret");
    expect_registered_and_drained(r, server);

    kvx_test::run_result refused = demo(server.url("/eMessage", "localhost"),
                                        {"--run", "2", "--socks-proxy", via, "--proxy-user", "user"}, "wrong");
    EXPECT_TRUE(has(refused.out, "web_error 0 24\n")) << refused.out << refused.err;
    proxy.stop();
}

}  // namespace
