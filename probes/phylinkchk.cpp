// phylinkchk: is the Ethernet link up? Reads the PHY's basic mode status of eth0 once a second,
// at most five times. Exit status 1 when the link-up bit shows, 0 after five reads without it,
// 255 when no socket could be opened, 254 when a read fails.
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

#include "common/kvx_clock.h"
#include "probes/board_io.h"

namespace {
constexpr int BMSR = 1;
constexpr uint16_t BMSR_LINK_UP = 0x0004;
constexpr int READS = 5;
}  // namespace

int main() {
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
        std::perror("socket open failed");
        return 255;
    }
    for (int i = 0; i < READS; ++i) {
        kvx_sleep(1);
        uint16_t status = 0;
        if (phy_read(sock, BMSR, &status) < 0) {
            std::perror("can't read BMSR");
            close(sock);
            return 254;
        }
        if (status & BMSR_LINK_UP) {
            close(sock);
            return 1;
        }
    }
    close(sock);
    return 0;
}
