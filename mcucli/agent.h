// The microcontroller library: everything that knows how to talk to the board's management
// microcontroller (the agent, I2C bus 0 address 0x57) and to the LM77 temperature sensor
// (lm77.h). Two kinds of users:
//  - the microcontroller daemon (queue key 4) owns the I2C conversation: agent_init at start,
//    agent_event_handler when line 25 shows events in the agent's FIFO, agent_api for every
//    request of type KVX_MSG_TYPE_AGENT;
//  - command-line programs send an agent_req to key 4 and wait for the agent_rsp on their own
//    reply key (agent_api_read, agent_api_write, agent_get_info); they reach /dev/mcudrv
//    directly for the interrupt lines.
// Plain calls returning agent_err codes; process-wide state; not for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "common/kvx_be.h"
#include "common/kvx_queue.h"
#include "common/kvx_sel.h"

inline constexpr int AGENT_I2C_ADDR = 0x57;
inline constexpr int LM77_I2C_ADDR = 0x48;
inline constexpr const char *AGENT_I2C_DEV = "/dev/i2c/0";
inline constexpr const char *AGENT_DRV_DEV = "/dev/mcudrv";

// Interrupt lines of the agent and their bits (pending byte, status and enable registers).
inline constexpr int AGENT_IRQ_FIRST = 25;
inline constexpr int AGENT_IRQ_LAST = 28;
inline constexpr uint32_t AGENT_IRQ_FIFO = 0x40;     // line 25: event FIFO not empty
inline constexpr uint32_t AGENT_IRQ_HOLDOFF = 0x20;  // line 26
inline constexpr uint32_t AGENT_IRQ_27 = 0x10;       // line 27: the LM77's alarm
inline constexpr uint32_t AGENT_IRQ_28 = 0x08;
inline constexpr uint32_t agent_irq_lines[4] = {AGENT_IRQ_FIFO, AGENT_IRQ_HOLDOFF, AGENT_IRQ_27, AGENT_IRQ_28};
inline constexpr int AGENT_LM77_IRQ = 27;

// /dev/mcudrv requests.
enum mcudrv_ioctl : unsigned long {
    MCUDRV_ENABLE_IRQ = 0,
    MCUDRV_DISABLE_IRQ = 1,
    MCUDRV_GET_SR = 2,
    MCUDRV_GET_IRQ_MASK = 3,
    MCUDRV_GPIO_SET = 4,
    MCUDRV_GPIO_CLR = 5,
    MCUDRV_GET_ER = 6,
    // The status register is read with the driver's own encoding of command 2: current kernels
    // answer a plain 2 (FIGETBSZ) for every file before a driver sees it.
    MCUDRV_GET_SR_IOC = (unsigned long)('A' << 8 | MCUDRV_GET_SR),
};

// Result codes.
enum agent_err : int {
    AGENT_OK = 0,
    AGENT_ERR_CMD = 1,
    AGENT_ERR_PARAM = 2,
    AGENT_ERR_WRITE = 3,
    AGENT_ERR_READ = 4,
    AGENT_ERR_DATA = 5,
    AGENT_ERR_IPC = 6,
    AGENT_ERR_INTR = 7,
    AGENT_ERR_EOD = 8,
    AGENT_ERR_I2C = 9,
    AGENT_ERR_DRV = 10,
    AGENT_ERR_TEST = 11,
    AGENT_ERR_CHECKSUM = 12,
    AGENT_ERR_INIT = 13,
};

// The agent's identity record (data of command 0x16).
struct agent_info {
    uint8_t format;
    uint8_t id;
    uint8_t revision;
    uint8_t fifo_max;
    uint8_t ring;
    uint8_t ps_count;
};
static_assert(sizeof(agent_info) == 6);

enum agent_cmd_kind : uint32_t { AGENT_CMD_WRITE = 0, AGENT_CMD_READ = 1 };

// A row of a command table; a table ends at a row without a name.
struct agent_cmd {
    const char *name;
    uint8_t code;
    uint32_t kind;
    uint32_t param_bytes;
    uint32_t shown;
};

// A row of a sensor table; a table ends at a row with an empty name.
struct agent_event {
    char name[20];
    uint16_t id;
    uint32_t severity;
    uint8_t current;  // 1 asserted, 0 deasserted
    uint8_t normal;   // 0 or 1; 2: no normal state
    uint32_t text_pair;
};

// The request on key 4 (24 bytes).
struct agent_req {
    kvx_hdr hdr;       // priority 1; type 3 or 4; requester's pid; its reply key; size 20
    uint8_t code;      // type 4: LM77 operation
    uint8_t par_hi;    // type 4: register
    uint8_t par_lo;    // type 4: value
    uint8_t checksum;  // the four bytes from 20 sum to 0 modulo 256
};
static_assert(sizeof(agent_req) == 24);
static_assert(offsetof(agent_req, code) == 20 && offsetof(agent_req, checksum) == 23);

inline constexpr size_t AGENT_RSP_DATA = 512;

// The reply (536 bytes). Its priority word is the requester's pid, so each client receives only
// its own replies.
struct agent_rsp {
    kvx_hdr hdr;      // priority = the requester's pid; type as requested; pid; sender key 0; size 532
    uint8_t result;   // agent_err
    uint8_t status;   // command status, 0xff on failure, entry count for 0x1c
    uint8_t unused[2];
    uint8_t data[AGENT_RSP_DATA];
};
static_assert(sizeof(agent_rsp) == 536);
static_assert(offsetof(agent_rsp, result) == 20 && offsetof(agent_rsp, data) == 24);

// Event-log payloads written by the library.
struct sel_agent_event_data {
    uint8_t agent_id;  // at 12
    uint8_t pad;
    be16 word;         // at 14
};
static_assert(sizeof(sel_agent_event_data) == 4);
struct sel_agent_err_data {
    uint8_t error;     // at 12
    uint8_t flag;      // at 13
    uint8_t code;      // at 14
    uint8_t pad;
    be32 param;        // at 16
    uint8_t extra;     // at 20
};
static_assert(offsetof(sel_agent_err_data, param) == 4 && offsetof(sel_agent_err_data, extra) == 8);

// Flags of a SEL_AGENT_ERR record.
inline constexpr uint8_t AGENT_ERR_FLAG_ACCESS = 0;
inline constexpr uint8_t AGENT_ERR_FLAG_CMD = 1;
inline constexpr uint8_t AGENT_ERR_FLAG_LOOP = 3;
inline constexpr uint8_t AGENT_ERR_FLAG_RESULT = 5;

// What goes over I2C to the agent: every byte followed by its one's complement; the command,
// then a 1-byte parameter, or a 2-byte one high byte first (2, 4 or 6 bytes).
struct agent_i2c_frame {
    uint8_t bytes[6];
    size_t len;
};
agent_i2c_frame agent_make_frame(int code, int param_bytes, unsigned param);

// ---- tables ----
extern const agent_cmd agent_cmds_fmt1[];
extern const agent_cmd agent_cmds_fmt2[];
extern const agent_event agent_events_51[];
extern const agent_event agent_events_99[];
extern const agent_event agent_events_4b[];
extern const agent_event agent_events_86[];
extern const agent_event agent_regs_86[];
extern const char *const agent_cmd_status[5];

// The process's current tables (null when none).
extern const agent_cmd *agent_cmd_list;
extern agent_event *agent_event_list;
// The daemon's cached identity.
extern agent_info agent_info_cache;

// Table functions.
agent_event *agent_get_event_list(int agent_id);  // the process's own, writable copy
const agent_cmd *agent_get_cmd_list(int format);
int agent_table_len(const agent_event *table);
int agent_find_event(int id, const agent_event *table, int n);
const agent_cmd *agent_find_cmd(int code, const agent_cmd *table);
uint8_t agent_checksum(const void *buf, size_t n);
bool agent_is_power_cmd(int code);
const uint16_t *agent_polled_sensors(int *n);
const char *agent_err_str(int code);
int agent_id_str(int id, char *buf, size_t size);
int agent_cmd_name(int code, const agent_cmd *table, char *buf, size_t size);
int agent_cmd_name_any(int code, char *buf, size_t size);
void agent_dump_event_list(const agent_event *table);
void agent_dump_sel(const sel_record &rec);
void agent_dump_info(const agent_info &info);

// ---- device calls (each opens its device and closes it again) ----
int agent_open_drv();                 // descriptor, or -1 (logged)
int agent_i2c_open(int address);      // descriptor, or -1 (logged)
int agent_get_irq_mask();
int agent_get_uic_sr();
int agent_get_uic_er();
int agent_enable_intr(int line);
int agent_disable_intr(int line);
int agent_gpio_set(int n);
int agent_gpio_clr(int n);

// ---- transaction layer (daemon side) ----
int agent_i2c_write(int fd, const uint8_t *frame, size_t n);
int agent_i2c_cmd(int fd, int code, unsigned param, uint8_t *buf, size_t size, size_t *count);
int agent_check_reply(const uint8_t *buf, size_t n);
int agent_read_fifo(int fd, uint8_t *buf, size_t size, size_t *count);
// Decodes the events of a drained FIFO (4 bytes each) against the current sensor table, updating
// its states; fills at most max records and returns how many.
int agent_decode_events(const uint8_t *buf, size_t count, sel_record *recs, int max);
int agent_send_err_sel(int error, int flag, int code, unsigned param, int extra);

// ---- daemon entry points ----
int agent_init();
int agent_event_handler();
int agent_api(const agent_req &req);
int agent_api_reply(int code, int priority, int type, int reply_key, pid_t pid, int result,
                    const void *data, size_t len, int status);
// A request fit to serve: right type for the entry point, reply key 1..31, pid > 0.
bool agent_req_valid(const agent_req &req, uint32_t type);

// ---- client calls ----
int agent_api_req(int priority, int type, int code, int high, int low, int reply_key, pid_t pid);
int agent_api_rcv(int reply_key, pid_t pid, int *status, void *data);
// Clears the reply key of what cannot be an answer to pid's next request before it is sent:
// replies of clients that are gone and leftovers on pid's own type. A full key would lose the
// answer.
void agent_api_sweep(int reply_key, pid_t pid);
int agent_api_read(int code, unsigned param, void *data, int reply_key, int *status);
int agent_api_write(int code, unsigned param, int reply_key, int *status);
int agent_get_info(agent_info *info, int reply_key);

// The longest a client waits for its reply, in seconds.
inline constexpr int AGENT_API_WAIT_S = 60;
