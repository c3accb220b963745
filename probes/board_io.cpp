/*
 * Carries the probes' requests to the GPIO and Ethernet drivers and writes their findings to flag
 * files. Both GPIO calls build a one-pin mask and share a helper that opens the device for just
 * that request, while the PHY read runs on a socket the caller opens and closes.
 */
#include "probes/board_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "common/kvx_path.h"

namespace {

int gpio_request(unsigned long request, ibm_gpio_ioctl_data &data) {
    const int fd = open(kvx_board_path("/dev/misc/gpio").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return -errno;
    // errno is captured before close, which could overwrite it.
    const int rc = ioctl(fd, request, &data) < 0 ? -errno : 0;
    close(fd);
    return rc;
}

}  // namespace

int ibm_gpio_get(int pin, uint32_t *value) {
    // Pins count down from the top bit: pin 1 gives 1u << 30, mask 0x40000000. The pin must be 0
    // to 31, or the shift is undefined.
    ibm_gpio_ioctl_data data{0, 1u << (31 - pin), 0};
    const int rc = gpio_request(GPIO_IN_REQUEST, data);
    if (rc == 0) *value = data.data;
    return rc;
}

int ibm_gpio_set(int pin, bool on) {
    ibm_gpio_ioctl_data data{0, 1u << (31 - pin), on ? 0xffffffffu : 0u};
    return gpio_request(GPIO_OUT_REQUEST, data);
}

int phy_read(int sock, int reg, uint16_t *value) {
    // The driver takes the board's 32-byte request at the start of a buffer the size of the
    // host's interface request.
    static_assert(sizeof(struct ifreq) >= sizeof(phy_reg_request));
    unsigned char buf[sizeof(struct ifreq)] = {};
    phy_reg_request req{};
    std::strncpy(req.name, "eth0", sizeof(req.name) - 1);
    req.reg = static_cast<uint32_t>(reg);
    std::memcpy(buf, &req, sizeof(req));
    if (ioctl(sock, PHY_REG_REQUEST, buf) < 0) return -1;
    // The driver answers in the same buffer, so the request is copied back before val_out is read.
    std::memcpy(&req, buf, sizeof(req));
    *value = static_cast<uint16_t>(req.val_out);
    return 0;
}

int write_flag_file(const char *board_path, const void *data, size_t size) {
    const int fd = open(kvx_board_path(board_path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0444);
    if (fd < 0) {
        std::printf("open error for %s errno = %d\n", board_path, errno);
        return -1;
    }
    const bool ok = write(fd, data, size) == static_cast<ssize_t>(size);
    close(fd);
    return ok ? 0 : -1;
}
