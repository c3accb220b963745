// The HTTP user agent against real peers: the simulated server over HTTP and HTTPS, and scripted
// TCP peers for broken servers, SOCKS proxies and HTTP proxies. Every failure must arrive as the
// result code that names it.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <string>

#include <openssl/ssl.h>

#include "drm_sim_support.h"
#include "skmd/drm/ae_drm.h"
#include "skmd/drm/ae_web.h"
#include "skmd/drm/ae_web_agent.h"

namespace {

using namespace std::chrono_literals;
using drm_sim::read_n;
using drm_sim::read_request;
using drm_sim::tcp_peer;
using drm_sim::write_all;

// Content-Length matches the two bytes of "ok", so the client knows where the body ends without
// waiting for the connection to close.
const std::string ok_response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// What became of one request.
struct outcome {
    // Set by both ways a request can end, failure and completion; the loop in fetch waits on it.
    bool ended = false;
    // Written by the failure callback alone, so 0 after the end means an HTTP answer came through
    // in full.
    int32_t error = 0;
    int32_t status = 0;
    // Status from the head, recorded before any body data. A request that fails later keeps it
    // while status stays 0, because status is written at completion.
    int32_t head_status = 0;
    std::string body;
    // Most body bytes the owner takes; the default SIZE_MAX sets no practical limit.
    size_t body_limit = SIZE_MAX;
};

// Filled by position: failure, head received, body data, completion. Each callback casts user_data
// to an outcome, so a request using this handler must point there, and the outcome must live as
// long as callbacks can come.
const ae_web_request_handler recording = {
    [](ae_web_request *r, int32_t result) {
        auto *o = static_cast<outcome *>(r->user_data);
        o->ended = true;
        o->error = result;
    },
    [](ae_web_request *r, int32_t status) { static_cast<outcome *>(r->user_data)->head_status = status; },
    [](ae_web_request *r, const char *data, size_t length) {
        auto *o = static_cast<outcome *>(r->user_data);
        // The piece that would pass the limit is refused whole, before anything is appended, so
        // body never exceeds body_limit. Returning false makes the agent fail the request.
        if (o->body.size() + length > o->body_limit) return false;
        o->body.append(data, length);
        return true;
    },
    [](ae_web_request *r, int32_t status) {
        auto *o = static_cast<outcome *>(r->user_data);
        o->ended = true;
        o->status = status;
    },
};

class Web : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(ae_initialize(), AE_SUCCESS);
        ae_drm_set_log_level(0);
        agent_ = ae_web_user_agent_new();
        ASSERT_NE(agent_, nullptr);
    }
    void TearDown() override {
        // Reverse order of SetUp: the agent goes while the engine is still initialized.
        ae_web_user_agent_destroy(agent_);
        ae_shutdown();
    }

    // TLS from scratch: level, validation and CA file.
    static void use_tls(int32_t level, int32_t validate, const std::string &ca) {
        // A reference into the engine's shared settings, so the reset below changes what later
        // requests use, not a local copy.
        ae_web_ssl_settings &ssl = ae_web_state().ssl;
        // The context must be freed before the settings are overwritten, since the assignment
        // drops the last pointer to it here. Tests that call this in a loop would otherwise leak
        // one context for each turn.
        if (ssl.ssl_context != nullptr) SSL_CTX_free(ssl.ssl_context);
        ssl = ae_web_ssl_settings{};
        // An empty name is passed on as a null CA file. ASSERT leaves this helper only, so the
        // calling test runs on after a failure here.
        ASSERT_EQ(ae_web_set_ssl(level, validate, ca.empty() ? nullptr : ca.c_str()), AE_SUCCESS);
    }

    // Runs one request to its end (at most 30 s).
    outcome fetch(const std::string &url, const std::string &body = "<eMessage/>", int32_t http11 = 1,
                  int32_t persistent = 0, ae_time_value timeout = {10, 0}, size_t body_limit = SIZE_MAX) {
        // Declared before the request and therefore destroyed after it: if the loop gives up, the
        // request is gone before the outcome its callbacks write to.
        outcome o;
        o.body_limit = body_limit;
        ae_web_request r;
        r.handler = &recording;
        r.user_data = &o;
        r.url = url;
        r.http11 = http11;
        r.persistent = persistent;
        r.timeout = timeout;
        // A bare pointer and length, so a body may hold any bytes. The string behind it, even a
        // temporary or the default argument, lives until the call to fetch has ended.
        r.body = body.data();
        r.body_length = body.size();
        ae_web_request *list[] = {&r};
        EXPECT_EQ(ae_web_user_agent_submit(agent_, list, 1), AE_SUCCESS);
        auto until = std::chrono::steady_clock::now() + 30s;
        // Each round lasts at most 200 ms, so the loop looks at ended and at its own deadline
        // several times a second.
        const ae_time_value round = {0, 200000};
        while (!o.ended && std::chrono::steady_clock::now() < until)
            EXPECT_EQ(ae_web_user_agent_run(agent_, &round), AE_SUCCESS);
        EXPECT_TRUE(o.ended) << url;
        // Holds for persistent requests too: a connection kept idle for reuse does not count as
        // work in progress.
        EXPECT_FALSE(ae_web_user_agent_busy(agent_));
        return o;
    }

    ae_web_user_agent *agent_ = nullptr;
};

// ---------------------------------------------------------------- plain HTTP

TEST_F(Web, PostGoesOutAsRawBytesWithItsLength) {
    drm_sim::server server("", drm_sim::bodies::raw);
    outcome o = fetch(server.url(), "<eMessage id=\"1\"/>");
    EXPECT_EQ(o.error, 0);
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(o.head_status, 200);
    EXPECT_NE(o.body.find("<SoapResponseBundle>"), std::string::npos);

    // The last argument clears http11, which must show up as HTTP/1.0 in the second record.
    outcome old = fetch(server.url("/old"), "abc", 0);
    EXPECT_EQ(old.status, 200);

    // The server may write its record after the client already has the answer, so the records are
    // waited for before they are read.
    ASSERT_TRUE(server.wait_records(2));
    auto records = server.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].method, "POST");
    EXPECT_EQ(records[0].version, "HTTP/1.1");
    EXPECT_EQ(records[0].body, "<eMessage id=\"1\"/>");
    EXPECT_NE(records[0].head.find("Content-Type: application/octet-stream\n"), std::string::npos) << records[0].head;
    // The 18 bytes of the body sent above, with its quotes unescaped.
    EXPECT_NE(records[0].head.find("Content-Length: 18\n"), std::string::npos);
    // With an Expect header the client could hold the body back until the server sends an interim
    // 100 answer.
    EXPECT_EQ(records[0].head.find("Expect"), std::string::npos);
    EXPECT_EQ(records[1].version, "HTTP/1.0");
    EXPECT_EQ(records[1].path, "/old");
    EXPECT_EQ(records[1].body, "abc");
}

TEST_F(Web, PersistentRequestsReuseTheirConnection) {
    drm_sim::server server("", drm_sim::bodies::raw);
    // Records 0 to 2 come from these persistent requests, 3 and 4 from the two that follow.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(fetch(server.url(), "p", 1, 1).status, 200);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(fetch(server.url(), "n", 1, 0).status, 200);
    ASSERT_TRUE(server.wait_records(5));
    auto records = server.records();
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[1].connection, records[0].connection);
    EXPECT_EQ(records[2].connection, records[0].connection);
    // The first non-persistent request may still use the kept connection; it closes it.
    EXPECT_NE(records[4].connection, records[3].connection);
}

TEST_F(Web, TransportFailuresGiveTheirCodes) {
    drm_sim::server server("", drm_sim::bodies::raw);
    // Used up by the one row that goes to this server, which gets its connection closed in place
    // of an answer.
    server.plan(R"({"close": true})");
    tcp_peer garbage([](int fd, int) {
        // The request is read before anything is sent: closing a socket with unread input can
        // cause a reset, which would be a different failure from the one this peer stands for.
        read_request(fd);
        write_all(fd, "HELLO THERE\r\n\r\n");
    });
    tcp_peer resetter([](int fd, int) {
        read_request(fd);
        // Linger switched on with zero seconds makes the close send a reset instead of an orderly
        // end, which sets this peer apart from the lost connection cases.
        linger l{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    });
    tcp_peer short_body([](int fd, int) {
        read_request(fd);
        // Ten bytes of the announced 100, then the connection ends.
        write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten b");
    });
    // A server that wants a login the engine can speak (Basic), or only one it cannot.
    tcp_peer basic_login([](int fd, int) {
        // Keeps answering on the same connection until read_request comes back empty, because a
        // client with a login may ask again with credentials after the first 401.
        while (!read_request(fd).empty())
            write_all(fd, "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"s\"\r\nContent-Length: 0\r\n\r\n");
    });
    tcp_peer other_login([](int fd, int) {
        while (!read_request(fd).empty())
            write_all(fd, "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Negotiate\r\nContent-Length: 0\r\n\r\n");
    });
    // The peer is there to obtain a port number from the system. Once its scope ends nobody
    // listens there, so a connect is refused.
    int closed_port = 0;
    {
        tcp_peer gone([](int, int) {});
        closed_port = gone.port();
    }
    // The login goes in front of the host as the user part of the URL, "user:pw@"; the default
    // leaves it out.
    auto at = [](const tcp_peer &peer, const char *login = "") {
        return std::string("http://") + login + "127.0.0.1:" + std::to_string(peer.port()) + "/";
    };

    struct row {
        const char *what;
        std::string url;
        int32_t result;
    };
    // The .invalid domain is reserved and never resolves. The "no route" row needs a test machine
    // whose network reports its private address as unreachable.
    const row rows[] = {
        {"closed without an answer", server.url(), AE_CONNECTION_LOST},
        {"nobody listening", "http://127.0.0.1:" + std::to_string(closed_port) + "/eMessage", AE_CONNECTION_REFUSED},
        {"not an HTTP answer", "http://127.0.0.1:" + std::to_string(garbage.port()) + "/", AE_BAD_HTTP_RESPONSE},
        {"reset", "http://127.0.0.1:" + std::to_string(resetter.port()) + "/", AE_CONNECTION_RESET},
        {"body shorter than announced", at(short_body), AE_CONNECTION_LOST},
        {"login refused", at(basic_login, "user:pw@"), AE_HTTP_AUTH_FAILED},
        {"login needed, none given", at(basic_login), AE_HTTP_AUTH_FAILED},
        {"only a login method not spoken", at(other_login, "user:pw@"), AE_HTTP_AUTH_METHOD_UNSUPPORTED},
        {"no such host", "http://nohost.invalid/eMessage", AE_UNKNOWN_HOST},
        {"no route", "http://10.255.255.1/eMessage", AE_NETWORK_UNREACHABLE},
        {"unusable URL", "http://exa mple/", AE_BAD_URL},
        {"other scheme", "ftp://127.0.0.1/", AE_BAD_URL},
    };
    for (const row &r : rows) {
        outcome o = fetch(r.url);
        EXPECT_EQ(o.error, r.result) << r.what;
        // The completion callback must not have run: a 401 that ends in a login failure is
        // reported as an error, not as status 401.
        EXPECT_EQ(o.status, 0) << r.what;
    }

    // A refusal that asks for no login is an answer like any other.
    tcp_peer forbidden([](int fd, int) {
        // The same login offer as basic_login but with 403, so the status decides and not the
        // WWW-Authenticate header.
        while (!read_request(fd).empty())
            write_all(fd, "HTTP/1.1 403 Forbidden\r\nWWW-Authenticate: Basic realm=\"s\"\r\nContent-Length: 0\r\n\r\n");
    });
    outcome o = fetch(at(forbidden, "user:pw@"));
    EXPECT_EQ(o.error, 0);
    EXPECT_EQ(o.status, 403);
}

TEST_F(Web, SilentServerTimesOut) {
    drm_sim::server server("", drm_sim::bodies::raw);
    server.plan(R"({"silent": true})");
    auto started = std::chrono::steady_clock::now();
    // A timeout of one second instead of the default ten.
    outcome o = fetch(server.url(), "x", 1, 0, {1, 0});
    EXPECT_EQ(o.error, AE_CONNECTION_TIMED_OUT);
    // Ten seconds is also the default timeout of fetch, so staying below it shows that the
    // request's own value was applied.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(Web, BodyTheOwnerRefusesFailsTheRequest) {
    drm_sim::server server("", drm_sim::bodies::raw);
    // The limit of 10 bytes is shorter than the server's answer, which contains at least the 20
    // characters of <SoapResponseBundle>. The head is a normal one, and the failure comes from the
    // refused data.
    outcome o = fetch(server.url(), "x", 1, 0, {10, 0}, 10);
    EXPECT_EQ(o.error, AE_BAD_HTTP_RESPONSE);
    EXPECT_EQ(o.status, 0);
}

TEST_F(Web, WithdrawnRequestIsNeverCalledBack) {
    drm_sim::server server("", drm_sim::bodies::raw);
    server.plan(R"({"delay": 1})");
    // Outside the block on purpose: it must outlive the request so that a late callback would be
    // seen in ended.
    outcome o;
    {
        ae_web_request r;
        r.handler = &recording;
        r.user_data = &o;
        r.url = server.url();
        ae_web_request *list[] = {&r};
        ASSERT_EQ(ae_web_user_agent_submit(agent_, list, 1), AE_SUCCESS);
        // One round of at most 100 ms, well inside the server's delay of one second, so the
        // request is still under way when the block ends.
        const ae_time_value round = {0, 100000};
        ae_web_user_agent_run(agent_, &round);
        EXPECT_TRUE(ae_web_user_agent_busy(agent_));
    }
    // Nothing withdraws the request explicitly; its destruction at the end of the block does, and
    // the agent must be idle at once.
    EXPECT_FALSE(ae_web_user_agent_busy(agent_));
    const ae_time_value round = {0, 100000};
    // Up to two seconds of further rounds, which gives the delayed answer a chance to arrive.
    for (int i = 0; i < 20; ++i) ae_web_user_agent_run(agent_, &round);
    EXPECT_FALSE(o.ended);
}

// ---------------------------------------------------------------- TLS

TEST_F(Web, HttpsNeedsATlsLevel) {
    drm_sim::server server("server", drm_sim::bodies::raw);
    use_tls(0, 1, drm_sim::cert("ca.pem"));
    EXPECT_EQ(fetch(server.url()).error, AE_SSL_GENERAL_ERROR);
    // The request has to fail before anything is sent, so the server has recorded nothing.
    EXPECT_TRUE(server.records().empty());
}

TEST_F(Web, ServerCertificateAndHostNameAreChecked) {
    struct row {
        const char *cert;  // server certificate
        const char *host;
        const char *ca;  // CA file the engine trusts
        int32_t validate;
        int32_t error;
    };
    // The "server" certificate is good for both the host name and the loopback address. The last
    // row has two defects, expiry and an unknown issuer, and neither counts with validation off.
    const row rows[] = {
        {"server", "localhost", "ca.pem", 1, 0},
        {"server", "127.0.0.1", "ca.pem", 1, 0},
        // No subject alternative name: the common name decides.
        {"cn_only", "localhost", "ca.pem", 1, 0},
        {"wronghost", "localhost", "ca.pem", 1, AE_SSL_CERT_VALIDATION_FAILED},
        {"expired", "localhost", "ca.pem", 1, AE_SSL_CERT_INVALID},
        {"server", "localhost", "other_ca.pem", 1, AE_SSL_ISSUER_UNKNOWN},
        // Without validation the connection is made all the same.
        {"expired", "localhost", "other_ca.pem", 0, 0},
    };
    for (const row &r : rows) {
        // The certificate is fixed when the server is made, so each row starts its own.
        drm_sim::server server(r.cert, drm_sim::bodies::raw);
        use_tls(AE_WEB_CRYPTO_MEDIUM, r.validate, drm_sim::cert(r.ca));
        outcome o = fetch(server.url("/eMessage", r.host));
        EXPECT_EQ(o.error, r.error) << r.cert << " at " << r.host << " trusting " << r.ca;
        EXPECT_EQ(o.status, r.error == 0 ? 200 : 0) << r.cert;
    }
}

TEST_F(Web, EveryCryptoLevelConnectsWithTls12OrLater) {
    drm_sim::server server("server", drm_sim::bodies::raw);
    for (int32_t level : {1, 2, 3, 9}) {
        // Rebuilds the TLS settings on every turn, so no level is tested with the context of the
        // one before.
        use_tls(level, 1, drm_sim::cert("ca.pem"));
        EXPECT_EQ(fetch(server.url("/eMessage", "localhost")).status, 200) << "level " << level;
    }
}

TEST_F(Web, PlainServerBehindHttpsFailsTheHandshake) {
    drm_sim::server server("", drm_sim::bodies::raw);
    use_tls(AE_WEB_CRYPTO_MEDIUM, 1, drm_sim::cert("ca.pem"));
    // Put together by hand because the server's own URL would carry the plain http scheme.
    std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/eMessage";
    EXPECT_EQ(fetch(url).error, AE_SSL_HANDSHAKE_FAILED);
}

// ---------------------------------------------------------------- SOCKS proxies

// A SOCKS 5 proxy that asks for a login, accepts it when it is user/secret, answers the connect
// request with reply and then plays the server itself.
void socks5_peer(int fd, char reply) {
    // The greeting is the version and the number of login methods, followed by one byte for each
    // method.
    std::string hello = read_n(fd, 2);
    if (hello.size() < 2) return;
    // The cast keeps a length byte of 128 or more from turning negative where char is signed.
    read_n(fd, static_cast<unsigned char>(hello[1]));
    // Chooses method 2, user name and password, whatever the client offered.
    write_all(fd, std::string("\x05\x02", 2));
    // The login message has its own version byte, then the user name's length and text, then the
    // password's length and text.
    std::string head = read_n(fd, 2);
    if (head.size() < 2) return;
    std::string user = read_n(fd, static_cast<unsigned char>(head[1]));
    std::string plen = read_n(fd, 1);
    std::string password = read_n(fd, plen.empty() ? 0 : static_cast<unsigned char>(plen[0]));
    bool good = user == "user" && password == "secret";
    // Status 0 accepts the login and any other value refuses it. The zero is added as a char,
    // since as a string literal it would end at once and add nothing.
    write_all(fd, std::string("\x01", 1) + (good ? '\0' : '\x01'));
    if (!good) return;
    // Version, command, a reserved byte and the address type, which decides how many bytes follow.
    std::string request = read_n(fd, 4);
    if (request.size() < 4) return;
    // Type 3 is a host name behind a length byte. For server.example that byte is 14, so 16 bytes
    // are read, the last two being the port. Type 1 is an IPv4 address of 4 bytes, and anything
    // else is read as IPv6 with 16.
    if (request[3] == 3) read_n(fd, static_cast<unsigned char>(read_n(fd, 1)[0]) + 2u);
    else read_n(fd, (request[3] == 1 ? 4u : 16u) + 2u);
    // Ten bytes in all: version, reply, reserved, address type 1, then an all-zero IPv4 address
    // and port. The explicit length is needed because the literal starts with a NUL.
    write_all(fd, std::string("\x05", 1) + reply + std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8));
    if (reply != 0) return;
    // After a granted connect the same socket carries the HTTP exchange.
    read_request(fd);
    write_all(fd, ok_response);
}

TEST_F(Web, SocksRepliesGiveTheirCodes) {
    struct row {
        char reply;
        int32_t result;
    };
    // Reply 0 grants the connect; 1 to 8 are the failures the SOCKS 5 standard defines, each with
    // a result code of its own.
    const row rows[] = {{0, 0},       {1, AE_SOCKS_GENERAL_FAILURE},         {2, AE_SOCKS_NOT_ALLOWED},
                        {3, AE_SOCKS_NETWORK_UNREACHABLE}, {4, AE_SOCKS_HOST_UNREACHABLE},
                        {5, AE_SOCKS_CONNECTION_REFUSED}, {6, AE_SOCKS_TTL_EXPIRED},
                        {7, AE_SOCKS_COMMAND_UNSUPPORTED}, {8, AE_SOCKS_ADDRESS_UNSUPPORTED}};
    for (const row &r : rows) {
        tcp_peer proxy([&](int fd, int) { socks5_peer(fd, r.reply); });
        ASSERT_EQ(ae_web_set_proxy(AE_WEB_PROXY_SOCKS, "127.0.0.1", static_cast<uint16_t>(proxy.port()), "user", "secret"),
                  AE_SUCCESS);
        // The .example domain is reserved, so the request can succeed only if the proxy is given
        // the name to resolve.
        outcome o = fetch("http://server.example/eMessage");
        EXPECT_EQ(o.error, r.result) << "reply " << int(r.reply);
        EXPECT_EQ(o.status, r.result == 0 ? 200 : 0);
        if (r.result == 0) {
            EXPECT_EQ(o.body, "ok");
        }
    }
}

TEST_F(Web, SocksLoginRefused) {
    tcp_peer proxy([](int fd, int) { socks5_peer(fd, 0); });
    // The peer accepts "secret" alone, so it answers the login with status 1 and closes.
    ASSERT_EQ(ae_web_set_proxy(AE_WEB_PROXY_SOCKS, "127.0.0.1", static_cast<uint16_t>(proxy.port()), "user", "wrong"),
              AE_SUCCESS);
    EXPECT_EQ(fetch("http://server.example/eMessage").error, AE_SOCKS_AUTH_FAILED);

    tcp_peer no_method([](int fd, int) {
        std::string hello = read_n(fd, 2);
        read_n(fd, hello.size() == 2 ? static_cast<unsigned char>(hello[1]) : 0);
        // Method 0xff means that none of the offered methods is acceptable. No login is configured
        // here, yet the result is the same as for a wrong password.
        write_all(fd, std::string("\x05\xff", 2));
    });
    ASSERT_EQ(ae_web_set_proxy(AE_WEB_PROXY_SOCKS, "127.0.0.1", static_cast<uint16_t>(no_method.port()), nullptr, nullptr),
              AE_SUCCESS);
    EXPECT_EQ(fetch("http://server.example/eMessage").error, AE_SOCKS_AUTH_FAILED);
}

// A proxy that answers SOCKS 5 in another version; from its second connection on, a SOCKS 4a
// request gets the answer v4.
void socks4_peer(int fd, char v4_version) {
    // The first byte is the protocol version, enough to tell the two kinds of request apart.
    std::string first = read_n(fd, 1);
    if (first == "\x05") {
        read_n(fd, static_cast<unsigned char>(read_n(fd, 1)[0]));
        // The reply starts with 0 where a SOCKS 5 server must send 5, which tells the client to
        // try the older version on a new connection.
        write_all(fd, std::string("\x00\x5b", 2));
        return;
    }
    // VN CD port(2) ip(4) user NUL host NUL
    read_n(fd, 7);
    // The version byte was taken above, so the seven bytes just read are the command, port and
    // address. The two texts that follow have no length and are found by their ending NULs.
    int nuls = 0;
    char c;
    while (nuls < 2 && read(fd, &c, 1) == 1)
        if (c == '\0') ++nuls;
    // Eight bytes: the version, 0x5a for granted, then port and address as zeros.
    write_all(fd, std::string(1, v4_version) + std::string("\x5a\x00\x00\x00\x00\x00\x00", 7));
    // A proper SOCKS 4 reply carries version 0. With any other value the client is expected to
    // give up, so no HTTP request is awaited.
    if (v4_version != 0) return;
    read_request(fd);
    write_all(fd, ok_response);
}

TEST_F(Web, SocksVersion4IsSpokenWhenVersion5IsNot) {
    int connections = 0;
    tcp_peer proxy([&](int fd, int n) {
        // n counts connections from zero, so this is the number made so far.
        connections = n + 1;
        socks4_peer(fd, 0);
    });
    ASSERT_EQ(ae_web_set_proxy(AE_WEB_PROXY_SOCKS, "127.0.0.1", static_cast<uint16_t>(proxy.port()), "user", "pw"),
              AE_SUCCESS);
    outcome o = fetch("http://server.example/eMessage");
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(o.body, "ok");
    // One connection for the refused version 5 greeting and one for the version 4a request.
    EXPECT_EQ(connections, 2);
    // The agent remembers: the next request speaks version 4a at once.
    EXPECT_EQ(fetch("http://server.example/eMessage").status, 200);
    EXPECT_EQ(connections, 3);
}

TEST_F(Web, SocksInNoKnownVersion) {
    // Version 5 is turned down first, then the 4a answer carries version 7, so neither protocol
    // fits.
    tcp_peer proxy([](int fd, int) { socks4_peer(fd, 7); });
    ASSERT_EQ(ae_web_set_proxy(AE_WEB_PROXY_SOCKS, "127.0.0.1", static_cast<uint16_t>(proxy.port()), nullptr, nullptr),
              AE_SUCCESS);
    EXPECT_EQ(fetch("http://server.example/eMessage").error, AE_SOCKS_WRONG_VERSION);
}

// ---------------------------------------------------------------- HTTP proxies

TEST_F(Web, HttpProxyLoginRefused) {
    struct row {
        const char *offer;
        int32_t result;
    };
    // The offered method decides the code: Basic can be tried with the configured login and is
    // refused again, while Negotiate cannot be tried at all.
    const row rows[] = {{"Basic realm=\"proxy\"", AE_HTTP_AUTH_FAILED}, {"Negotiate", AE_HTTP_AUTH_METHOD_UNSUPPORTED}};
    for (const row &r : rows) {
        std::string offer = r.offer;
        tcp_peer proxy([&](int fd, int) {
            // Answers every request on the connection with 407, the repeated one with credentials
            // included, until the client closes.
            while (!read_request(fd).empty())
                write_all(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: " + offer +
                                  "\r\nContent-Length: 0\r\n\r\n");
        });
        ASSERT_EQ(ae_web_set_proxy(AE_WEB_PROXY_HTTP, "127.0.0.1", static_cast<uint16_t>(proxy.port()), "user", "pw"),
                  AE_SUCCESS);
        EXPECT_EQ(fetch("http://server.example/eMessage").error, r.result) << r.offer;
    }
}

TEST_F(Web, HttpsThroughAProxyThatRefusesTheTunnel) {
    tcp_peer proxy([](int fd, int) {
        // For https the client first asks the proxy in clear text for a tunnel. The refusal comes
        // before any TLS handshake, so the expected result is the login failure and not a TLS
        // error.
        while (!read_request(fd).empty())
            write_all(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
                          "Content-Length: 0\r\n\r\n");
    });
    // Needed even though no handshake takes place, because an https request without a TLS level
    // fails before it connects.
    use_tls(AE_WEB_CRYPTO_MEDIUM, 1, drm_sim::cert("ca.pem"));
    ASSERT_EQ(ae_web_set_proxy(AE_WEB_PROXY_HTTP, "127.0.0.1", static_cast<uint16_t>(proxy.port()), "user", "pw"),
              AE_SUCCESS);
    EXPECT_EQ(fetch("https://server.example/eMessage").error, AE_HTTP_AUTH_FAILED);
}

}  // namespace
