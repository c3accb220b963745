// The board hardware the GPIO, CPLD and PHY probes look at, through the kernel's interfaces: the
// GPIO driver (/dev/misc/gpio), /dev/mem and the Ethernet driver's PHY register request.
#pragma once

#include <cstddef>
#include <cstdint>

// The GPIO driver's requests (the driver's own numbers; the host's _IOR/_IOW encode others).
inline constexpr unsigned long GPIO_IN_REQUEST = 0xc00c5a00;
inline constexpr unsigned long GPIO_OUT_REQUEST = 0x800c5a01;

struct ibm_gpio_ioctl_data {
    uint32_t device;  // 0
    uint32_t mask;    // 1 << (31 - pin)
    uint32_t data;    // in: the pin as the driver returns it; out: -1 sets, 0 clears
};
static_assert(sizeof(ibm_gpio_ioctl_data) == 12);

// Reads a pin into value (the driver's data word): 0, or the negative error number of the failed
// open or request. The device is opened per request and closed after it.
int ibm_gpio_get(int pin, uint32_t *value);
// Sets (on) or clears a pin: 0, or the negative error number.
int ibm_gpio_set(int pin, bool on);

// The Ethernet driver's PHY register request on an interface.
inline constexpr unsigned long PHY_REG_REQUEST = 0x89f0;

struct phy_reg_request {
    char name[16];     // "eth0"
    uint32_t phy;      // filled in by the driver
    uint32_t reg;
    uint32_t val_in;
    uint32_t val_out;
};
static_assert(sizeof(phy_reg_request) == 32);

// Reads a PHY register of eth0 through the socket: 0, or -1 with errno.
int phy_read(int sock, int reg, uint16_t *value);

// Creates a flag file (board path) write-only with mode 0444 and writes data into it. On failure
// prints "open error for <path> errno = <n>" and returns -1.
int write_flag_file(const char *board_path, const void *data, size_t size);
