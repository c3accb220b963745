/*
 * Runs the request loop of the daemon: ne_start claims the queue and loads the configuration, then
 * ne_serve_one takes one message through receive, attempts and reply. ne_state carries the
 * configuration block, counters, telnet session, kept replies and failure streak from one pass to
 * the next. Failures travel up as negative status codes, and the code of the last attempt becomes
 * the reply's status and text. ne_start has to run before ne_serve_one because it sets the queue
 * id used by the receive. The message and output buffers are static and unlocked, so the code
 * relies on a single thread.
 */
#include "hostexecd/hostexecd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "beats/safe_io.h"
#include "common/kvx_clock.h"
#include "common/kvx_path.h"
#include "common/tupleslib.h"
#include "hostexecd/ne_checks.h"
#include "hostexecd/ne_log.h"
#include "qvcrypt/qvcrypt.h"

volatile sig_atomic_t ne_term_signal = 0;

namespace {

constexpr int kRecvMin = 36;            // bytes after the priority word up to the data length
constexpr int kDataOffset = NE_HEAD_SIZE - 4;  // data offset after the priority word
constexpr int kOutputSize = NE_DATA_MAX;

void on_term(int sig) { ne_term_signal = sig; }

std::string skm_conf() { return kvx_board_path(NE_SKM_CONF); }
std::string tarmo_conf() { return kvx_board_path(NE_TARMO_CONF); }

// Reads one key into buf (size bytes). 0 or -1, logged with the reader's name.
int read_key(const char *fn, const char *key, char *buf, int size, const std::string &file) {
    const int rc = get_tuple_prop(key, buf, size, file.c_str());
    if (rc != 0) {
        ne_log(NE_LOG_ERROR, "%s: error reading %s from %s: %s", fn, key, file.c_str(),
               tuple_err_text(rc));
        return -1;
    }
    return 0;
}

// The two spellings are matched exactly, so "Yes" or "1" fails the whole load in ne_get_config
// instead of counting as off.
int qv_get_ne_enabled(ne_config &c) {
    char v[16];
    if (read_key("qv_get_ne_enabled", "skm_cfg_key_policy_enable", v, sizeof v, skm_conf()) != 0) {
        return -1;
    }
    if (std::strcmp(v, "yes") == 0) {
        c.enabled = 1;
    } else if (std::strcmp(v, "no") == 0) {
        c.enabled = 0;
    } else {
        ne_log(NE_LOG_ERROR, "qv_get_ne_enabled: got invalid value %s", v);
        return -1;
    }
    return 0;
}

int qv_get_host_ip(ne_config &c) {
    return read_key("qv_get_host_ip", "skm_cfg_key_telnet_host", c.host, sizeof c.host,
                    skm_conf());
}

int qv_get_host_port(ne_config &c) {
    char v[11];
    if (read_key("qv_get_host_port", "skm_cfg_key_telnet_port", v, sizeof v, skm_conf()) != 0) {
        return -1;
    }
    char *end = nullptr;
    errno = 0;
    const long port = std::strtol(v, &end, 10);
    // The whole string has to be a number: "23" gives 23, while "23x", an empty value and 65536
    // are refused. Port 0 passes this test.
    if (end == v || *end != '\0' || errno != 0 || port < 0 || port > 65535) {
        ne_log(NE_LOG_ERROR, "qv_get_host_port: got invalid value %s", v);
        return -1;
    }
    c.port = static_cast<int32_t>(port);
    return 0;
}

int qv_get_nodeid(ne_config &c) {
    return read_key("qv_get_nodeid", "system_id", c.node_id, sizeof c.node_id, tarmo_conf());
}

int qv_get_host_name(ne_config &c) {
    return read_key("qv_get_host_name", "hostname", c.node_name, sizeof c.node_name,
                    tarmo_conf());
}

int qv_get_login(ne_config &c) {
    // One byte of c.login is held back from the read, so the newline appended below still fits
    // with the terminator.
    if (read_key("qv_get_login", "skm_cfg_key_telnet_username", c.login, sizeof c.login - 1,
                 skm_conf()) != 0) {
        return -1;
    }
    std::strcat(c.login, "\n");
    return 0;
}

int qv_get_passwd(ne_config &c) {
    char block[QV_PASSWD_BLOCK] = {};
    const int rc = get_tuple_passwd("skm_cfg_key_telnet_password", block, sizeof block,
                                    skm_conf().c_str());
    // strnlen stops at the end of the block, so a password that fills it without a NUL is still
    // measured correctly. The + 2 below reserves room for the newline and the terminator added to
    // c.password.
    const size_t len = rc == 0 ? strnlen(block, sizeof block) : sizeof block;
    if (rc != 0 || len + 2 > sizeof c.password) {
        ne_log(NE_LOG_ERROR, "qv_get_passwd: error reading %s (%d)", "skm_cfg_key_telnet_password",
               rc != 0 ? rc : -1);
        // Both ways out wipe the stack copy; explicit_bzero is used because a plain memset before
        // return may be optimised away.
        explicit_bzero(block, sizeof block);
        return -1;
    }
    std::memcpy(c.password, block, len);
    c.password[len] = '\n';
    c.password[len + 1] = '\0';
    explicit_bzero(block, sizeof block);
    return 0;
}

void build_prompt(ne_config &c) {
    // The leading newline makes the prompt the node name at the start of a line. It is built from
    // node_name, so it has to be rebuilt whenever the name changes, as ne_update_prompt does.
    std::snprintf(c.prompt, sizeof c.prompt, "\n%s", c.node_name);
}

// ne_serve_one passes a separate static place for received and for sent messages, so the two log
// lines do not share one limiter.
void ne_log_msg(kvx_log_limit &place, int level, const char *what, const ne_msg &m) {
    ne_log_at(place, level, "NE - %s - SeqID: %d, Type: %s, Cmd: %s, Status: %s, Len: %d", what,
           static_cast<int>(m.seq), ne_string(NE_STR_TYPE, m.msg_type),
           ne_string(NE_STR_COMMAND, m.command), ne_string(NE_STR_STATUS, m.status),
           static_cast<int>(m.data_len));
}

// The block as it may leave the process.
ne_config without_password(const ne_config &c) {
    // Works on a copy by value, so the loaded block keeps its password for later logins while the
    // copy goes into a reply.
    ne_config out = c;
    std::memset(out.password, 0, sizeof out.password);
    return out;
}

// Sets the code and its text together so the two cannot disagree in a reply.
void set_status(ne_msg &m, int status) {
    m.status = status;
    std::snprintf(m.text, sizeof m.text, "%s", ne_string(NE_STR_STATUS, status));
}

// A reload started by a changed id is counted under update, just like an UPDATE_CONFIG request, so
// that counter is the sum of both.
int reload_config(ne_state &s) {
    stat_inc(s.stats.update);
    const int rc = ne_get_config(s.config);
    if (rc != 0) {
        stat_inc(s.stats.update_failed);
        stat_inc(s.stats.config_errors);
        ne_log(NE_LOG_ERROR, "Error: ne_update_config: ne_get_config %d: %s", rc,
               ne_string(NE_STR_STATUS, rc));
    }
    return rc;
}

// Waits ms on the monotonic clock; false when a terminate signal came.
bool wait_ms(long ms) {
    // The deadline is fixed once and the rest recomputed after each sleep. If a 60000 ms wait
    // wakes after 20000 ms without a terminate signal, the loop sleeps again for the remaining
    // 40000 ms.
    const long long deadline = kvx_mono_ms() + ms;
    for (;;) {
        if (ne_term_signal != 0) return false;
        const long long left = deadline - kvx_mono_ms();
        if (left <= 0) return true;
        kvx_sleep_ms(static_cast<long>(left));
    }
}

[[noreturn]] void terminate_now() {
    ne_log(NE_LOG_FLOW, "NE: Got Terminate Signal (%d). Exiting", static_cast<int>(ne_term_signal));
    std::exit(0);
}

// Receive results beyond the codes of the table.
constexpr int kDropped = 1;
constexpr int kNothing = 2;  // a receive without waiting found the queue empty

// Result 0 means a usable request in the buffer. The positive codes kDropped and kNothing stay
// apart from the negative statuses, so ne_serve_one can pass over them without sending a reply.
int necl_get_command(ne_state &s, ne_msg_buf &in, int flags) {
    in = ne_msg_buf{};
    in.msg.hdr.size = NE_RECV_ROOM;
    // MSG_NOERROR cuts an oversized message to the room given instead of failing with E2BIG and
    // leaving it at the head of the queue, where it would block later requests. The length test
    // below then judges what arrived.
    const int n = kvx_readmsgq(s.qid, &in, 0, MSG_NOERROR | flags);
    if (n < 0) {
        if (errno == EINTR) return -5;
        if (errno == ENOMSG) return kNothing;
        ne_log(NE_LOG_ERROR, "NECL: necl_get_command: msgrcv error - %s", std::strerror(errno));
        return -3;
    }
    const ne_msg &m = in.msg;
    const int key = static_cast<int>(m.hdr.sender_key);
    // A message that fails here gets no reply, since its header cannot be relied on to name a
    // reply queue. Requests that pass have a sender key from 1 to KVX_QKEY_MAX, which
    // necl_put_response later uses as the destination.
    if (n < kRecvMin || m.hdr.priority != 1 || m.hdr.type != KVX_MSG_TYPE_NE || key < 1 ||
        key > KVX_QKEY_MAX) {
        ne_log(NE_LOG_QUEUE, "NECL: dropped message: %d bytes, priority %d, type %u, key %d", n,
               static_cast<int>(m.hdr.priority), static_cast<unsigned>(m.hdr.type), key);
        return kDropped;
    }
    const int len = m.data_len;
    // The claimed length must lie within the bytes received and leave one byte for the terminator.
    // With n = kDataOffset + 10, a data_len of 10 passes and 11 gives -7. The header has already
    // passed its test, so ne_serve_one can answer a -7.
    if (len < 0 || len >= NE_DATA_MAX || len > n - kDataOffset) {
        ne_log(NE_LOG_QUEUE, "NECL: necl_get_command: invalid length %d", len);
        return -7;
    }
    // The handlers read the data as C text (strtol, strlen), so it is terminated here whatever the
    // sender put after it.
    in.msg.data[len] = '\0';
    in.msg.text[0] = '\0';
    return 0;
}

}  // namespace

void ne_install_signals() {
    // With SIGPIPE ignored, writing to a connection the peer has closed returns EPIPE instead of
    // killing the daemon.
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = on_term;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a blocking receive or a wait ends at once
    sigaction(SIGTERM, &sa, nullptr);
    // The telnet layer gets the address of the same flag, so one signal handler serves both the
    // loop and a running session.
    netl_set_stop_flag(&ne_term_signal);
}

int qv_get_cfg_id(bool quiet) {
    char v[21];
    if (get_tuple_prop("skm_cfg_key_cfg_id", v, sizeof v, skm_conf().c_str()) != 0) {
        if (!quiet) {
            ne_log(NE_LOG_ERROR, "qv_get_cfg_id: error reading config id string from file. Using "
                                 "default config id 0.");
        }
        return 0;
    }
    char *end = nullptr;
    errno = 0;
    const long long id = std::strtoll(v, &end, 10);
    // Id 0 stands for no usable id, so stored values below 1 or above 0x7ffffffe fall back to it.
    // The upper bound also keeps the cast to int in range.
    if (end == v || errno != 0 || id < 1 || id > 0x7ffffffe) {
        if (!quiet) {
            ne_log(NE_LOG_ERROR, "qv_get_cfg_id: error computing cfg_id, using default config id 0.");
        }
        return 0;
    }
    return static_cast<int>(id);
}

// The block is cleared first and valid is set last, so a load that stops at the first failing key
// leaves valid at 0 and nothing of the old configuration. config_id is stored before the other
// keys are read, so after a failed load ne_serve_one does not reload by itself until the id
// changes; an UPDATE_CONFIG request still does.
int ne_get_config(ne_config &c) {
    explicit_bzero(&c, sizeof c);
    c.config_id = qv_get_cfg_id(false);
    if (qv_get_ne_enabled(c) != 0 || qv_get_host_ip(c) != 0 || qv_get_host_port(c) != 0 ||
        qv_get_nodeid(c) != 0 || qv_get_login(c) != 0 || qv_get_passwd(c) != 0 ||
        qv_get_host_name(c) != 0) {
        return -1;
    }
    build_prompt(c);
    c.valid = 1;
    return 0;
}

int ne_update_prompt(ne_config &c) {
    // The name is read into a local buffer first, so a failed read leaves the old name and prompt
    // in use.
    char name[sizeof c.node_name] = {};
    if (get_tuple_prop("hostname", name, sizeof name, tarmo_conf().c_str()) != 0) return -1;
    std::memcpy(c.node_name, name, sizeof name);
    build_prompt(c);
    return 0;
}

void ne_stats_open(ne_state &s) {
    const std::string path = kvx_board_path(NE_STATS_FILE);
    // Without O_CREAT a missing file is an error. stats_fd then stays negative, ne_stats_write
    // returns at once, and counting goes on in memory.
    s.stats_fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (s.stats_fd < 0) {
        ne_log(NE_LOG_ERROR, "Error: opening stats file. %s:%s - Proceeding without stats",
               path.c_str(), std::strerror(errno));
        return;
    }
    // A short read, as from an empty file, starts the counters from zero but keeps the descriptor,
    // so the write below stores a full record.
    if (safe_read(s.stats_fd, &s.stats, sizeof s.stats) != static_cast<ssize_t>(sizeof s.stats)) {
        ne_log(NE_LOG_ERROR, "Error: cannot read stats file. %s: %s", path.c_str(),
               std::strerror(errno));
        s.stats = ne_stats{};
    }
    stat_inc(s.stats.starts);
    ne_stats_write(s);
}

void ne_stats_write(ne_state &s) {
    if (s.stats_fd < 0) return;
    if (stats_record_rewrite(s.stats_fd, &s.stats, sizeof s.stats) !=
        static_cast<ssize_t>(sizeof s.stats)) {
        ne_log(NE_LOG_ERROR, "Error: cannot write stats file. %s: %s", NE_STATS_FILE,
               std::strerror(errno));
    }
}

int necl_init(ne_state &s) {
    s.qid = kvx_claim_key(KVX_QKEY_HOSTEXECD);  // anyone may post there, only this daemon reads it
    if (s.qid < 0) {
        ne_log(NE_LOG_ERROR, "NECL Error: Command MsgQ get - %s", std::strerror(errno));
        return -2;
    }
    // Requests queued before the start are thrown away, so the daemon does not act on commands
    // left from an earlier run.
    if (kvx_flushmsgq(KVX_QKEY_HOSTEXECD) != 0) {
        ne_log(NE_LOG_ERROR, "NECL Error: Cannot flush NE MsgQ %s", std::strerror(errno));
        return -3;
    }
    return 0;
}

int necl_put_response(ne_state &s, ne_msg_buf &reply) {
    const int key = static_cast<int>(reply.msg.hdr.sender_key);
    // The size is derived from data_len, so callers have to set data_len before calling. This also
    // replaces the request's size, which ne_serve_one copies along with the header.
    reply.msg.hdr.size = static_cast<uint32_t>(ne_reply_size(reply.msg.data_len));
    // The requester waits for this reply: a full queue (anyone may fill it) is tried again for
    // longer than the requester's pass (a stop signal ends the tries). A reply to skmd or vitald
    // that still found no room is kept and tried again on the later passes for up to a minute
    // (ne_serve_one); any other reply not sent is dropped, and the caller counts it.
    const int sent = kvx_send_reply_or_keep(s.replies, key, &reply, &ne_term_signal);
    // A kept reply is reported as 0, so the caller does not count a send error now; if it is
    // dropped later, ne_serve_one counts it then.
    if (sent == 1) {
        ne_log(NE_LOG_ERROR, "necl_put_response: Q %d stayed full - reply kept and tried again for up to a minute",
               key);
        return 0;
    }
    if (sent == -1) {
        ne_log(NE_LOG_ERROR, "necl_put_response: %s for key %d", "Internal error - message qid failed",
               key);
        return -2;
    }
    if (sent != 0) {
        ne_log(NE_LOG_ERROR, "necl_put_response: msgsnd error for Q %d - %s", key,
               std::strerror(errno));
        return -4;
    }
    return 0;
}

// False has two meanings, told apart by *status: 0 for a command handled locally, -6 for an
// unknown one. Callers have to look at the status before the result.
bool is_node_cmd(int command, int *status) {
    *status = 0;
    switch (command) {
    case NE_CMD_TRIGGER_TELO:
    case NE_CMD_CORE_COMPLETE_STATUS:
    case NE_CMD_DO_HEALTH_CHECK: return true;
    case NE_CMD_SET_VERBOSE_LEVEL:
    case NE_CMD_UPDATE_CONFIG: return false;
    default: *status = -6; return false;
    }
}

// This counts retries after the first attempt: a health check runs once, other supported commands
// up to six times.
int ne_retry_count(int command) { return command == NE_CMD_DO_HEALTH_CHECK ? 0 : 5; }

// The listed codes wait a minute, others a tenth of a second. If a command fails six times with
// -8, the five waits take five minutes, and the loop serves no other request meanwhile.
long ne_retry_delay(int status) {
    switch (status) {
    case -8: case -9: case -10: case -12: case -13: case -14: case -16: case -17: case -19:
    case -20: case -21: case -22: case -24: case -27:
        return 60000;
    default:
        return 100;
    }
}

namespace {

// Returns null for an unknown command, and ne_do_command dereferences the result unchecked. That
// holds because is_node_cmd has refused unknown commands by then, so a new command has to be added
// to both switches.
stat_counter *attempt_counter(ne_stats &st, int command, bool failed) {
    switch (command) {
    case NE_CMD_TRIGGER_TELO: return failed ? &st.telo_failed : &st.telo;
    case NE_CMD_CORE_COMPLETE_STATUS: return failed ? &st.core_failed : &st.core;
    case NE_CMD_SET_VERBOSE_LEVEL: return failed ? &st.verbose_failed : &st.verbose;
    case NE_CMD_DO_HEALTH_CHECK: return failed ? &st.health_failed : &st.health;
    case NE_CMD_UPDATE_CONFIG: return failed ? &st.update_failed : &st.update;
    default: return nullptr;
    }
}

// Text without a leading number gives -1 and a negative level -7; larger values are capped, so
// "5000" sets 1000.
int set_verbose(const ne_msg &req) {
    const char *p = req.data;
    char *end = nullptr;
    errno = 0;
    const long level = std::strtol(p, &end, 10);
    if (end == p || errno != 0) return -1;
    if (level < 0) {
        ne_log(NE_LOG_ERROR, "Error : ne_set_verbose_level: for level %ld", level);
        return -7;
    }
    ne_verbose_level = level > 1000 ? 1000 : static_cast<int>(level);
    return 0;
}

// The node command proper, on a logged-in session.
int run_node_command(ne_state &s, const ne_config &cfg, const ne_msg &req, const char *telo) {
    static char out[kOutputSize + 1];
    // The last branch stands for the health check, the one node command left once the other two
    // are ruled out. A further node command would need its own branch here and in the switch
    // below.
    const char *command = req.command == NE_CMD_TRIGGER_TELO       ? telo
                          : req.command == NE_CMD_CORE_COMPLETE_STATUS ? "savecore -s"
                                                                      : "options telnet.distinct.enable";
    const int n = netl_do_command(s.session, command, out, kOutputSize, cfg.prompt);
    if (n < 0) return n;
    switch (req.command) {
    case NE_CMD_TRIGGER_TELO: return 0;
    case NE_CMD_CORE_COMPLETE_STATUS: {
        const int rc = ne_check_core_status(out);
        // The result is counted both ways: 0 under core_none, a failure under core_in_progress.
        // The failure is also returned, so it is retried like other errors.
        stat_inc(rc == 0 ? s.stats.core_none : s.stats.core_in_progress);
        return rc;
    }
    default: {
        const int rc = ne_check_telnet_distinct(out);
        if (rc == -40) {
            ne_log(NE_LOG_ERROR, "netl_check_telnet_distinct: telnet.distinct.enable is off");
        }
        return rc;
    }
    }
}

// The gates run from cheap to costly: enabled, valid, telo subject, login, system id, then the
// command itself. A refusal at one of the first three opens no connection.
int node_command(ne_state &s, const ne_config &cfg, const ne_msg &req, ne_msg &reply) {
    const char *name = ne_string(NE_STR_COMMAND, req.command);
    // This is tested before valid, so a load that failed before reading the enable key, which
    // leaves enabled at 0, is answered with -2 and not -1.
    if (cfg.enabled != 1) {
        stat_inc(s.stats.dropped);
        ne_log(NE_LOG_FLOW, "NE is not enabled. Dropping command %s", name);
        return -2;
    }
    if (cfg.valid != 1) {
        stat_inc(s.stats.dropped);
        ne_log(NE_LOG_FLOW, "Have invalid configuration. Not executing node command %s", name);
        return -1;
    }
    char telo[512] = {};
    if (req.command == NE_CMD_TRIGGER_TELO &&
        (std::strlen(req.data) != static_cast<size_t>(req.data_len) ||
         ne_telo_command(req.data, telo, sizeof telo) != 0)) {
        ne_log(NE_LOG_ERROR, "Error: ne_do_command: telo subject refused");
        return -7;
    }

    s.session.wait_ms = s.read_wait_ms;
    // reply.data is handed over as the login's output buffer. On failure, whatever text it holds
    // is measured and returned to the requester along with the status.
    int rc = netl_init(s.session, cfg.host, cfg.port, cfg.login, cfg.password, cfg.prompt,
                       reply.data, NE_DATA_MAX);
    if (rc != 0) {
        stat_inc(s.stats.login_errors);
        reply.data_len = static_cast<int32_t>(strnlen(reply.data, NE_DATA_MAX - 1));
        reply.data[static_cast<int>(reply.data_len)] = '\0';
        ne_log(NE_LOG_ERROR, "Error: netl_init %d: %s", rc, ne_string(NE_STR_STATUS, rc));
        // The login can fail before or after the connection exists, so the session is closed just
        // when a descriptor is open. Setting fd to -1 marks it closed for the next attempt.
        if (s.session.fd >= 0) netl_exit(s.session);
        s.session.fd = -1;
        return rc;
    }

    static char out[kOutputSize + 1];
    // The identity is checked in the same session that runs the command, so a wrong host setting
    // ends in -37 before the requested command is typed.
    rc = netl_do_command(s.session, "sysconfig", out, kOutputSize, cfg.prompt);
    if (rc >= 0) {
        char got[33] = {};
        rc = ne_check_system_id(out, cfg.node_id, got, sizeof got);
        if (rc == -37) {
            ne_log(NE_LOG_ERROR, "netl_check_system_id: Invalid System ID. Exp %s. Got %s",
                   cfg.node_id, got);
        }
    }
    // Catches both a failed sysconfig command and a failed id check; on success the check has
    // replaced the output result in rc with 0.
    if (rc < 0) {
        stat_inc(s.stats.sysid_errors);
        ne_log(NE_LOG_ERROR, "Error: Validating System  - %s", ne_string(NE_STR_STATUS, rc));
    } else {
        rc = run_node_command(s, cfg, req, telo);
    }
    netl_exit(s.session);
    return rc;
}

}  // namespace

// cfg is the caller's copy while UPDATE_CONFIG loads into s.config, so a reload does not change
// the block an attempt is reading.
int ne_do_command(ne_state &s, const ne_config &cfg, const ne_msg &req, ne_msg &reply) {
    int status = 0;
    const bool node = is_node_cmd(req.command, &status);
    if (status != 0) {
        stat_inc(s.stats.unsupported);
        ne_log(NE_LOG_ERROR, "Error: ne_do_command: is_node_cmd - %s",
               ne_string(NE_STR_STATUS, status));
        return status;
    }
    // These counters go by attempt, not by request. A telo request that fails six times adds 6 to
    // telo and 6 to telo_failed, but ne_serve_one adds 1 to failed.
    stat_inc(*attempt_counter(s.stats, req.command, false));
    int rc = 0;
    if (node) {
        rc = node_command(s, cfg, req, reply);
    } else if (req.command == NE_CMD_SET_VERBOSE_LEVEL) {
        rc = set_verbose(req);
    } else {
        rc = ne_get_config(s.config);
        if (rc != 0) {
            stat_inc(s.stats.config_errors);
            ne_log(NE_LOG_ERROR, "Error: ne_update_config: ne_get_config %d: %s", rc,
                   ne_string(NE_STR_STATUS, rc));
        }
    }
    if (rc != 0) stat_inc(*attempt_counter(s.stats, req.command, true));
    return rc;
}

// Builds a response without a request behind it: seq and pid are 0 and the sender key is set to
// vitald's, because necl_put_response sends to that key. The data is the configuration block with
// its password zeroed, as in a health check reply.
int ne_async_vitald(ne_state &s, int status) {
    ne_log(NE_LOG_FLOW, "ne_async_vitald: got status %d : %s", status,
           ne_string(NE_STR_STATUS, status));
    static ne_msg_buf m;
    m = ne_msg_buf{};
    m.msg.hdr.priority = 1;
    m.msg.hdr.type = KVX_MSG_TYPE_NE;
    m.msg.hdr.pid = 0;
    m.msg.hdr.sender_key = KVX_QKEY_VITALD;
    m.msg.seq = 0;
    m.msg.msg_type = NE_MSG_RESPONSE;
    m.msg.command = NE_CMD_DO_HEALTH_CHECK;
    set_status(m.msg, status);
    const ne_config block = without_password(s.config);
    std::memcpy(m.msg.data, &block, sizeof block);
    m.msg.data_len = static_cast<int32_t>(sizeof block);
    const int rc = necl_put_response(s, m);
    if (rc != 0) {
        ne_log(NE_LOG_ERROR,
               "Error: ne_async_vitald : necl_put_response failed for async_response to vitald %d "
               ": %s",
               rc, rc == -2 ? "Internal error - message qid failed" : ne_string(NE_STR_STATUS, rc));
    }
    return rc;
}

// A queue error ends the start, while a configuration error is just logged and counted. The daemon
// then still takes requests, so an UPDATE_CONFIG can load a working configuration later.
int ne_start(ne_state &s) {
    ne_stats_open(s);
    ne_verbose_level = 1;
    int rc = necl_init(s);
    if (rc != 0) {
        ne_log(NE_LOG_FATAL, "Error: necl init %d: %s", rc,
               rc == -2 ? "Internal error - message qid failed" : ne_string(NE_STR_STATUS, rc));
        return rc;
    }
    rc = ne_get_config(s.config);
    if (rc != 0) {
        stat_inc(s.stats.config_errors);
        ne_log(NE_LOG_ERROR, "Error: ne_get_config %d: %s", rc, ne_string(NE_STR_STATUS, rc));
    }
    s.streak.first_status = 0;
    s.streak.report_due = false;
    return 0;
}

// One pass writes the counters, retries kept replies, receives, runs the attempts, replies, and
// last sends a due report to vitald. A terminate signal is checked before and after the steps that
// can block, and leaves through terminate_now instead of returning.
bool ne_serve_one(ne_state &s, int *exit_code) {
    if (ne_term_signal != 0) terminate_now();
    ne_stats_write(s);
    // Kept replies are tried again on every pass; while any is left the receive does not wait,
    // and an empty queue makes a short pause.
    if (kvx_kept_replies(s.replies) > 0) {
        const int dropped = kvx_retry_kept_replies(s.replies);
        for (int i = 0; i < dropped; ++i) stat_inc(s.stats.send_errors);
        if (dropped != 0) {
            ne_log(NE_LOG_ERROR, "Error: necl_put_response: %d kept replies dropped, a minute without room on their "
                   "queue (%lu in all)", dropped, s.replies.dropped);
        }
    }
    const bool keeping = kvx_kept_replies(s.replies) > 0;
    static ne_msg_buf in;
    // With no kept replies the receive blocks until a message or signal comes. With some left it
    // must return at once, or they would wait for the next request before being tried again.
    int rc = necl_get_command(s, in, keeping ? IPC_NOWAIT : 0);
    if (ne_term_signal != 0) terminate_now();
    if (rc == kNothing) {
        if (!wait_ms(KVX_KEPT_RETRY_MS)) terminate_now();
        return true;
    }
    if (rc == kDropped) {
        stat_inc(s.stats.recv_errors);
        return true;
    }
    if (rc != 0) {
        stat_inc(s.stats.recv_errors);
        ne_log(NE_LOG_ERROR, "Error: necl_get_command %d: %s", rc, ne_string(NE_STR_STATUS, rc));
        // An interrupted receive without a terminate signal just starts a new pass. A -7 goes on
        // to be answered below, and other errors end the daemon because the queue can no longer be
        // read.
        if (rc == -5) return true;
        if (rc != -7) {
            ne_log(NE_LOG_FATAL, "Exiting...");
            *exit_code = rc;
            return false;
        }
    }
    stat_inc(s.stats.commands);

    static ne_msg_buf reply;
    reply = ne_msg_buf{};
    // Copying the header carries the requester's sender key into the reply, which makes it the
    // destination; seq lets the requester match the answer.
    std::memcpy(&reply.msg.hdr, &in.msg.hdr, sizeof reply.msg.hdr);
    reply.msg.seq = in.msg.seq;
    reply.msg.msg_type = NE_MSG_RESPONSE;
    reply.msg.command = in.msg.command;
    static kvx_log_limit got_command;
    ne_log_msg(got_command, NE_LOG_FLOW, "Got command", in.msg);

    int status = rc;
    if (rc == -7) {
        stat_inc(s.stats.bad_length);
    } else {
        // A configuration written since the last load (a new id) is loaded before the request.
        if (qv_get_cfg_id(true) != static_cast<int>(s.config.config_id)) {
            ne_log(NE_LOG_FLOW, "NE: configuration id changed, reloading");
            reload_config(s);
        }
        // The host name is read again even when the id is unchanged, because it comes from a
        // different file and the prompt depends on it.
        if (ne_update_prompt(s.config) != 0) {
            stat_inc(s.stats.config_errors);
            ne_log(NE_LOG_ERROR, "Error: ne_update_prompt %d: %s", -1, ne_string(NE_STR_STATUS, -1));
        }
        int retries = ne_retry_count(in.msg.command);
        for (;;) {
            // The reply data is cleared before each attempt, so login text from a failed one is
            // not sent with a later result.
            reply.msg.data_len = 0;
            std::memset(reply.msg.data, 0, sizeof reply.msg.data);
            // The attempt gets its own copy, wiped afterwards because it holds the password.
            ne_config copy = s.config;
            status = ne_do_command(s, copy, in.msg, reply.msg);
            explicit_bzero(&copy, sizeof copy);
            if (status == 0) break;
            ne_log(NE_LOG_ERROR, "Error: ne_do_command %d: %s - Retry count = %d", status,
                   ne_string(NE_STR_STATUS, status), retries);
            // An unknown command gets the same answer however often it is tried.
            if (retries == 0 || status == -6) break;
            --retries;
            if (!wait_ms(ne_retry_delay(status))) terminate_now();
            if (ne_update_prompt(s.config) != 0) {
                stat_inc(s.stats.config_errors);
                ne_log(NE_LOG_ERROR, "Error: ne_update_prompt %d: %s", -1,
                       ne_string(NE_STR_STATUS, -1));
            }
        }
        // A signal during the last attempt ends the daemon here, before a result caused by the
        // stop is counted as a failure or answered.
        if (ne_term_signal != 0) terminate_now();
    }

    // rc is the receive result, so -7 here means a bad message length. A -7 returned by a command,
    // such as a refused telo subject, sits in status and counts as a failure.
    if (rc == -7 || status == -6) {
        // An invalid request is answered at once; it is no failure of the appliance.
    } else if (status != 0) {
        ne_log(NE_LOG_ERROR, "Error: ne_do_command - failed after retry");
        stat_inc(s.stats.failed);
        // Just the first failure of a run is stored. With results -8, -9, 0, -8 for telo requests,
        // the first and the last are reported. A run that begins with a failed health check sets
        // first_status without a report, and later failures in that run stay unreported too.
        if (s.streak.first_status == 0) {
            s.streak.first_status = status;
            if (in.msg.command != NE_CMD_DO_HEALTH_CHECK) s.streak.report_due = true;
        }
    } else {
        stat_inc(s.stats.succeeded);
        s.streak.first_status = 0;
    }

    set_status(reply.msg, status);
    // A health check reply carries the block whatever the status, replacing login text a failed
    // attempt may have left in the data.
    if (in.msg.command == NE_CMD_DO_HEALTH_CHECK) {
        const ne_config block = without_password(s.config);
        std::memcpy(reply.msg.data, &block, sizeof block);
        reply.msg.data_len = static_cast<int32_t>(sizeof block);
    }
    static kvx_log_limit sending_response;
    ne_log_msg(sending_response, NE_LOG_FLOW, "Sending Response", reply.msg);
    const int sent = necl_put_response(s, reply);
    if (sent != 0) {
        stat_inc(s.stats.send_errors);
        ne_log(NE_LOG_ERROR, "Error: necl_put_response %d: %s", sent,
               sent == -2 ? "Internal error - message qid failed" : ne_string(NE_STR_STATUS, sent));
    }
    // The report goes out after the requester's own reply. report_due is cleared whatever the send
    // returned, so a failed report is not built again on the next pass.
    if (s.streak.report_due) {
        ne_log(NE_LOG_FLOW, "Notifying vitald of status %d : %s", s.streak.first_status,
               ne_string(NE_STR_STATUS, s.streak.first_status));
        ne_async_vitald(s, s.streak.first_status);
        s.streak.report_due = false;
    }
    return true;
}
