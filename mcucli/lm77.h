// The LM77 temperature sensor on I2C bus 0 at 0x48: limits programmed at the daemon's start, the
// alarm followed into the event log, requests of type KVX_MSG_TYPE_LM77 served for other
// programs, and a self-test of one limit for command lines.
#pragma once

#include <cstdint>

#include "common/kvx_be.h"
#include "mcucli/agent.h"

// Registers.
enum lm77_regs : int {
    LM77_REG_TEMP = 0,
    LM77_REG_CONFIG = 1,
    LM77_REG_HYST = 2,
    LM77_REG_CRIT = 3,
    LM77_REG_LOW = 4,
    LM77_REG_HIGH = 5,
};

// Operations of a request.
enum lm77_op : int {
    LM77_OP_READ_REG = 0,
    LM77_OP_WRITE_REG = 1,
    LM77_OP_STATUS = 2,
    LM77_OP_READ_TEMP = 3,
};

enum lm77_state : int32_t { LM77_NORMAL = 0, LM77_LOW = 1, LM77_HIGH = 2, LM77_CRITICAL = 3 };

// Default programming.
inline constexpr uint8_t LM77_DEF_CONFIG = 0x12;
inline constexpr int LM77_DEF_HYST = 2;
inline constexpr int LM77_DEF_CRIT = 65;
inline constexpr int LM77_DEF_LOW = 10;
inline constexpr int LM77_DEF_HIGH = 55;
inline constexpr int LM77_CRIT_RAISED = 125;

// The daemon's cached view, and the data of every LM77 reply (degrees).
struct lm77_status {
    bei32 temp;
    bei32 low;
    bei32 high;
    bei32 crit;
    bei32 state;
};
static_assert(sizeof(lm77_status) == 20);

// The SEL_LM77 record's data (at offset 12 of the record).
struct sel_lm77_data {
    bei32 temp, low, high, crit, state;
};
static_assert(sizeof(sel_lm77_data) == 20);

struct lm77_reg_name {
    const char *name;
    int reg;
    int read_only;
};
extern const lm77_reg_name lm77_reg_names[4];

uint16_t lm77_swap16(uint16_t v);
int lm77_reg_to_temp(uint16_t word);
uint16_t lm77_temp_to_reg(int degrees);
int lm77_update_state(int temp, int low, int high, int crit);

int lm77_read_reg(int fd, int reg, uint16_t *value);
int lm77_write_reg(int fd, int reg, uint16_t value);
void lm77_cache_limit(int reg, int degrees);
// The daemon's cache (for tests and debug output).
lm77_status lm77_cached();

int lm77_init();
int lm77_event_handler();
int lm77_api(const agent_req &req);

int lm77_api_read(int op, int reg, lm77_status *status, int reply_key);
int lm77_api_write(int op, int reg, int value, int reply_key);
int lm77_exercise_limit(int mode, int reply_key);

int lm77_find_reg(const char *name, int *read_only);
void lm77_print_regs(int write_form);
