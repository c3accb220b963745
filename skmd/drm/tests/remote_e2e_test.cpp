// Remote sessions end to end: drm_demo with a socat echo service registered as an interface,
// against the simulated server's tunnel end over HTTPS. The interfaces are announced (Dapp/Ap);
// 1 MiB of random bytes sent by a client of the server's port for the session comes back
// identical while the server pings every 50 ms; the client's close comes back as command 6; an
// interface whose port is closed gives 7/2; "stop" gives the agent's 2; an unknown interface is
// answered c0000002 "failed".
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "drm_sim_support.h"
#include "tests/harness/kvx_testsupport.h"

namespace {

using namespace std::chrono_literals;

int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool has(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }

TEST(DrmRemoteEndToEnd, EchoServiceThroughTheTunnel) {
    drm_sim::server server("server");
    const std::string work = kvx_test::scratch_dir();
    kvx_test::process echo = kvx_test::spawn(
        {"/usr/bin/socat", "TCP-LISTEN:7000,bind=127.0.0.1,reuseaddr,fork", "PIPE"}, {}, work + "/socat.log",
        work + "/socat.log");
    ASSERT_TRUE(kvx_test::eventually([] {
        int fd = connect_to(7000);
        if (fd >= 0) close(fd);
        return fd >= 0;
    }, 20s));
    server.plan(R"({"remote_start": [{"session": "S", "interface": "echo", "timeout": 10, "ping_ms": 50},)"
                R"({"session": "D", "interface": "dead", "timeout": 10}, {"session": "N", "interface": "nope", "cmdId": "n1"}]})");
    kvx_test::process demo = kvx_test::spawn({kvx_test::bin("drm_demo"), "--url", server.url("/eMessage", "localhost"),
                                              "--ca", drm_sim::cert("ca.pem"), "--interface", "echo=127.0.0.1:7000",
                                              "--interface", "dead=127.0.0.1:7001", "--run", "60"},
                                             {}, work + "/demo.out", work + "/demo.err");
    const std::string tunnel = server.dir() + "/records/tunnel";
    auto recorded = [&](const std::string &line) { return has(drm_sim::read_file(tunnel), line); };
    ASSERT_TRUE(kvx_test::eventually([&] { return recorded("\tS\t2\t0\t1\t1\t-\n") && recorded("\tD\t2\t0\t1\t1\t-\n"); }, 30s))
        << drm_sim::read_file(tunnel) << drm_sim::read_file(work + "/demo.err");

    // 1 MiB through the session's port, back from the echo service.
    const int port = std::atoi(drm_sim::read_file(server.dir() + "/tunnels/S.port").c_str());
    const int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    std::string sent(1 << 20, '\0');
    std::mt19937 gen(17);
    for (char &c : sent) c = static_cast<char>(gen());
    std::thread writer([&] {
        size_t at = 0;
        while (at < sent.size()) {
            const ssize_t n = send(fd, sent.data() + at, sent.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return;
            at += static_cast<size_t>(n);
        }
    });
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (got.size() < sent.size() && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) continue;
        char buffer[65536];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    writer.join();
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent);
    close(fd);
    // The client's close reaches the agent as 6 and comes back as the agent's 6.
    EXPECT_TRUE(kvx_test::eventually([&] { return recorded("\tS\t2\t1\t6\t0\t-\n"); }, 20s)) << drm_sim::read_file(tunnel);

    // The server pinged every 50 ms: many ping replies.
    auto replies = [&] {
        size_t n = 0;
        const std::string lines = drm_sim::read_file(tunnel);
        for (size_t at = lines.find("\tS\t2\t0\t4\t0\t-\n"); at != std::string::npos;
             at = lines.find("\tS\t2\t0\t4\t0\t-\n", at + 1))
            ++n;
        return n;
    };
    EXPECT_TRUE(kvx_test::eventually([&] { return replies() >= 10; }, 30s)) << replies();

    // A closed port: 7/2.
    const int dead = connect_to(std::atoi(drm_sim::read_file(server.dir() + "/tunnels/D.port").c_str()));
    ASSERT_GE(dead, 0);
    EXPECT_TRUE(kvx_test::eventually([&] { return recorded("\tD\t2\t1\t7\t2\tSocket connection failed\n"); }, 20s))
        << drm_sim::read_file(tunnel);
    close(dead);

    // Stop.
    std::ofstream(server.dir() + "/tunnels/S.cmd", std::ios::app) << "stop\n";
    EXPECT_TRUE(kvx_test::eventually([&] { return recorded("\tS\t2\t0\t2\t1\t-\n"); }, 20s)) << drm_sim::read_file(tunnel);

    // The announcement and the refused session's status go out with the engine's next post,
    // which may come after everything above on a quick run: wait for them before stopping.
    std::string bodies;
    auto posted = [&] {
        bodies.clear();
        for (const auto &r : server.records()) bodies += r.body;
        return has(bodies, "</Dapp>") && has(bodies, "<SOAPStatus cmdId=\"n1\"");
    };
    EXPECT_TRUE(kvx_test::eventually(posted, 60s));
    demo.stop();
    echo.stop();
    EXPECT_TRUE(has(bodies, "<Dapp><Ap n=\"echo\" de=\"echo\" lo=\"lo\" co=\"C7000\"/><Ap n=\"dead\" de=\"dead\" lo=\"lo\" "
                            "co=\"C7001\"/></Dapp>"))
        << bodies.substr(0, 2000);
    EXPECT_TRUE(has(bodies, "<SOAPStatus cmdId=\"n1\" sc=\"c0000002\" xsc=\"failed\""));
    EXPECT_EQ(server.malformed(), "");
}

}  // namespace
