// autonegchk: can the link partner auto-negotiate? Reads the PHY's auto-negotiation expansion
// register of eth0; the exit status is its bit 0, or 255 when the socket or the read fails
// (logged).
#include <sys/socket.h>
#include <unistd.h>

#include "common/kvx_clock.h"
#include "common/kvx_log.h"
#include "probes/board_io.h"

namespace {
constexpr int ANER = 6;
}  // namespace

int main() {
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    if (sock < 0) {
        kvx_log(LOG_ERR, "get_partner_autoneg_status(): open socket sockfd failed\n");
        return 255;
    }
    kvx_sleep(1);
    uint16_t value = 0;
    const int rc = phy_read(sock, ANER, &value);
    close(sock);
    if (rc < 0) {
        kvx_log(LOG_ERR, "ioctl failed \n");
        return 255;
    }
    return value & 1;
}
