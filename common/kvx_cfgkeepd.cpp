// Packets to the configuration daemon on queue key 20.
#include "common/kvx_cfgkeepd.h"

#include <cerrno>
#include <cstring>
#include <sys/ipc.h>
#include <sys/msg.h>

#include "common/kvx_clock.h"
#include "common/kvx_log.h"
#include "common/kvx_pkt.h"
#include "common/kvx_queue.h"

namespace {

constexpr const char *kCopyFn = "safe_copy_using_setkeepd";

// Sequence bytes of this process's copy requests: 0, 1, 2, ...
uint8_t next_copy_seq = 0;

// A packet buffer freed at the end of the scope.
struct pkt_buf {
    // Null when the allocation failed; each user checks it before touching the buffer.
    void *p;
    explicit pkt_buf(int n) : p(kvx_malloc_pkt_buf(n)) {}
    ~pkt_buf() {
        if (p != nullptr) kvx_free_pkt_buf(p);
    }
    // A copy would free the same buffer twice.
    pkt_buf(const pkt_buf &) = delete;
    pkt_buf &operator=(const pkt_buf &) = delete;
    unsigned char *bytes() const { return static_cast<unsigned char *>(p); }
};

enum class copy_wait { answered, no_answer };

// Polls the reply key once a second, five times, for the answer carrying seq. On an answer,
// *result holds its result byte.
copy_wait wait_copy_answer(const pkt_buf &reply, uint8_t seq, int *result) {
    // Each turn sleeps before it reads, so even a prompt answer takes a second, and a discarded
    // message uses up a turn.
    for (int i = 0; i < CFGKEEPD_COPY_WAIT_SECONDS; ++i) {
        kvx_sleep(1);
        // With the type preset to a packet's, an empty queue reads as "nothing received" and only
        // a message of another type reads as "not a packet".
        kvx_pkt_msg(reply.p)->hdr.type = KVX_MSG_TYPE_PKT;
        // Cleared so that the ENOMSG test below sees this call's error and not an older one.
        errno = 0;
        const int n = kvx_readmsg_type_pkt(reply.p, KVX_PKT_MAX_PAYLOAD, CFGKEEPD_REPLY_KEY,
                                           IPC_NOWAIT | MSG_NOERROR);
        // Fewer than 3 bytes do not reach the status byte at offset 2, so such a message cannot be
        // an answer.
        if (n == -3 || (n >= 0 && n < 3)) {
            kvx_log(LOG_DEBUG, "%s: unexpected response to update config discarded.", kCopyFn);
            continue;
        }
        if (n < 0) {
            // An empty queue is the normal case while waiting and is not logged.
            if (errno != ENOMSG) {
                kvx_log_errno(LOG_DEBUG, "%s: kvx_readmsg_type_pkt failed", kCopyFn);
            }
            continue;
        }
        const cfgkeepd_pkt *answer = reinterpret_cast<const cfgkeepd_pkt *>(reply.p);
        // An answer to an earlier request that timed out may still arrive; the sequence byte tells
        // it from this one. It wraps from 255 to 0.
        if (answer->seq != seq) {
            kvx_log(LOG_DEBUG, "%s: discarding unexpected message with seq_num %d. Expected %d.",
                    kCopyFn, answer->seq, seq);
            continue;
        }
        *result = answer->status;
        return copy_wait::answered;
    }
    return copy_wait::no_answer;
}

// Builds the request, empties the reply queue, sends, then waits for the matching answer. Every
// early return frees the packet buffers through pkt_buf.
int copy_through_daemon(const char *source, const char *destination) {
    pkt_buf request(sizeof(cfgkeepd_copy_file_pkt));
    if (request.p == nullptr) {
        kvx_log(LOG_ERR, "%s: Not able to allocate memory", kCopyFn);
        return CFGKEEPD_COPY_NO_MEMORY;
    }
    auto *pkt = static_cast<cfgkeepd_copy_file_pkt *>(request.p);
    // The sequence number is taken before the paths are checked, so a refused name uses one up
    // too.
    cfgkeepd_fill_header(&pkt->hdr, next_copy_seq++, CFGKEEPD_CMD_COPY_FILE,
                         CFGKEEPD_COPY_FILE_DATA_LEN);
    // Paths are refused, never cut, when they do not fit their field with its NUL.
    if (std::strlen(source) >= CFGKEEPD_PATH_SIZE) {
        kvx_log(LOG_ERR, "%s: source filename(%s) too long.\n", kCopyFn, source);
        return CFGKEEPD_COPY_NAME_TOO_LONG;
    }
    if (std::strlen(destination) >= CFGKEEPD_PATH_SIZE) {
        kvx_log(LOG_ERR, "%s: destination filename(%s) too long.\n", kCopyFn, destination);
        return CFGKEEPD_COPY_NAME_TOO_LONG;
    }
    std::memcpy(pkt->source, source, std::strlen(source));
    std::memcpy(pkt->destination, destination, std::strlen(destination));

    // Allocated before the request is sent, so running out of memory is reported while the daemon
    // has not yet been asked to copy anything.
    pkt_buf reply(KVX_PKT_MAX_PAYLOAD);
    if (reply.p == nullptr) {
        kvx_log(LOG_ERR, "%s: Not able to allocate memory", kCopyFn);
        return CFGKEEPD_COPY_NO_MEMORY;
    }

    // Has to come before the send, or it could throw away the answer itself. A failure is only
    // logged, since the sequence check still filters old messages.
    if (kvx_flushmsgq(CFGKEEPD_REPLY_KEY) != 0) {
        kvx_log(LOG_ERR, "%s: Could not flush CLI queue", kCopyFn);
    }
    if (kvx_sendmsg_type_pkt_local(request.p, sizeof(cfgkeepd_copy_file_pkt), KVX_QKEY_CFGKEEPD,
                                   0) < 0) {
        kvx_log(LOG_ERR, "%s: Unable to send update config command.", kCopyFn);
        return CFGKEEPD_COPY_FAILED;
    }

    int result = 0;
    if (wait_copy_answer(reply, pkt->hdr.seq, &result) == copy_wait::no_answer) {
        kvx_log(LOG_ERR, "%s: no update config response from setkeepd.", kCopyFn);
        return CFGKEEPD_COPY_FAILED;
    }
    if (result != 0) {
        kvx_log(LOG_ERR, "%s: setkeepd responded to update config with failure code %d", kCopyFn,
                result);
        return CFGKEEPD_COPY_FAILED;
    }
    return 0;
}

}  // namespace

void cfgkeepd_fill_header(cfgkeepd_pkt *pkt, uint8_t seq, uint8_t cmd, uint16_t data_len) {
    pkt->seq = seq;
    pkt->cmd = cmd;
    pkt->status = 0;
    pkt->request = 1;
    pkt->data_len = data_len;
}

void cfgkeepd_fill_kill_session(cfgkeepd_kill_session_pkt *pkt, pid_t pid) {
    *pkt = cfgkeepd_kill_session_pkt{};
    cfgkeepd_fill_header(&pkt->hdr, 0, CFGKEEPD_CMD_KILL_SESSION, CFGKEEPD_KILL_SESSION_DATA_LEN);
    // A pid above 65535 loses its high bits: 70000 goes out as 70000 - 65536 = 4464, which names
    // another process. Callers have to compare with CFGKEEPD_KILL_SESSION_PID_MAX first.
    pkt->pid = static_cast<uint32_t>(pid) & 0xffffu;
}

// Sends the bare 6-byte header with sequence 0. A result of 0 means only that the packet was sent,
// not that the daemon acted on it.
int cfgkeepd_send_cmd(uint8_t cmd) {
    pkt_buf buf(sizeof(cfgkeepd_pkt));
    if (buf.p == nullptr) return -1;
    cfgkeepd_fill_header(static_cast<cfgkeepd_pkt *>(buf.p), 0, cmd, 0);
    return kvx_sendmsg_type_pkt_local(buf.p, sizeof(cfgkeepd_pkt), KVX_QKEY_CFGKEEPD, 0) < 0 ? -1
                                                                                           : 0;
}

// Null paths become empty strings, because the length checks call strlen on both.
int safe_copy_using_setkeepd(const char *source, const char *destination) {
    const int rc = copy_through_daemon(source != nullptr ? source : "",
                                       destination != nullptr ? destination : "");
    if (rc != 0) {
        kvx_log(LOG_ERR, "%s failed. Error code %d.\n", kCopyFn, rc);
        // Both queues are looked at after any failure, even when the name was too long and nothing
        // was sent.
        kvx_statq_by_key(CFGKEEPD_REPLY_KEY);
        kvx_statq_by_key(KVX_QKEY_CFGKEEPD);
    }
    return rc;
}
