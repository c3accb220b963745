/*
 * Converts between the payload address callers hold and the queue message that starts 24 bytes
 * before it. Sends fill in the header there and queue the message without copying the payload
 * here. Receives first store the buffer's capacity in the size field, which the queue layer reads,
 * then return the received length less the 20 bytes ahead of the payload.
 */
#include "common/kvx_pkt.h"

#include <cstdlib>

namespace {

int send_packet(void *payload, int len, int key, int dest, int flags) {
    // A length beyond the largest payload cannot belong to any packet buffer.
    if (payload == nullptr || len < 0 || len > KVX_PKT_MAX_PAYLOAD) return -1;
    int qid = kvx_getqid(key, 0);
    if (qid < 0) return -1;
    link_msg *m = kvx_pkt_msg(payload);
    m->dest = static_cast<uint8_t>(dest);
    m->hdr.priority = 1;
    m->hdr.type = KVX_MSG_TYPE_PKT;
    m->hdr.pid = 0;
    m->hdr.sender_key = 0;
    // The size leaves out the 4-byte priority word: 24 - 4 = 20 bytes precede the payload, so 100
    // payload bytes give 120.
    m->hdr.size = static_cast<uint32_t>(len + 20);
    return kvx_sendmsgq(qid, m, flags) == 0 ? len : -1;
}

}  // namespace

void *kvx_malloc_pkt_buf(int n) {
    if (n < 0 || n > KVX_PKT_MAX_PAYLOAD) return nullptr;
    auto *p = static_cast<unsigned char *>(std::calloc(1, static_cast<size_t>(n) + KVX_PKT_HDR_SIZE));
    return p == nullptr ? nullptr : p + KVX_PKT_HDR_SIZE;
}

int kvx_free_pkt_buf(void *payload) {
    if (payload == nullptr) return -1;
    // The allocation starts at the header, so free must get that address, not the payload's.
    std::free(kvx_pkt_msg(payload));
    return 0;
}

int kvx_sendmsg_type_pkt(void *payload, int len, int dest, int flags) {
    return send_packet(payload, len, KVX_QKEY_LINKD, dest, flags);
}

int kvx_sendmsg_type_pkt_local(void *payload, int len, int key, int flags) {
    return send_packet(payload, len, key, key, flags);
}

int kvx_readmsg_type_pkt(void *payload, int max, int key, int flags) {
    if (payload == nullptr || max < 0 || max > KVX_PKT_MAX_PAYLOAD) return -1;
    int qid = kvx_getqid(key, 0);
    if (qid < 0) return -2;
    link_msg *m = kvx_pkt_msg(payload);
    m->hdr.size = static_cast<uint32_t>(max + 20);
    // Asks for priority 1 only; messages of other priorities stay queued.
    int n = kvx_readmsgq(qid, m, 1, flags);
    // The type test comes first: a failed receive into a buffer that never held a packet also
    // reports "not a packet".
    if (m->hdr.type != KVX_MSG_TYPE_PKT) return -3;
    if (n < 20) return -4;
    return n - 20;
}

int kvx_readmsg_pkt_only(void *payload, int max, int key, int flags, kvx_rx_drops &drops) {
    if (payload == nullptr || max < 0 || max > KVX_PKT_MAX_PAYLOAD) return -1;
    const int qid = kvx_getqid(key, 0);
    if (qid < 0) return -2;
    // The drop log line prints this name, so it is set before receiving.
    if (drops.queue == nullptr || *drops.queue == '\0') drops.queue = kvx_qkey_name(key);
    link_msg *m = kvx_pkt_msg(payload);
    m->hdr.size = static_cast<uint32_t>(max + 20);
    // The minimum of 20 keeps n - 20 from going negative on success.
    const int n = kvx_readmsgq_one_priority(qid, m, 1, KVX_MSG_TYPE_PKT, 20, flags, drops);
    return n < 0 ? -4 : n - 20;
}

int kvx_pkt_console_tag(const void *payload) {
    if (payload == nullptr) return 0;
    // The index is -24 + 21 = -3; without the cast the negation would be unsigned.
    return static_cast<const unsigned char *>(payload)[-static_cast<int>(KVX_PKT_HDR_SIZE) + 21];
}
