// Serial-link throughput: queue key 1 -> linkd_writer -> pty -> (byte loopback) -> pty ->
// linkd_reader -> destination queue, with no pacing, for three loads in one run:
// 1024-byte random payloads, 1024 x 0xFF payloads (every byte escaped) and one-byte console
// frames. Prints payload bytes per second as a multiple of the line rate (11,520 B/s at 115200
// baud) and the CPU time the two daemons spent per frame. The goal: at least 100 x for random
// payloads, so the module is never what limits the line.
//
// Run inside the sandbox (queues and /dev/ttyS0 of its own), from a build without sanitizers:
//   build-rel/bin/kvx_sandbox -- build-rel/bin/bench_link [frames]
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <random>
#include <string>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/kvx_path.h"
#include "common/kvx_pkt.h"
#include "common/kvx_queue.h"
#include "link/link_stats.h"
#include "sim/appliance/sim_appliance.h"

namespace {

using clock_type = std::chrono::steady_clock;

std::string bin_dir() {
    char self[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string p(self, n > 0 ? static_cast<size_t>(n) : 0);
    return p.substr(0, p.rfind('/'));
}

pid_t start(const std::string &program) {
    const pid_t pid = fork();
    if (pid == 0) {
        execl(program.c_str(), program.c_str(), "-f", static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

// CPU time of a process in nanoseconds (first field of its schedstat).
long long cpu_ns(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    long long ns = 0;
    in >> ns;
    return ns;
}

// The reader never waits for a full queue, so the destination queues get room for a burst: new
// queues of this IPC namespace take their capacity from msgmnb.
void raise_queue_capacity(int bytes) {
    std::ofstream("/proc/sys/kernel/msgmnb") << bytes << "\n";
}

struct load {
    const char *name;
    int dest;
    size_t len;
    int frames;
    bool random;
    unsigned char fill;
};

void run_load(const load &l, pid_t writer, pid_t reader) {
    std::vector<link_msg> msgs(64);
    std::mt19937 rng(1);
    for (auto &m : msgs) {
        m = link_msg{};
        m.hdr.priority = 1;
        m.hdr.type = KVX_MSG_TYPE_PKT;
        m.hdr.size = static_cast<uint32_t>(l.len + 20);
        m.dest = static_cast<uint8_t>(l.dest);
        for (size_t i = 0; i < l.len; ++i) {
            m.payload[i] = l.random ? static_cast<unsigned char>(rng()) : l.fill;
        }
    }
    const int out = kvx_getqid(KVX_QKEY_LINKD, 0);
    const int in = kvx_getqid(l.dest, 0);
    const uint64_t want = static_cast<uint64_t>(l.frames) * l.len;

    const long long w0 = cpu_ns(writer), r0 = cpu_ns(reader);
    const auto t0 = clock_type::now();
    std::thread sender([&] {
        for (int i = 0; i < l.frames; ++i) {
            if (kvx_sendmsgq(out, &msgs[static_cast<size_t>(i) % msgs.size()], 0) != 0) std::exit(1);
        }
    });
    link_msg got{};
    uint64_t bytes = 0;
    while (bytes < want) {
        got.hdr.size = sizeof got - 4;
        const int n = kvx_readmsgq(in, &got, 1, 0);
        if (n < 20) {
            std::fprintf(stderr, "receive failed\n");
            std::exit(1);
        }
        bytes += static_cast<uint64_t>(n - 20);
    }
    const double secs = std::chrono::duration<double>(clock_type::now() - t0).count();
    sender.join();
    const double w_us = static_cast<double>(cpu_ns(writer) - w0) / 1000.0 / l.frames;
    const double r_us = static_cast<double>(cpu_ns(reader) - r0) / 1000.0 / l.frames;
    const double rate = static_cast<double>(bytes) / secs;
    std::printf("%-26s %6d frames %8.0f payload B/s = %7.1f x line rate; CPU per frame: writer "
                "%6.2f us, reader %6.2f us\n",
                l.name, l.frames, rate, rate / LINK_LINE_RATE, w_us, r_us);
}

}  // namespace

int main(int argc, char **argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 3000;
    alarm(300);  // a lost frame would leave the receive waiting for ever
    if (kvx_board_root().empty()) {
        std::fprintf(stderr, "bench_link: run it inside kvx_sandbox (no KVX_ROOT)\n");
        return 2;
    }
    mkdir(kvx_board_path("/dev").c_str(), 0755);
    mkdir(kvx_board_path("/proc").c_str(), 0755);
    mkdir(kvx_board_path("/proc/kvx").c_str(), 0755);

    sim_link line;
    if (sim_link_open(line, kvx_board_path("/dev/ttyS0")) != 0) {
        std::perror("bench_link: pty");
        return 1;
    }
    // The appliance hands every byte straight back.
    std::atomic<bool> done{false};
    std::thread loop([&] {
        unsigned char buf[4096];
        while (!done) {
            struct pollfd pfd {line.master, POLLIN, 0};
            if (poll(&pfd, 1, 100) <= 0) continue;
            const ssize_t n = read(line.master, buf, sizeof buf);
            if (n <= 0) break;
            if (sim_write_bytes(line, buf, static_cast<size_t>(n)) != 0) break;
        }
    });

    raise_queue_capacity(4 << 20);
    const std::string dir = bin_dir();
    const pid_t reader = start(dir + "/linkd_reader");
    const pid_t writer = start(dir + "/linkd_writer");
    usleep(300000);

    const load loads[] = {
        {"1024-byte random payloads", 9, 1024, frames, true, 0},
        {"1024 x 0xFF payloads", 9, 1024, frames, false, 0xFF},
        {"one-byte console frames", 2, 1, frames * 10, false, 'x'},
    };
    for (const auto &l : loads) run_load(l, writer, reader);

    linkd_reader_stats rs{};
    std::ifstream rec(kvx_board_path("/proc/kvx/linkd_reader"), std::ios::binary);
    rec.read(reinterpret_cast<char *>(&rs), sizeof rs);
    if (rs.frames_dropped.value != 0) {
        std::printf("warning: the reader dropped %u frames\n",
                    static_cast<unsigned>(rs.frames_dropped.value));
    }
    kill(writer, SIGTERM);
    kill(reader, SIGTERM);
    waitpid(writer, nullptr, 0);
    waitpid(reader, nullptr, 0);
    done = true;
    loop.join();
    sim_link_close(line);
    return 0;
}
