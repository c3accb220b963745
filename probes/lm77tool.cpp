// lm77tool: reads or writes one register of the LM77 temperature sensor on I2C bus 0.
// Exit status 0 after a good transfer, 1 on any failure; the usage text exits 0.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "probes/i2c_open.h"

namespace {

constexpr int LM77_ADDRESS = 0x48;

void usage(const char *prog) {
    std::printf("Usage: %s <read> <reg(h)>\n", prog);
    std::printf("or   : %s <write> <reg(h)> <value(h)>\n", prog);
    std::printf("Register code:\n");
    std::printf("\t0: temp\n\t1: conf\n\t2: hyst\n\t3: crit\n\t4: lo\n\t5:hi\n");
}

// The data union serves both directions: the caller fills it before a write, and the kernel fills
// it on a read. A negative result leaves the reason in errno.
int smbus(int fd, int read_write, int reg, int size, i2c_smbus_data *data) {
    i2c_smbus_ioctl_data args{};
    args.read_write = static_cast<char>(read_write);
    args.command = static_cast<unsigned char>(reg);
    args.size = size;
    args.data = data;
    return ioctl(fd, I2C_SMBUS, &args);
}

// Words travel low byte first on the SMBus; the LM77 sends its high byte first.
unsigned swap16(unsigned v) { return ((v & 0xff) << 8) | ((v >> 8) & 0xff); }

}  // namespace

int main(int argc, char **argv) {
    // Any first word other than "write" means a read, so only a write needs a third argument.
    const bool write = argc >= 2 && std::strcmp(argv[1], "write") == 0;
    if (argc < 3 || (write && argc < 4)) {
        usage(argv[0]);
        return 0;
    }
    // The mask is applied before the range check: 106 becomes 6 and is refused, while 104 would
    // pass as register 4.
    const int reg = static_cast<int>(std::strtoul(argv[2], nullptr, 16) & 0xff);
    if (reg > 5) {
        std::printf("Valid registers: 0-5\n");
        return 1;
    }
    unsigned value = 0;
    if (write) {
        if (reg == 0) {
            std::printf("Reg 0 is Read-Only\n");
            return 1;
        }
        value = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 16));
        // Register 1 is a byte of which five bits are kept, so 3f becomes 1f. The word registers
        // lose their low four bits and anything above 16 bits, so 0a05 becomes 0a00.
        value &= reg == 1 ? 0x1fu : 0xfff0u;
    }
    // The arguments are checked before this point, so a refused command never touches the bus.
    const int fd = i2c_open_device(LM77_ADDRESS, "LM77", false);
    if (fd < 0) return 1;

    bool ok = false;
    i2c_smbus_data data{};
    if (!write) {
        if (reg == 1) {
            ok = smbus(fd, I2C_SMBUS_READ, reg, I2C_SMBUS_BYTE_DATA, &data) >= 0;
            value = data.byte;
        } else {
            ok = smbus(fd, I2C_SMBUS_READ, reg, I2C_SMBUS_WORD_DATA, &data) >= 0;
            // A register holding 0x0a00 arrives as 0x000a and is swapped back for printing.
            value = swap16(data.word);
        }
        if (ok) {
            std::printf("Register 0x%02x reading value: 0x%04x\n", reg, value);
        } else {
            std::printf("Error reading register 0x%02x\n", reg);
        }
    } else {
        int rc;
        if (reg == 1) {
            data.byte = static_cast<uint8_t>(value);
            rc = smbus(fd, I2C_SMBUS_WRITE, reg, I2C_SMBUS_BYTE_DATA, &data);
        } else {
            // Only the transferred word is swapped; value keeps the register's own order for the
            // messages below.
            data.word = static_cast<uint16_t>(swap16(value));
            rc = smbus(fd, I2C_SMBUS_WRITE, reg, I2C_SMBUS_WORD_DATA, &data);
        }
        ok = rc >= 0;
        if (ok) {
            std::printf("Written 0x%04x to register %02x.\n", value, reg);
        } else {
            std::printf("Error %x writing 0x%04x to register 0x%02x\n", errno, value, reg);
        }
    }
    // A failed close gives status 1 even after a good transfer.
    if (close(fd) != 0) {
        std::printf("\nError closing file %s\n", i2c_bus_path().c_str());
        return 1;
    }
    return ok ? 0 : 1;
}
