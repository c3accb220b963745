// mcucli: runs one command of the board's management microcontroller and prints the answer.
//
//   mcucli <command> [parameter]
//
// Agent commands go to the microcontroller daemon on key 4 and come back on this tool's own key
// (30; the first-generation build reads key 5); the interrupt-line commands eirq, dirq and sirq
// go straight to /dev/mcudrv. The exit status is always 0: callers read the printed text.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/kvx_user_lock.h"
#include "mcucli/agent.h"

#ifndef MCUCLI_REPLY_KEY
#define MCUCLI_REPLY_KEY KVX_QKEY_MCUCLI
#endif

namespace {

constexpr int kReplyKey = MCUCLI_REPLY_KEY;
constexpr int kNameMax = 30;

// Lookup flags of the typed command.
constexpr int kFound = 1;
constexpr int kTakesParam = 2;

// Filled once at the start of run and zeroed if that fails. The supply numbering, the register and
// NMI decoding and the sensor table all depend on its id.
agent_info info{};

// The row is the sensor's text_pair, the column 0 for its normal state and 1 for the other. Each
// text is padded to eight characters to keep the tabbed columns straight; row 4 also serves any
// larger text_pair.
const char *const kStateText[5][2] = {
    {"good    ", "BAD     "}, {"present ", "missing "}, {"disabled", "enabled "},
    {"inactive", "active  "}, {"-       ", "-       "},
};

// Indexed by bits 7 and 6 of info register 1: 0x80 gives 2, WDT L2 reset.
const char *const kResetReason[4] = {"Cold boot", "KVX reset", "WDT L2 reset", "Appliance reset"};

// Bit names of the info registers of agents 0x51, 0x4b and 0x99, bit 0 first.
struct agent_reg_bits {
    int agent;
    int reg;
    const char *names[8];
};
constexpr agent_reg_bits kRegBits[] = {
    {0x51, 0, {"Not Used", "PARTNER_PRESENT_L", "CPLD_PX_THERM_L", "KVX_PRESENT_L", "WDT_CLEAN_L",
               "AGENT_JMPR_L", "Not Used", "Not Used"}},
    {0x51, 1, {"FE_5703C_LINK_L", "FE_KVX_LINK_L", "FE_RJ45_LINK_L", "FE_PARTNER_LINK_L", "Not Used",
               "Not Used", "RST_REASON_0", "RST_REASON_1"}},
    {0x4b, 0, {"2_3_VCC", "VCC3", "P1_P2_THERMTRIP_L", "KVX_PRESENT_L", "WDT_CLEAR_L", "AGENT_JMPR_L",
               "Not Used", "Not Used"}},
    {0x99, 0, {"VID_OK", "DDR_VDDID", "SYS_1V8_OK", "SYS_1V2_OK", "VRM2_PRES_L", "VRM1_PRES_L",
               "KVX_PRES_L", "WDT_CLEAR_L"}},
    {0x99, 1, {"AGENT_JMPR_L", "POST_CLK", "Not Used", "Not Used", "Not Used", "Not Used",
               "RST_REASON_0", "RST_REASON_1"}},
};

// The names of an agent's register (every one listed above exists).
const char *const *reg_bits(int agent, int reg) {
    for (const agent_reg_bits &r : kRegBits) {
        if (r.agent == agent && r.reg == reg) return r.names;
    }
    // print_bits does not test for null, so a new register decoded in agent_print_info_reg needs
    // its row in kRegBits first.
    return nullptr;
}

int width_of(const char *const names[8]) {
    int w = 0;
    for (int i = 0; i < 8; ++i) w = std::max(w, static_cast<int>(std::strlen(names[i])));
    return w;
}

void print_bits(const char *const names[8], int value, int first, int last) {
    const int w = width_of(names);
    for (int b = first; b <= last; ++b) std::printf("%-*s: %s\n", w, names[b], (value >> b) & 1 ? "1" : "0");
}

void print_bits_86(const agent_event *table, int reg, int value) {
    int w = 0;
    for (int i = 0; table[i].name[0] != '\0'; ++i) w = std::max(w, static_cast<int>(std::strlen(table[i].name)));
    const int n = agent_table_len(table);
    for (int b = 0; b < 8; ++b) {
        // Row ids count bits from 1 across the registers: register 2, bit 3 is id 20. Bits without
        // a row are skipped.
        const int row = agent_find_event(reg * 8 + b + 1, table, n);
        if (row >= 0) std::printf("%-*s: %s\n", w, table[row].name, (value >> b) & 1 ? "1" : "0");
    }
}

const char *yes_no(int v, int bit) { return (v >> bit) & 1 ? "yes" : "no"; }

void agent_print_err(int result) {
    if (result > AGENT_ERR_INIT) std::printf("Unknown error 0x%02x. ", result);
    else std::printf("%s. ", agent_err_str(result));
}

void agent_print_nmi_src(int v) {
    std::printf("NMI source: 0x%02x\n", v);
    const char *const *names = nullptr;
    static const char *const n51[] = {"- Appliance", "- Watchdog", "- KVX", "- Rear IO Push button", nullptr};
    static const char *const n86[] = {"- FP button", "- Watchdog", "- KVX", "- Appliance", "- Error Signal"};
    static const char *const n99[] = {"- Appliance", "- Watchdog", "- KVX", "- FP button", nullptr};
    // Bits to decode: four, or five for agent 0x86. The null fifth slot of the other two lists is
    // therefore never reached. Value 0x05 on agent 0x51 prints Appliance and KVX.
    int count = 4;
    switch (info.id) {
    case 0x51: names = n51; break;
    case 0x86: names = n86; count = 5; break;
    case 0x99: case 0x4b: names = n99; break;
    default:
        std::printf("Unable to decode for Agent Id %02X\n", info.id);
        return;
    }
    if (v == 0) {
        std::printf("- No NMI\n");
        return;
    }
    for (int b = 0; b < count; ++b) {
        if ((v >> b) & 1) std::printf("%s\n", names[b]);
    }
}

void agent_print_info_reg(int reg, int v) {
    std::printf("Register 0x%02x: 0x%02x\n", reg, v);
    switch (info.id) {
    case 0x51:
        if (reg == 0) print_bits(reg_bits(0x51, 0), v, 1, 5);
        else if (reg == 1) print_bits(reg_bits(0x51, 1), v, 0, 3);
        else std::printf("Invalid register\n");
        break;
    case 0x4b:
        if (reg == 0) print_bits(reg_bits(0x4b, 0), v, 0, 5);
        else if (reg == 1) std::printf("Reset reason: %s\n", kResetReason[(v >> 6) & 3]);
        else std::printf("Invalid register\n");
        break;
    case 0x99:
        if (reg == 0) {
            print_bits(reg_bits(0x99, 0), v, 0, 7);
        } else if (reg == 1) {
            print_bits(reg_bits(0x99, 1), v, 0, 1);
            std::printf("Reset reason: %s\n", kResetReason[(v >> 6) & 3]);
        } else {
            std::printf("Invalid register\n");
        }
        break;
    case 0x86:
        // Register 30 holds a number, not bits. Registers below 16 take their names from the event
        // table, the others from a table of their own; print_bits_86 numbers the bits the same way
        // in both.
        if (reg == 30) {
            std::printf("FPGA revision: %02d (0x%02X)\n", v, v);
        } else if (reg < 16) {
            std::printf("Note: signal name doesn't show polarity\n");
            print_bits_86(agent_events_86, reg, v);
        } else {
            print_bits_86(agent_regs_86, reg, v);
        }
        break;
    default:
        std::printf("Don't know how to decode\n");
        break;
    }
}

void print_sensor_dump(const uint8_t *data, int entries) {
    const agent_event *table = agent_get_event_list(info.id);
    if (table == nullptr) {
        std::printf("Sensor list empty!\n");
        return;
    }
    const int n = agent_table_len(table);
    std::printf("Sensor\tSensor  \tSensor\tCurrent\n");
    std::printf("ID    \tName    \tState \tValue  \n");
    std::printf("======\t========\t======\t=======\n");
    // entries comes from the reply's status, so the second test keeps the reads inside the reply
    // data when the count is too large.
    for (int i = 0; i < entries && 2 * i + 1 < static_cast<int>(AGENT_RSP_DATA); ++i) {
        // Each entry is two bytes, high byte first: bit 15 is the asserted flag and the low 12
        // bits the sensor id. Bytes 0x80 0x12 mean sensor 0x012, asserted.
        const unsigned entry = static_cast<unsigned>(data[2 * i] << 8 | data[2 * i + 1]);
        const int id = static_cast<int>(entry & 0xfff);
        const int row = agent_find_event(id, table, n);
        const unsigned asserted = (entry >> 15) & 1;
        const char *name = row >= 0 ? table[row].name : "unknown";
        const char *state = "-       ";
        // A normal value of 2 means neither level is the normal one, so dashes are shown, as for
        // an unknown id. Otherwise an asserted sensor with normal 0 and text_pair 0 reads BAD.
        if (row >= 0 && table[row].normal != 2) {
            const unsigned pair = std::min<uint32_t>(table[row].text_pair, 4);
            state = kStateText[pair][asserted == table[row].normal ? 0 : 1];
        }
        std::printf("0x%03x\t%s", id, name);
        std::printf("\t%s\t%s\n", state, asserted ? "A" : "D");
    }
}

void mcucli_print_result(int code, int result, int status, const uint8_t *data, unsigned param) {
    // result tells whether the exchange worked, status what the agent answered; after a failure
    // the data is not decoded and only the error is printed.
    if (result != 0) {
        agent_print_err(result);
        std::printf("\n");
        return;
    }
    switch (code) {
    case 0x05:
        for (int i = 1; i <= info.ps_count; ++i) {
            // Agents 0x4b and 0x99 hold the supplies in reverse: with two supplies, number 1 is
            // data[1] there and data[0] elsewhere. mcucli_parse_param makes the same turn for
            // codes 0x02 and 0x03, and the two must stay in step.
            const int idx = (info.id == 0x4b || info.id == 0x99) ? info.ps_count - i : i - 1;
            const int v = data[idx];
            std::printf("Power supply %d status:\n", i);
            std::printf("   Present: %s\n", yes_no(v, 7));
            if (v & 0x80) {
                std::printf("   Turned on by Agent: %s\n", yes_no(v, 6));
                std::printf("   Output power: %s\n", yes_no(v, 5));
                std::printf("   Input power: %s\n", yes_no(v, 4));
                std::printf("   Fault: %s\n", yes_no(v, 3));
            }
        }
        break;
    case 0x13:
        std::printf("FW Image selection:\n");
        std::printf("Current FW: %s\n", (data[0] & 0x80) ? "primary" : "back up");
        std::printf("Last FW: %s\n", (data[0] & 0x40) ? "primary" : "back up");
        break;
    case 0x16: {
        agent_info r;
        std::memcpy(&r, data, sizeof(r));
        char id[32];
        agent_id_str(r.id, id, sizeof(id));
        // On agent 0x99 the top bit is not shown as part of the revision: 0x85 prints as 05
        // (0x05).
        const int rev = r.id == 0x99 ? (r.revision & 0x7f) : r.revision;
        std::printf("Agent info:\n");
        std::printf("Info record format: 0x%02x\n", r.format);
        std::printf("Agent ID: %s\n", id);
        std::printf("Agent revision: %02d (0x%02X)\n", rev, rev);
        std::printf("FIFO depth max: %d\n", r.fifo_max);
        std::printf("Ring depth: %d\n", r.ring);
        std::printf("Max PS supported: %d\n", r.ps_count);
        break;
    }
    case 0x1b:
        std::printf("Reading 0x%02x\n", param);
        std::printf("Sensor is %s ", (data[0] & 2) ? "disabled" : "enabled");
        std::printf("and %s\n", (data[0] & 1) ? "asserted" : "deasserted");
        break;
    case 0x1c:
        // Here status is the number of entries, so the function returns before it could be printed
        // as a command status.
        print_sensor_dump(data, status);
        return;
    case 0x2c: agent_print_nmi_src(data[0]); break;
    case 0x2f: std::printf("POST LEDs: 0x%02x\n", data[0]); break;
    case 0x31: agent_print_info_reg(static_cast<int>(param), data[0]); break;
    case 0x37:
        std::printf("Controller Power Status:\n");
        std::printf("   Turned on by Agent: %s\n", yes_no(data[0], 6));
        std::printf("   12V Power Gate Power Present: %s\n", yes_no(data[0], 5));
        break;
    default:
        break;
    }
    if (status != 0) {
        std::printf("Command status 0x%02x: ", status);
        std::printf("%s.", status <= 4 ? agent_cmd_status[status] : "Unknown");
        std::printf("\n");
    }
}

// Runs one row; prints nothing of the reply. The result code.
int mcucli_exec_cmd(const agent_cmd &cmd, unsigned param, uint8_t *data, int *status) {
    if (cmd.kind == AGENT_CMD_WRITE) {
        if (cmd.code == 0x04 || cmd.code == 0x36) std::printf("This will take 5 seconds.\n");
        return agent_api_write(cmd.code, param, kReplyKey, status);
    }
    if (cmd.kind == AGENT_CMD_READ) return agent_api_read(cmd.code, param, data, kReplyKey, status);
    std::printf("Unknown cmd type %d\n", static_cast<int>(cmd.kind));
    return AGENT_ERR_CMD;
}

// 0 parsed, 2 bad parameter.
int mcucli_parse_param(const agent_cmd &cmd, const char *arg, unsigned *param) {
    // This command takes words, and no argument means curr, 0x10. The words are matched whole.
    if (cmd.code == 0x10) {
        if (arg == nullptr || std::strcmp(arg, "curr") == 0) *param = 0x10;
        else if (std::strcmp(arg, "prim") == 0) *param = 0x11;
        else if (std::strcmp(arg, "back") == 0) *param = 0x12;
        else return AGENT_ERR_PARAM;
        return 0;
    }
    // Looking at the first character keeps out the signs and blanks strtoul would take, so -1 is
    // refused instead of wrapping to a huge number. The digits are read as hex: 10 means 16.
    if (arg == nullptr || !std::isxdigit(static_cast<unsigned char>(arg[0]))) return AGENT_ERR_PARAM;
    unsigned long v = std::strtoul(arg, nullptr, 16);
    if (v > 0xffff) return AGENT_ERR_PARAM;
    if (cmd.code == 0x02 || cmd.code == 0x03) {
        // The user counts supplies from 1; two agents number them from the other end.
        if (info.id == 0x4b || info.id == 0x99) v = info.ps_count - v;
        else v = v - 1;
        // With two supplies, a typed 2 is sent as 0 on agents 0x4b and 0x99 and as 1 on the
        // others. The subtraction is unsigned and can wrap; the mask brings the result back to 16
        // bits, so 0 - 1 becomes 0xffff.
        v &= 0xffff;
    }
    *param = static_cast<unsigned>(v);
    return 0;
}

// 0 found and parsed, 1 not found, 2 bad parameter; flags as above.
int mcucli_find_cmd(const agent_cmd *table, const char *name, const char *arg, const agent_cmd **out,
                    unsigned *param, int *flags) {
    *flags = 0;
    if (name == nullptr) return AGENT_ERR_CMD;
    // kFound is set before the parameter is parsed, so run can tell a known command with a bad
    // parameter from an unknown name. *out and *param are set only for a match.
    for (const agent_cmd *c = table; c->name != nullptr; ++c) {
        // strncmp alone would take a longer name whose first 30 characters match, so the length is
        // tested too.
        if (std::strncmp(c->name, name, kNameMax) != 0 || std::strlen(name) > kNameMax) continue;
        *out = c;
        *flags |= kFound;
        *param = 0;
        if (c->param_bytes == 0) return 0;
        *flags |= kTakesParam;
        return mcucli_parse_param(*c, arg, param);
    }
    return AGENT_ERR_CMD;
}

void mcucli_usage(const char *prog, const agent_cmd *table) {
    std::printf("Usage: %s <command>\n", prog);
    std::printf("Available commands:\n");
    for (const agent_cmd *c = table; c != nullptr && c->name != nullptr; ++c) {
        // Hidden commands are left out of the list, yet mcucli_find_cmd still finds them.
        if (!c->shown) continue;
        const char *hint = "";
        if (c->param_bytes > 0) {
            switch (c->code) {
            case 0x02: case 0x03: hint = " <ps#>"; break;
            case 0x10: hint = " [curr (default) | prim | back]"; break;
            case 0x19: case 0x1a: case 0x1b: hint = " <sensor#(h)>"; break;
            case 0x31: hint = " [<reg#(h)>]"; break;
            default: hint = " <value(h)>"; break;
            }
        }
        std::printf("\t%s%s\n", c->name, hint);
    }
    std::printf("\teirq <%d - %d>\n", AGENT_IRQ_FIRST, AGENT_IRQ_LAST);
    std::printf("\tdirq <%d - %d>\n", AGENT_IRQ_FIRST, AGENT_IRQ_LAST);
    std::printf("\tsirq\n");
}

// A decimal line number 25..28, or -1.
int line_arg(const char *arg) {
    if (arg == nullptr || *arg == '\0') return -1;
    // Digits only, so signs, blanks and hex are refused. strtol gives its largest value on
    // overflow, which then fails the range test.
    for (const char *p = arg; *p != '\0'; ++p) {
        if (!std::isdigit(static_cast<unsigned char>(*p))) return -1;
    }
    const long n = std::strtol(arg, nullptr, 10);
    return n >= AGENT_IRQ_FIRST && n <= AGENT_IRQ_LAST ? static_cast<int>(n) : -1;
}

// True when argv named a line command (which then ran).
bool line_command(const char *name, const char *arg) {
    if (name == nullptr) return false;
    if (std::strcmp(name, "eirq") == 0 || std::strcmp(name, "dirq") == 0) {
        const int line = line_arg(arg);
        // A bad line number is not reported here: false sends run on to the command table, where a
        // name it does not hold ends in the usage text.
        if (line < 0) return false;
        if (name[0] == 'e') {
            if (agent_enable_intr(line) != 0) std::printf("Error enable irq %d\n", line);
        } else if (agent_disable_intr(line) != 0) {
            std::printf("Error disable irq %d\n", line);
        }
        return true;
    }
    if (std::strcmp(name, "sirq") == 0) {
        std::printf("UIC SR: 0x%04x\n", agent_get_uic_sr());
        std::printf("UIC ER: 0x%04x\n", agent_get_uic_er());
        return true;
    }
    return false;
}

void run_one(const agent_cmd &cmd, unsigned param) {
    uint8_t data[AGENT_RSP_DATA] = {};
    int status = 0;
    const int rc = mcucli_exec_cmd(cmd, param, data, &status);
    mcucli_print_result(cmd.code, rc, status, data, param);
}

void run(int argc, char **argv) {
    // The info comes first because later steps choose by agent. A failure is not the end: the
    // interrupt-line commands use no agent info and are still tried, while the table lookup below
    // goes on with format 0.
    if (agent_get_info(&info, kReplyKey) != 0) {
        std::printf("Error getting agent info\n");
        info = agent_info{};
    }
    const char *name = argc > 1 ? argv[1] : nullptr;
    const char *arg = argc > 2 ? argv[2] : nullptr;
    if (line_command(name, arg)) return;
    const agent_cmd *table = agent_get_cmd_list(info.format);
    if (table == nullptr) {
        std::printf("Error getting agent command list for %d\n", info.format);
        return;
    }
    // Without a register number this command reads a whole range, where mcucli_find_cmd would
    // refuse the missing parameter: registers 16 to 31 on agent 0x86, 0 and 1 on the other three.
    // Each register is a request of its own.
    if (name != nullptr && std::strcmp(name, "rd_info_reg") == 0 && arg == nullptr) {
        const agent_cmd *cmd = agent_find_cmd(0x31, table);
        int first = 0, last = 1;
        if (info.id == 0x86) {
            first = 16;
            last = 31;
        } else if (info.id != 0x51 && info.id != 0x4b && info.id != 0x99) {
            std::printf("Unknown agent id 0x%02x\n", info.id);
            return;
        }
        for (int reg = first; reg <= last && cmd != nullptr; ++reg) run_one(*cmd, static_cast<unsigned>(reg));
        return;
    }
    // With an argument, dump_state means one sensor, so the name is swapped before the lookup.
    if (name != nullptr && std::strcmp(name, "dump_state") == 0 && arg != nullptr) name = "rd_sensor";
    const agent_cmd *cmd = nullptr;
    unsigned param = 0;
    int flags = 0;
    const int rc = mcucli_find_cmd(table, name, arg, &cmd, &param, &flags);
    if (rc == 0) {
        run_one(*cmd, param);
        return;
    }
    mcucli_usage(argv[0], table);
    // kFound here means the name was right and the parameter bad, and cmd is set in that case.
    // Only then, and only for a power command, is the refusal passed to agent_send_err_sel.
    if ((flags & kFound) && agent_is_power_cmd(cmd->code)) {
        agent_send_err_sel(AGENT_ERR_PARAM, flags, cmd->code, param, 0);
    }
}

}  // namespace

int main(int argc, char **argv) {
    // Without the lock nothing is run or printed. run returns on every path, so the release below
    // is reached.
    if (get_user_lock_retry("agent", 10) != 0) return 0;
    run(argc, argv);
    // The text goes out before the lock is released, so the next holder's output cannot come
    // before it.
    std::fflush(stdout);
    release_user_lock();
    return 0;
}
