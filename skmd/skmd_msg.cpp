// skmd_msg: queue set-up, the send buffer and the send routine.
#include "skmd/skmd_msg.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <syslog.h>

#include "common/kvx_clock.h"
#include "common/kvx_log.h"
#include "common/kvx_queue.h"
#include "skmd/skmd_log.h"

namespace {

alignas(8) unsigned char g_send_buffer[SKMD_MSG_BUFFER];
int g_qid = -1;

}  // namespace

void skmd_msgq_init() {
    if (kvx_flushmsgq(KVX_QKEY_SKMD) != 0) {
        skmd_log_msg(LOG_ERR, "Could not flush SKMD queue");
    } else {
        skmd_log_msg(LOG_DEBUG, "Flushed q");
    }
    g_qid = kvx_getqid(KVX_QKEY_SKMD, 0);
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

int skmd_snd_msg(int key, const void *msg, int flags) {
    const int qid = kvx_getqid(key, 0);
    if (qid < 0) {
        skmd_log_msg(LOG_ERR, "Could not retrieve qid for the msg q (%d)", key);
        return -1;
    }
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (kvx_sendmsgq_nolog(qid, msg, flags) == 0) return 0;
        if (errno != EAGAIN && errno != EINTR) break;
        kvx_log_errno(LOG_ERR, "Retrying msg snd");
        kvx_sleep(1);
    }
    kvx_log_errno(LOG_ERR, "Could not send message");
    return -1;
}
