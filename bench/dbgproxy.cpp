// Debugger proxy throughput: a client on the proxy's port and the simulated appliance on the line,
// with linkd_reader, linkd_writer and dbgproxyd between them and no pacing. Measures client to
// appliance bytes per second (each byte one short frame) and appliance to client (short frames
// merged into packets by the reader), against the short-frame line rate: two line bytes per data
// byte at 11,520 B/s, 5,760 B/s (goal: at least 10 times that both ways). Bytes go in windows of
// 1024, each waited for before the next, as a debugger's request and answer do.
//
// Run inside the sandbox, from a build without sanitizers:
//   build-rel/bin/kvx_sandbox -- build-rel/bin/bench_dbgproxy [bytes, default 16384]
#include <arpa/inet.h>
#include <chrono>
#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/kvx_path.h"
#include "link/link_wire.h"
#include "sim/appliance/sim_appliance.h"

namespace {

constexpr double kShortFrameRate = LINK_LINE_RATE / 2.0;
constexpr size_t kWindow = 1024;

std::string bin_dir() {
    char self[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string p(self, n > 0 ? static_cast<size_t>(n) : 0);
    return p.substr(0, p.rfind('/'));
}

pid_t start(const std::vector<std::string> &argv) {
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> v;
        for (const auto &a : argv) v.push_back(const_cast<char *>(a.c_str()));
        v.push_back(nullptr);
        execv(v[0], v.data());
        _exit(127);
    }
    return pid;
}

int connect_proxy() {
    for (int i = 0; i < 500; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(1234);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
        close(fd);
        usleep(10000);
    }
    return -1;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void report(const char *what, size_t n, double s) {
    const double rate = static_cast<double>(n) / s;
    std::printf("%-22s %7zu bytes in %6.3f s: %9.0f B/s = %6.1f x the short-frame line rate\n",
                what, n, s, rate, rate / kShortFrameRate);
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IONBF, 0);
    const size_t n = argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 16384;
    if (kvx_board_root().empty()) {
        std::fprintf(stderr, "bench_dbgproxy: run it inside the sandbox (KVX_ROOT unset)\n");
        return 2;
    }
    for (const char *d : {"/orvane", "/orvane/run", "/dev", "/proc", "/proc/kvx", "/var",
                          "/var/run"}) {
        mkdir(kvx_board_path(d).c_str(), 0755);
    }
    // A module that has already asked for forwarding: no wait for the stub's first packet.
    const std::string flag = kvx_board_path("/orvane/run/TCPForwardingEnabled");
    fclose(fopen(flag.c_str(), "w"));

    sim_link line;
    if (sim_link_open(line, kvx_board_path("/dev/ttyS0")) != 0) {
        std::perror("bench_dbgproxy: line");
        return 1;
    }
    const std::string bin = bin_dir();
    const pid_t reader = start({bin + "/linkd_reader", "-f"});
    const pid_t writer = start({bin + "/linkd_writer", "-f"});
    const pid_t proxy = start({bin + "/dbgproxyd"});
    waitpid(proxy, nullptr, 0);  // it detaches
    const int client = connect_proxy();
    if (client < 0) {
        std::fprintf(stderr, "bench_dbgproxy: the proxy does not listen\n");
        return 1;
    }
    std::vector<unsigned char> data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<unsigned char>('!' + i % 90);

    // Client to appliance, a window of kWindow bytes at a time (the line has no flow control: a
    // writer far ahead of the reader overruns the appliance's receive buffer).
    auto t0 = std::chrono::steady_clock::now();
    size_t got = 0;
    bool intact = true;
    for (size_t sent = 0; sent < n && got == sent;) {
        const size_t take = std::min(kWindow, n - sent);
        if (write(client, data.data() + sent, take) != static_cast<ssize_t>(take)) return 1;
        sent += take;
        while (got < sent) {
            sim_packet p;
            if (sim_recv(line, p, 5000) != 1) break;
            if (p.dest != LINK_DEST_GDB) continue;
            for (unsigned char c : p.payload) intact = intact && got < n && data[got++] == c;
        }
    }
    report("client -> appliance", got, seconds_since(t0));
    if (got != n || !intact) std::printf("  lost or changed bytes: %zu of %zu arrived\n", got, n);

    // Appliance to client, the same windows: the link reader drops what key 13 cannot take.
    t0 = std::chrono::steady_clock::now();
    std::vector<unsigned char> back;
    for (size_t sent = 0; sent < n && back.size() == sent;) {
        const size_t take = std::min(kWindow, n - sent);
        if (sim_send_short(line, LINK_SHORT_GDB, data.data() + sent, take) != 0) return 1;
        sent += take;
        while (back.size() < sent) {
            pollfd pfd {client, POLLIN, 0};
            if (poll(&pfd, 1, 5000) <= 0) break;
            unsigned char buf[4096];
            const ssize_t r = read(client, buf, sizeof buf);
            if (r <= 0) break;
            back.insert(back.end(), buf, buf + r);
        }
    }
    report("appliance -> client", back.size(), seconds_since(t0));
    if (back != data) std::printf("  lost or changed bytes: %zu of %zu arrived\n", back.size(), n);

    close(client);
    usleep(200000);
    for (pid_t pid : {reader, writer}) kill(pid, SIGTERM);
    for (pid_t pid : {reader, writer}) waitpid(pid, nullptr, 0);
    sim_link_close(line);
    return got == n && intact && back == data ? 0 : 1;
}
