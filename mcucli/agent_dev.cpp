// Device calls: /dev/mcudrv for the interrupt lines and /dev/i2c/0 for the I2C bus. Each call
// opens its device, works and closes it again; no descriptor stays open.
#include <cerrno>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include "common/kvx_log.h"
#include "common/kvx_path.h"
#include "mcucli/agent.h"

int agent_open_drv() {
    const std::string path = kvx_board_path(AGENT_DRV_DEV);
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) KVX_LOG_PLACE(LOG_ERR, "Error open file %s", AGENT_DRV_DEV);
    return fd;
}

int agent_i2c_open(int address) {
    const std::string path = kvx_board_path(AGENT_I2C_DEV);
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        KVX_LOG_PLACE(LOG_ERR, "Error open file %s", AGENT_I2C_DEV);
        return -1;
    }
    if (ioctl(fd, I2C_SLAVE, static_cast<long>(address)) < 0) {
        KVX_LOG_PLACE(LOG_ERR, "Error using I2C addr 0x%x", address);
        close(fd);
        return -1;
    }
    return fd;
}

namespace {

// One request on the driver; fail_value when the device cannot be opened.
int drv_call(unsigned long request, long arg, int fail_value) {
    const int fd = agent_open_drv();
    if (fd < 0) return fail_value;
    const int rc = ioctl(fd, request, arg);
    close(fd);
    return rc;
}

bool valid_line(int line) { return line >= AGENT_IRQ_FIRST && line <= AGENT_IRQ_LAST; }

}  // namespace

int agent_get_irq_mask() { return drv_call(MCUDRV_GET_IRQ_MASK, 0, 0); }
int agent_get_uic_sr() { return drv_call(MCUDRV_GET_SR_IOC, 0, 0); }
int agent_get_uic_er() { return drv_call(MCUDRV_GET_ER, 0, 0); }

int agent_disable_intr(int line) {
    if (!valid_line(line)) return AGENT_ERR_PARAM;
    return drv_call(MCUDRV_DISABLE_IRQ, line, AGENT_ERR_DRV);
}

int agent_enable_intr(int line) {
    if (!valid_line(line)) return AGENT_ERR_PARAM;
    const int rc = drv_call(MCUDRV_ENABLE_IRQ, line, AGENT_ERR_DRV);
    if (rc == 0 || rc == AGENT_ERR_DRV) return rc;
    // A line that is still asserted fires as soon as it is enabled, which disables it again.
    const uint32_t bit = 1u << (31 - line);
    if (static_cast<uint32_t>(agent_get_uic_sr()) & bit) {
        kvx_log(LOG_DEBUG, "agent_enable_intr: irq %d is asserted.", line);
        return 0;
    }
    return rc;
}

int agent_gpio_set(int n) { return drv_call(MCUDRV_GPIO_SET, n, AGENT_ERR_DRV) == AGENT_ERR_DRV ? AGENT_ERR_DRV : 0; }
int agent_gpio_clr(int n) { return drv_call(MCUDRV_GPIO_CLR, n, AGENT_ERR_DRV) == AGENT_ERR_DRV ? AGENT_ERR_DRV : 0; }
