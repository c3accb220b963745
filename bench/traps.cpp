// Time from the send of a pre-built power-loss message to its last datagram: the SNMP trap to 8
// numeric IPv4 hosts and the takeover notice (repeated 5 times) to the partner, median of 1000
// runs each. The power-loss messages exist so that this path is all that remains when the supply
// fails; the goal is well under the supply's hold-up of tens of milliseconds (under 1 ms).
//
// Run inside the sandbox (it makes a veth pair in the sandbox's network namespace):
//   build/bin/kvx_sandbox -- build/bin/bench_traps [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "common/kvx_path.h"
#include "mcucli/trap.h"

namespace {

void write_file(const char *board_path, const std::string &text) {
    std::ofstream(kvx_board_path(board_path)) << text;
}

double median_us(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <class F> std::vector<double> time_runs(int n, F f) {
    std::vector<double> out;
    out.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        auto start = std::chrono::steady_clock::now();
        if (f() != 0) {
            std::fprintf(stderr, "bench_traps: a send failed\n");
            std::exit(1);
        }
        out.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 1000;
    if (runs < 1) runs = 1000;
    std::string net = "ip link add kvx0 type veth peer name kvx1 && ip link set kvx0 addrgenmode none &&"
                      " ip link set kvx1 addrgenmode none && ip addr add 192.0.2.1/24 dev kvx0";
    for (int h = 2; h <= 9; ++h) net += " && ip addr add 192.0.2." + std::to_string(h) + "/24 dev kvx1";
    net += " && ip link set kvx0 up && ip link set kvx1 up";
    if (std::system(net.c_str()) != 0) {
        std::fprintf(stderr, "bench_traps: could not set up the veth pair (run it in the sandbox)\n");
        return 1;
    }
    std::string etc = kvx_board_path("/mnt/logs/etc");
    std::system(("mkdir -p " + etc).c_str());
    std::string hosts = "trap_enable on\nversion 1\nnum_traphosts 8\n";
    for (int h = 0; h < 8; ++h) hosts += "traphost[" + std::to_string(h) + "] 192.0.2." + std::to_string(h + 2) + "\n";
    write_file(TRAP_CONF_FILE, hosts);
    write_file(TAKEOVER_CONF_FILE, "takeover_enable on\nip_family 2\npartner_ip 192.0.2.2\npartner_port 1162\n"
                                   "repeat_count 5\nhello_interval 10\nsecret s3cret\n");
    write_file(KVX_CONFIG_TO_TARMO, "ip 192.0.2.1\n");
    write_file(KVX_CONFIG_FROM_TARMO, "SYS_SERIAL_NUM SN-0042\nSYSTEM_ID sys-77\n");
    if (trap_load_config(0) != 1 || trap_load_config(1) != 1 || snmp_trap_build(27) != 0 ||
        takeover_trap_build(27) != 0) {
        std::fprintf(stderr, "bench_traps: settings or build failed\n");
        return 1;
    }
    // Warm the neighbour entries so the runs measure the send path, not ARP.
    (void)snmp_trap_send_hosts(27);
    (void)takeover_trap_send_partner(27);
    double snmp = median_us(time_runs(runs, [] { return snmp_trap_send_hosts(27); }));
    double takeover = median_us(time_runs(runs, [] { return takeover_trap_send_partner(27); }));
    std::printf("snmp_trap_send(27), 8 hosts: median %.1f us over %d runs\n", snmp, runs);
    std::printf("takeover_trap_send(27), 5 repeats: median %.1f us over %d runs\n", takeover, runs);
    std::printf("goal under 1000 us: %s\n", snmp < 1000 && takeover < 1000 ? "met" : "missed");
    return 0;
}
