// File transfer over a serial line paced at its rate: the simulated appliance pushes a file to
// the module and pulls one back, through linkd_reader, linkd_writer, pkftp_rcvr and
// pkftp_sender, with the appliance's side of the pty writing and reading no faster than
// 11,520 B/s (115200 baud, 8N1). Prints each transfer's time beside the line-rate bound (the
// file's bytes alone at the line rate) and the bytes that crossed the line in the file's
// direction. Both files are checked byte for byte.
//
// Run inside the sandbox, from a build without sanitizers (about 3 minutes for 1 MiB):
//   build-rel/bin/kvx_sandbox -- build-rel/bin/bench_pkftp [KiB, default 1024] [--unpaced]
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/kvx_path.h"
#include "sim/appliance/sim_pkftp.h"

namespace {

std::string bin_dir() {
    char self[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string p(self, n > 0 ? static_cast<size_t>(n) : 0);
    return p.substr(0, p.rfind('/'));
}

pid_t start(const std::string &program, bool foreground) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (foreground) {
            execl(program.c_str(), program.c_str(), "-f", static_cast<char *>(nullptr));
        } else {
            execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
        }
        _exit(127);
    }
    if (!foreground) waitpid(pid, nullptr, 0);  // it detaches and ends at once
    return pid;
}

std::vector<unsigned char> random_file(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<unsigned char> b(n);
    for (auto &c : b) c = static_cast<unsigned char>(rng());
    return b;
}

void report(const char *what, const sim_pkftp_result &r, size_t size, uint64_t line_bytes,
            bool intact) {
    const double bound = static_cast<double>(size) / LINK_LINE_RATE;
    std::printf("%-5s %8zu bytes: %-12s %7.1f s; line-rate bound %7.1f s (%.2f x); "
                "%llu bytes on the line (%.1f s at the line rate)%s\n",
                what, size, sim_pkftp_outcome_name(r.outcome), r.seconds, bound,
                bound > 0 ? r.seconds / bound : 0.0, static_cast<unsigned long long>(line_bytes),
                static_cast<double>(line_bytes) / LINK_LINE_RATE, intact ? "" : "  NOT INTACT");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    size_t kib = 1024;
    bool paced = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--unpaced") == 0) {
            paced = false;
        } else {
            kib = static_cast<size_t>(std::atol(argv[i]));
        }
    }
    if (kvx_board_root().empty()) {
        std::fprintf(stderr, "bench_pkftp: run it inside kvx_sandbox (no KVX_ROOT)\n");
        return 2;
    }
    for (const char *d : {"/dev", "/proc", "/proc/kvx", "/var", "/var/run", "/tmp", "/mnt",
                          "/mnt/logs"}) {
        mkdir(kvx_board_path(d).c_str(), 0755);
    }
    sim_link line;
    if (sim_link_open(line, kvx_board_path("/dev/ttyS0")) != 0) {
        std::perror("bench_pkftp: pty");
        return 1;
    }
    const long rate = paced ? LINK_LINE_RATE : 0;
    line.pace_bps = rate;
    const std::string dir = bin_dir();
    const pid_t reader = start(dir + "/linkd_reader", true);
    const pid_t writer = start(dir + "/linkd_writer", true);
    start(dir + "/pkftp_rcvr", false);
    start(dir + "/pkftp_sender", false);
    usleep(500000);

    const size_t size = kib * 1024;
    std::printf("file transfer of %zu bytes over a line %s\n", size,
                paced ? "paced at 11520 B/s both ways" : "without pacing");

    sim_pkftp_push_opts push;
    push.data = random_file(size, 1);
    push.dst = "/tmp/PKFTP/bench.bin";
    push.sessId = 1;
    push.give_up_ms = 60000;
    push.retry_ms = 30000;  // the line is slow, not lossy
    uint64_t out0 = line.bytes_out;
    const sim_pkftp_result pushed = sim_pkftp_run_push(line, push, rate);
    std::ifstream in(kvx_board_path(push.dst), std::ios::binary);
    const std::vector<unsigned char> arrived{std::istreambuf_iterator<char>(in),
                                             std::istreambuf_iterator<char>()};
    report("push", pushed, size, line.bytes_out - out0, arrived == push.data);

    const std::vector<unsigned char> module_file = random_file(size, 2);
    {
        std::ofstream out(kvx_board_path("/mnt/logs/bench.bin"), std::ios::binary);
        out.write(reinterpret_cast<const char *>(module_file.data()),
                  static_cast<std::streamsize>(module_file.size()));
    }
    sim_pkftp_pull_opts pull;
    pull.src = "/mnt/logs/bench.bin";
    pull.sessId = 2;
    pull.give_up_ms = 60000;
    const uint64_t in0 = line.bytes_in;
    const sim_pkftp_result pulled = sim_pkftp_run_pull(line, pull, rate);
    report("pull", pulled, size, line.bytes_in - in0, pulled.data == module_file);

    kill(writer, SIGTERM);
    kill(reader, SIGTERM);
    waitpid(writer, nullptr, 0);
    waitpid(reader, nullptr, 0);
    sim_link_close(line);
    const bool good = pushed.outcome == sim_pkftp_outcome::ok && arrived == push.data &&
                      pulled.outcome == sim_pkftp_outcome::ok && pulled.data == module_file;
    return good ? 0 : 1;
}
