// Receiving requests, replying, the unsolicited report to vitald, the statistics record, the
// mapping of transfer failures to result codes, temp names.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "beats/safe_io.h"
#include "common/kvx_clock.h"
#include "common/kvx_log.h"
#include "common/kvx_path.h"
#include "diagfetchd/cd_ctrl.h"

// Takes requests off the daemon's message queue, sends the replies and keeps the statistics record
// current. cd_rcv_msg filters what arrives; cd_snd_msg fills the reply head, hands the reply to
// the queue and passes failures on to snd_async_msg_to_hlthd. A reply that finds its queue full
// stays in cb->replies until cd_retry_replies gets it out or drops it. The counters live in
// g_cd_stats and are written whole through g_cd_stats_fd, so cd_stats_open has to run before any
// count can reach the file.
cd_stats g_cd_stats{};
int g_cd_stats_fd = -1;

// The record is zeroed first, so counting starts from zero when the file cannot be opened. The
// file is never created here: if it is missing, g_cd_stats_fd stays negative and cd_stats_write
// does nothing.
void cd_stats_open() {
    const std::string path = kvx_board_path(CD_STATS_FILE);
    g_cd_stats = cd_stats{};
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        kvx_log_errno(LOG_ERR, "error opening stats file\n");
    } else {
        ssize_t n = safe_read(fd, &g_cd_stats, sizeof g_cd_stats);
        if (n != static_cast<ssize_t>(sizeof g_cd_stats)) kvx_log_errno(LOG_ERR, "error reading stats");
        close(fd);
    }
    g_cd_stats_fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
}

void cd_stats_write(int fd, const void *record, size_t len) {
    if (fd < 0) return;
    if (stats_record_rewrite(fd, record, len) != static_cast<ssize_t>(len))
        CD_LOG_LIMITED(0, LOG_ERR, "Error writing Stats information");
}

void cd_count(stat_counter &c) { stat_inc(c); }

// The time is cut to 32 bits; without with_time the time of the earlier event stays.
void cd_count(cd_timed_counter &c, bool with_time) {
    stat_inc(c.count);
    if (with_time) c.time = static_cast<uint32_t>(kvx_time_now());
}

// Returns the full message length, or -1 without a queue, -2 when the read gave nothing (also an
// empty queue under IPC_NOWAIT) and -3 for a message taken off the queue but rejected. buf must
// hold CD_MSG_MAX + 1 bytes.
int cd_rcv_msg(unsigned char *buf, int key, int flags) {
    int qid = kvx_getqid(key, 0);
    if (qid < 0) {
        CD_LOG_LIMITED(0, LOG_ERR, "error retrieving q id 0x%x", key);
        return -1;
    }
    // One byte more than the largest request: a message that fills it is too long. Longer ones
    // are cut (MSG_NOERROR), so nothing oversized ever stays at the head of the queue.
    std::memset(buf, 0, CD_MSG_MAX + 1);
    auto *hdr = reinterpret_cast<kvx_hdr *>(buf);
    hdr->size = CD_MSG_MAX + 1 - 4;
    int n = kvx_readmsgq(qid, buf, 0, flags | MSG_NOERROR);
    if (n < 0) return -2;
    // n leaves out the 4-byte priority, hence the - 4 on both bounds and the + 4 on return. A
    // request of exactly CD_MSG_MAX bytes gives n = CD_MSG_MAX - 4 and passes; one byte more gives
    // CD_MSG_MAX - 3 and is rejected.
    const bool whole = n >= static_cast<int>(sizeof(kvx_hdr) - 4) && n <= static_cast<int>(CD_MSG_MAX - 4);
    if (!whole || hdr->priority != 1 || hdr->type != KVX_MSG_TYPE_CD) {
        cd_count(g_cd_stats.invalid, false);
        cd_stats_write(g_cd_stats_fd, &g_cd_stats, sizeof g_cd_stats);
        // Set after the statistics write, which could itself change errno.
        errno = EBADMSG;
        return -3;
    }
    return n + 4;
}

namespace {

// len is the whole message including the 4-byte priority, which hdr.size leaves out: a 100-byte
// reply gets size 96. cb may be null; it only serves to replace the general text of
// CD_PELOXI_ERROR with the appliance's own message.
void fill_head(cd_msg &m, size_t len, int32_t pid, uint32_t task_id, uint32_t rqst_type, int code,
               const cd_ctrl_blk *cb) {
    m.hdr.priority = 1;
    m.hdr.type = KVX_MSG_TYPE_CD;
    m.hdr.pid = pid;
    m.hdr.sender_key = CD_QKEY;
    m.hdr.size = static_cast<uint32_t>(len - 4);
    m.kind = CD_MSG_KIND_REPLY;
    m.task_id = task_id;
    m.rqst_type = rqst_type;
    m.ret_code = code;
    const char *text = cd_ret_code_str(code);
    if (code == CD_PELOXI_ERROR && cb != nullptr && cb->peloxi_error[0] != '\0') text = cb->peloxi_error;
    std::snprintf(m.text, sizeof m.text, "%s", text);
}

// The configuration block as it may leave the process: without the password.
void put_config(cd_health_reply &r, const cd_ctrl_blk *cb) {
    if (cb != nullptr && cb->config != nullptr) r.config = *cb->config;
    // Cleared after the copy and even without one, so no password is left in the reply whatever
    // the buffer held.
    std::memset(r.config.password, 0, sizeof r.config.password);
}

bool valid_key(int key) { return key >= 1 && key <= KVX_QKEY_MAX; }

}  // namespace

// Writes the head over the start of buf and leaves the body as the caller filled it. reply_len
// must match the reply's type, since it sets the size that is sent.
void cd_snd_msg(cd_ctrl_blk *cb, unsigned char *buf, size_t reply_len, uint32_t task_id,
                uint32_t rqst_type, int code, int reply_key, int32_t pid) {
    if (code != 0)
        CD_LOG_LIMITED(0, LOG_DEBUG, "task id %d; task rqst type: %d (%s); CD return code: %d (%s)\n",
                      static_cast<int>(task_id), static_cast<int>(rqst_type),
                      cd_rqst_type_str(static_cast<int>(rqst_type)), code, cd_ret_code_str(code));
    auto *m = reinterpret_cast<cd_msg *>(buf);
    fill_head(*m, reply_len, pid, task_id, rqst_type, code, cb);
    // Both tests are needed: a health request answered with a shorter reply has no room for the
    // configuration block.
    if (rqst_type == CD_RQST_DO_HEALTH_CHK && reply_len == CD_REPLY_HEALTH)
        put_config(*reinterpret_cast<cd_health_reply *>(buf), cb);
    // The requester waits for this reply: a full queue (anyone may fill it) is tried again for
    // longer than the requester's pass; a reply to skmd or vitald that still found no room is
    // kept and tried again on the later passes of the loop for up to a minute (cd_retry_replies).
    const int sent = valid_key(reply_key) ? kvx_send_reply_or_keep(cb->replies, reply_key, buf, nullptr) : -1;
    if (sent == -1) {
        CD_LOG_LIMITED(0, LOG_ERR, "could not find valid qid for qkey %d", reply_key);
    } else if (sent == 1) {
        CD_LOG_LIMITED(0, LOG_WARNING, "cd_snd_msg method: the queue of key %d stayed full; the reply (task id %d, "
                       "%s) is kept and tried again for up to a minute (%lu kept so far)", reply_key,
                       static_cast<int>(task_id), cd_rqst_type_str(static_cast<int>(rqst_type)), cb->replies.kept);
    } else if (sent != 0) {
        CD_LOG_LIMITED(1, LOG_ERR, "cd_snd_msg method: msgsnd error");
    }
    // A failed health check is left out because its own reply already carries the code.
    if (code != 0 && rqst_type != CD_RQST_DO_HEALTH_CHK) snd_async_msg_to_hlthd(cb, code);
}

void cd_retry_replies(cd_ctrl_blk *cb) {
    if (kvx_kept_replies(cb->replies) == 0) return;
    const int dropped = kvx_retry_kept_replies(cb->replies);
    if (dropped == 0) return;
    CD_LOG_LIMITED(0, LOG_ERR, "cd_snd_msg method: msgsnd error: %d kept replies dropped, a minute without room "
                   "on their queue (%lu dropped in all)", dropped, cb->replies.dropped);
}

// Only the listed codes are reported; any other returns before a message is built. No request
// stands behind this message, so pid -1 and task id UINT32_MAX take the place of a requester's
// values.
void snd_async_msg_to_hlthd(cd_ctrl_blk *cb, int code) {
    switch (code) {
    case 1: case 2: case 3: case 4: case 6: case 7: case 8: case 10: case 11: case 12: case 13:
    case 14: case 15: case 17: case 18: case 27: case 33: case 39: case 40: case 41: case 42: case 52:
        break;
    default:
        return;
    }
    cd_health_reply r{};
    fill_head(r.msg, sizeof r, -1, UINT32_MAX, CD_RQST_DO_HEALTH_CHK, code, cb);
    put_config(r, cb);
    int qid = kvx_getqid(KVX_QKEY_VITALD, 0);
    if (qid < 0) {
        CD_LOG_LIMITED(0, LOG_ERR, "could not find valid qid for vitald");
        return;
    }
    // With IPC_NOWAIT a full queue loses the report instead of holding up the daemon; unlike a
    // reply, it is not kept for another try.
    if (kvx_sendmsgq_nolog(qid, &r, IPC_NOWAIT) < 0) {
        CD_LOG_LIMITED(1, LOG_ERR, "snd_async_msg_to_hlthd: msgsnd error");
        return;
    }
    CD_LOG_LIMITED(0, LOG_DEBUG, "async message sent to vitald for CD error %d (%s)\n", code, cd_ret_code_str(code));
}

// Meant for failed transfers: CURLE_OK would fall to the default and come back as
// CD_UNKNOWN_ERROR. The HTTP status counts only with CURLE_HTTP_RETURNED_ERROR, which curl gives
// because init_curl sets CURLOPT_FAILONERROR.
int map_curl_error(int curl_code, long http_status) {
    switch (curl_code) {
    case CURLE_COULDNT_RESOLVE_HOST: return CD_CANNOT_RESOLVE;
    case CURLE_COULDNT_CONNECT: return CD_CANNOT_CONNECT;
    case CURLE_WRITE_ERROR: return CD_WRITE_FAILED;
    case CURLE_OPERATION_TIMEDOUT: return CD_TIMEOUT;
    case CURLE_SSL_CONNECT_ERROR: return CD_SSL_ERROR;
    case CURLE_GOT_NOTHING: return CD_NOTHING_RETURNED;
    case CURLE_SEND_ERROR: return CD_SEND_ERROR;
    case CURLE_RECV_ERROR: return CD_RECV_ERROR;
    case CURLE_PARTIAL_FILE: return CD_RECV_ERROR;  // the body ended short of its stated length
    case CURLE_FILESIZE_EXCEEDED: return CD_FILESIZE_EXCEEDED;
    case CURLE_HTTP_RETURNED_ERROR: break;
    default: return CD_UNKNOWN_ERROR;
    }
    // Stays null for statuses without a counter. A 404 gives CD_HTTP_404 and is counted and saved
    // at once; a 502 gives CD_HTTP_ERROR and leaves the statistics alone.
    cd_timed_counter *slot = nullptr;
    int code = CD_HTTP_ERROR;
    switch (http_status) {
    case 401: code = CD_HTTP_AUTH; break;
    case 403: code = CD_HTTP_403; slot = &g_cd_stats.http_403; break;
    case 404: code = CD_HTTP_404; slot = &g_cd_stats.http_404; break;
    case 416: code = CD_HTTP_416; slot = &g_cd_stats.http_416; break;
    case 500: code = CD_HTTP_500; slot = &g_cd_stats.http_500; break;
    case 503: code = CD_HTTP_503; slot = &g_cd_stats.http_503; break;
    case 505: code = CD_HTTP_VERSION; break;
    default: break;
    }
    if (slot != nullptr) {
        cd_count(*slot);
        cd_stats_write(g_cd_stats_fd, &g_cd_stats, sizeof g_cd_stats);
    }
    return code;
}

// Returns 1 with the path in name, or 0 with name unchanged. The empty file stays on disk, so the
// name remains taken and the caller has to remove it.
int cd_make_temp_file(std::string &name) {
    // Only inside the daemon's own directory: never through a link or someone else's directory.
    struct stat st {};
    const std::string dir = kvx_board_path(CD_TMP_DIR);
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return 0;
    std::string path = kvx_board_path(std::string(CD_TMP_DIR) + "/XXXXXX");
    int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return 0;
    close(fd);
    name = path;
    return 1;
}

// 0 means an empty file as well as one that cannot be examined.
long long get_local_file_size(const char *path) {
    struct stat st {};
    if (stat(path, &st) != 0) return 0;
    return static_cast<long long>(st.st_size);
}

void ignore_signal(int sig) {
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}
