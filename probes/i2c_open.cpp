/*
 * Opens the I2C bus and ties the descriptor to one slave address, so the caller's later transfers
 * need not name the device. The caller closes the descriptor; every failure after the open closes
 * it here.
 */
#include "probes/i2c_open.h"

#include <cstdio>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "common/kvx_path.h"

std::string i2c_bus_path() { return kvx_board_path("/dev/i2c/0"); }

int i2c_open_device(int address, const char *what, bool announce) {
    const std::string path = i2c_bus_path();
    const int fd = open(path.c_str(), O_RDWR);
    if (fd < 0) {
        std::printf("Error open file %s\n", path.c_str());
        return -1;
    }
    if (ioctl(fd, I2C_SLAVE, address) < 0) {
        std::printf("Error using %s at 0x%x\n\n", what, address);
        close(fd);
        return -1;
    }
    if (announce) std::printf("Agent address 0x%02x\n", address);
    unsigned long funcs = 0;
    // Only the success of this query counts.
    if (ioctl(fd, I2C_FUNCS, &funcs) < 0) {
        std::printf("Error getting functionality\n");
        close(fd);
        return -1;
    }
    return fd;
}
