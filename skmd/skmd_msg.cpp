// skmd_msg: queue set-up, the send buffer and the send routine.
#include "skmd/skmd_msg.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <array>
#include <syslog.h>

#include "common/kvx_clock.h"
#include "common/kvx_log.h"
#include "common/kvx_queue.h"
#include "skmd/skmd_log.h"

#include <string>
#include <unistd.h>

#include "common/kvx_path.h"
#include "diagfetchd/cd_msg.h"
#include "hostexecd/ne_msg.h"
#include "skmd/skmd_ae.h"
#include "skmd/skmd_ae_cb.h"
#include "skmd/skmd_ae_file.h"
#include "skmd/skmd_alarm.h"
#include "skmd/skmd_cmd.h"
#include "skmd/skmd_init.h"
#include "skmd/skmd_main.h"

namespace {

constexpr const char *kModule = "skmd_msg";

alignas(8) unsigned char g_send_buffer[SKMD_MSG_BUFFER];
alignas(8) unsigned char g_recv_buffer[SKMD_MSG_BUFFER];
int g_qid = -1;
unsigned long g_dropped = 0;
kvx_rx_drops g_rx_drops{"skmd"};

}  // namespace

void skmd_msgq_init() {
    // Anyone may post to the key, only this daemon reads it.
    kvx_claim_key(KVX_QKEY_SKMD);
    if (kvx_flushmsgq(KVX_QKEY_SKMD) != 0) {
        skmd_log_msg(LOG_ERR, "Could not flush SKMD queue");
    } else {
        skmd_log_msg(LOG_DEBUG, "Flushed q");
    }
    g_qid = kvx_getqid(KVX_QKEY_SKMD, 0);
    kvx_send_own_key(KVX_QKEY_SKMD);  // a message to its own key is not waited on
    if (g_qid == -1) {
        kvx_log_errno(LOG_ERR, "error retrieving SKM q id");
        exit(1);
    }
}

int skmd_msgq_id() { return g_qid; }

void *skmd_new_msg(int total_length, uint32_t type, int sender_key) {
    if (sender_key == 0) {
        skmd_log_msg(LOG_ERR, "Message key is missing");
        return nullptr;
    }
    if (total_length < static_cast<int>(sizeof(kvx_hdr)) || total_length > SKMD_MSG_BUFFER) return nullptr;
    std::memset(g_send_buffer, 0, sizeof g_send_buffer);
    auto *hdr = reinterpret_cast<kvx_hdr *>(g_send_buffer);
    hdr->priority = 1;
    hdr->type = type;
    hdr->sender_key = static_cast<uint32_t>(sender_key);
    hdr->size = static_cast<uint32_t>(total_length - 4);
    return g_send_buffer;
}

namespace {

// Time skmd waited on each key in this pass. A pass waits at most KVX_REPLY_WAIT_MS in all on
// one key: once that is used up (or a wait ended with the queue still full) a send to the key is
// tried once without waiting and fails at once while the queue is full, until the next pass. So
// a peer that does not read, or reads one message now and then, costs one wait per pass, not one
// per message, while a peer that is only a little behind loses nothing.
constexpr int kKeys = 64;
std::array<long long, kKeys> g_waited_ms{};
unsigned long g_snd_refused = 0;
// The send's lines: a peer that does not read (or anyone filling its key) repeats them.
kvx_log_limit g_refused_log, g_retry_log, g_failed_log;

bool in_range(int key) { return key >= 0 && key < kKeys; }

}  // namespace

void skmd_snd_new_pass() { g_waited_ms.fill(0); }

unsigned long skmd_snd_refused() { return g_snd_refused; }

int skmd_snd_msg(int key, const void *msg, int flags, bool reply) {
    const int qid = kvx_getqid(key, 0);
    if (qid < 0) {
        skmd_log_msg(LOG_ERR, "Could not retrieve qid for the msg q (%d)", key);
        return -1;
    }
    int rc = kvx_sendmsgq_nolog(qid, msg, flags);
    if (rc == 0) return 0;
    const bool full = (errno == EAGAIN || errno == EINTR) && (flags & IPC_NOWAIT) != 0;
    if (full && in_range(key) && g_waited_ms[key] >= KVX_REPLY_WAIT_MS) {
        ++g_snd_refused;
        skmd_log_limited(g_refused_log, LOG_ERR, "Queue of key (%d) was full in this pass: message not sent (%lu not sent)",
                         key, g_snd_refused);
        errno = EAGAIN;
        return -1;
    }
    if (full && kvx_send_may_wait(key, reply)) {
        // A full queue of one of the module's daemons (anyone may fill it) is tried again in
        // short slices for longer than the daemon's pass, so one burst does not cost the message;
        // the pass uses what is left of its budget on the key (a key that stayed full through a
        // whole wait is tried once for a minute, kvx_send_request). Any other key (a requester
        // may name any) got its one try above.
        kvx_log_limited(g_retry_log, 1, LOG_ERR, "Retrying msg snd");
        const long long waited = in_range(key) ? g_waited_ms[key] : 0;
        const long long start = kvx_mono_ms();
        const long left = static_cast<long>(KVX_REPLY_WAIT_MS - waited);
        const int sent = reply ? kvx_send_reply(key, msg, nullptr, left) : kvx_send_request(key, msg, nullptr, left);
        rc = sent == 0 ? 0 : -1;
        const int saved = errno;
        if (in_range(key)) {
            g_waited_ms[key] = rc != 0 ? KVX_REPLY_WAIT_MS
                                       : std::min<long long>(KVX_REPLY_WAIT_MS,
                                                             waited + std::max(1LL, kvx_mono_ms() - start));
        }
        errno = saved;
    }
    if (rc == 0) return 0;
    const int saved = errno;
    kvx_log_limited(g_failed_log, 1, LOG_ERR, "Could not send message");
    errno = saved;
    return -1;
}

// ---------------------------------------------------------------- receive and dispatch

namespace {

// Bytes each record must have (priority word included) before its handler reads it.
constexpr int kMinCommand = 32;                                     // up to the command word
constexpr int kCdPlain = static_cast<int>(CD_REPLY_PLAIN);          // 164
constexpr int kCdCount = static_cast<int>(CD_REPLY_COUNT);          // 168
constexpr int kCdStats = static_cast<int>(offsetof(cd_file_stats_reply, mtime));  // 176
constexpr int kNeHead = static_cast<int>(offsetof(ne_msg, reserved));             // 168
constexpr int kSkmText = static_cast<int>(offsetof(skmd_cmd, zero));              // 552
constexpr int kSkmData = static_cast<int>(offsetof(skmd_cmd, component_code));    // 560

// The lines that tell of dropped messages: anyone may post to key 26, so a flood of junk must
// not flood the log. Each place's line is limited as kvx_log_limited says.
#define DROP_LINE(priority, ...)                                   \
    do {                                                           \
        static kvx_log_limit drop_limit_;                          \
        skmd_log_limited(drop_limit_, (priority), __VA_ARGS__);    \
    } while (0)

// A message that is dropped: logged by the caller, counted here.
int drop() {
    ++g_dropped;
    skmd_stat_inc(SKMD_STAT_MSG_DROPPED);
    return -1;
}

int too_short(int length, int needed) {
    DROP_LINE(LOG_ERR, "Message of %d bytes is shorter than its %d bytes of fields. Dropping it", length, needed);
    return drop();
}

// A reply of a peer must come from its key with skmd's own pid; anything else is dropped.
bool from_peer(const char *what, uint32_t sender, int32_t pid, int expected_key) {
    if (sender == static_cast<uint32_t>(expected_key) && pid == getpid()) return true;
    DROP_LINE(LOG_ERR, "Dropping %s message from key (%u) and pid (%d)", what, sender, pid);
    drop();
    return false;
}

// A received text field as text: at most max bytes, ending at its first NUL.
std::string field_text(const char *field, size_t max) { return std::string(field, strnlen(field, max)); }

// The task types whose requests a reply of this request type (diagfetchd) answers.
bool cd_task_matches(uint32_t rqst_type, uint32_t task_type) {
    switch (rqst_type) {
    case CD_RQST_GET_FILE_DATA:
        return task_type == SKMD_TASK_MANUAL_CORE || task_type == SKMD_TASK_AUTO_CORE ||
               task_type == SKMD_TASK_LOGFILE || task_type == SKMD_TASK_DIRLIST_UPLOAD;
    case CD_RQST_GET_DIR_LISTING: return task_type == SKMD_TASK_DIRLIST;
    case CD_RQST_GET_FILE_STATS: return task_type == SKMD_TASK_FILE_STATS;
    case CD_RQST_VALIDATE_CORE: return task_type == SKMD_TASK_CORE_VALIDATION;
    default: return false;
    }
}

bool ne_task_matches(int32_t command, uint32_t task_type) {
    return (command == NE_CMD_TRIGGER_TELO && task_type == SKMD_TASK_TELO) ||
           (command == NE_CMD_CORE_COMPLETE_STATUS && task_type == SKMD_TASK_CORE_CHECK);
}

void set_error(file_upload *upload, const std::string &text) {
    skmd_snprintf(upload->error_text, sizeof upload->error_text, "%s", text.c_str());
}

void remove_board_file(const char *path) {
    if (path[0] != '\0') unlink(kvx_board_path(path).c_str());
}

bool fully_configured() {
    const skmd_config *c = skmd_get_config();
    const uint32_t need = SKMD_FLAG_TARMO_OK | SKMD_FLAG_CONFIG_OK | SKMD_FLAG_ENGINE_OK;
    return c->policy_enabled != 0 && (c->flags & need) == need;
}

void log_status_text() {
    char text[512];
    skmd_status_text(text);
    skmd_log_msg(LOG_ERR, "%s", text);
}

}  // namespace

unsigned long skmd_msg_dropped() { return g_dropped; }

namespace {

// Junk a pass drops at most before it leaves the rest to the next pass: as many messages as the
// queue can hold (its byte limit also limits its messages, empty ones included) and one more, so a
// flood is gone in one pass while a sender that keeps pace cannot hold the loop.
unsigned long drops_per_pass() { return kvx_drop_bound(g_qid); }

// Takes the next message off queue 26 without waiting: its length (priority word included), or 0
// when nothing is waiting. Longer messages and messages of another priority are taken off on the
// way, counted and dropped.
int receive_one() {
    std::memset(g_recv_buffer, 0, sizeof g_recv_buffer);
    int n = -1;
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto *hdr = reinterpret_cast<kvx_hdr *>(g_recv_buffer);
        hdr->size = static_cast<uint32_t>(SKMD_MSG_CAPACITY);
        const unsigned long before = g_rx_drops.total();
        n = kvx_readmsgq_one_priority(g_qid, g_recv_buffer, 1, 0, 0, IPC_NOWAIT, g_rx_drops);
        for (unsigned long i = before; i < g_rx_drops.total(); ++i) drop();
        if (n >= 0 || errno != EINTR) break;
    }
    if (n < 0) {
        if (errno == EAGAIN || errno == ENOMSG || errno == EINTR) return 0;
        kvx_log_errno(LOG_ERR, "Could not read SKMD messages in %s at %d", kModule, __LINE__);
        exit(1);
    }
    const int length = n + 4;
    skmd_log_msg(LOG_INFO, "Message received with bytes %d", length);
    return length;
}

}  // namespace

int skmd_read_msg() {
    const int length = receive_one();
    return length == 0 ? 0 : skmd_dispatch_msg(g_recv_buffer, length);
}

namespace {

// What one pass of skmd_chk_msg took off the key and handles after its receive loop: the notices
// that only say that something changed (each handled once however often it came) and the health
// checks (all answered from one engine run).
constexpr size_t kChecksPerPass = 16;
struct pass_work {
    bool active = false;
    bool config = false;
    bool tarmo = false;
    bool registry = false;
    skmd_cmd config_msg{};
    size_t checks = 0;
    std::array<skmd_cmd, kChecksPerPass> check{};
};
pass_work g_pass;

// Messages handled at most in one pass: as many of the shortest valid command (32 bytes, 28 of
// them on the queue) as the key can hold, and one more. A full key of valid commands is taken in
// one pass; a sender that keeps pace holds the loop no longer than that.
unsigned long handled_per_pass() {
    const int qbytes = kvx_getq_qbytes(g_qid);
    const unsigned long bytes = qbytes > 0 ? static_cast<unsigned long>(qbytes) : KVX_DEFAULT_QBYTES;
    return bytes / static_cast<unsigned long>(kMinCommand - 4) + 1;
}

// A notice within a pass: the first of its kind is kept for the pass's end, a repeat is dropped
// and counted (anyone may send notices, and each used to re-read the appliance's facts and post
// every data item).
int note_notice(bool &seen, uint32_t command, uint32_t sender, int32_t pid) {
    if (!seen) {
        seen = true;
        return 0;
    }
    DROP_LINE(LOG_INFO, "Dropping a repeated notice (command %d) from key (%u) and pid (%d): handled once in this pass",
              static_cast<int>(command), sender, pid);
    return drop();
}

// The reply to a health check, built in the request's place: seq, command, pid and sender key
// stay.
void health_reply(skmd_cmd *m, int32_t status, const char *text) {
    m->kind = SKM_KIND_RESPONSE;
    m->data_len = 4;
    m->hdr.size = static_cast<uint32_t>(SKM_CMD_LEN_REPLY - 4);
    m->data = skmd_get_config()->config_id;
    m->zero = 0;
    m->component_code = 0;
    m->status = status;
    std::memset(m->text, 0, sizeof m->text);
    skmd_snprintf(m->text, sizeof m->text, "%s", text);
}

// Answers the checks of the pass: -5 while skmd is not ready, else from one engine run shared by
// all of them (a second run in the same pass would find nothing left to do and leave its check
// unanswered). No answer at all while the run had no outcome; vitald times those checks out.
int answer_health_checks() {
    const size_t n = g_pass.checks;
    g_pass.checks = 0;
    if (n == 0) return 0;
    int32_t status = SKM_STATUS_GOOD;
    char text[SKM_CMD_TEXT_SIZE] = "";
    if (skmd_get_status() != SKMD_STATUS_GOOD) {
        status = SKM_STATUS_NOT_READY;
        skmd_status_text(text);
        static kvx_log_limit not_ready;
        skmd_log_limited(not_ready, LOG_ERR, "%s", text);
    } else {
        ae_error *e = skmd_get_ae_error();
        e->status = SKMD_AE_NONE;
        skmd_ae_health_check();
        if (e->status == SKMD_AE_ERROR) {
            status = SKM_STATUS_DRM_ERROR;
            skmd_snprintf(text, sizeof text, "%s", field_text(e->text, sizeof e->text).c_str());
            skmd_log_msg(LOG_ERR, "Hlt chk failed (%s)", text);
        } else if (e->status == SKMD_AE_SUCCESS) {
            skmd_log_msg(LOG_INFO, "Health chk is successful");
        } else {
            skmd_log_msg(LOG_DEBUG, "Hlt Chk msg response is not ready. Not sending");
            return 0;
        }
    }
    int rc = 0;
    for (size_t i = 0; i < n; ++i) {
        skmd_cmd *m = &g_pass.check[i];
        if (status == SKM_STATUS_DRM_ERROR) skmd_stat_inc(SKMD_STAT_HEALTH_ERROR);
        if (status == SKM_STATUS_GOOD) skmd_stat_inc(SKMD_STAT_HEALTH_OK);
        health_reply(m, status, text);
        rc = skmd_snd_msg(static_cast<int>(m->hdr.sender_key.get()), m, IPC_NOWAIT, true);
    }
    return rc;
}

// The end of a pass's receive loop: each notice once (a configuration first, so the facts and
// the checks see it), then the health checks.
void finish_pass() {
    g_pass.active = false;
    if (g_pass.config) {
        g_pass.config = false;
        skmd_proc_cfg_change(&g_pass.config_msg, SKM_CMD_LEN_REQUEST);
    }
    if (g_pass.tarmo) {
        g_pass.tarmo = false;
        skmd_proc_tarmo_info_change(nullptr, 0);
    }
    if (g_pass.registry) {
        g_pass.registry = false;
        skmd_proc_runtime_registry_change(nullptr, 0);
    }
    answer_health_checks();
}

}  // namespace

int skmd_chk_msg() {
    // A pass takes what waits on the key within two bounds: a queue's worth of dropped messages
    // (junk never uses up the turn of the messages behind it) and handled_per_pass() handled ones.
    // Notices and health checks are kept for the end of the loop; when the pass holds as many
    // checks as it keeps, the rest waits for the next pass.
    unsigned long dropped = 0;
    unsigned long handled = 0;
    const unsigned long drop_cap = drops_per_pass();
    const unsigned long handle_cap = handled_per_pass();
    g_pass.active = true;
    while (dropped < drop_cap && handled < handle_cap && g_pass.checks < kChecksPerPass) {
        const unsigned long before = g_dropped;
        const int length = receive_one();
        if (length == 0) break;
        const int rc = skmd_dispatch_msg(g_recv_buffer, length);
        if (g_dropped == before) {
            ++handled;
            if (rc == -1) {
                static kvx_log_limit errors;
                skmd_log_limited(errors, LOG_ERR, "Got errors while reading msgs");
            }
        } else {
            dropped += g_dropped - before;
        }
    }
    finish_pass();
    return 0;
}

int skmd_dispatch_msg(void *msg, int length) {
    if (length < kMinCommand) return too_short(length, kMinCommand);
    const auto *hdr = static_cast<const kvx_hdr *>(msg);
    const uint32_t type = hdr->type;
    const uint32_t sender = hdr->sender_key;
    const int32_t pid = hdr->pid;
    const uint32_t command = static_cast<const skmd_cmd *>(msg)->command;  // word 28 of every record
    switch (type) {
    case KVX_MSG_TYPE_CD: {
        skmd_log_msg(LOG_INFO, "Start of Collect Diag msg type");
        if (length < kCdPlain) return too_short(length, kCdPlain);
        if (!from_peer("a CD", sender, pid, KVX_QKEY_DIAGFETCHD)) return -1;
        switch (command) {
        case CD_RQST_GET_FILE_DATA:
            return length < kCdCount ? too_short(length, kCdCount) : skmd_proc_cd_data(msg, length);
        case CD_RQST_GET_DIR_LISTING: return skmd_proc_cd_file_list(msg, length);
        case CD_RQST_GET_FILE_STATS:
            return length < kCdStats ? too_short(length, kCdStats) : skmd_proc_cd_md(msg, length);
        case CD_RQST_VALIDATE_CORE: return skmd_proc_cd_core_val(msg, length);
        default:
            DROP_LINE(LOG_ERR, "Invalid CD cmd (%d) recieved", static_cast<int>(command));
            return drop();
        }
    }
    case KVX_MSG_TYPE_NE: {
        skmd_log_msg(LOG_INFO, "Start of Node Exec msg type");
        if (length < kNeHead) return too_short(length, kNeHead);
        // hostexecd sends skmd's own header back.
        if (!from_peer("an NE", sender, pid, KVX_QKEY_SKMD)) return -1;
        switch (command) {
        case NE_CMD_TRIGGER_TELO: return skmd_proc_ne_telo(msg, length);
        case NE_CMD_CORE_COMPLETE_STATUS: return skmd_proc_ne_core_chk(msg, length);
        default:
            DROP_LINE(LOG_ERR, "Received an invalid NE message type- (%d)", static_cast<int>(command));
            return drop();
        }
    }
    case KVX_MSG_TYPE_SKM: {
        skmd_log_msg(LOG_INFO, "Start of SKMD msg type");
        int needed = kMinCommand;
        uint32_t allowed = 0xffffffffu;  // any sender
        switch (command) {
        case SKM_CMD_HEALTH_CHECK: needed = kSkmText; allowed = KVX_QKEY_VITALD; break;
        case SKM_CMD_HEALTH_ALERT: needed = static_cast<int>(sizeof(skmd_cmd)); break;
        case SKM_CMD_UPDATE_CONFIG: allowed = KVX_QKEY_SKMCLI; break;
        case SKM_CMD_TARMO_INFO_CHANGED:
        case SKM_CMD_RUNTIME_REGISTRY_CHANGED: break;
        case SKM_CMD_SET_LOG_LEVEL: needed = kSkmData; break;
        default:
            DROP_LINE(LOG_ERR, "Recieved an invalid SKM message type (%d) from key (%u) and pid (%u)",
                         static_cast<int>(command), sender, static_cast<unsigned>(pid));
            return drop();
        }
        if (length < needed) return too_short(length, needed);
        // Alerts come from vitald or, unsolicited, with no reply key.
        const bool sender_ok = command == SKM_CMD_HEALTH_ALERT
                                   ? (sender == 0 || sender == static_cast<uint32_t>(KVX_QKEY_VITALD))
                                   : (allowed == 0xffffffffu || sender == allowed);
        if (!sender_ok) {
            DROP_LINE(LOG_ERR, "Dropping SKM command (%d) from key (%u) and pid (%u)", static_cast<int>(command),
                         sender, static_cast<unsigned>(pid));
            return drop();
        }
        if (g_pass.active) {
            // Within a pass: notices once at its end.
            auto *m = static_cast<skmd_cmd *>(msg);
            const bool request = m->kind == SKM_KIND_REQUEST;
            switch (command) {
            case SKM_CMD_UPDATE_CONFIG:
                if (!request) break;
                if (!g_pass.config) std::memcpy(&g_pass.config_msg, m, sizeof(skmd_cmd));
                return note_notice(g_pass.config, command, sender, pid);
            case SKM_CMD_TARMO_INFO_CHANGED: return note_notice(g_pass.tarmo, command, sender, pid);
            case SKM_CMD_RUNTIME_REGISTRY_CHANGED: return note_notice(g_pass.registry, command, sender, pid);
            default: break;
            }
        }
        switch (command) {
        case SKM_CMD_HEALTH_CHECK: return skmd_proc_health_chk(msg, length);
        case SKM_CMD_HEALTH_ALERT: return skmd_proc_health_alert(msg, length);
        case SKM_CMD_UPDATE_CONFIG: return skmd_proc_cfg_change(msg, length);
        case SKM_CMD_TARMO_INFO_CHANGED: return skmd_proc_tarmo_info_change(msg, length);
        case SKM_CMD_RUNTIME_REGISTRY_CHANGED: return skmd_proc_runtime_registry_change(msg, length);
        default: return skmd_proc_set_log_level(msg, length);
        }
    }
    default:
        DROP_LINE(LOG_ERR, "Invalid message type (%d) received in %s at %d", static_cast<int>(type), kModule, __LINE__);
        return drop();
    }
}

// ---------------------------------------------------------------- replies of diagfetchd and hostexecd

skmd_task *skmd_cd_msg_task(const void *msg) {
    const auto *m = static_cast<const cd_msg *>(msg);
    const uint32_t kind = m->kind;
    if (kind != CD_MSG_KIND_REPLY) {
        DROP_LINE(LOG_INFO, "Received invalid message type (%d) from CD", static_cast<int>(kind));
        return nullptr;
    }
    const uint32_t id = m->task_id;
    const uint32_t rqst_type = m->rqst_type;
    // A validation may be answered late, after it was asked again under a new id.
    skmd_task *task = rqst_type == CD_RQST_VALIDATE_CORE ? skmd_find_task_any_id(id) : skmd_find_task(id);
    if (task == nullptr || !cd_task_matches(rqst_type, task->type)) {
        DROP_LINE(LOG_ERR, "Could not get task details for CD request id (%d)", static_cast<int>(id));
        return nullptr;
    }
    skmd_log_msg(LOG_DEBUG, "MSG Values rcved are %d, %d and %d. Task ID(%d)", static_cast<int>(task->state),
                 static_cast<int>(m->ret_code), static_cast<int>(kind), static_cast<int>(id));
    if (task->state == SKMD_TASK_COMPLETE) {
        DROP_LINE(LOG_INFO, "The current task is marked as complete. Ignoring message");
        return nullptr;
    }
    return task;
}

skmd_task *skmd_ne_msg_task(const void *msg) {
    const auto *m = static_cast<const ne_msg *>(msg);
    const int32_t seq = m->seq;
    skmd_log_msg(LOG_DEBUG, "Msg values are task_id (%d), status (%d)", seq, static_cast<int>(m->status));
    if (m->msg_type != NE_MSG_RESPONSE) {
        DROP_LINE(LOG_ERR, "Received invalid message type (%d) from NE", static_cast<int>(m->msg_type));
        return nullptr;
    }
    skmd_task *task = skmd_find_task(static_cast<uint32_t>(seq));
    if (task == nullptr || !ne_task_matches(m->command, task->type)) {
        DROP_LINE(LOG_ERR, "Could not get task details for TELO request id (%d)", seq);
        return nullptr;
    }
    if (task->state == SKMD_TASK_COMPLETE) {
        DROP_LINE(LOG_INFO, "The current task (task ID %d) is marked as complete. Ignoring message", seq);
        return nullptr;
    }
    return task;
}

namespace {

// The task a reply of diagfetchd (from_cd) or hostexecd belongs to, and the task's user data.
// A reply without a live task of its kind is dropped and counted (rc -1, task none); when the
// reply needs user data (missing names it) and the task has none, that is logged (rc -1, data none).
struct reply_target {
    skmd_task *task = nullptr;
    void *data = nullptr;
    int rc = 0;
};

reply_target reply_task(const void *msg, bool from_cd, const char *missing) {
    reply_target r;
    r.task = from_cd ? skmd_cd_msg_task(msg) : skmd_ne_msg_task(msg);
    if (r.task == nullptr) {
        r.rc = drop();
        return r;
    }
    r.data = r.task->user_data;
    if (missing != nullptr && r.data == nullptr) {
        skmd_log_msg(LOG_ERR, "%s (task %d)", missing, static_cast<int>(r.task->id));
        r.rc = -1;
    }
    return r;
}

}  // namespace

int skmd_proc_cd_data(void *msg, int) {
    const auto *m = static_cast<const cd_count_reply *>(msg);
    const reply_target r = reply_task(msg, true, "File upload data missing for this message");
    if (r.data == nullptr) return r.rc;
    skmd_task *task = r.task;
    auto *upload = static_cast<file_upload *>(r.data);
    if (m->msg.ret_code != 0) {
        set_error(upload, field_text(m->msg.text, sizeof m->msg.text));
        skmd_log_msg(LOG_ERR, "%s", upload->error_text);
    } else {
        skmd_chunk_slot *slot = nullptr;
        for (auto &s : upload->slots) {
            if (s.task_id == task->id) slot = &s;
        }
        const int32_t count = m->count;
        if (slot == nullptr) {
            skmd_log_msg(LOG_ERR, "Could not get buf location");
            set_error(upload, "Internal Error");
        } else if (count != slot->byte_count) {
            skmd_log_msg(LOG_ERR, "Byte count requested is not what CD gave. SKM (%d) CD (%d)", slot->byte_count, count);
            set_error(upload, "Internal Error");
        } else {
            skmd_log_msg(LOG_DEBUG, "Found matching size betweeb CD and SKM");
            slot->state = 3;
            task->state = SKMD_TASK_REPLIED;
            upload->status = SKMD_UPLOAD_REPLY;
            return 0;
        }
    }
    for (auto &s : upload->slots) {
        if (s.task_id == task->id) skmd_buf_file_remove(static_cast<int>(s.buffer_id));
    }
    task->state = SKMD_TASK_FAILED;
    upload->status = SKMD_UPLOAD_FAILED;
    return -1;
}

int skmd_proc_cd_file_list(void *msg, int) {
    const auto *m = static_cast<const cd_msg *>(msg);
    const reply_target r = reply_task(msg, true, "File list data missing for this message");
    if (r.data == nullptr) return r.rc;
    skmd_task *task = r.task;
    auto *job = static_cast<skmd_listing_job *>(r.data);
    std::string reason;
    bool failed = false;
    if (m->ret_code == 0) {
        skmd_log_msg(LOG_INFO, "Got success message from CD. Requesting a file upload for dir list");
        if (skmd_post_file_up_req(task) != 0) {
            reason = "Could not post file upload request for dir list";
            failed = true;
        }
    } else {
        reason = field_text(m->text, sizeof m->text);
        skmd_log_msg(LOG_ERR, "Got a non-success message from CD for dir listing. (%s)", reason.c_str());
        failed = true;
    }
    skmd_log_msg(LOG_INFO, "Deleting the source file (%s) for dir listing", job->names_file);
    remove_board_file(job->names_file);
    if (failed) {
        skmd_dirlist_end(SKMD_JOB_FAILED, task->cmd_id, task->user_id, reason.c_str());
        skmd_log_msg(LOG_INFO, "Deleting the destn file (%s) since upload request did not go through", job->dest_file);
        remove_board_file(job->dest_file);
    } else {
        skmd_post_SOAP_status(task->cmd_id, task->user_id, SKMD_SOAP_OK, "OK");
    }
    skmd_release_listing(job);
    task->user_data = nullptr;
    task->state = SKMD_TASK_COMPLETE;
    return 0;
}

int skmd_proc_cd_md(void *msg, int) {
    const auto *m = static_cast<const cd_file_stats_reply *>(msg);
    const reply_target r = reply_task(msg, true, "File data not available for this message");
    if (r.data == nullptr) return r.rc;
    skmd_task *task = r.task;
    auto *upload = static_cast<file_upload *>(r.data);
    bool ok = false;
    if (m->msg.ret_code != 0) {
        set_error(upload, field_text(m->msg.text, sizeof m->msg.text));
        skmd_log_msg(LOG_ERR, "Error message is (%s)", upload->error_text);
    } else {
        skmd_log_msg(LOG_INFO, "Got success message from CD");
        upload->status = SKMD_UPLOAD_REPLY;
        const ae_file_upload_spec *spec = upload->specs != nullptr ? upload->specs[upload->file_index] : nullptr;
        const int64_t size = m->size;
        const int64_t position = spec != nullptr ? spec->position : 0;
        upload->stat.file_name = spec != nullptr ? spec->file_name : nullptr;
        upload->stat.type = 1;
        upload->stat.size = size;
        upload->stat.mod_time = 0;
        skmd_log_msg(LOG_INFO, "Setting the file specs for %s", upload->stat.file_name != nullptr ? upload->stat.file_name : "");
        skmd_log_msg(LOG_INFO, "Size is %lld", static_cast<long long>(size));
        char size_text[32];
        snprintf(size_text, sizeof size_text, "%lld", static_cast<long long>(size));
        if (size == 0) {
            set_error(upload, "Error SKMD-204 - file is zero bytes in size.");
            skmd_log_msg(LOG_ERR, "%s", upload->error_text);
        } else if (size <= position) {
            skmd_snprintf(upload->error_text, sizeof upload->error_text,
                          "Internal error SKMD-205 - file offset (%lld) outside file size (%lld)",
                          static_cast<long long>(position), static_cast<long long>(size));
            skmd_log_msg(LOG_ERR, "%s", upload->error_text);
        } else {
            ok = true;
            if (upload->file_type == SKMD_FILE_CORE) {
                upload->stage = upload->automatic != 0 ? SKMD_TASK_AUTO_CORE : SKMD_TASK_MANUAL_CORE;
                float value = static_cast<float>(size) / 1073741824.0f;
                const char *unit = "G";
                if (value < 1.0f) {
                    value = static_cast<float>(size) / 1048576.0f;
                    unit = "M";
                }
                char name[512];
                skmd_snprintf(name, sizeof name, "Uploading (%s). Case ID (%s). File size (%5.3f %s bytes)",
                              upload->path, upload->case_id, static_cast<double>(value), unit);
                skmd_post_event(name, 1, "%s", "");
                skmd_set_job_stat("Last_uploaded_core_size", size_text);
            } else if (upload->file_type == SKMD_FILE_LOG) {
                upload->stage = SKMD_TASK_LOGFILE;
                skmd_set_job_stat("Last_uploaded_diag_file_size", size_text);
            }
            task->state = SKMD_TASK_COMPLETE;
            upload->status = SKMD_UPLOAD_IDLE;
        }
    }
    if (!ok) {
        task->state = SKMD_TASK_FAILED;
        upload->status = SKMD_UPLOAD_FAILED;
    }
    return 0;
}

int skmd_proc_cd_core_val(void *msg, int) {
    const auto *m = static_cast<const cd_msg *>(msg);
    const reply_target r = reply_task(msg, true, "File upload data missing for this message");
    if (r.data == nullptr) return r.rc;
    skmd_task *task = r.task;
    auto *upload = static_cast<file_upload *>(r.data);
    const int32_t code = m->ret_code;
    switch (code) {
    case CD_HTTP_404:
        skmd_log_msg(LOG_ERR, "Core file not present. Chk whether core is being made.");
        if (upload->core_checks == 0) {
            skmd_log_msg(LOG_DEBUG, "Sending request to NE for core chk");
            upload->status = SKMD_UPLOAD_IDLE;
            upload->stage = SKMD_TASK_CORE_CHECK;
            task->state = SKMD_TASK_COMPLETE;
            ++upload->core_checks;
        } else {
            set_error(upload, field_text(m->text, sizeof m->text));
            skmd_log_msg(LOG_ERR, "%s", upload->error_text);
            task->state = SKMD_TASK_FAILED;
            upload->status = SKMD_UPLOAD_FAILED;
        }
        break;
    case CD_CORE_VALID:
        skmd_log_msg(LOG_INFO, "Core validated successfully");
        upload->status = SKMD_UPLOAD_IDLE;
        upload->stage = SKMD_TASK_FILE_STATS;
        task->state = SKMD_TASK_COMPLETE;
        break;
    case CD_VALIDATION_BUSY:
        skmd_log_msg(LOG_INFO, "Core validation in progress");
        break;
    case CD_SUCCESS:
        break;
    default:
        skmd_log_msg(LOG_ERR, "Corrupted core or got error msg from CD Error code (%d)", code);
        upload->status = SKMD_UPLOAD_FAILED;
        task->state = SKMD_TASK_COMPLETE;
        set_error(upload, field_text(m->text, sizeof m->text));
        break;
    }
    return 0;
}

namespace {

// The data of an hostexecd reply as text, within what was received.
std::string ne_data_text(const ne_msg *m, int length) {
    if (length <= NE_HEAD_SIZE) return {};
    int32_t n = m->data_len;
    const int room = length - NE_HEAD_SIZE;
    if (n < 0 || n > room) n = room;
    return field_text(m->data, static_cast<size_t>(n));
}

}  // namespace

int skmd_proc_ne_telo(void *msg, int length) {
    const auto *m = static_cast<const ne_msg *>(msg);
    const reply_target r = reply_task(msg, false, nullptr);
    if (r.task == nullptr) return r.rc;
    skmd_task *task = r.task;
    if (m->status == NE_OK) {
        skmd_telo_end(SKMD_JOB_SUCCESS, task->cmd_id, task->user_id, nullptr, nullptr);
    } else {
        const std::string text = field_text(m->text, sizeof m->text);
        const std::string data = ne_data_text(m, length);
        skmd_telo_end(SKMD_JOB_FAILED, task->cmd_id, task->user_id, text.c_str(), data.c_str());
    }
    task->state = SKMD_TASK_COMPLETE;
    return 0;
}

int skmd_proc_ne_core_chk(void *msg, int length) {
    const auto *m = static_cast<const ne_msg *>(msg);
    const reply_target r = reply_task(msg, false, "File upload data message for this msg was not found");
    if (r.data == nullptr) return r.rc;
    skmd_task *task = r.task;
    auto *upload = static_cast<file_upload *>(r.data);
    const int32_t status = m->status;
    if (status == NE_OK) {
        skmd_log_msg(LOG_INFO, "Core not getting generated");
        upload->stage = SKMD_TASK_CORE_VALIDATION;
        upload->status = SKMD_UPLOAD_IDLE;
        task->state = SKMD_TASK_COMPLETE;
    } else if (status <= NE_ERR_INIT_SPACE && status >= NE_ERR_INIT_NOREQ) {
        skmd_log_msg(LOG_ERR, "Telnet init problems");
        upload->stage = SKMD_TASK_CORE_VALIDATION;
        upload->status = SKMD_UPLOAD_IDLE;
        task->state = SKMD_TASK_COMPLETE;
    } else if (status == NE_ERR_CORE_BUSY) {
        skmd_log_msg(LOG_INFO, "Core is not ready yet");
        // Kept for the failure after the last wait.
        skmd_snprintf(upload->check_text, sizeof upload->check_text, "%s", field_text(m->text, sizeof m->text).c_str());
        upload->status = SKMD_UPLOAD_CORE_WAIT;
        upload->core_wait = 600;
        task->state = SKMD_TASK_COMPLETE;
    } else {
        skmd_log_msg(LOG_ERR, "Got a non-success message from NE");
        if (upload->automatic == 0) {
            const std::string text = field_text(m->text, sizeof m->text);
            const std::string data = ne_data_text(m, length);
            skmd_snprintf(upload->error_text, sizeof upload->error_text, "%s. %s", text.c_str(), data.c_str());
            upload->status = SKMD_UPLOAD_FAILED;
            task->state = SKMD_TASK_FAILED;
            return -1;
        }
        skmd_log_msg(LOG_INFO, "This is an automatic core file upload");
        skmd_snprintf(upload->check_text, sizeof upload->check_text, "%s", field_text(m->text, sizeof m->text).c_str());
        upload->status = SKMD_UPLOAD_CORE_WAIT;
        upload->core_wait = 600;
        task->state = SKMD_TASK_COMPLETE;
    }
    return 0;
}

// ---------------------------------------------------------------- commands to skmd

int skmd_proc_health_chk(void *msg, int length) {
    auto *m = static_cast<skmd_cmd *>(msg);
    if (m->kind != SKM_KIND_REQUEST) {
        DROP_LINE(LOG_ERR, "Received a message of type != Request");
        return drop();
    }
    // Kept for the answer: at the end of the pass that took it, or at once outside a pass.
    if (g_pass.checks >= kChecksPerPass) answer_health_checks();
    skmd_cmd &kept = g_pass.check[g_pass.checks++];
    kept = skmd_cmd{};
    std::memcpy(&kept, m, std::min(sizeof kept, static_cast<size_t>(std::max(length, 0))));
    return g_pass.active ? 0 : answer_health_checks();
}

int skmd_proc_health_alert(void *msg, int) {
    auto *m = static_cast<skmd_cmd *>(msg);
    if (m->kind != SKM_KIND_REQUEST) {
        DROP_LINE(LOG_ERR, "Received a message of type not Request");
        return drop();
    }
    if (!fully_configured()) {
        // Alerts are each handled, many in a pass: the line is limited.
        char text[512];
        skmd_status_text(text);
        static kvx_log_limit not_configured;
        skmd_log_limited(not_configured, LOG_ERR, "%s", text);
        return -1;
    }
    // The text field is the alarm's buffer; the word after it ends a text of 512 characters.
    m->text[sizeof m->text - 1] = '\0';
    return skmd_health_alert(m->status, skmd_cmd_component(*m), m->component_code, m->text);
}

int skmd_fail_policy_tasks() {
    for (skmd_task *t = skmd_task_list(); t != nullptr; t = t->next) {
        if (t->state == SKMD_TASK_COMPLETE) continue;
        if (t->type == SKMD_TASK_TELO) {
            skmd_log_msg(LOG_INFO, "Marking TELO request as failed");
            skmd_telo_end(SKMD_JOB_FAILED, t->cmd_id, t->user_id, "Remote Support Policy is disabled", nullptr);
            t->state = SKMD_TASK_COMPLETE;
        } else if (t->type == SKMD_TASK_DIRLIST) {
            skmd_log_msg(LOG_INFO, "Marking Dir generation request as failed");
            skmd_dirlist_end(SKMD_JOB_FAILED, t->cmd_id, t->user_id, "Remote Support Policy is disabled");
            t->state = SKMD_TASK_COMPLETE;
            skmd_release_listing(static_cast<skmd_listing_job *>(t->user_data));
            t->user_data = nullptr;
        } else {
            skmd_log_msg(LOG_INFO, "Found task %s. Skipping it", skmd_task_type_str(t->type));
        }
    }
    return 0;
}

int32_t skmd_flush_ae() {
    int32_t rc = AE_SUCCESS;
    for (int i = 0; i < 5; ++i) {
        const ae_time_value limit = {1, 0};
        rc = skmd_ae_execute(&limit);
        if (rc != AE_SUCCESS) {
            const char *text = ae_get_error_string(rc);
            skmd_log_msg(LOG_ERR, "Error while executing AeDRMExecute (%s)", text != nullptr ? text : "");
        }
        kvx_sleep_ms(500);
    }
    return rc;
}

int skmd_proc_cfg_change(void *msg, int) {
    const auto *m = static_cast<const skmd_cmd *>(msg);
    if (m->kind != SKM_KIND_REQUEST) {
        DROP_LINE(LOG_ERR, "Received message (%d) of not type Request", static_cast<int>(m->kind));
        return drop();
    }
    skmd_config *c = skmd_get_config();
    const int old_status = skmd_get_status();
    const uint32_t old_policy = c->policy_enabled;
    const int rc = skmd_read_config();
    if (rc == -1) {
        skmd_log_msg(LOG_ERR, "Errors in SKM configuration. Unset good status");
        c->flags = (c->flags & ~SKMD_FLAG_CONFIG_OK) | SKMD_FLAG_CONFIG_BAD;
    } else if (rc == 0) {
        skmd_log_msg(LOG_INFO, "Read new config but no change in BRC values");
        return 0;
    } else {
        c->flags = (c->flags & ~SKMD_FLAG_CONFIG_BAD) | SKMD_FLAG_CONFIG_OK;
    }
    if (old_policy != 0 && c->policy_enabled == 0 && old_status == SKMD_STATUS_GOOD) {
        skmd_post_digital_item("RemoteSupportEnabled", static_cast<int32_t>(c->policy_enabled), AE_DRM_QUALITY_GOOD);
        skmd_post_string_item("SecuritySetting",
                              c->policy_enabled != 0 ? "Remote Support Enabled" : "Remote Support Disabled",
                              AE_DRM_QUALITY_GOOD);
        skmd_fail_policy_tasks();
        skmd_flush_ae();
    }
    if (skmd_reconfigure() == -1) {
        skmd_log_msg(LOG_ERR, "Could not apply DRM Configuration");
        c->flags = (c->flags & ~SKMD_FLAG_ENGINE_OK) | SKMD_FLAG_ENGINE_BAD;
    } else {
        c->flags = (c->flags & ~SKMD_FLAG_ENGINE_BAD) | SKMD_FLAG_ENGINE_OK;
    }
    if (skmd_get_status() == SKMD_STATUS_GOOD) {
        skmd_post_all_data_items();
    } else {
        skmd_log_msg(LOG_ERR, "Not sending data items since SKM status is bad");
    }
    return 0;
}

int skmd_proc_tarmo_info_change(void *, int) {
    skmd_config *c = skmd_get_config();
    if (skmd_read_tarmo_info() == -1) {
        c->flags = (c->flags & ~SKMD_FLAG_TARMO_OK) | SKMD_FLAG_TARMO_BAD;
    } else {
        c->flags = (c->flags & ~SKMD_FLAG_TARMO_BAD) | SKMD_FLAG_TARMO_OK;
    }
    if (skmd_get_status() == SKMD_STATUS_GOOD) {
        skmd_post_all_data_items();
    } else {
        log_status_text();
    }
    return 0;
}

int skmd_proc_runtime_registry_change(void *, int) {
    skmd_read_runtime_registry();
    if (skmd_get_status() == SKMD_STATUS_GOOD) {
        skmd_post_tarmo_status();
    } else {
        skmd_log_msg(LOG_ERR,
                     "Could not Post the init. data items since either policy is disbaled or config status is bad");
    }
    return 0;
}

int skmd_proc_set_log_level(void *msg, int) {
    const auto *m = static_cast<const skmd_cmd *>(msg);
    if (m->kind != SKM_KIND_REQUEST) {
        DROP_LINE(LOG_ERR, "Received invalid message of type (%d)", static_cast<int>(m->kind));
        return drop();
    }
    const uint32_t level = m->data;
    if (level > 7) {
        static kvx_log_limit bad_level;
        skmd_log_limited(bad_level, LOG_ERR, "Could not set the desired log mode (%u) for SKM.", level);
        return -1;
    }
    skmd_set_log_mode(static_cast<int>(level));
    return 0;
}
