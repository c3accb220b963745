// Stand-in for the board tool /usr/local/bin/phyquery (test-only).
//
//   phyquery IFACE bin    prints the Ethernet state of IFACE as a 16-byte record: link,
//                         auto-negotiation, duplex and speed, four big-endian 32-bit words
//
// Fixture: $KVX_ROOT/sim/phyquery, one line "link autoneg duplex speed" (decimal words), then
// optionally "short N" (print only the first N bytes) and "exit N" (exit with status N after
// printing). Without a fixture, or with other arguments, it prints nothing and exits 2.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "common/kvx_be.h"
#include "common/kvx_path.h"

int main(int argc, char **argv) {
    if (argc != 3 || std::strcmp(argv[2], "bin") != 0) return 2;
    std::ifstream in(kvx_board_path("/sim/phyquery"));
    if (!in) return 2;
    unsigned long w[4] = {};
    if (!(in >> w[0] >> w[1] >> w[2] >> w[3])) return 2;
    size_t len = 16;
    int status = 0;
    std::string word;
    unsigned long n = 0;
    while (in >> word >> n) {
        if (word == "short" && n < 16) len = n;
        if (word == "exit") status = static_cast<int>(n);
    }
    be32 rec[4];
    for (int i = 0; i < 4; ++i) rec[i] = static_cast<uint32_t>(w[i]);
    std::fwrite(rec, 1, len, stdout);
    return status;
}
