// The client side: one request to the microcontroller daemon on key 4 and its reply on the
// caller's own key. Replies carry the requester's pid as their SysV type, so a client receives
// only its own; replies left behind for processes that no longer exist are removed.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

#include "common/kvx_clock.h"
#include "common/kvx_log.h"
#include "mcucli/agent.h"

namespace {

bool pid_alive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// Looks at what waits on the key besides type-1 traffic: our own reply is taken, replies of
// living clients go back, those of vanished clients are dropped. true when rsp holds ours.
bool sweep(int qid, pid_t pid, agent_rsp &rsp) {
    const int n = kvx_getq_qnum(qid);
    for (int i = 0; i < n; ++i) {
        agent_rsp other{};
        other.hdr.priority = 1;
        other.hdr.size = sizeof(agent_rsp) - 4;
        if (kvx_readmsgq(qid, &other, 1, IPC_NOWAIT | MSG_NOERROR | MSG_EXCEPT) < 0) break;
        const pid_t owner = other.hdr.priority.get();
        if (owner == pid) {
            rsp = other;
            return true;
        }
        if (pid_alive(owner)) {
            (void)kvx_sendmsgq_nolog(qid, &other, IPC_NOWAIT);
        } else {
            kvx_log(LOG_ERR, "Error: mypid %d, msg pid %d. Retry", static_cast<int>(pid), static_cast<int>(owner));
        }
    }
    return false;
}

}  // namespace

int agent_api_req(int priority, int type, int code, int high, int low, int reply_key, pid_t pid) {
    agent_req req{};
    req.hdr.priority = priority;
    req.hdr.type = static_cast<uint32_t>(type);
    req.hdr.pid = static_cast<int32_t>(pid);
    req.hdr.sender_key = static_cast<uint32_t>(reply_key);
    req.hdr.size = sizeof(agent_req) - 4;
    req.code = static_cast<uint8_t>(code);
    req.par_hi = static_cast<uint8_t>(high);
    req.par_lo = static_cast<uint8_t>(low);
    req.checksum = agent_checksum(&req.code, 3);
    const int qid = kvx_getqid(KVX_QKEY_MCUD, 0);
    if (qid < 0 || kvx_sendmsgq(qid, &req, IPC_NOWAIT) != 0) {
        kvx_log(LOG_ERR, "Fail to send msg to mcud");
        return AGENT_ERR_IPC;
    }
    return 0;
}

int agent_api_rcv(int reply_key, pid_t pid, int *status, void *data) {
    const int qid = kvx_getqid(reply_key, 0);
    if (qid < 0) {
        kvx_log(LOG_ERR, "Fail to access agent api queue %d", reply_key);
        return AGENT_ERR_IPC;
    }
    const long long deadline = kvx_mono_ms() + AGENT_API_WAIT_S * 1000LL;
    long long next_sweep = kvx_mono_ms() + 1000;
    agent_rsp rsp{};
    for (;;) {
        rsp = agent_rsp{};
        rsp.hdr.priority = 1;
        rsp.hdr.size = sizeof(agent_rsp) - 4;
        bool got = kvx_readmsgq(qid, &rsp, pid, IPC_NOWAIT | MSG_NOERROR) >= 0;
        if (!got && errno != ENOMSG && errno != EINTR) {
            kvx_log(LOG_ERR, "Agent api: kvx_readmsgq failed");
            return AGENT_ERR_IPC;
        }
        const long long now = kvx_mono_ms();
        if (!got && now >= next_sweep) {
            next_sweep = now + 1000;
            got = sweep(qid, pid, rsp);
        }
        if (got) {
            if (rsp.hdr.pid.get() == pid) break;
            kvx_log(LOG_ERR, "Error: mypid %d, msg pid %d. Retry", static_cast<int>(pid), rsp.hdr.pid.get());
            if (now < deadline) continue;
        }
        if (now >= deadline) {
            kvx_log(LOG_ERR, "Agent api: kvx_readmsgq failed");
            return AGENT_ERR_IPC;
        }
        kvx_sleep_ms(10);
    }
    if (status != nullptr) *status = rsp.status;
    if (data != nullptr) {
        std::memcpy(data, rsp.data, rsp.hdr.type.get() == KVX_MSG_TYPE_LM77 ? 20 : AGENT_RSP_DATA);
    }
    return rsp.result;
}

int agent_api_read(int code, unsigned param, void *data, int reply_key, int *status) {
    const pid_t pid = getpid();
    int rc = agent_api_req(1, KVX_MSG_TYPE_AGENT, code, (param >> 8) & 0xff, param & 0xff, reply_key, pid);
    if (rc == 0) rc = agent_api_rcv(reply_key, pid, status, data);
    if (rc != 0 && rc != AGENT_ERR_CMD && rc != AGENT_ERR_PARAM) {
        kvx_log(LOG_ERR, "agent_api_read: %s", agent_err_str(rc));
        agent_send_err_sel(rc, AGENT_ERR_FLAG_CMD, code, param, 0);
    }
    return rc;
}

int agent_api_write(int code, unsigned param, int reply_key, int *status) {
    const pid_t pid = getpid();
    uint8_t data[AGENT_RSP_DATA];
    int st = 0;
    int rc = agent_api_req(1, KVX_MSG_TYPE_AGENT, code, (param >> 8) & 0xff, param & 0xff, reply_key, pid);
    if (rc == 0) rc = agent_api_rcv(reply_key, pid, &st, data);
    if (status != nullptr) *status = st;
    if (rc != 0) {
        kvx_log(LOG_ERR, "agent_api_write: %s", agent_err_str(rc));
        agent_send_err_sel(rc, AGENT_ERR_FLAG_CMD, code, param, 0);
    } else if (st != 0 && agent_is_power_cmd(code)) {
        kvx_log(LOG_ERR, "agent_api_write: result %02x cmd %02x", st, code);
        agent_send_err_sel(0, AGENT_ERR_FLAG_RESULT, code, param, st);
    }
    return rc;
}

int agent_get_info(agent_info *info, int reply_key) {
    uint8_t data[AGENT_RSP_DATA];
    int status = 0;
    if (agent_api_read(0x16, 1, data, reply_key, &status) != 0) {
        kvx_log(LOG_ERR, "ERROR: agent_get_info: agent_api_read failed");
        return -1;
    }
    std::memcpy(info, data, sizeof(*info));
    return 0;
}
