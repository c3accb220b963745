// Start-up of the control block, the ready check and the request loop.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/kvx_clock.h"
#include "common/kvx_log.h"
#include "common/kvx_path.h"
#include "diagfetchd/cd_http.h"
#include "diagfetchd/cd_rqst.h"
#include "diagfetchd/cd_work.h"
#include "diagfetchd/cd_xml.h"
#include "telod/telo_order.h"

namespace {

constexpr uint32_t kTeloTypeDiag = 14;

// Rewrites the whole record from memory, so counts made since the last write reach the statistics
// file together.
void write_stats() { cd_stats_write(g_cd_stats_fd, &g_cd_stats, sizeof g_cd_stats); }

// Removes the plain files of the directory open at dfd; true when all went.
bool empty_dir(int dfd) {
    // closedir closes the descriptor that fdopendir took over, so the stream gets a duplicate and
    // dfd stays open for unlinkat and for the caller, who closes it.
    int fd = dup(dfd);
    if (fd < 0) return false;
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return false;
    }
    bool ok = true;
    while (dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        // With flags 0 a subdirectory is not removed: it makes the result false while the loop
        // goes on with the remaining names. A symbolic link is removed itself, not its target.
        if (unlinkat(dfd, e->d_name, 0) != 0) ok = false;
    }
    closedir(d);
    return ok;
}

// Addresses the answer from the request itself: task id and type are echoed, sender key and pid
// name the receiver. Fields behind the common 164 bytes must already be in buf, and len must match
// the reply's type.
void reply_code(cd_ctrl_blk *cb, unsigned char *buf, size_t len, const cd_msg &rq, int code) {
    cd_snd_msg(cb, buf, len, rq.task_id, rq.rqst_type, code, static_cast<int>(rq.hdr.sender_key.get()),
               rq.hdr.pid);
}

void update_config(cd_ctrl_blk *cb) {
    // Set before the steps that can fail, so the next request that needs the appliance passes
    // through the full ready check, where a fault left by an early return is answered with its own
    // code.
    cb->verification_due = 1;
    cd_read_config(cb);
    if (cb->config_error) return;
    char userpwd[CD_USERPWD_MAX];
    if (!cd_compose_userpwd(cb, userpwd)) {
        // The composed user and password are wiped on the failure path too, since a truncated copy
        // can still hold part of the password.
        explicit_bzero(userpwd, sizeof userpwd);
        cb->transfer_error = 1;
        kvx_log(LOG_ERR, "data truncated while storing http_userid_passwd in UPDATE_CONFIG case");
        return;
    }
    // Without a handle there is nothing to put the credentials on, which counts as a failure just
    // like a refused option.
    const int rc = cb->curl == nullptr ? 1 : cd_set_common_options(cb, cb->curl, userpwd);
    explicit_bzero(userpwd, sizeof userpwd);
    if (rc != 0) {
        cb->transfer_error = 1;
        kvx_log(LOG_ERR, "error setting curl userid_passwd in UPDATE_CONFIG case");
        return;
    }
    if (cb->transfer_error) init_curl(cb);
    if (!cb->clustered) return;
    get_qvi_cluster_index(cb);
    if (!cb->qvi_in_use) return;
    // The probe runs only after the interface query returned 0. A failure is just logged, because
    // UPDATE_CONFIG has no reply to carry it.
    if (invoke_dorq(cb, DORQ_NET_INTERFACE_GET_ITER, nullptr) != 0 || get_mgmt_ip(cb) != 1)
        CD_LOG_LIMITED(0, LOG_ERR, "dorq error: diagfetchd init failed");
}

void health_check(cd_ctrl_blk *cb, unsigned char *reply, const cd_msg &rq) {
    // Flag and deadline stand before the first transfer and are cleared after the reply. With the
    // 10 s limit, a check begun at 5000 ms on the monotonic clock must end by 15000 ms, however
    // many transfers it makes.
    cb->health_chk_running = 1;
    // The whole request answers within the health time-out: every transfer gets what is left.
    cb->health_deadline_ms = kvx_mono_ms() + CD_HEALTH_TIMEOUT * 1000;
    set_curl_timeout(cb, CD_HEALTH_TIMEOUT);
    // A host verification that fails in the ready check is the health check failing: counted
    // once, as when the health check itself finds it. Policy, configuration and handle faults
    // stop the request before any check of the appliance and count nothing.
    const bool verifies = cb->verification_due && cb->config->policy_enabled && !cb->config_error &&
                          !cb->transfer_error;
    // verifies repeats the conditions that cd_check_ready tests ahead of verify_host, so a failure
    // with verifies true came from verify_host. A new early exit there needs its counterpart in
    // verifies, or it would be counted as a failed health check.
    int rc = cd_check_ready(cb);
    if (rc == 0)
        rc = do_health_chk(cb);
    else if (verifies)
        cd_count(g_cd_stats.health_failed);
    // Later requests get the normal transfer time-out back whatever the result was.
    set_curl_timeout(cb, CD_TRANSFER_TIMEOUT);
    reply_code(cb, reply, CD_REPLY_HEALTH, rq, rc);
    cb->health_chk_running = 0;
    cb->health_deadline_ms = 0;
}

// A request that passed the length check.
void dispatch(cd_ctrl_blk *cb, const unsigned char *in, unsigned char *reply) {
    // rq points into the receive buffer, and the cases read it again for the reply after their
    // handler has run, so a handler must leave that buffer unchanged.
    const auto &rq = *reinterpret_cast<const cd_msg *>(in);
    switch (rq.rqst_type) {
    case CD_RQST_GET_FILE_DATA: {
        auto *r = reinterpret_cast<cd_count_reply *>(reply);
        // A request stopped by the ready check counts as neither ok nor failed, so file_data can
        // exceed the sum of file_data_ok and file_data_failed.
        int rc = cd_check_ready(cb);
        if (rc == 0) {
            rc = process_get_file_data_rqst(cb, *reinterpret_cast<const cd_file_data_rqst *>(in), r);
            cd_count(rc == 0 ? g_cd_stats.file_data_ok : g_cd_stats.file_data_failed);
        }
        reply_code(cb, reply, CD_REPLY_COUNT, rq, rc);
        break;
    }
    case CD_RQST_GET_DIR_LISTING: {
        auto *r = reinterpret_cast<cd_count_reply *>(reply);
        // Set ahead of the ready check, so a request refused there reports "no listing" and not
        // the 0 of the cleared buffer, which would read as an empty one.
        r->count = -1;
        int rc = cd_check_ready(cb);
        if (rc == 0) {
            // The handler fills a host-order local, and the assignment to r->count converts it to
            // big-endian.
            int32_t size = -1;
            rc = process_dir_listing_rqst(cb, *reinterpret_cast<const cd_dir_listing_rqst *>(in), &size);
            r->count = size;
            cd_count(rc == 0 ? g_cd_stats.dir_listing_ok : g_cd_stats.dir_listing_failed);
        }
        reply_code(cb, reply, CD_REPLY_COUNT, rq, rc);
        break;
    }
    case CD_RQST_GET_FILE_STATS: {
        auto *r = reinterpret_cast<cd_file_stats_reply *>(reply);
        int rc = cd_check_ready(cb);
        if (rc == 0) {
            int64_t size = -1;
            int32_t mtime = -1;
            rc = process_file_stats_rqst(cb, *reinterpret_cast<const cd_path_rqst *>(in), &size, &mtime);
            r->size = size;
            r->mtime = mtime;
        }
        reply_code(cb, reply, CD_REPLY_FILE_STATS, rq, rc);
        break;
    }
    case CD_RQST_VALIDATE_CORE: {
        int rc = cd_check_ready(cb);
        if (rc == 0) {
            // The requester's task id, key and pid go along because the result comes long after
            // this request has left the buffer.
            rc = process_validate_core_rqst(cb, *reinterpret_cast<const cd_path_rqst *>(in), rq.task_id,
                                            static_cast<int>(rq.hdr.sender_key.get()), rq.hdr.pid);
            cd_count(rc == 0 ? g_cd_stats.validation_started : g_cd_stats.validation_refused);
        }
        // Only a refusal is answered here. A validation that started is answered by
        // validation_step when it ends.
        if (rc != 0) reply_code(cb, reply, CD_REPLY_PLAIN, rq, rc);
        break;
    }
    case CD_RQST_CANCEL_CORE_VALIDATION:
        // Drops the running validation; neither this request nor the validation's requester gets a
        // reply from here.
        reset_core_validation(cb);
        break;
    case CD_RQST_SYNC:
        // Answered from the configuration alone, without the ready check, so it works while the
        // appliance is unreachable.
        reply_code(cb, reply, CD_REPLY_PLAIN, rq, cb->config->policy_enabled ? 0 : CD_POLICY_DISABLED);
        break;
    case CD_RQST_DO_HEALTH_CHK:
        health_check(cb, reply, rq);
        break;
    case CD_RQST_UPDATE_CONFIG:
        update_config(cb);
        break;
    case CD_RQST_TRIGGER_TELO: {
        int rc = cd_check_ready(cb);
        if (rc == 0) {
            rc = trigger_telo(cb, reinterpret_cast<const cd_telo_rqst *>(in)->message);
            if (rc != 0) cd_count(g_cd_stats.telo_failed);
            // The local telo order goes out even when the appliance's telo failed, and its own
            // failure is only logged: the reply carries the result of trigger_telo.
            if (send_telo_order_nowait(kTeloTypeDiag) != 0)
                CD_LOG_LIMITED(0, LOG_ERR, "Failed to trigger KVX telo");
        }
        reply_code(cb, reply, CD_REPLY_PLAIN, rq, rc);
        break;
    }
    // Not reached from cd_serve_one, which has already answered types that count_request does not
    // know.
    default:
        break;
    }
}

// Counts a request of its type before anything else; false for a type outside the table.
bool count_request(uint32_t type) {
    // This switch decides which types exist: one without a case here is answered with 51 and does
    // not reach dispatch, so a new type needs a case in both.
    switch (type) {
    case CD_RQST_GET_FILE_DATA: cd_count(g_cd_stats.file_data); return true;
    case CD_RQST_GET_DIR_LISTING: cd_count(g_cd_stats.dir_listing); return true;
    case CD_RQST_GET_FILE_STATS: cd_count(g_cd_stats.file_stats); return true;
    case CD_RQST_VALIDATE_CORE: cd_count(g_cd_stats.validate_core); return true;
    case CD_RQST_CANCEL_CORE_VALIDATION: cd_count(g_cd_stats.cancel_validation); return true;
    case CD_RQST_SYNC: cd_count(g_cd_stats.sync); return true;
    case CD_RQST_DO_HEALTH_CHK: cd_count(g_cd_stats.health_chk); return true;
    case CD_RQST_UPDATE_CONFIG: cd_count(g_cd_stats.update_config); return true;
    case CD_RQST_TRIGGER_TELO:
        cd_count(g_cd_stats.telo);
        // telo is a plain counter without a time of its own, so its time field is stamped
        // separately.
        g_cd_stats.telo_time = static_cast<uint32_t>(kvx_time_now());
        return true;
    default: return false;
    }
}

// Gives a refused request the length its requester expects: a malformed type 3 gets 184 bytes with
// code 39. Types 5 and 8, silent when well-formed, get the plain 164 bytes.
size_t reply_length(uint32_t type) {
    switch (type) {
    case CD_RQST_GET_FILE_DATA:
    case CD_RQST_GET_DIR_LISTING: return CD_REPLY_COUNT;
    case CD_RQST_GET_FILE_STATS: return CD_REPLY_FILE_STATS;
    case CD_RQST_DO_HEALTH_CHK: return CD_REPLY_HEALTH;
    default: return CD_REPLY_PLAIN;
    }
}

// Does one piece of the running validation. A failed ready check ends it with that code.
void validation_step(cd_ctrl_blk *cb, unsigned char *reply) {
    int rc = cd_check_ready(cb);
    if (rc == 0) rc = core_validation_step(cb);
    // 0 means that more steps follow, so the final result is nonzero even for a good core (36).
    if (rc == 0) return;
    // The caller clears this shared buffer only after receiving a request, so an earlier reply may
    // still be in it.
    std::memset(reply, 0, CD_REPLY_MAX);
    cd_snd_msg(cb, reply, CD_REPLY_PLAIN, cb->validation_task_id, CD_RQST_VALIDATE_CORE, rc,
               static_cast<int>(cb->validation_reply_key), cb->validation_pid);
    // Comes after the send, because the reset clears the pid that the reply is addressed to.
    reset_core_validation(cb);
}

}  // namespace

// On 0 the directory exists, belongs to this daemon, has mode 0700 and is empty. Owner, type and
// mode are checked on the open descriptor and not on the path, so they hold for the very directory
// that is emptied.
int cd_prepare_tmp_dir() {
    const std::string dir = kvx_board_path(CD_TMP_DIR);
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        kvx_log_errno(LOG_ERR, "error cleaning up diagfetchd tmp files");
        return -1;
    }
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (dfd < 0 || fstat(dfd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        // A link, a file or someone else's directory: nothing in it or behind it is touched.
        kvx_log(LOG_ERR, "%s is not a directory of this daemon; left as it is", dir.c_str());
        if (dfd >= 0) close(dfd);
        return -1;
    }
    // Nobody else may enter it: files of other users or with more links are never used there.
    if ((st.st_mode & 07777) != 0700 && fchmod(dfd, 0700) != 0) {
        kvx_log_errno(LOG_ERR, "%s cannot be closed to other users; left as it is", dir.c_str());
        close(dfd);
        return -1;
    }
    const bool ok = empty_dir(dfd);
    close(dfd);
    if (!ok) {
        kvx_log(LOG_ERR, "error cleaning up diagfetchd tmp files");
        return -1;
    }
    return 0;
}

// Returns to the idle state. With rcv_flags at 0 the receive waits for a request again, unless
// replies are kept. The task id and reply key stay as they were; they matter only while a
// validation runs.
void reset_core_validation(cd_ctrl_blk *cb) {
    cb->core_size = 0;
    cb->validation_offset = 0;
    cb->validation_running = 0;
    cb->range_rqst_count = 0;
    cb->rcv_flags = 0;
    cb->validation_pid = 0;
    g_cd_core_reversed = 0;
}

int cd_init(cd_ctrl_blk *cb) {
    cb->rcv_buf = static_cast<unsigned char *>(std::calloc(1, CD_MSG_MAX + 1));
    if (cb->rcv_buf == nullptr) {
        kvx_log_errno(LOG_ERR, "memory allocation failure for packet buffer");
        std::exit(1);
    }
    cb->config = static_cast<cd_config_params *>(std::calloc(1, sizeof(cd_config_params)));
    if (cb->config == nullptr) {
        kvx_log_errno(LOG_ERR, "memory allocation failure for config parameters");
        std::exit(1);
    }
    kvx_claim_key(CD_QKEY);  // anyone may post requests there, only this daemon reads them
    // Requests left from before this start are dropped.
    if (kvx_flushmsgq(CD_QKEY) != 0) kvx_log(LOG_ERR, "Could not flush collect diagnostics queue");
    // A write to a connection the peer has closed then fails with EPIPE instead of ending the
    // daemon.
    ignore_signal(SIGPIPE);
    // A configuration that cannot be read does not stop the start: config_error makes the ready
    // check answer 41, so requesters get a reason and not silence.
    cd_read_config(cb);
    init_curl(cb);
    reset_core_validation(cb);
    cd_prepare_tmp_dir();
    cb->verification_due = 1;
    g_cd_core_reversed = 0;
    return 0;
}

// The first fault in this order gives the code: with the policy off and the configuration
// unreadable the answer is 42. After one success the tests are skipped until verification_due is
// set again; a failure leaves it set, so the next request tries anew.
int cd_check_ready(cd_ctrl_blk *cb) {
    if (!cb->verification_due) return 0;
    if (!cb->config->policy_enabled) return CD_POLICY_DISABLED;
    if (cb->config_error) return CD_CONFIG_READ;
    if (cb->transfer_error) return CD_CURL_INIT_FAILED;
    if (int rc = verify_host(cb); rc != 0) return rc;
    cb->verification_due = 0;
    return 0;
}

void cd_serve_one(cd_ctrl_blk *cb) {
    static unsigned char reply[CD_REPLY_MAX];
    unsigned char *buf = cb->rcv_buf;
    // While replies are kept, each pass tries them again, and the receive does not wait for the
    // next request: a pass comes at least every KVX_KEPT_RETRY_MS.
    cd_retry_replies(cb);
    const bool keeping = kvx_kept_replies(cb->replies) > 0;
    const int n = cd_rcv_msg(buf, CD_QKEY, static_cast<int>(cb->rcv_flags) | (keeping ? IPC_NOWAIT : 0));
    if (n < 0) {
        // Saved at once, since the calls below may change errno before it is tested or logged.
        const int err = errno;
        // Validation advances only when the queue is empty, so a waiting request is held up by at
        // most one step. It also comes before the pause for kept replies, which would slow it
        // down.
        if (n == -2 && err == ENOMSG && cb->validation_running) {
            validation_step(cb, reply);
            return;
        }
        if (n == -2 && err == ENOMSG && keeping) {
            kvx_sleep_ms(KVX_KEPT_RETRY_MS);
            return;
        }
        // A signal interrupted the wait; the next pass simply receives again.
        if (n == -2 && err == EINTR) return;
        errno = err;
        CD_LOG_LIMITED(1, LOG_ERR, "msgget error for Collect Diagnostics %d", n);
        // A queue that keeps failing (removed, no access) must not make the loop spin.
        if (n != -3) kvx_sleep(1);
        return;
    }
    const auto &rq = *reinterpret_cast<const cd_msg *>(buf);
    // No answer goes out: a reply that landed in this queue would otherwise be answered with
    // another reply.
    if (rq.kind != CD_MSG_KIND_REQUEST) {
        CD_LOG_LIMITED(1, LOG_ERR, "input message is not of type %d ", 0);
        cd_count(g_cd_stats.invalid, false);
        write_stats();
        return;
    }
    const uint32_t type = rq.rqst_type;
    // Clears what the previous reply left, so fields that a handler does not fill go out as zero.
    std::memset(reply, 0, sizeof reply);
    if (!count_request(type)) {
        // A type outside the table: this line is its trace.
        CD_LOG_LIMITED(0, LOG_ERR, "an invalid req_type, %d is received", static_cast<int>(type));
        cd_count(g_cd_stats.invalid);
        reply_code(cb, reply, CD_REPLY_PLAIN, rq, CD_UNSUPPORTED_RQST);
    } else {
        CD_LOG_LIMITED(0, LOG_DEBUG, "task id %d; task rqst type: %d (%s)\n", static_cast<int>(rq.task_id.get()),
                      static_cast<int>(type), cd_rqst_type_str(static_cast<int>(type)));
        // The type's record may be read only after this check; until then just the common header
        // is used.
        if (cd_check_rqst(buf, static_cast<size_t>(n)) != 0) {
            CD_LOG_LIMITED(0, LOG_ERR, "malformed %s request of %d bytes refused",
                          cd_rqst_type_str(static_cast<int>(type)), n);
            if (type == CD_RQST_GET_DIR_LISTING) reinterpret_cast<cd_count_reply *>(reply)->count = -1;
            reply_code(cb, reply, reply_length(type), rq, CD_INVALID_PARAMS);
        } else {
            dispatch(cb, buf, reply);
        }
    }
    // Reached by refused requests as well as served ones; passes that received nothing return
    // earlier.
    write_stats();
}

void cd_main_loop(cd_ctrl_blk *cb) {
    for (;;) cd_serve_one(cb);
}
