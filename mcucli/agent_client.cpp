// The client side: one request to the microcontroller daemon on key 4 and its reply on the
// caller's own key. Replies carry the requester's pid as their SysV type, so a client receives
// only its own; what cannot be a reply to a living client (left behind by a process that ended, or
// put there by anyone else) is removed.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <syslog.h>
#include <unistd.h>

#include "common/kvx_clock.h"
#include "common/kvx_log.h"
#include "mcucli/agent.h"

namespace {

bool pid_alive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// The kernel's name of the process (its program's name), empty when it has none.
std::string process_name(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(f, name);
    return name;
}

// Whether pid is a process's own id and not the id of one of its threads: the kernel answers for
// a thread's id too (kill, /proc/<id>), but only a process leads its thread group.
bool is_process(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("Tgid:", 0) == 0) return std::strtol(line.c_str() + 5, nullptr, 10) == pid;
    }
    return false;
}

// Whether pid is a living client of the key: a process of the same program as this one (the
// clients of a key are copies of one tool, each a single thread), counted once however many
// threads it has.
bool is_client(pid_t pid) {
    static const std::string self = process_name(getpid());
    return pid_alive(pid) && !self.empty() && is_process(pid) && process_name(pid) == self;
}

// Whether the key keeps room for one more reply once a sweep that put `kept` replies back puts
// back one more. Only what the sweep keeps counts: everything else it looks at is dropped.
bool room_after_put_back(int qid, size_t kept) {
    const long limit = kvx_getq_qbytes(qid);
    return limit > 0 && static_cast<long>(kept + 2) * static_cast<long>(sizeof(agent_rsp) - 4) <= limit;
}

// A reply buffer one byte longer than a reply, so a longer message shows by its length.
struct rsp_buf {
    agent_rsp rsp;
    uint8_t extra;
};

constexpr int kRspBody = static_cast<int>(sizeof(agent_rsp) - 4);

// Receives into b (any type but the ones flags exclude); the received size, or -1.
int receive(int qid, rsp_buf &b, long type, int flags) {
    b = rsp_buf{};
    b.rsp.hdr.priority = 1;
    b.rsp.hdr.size = static_cast<uint32_t>(kRspBody + 1);
    return kvx_readmsgq(qid, &b, type, flags | MSG_NOERROR);
}

// A whole reply of an agent or LM77 request that names pid; anything else on pid's type (a short
// message, a foreign type, another pid) is dropped as a foreign reply is.
bool is_reply_for(const rsp_buf &b, int n, pid_t pid) {
    const uint32_t type = b.rsp.hdr.type.get();
    return n == kRspBody && (type == KVX_MSG_TYPE_AGENT || type == KVX_MSG_TYPE_LM77) &&
           b.rsp.hdr.pid.get() == pid;
}

// Looks at what waits on the key: the one whole reply of each other living client (is_client)
// goes back while the key keeps room for one more reply (this client's answer); anything else is
// dropped: replies of clients that ended, a client's second reply (a client waits for one at a
// time), replies for which no room is left, whatever another program put there. Once a request is out
// (asked) a whole reply for pid is taken into rsp (true); before it, anything on pid's type is a
// leftover of an earlier process with the same pid and is dropped too. On key 5 (the first
// generation's reply key, which is cmdshd's) type-1 traffic is cmdshd's and is left alone; on the
// clients' own key 30 nobody's replies are of type 1.
bool sweep(int qid, int reply_key, pid_t pid, bool asked, agent_rsp &rsp) {
    const bool shared = reply_key == KVX_QKEY_CMDSHD;
    const int n = kvx_getq_qnum(qid);
    std::set<pid_t> kept;
    for (int i = 0; i < n; ++i) {
        rsp_buf other;
        const int got = receive(qid, other, shared ? 1 : 0, IPC_NOWAIT | (shared ? MSG_EXCEPT : 0));
        if (got < 0) break;
        const pid_t owner = other.rsp.hdr.priority.get();
        if (owner == pid) {
            if (asked && is_reply_for(other, got, pid)) {
                rsp = other.rsp;
                return true;
            }
        } else if (is_reply_for(other, got, owner) && static_cast<int>(other.rsp.hdr.size.get()) == kRspBody &&
                   kept.count(owner) == 0 && is_client(owner) && room_after_put_back(qid, kept.size())) {
            kept.insert(owner);
            (void)kvx_sendmsgq_nolog(qid, &other, IPC_NOWAIT);
            continue;
        }
        // Any local user can put strays on the reply key: the line is limited.
        static kvx_log_limit limit;
        KVX_LOG_LIMITED(limit, LOG_ERR, "Error: mypid %d, msg pid %d. Retry", static_cast<int>(pid),
                        owner == pid ? other.rsp.hdr.pid.get() : static_cast<int>(owner));
    }
    return false;
}

}  // namespace

void agent_api_sweep(int reply_key, pid_t pid) {
    const int qid = kvx_getqid(reply_key, 0);
    agent_rsp unused{};
    if (qid >= 0) (void)sweep(qid, reply_key, pid, false, unused);
}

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
    // A burst on the daemon's queue does not cost the request: tried again while it is full.
    if (kvx_send_request(KVX_QKEY_MCUD, &req, nullptr) != 0) {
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
        rsp_buf b;
        const int n = receive(qid, b, pid, IPC_NOWAIT);
        bool got = n >= 0;
        if (!got && errno != ENOMSG && errno != EINTR) {
            kvx_log(LOG_ERR, "Agent api: kvx_readmsgq failed");
            return AGENT_ERR_IPC;
        }
        const long long now = kvx_mono_ms();
        if (got) {
            if (is_reply_for(b, n, pid)) {
                rsp = b.rsp;
                break;
            }
            // Any local user can flood the reply type: the line is limited.
            static kvx_log_limit limit;
            KVX_LOG_LIMITED(limit, LOG_ERR, "Error: mypid %d, msg pid %d. Retry", static_cast<int>(pid),
                            b.rsp.hdr.pid.get());
            if (now < deadline) continue;
        } else if (now >= next_sweep) {
            next_sweep = now + 1000;
            if (sweep(qid, reply_key, pid, true, rsp)) break;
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
    agent_api_sweep(reply_key, pid);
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
    agent_api_sweep(reply_key, pid);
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
