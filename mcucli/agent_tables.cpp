// The agent's command and sensor tables and the functions that look things up in them.
#include <cstdio>
#include <cstring>
#include <syslog.h>

#include "common/kvx_log.h"
#include "mcucli/agent.h"

// name, code, kind, parameter bytes, shown in the usage list.
const agent_cmd agent_cmds_fmt1[] = {
    {"power_on", 0x00, AGENT_CMD_WRITE, 0, 1},
    {"power_off", 0x01, AGENT_CMD_WRITE, 0, 1},
    {"power_cycle", 0x04, AGENT_CMD_WRITE, 0, 1},
    {"nmi", 0x14, AGENT_CMD_WRITE, 0, 1},
    {"ps_on", 0x02, AGENT_CMD_WRITE, 1, 1},
    {"ps_off", 0x03, AGENT_CMD_WRITE, 1, 1},
    {"reset", 0x10, AGENT_CMD_WRITE, 1, 1},
    {"en_sensors", 0x17, AGENT_CMD_WRITE, 0, 1},
    {"dis_sensors", 0x18, AGENT_CMD_WRITE, 0, 1},
    {"en_sensor", 0x19, AGENT_CMD_WRITE, 2, 1},
    {"dis_sensor", 0x1a, AGENT_CMD_WRITE, 2, 1},
    {"rd_sensor", 0x1b, AGENT_CMD_READ, 2, 1},
    {"rd_leds", 0x2f, AGENT_CMD_READ, 0, 1},
    {"rd_cmd_stat", 0x2e, AGENT_CMD_READ, 0, 0},
    {"rd_pwr_stat", 0x05, AGENT_CMD_READ, 0, 1},
    {"rd_image", 0x13, AGENT_CMD_READ, 0, 1},
    {"rd_info", 0x16, AGENT_CMD_READ, 0, 1},
    {"rd_nmi_src", 0x2c, AGENT_CMD_READ, 0, 1},
    {"rd_info_reg", 0x31, AGENT_CMD_READ, 1, 1},
    {"rd_fifo", 0x30, AGENT_CMD_READ, 0, 0},
    {"dump_state", 0x1c, AGENT_CMD_READ, 0, 1},
    {nullptr, 0, 0, 0, 0},
};

// Codes 0x32, 0x33 and 0x36 each appear under two names; agent_find_cmd stops at the first, so a
// lookup by code gives the power_ name. There is no 0x02 or 0x03 here, so those commands are
// refused with this list. The row with a null name ends the table.
const agent_cmd agent_cmds_fmt2[] = {
    {"power_on", 0x32, AGENT_CMD_WRITE, 0, 1},
    {"power_off", 0x33, AGENT_CMD_WRITE, 0, 1},
    {"power_cycle", 0x36, AGENT_CMD_WRITE, 0, 1},
    {"nmi", 0x14, AGENT_CMD_WRITE, 0, 1},
    {"ctrlr_on", 0x32, AGENT_CMD_WRITE, 0, 1},
    {"ctrlr_off", 0x33, AGENT_CMD_WRITE, 0, 1},
    {"ctrlr_power_cycle", 0x36, AGENT_CMD_WRITE, 0, 1},
    {"reset", 0x10, AGENT_CMD_WRITE, 1, 1},
    {"en_sensors", 0x17, AGENT_CMD_WRITE, 0, 1},
    {"dis_sensors", 0x18, AGENT_CMD_WRITE, 0, 1},
    {"en_sensor", 0x19, AGENT_CMD_WRITE, 2, 1},
    {"dis_sensor", 0x1a, AGENT_CMD_WRITE, 2, 1},
    {"rd_sensor", 0x1b, AGENT_CMD_READ, 2, 1},
    {"rd_leds", 0x2f, AGENT_CMD_READ, 0, 1},
    {"rd_cmd_stat", 0x2e, AGENT_CMD_READ, 0, 0},
    {"rd_pwr_stat", 0x05, AGENT_CMD_READ, 0, 1},
    {"rd_image", 0x13, AGENT_CMD_READ, 0, 1},
    {"rd_info", 0x16, AGENT_CMD_READ, 0, 1},
    {"rd_nmi_src", 0x2c, AGENT_CMD_READ, 0, 1},
    {"rd_info_reg", 0x31, AGENT_CMD_READ, 1, 1},
    {"rd_fifo", 0x30, AGENT_CMD_READ, 0, 0},
    {"rd_ctrlr_pwr_stat", 0x37, AGENT_CMD_READ, 0, 1},
    {"dump_state", 0x1c, AGENT_CMD_READ, 0, 1},
    {nullptr, 0, 0, 0, 0},
};

#include "mcucli/agent_sensor_tables.inc"

const char *const agent_cmd_status[5] = {
    "Command completed successfully", "Command in process", "Illegal command",
    "Command byte transmission error", "Parameter byte transmission error",
};

// Null until agent_init sets it, and agent_i2c_cmd refuses everything while it is.
const agent_cmd *agent_cmd_list = nullptr;
// Points into this process's writable copy, or is null when the agent's id is not known; the
// lookups below accept null.
agent_event *agent_event_list = nullptr;
// All zero until agent_init fills it; id 0 matches no agent, so there are no polled sensors and no
// power events before that.
agent_info agent_info_cache = {};

namespace {

// Each process keeps its own copies of the sensor tables: the daemon updates their states.
template <size_t N>
agent_event *own_copy(agent_event (&copy)[N], const agent_event *src, bool &made) {
    // Copies only on the first call. Later calls return the same table with the states gathered
    // since, so running agent_init again does not reset them. The size of the copy decides how
    // much is read, so src must have at least N rows.
    if (!made) {
        std::memcpy(copy, src, sizeof(copy));
        made = true;
    }
    return copy;
}

// The sizes must include the row with the empty name: agent_table_len has no other bound and would
// run past the array without it.
agent_event table_51[35], table_99[33], table_4b[35], table_86[75];
bool made_51, made_99, made_4b, made_86;

// Sensors of agent 0x86 that agent_init disables one by one and agent_api reads on request.
constexpr uint16_t kPolled86[] = {0x22, 0x23, 0x24, 0x25, 0x27, 0x41, 0x42, 0x43};

}  // namespace

// An unknown id gives null, which callers have to expect. A new agent needs a copy, a flag and a
// case here, and also its cases in is_power_event and param_ok where they apply.
agent_event *agent_get_event_list(int agent_id) {
    switch (agent_id) {
    case 0x51: return own_copy(table_51, agent_events_51, made_51);
    case 0x99: return own_copy(table_99, agent_events_99, made_99);
    case 0x4b: return own_copy(table_4b, agent_events_4b, made_4b);
    case 0x86: return own_copy(table_86, agent_events_86, made_86);
    default: return nullptr;
    }
}

// The format comes from the info record; any value but 1 or 2 gives null, and with it no command
// can be sent.
const agent_cmd *agent_get_cmd_list(int format) {
    if (format == 1) return agent_cmds_fmt1;
    if (format == 2) return agent_cmds_fmt2;
    return nullptr;
}

// Counts rows up to the empty name, which is not included; a null table has length 0.
int agent_table_len(const agent_event *table) {
    int n = 0;
    while (table != nullptr && table[n].name[0] != '\0') ++n;
    return n;
}

// Ends at n rows or at the empty name, whichever comes first. It returns an index rather than a
// row so that callers can change the state in their table; -1 means not found, also for a null
// table.
int agent_find_event(int id, const agent_event *table, int n) {
    for (int i = 0; table != nullptr && i < n && table[i].name[0] != '\0'; ++i) {
        if (table[i].id == id) return i;
    }
    return -1;
}

// The first row with the code wins, which matters for codes listed twice. A null table finds
// nothing.
const agent_cmd *agent_find_cmd(int code, const agent_cmd *table) {
    for (const agent_cmd *c = table; c != nullptr && c->name != nullptr; ++c) {
        if (c->code == code) return c;
    }
    return nullptr;
}

// The negated sum, so that summing the same bytes plus the checksum gives 0. For 1a 00 22 the sum
// is 3c and the checksum c4; the client computes it over three bytes and agent_api checks all
// four.
uint8_t agent_checksum(const void *buf, size_t n) {
    const auto *p = static_cast<const uint8_t *>(buf);
    unsigned sum = 0;
    for (size_t i = 0; i < n; ++i) sum += p[i];
    return static_cast<uint8_t>(-sum);
}

// Covers both command formats. agent_api_write uses it to choose the commands whose nonzero status
// goes to the event log.
bool agent_is_power_cmd(int code) {
    switch (code) {
    case 0x00: case 0x01: case 0x02: case 0x03: case 0x04: case 0x10: case 0x14: case 0x32:
    case 0x33: case 0x36:
        return true;
    default:
        return false;
    }
}

// For other agents the count is 0 but the pointer is still not null, so callers must go by the
// count.
const uint16_t *agent_polled_sensors(int *n) {
    if (agent_info_cache.id == 0x86) {
        *n = static_cast<int>(sizeof(kPolled86) / sizeof(kPolled86[0]));
        return kPolled86;
    }
    *n = 0;
    return kPolled86;
}

const char *agent_err_str(int code) {
    static const char *const texts[] = {
        "No error", "Error: Invalid command", "Error: Invalid parameter", "Error writing",
        "Error reading", "Error: Invalid response data", "IPC error", "Interrupt error",
        "Error: End of data", "I2C access error", "Driver access error", "Error: Can't test",
        "Command checksum error", "Error: Agent initialization failed, unknown Agent ID",
    };
    // The code is the index into texts, so their order has to follow the AGENT_ERR_ values, with
    // AGENT_ERR_INIT last. Zero and anything out of range give an empty string, never null, which
    // keeps it usable with %s.
    if (code <= 0 || code > AGENT_ERR_INIT) return "";
    return texts[code];
}

// Returns what snprintf returns: the full length of the text, which is size or more when it was
// cut.
int agent_id_str(int id, char *buf, size_t size) {
    switch (id) {
    case 0x4b: case 0x51: case 0x86: case 0x99:
        return std::snprintf(buf, size, "0x%02x", id);
    default:
        return std::snprintf(buf, size, "Unknown id 0x%02x", id);
    }
}

int agent_cmd_name(int code, const agent_cmd *table, char *buf, size_t size) {
    const agent_cmd *c = agent_find_cmd(code, table);
    return std::snprintf(buf, size, "%s", c != nullptr ? c->name : "unknown");
}

// Needs no chosen command list. The first format is asked first and the second only for codes it
// lacks, such as 0x37.
int agent_cmd_name_any(int code, char *buf, size_t size) {
    const agent_cmd *c = agent_find_cmd(code, agent_cmds_fmt1);
    if (c == nullptr) c = agent_find_cmd(code, agent_cmds_fmt2);
    return std::snprintf(buf, size, "%s", c != nullptr ? c->name : "unknown");
}

// A null table logs only the heading, so agent_init can call this even when it found no event
// list.
void agent_dump_event_list(const agent_event *table) {
    kvx_log(LOG_DEBUG, "EventID Sev A/D Desc");
    for (int i = 0; table != nullptr && table[i].name[0] != '\0'; ++i) {
        kvx_log(LOG_DEBUG, "0x%02x    %d   %d   %s", table[i].id, static_cast<int>(table[i].severity),
                table[i].current, table[i].name);
    }
}

// The data is copied out into its own type instead of being read through a cast pointer, which
// avoids alignment and aliasing trouble. It expects a record whose data is a sel_agent_event_data,
// as agent_decode_events fills it.
void agent_dump_sel(const sel_record &rec) {
    sel_agent_event_data d;
    std::memcpy(&d, rec.data, sizeof(d));
    kvx_log(LOG_DEBUG, "Agent sel log:");
    kvx_log(LOG_DEBUG, "Timestamp: %d", static_cast<int>(rec.timestamp.get()));
    kvx_log(LOG_DEBUG, "Severity: %d", static_cast<int>(rec.severity.get()));
    kvx_log(LOG_DEBUG, "Type: %d", rec.type.get());
    kvx_log(LOG_DEBUG, "Agent ID: 0x%02x", d.agent_id);
    kvx_log(LOG_DEBUG, "Event rec: 0x%04x", d.word.get());
}

// agent_init calls this after clearing the top bit of the supply count, so the logged count may
// differ from the byte the agent sent.
void agent_dump_info(const agent_info &info) {
    kvx_log(LOG_DEBUG, "Agent info:");
    kvx_log(LOG_DEBUG, "Info record format: 0x%02x", info.format);
    kvx_log(LOG_DEBUG, "Agent ID: 0x%02x", info.id);
    kvx_log(LOG_DEBUG, "Agent revision: 0x%02x", info.revision);
    kvx_log(LOG_DEBUG, "FIFO depth max: 0x%02x", info.fifo_max);
    kvx_log(LOG_DEBUG, "Ring depth: 0x%02x", info.ring);
    kvx_log(LOG_DEBUG, "PS count: 0x%02x", info.ps_count);
}
