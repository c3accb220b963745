// The LM77 part of the microcontroller library; see lm77.h.
#include "mcucli/lm77.h"

#include <cstdio>
#include <cstring>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include "common/kvx_clock.h"
#include "common/kvx_log.h"

// The names a command line may use, shared by lm77_find_reg and lm77_print_regs; the configuration
// and hysteresis registers have none.
const lm77_reg_name lm77_reg_names[4] = {
    {"temp", LM77_REG_TEMP, 1},
    {"lo", LM77_REG_LOW, 0},
    {"hi", LM77_REG_HIGH, 0},
    {"crit", LM77_REG_CRIT, 0},
};

namespace {

// Zero degrees and normal until lm77_init fills it from the sensor. Reads and limit writes refresh
// single temperatures, but state moves only in lm77_init and lm77_event_handler, so a new limit
// shows in it only after one of those runs.
struct cache_t {
    int temp = 0, low = 0, high = 0, crit = 0, state = LM77_NORMAL;
};
cache_t cache;

int smbus(int fd, int read_write, int reg, int size, i2c_smbus_data *data) {
    i2c_smbus_ioctl_data args{};
    args.read_write = static_cast<uint8_t>(read_write);
    args.command = static_cast<uint8_t>(reg);
    args.size = static_cast<uint32_t>(size);
    args.data = data;
    return ioctl(fd, I2C_SMBUS, &args);
}

bool is_limit(int reg) { return reg == LM77_REG_CRIT || reg == LM77_REG_LOW || reg == LM77_REG_HIGH; }

void fill(lm77_status &s) {
    s.temp = cache.temp;
    s.low = cache.low;
    s.high = cache.high;
    s.crit = cache.crit;
    s.state = cache.state;
}

struct fd_guard {
    int fd;
    ~fd_guard() {
        if (fd >= 0) close(fd);
    }
};

void send_state_record() {
    sel_record rec{};
    rec.timestamp = static_cast<uint32_t>(kvx_time_now());
    rec.severity = cache.state == LM77_NORMAL ? SEL_SEVERITY_NORMAL : SEL_SEVERITY_WARNING;
    rec.type = SEL_LM77;
    sel_lm77_data d;
    d.temp = cache.temp;
    d.low = cache.low;
    d.high = cache.high;
    d.crit = cache.crit;
    d.state = cache.state;
    std::memcpy(rec.data, &d, sizeof(d));
    (void)sel_send_records(1, 1, &rec);
}

}  // namespace

// SMBus words travel low byte first while the sensor puts its high byte first, so each word is
// swapped on its way in and out: 0x9001 becomes 0x0190.
uint16_t lm77_swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

int lm77_reg_to_temp(uint16_t word) {
    // A degree is 16 register units, so the shift leaves whole degrees and drops the fraction and
    // flag bits: 0x0190 gives 25. Bit 12 is a sign bit, and copying it upwards makes 0xff60 come
    // out as -10.
    unsigned t = word >> 4;
    if (word & 0x1000) t |= ~0xffu;
    return static_cast<int>(t);
}

uint16_t lm77_temp_to_reg(int degrees) {
    // Values outside -55 to 125 are clamped, not refused, so a caller asking for 200 gets 125,
    // written as 0x07d0. The mask cuts a negative product to 16 bits: -10 becomes 0xff60, which
    // lm77_reg_to_temp turns back into -10.
    if (degrees < -55) degrees = -55;
    if (degrees > 125) degrees = 125;
    return static_cast<uint16_t>(static_cast<unsigned>(degrees * 16) & 0xfff0u);
}

int lm77_update_state(int temp, int low, int high, int crit) {
    // The order of the tests decides overlaps: low wins over everything, critical over high, and
    // reaching a limit counts as crossing it. With limits 10, 55 and 65, 10 is low, 54 normal, 55
    // high and 65 critical.
    if (temp <= low) return LM77_LOW;
    if (temp >= crit) return LM77_CRITICAL;
    if (temp < high) return LM77_NORMAL;
    return LM77_HIGH;
}

int lm77_read_reg(int fd, int reg, uint16_t *value) {
    // Two tries in all. The configuration register is one byte and the rest are swapped words;
    // *value is written only on success, so callers must check the result before using it.
    for (int attempt = 0; attempt < 2; ++attempt) {
        i2c_smbus_data data{};
        if (reg == LM77_REG_CONFIG) {
            if (smbus(fd, I2C_SMBUS_READ, reg, I2C_SMBUS_BYTE_DATA, &data) >= 0) {
                *value = data.byte;
                return 0;
            }
        } else if (smbus(fd, I2C_SMBUS_READ, reg, I2C_SMBUS_WORD_DATA, &data) >= 0) {
            *value = lm77_swap16(data.word);
            return 0;
        }
        KVX_LOG_PLACE(LOG_DEBUG, "Error reading register 0x%02x, try %d\n", reg, attempt);
    }
    return AGENT_ERR_READ;
}

int lm77_write_reg(int fd, int reg, uint16_t value) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        i2c_smbus_data data{};
        int rc;
        if (reg == LM77_REG_CONFIG) {
            data.byte = static_cast<uint8_t>(value);
            rc = smbus(fd, I2C_SMBUS_WRITE, reg, I2C_SMBUS_BYTE_DATA, &data);
        } else {
            data.word = lm77_swap16(value);
            rc = smbus(fd, I2C_SMBUS_WRITE, reg, I2C_SMBUS_WORD_DATA, &data);
        }
        if (rc >= 0) return 0;
        KVX_LOG_PLACE(LOG_DEBUG, "Error writing 0x%04x to register 0x%02x\n", value, reg);
    }
    return AGENT_ERR_WRITE;
}

void lm77_cache_limit(int reg, int degrees) {
    if (reg == LM77_REG_LOW) cache.low = degrees;
    else if (reg == LM77_REG_HIGH) cache.high = degrees;
    else if (reg == LM77_REG_CRIT) cache.crit = degrees;
}

lm77_status lm77_cached() {
    lm77_status s;
    fill(s);
    return s;
}

int lm77_init() {
    fd_guard i2c{agent_i2c_open(LM77_I2C_ADDR)};
    if (i2c.fd < 0) return AGENT_ERR_I2C;
    int first = 0;
    // Keeps the first error while the later steps still run, so one failed write does not stop the
    // other limits from being programmed.
    auto step = [&first](int rc) {
        if (first == 0) first = rc;
    };
    step(lm77_write_reg(i2c.fd, LM77_REG_CONFIG, LM77_DEF_CONFIG));
    step(lm77_write_reg(i2c.fd, LM77_REG_HYST, lm77_temp_to_reg(LM77_DEF_HYST)));
    step(lm77_write_reg(i2c.fd, LM77_REG_CRIT, lm77_temp_to_reg(LM77_DEF_CRIT)));
    step(lm77_write_reg(i2c.fd, LM77_REG_LOW, lm77_temp_to_reg(LM77_DEF_LOW)));
    step(lm77_write_reg(i2c.fd, LM77_REG_HIGH, lm77_temp_to_reg(LM77_DEF_HIGH)));
    // The limits are read back so the cache shows what the sensor holds; a failed read leaves that
    // entry unchanged.
    const int regs[4] = {LM77_REG_TEMP, LM77_REG_LOW, LM77_REG_HIGH, LM77_REG_CRIT};
    int *dest[4] = {&cache.temp, &cache.low, &cache.high, &cache.crit};
    for (int i = 0; i < 4; ++i) {
        uint16_t w = 0;
        const int rc = lm77_read_reg(i2c.fd, regs[i], &w);
        step(rc);
        if (rc == 0) *dest[i] = lm77_reg_to_temp(w);
    }
    close(i2c.fd);
    // Stops the guard from closing the same descriptor number a second time.
    i2c.fd = -1;
    cache.state = lm77_update_state(cache.temp, cache.low, cache.high, cache.crit);
    return first;
}

int lm77_event_handler() {
    kvx_log(LOG_DEBUG, "lm77_event_handler\n");
    fd_guard i2c{agent_i2c_open(LM77_I2C_ADDR)};
    if (i2c.fd < 0) {
        kvx_log(LOG_CRIT, "Error open i2c device");
        return AGENT_ERR_I2C;
    }
    uint16_t w = 0;
    if (lm77_read_reg(i2c.fd, LM77_REG_TEMP, &w) != 0) {
        kvx_log(LOG_ERR, "Error reading temperature");
        return AGENT_ERR_READ;
    }
    // Saved before the update: it decides both whether a record is sent and whether the sensor has
    // just left the critical state.
    const int prev = cache.state;
    cache.temp = lm77_reg_to_temp(w);
    cache.state = lm77_update_state(cache.temp, cache.low, cache.high, cache.crit);
    (void)agent_get_uic_sr();
    if (cache.state != prev) send_state_record();
    int rc = 0;
    int crit = -1, high = -1;
    // With limits 55 and 65, a reading of 70 writes 125 to crit and 65 to high; a later 60 writes
    // 65 and 55 back. The cached limits stay untouched here, so lm77_update_state keeps judging by
    // the original pair. When neither case applies, crit stays -1 and nothing is written.
    if (cache.state == LM77_CRITICAL) {
        // Past the critical limit the sensor keeps alarming on the high limit only.
        crit = LM77_CRIT_RAISED;
        high = cache.crit;
    } else if (prev == LM77_CRITICAL) {
        crit = cache.crit;
        high = cache.high;
    }
    if (crit >= 0) {
        if (lm77_write_reg(i2c.fd, LM77_REG_CRIT, lm77_temp_to_reg(crit)) != 0) {
            kvx_log(LOG_CRIT, "Error setting LM77 crit");
            rc = AGENT_ERR_WRITE;
        }
        if (lm77_write_reg(i2c.fd, LM77_REG_HIGH, lm77_temp_to_reg(high)) != 0) {
            kvx_log(LOG_CRIT, "Error setting LM77 hi");
            rc = AGENT_ERR_WRITE;
        }
    }
    return rc;
}

int lm77_api(const agent_req &req) {
    // A refused request gets no reply, only a debug line; past this check a reply is sent for
    // failures as well.
    if (!agent_req_valid(req, KVX_MSG_TYPE_LM77)) {
        KVX_LOG_PLACE(LOG_DEBUG, "lm77_api: request refused (type %u, key %u, pid %d)", req.hdr.type.get(),
                req.hdr.sender_key.get(), req.hdr.pid.get());
        return AGENT_ERR_CMD;
    }
    int result = 0;
    const int reg = req.par_hi;
    const int value = req.par_lo;
    {
        // The inner block closes the device before the reply goes out. It is opened for a status
        // request too, so an open failure is reported there as well.
        fd_guard i2c{agent_i2c_open(LM77_I2C_ADDR)};
        if (i2c.fd < 0) {
            result = AGENT_ERR_I2C;
        } else if (req.code == LM77_OP_WRITE_REG) {
            if (reg == LM77_REG_TEMP || reg > LM77_REG_HIGH) {
                result = AGENT_ERR_PARAM;
            } else if (reg == LM77_REG_CONFIG) {
                result = lm77_write_reg(i2c.fd, reg, static_cast<uint16_t>(value));
            } else {
                const uint16_t w = lm77_temp_to_reg(value);
                result = lm77_write_reg(i2c.fd, reg, w);
                // The word is converted back so that the cache gets the clamped limit: a request
                // for 200 is stored as 125.
                if (result == 0 && is_limit(reg)) lm77_cache_limit(reg, lm77_reg_to_temp(w));
            }
        } else if (req.code == LM77_OP_READ_REG) {
            uint16_t w = 0;
            if (reg > LM77_REG_HIGH) {
                result = AGENT_ERR_PARAM;
            } else {
                result = lm77_read_reg(i2c.fd, reg, &w);
                if (result == 0 && is_limit(reg)) lm77_cache_limit(reg, lm77_reg_to_temp(w));
            }
        } else if (req.code == LM77_OP_READ_TEMP) {
            uint16_t w = 0;
            result = lm77_read_reg(i2c.fd, LM77_REG_TEMP, &w);
            if (result == 0) cache.temp = lm77_reg_to_temp(w);
        } else if (req.code != LM77_OP_STATUS) {
            result = AGENT_ERR_CMD;
        }
    }
    lm77_status s;
    fill(s);
    if (agent_api_reply(0, 1, KVX_MSG_TYPE_LM77, static_cast<int>(req.hdr.sender_key.get()), req.hdr.pid.get(),
                        result, &s, sizeof(s), 0) != 0) {
        KVX_LOG_PLACE(LOG_ERR, "lm77_api: failed to send response back to requester");
    }
    return result;
}

int lm77_api_read(int op, int reg, lm77_status *status, int reply_key) {
    const pid_t pid = getpid();
    agent_api_sweep(reply_key, pid);
    if (agent_api_req(1, KVX_MSG_TYPE_LM77, op, reg, 0, reply_key, pid) != 0) return AGENT_ERR_IPC;
    uint8_t data[AGENT_RSP_DATA] = {};
    const int rc = agent_api_rcv(reply_key, pid, nullptr, data);
    if (status != nullptr) std::memcpy(status, data, sizeof(*status));
    return rc;
}

int lm77_api_write(int op, int reg, int value, int reply_key) {
    const pid_t pid = getpid();
    agent_api_sweep(reply_key, pid);
    if (agent_api_req(1, KVX_MSG_TYPE_LM77, op, reg, value & 0xff, reply_key, pid) != 0) return AGENT_ERR_IPC;
    uint8_t data[AGENT_RSP_DATA];
    return agent_api_rcv(reply_key, pid, nullptr, data);
}

int lm77_exercise_limit(int mode, int reply_key) {
    lm77_status s{};
    int rc = lm77_api_read(LM77_OP_STATUS, 0, &s, reply_key);
    if (rc != 0) return rc;
    if (s.state.get() != LM77_NORMAL) return AGENT_ERR_TEST;
    const int t = s.temp.get();
    int expect;
    // Each mode moves limits around the current temperature t. At 30 degrees, mode 4 sets high 24
    // and crit 25, mode 5 sets high 25, and mode 6 sets low 35, which lm77_update_state turns into
    // the expected state. An unknown mode returns before anything is written.
    switch (mode) {
    case 4:
        expect = LM77_CRITICAL;
        rc = lm77_api_write(LM77_OP_WRITE_REG, LM77_REG_HIGH, t - 6, reply_key);
        if (rc == 0) rc = lm77_api_write(LM77_OP_WRITE_REG, LM77_REG_CRIT, t - 5, reply_key);
        break;
    case 5:
        expect = LM77_HIGH;
        rc = lm77_api_write(LM77_OP_WRITE_REG, LM77_REG_HIGH, t - 5, reply_key);
        break;
    case 6:
        expect = LM77_LOW;
        rc = lm77_api_write(LM77_OP_WRITE_REG, LM77_REG_LOW, t + 5, reply_key);
        break;
    default:
        return AGENT_ERR_PARAM;
    }
    if (rc == 0) {
        // Writing a limit does not change the daemon's state; its event handler must run for that.
        // This error therefore stands unless one of five polls, a second apart, shows the expected
        // state.
        rc = AGENT_ERR_INTR;
        for (int poll = 0; poll < 5; ++poll) {
            kvx_sleep(1);
            lm77_status now{};
            const int r = lm77_api_read(LM77_OP_STATUS, 0, &now, reply_key);
            if (r != 0) {
                rc = r;
                break;
            }
            if (now.state.get() == expect) {
                rc = 0;
                break;
            }
        }
    }
    // The saved limits go back whatever happened.
    if (mode == 4) {
        (void)lm77_api_write(LM77_OP_WRITE_REG, LM77_REG_CRIT, s.crit.get(), reply_key);
        (void)lm77_api_write(LM77_OP_WRITE_REG, LM77_REG_HIGH, s.high.get(), reply_key);
    } else if (mode == 5) {
        (void)lm77_api_write(LM77_OP_WRITE_REG, LM77_REG_HIGH, s.high.get(), reply_key);
    } else {
        (void)lm77_api_write(LM77_OP_WRITE_REG, LM77_REG_LOW, s.low.get(), reply_key);
    }
    return rc;
}

int lm77_find_reg(const char *name, int *read_only) {
    // Names must match exactly. *read_only is left alone when nothing matches, and -1 cannot be
    // mistaken for a register, as those start at 0.
    for (const auto &r : lm77_reg_names) {
        if (name != nullptr && std::strcmp(name, r.name) == 0) {
            if (read_only != nullptr) *read_only = r.read_only;
            return r.reg;
        }
    }
    return -1;
}

void lm77_print_regs(int write_form) {
    bool first = true;
    for (const auto &r : lm77_reg_names) {
        if (write_form && r.read_only) continue;
        std::printf("%s%s", first ? "" : " | ", r.name);
        first = false;
    }
    // Closes a bracket that the caller has already printed.
    std::printf("]");
    if (write_form) std::printf(" <value(C)>\n\n");
    else std::printf("\n");
}
