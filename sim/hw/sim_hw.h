// Models of the board hardware that the microcontroller tools talk to, and the server that puts
// them behind the board device paths (/dev/i2c/0, /dev/mcudrv under KVX_ROOT) for the
// descriptor shim (kvx_hwshim.c):
//  - the agent microcontroller at I2C address 0x57: identity, supplies, registers, sensors, an
//    event FIFO (line 25 asserted while it holds events), the hold-off line 26, replies in
//    byte/complement pairs, the command status read back with 0x2e; the state dump (0x1c) puts
//    one kind-1 event per known sensor into the FIFO;
//  - the LM77 temperature sensor at 0x48: six registers, SMBus words byte-swapped, a settable
//    temperature, an alarm (line 27) raised whenever the temperature changes zone against its
//    limits and cleared by any register read;
//  - the interrupt driver /dev/mcudrv: pending byte, status and enable registers, blocking read,
//    a line that fires disables itself, enabling an asserted line fires it at once.
//  - the GPIO driver /dev/misc/gpio: 32 input pins and an output register, pin n at bit 31 - n,
//    reached through the driver's two requests;
//  - /dev/mem: the CPLD byte at physical address 0xf0000000, mapped from a memory file that the
//    model writes for every mapping;
//  - the Ethernet PHY of eth0, reached by interface name: register values that change over time,
//    counted from the first socket or register read after the timeline was last changed.
// Tests run the server on a thread of their own (or as the sim_hw program), change the models
// under its lock, inject faults and read the transaction log.
#pragma once

#include <cstdint>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct sim_hw_req;
struct sim_hw_rsp;

namespace sim_hw {

inline constexpr uint8_t AGENT_ADDR = 0x57;
inline constexpr uint8_t LM77_ADDR = 0x48;

// The bit of interrupt line 25..28 in the pending byte and the controller registers.
constexpr uint32_t line_bit(int line) { return 1u << (31 - line); }

struct agent_model {
    uint8_t format = 1, id = 0x51, revision = 3, fifo_max = 16, ring = 16, supplies = 2;
    std::vector<uint8_t> supply_status{0xf0, 0xf0};
    uint8_t image = 0x80, leds = 0x5a, nmi_src = 0, ctrlr_power = 0x60;
    uint8_t regs[32] = {};
    std::map<uint16_t, uint8_t> sensors;  // id -> bit 0 asserted, bit 1 disabled
    std::deque<uint16_t> fifo;
    bool holdoff = false;
    int status_override = -1;  // when >= 0, the status 0x2e returns after every command
    int bad_pairs = 0;         // replies still to come with their first pair broken
    // What the last frame asked for.
    uint8_t last_code = 0, cmd_status = 0;
    std::vector<uint8_t> reply;  // data bytes of the pending reply (sent in pairs)
    bool fifo_mode = false;
};

struct lm77_model {
    // Raw registers as the LM77 holds them (words high byte first on the bus).
    uint16_t temp = 0x0190, hyst = 0x0020, crit = 0x0640, low = 0x00a0, high = 0x0370;
    uint8_t config = 0;
    bool alarm = false;
    int zone = 0;  // 0 normal, 1 low, 2 high, 3 critical, as the alarm logic last saw it
    void set_temp(int degrees);
    int zone_now() const;
    void recheck();  // raises the alarm when the zone changed
};

struct mcudrv_model {
    uint32_t er = 0x78, sr = 0, pending = 0, line28 = 0;
};

struct gpio_model {
    uint32_t pins = 0;  // what the input pins read, pin n at bit 31 - n
    uint32_t out = 0;   // the output register
};

inline constexpr uint64_t CPLD_ADDR = 0xf0000000;

struct mem_model {
    uint8_t cpld = 0;
};

struct phy_model {
    uint32_t address = 1;  // filled in by the driver
    // Per register: (milliseconds from the start of the timeline, value from then on). A register
    // without an entry reads 0.
    std::map<int, std::vector<std::pair<long, uint16_t>>> regs;
    bool started = false;
    std::chrono::steady_clock::time_point start;
    uint16_t value(int reg, std::chrono::steady_clock::time_point now) const;
};

// A fault: the skip-th next call of op ("open", "slave", "read", "write", "smbus", "ioctl",
// "mmap", "munmap", "socket") on dev ("i2c", "mcudrv", "gpio", "mem", "phy"; empty: any) and the
// times-1 following ones fail (-1 EIO) or, with short_count, come back short.
struct fault {
    std::string op, dev;
    int skip = 0, times = 1;
    bool short_count = false;
};

class board {
public:
    // Serves the device sockets under root (KVX_ROOT); call start() to run the server thread.
    explicit board(std::string root);
    ~board();
    board(const board &) = delete;
    board &operator=(const board &) = delete;
    // Creates the sockets; with thread, serves them on a thread of its own.
    bool start(bool thread = true);
    void stop();
    // Runs on the caller's thread until stop() (the sim_hw program).
    void serve();

    // Changes the models under the lock; the lines are re-evaluated afterwards.
    void with(const std::function<void(agent_model &, lm77_model &, mcudrv_model &)> &fn);
    // The same for the GPIO, memory and PHY models; a changed PHY timeline starts afresh.
    void with_io(const std::function<void(gpio_model &, mem_model &, phy_model &)> &fn);
    void push_event(uint16_t word);
    void set_temp(int degrees);
    void add_fault(const fault &f);
    std::vector<std::string> log();
    void clear_log();

private:
    struct conn;
    void handle(conn &c, const void *req, size_t len, std::vector<uint8_t> &out, bool &parked);
    void update_lines();
    void handle_io(conn &c, const sim_hw_req &req, sim_hw_rsp &rsp);
    bool take_fault(const std::string &op, const std::string &dev, bool &short_count);
    void note(std::string line);
    void wake();
    void agent_write(const uint8_t *bytes, size_t n);
    std::vector<uint8_t> agent_read(size_t count);

    std::string root_;
    std::mutex mu_;
    agent_model agent_;
    lm77_model lm77_;
    mcudrv_model drv_;
    gpio_model gpio_;
    mem_model mem_;
    phy_model phy_;
    std::vector<fault> faults_;
    std::vector<std::string> log_;
    int wake_[2] = {-1, -1};
    std::vector<int> listen_;
    std::thread thread_;
    bool stopping_ = false;
};

// Converts degrees to the LM77's word (whole degrees, two's complement in bits 4-15).
uint16_t lm77_word(int degrees);
int lm77_degrees(uint16_t word);

}  // namespace sim_hw
