// The daemon side of the agent: the I2C conversation (frames in byte/complement pairs, retries),
// the event FIFO, initialisation and the service of requests from key 4.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <syslog.h>
#include <unistd.h>

#include "common/kvx_clock.h"
#include "common/kvx_log.h"
#include "mcucli/agent.h"

namespace {

// Time of the latest event whose word lacks bit 0x4000. Events that carry the bit are stamped with
// this value in agent_decode_events, so it has to outlive one batch; it is zero until the first
// event without the bit.
time_t last_event_time = 0;

// Whole seconds and the remainder are split so that the nanosecond field stays below one billion:
// 100 gives 0 s and 100000 ns.
void wait_us(long us) {
    struct timespec ts {us / 1000000, (us % 1000000) * 1000};
    kvx_clock().sleep_for(&ts, nullptr);
}

// Closes an I2C descriptor at the end of a scope.
struct fd_guard {
    // A negative value means there is nothing to close; code that closes early stores -1 here.
    int fd;
    ~fd_guard() {
        if (fd >= 0) close(fd);
    }
};

std::string hex_bytes(const uint8_t *p, size_t n, bool pairs) {
    std::string s;
    char b[16];
    for (size_t i = 0; i < n; i += pairs ? 2 : 1) {
        if (pairs && i + 1 < n) {
            std::snprintf(b, sizeof(b), "%02x %s[%02x] ", p[i], (p[i] ^ p[i + 1]) == 0xff ? "" : "I", p[i + 1]);
        } else {
            std::snprintf(b, sizeof(b), "%02x ", p[i]);
        }
        s += b;
    }
    return s;
}

// Whether the event word is a power event of the current agent (the FIFO drain pauses after it).
bool is_power_event(unsigned word) {
    // Only bit 0x4000 is ignored. On agent 0x51 the word 0x4033 matches as 0x33, while 0x8033 does
    // not, so an event with its state bit set causes no pause.
    const unsigned w = word & ~0x4000u;
    switch (agent_info_cache.id) {
    case 0x51: return w == 0x33 || w == 0x36;
    case 0x86: return w == 0x32 || w == 0x36;
    case 0x4b: case 0x99: return w == 0x04 || w == 0x01;
    default: return false;
    }
}

// Reads the interrupt status and waits out a hold-off once.
int status_after_holdoff() {
    // The value returned is the one read before the wait, not a fresh one. A driver that cannot be
    // opened reads as 0, which callers see as no hold-off and an empty FIFO.
    const int sr = agent_get_uic_sr();
    if (sr & AGENT_IRQ_HOLDOFF) kvx_sleep(3);
    return sr;
}

// Consulted only for commands that take parameter bytes; a code without a case here is accepted
// with any value.
bool param_ok(int code, unsigned p) {
    switch (code) {
    case 0x02: case 0x03: return p < agent_info_cache.ps_count;
    case 0x10: return p >= 0x10 && p <= 0x12;
    case 0x19: case 0x1a: case 0x1b:
        // The sensor must be in the current agent's list. While no list is chosen the lookup gives
        // -1, so every sensor id is refused.
        return agent_find_event(static_cast<int>(p), agent_event_list, agent_table_len(agent_event_list)) >= 0;
    case 0x31:
        switch (agent_info_cache.id) {
        case 0x51: case 0x4b: case 0x99: return p < 2;
        case 0x86: return p < 32;
        default: return false;
        }
    default:
        return true;
    }
}

// A fault a requester can repeat without end (a bad request, a reply key kept full): its line and
// its event-log record come within the place's limit (kvx_log_limited), so both cost a few a
// minute. True when the line was written (the caller then sends the record).
bool requester_fault(kvx_log_limit &place, const char *line) {
    // Number of lines suppressed since the last one that passed; it is reported before the new
    // line so the log shows the gap.
    unsigned long left_out = 0;
    if (!kvx_log_limit_pass(place, &left_out)) return false;
    if (left_out != 0) kvx_log(LOG_ERR, KVX_LOG_LEFT_OUT_FORMAT, left_out);
    kvx_log(LOG_ERR, "%s", line);
    return true;
}

}  // namespace

// A short write counts as a failure and the whole frame is sent again from its first byte. The
// pause follows each failed try, the tenth included, so a dead bus holds the caller for all ten
// pauses.
int agent_i2c_write(int fd, const uint8_t *frame, size_t n) {
    KVX_LOG_PLACE(LOG_DEBUG, "Writing %d bytes: %s", static_cast<int>(n), hex_bytes(frame, n, false).c_str());
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (write(fd, frame, n) == static_cast<ssize_t>(n)) return 0;
        kvx_sleep(1);
        KVX_LOG_PLACE(LOG_DEBUG, "Error writing try# %d", attempt);
    }
    return AGENT_ERR_WRITE;
}

// The loop does not stop at a bad pair, so the last bad one decides the result. A trailing odd
// byte is not checked, and an empty buffer passes.
int agent_check_reply(const uint8_t *buf, size_t n) {
    KVX_LOG_PLACE(LOG_DEBUG, "Read %d bytes: %s", static_cast<int>(n), hex_bytes(buf, n, true).c_str());
    int rc = 0;
    for (size_t i = 0; i + 1 < n; i += 2) {
        // Tested first because ff ff also fails the complement test (its XOR is 0) and would
        // otherwise be reported as bad data instead of end of data.
        if (buf[i] == 0xff && buf[i + 1] == 0xff) rc = AGENT_ERR_EOD;
        else if ((buf[i] ^ buf[i + 1]) != 0xff) rc = AGENT_ERR_DATA;
    }
    return rc;
}

// Drains events of four bytes each, two byte/complement pairs. The count grows only after an event
// has passed its check, so whatever the result, the first count bytes of buf are whole events the
// caller can still decode.
int agent_read_fifo(int fd, uint8_t *buf, size_t size, size_t *count) {
    *count = 0;
    int sr = status_after_holdoff();
    if (!(sr & AGENT_IRQ_FIFO)) {
        KVX_LOG_PLACE(LOG_ERR, "Error read fifo called with no intr");
        return 0;
    }
    // The request is sent once, as 30 cf; the events are then read one after another without a new
    // frame.
    const agent_i2c_frame frame = agent_make_frame(0x30, 0, 0);
    int rc = agent_i2c_write(fd, frame.bytes, frame.len);
    if (rc != 0) return rc;
    wait_us(100);
    sr = status_after_holdoff();
    int reads = 0;
    // Ten reads are the limit and failed ones count too, so one call yields at most 40 bytes even
    // though the callers' buffers hold 80. Events beyond that wait for the next call.
    while (*count + 4 <= size && (sr & AGENT_IRQ_FIFO) && reads < 10) {
        ++reads;
        uint8_t *ev = buf + *count;
        if (read(fd, ev, 4) != 4) {
            KVX_LOG_PLACE(LOG_ERR, "agent_read_fifo: %s, try #%d", agent_err_str(AGENT_ERR_READ), reads);
            kvx_sleep_ms(200);
            rc = AGENT_ERR_READ;
        } else {
            // This overwrites the error of an earlier failed read, so a read that succeeds on a
            // later turn clears it.
            rc = agent_check_reply(ev, 4);
            if (rc != 0) {
                // An invalid event ends the drain at once, unlike a failed read, which is tried
                // again while the status still shows the FIFO bit.
                kvx_sleep(1);
                return rc;
            }
            *count += 4;
            // Bytes 0 and 2 carry the event word, bytes 1 and 3 are their complements.
            if (is_power_event(static_cast<unsigned>(ev[0] << 8 | ev[2]))) kvx_sleep(1);
        }
        sr = status_after_holdoff();
    }
    return rc;
}

// Each byte is followed by its complement, high parameter byte first: code 0x1a with two parameter
// bytes and 0x0122 gives 1a e5 01 fe 22 dd. Any parameter count other than 1 or 2 sends the code
// alone.
agent_i2c_frame agent_make_frame(int code, int param_bytes, unsigned param) {
    agent_i2c_frame f{};
    auto put = [&f](unsigned b) {
        f.bytes[f.len++] = static_cast<uint8_t>(b);
        f.bytes[f.len++] = static_cast<uint8_t>(~b);
    };
    put(static_cast<unsigned>(code) & 0xff);
    if (param_bytes == 1) put(param & 0xff);
    if (param_bytes == 2) {
        put((param >> 8) & 0xff);
        put(param & 0xff);
    }
    return f;
}

// Checks the code against agent_cmd_list and its parameter against param_ok before anything goes
// on the bus, then writes, drains the FIFO or writes and reads back, depending on the command. The
// list must be set first: with none, each command is refused.
int agent_i2c_cmd(int fd, int code, unsigned param, uint8_t *buf, size_t size, size_t *count) {
    *count = 0;
    int rc = 0;
    const agent_cmd *cmd = nullptr;
    if (agent_cmd_list == nullptr) {
        KVX_LOG_PLACE(LOG_ERR, "Error: command list empty!");
        rc = AGENT_ERR_CMD;
    } else if ((cmd = agent_find_cmd(code, agent_cmd_list)) == nullptr) {
        KVX_LOG_PLACE(LOG_ERR, "Error: command %02x not found in cmdlist!", code);
        rc = AGENT_ERR_CMD;
    } else if (cmd->param_bytes > 0 && !param_ok(code, param)) {
        KVX_LOG_PLACE(LOG_ERR, "Error: cmd %x Invalid par %x", code, param);
        rc = AGENT_ERR_PARAM;
    }
    // The commands refused above may have left cmd null; this test keeps it from being used.
    if (rc == 0) {
        const agent_i2c_frame f = agent_make_frame(code, cmd->param_bytes, param);
        const uint8_t *frame = f.bytes;
        const size_t n = f.len;
        // The tables list 0x1c as a read, but no reply is read for it here, so it is sent like a
        // write and count stays 0.
        if (cmd->kind == AGENT_CMD_WRITE || code == 0x1c) {
            rc = agent_i2c_write(fd, frame, n);
        } else if (code == 0x30) {
            rc = agent_read_fifo(fd, buf, size, count);
        } else {
            // The reply is twice the data, because of the complements: 12 bytes for 0x16, 4 for
            // 0x05 with two supplies, 2 for the rest.
            size_t want = 2 * (code == 0x05 ? agent_info_cache.ps_count : code == 0x16 ? 6 : 1);
            if (size < want) {
                KVX_LOG_PLACE(LOG_ERR, "Error: rbuf too small, missing %d bytes", static_cast<int>(want - size));
                want = size;
            }
            rc = agent_i2c_write(fd, frame, n);
            if (rc == 0) {
                wait_us(100);
                rc = AGENT_ERR_READ;
                // Only the read is repeated, not the command, so a slow answer does not make the
                // agent carry it out twice. Ten failures cost about two seconds.
                for (int attempt = 0; attempt < 10; ++attempt) {
                    if (read(fd, buf, want) == static_cast<ssize_t>(want)) {
                        rc = 0;
                        break;
                    }
                    KVX_LOG_PLACE(LOG_DEBUG, "Error reading try# %d", attempt);
                    kvx_sleep_ms(200);
                }
                if (rc == 0) {
                    *count = want;
                    // The count is already set, so after a failed check the caller still gets the
                    // bytes as they came; agent_api passes them on beside the error.
                    rc = agent_check_reply(buf, want);
                }
            }
        }
    }
    if (rc != 0) KVX_LOG_PLACE(LOG_ERR, "Error: cmd %02x err %02x (%s)", code, rc, agent_err_str(rc));
    return rc;
}

// Used by both the daemon and the client side. An error of 0 with AGENT_ERR_FLAG_RESULT records a
// command that was delivered but ended with a nonzero status, which goes into extra.
int agent_send_err_sel(int error, int flag, int code, unsigned param, int extra) {
    sel_record rec{};
    rec.timestamp = static_cast<uint32_t>(kvx_time_now());
    rec.severity = SEL_SEVERITY_WARNING;
    rec.type = SEL_AGENT_ERR;
    sel_agent_err_data d{};
    d.error = static_cast<uint8_t>(error);
    d.flag = static_cast<uint8_t>(flag);
    d.code = static_cast<uint8_t>(code);
    d.param = param;
    d.extra = static_cast<uint8_t>(extra);
    std::memcpy(rec.data, &d, sizeof(d));
    if (sel_send_records(1, 1, &rec) != 0) {
        KVX_LOG_PLACE(LOG_ERR, "Fail to send agent error to sel");
        return AGENT_ERR_IPC;
    }
    KVX_LOG_PLACE(LOG_DEBUG, "Send agent err %02x, flag %x, cmd %02x, par %02x", error, flag, code, param);
    return 0;
}

// Turns raw FIFO bytes into event-log records and updates the sensor states on the way. The low 12
// bits of a word are the sensor id and 0x8000 is its state: bytes 80 7f 22 dd give 0x8022, sensor
// 0x22 with state 1.
int agent_decode_events(const uint8_t *buf, size_t count, sel_record *recs, int max) {
    const int n = agent_table_len(agent_event_list);
    int kept = 0;
    // Declared outside the loop: a word whose id is not in the table takes the severity of the
    // word before it, or 0 at the start of a batch.
    uint32_t severity = 0;
    for (size_t i = 0; i + 4 <= count && kept < max; i += 4) {
        const unsigned word = static_cast<unsigned>(buf[i] << 8 | buf[i + 2]);
        const unsigned kind = (word >> 12) & 3;
        bool normal = false;
        // Such words are not looked up in the sensor table; they get severity 1 and change no
        // state.
        if (word & 0x2000) {
            severity = 1;
        } else {
            const int row = agent_find_event(static_cast<int>(word & 0xfff), agent_event_list, n);
            if (row >= 0) {
                agent_event &ev = agent_event_list[row];
                // Written into the process's own table, from which agent_api answers code 0x1c.
                ev.current = (word & 0x8000) ? 1 : 0;
                normal = ev.current == ev.normal;
                severity = normal ? 0 : ev.severity;
            }
        }
        // The state has been stored by now; only the record is left out. With a normal state of 0,
        // 0x1022 is dropped while 0x9022 is kept. A dropped word does not move last_event_time
        // either.
        if (kind == 1 && normal) continue;
        if (!(word & 0x4000)) last_event_time = kvx_time_now();
        sel_record &r = recs[kept++];
        r = sel_record{};
        r.timestamp = static_cast<uint32_t>(last_event_time);
        r.severity = severity;
        r.type = SEL_AGENT_EVENT;
        sel_agent_event_data d{};
        d.agent_id = agent_info_cache.id;
        d.word = static_cast<uint16_t>(word);
        std::memcpy(r.data, &d, sizeof(d));
        agent_dump_sel(r);
    }
    return kept;
}

// Drains the FIFO once and sends what it held to the event log. The result is that of the drain; a
// failure to send the records is only logged.
int agent_event_handler() {
    fd_guard i2c{agent_i2c_open(AGENT_I2C_ADDR)};
    if (i2c.fd < 0) {
        KVX_LOG_PLACE(LOG_ERR, "agent_event_handler: I2C_ERR");
        agent_send_err_sel(AGENT_ERR_I2C, AGENT_ERR_FLAG_ACCESS, 0, 0, 0);
        return AGENT_ERR_I2C;
    }
    uint8_t buf[80];
    size_t count = 0;
    const int rc = agent_read_fifo(i2c.fd, buf, sizeof(buf), &count);
    // No return here: events read before the error are counted and still have to be decoded.
    if (rc != 0) {
        KVX_LOG_PLACE(LOG_ERR, "agent_read_fifo: %s", agent_err_str(rc));
        agent_send_err_sel(rc, AGENT_ERR_FLAG_CMD, 0x30, 0, 0);
    }
    // The bus is released before the slower decoding and sending. Storing -1 keeps the guard from
    // closing the same number again, which might by then belong to another open file.
    close(i2c.fd);
    i2c.fd = -1;
    if (agent_event_list == nullptr) {
        KVX_LOG_PLACE(LOG_ERR, "Error: Event list is empty!!!");
        return rc;
    }
    // 80 bytes hold at most 20 events of four bytes, so the records cannot run out before the
    // buffer does.
    sel_record recs[20];
    const int kept = agent_decode_events(buf, count, recs, 20);
    if (kept > 0 && sel_send_records(1, kept, recs) != 0) KVX_LOG_PLACE(LOG_ERR, "Fail to send agent event to sel");
    return rc;
}

// The order matters: the info record names the agent and its format, those choose the tables, and
// the later commands are checked against these tables.
int agent_init() {
    // The daemon side reads key 4: anyone may post requests there, only the daemon reads them.
    kvx_claim_key(KVX_QKEY_MCUD);
    fd_guard i2c{agent_i2c_open(AGENT_I2C_ADDR)};
    if (i2c.fd < 0) {
        KVX_LOG_PLACE(LOG_ERR, "agent_init : I2C_ERR");
        agent_send_err_sel(AGENT_ERR_I2C, AGENT_ERR_FLAG_ACCESS, 0, 0, 0);
        return AGENT_ERR_I2C;
    }
    // The format is not known yet, but agent_i2c_cmd needs a list; this one contains 0x16, which
    // reads the format.
    agent_cmd_list = agent_cmds_fmt1;
    uint8_t buf[80];
    size_t count = 0;
    int rc = agent_i2c_cmd(i2c.fd, 0x16, 0, buf, sizeof(buf), &count);
    if (rc != 0) {
        KVX_LOG_PLACE(LOG_ERR, "agent_init: Error reading agent info");
        agent_send_err_sel(rc, AGENT_ERR_FLAG_CMD, 0x16, 0, 0);
        return rc;
    }
    uint8_t id[6];
    // Takes the data bytes and skips their complements.
    for (int i = 0; i < 6; ++i) id[i] = buf[2 * i];
    std::memcpy(&agent_info_cache, id, sizeof(id));
    // The top bit is not part of the count: 0x82 becomes 2. The value limits the parameter of 0x02
    // and 0x03 and sets the reply length of 0x05.
    agent_info_cache.ps_count &= 0x7f;
    agent_dump_info(agent_info_cache);
    agent_event_list = agent_get_event_list(agent_info_cache.id);
    // A missing event list does not stop the start, but a missing command list does: the next
    // command is then refused and its error returned.
    if (agent_event_list == nullptr) KVX_LOG_PLACE(LOG_ERR, "agent_init Error: agent_event_list empty");
    agent_cmd_list = agent_get_cmd_list(agent_info_cache.format);
    if (agent_cmd_list == nullptr) KVX_LOG_PLACE(LOG_ERR, "agent_init Error: agent_cmd_list empty");
    // Has to come before the loop below, since enabling all sensors after it would undo the single
    // disables.
    rc = agent_i2c_cmd(i2c.fd, 0x17, 0, buf, sizeof(buf), &count);
    if (rc != 0) {
        KVX_LOG_PLACE(LOG_ERR, "agent_init: Error enable all sensors");
        agent_send_err_sel(rc, AGENT_ERR_FLAG_CMD, 0x17, 0, 0);
        return rc;
    }
    int polled_n = 0;
    const uint16_t *polled = agent_polled_sensors(&polled_n);
    for (int i = 0; i < polled_n; ++i) {
        KVX_LOG_PLACE(LOG_INFO, "Disable sensor 0x%02x", polled[i]);
        // A separate result, so a sensor that cannot be disabled is recorded but neither stops the
        // loop nor fails the start.
        const int r = agent_i2c_cmd(i2c.fd, 0x1a, polled[i], buf, sizeof(buf), &count);
        if (r != 0) {
            KVX_LOG_PLACE(LOG_ERR, "Error 0x%02x disable sensor 0x%02x", r, polled[i]);
            agent_send_err_sel(r, AGENT_ERR_FLAG_LOOP, 0x1a, polled[i], 0);
        }
    }
    rc = agent_i2c_cmd(i2c.fd, 0x1c, 0, buf, sizeof(buf), &count);
    if (rc != 0) {
        KVX_LOG_PLACE(LOG_ERR, "agent_init: Error dump sensors state");
        agent_send_err_sel(rc, AGENT_ERR_FLAG_CMD, 0x1c, 0, 0);
    }
    agent_dump_event_list(agent_event_list);
    return rc;
}

int agent_api_reply(int code, int priority, int type, int reply_key, pid_t pid, int result,
                    const void *data, size_t len, int status) {
    (void)code;
    (void)priority;
    agent_rsp rsp{};
    // The reply's SysV type is the requester's pid: each client receives only its own.
    rsp.hdr.priority = static_cast<int32_t>(pid);
    rsp.hdr.type = static_cast<uint32_t>(type);
    rsp.hdr.pid = static_cast<int32_t>(pid);
    rsp.hdr.sender_key = 0;
    // The first four bytes are not counted; the client accepts a reply only at exactly this
    // length.
    rsp.hdr.size = sizeof(agent_rsp) - 4;
    rsp.result = static_cast<uint8_t>(result);
    rsp.status = static_cast<uint8_t>(status);
    // Longer data is cut to the reply's field, shorter data leaves zeros after it because rsp
    // starts zeroed.
    if (data != nullptr) std::memcpy(rsp.data, data, std::min(len, sizeof(rsp.data)));
    // The client's key is a tool's (anyone may fill it and name it): the reply gets one try.
    if (kvx_send_reply(reply_key, &rsp, nullptr) != 0) {
        KVX_LOG_PLACE(LOG_ERR, "Fail to send msg to agent api");
        return AGENT_ERR_IPC;
    }
    return 0;
}

// The pid must be positive because it becomes the SysV type of the reply, and msgsnd refuses a
// type below 1. A key too large for an int turns negative and fails the lower bound.
bool agent_req_valid(const agent_req &req, uint32_t type) {
    const int key = static_cast<int>(req.hdr.sender_key.get());
    return req.hdr.type.get() == type && key >= 1 && key <= KVX_QKEY_MAX && req.hdr.pid.get() > 0;
}

// Serves one request. One that fails agent_req_valid gets no answer; any later error is sent to
// the client in the result byte and also returned.
int agent_api(const agent_req &req) {
    if (!agent_req_valid(req, KVX_MSG_TYPE_AGENT)) {
        KVX_LOG_PLACE(LOG_DEBUG, "agent_api: request refused (type %u, key %u, pid %d)", req.hdr.type.get(),
                req.hdr.sender_key.get(), req.hdr.pid.get());
        return AGENT_ERR_CMD;
    }
    const int key = static_cast<int>(req.hdr.sender_key.get());
    const pid_t pid = req.hdr.pid.get();
    const int code = req.code;
    const unsigned param = static_cast<unsigned>(req.par_hi << 8 | req.par_lo);
    int result = 0;
    int status = 0;
    uint8_t data[AGENT_RSP_DATA] = {};
    size_t len = 0;
    // Code, both parameter bytes and checksum together must sum to 0 modulo 256.
    if (agent_checksum(&req.code, 4) != 0) {
        static kvx_log_limit checksum_place;
        if (requester_fault(checksum_place, "Agent API checksum error")) {
            agent_send_err_sel(AGENT_ERR_CHECKSUM, AGENT_ERR_FLAG_ACCESS, code, param, 0);
        }
        result = AGENT_ERR_CHECKSUM;
        status = 0xff;
    } else if (code == 0x16 && param != 0) {
        // Answered from the cache below.
    } else if (code == 0x1c) {
        // agent_init disabled the polled sensors, so their states are read one by one here before
        // the table is reported.
        int polled_n = 0;
        const uint16_t *polled = agent_polled_sensors(&polled_n);
        const int n = agent_table_len(agent_event_list);
        if (polled_n > 0) {
            fd_guard i2c{agent_i2c_open(AGENT_I2C_ADDR)};
            if (i2c.fd < 0) result = AGENT_ERR_I2C;
            for (int i = 0; i2c.fd >= 0 && i < polled_n; ++i) {
                uint8_t buf[80];
                size_t count = 0;
                const int r = agent_i2c_cmd(i2c.fd, 0x1b, polled[i], buf, sizeof(buf), &count);
                if (r != 0) {
                    KVX_LOG_PLACE(LOG_ERR, "Error 0x%02x read sensor 0x%02x", r, polled[i]);
                    agent_send_err_sel(r, AGENT_ERR_FLAG_LOOP, 0x1b, polled[i], 0);
                    result = r;
                    // The first failure ends the polling, but the reply still lists the table with
                    // the states known so far, next to the error.
                    break;
                }
                const int row = agent_find_event(polled[i], agent_event_list, n);
                if (row >= 0) agent_event_list[row].current = buf[0] & 1;
            }
        }
        int entries = 0;
        // Stops at the first id above 0xf00, so rows after it are not reported whatever their id.
        // Each row takes two bytes, high first: sensor 0x22 with state 1 becomes 80 22.
        for (int i = 0; i < n && agent_event_list[i].id <= 0xf00; ++i) {
            const unsigned v = agent_event_list[i].id | (agent_event_list[i].current ? 0x8000u : 0u);
            data[2 * entries] = static_cast<uint8_t>(v >> 8);
            data[2 * entries + 1] = static_cast<uint8_t>(v);
            ++entries;
        }
        len = 2 * static_cast<size_t>(entries);
        // For 0x1c the status byte carries the number of rows, not a command status.
        status = entries;
    } else {
        fd_guard i2c{agent_i2c_open(AGENT_I2C_ADDR)};
        if (i2c.fd < 0) {
            result = AGENT_ERR_I2C;
            status = 0xff;
        } else {
            uint8_t buf[80];
            size_t count = 0;
            result = agent_i2c_cmd(i2c.fd, code, param, buf, sizeof(buf), &count);
            // Drops the complements, so 16 e9 becomes the single byte 16.
            for (size_t i = 0; i + 1 < count && len < sizeof(data); i += 2) data[len++] = buf[i];
            status = 0xff;
            if (result == 0) {
                // The agent gets time to finish before it is asked for its status, longest after a
                // power cycle (0x04, 0x36).
                if (code == 0x04 || code == 0x36) kvx_sleep(agent_info_cache.id == 0x86 ? 6 : 5);
                else if (code == 0x10) kvx_sleep(1);
                else wait_us(100);
                uint8_t sbuf[80];
                size_t scount = 0;
                // If this query fails, the status stays 0xff and the result of the command itself
                // is unchanged.
                if (agent_i2c_cmd(i2c.fd, 0x2e, 0, sbuf, sizeof(sbuf), &scount) == 0 && scount >= 2) status = sbuf[0];
            }
            if (code == 0x05) len = std::min<size_t>(len, agent_info_cache.ps_count);
            else len = std::min<size_t>(len, 10);
        }
    }
    // The data always comes from the cache, with the masked supply count. With parameter 0 the bus
    // has been asked first and gives result and status; any other parameter, such as the 1 sent by
    // agent_get_info, leaves the bus alone.
    if (code == 0x16) {
        std::memcpy(data, &agent_info_cache, sizeof(agent_info_cache));
        len = sizeof(agent_info_cache);
        if (param != 0) status = 0;
    }
    if (agent_api_reply(code, 1, KVX_MSG_TYPE_AGENT, key, pid, result, data, len, status) != 0) {
        static kvx_log_limit reply_place;
        if (requester_fault(reply_place, "agent_api: failed to send response back to requester")) {
            agent_send_err_sel(AGENT_ERR_IPC, AGENT_ERR_FLAG_RESULT, code, param, status);
        }
    }
    return result;
}
