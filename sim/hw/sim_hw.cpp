// Device models and their server; see sim_hw.h.
#include "sim/hw/sim_hw.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "sim/hw/sim_hw_proto.h"

namespace sim_hw {

namespace {

// Plays the board's devices for programs under test: each device path is a Unix socket, and a
// request on it becomes one reply computed from in-memory models. serve() polls the listening
// sockets and the open connections, and passes each request to handle(), which covers the I2C bus
// and the interrupt driver and hands the rest to handle_io(). Tests change the models through
// with() and with_io(), queue faults and read the log. The mutex mu_ guards models, faults and log
// on both sides. update_lines() turns model state into interrupts, so it has to run after a change
// to the agent, the LM77 or the driver.
constexpr const char *kI2cPath = "/dev/i2c/0";
constexpr const char *kDrvPath = "/dev/mcudrv";
constexpr const char *kGpioPath = "/dev/misc/gpio";
constexpr const char *kMemPath = "/dev/mem";
constexpr const char *kMemFile = "/sim/hw/mem";
// The device sockets and the names the log and faults use for them.
constexpr const char *kDevPaths[] = {kI2cPath, kDrvPath, kGpioPath, kMemPath, SIM_HW_PHY_SOCKET};
// Runs parallel to kDevPaths: serve() names a new connection by the index of the listening socket
// it came from, so both arrays need the same order.
constexpr const char *kDevNames[] = {"i2c", "mcudrv", "gpio", "mem", "phy"};

// The number of parameter bytes the agent expects after each command code.
int agent_param_bytes(uint8_t code) {
    // Codes not listed take no parameters, so agent_write() accepts them only as a bare two-byte
    // message.
    switch (code) {
    case 0x02: case 0x03: case 0x10: case 0x31: return 1;
    case 0x19: case 0x1a: case 0x1b: return 2;
    default: return 0;
    }
}

// Two lowercase digits per byte without separators; the four-byte buffer has room for the digits
// and the terminator.
std::string hex(const uint8_t *p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof(b), "%02x", p[i]);
        s += b;
    }
    return s;
}

// Creates the parents only, not the last component: "/a/b/c" makes "/a" and "/a/b". Starting at 1
// skips the leading slash. mkdir results are ignored because a parent that exists already is the
// normal case.
void make_dirs(const std::string &path) {
    for (size_t i = 1; i < path.size(); ++i) {
        if (path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
    }
}

uint16_t swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

}  // namespace

// Sixteen units per degree in two's complement: 25 gives 400 = 0x0190, and -5 gives -80 = 0xffb0.
uint16_t lm77_word(int degrees) { return static_cast<uint16_t>(static_cast<uint16_t>(degrees * 16) & 0xfff0); }
// The cast to a signed type brings negative temperatures back: 0xffb0 is -80, hence -5. The
// division drops fractions towards zero.
int lm77_degrees(uint16_t word) { return static_cast<int16_t>(word) / 16; }

// Compares whole degrees, and the order of the tests settles overlaps: low wins over crit, and
// crit over high. With low 10, high 64 and crit 80, a temperature of 10 is zone 1, 63 is zone 0,
// 64 is zone 2 and 80 is zone 3.
int lm77_model::zone_now() const {
    const int t = lm77_degrees(temp);
    if (t <= lm77_degrees(low)) return 1;
    if (t >= lm77_degrees(crit)) return 3;
    if (t < lm77_degrees(high)) return 0;
    return 2;
}

// The alarm goes up on a change of zone, in either direction, and not for staying in one. It is
// never lowered here; an SMBus read in handle() does that, and since zone is kept, the alarm then
// stays down until the next crossing.
void lm77_model::recheck() {
    const int z = zone_now();
    if (z != zone) {
        zone = z;
        alarm = true;
    }
}

void lm77_model::set_temp(int degrees) {
    temp = lm77_word(degrees);
    recheck();
}

// State of one accepted connection, owned by serve(), which closes fd. addr stays -1 until the
// client selects a slave address, so reads and writes before that match no chip. While is_parked
// is set, the client is still owed a reply and serve() takes no further request from it.
struct board::conn {
    int fd = -1;
    std::string dev;  // "i2c" or "mcudrv"
    int addr = -1;
    size_t parked = 0;  // a blocked mcudrv read of this many bytes
    bool is_parked = false;
};

// Takes the zone from the initial temperature, so that a first set_temp() within the same zone
// raises no alarm.
board::board(std::string root) : root_(std::move(root)) {
    lm77_.zone = lm77_.zone_now();
}

board::~board() { stop(); }

// Binds one socket per device path under root_. With thread false nothing is served until the
// caller runs serve() itself. On failure it returns false, and the sockets opened so far stay in
// listen_ until stop() closes them.
bool board::start(bool thread) {
    // Non-blocking at both ends: serve() drains the pipe until a read fails, and wake() must not
    // hang on a full pipe.
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    for (const char *p : kDevPaths) {
        const std::string path = root_ + p;
        make_dirs(path);
        // A socket file left by an earlier run would make bind() fail.
        unlink(path.c_str());
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (fd < 0 || path.size() >= sizeof(addr.sun_path)) return false;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(fd, 16) != 0) {
            ::close(fd);
            return false;
        }
        // Connecting to a Unix socket needs write permission on its file, which the umask may have
        // removed for other users.
        chmod(path.c_str(), 0666);
        listen_.push_back(fd);
    }
    // Started last because serve() reads listen_ without the lock; the list must not change while
    // the thread runs.
    if (thread) thread_ = std::thread([this] { serve(); });
    return true;
}

// The order matters: the flag is set first, the wake then ends a waiting poll(), and descriptors
// are closed only after the join, since serve() still uses them. A second call finds no thread to
// join and no descriptors to close, so the destructor may follow an explicit stop().
void board::stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    for (int fd : listen_) ::close(fd);
    listen_.clear();
    for (int &fd : wake_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

// The result of the write is ignored: if the pipe is full, the bytes already in it wake the server
// just as well.
void board::wake() {
    if (wake_[1] >= 0) {
        const char b = 1;
        (void)!::write(wake_[1], &b, 1);
    }
}

// Takes no lock: callers already hold mu_, and locking it again would deadlock.
void board::note(std::string line) { log_.push_back(std::move(line)); }

// Runs fn under the lock, then recomputes the interrupt lines so that its changes can fire, and
// wakes the server to answer a parked read. fn must not call board methods that take mu_, such as
// log() or add_fault(). The wake comes after the lock is released, so the server does not wake up
// only to wait for it.
void board::with(const std::function<void(agent_model &, lm77_model &, mcudrv_model &)> &fn) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        fn(agent_, lm77_, drv_);
        update_lines();
    }
    wake();
}

// These models drive no interrupt line, so neither update_lines() nor a wake is needed. If fn
// changed the PHY registers, their clock is reset and starts again with the next PHY request,
// which makes the new timeline count from that moment.
void board::with_io(const std::function<void(gpio_model &, mem_model &, phy_model &)> &fn) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto regs = phy_.regs;
    fn(gpio_, mem_, phy_);
    if (phy_.regs != regs) phy_.started = false;
}

// Each register holds steps of a start time in milliseconds and a value, and the last step already
// reached wins, so steps belong in ascending order. With {0, 1} and {500, 5} the register reads 1
// at 499 ms and 5 from 500 ms. An unknown register, or a time before the first step, reads 0.
uint16_t phy_model::value(int reg, std::chrono::steady_clock::time_point now) const {
    const auto it = regs.find(reg);
    if (it == regs.end()) return 0;
    const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
    uint16_t v = 0;
    for (const auto &[from, value] : it->second) {
        if (from <= ms) v = value;
    }
    return v;
}

void board::push_event(uint16_t word) {
    with([word](agent_model &a, lm77_model &, mcudrv_model &) { a.fifo.push_back(word); });
}

void board::set_temp(int degrees) {
    with([degrees](agent_model &, lm77_model &l, mcudrv_model &) { l.set_temp(degrees); });
}

void board::add_fault(const fault &f) {
    std::lock_guard<std::mutex> lock(mu_);
    faults_.push_back(f);
}

std::vector<std::string> board::log() {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
}

void board::clear_log() {
    std::lock_guard<std::mutex> lock(mu_);
    log_.clear();
}

// Finds the first queued fault due for this operation and uses up one of its times; an empty dev
// matches every device. A fault with skip 1 and times 2 lets the first matching operation pass,
// fails the second and third, and is then removed. short_count is set only when the result is
// true.
bool board::take_fault(const std::string &op, const std::string &dev, bool &short_count) {
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (it->op != op || (!it->dev.empty() && it->dev != dev)) continue;
        if (it->skip > 0) {
            // A fault still skipping counts this operation and lets the search go on, so a later
            // entry may fire for the same operation.
            --it->skip;
            continue;
        }
        short_count = it->short_count;
        if (--it->times <= 0) faults_.erase(it);
        return true;
    }
    return false;
}

// Lines 25 (FIFO not empty), 26 (hold-off), 27 (LM77 alarm) and 28 are levels; an asserted line
// latches its status bit and, when enabled, fires: it disables itself and shows in the pending
// byte (line 26 alone, silencing the other three).
void board::update_lines() {
    uint32_t asserted = 0;
    if (!agent_.fifo.empty()) asserted |= line_bit(25);
    if (agent_.holdoff) asserted |= line_bit(26);
    if (lm77_.alarm) asserted |= line_bit(27);
    asserted |= drv_.line28 ? line_bit(28) : 0;
    // The status bit is latched even for a disabled line; enabling matters only for firing.
    drv_.sr |= asserted;
    // Ascending order matters: if 25 and 26 are both asserted and enabled, 25 enters the pending
    // byte first, then 26 replaces it and disables 27 and 28 before the loop reaches them.
    for (int line = 25; line <= 28; ++line) {
        const uint32_t bit = line_bit(line);
        if (!(asserted & bit) || !(drv_.er & bit)) continue;
        drv_.er &= ~bit;
        if (line == 26) {
            drv_.er &= ~(line_bit(25) | line_bit(27) | line_bit(28));
            drv_.pending = bit;
        } else {
            drv_.pending |= bit;
        }
    }
}

// A message is a code followed by its parameters, each byte followed by its complement. 1b e4 00
// ff 05 fa is code 0x1b with parameter 0x0005. Any write drops the previous reply and leaves FIFO
// mode, even if it is then rejected.
void board::agent_write(const uint8_t *b, size_t n) {
    agent_model &a = agent_;
    a.reply.clear();
    a.fifo_mode = false;
    if (n < 2) return;
    for (size_t i = 0; i + 1 < n; i += 2) {
        if ((b[i] ^ b[i + 1]) != 0xff) {
            // A broken pair is status 3 in the code itself and 4 in a parameter. An odd trailing
            // byte escapes this loop but fails the length test below, also with 4.
            a.cmd_status = i == 0 ? 3 : 4;
            return;
        }
    }
    const uint8_t code = b[0];
    const int pbytes = agent_param_bytes(code);
    if (n != static_cast<size_t>(2 + 2 * pbytes)) {
        a.cmd_status = 4;
        return;
    }
    const unsigned p = pbytes == 1 ? b[2] : pbytes == 2 ? (b[2] << 8 | b[4]) : 0;
    // 0x2e asks for the status of the command before it, so it must not overwrite that status.
    if (code != 0x2e) {
        a.last_code = code;
        a.cmd_status = 0;
    }
    // Looking up an unknown id creates its entry, so even a read with 0x1b adds a sensor that a
    // later 0x1c reports.
    auto sensor = [&](unsigned id) -> uint8_t & { return a.sensors[static_cast<uint16_t>(id)]; };
    switch (code) {
    case 0x16:
        a.reply = {a.format, a.id, a.revision, a.fifo_max, a.ring, a.supplies};
        break;
    case 0x05:
        a.reply.assign(a.supply_status.begin(), a.supply_status.end());
        // The low seven bits of supplies set the reply length: 0x82 gives two bytes, cutting the
        // status list or filling it with zeros.
        a.reply.resize(a.supplies & 0x7f, 0);
        break;
    case 0x13: a.reply = {a.image}; break;
    case 0x2f: a.reply = {a.leds}; break;
    case 0x2c: a.reply = {a.nmi_src}; break;
    case 0x37: a.reply = {a.ctrlr_power}; break;
    case 0x31: a.reply = {p < 32 ? a.regs[p] : uint8_t(0xff)}; break;
    case 0x1b: a.reply = {sensor(p)}; break;
    case 0x2e:
        a.reply = {a.status_override >= 0 ? static_cast<uint8_t>(a.status_override) : a.cmd_status};
        break;
    case 0x30: a.fifo_mode = true; break;
    // Bit 0 of a sensor's value becomes the top bit of its event: id 5 with the bit set queues
    // 0x9005, without it 0x1005.
    case 0x1c:
        // The agent reports the state of every sensor it knows through its FIFO.
        for (const auto &[id, v] : a.sensors) a.fifo.push_back(static_cast<uint16_t>(0x1000 | id | ((v & 1) ? 0x8000 : 0)));
        break;
    case 0x17: for (auto &s : a.sensors) s.second &= ~2; break;
    case 0x18: for (auto &s : a.sensors) s.second |= 2; break;
    case 0x19: sensor(p) &= ~2; break;
    case 0x1a: sensor(p) |= 2; break;
    case 0x02: if (p < a.supply_status.size()) a.supply_status[p] |= 0x40; break;
    case 0x03: if (p < a.supply_status.size()) a.supply_status[p] &= ~0x40; break;
    default: break;
    }
}

// Builds exactly count bytes. In FIFO mode a read consumes events, while an ordinary reply stays
// and can be read again until the next write.
std::vector<uint8_t> board::agent_read(size_t count) {
    agent_model &a = agent_;
    std::vector<uint8_t> out;
    if (a.fifo_mode) {
        // Events go out whole, four bytes each: 0x9005 becomes 90 6f 05 fa. A read of six bytes
        // takes one event and fills the last two with 0xff.
        while (out.size() + 4 <= count) {
            if (a.fifo.empty()) {
                // An empty FIFO reads as ff ff, which is not a valid complement pair and so cannot
                // be mistaken for an event.
                out.insert(out.end(), {0xff, 0xff, 0xff, 0xff});
            } else {
                const uint16_t w = a.fifo.front();
                a.fifo.pop_front();
                const uint8_t hi = static_cast<uint8_t>(w >> 8), lo = static_cast<uint8_t>(w);
                out.insert(out.end(), {hi, uint8_t(~hi), lo, uint8_t(~lo)});
            }
        }
    } else {
        for (uint8_t d : a.reply) {
            out.push_back(d);
            out.push_back(static_cast<uint8_t>(~d));
        }
    }
    out.resize(count, 0xff);
    if (a.bad_pairs > 0 && count >= 2) {
        --a.bad_pairs;
        // Spoils the first pair of one read: its bytes now differ by 0x0f instead of 0xff.
        out[1] = static_cast<uint8_t>(out[0] ^ 0x0f);
    }
    return out;
}

// Answers one request; the caller holds mu_ and has checked that len covers the request head, as
// the subtraction below relies on it. If parked comes back true, out is empty and serve() sends
// the reply later.
void board::handle(conn &c, const void *raw, size_t len, std::vector<uint8_t> &out, bool &parked) {
    sim_hw_req req{};
    std::memcpy(&req, raw, std::min(len, sizeof(req)));
    // Limits the claimed payload length to the bytes that arrived.
    if (req.len > len - SIM_HW_REQ_HEAD) req.len = static_cast<uint32_t>(len - SIM_HW_REQ_HEAD);
    sim_hw_rsp rsp{};
    rsp.ret = 0;
    bool shortc = false;
    auto fail = [&](int err) {
        rsp.ret = -1;
        rsp.err = err;
    };
    switch (req.op) {
    case SIM_HW_OPEN:
        if (take_fault("open", c.dev, shortc)) {
            note("open " + c.dev + " failed");
            fail(ENOENT);
        } else {
            note("open " + c.dev);
        }
        break;
    case SIM_HW_CLOSE:
        note("close " + c.dev);
        break;
    case SIM_HW_WRITE:
        // Tested before the faults, so a write to this device does not use up a fault meant for
        // another.
        if (c.dev == "mcudrv") {
            fail(EINVAL);
        } else if (take_fault("write", c.dev, shortc)) {
            note("write " + std::to_string(c.addr) + " fault");
            // The short write reports one byte less, and the agent never sees the message.
            if (shortc) rsp.ret = req.len > 0 ? req.len - 1 : 0;
            else fail(EIO);
        } else if (c.addr == AGENT_ADDR) {
            note("write 0x57 " + hex(req.data, req.len));
            agent_write(req.data, req.len);
            rsp.ret = req.len;
        } else {
            fail(ENXIO);
        }
        break;
    case SIM_HW_READ: {
        const size_t count = static_cast<size_t>(std::max<int64_t>(0, req.a));
        if (c.dev == "mcudrv") {
            if (count == 0) break;
            // Nothing pending means the client has to block, so no reply is built and its read()
            // waits in the shim.
            if (drv_.pending == 0) {
                c.parked = count;
                c.is_parked = true;
                parked = true;
                return;
            }
            rsp.ret = 1;
            rsp.len = 1;
            rsp.data[0] = static_cast<uint8_t>(drv_.pending);
            note("read mcudrv " + hex(rsp.data, 1));
            // Reading the byte does not re-enable the lines that fired; the client does that with
            // request 0.
            drv_.pending = 0;
        } else if (take_fault("read", c.dev, shortc)) {
            note("read " + std::to_string(count) + " fault");
            if (shortc && count > 1) {
                // The agent produces the full count although half is returned: in FIFO mode a
                // short read of 8 consumes two events and delivers one.
                const auto bytes = agent_read(count);
                rsp.ret = static_cast<int64_t>(count / 2);
                rsp.len = static_cast<uint32_t>(count / 2);
                std::memcpy(rsp.data, bytes.data(), rsp.len);
            } else {
                fail(EIO);
            }
        } else if (c.addr == AGENT_ADDR) {
            const auto bytes = agent_read(count);
            note("read 0x57 " + hex(bytes.data(), bytes.size()));
            rsp.ret = static_cast<int64_t>(bytes.size());
            rsp.len = static_cast<uint32_t>(bytes.size());
            std::memcpy(rsp.data, bytes.data(), bytes.size());
        } else {
            fail(ENXIO);
        }
        break;
    }
    case SIM_HW_MMAP:
    case SIM_HW_MUNMAP:
    case SIM_HW_SOCKET:
        handle_io(c, req, rsp);
        break;
    case SIM_HW_IOCTL: {
        const long request = static_cast<long>(req.a);
        if (c.dev == "gpio" || c.dev == "phy" || c.dev == "mem") {
            handle_io(c, req, rsp);
        } else if (c.dev == "i2c") {
            if (request == SIM_HW_I2C_SLAVE || request == SIM_HW_I2C_SLAVE_FORCE) {
                if (take_fault("slave", c.dev, shortc)) {
                    note("slave fault");
                    fail(EBUSY);
                } else {
                    // Kept per connection, so two clients can address different chips at the same
                    // time.
                    c.addr = static_cast<int>(req.b);
                    char b[32];
                    std::snprintf(b, sizeof(b), "slave 0x%02x", c.addr);
                    note(b);
                }
            } else if (request == SIM_HW_I2C_FUNCS) {
                const unsigned long funcs = 0x0eff0008;  // plain I2C and the SMBus transfers
                rsp.len = sizeof(funcs);
                std::memcpy(rsp.data, &funcs, sizeof(funcs));
            } else if (request == SIM_HW_I2C_SMBUS && req.len == sizeof(sim_hw_smbus)) {
                sim_hw_smbus s;
                std::memcpy(&s, req.data, sizeof(s));
                if (c.addr != LM77_ADDR) {
                    fail(ENXIO);
                    break;
                }
                if (take_fault("smbus", c.dev, shortc)) {
                    note("smbus fault");
                    fail(EIO);
                    break;
                }
                // Indexed by the register number. Register 1 is the one-byte config, held apart,
                // so its null entry must not be followed; the branches below test for 1 first, and
                // numbers above 5 are refused before the table is used.
                uint16_t *regs[6] = {&lm77_.temp, nullptr, &lm77_.hyst, &lm77_.crit, &lm77_.low, &lm77_.high};
                const bool is_word = s.size == 3, is_byte = s.size == 2;
                const bool reading = s.read_write == 1;
                char b[96];
                if (s.command > 5 || (!is_word && !is_byte)) {
                    fail(EIO);
                    break;
                }
                if (reading) {
                    lm77_.alarm = false;  // any read clears the alarm output
                    if (s.command == 1 || is_byte) {
                        const uint8_t v = s.command == 1 ? lm77_.config : static_cast<uint8_t>(*regs[s.command] >> 8);
                        s.data[0] = v;
                        std::snprintf(b, sizeof(b), "smbus 0x48 read byte reg %d %02x", s.command, v);
                    } else {
                        // The chip sends the high byte first and SMBus words carry the low byte
                        // first, so 0x0190 reaches the client as 0x9001. The log shows the
                        // register's own order.
                        const uint16_t w = swap16(*regs[s.command]);
                        std::memcpy(s.data, &w, 2);
                        std::snprintf(b, sizeof(b), "smbus 0x48 read word reg %d %04x", s.command, *regs[s.command]);
                    }
                } else if (is_byte) {
                    if (s.command == 1) lm77_.config = s.data[0];
                    std::snprintf(b, sizeof(b), "smbus 0x48 write byte reg %d %02x", s.command, s.data[0]);
                } else {
                    uint16_t w;
                    std::memcpy(&w, s.data, 2);
                    const uint16_t v = swap16(w);
                    // Writes to the temperature and to register 1 are logged but change nothing
                    // here.
                    if (s.command != 0 && s.command != 1) *regs[s.command] = v;
                    std::snprintf(b, sizeof(b), "smbus 0x48 write word reg %d %04x", s.command, v);
                    // Moving a limit can change the zone too: at 25 degrees, lowering high from 64
                    // to 20 leads from zone 0 to 2 and raises the alarm.
                    lm77_.recheck();
                }
                note(b);
                // The whole block is returned even for one byte, because the shim copies it back
                // only when the length matches exactly.
                rsp.len = sizeof(s.data);
                std::memcpy(rsp.data, s.data, sizeof(s.data));
            } else {
                fail(EINVAL);
            }
        } else {
            const int line = static_cast<int>(req.b);
            const uint32_t bit = (line >= 25 && line <= 28) ? line_bit(line) : 0;
            switch (request) {
            case 0:
                if (bit == 0) {
                    fail(EINVAL);
                } else if (!(drv_.er & bit)) {
                    drv_.er |= bit;
                    // If the line is already asserted, enabling it fires at once, which disables
                    // it again. The client then gets EPERM while the pending byte is set and
                    // waiting to be read.
                    update_lines();
                    if (!(drv_.er & bit)) fail(EPERM);
                }
                break;
            case 1:
                if (bit == 0) fail(EINVAL);
                else drv_.er &= ~bit;
                break;
            case 2:
            case 'A' << 8 | 2:  // the same request as the driver encodes it
                drv_.sr = 0;
                // Latches again the lines still asserted, so the result shows current causes and
                // drops those that have gone.
                update_lines();
                rsp.ret = drv_.sr;
                break;
            case 3: rsp.ret = 0x78; break;
            case 4: case 5: break;
            case 6: rsp.ret = drv_.er; break;
            default:
                note("mcudrv ERROR: invalid ioctl");
                fail(EINVAL);
                break;
            }
            char b[64];
            std::snprintf(b, sizeof(b), "ioctl mcudrv %ld %d -> %lld", request, line,
                          static_cast<long long>(rsp.ret));
            note(b);
        }
        break;
    }
    default:
        fail(EINVAL);
        break;
    }
    // The request may have filled or drained the FIFO or cleared the alarm, so the lines are
    // brought up to date before the reply leaves.
    update_lines();
    out.assign(reinterpret_cast<uint8_t *>(&rsp), reinterpret_cast<uint8_t *>(&rsp) + SIM_HW_RSP_HEAD + rsp.len);
}

// The GPIO driver, /dev/mem and the PHY.
void board::handle_io(conn &c, const sim_hw_req &req, sim_hw_rsp &rsp) {
    bool shortc = false;
    auto fail = [&](int err) {
        rsp.ret = -1;
        rsp.err = err;
    };
    char b[128];
    const auto op = static_cast<sim_hw_op>(req.op);
    if (c.dev == "gpio" && op == SIM_HW_IOCTL) {
        const auto request = static_cast<uint32_t>(req.a);
        sim_hw_gpio g{};
        if ((request != SIM_HW_GPIO_IN && request != SIM_HW_GPIO_OUT) || req.len != sizeof(g)) {
            note("gpio ERROR: invalid ioctl");
            fail(EINVAL);
            return;
        }
        std::memcpy(&g, req.data, sizeof(g));
        if (take_fault("ioctl", c.dev, shortc)) {
            note("gpio ioctl fault");
            fail(EIO);
            return;
        }
        if (request == SIM_HW_GPIO_IN) {
            g.data = gpio_.pins & g.mask;
            std::snprintf(b, sizeof(b), "gpio in mask %08x -> %08x", g.mask, g.data);
        } else {
            // Any non-zero data sets all the masked bits and zero clears them; the individual data
            // bits do not matter. From 0x0f, mask 0x03 with data 0 gives 0x0c.
            gpio_.out = g.data != 0 ? gpio_.out | g.mask : gpio_.out & ~g.mask;
            std::snprintf(b, sizeof(b), "gpio out mask %08x data %08x", g.mask, g.data);
        }
        note(b);
        rsp.len = sizeof(g);
        std::memcpy(rsp.data, &g, sizeof(g));
    } else if (c.dev == "mem" && op == SIM_HW_MMAP) {
        const auto offset = static_cast<uint64_t>(req.a), len = static_cast<uint64_t>(req.b);
        std::snprintf(b, sizeof(b), "mmap mem %llx %llu", static_cast<unsigned long long>(offset),
                      static_cast<unsigned long long>(len));
        note(b);
        const std::string file = root_ + kMemFile;
        if (take_fault("mmap", c.dev, shortc)) {
            fail(EIO);
        } else if (offset < CPLD_ADDR || len == 0 || offset - CPLD_ADDR + len > 4096) {
            fail(EINVAL);
        } else {
            // The memory file stands for the page at the CPLD; written afresh for every mapping.
            std::string page(4096, '\0');
            // A later change of mem_.cpld reaches the file only with the next mapping request.
            page[0] = static_cast<char>(mem_.cpld);
            make_dirs(file);
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            const bool ok = fd >= 0 && ::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size());
            if (fd >= 0) ::close(fd);
            if (!ok) {
                fail(EIO);
                return;
            }
            // The reply carries the file's path as data and the offset within the page as result;
            // the shim opens that file and maps it at that offset.
            rsp.ret = static_cast<int64_t>(offset - CPLD_ADDR);
            rsp.len = static_cast<uint32_t>(file.size());
            std::memcpy(rsp.data, file.data(), file.size());
        }
    } else if (c.dev == "mem" && op == SIM_HW_MUNMAP) {
        note("munmap mem");
        if (take_fault("munmap", c.dev, shortc)) fail(EINVAL);
    } else if (c.dev == "phy" && (op == SIM_HW_SOCKET || op == SIM_HW_IOCTL)) {
        const auto now = std::chrono::steady_clock::now();
        // The register timeline starts with the first socket or ioctl request, even one that a
        // fault then fails.
        if (!phy_.started) {
            phy_.started = true;
            phy_.start = now;
        }
        if (op == SIM_HW_SOCKET) {
            note("phy socket");
            if (take_fault("socket", c.dev, shortc)) fail(EMFILE);
            return;
        }
        if (static_cast<uint32_t>(req.a) != SIM_HW_PHY_IOCTL || req.len != SIM_HW_PHY_REQ_SIZE) {
            fail(EINVAL);
            return;
        }
        uint8_t ifr[SIM_HW_PHY_REQ_SIZE];
        std::memcpy(ifr, req.data, sizeof(ifr));
        // One byte more than the field, so a name that fills all 16 bytes is still terminated.
        char name[17] = {};
        std::memcpy(name, ifr, 16);
        uint32_t words[4];
        std::memcpy(words, ifr + 16, sizeof(words));
        if (take_fault("ioctl", c.dev, shortc)) {
            note("phy ioctl fault");
            fail(EIO);
            return;
        }
        if (std::strcmp(name, "eth0") != 0) {
            note(std::string("phy no interface ") + name);
            fail(ENODEV);
            return;
        }
        words[0] = phy_.address;
        // words[1] is the register asked for. The address and the value go into words 0 and 3, and
        // word 2 returns unchanged.
        words[3] = phy_.value(static_cast<int>(words[1]), now);
        std::snprintf(b, sizeof(b), "phy read reg %u -> %04x", words[1], words[3]);
        note(b);
        std::memcpy(ifr + 16, words, sizeof(words));
        rsp.len = sizeof(ifr);
        std::memcpy(rsp.data, ifr, sizeof(ifr));
    } else {
        fail(EINVAL);
    }
}

// Runs until stop() or a poll() error. The poll list is rebuilt each round as the wake pipe, then
// the listeners, then the connections, and the indexes below depend on that layout.
void board::serve() {
    std::vector<conn> conns;
    std::vector<uint8_t> buf(sizeof(sim_hw_req));
    for (;;) {
        std::vector<pollfd> pfds;
        pfds.push_back({wake_[0], POLLIN, 0});
        for (int fd : listen_) pfds.push_back({fd, POLLIN, 0});
        // A parked connection asks for no input, but poll() still reports a hangup, so a client
        // that goes away is noticed.
        for (const conn &c : conns) pfds.push_back({c.fd, static_cast<short>(c.is_parked ? 0 : POLLIN), 0});
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (stopping_) break;
        }
        // An interrupted poll leaves all revents at zero, so that round finds no input.
        if (poll(pfds.data(), pfds.size(), 1000) < 0 && errno != EINTR) break;
        if (pfds[0].revents & POLLIN) {
            char b[64];
            while (::read(wake_[0], b, sizeof(b)) > 0) {
            }
        }
        for (size_t i = 0; i < listen_.size(); ++i) {
            if (!(pfds[1 + i].revents & POLLIN)) continue;
            const int fd = accept4(listen_[i], nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) conns.push_back({fd, kDevNames[i], -1, 0, false});
        }
        const size_t first = 1 + listen_.size();
        std::vector<int> gone;
        // Connections accepted in this round have no poll entry yet; the second condition leaves
        // them for the next one.
        for (size_t i = 0; i < conns.size() && first + i < pfds.size(); ++i) {
            const short ev = pfds[first + i].revents;
            conn &c = conns[i];
            if (ev & (POLLHUP | POLLERR)) {
                // Only noted here: erasing now would shift conns against the poll entries.
                gone.push_back(c.fd);
                continue;
            }
            if (!(ev & POLLIN)) continue;
            const ssize_t n = recv(c.fd, buf.data(), buf.size(), 0);
            if (n <= 0) {
                gone.push_back(c.fd);
                continue;
            }
            if (static_cast<size_t>(n) < SIM_HW_REQ_HEAD) continue;
            std::vector<uint8_t> out;
            bool parked = false;
            {
                std::lock_guard<std::mutex> lock(mu_);
                handle(c, buf.data(), static_cast<size_t>(n), out, parked);
            }
            if (!parked) (void)send(c.fd, out.data(), out.size(), MSG_NOSIGNAL);
        }
        // Blocked readers of the pending byte.
        {
            std::lock_guard<std::mutex> lock(mu_);
            // Runs after the requests, since one of them may have made a line fire. The first
            // parked reader takes the whole byte and clears it, and the others keep waiting.
            for (conn &c : conns) {
                if (!c.is_parked || drv_.pending == 0) continue;
                sim_hw_rsp rsp{};
                rsp.ret = 1;
                rsp.len = 1;
                rsp.data[0] = static_cast<uint8_t>(drv_.pending);
                drv_.pending = 0;
                note("read mcudrv " + hex(rsp.data, 1));
                c.is_parked = false;
                (void)send(c.fd, &rsp, SIM_HW_RSP_HEAD + 1, MSG_NOSIGNAL);
            }
        }
        for (int fd : gone) {
            for (auto it = conns.begin(); it != conns.end(); ++it) {
                if (it->fd == fd) {
                    ::close(fd);
                    conns.erase(it);
                    break;
                }
            }
        }
    }
    // Clients still waiting for a reply see the connection end, which the shim reports as EIO.
    for (conn &c : conns) ::close(c.fd);
}

}  // namespace sim_hw
