// hostexec_probe: sends one node-exec command to hostexecd and prints the reply, which it reads
// on its own queue, key 27.
//
//   hostexec_probe -a <subject> | -c | -v <level> | -h | -u
//
// -a triggers a telo report, -c asks whether a core is being saved, -v sets hostexecd's verbose
// level, -h runs a health check, -u reloads hostexecd's configuration. When several are given the
// last one counts. Exit status 0 when the command was answered with success, 1 otherwise.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "common/kvx_queue.h"
#include "hostexecd/ne_msg.h"

namespace {

constexpr int kDataCopy = 1024;
constexpr int kInvalidCommand = 109545;

void set_data(ne_msg &m, const char *text) {
    const size_t n = std::min<size_t>(std::strlen(text), kDataCopy);
    std::memcpy(m.data, text, n);
    m.data_len = static_cast<int32_t>(n);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::printf("Need some arguments\n");
        return 1;
    }
    const int cmdq = kvx_getqid(KVX_QKEY_HOSTEXECD, 0);
    if (cmdq < 0) {
        std::perror("kvx_getqid for cmdq");
        return 1;
    }
    std::printf("Cmd Qid = %d\n", cmdq);
    const int myq = kvx_getqid(KVX_QKEY_PROBE, 0);
    if (myq < 0) {
        std::perror("kvx_getqid for test");
        return 1;
    }
    if (const int rc = kvx_flushmsgq(KVX_QKEY_PROBE); rc != 0) {
        std::printf("Error: kvx_flushmsgq - %d\n", rc);
    }

    static ne_msg_buf req;
    req = ne_msg_buf{};
    req.msg.hdr.priority = 1;
    req.msg.hdr.type = KVX_MSG_TYPE_NE;
    req.msg.hdr.pid = static_cast<int32_t>(getpid());
    req.msg.hdr.sender_key = KVX_QKEY_PROBE;
    req.msg.seq = 0;
    req.msg.msg_type = NE_MSG_REQUEST;
    opterr = 0;
    for (int c; (c = getopt(argc, argv, "ca:v:hu")) != -1;) {
        switch (c) {
        case 'a':
            req.msg.command = NE_CMD_TRIGGER_TELO;
            set_data(req.msg, optarg);
            break;
        case 'c': req.msg.command = NE_CMD_CORE_COMPLETE_STATUS; break;
        case 'v':
            req.msg.command = NE_CMD_SET_VERBOSE_LEVEL;
            set_data(req.msg, optarg);
            break;
        case 'h': req.msg.command = NE_CMD_DO_HEALTH_CHECK; break;
        case 'u': req.msg.command = NE_CMD_UPDATE_CONFIG; break;
        default:
            std::printf("Invalid Argument\n");
            req.msg.command = kInvalidCommand;
            break;
        }
    }
    std::printf("Cmd = %d, Len = %d, PArams = %s\n", static_cast<int>(req.msg.command),
                static_cast<int>(req.msg.data_len), req.msg.data);
    if (req.msg.command == 0) {
        std::printf("test: Unknown command. Not sending to NE.\n");
        return 0;
    }
    std::fflush(stdout);

    req.msg.hdr.size = static_cast<uint32_t>(ne_reply_size(req.msg.data_len));
    if (kvx_sendmsgq(cmdq, &req, 0) != 0) {
        std::perror("msgsnd");
        return 1;
    }
    static ne_msg_buf rsp;
    for (;;) {
        rsp = ne_msg_buf{};
        rsp.msg.hdr.size = NE_RECV_ROOM;
        if (kvx_readmsgq(myq, &rsp, 0, MSG_NOERROR) >= 0) break;
        if (errno == EINTR) continue;
        std::perror("msgrcv");
        return 1;
    }
    ne_msg &m = rsp.msg;
    const int len = std::clamp(static_cast<int>(m.data_len), 0, NE_DATA_MAX - 1);
    m.data[len] = '\0';
    m.text[NE_TEXT_SIZE - 1] = '\0';
    const int command = m.command;
    const int status = m.status;
    if (status < 0) {
        std::printf("Cannot Execute command(%d) : %s.\nError %d: %s\n", command,
                    ne_string(NE_STR_COMMAND, command), status, m.text);
        if (m.data_len > 0) std::printf("System Response : %s\n", m.data);
        return 1;
    }
    std::printf("Command %d : %s executed successfully. Status %d : %s\n", command,
                ne_string(NE_STR_COMMAND, command), status, m.text);
    if (m.data_len < 1) {
        std::printf("Response Len is %d\n", static_cast<int>(m.data_len));
    } else {
        std::printf("Response :\n%s\n", m.data);
    }
    return 0;
}
