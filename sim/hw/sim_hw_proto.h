/* The exchange between the descriptor shim and the device models. A board device path under
 * KVX_ROOT (/dev/i2c/0, /dev/mcudrv, /dev/misc/gpio, /dev/mem) is a SOCK_SEQPACKET Unix socket;
 * the shim connects to it on open and turns every call on that descriptor into one request
 * datagram and one reply datagram. The Ethernet PHY is reached by interface name, not by a
 * device path: while the model socket SIM_HW_PHY_SOCKET exists under KVX_ROOT, an AF_INET stream
 * socket() and the PHY register ioctl on any descriptor each make one exchange with it.
 * Plain C: the shim is C. */
#ifndef SIM_HW_PROTO_H
#define SIM_HW_PROTO_H

#include <stdint.h>

enum sim_hw_op {
    SIM_HW_OPEN = 1,   /* data: the board path as opened */
    SIM_HW_READ = 2,   /* a: count */
    SIM_HW_WRITE = 3,  /* data: the bytes */
    SIM_HW_IOCTL = 4,  /* a: request, b: integer argument, data: argument bytes (I2C_SMBUS) */
    SIM_HW_CLOSE = 5,
    SIM_HW_MMAP = 6,   /* a: device offset, b: length; reply ret: offset in the file named by data */
    SIM_HW_MUNMAP = 7, /* a: device offset, b: length */
    SIM_HW_SOCKET = 8, /* the PHY model: may socket(AF_INET, SOCK_STREAM) succeed */
};

/* I2C_SMBUS argument as it travels: read_write, command, size, then the 34-byte data block. */
struct sim_hw_smbus {
    uint8_t read_write;
    uint8_t command;
    uint8_t pad[2];
    uint32_t size;
    uint8_t data[34];
};

#define SIM_HW_DATA_MAX 4096

struct sim_hw_req {
    uint32_t op;
    int64_t a;
    int64_t b;
    uint32_t len;
    uint8_t data[SIM_HW_DATA_MAX];
};

/* ret as the call returns it; err the errno when ret is -1; data: read bytes, I2C_FUNCS word,
 * I2C_SMBUS block. */
struct sim_hw_rsp {
    int64_t ret;
    int32_t err;
    uint32_t len;
    uint8_t data[SIM_HW_DATA_MAX];
};

#define SIM_HW_REQ_HEAD (sizeof(struct sim_hw_req) - SIM_HW_DATA_MAX)
#define SIM_HW_RSP_HEAD (sizeof(struct sim_hw_rsp) - SIM_HW_DATA_MAX)

/* Linux i2c-dev requests. */
#define SIM_HW_I2C_SLAVE 0x0703
#define SIM_HW_I2C_SLAVE_FORCE 0x0706
#define SIM_HW_I2C_FUNCS 0x0705
#define SIM_HW_I2C_SMBUS 0x0720

/* The GPIO driver's requests (the literal numbers the board's driver uses) and argument. */
#define SIM_HW_GPIO_IN 0xc00c5a00u
#define SIM_HW_GPIO_OUT 0x800c5a01u
struct sim_hw_gpio {
    uint32_t device;
    uint32_t mask;
    uint32_t data;
};

/* The Ethernet driver's PHY register request: an interface request whose data holds four u32
 * (PHY address, register, value in, value out); SIM_HW_PHY_REQ_SIZE bytes travel. */
#define SIM_HW_PHY_IOCTL 0x89f0u
#define SIM_HW_PHY_REQ_SIZE 40
#define SIM_HW_PHY_SOCKET "/sim/hw/phy"

#endif
