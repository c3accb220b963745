// sim_consmuxd: stand-in for the console daemon on queue key 2 (outside this system).
//
//   sim_consmuxd [--interval MS] [--status FILE] [--quiet]
//
// Every interval it types a command on the appliance's OS console, alternately as one packet
// (a full frame on the line) and one byte per packet (short frames), and it reads what the
// appliance's consoles send to key 2, printing it unless --quiet. --status rewrites FILE with
// its counters ("name value" per line). Ends on SIGTERM or SIGINT.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/msg.h>
#include <unistd.h>

#include "common/kvx_clock.h"
#include "common/kvx_pkt.h"

namespace {

volatile sig_atomic_t stop_requested = 0;
void on_stop(int) { stop_requested = 1; }

struct counters {
    unsigned long long lines_sent = 0, bytes_sent = 0, send_failures = 0;
    unsigned long long packets_in = 0, bytes_in = 0, fw_console_bytes = 0;
};

void write_status(const counters &c, const std::string &path) {
    if (path.empty()) return;
    const std::string tmp = path + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) return;
    std::fprintf(f,
                 "lines_sent %llu\nbytes_sent %llu\nsend_failures %llu\npackets_in %llu\n"
                 "bytes_in %llu\nfw_console_bytes %llu\n",
                 c.lines_sent, c.bytes_sent, c.send_failures, c.packets_in, c.bytes_in,
                 c.fw_console_bytes);
    std::fclose(f);
    std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char **argv) {
    long interval_ms = 1000;
    std::string status;
    bool quiet = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--interval" && i + 1 < argc) interval_ms = std::atol(argv[++i]);
        else if (arg == "--status" && i + 1 < argc) status = argv[++i];
        else if (arg == "--quiet") quiet = true;
        else {
            std::fprintf(stderr, "usage: sim_consmuxd [--interval MS] [--status FILE] [--quiet]\n");
            return 2;
        }
    }
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    void *out = kvx_malloc_pkt_buf(KVX_PKT_MAX_PAYLOAD);
    void *in = kvx_malloc_pkt_buf(KVX_PKT_MAX_PAYLOAD);
    if (out == nullptr || in == nullptr) return 1;
    counters c;
    static const char *const commands[] = {"show version", "show link", "uptime"};
    long long next_send = kvx_mono_ms();
    long long last_status = 0;
    unsigned turn = 0;
    while (!stop_requested) {
        const long long now = kvx_mono_ms();
        if (now >= next_send) {
            const std::string line = std::string(commands[turn % 3]) + "\r";
            bool ok = true;
            if (turn % 2 == 0) {
                std::memcpy(out, line.data(), line.size());
                ok = kvx_sendmsg_type_pkt(out, static_cast<int>(line.size()), 2, IPC_NOWAIT) >= 0;
            } else {
                for (char ch : line) {
                    std::memcpy(out, &ch, 1);
                    ok = kvx_sendmsg_type_pkt(out, 1, 2, IPC_NOWAIT) >= 0 && ok;
                }
            }
            if (ok) {
                ++c.lines_sent;
                c.bytes_sent += line.size();
            } else {
                ++c.send_failures;
            }
            ++turn;
            next_send = now + interval_ms;
        }
        int n;
        while ((n = kvx_readmsg_type_pkt(in, KVX_PKT_MAX_PAYLOAD, 2, IPC_NOWAIT)) >= 0) {
            ++c.packets_in;
            c.bytes_in += static_cast<unsigned long long>(n);
            if (kvx_pkt_console_tag(in) == 1) c.fw_console_bytes += static_cast<unsigned long long>(n);
            if (!quiet) {
                std::fwrite(in, 1, static_cast<size_t>(n), stdout);
                std::fflush(stdout);
            }
        }
        if (now - last_status >= 1000) {
            write_status(c, status);
            last_status = now;
        }
        kvx_sleep_ms(20);
    }
    write_status(c, status);
    kvx_free_pkt_buf(out);
    kvx_free_pkt_buf(in);
    return 0;
}
