// Packet messages: the queue form of a packet to or from the appliance (`link_msg`). A packet
// buffer hides its queue header in front of the payload; programs hold the payload address only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/kvx_queue.h"

inline constexpr int KVX_PKT_MAX_PAYLOAD = 1024;

// The queue message of a packet.
struct link_msg {
    kvx_hdr hdr;                  // priority 1, type KVX_MSG_TYPE_PKT, pid 0, key 0, size len+20
    uint8_t dest;                 // queue key of the service that is to receive the packet
    uint8_t console_tag;          // set by the link reader on packets from the appliance
    uint8_t pad[2];
    unsigned char payload[KVX_PKT_MAX_PAYLOAD];
};
inline constexpr size_t KVX_PKT_HDR_SIZE = offsetof(link_msg, payload);
static_assert(offsetof(link_msg, dest) == 20 && offsetof(link_msg, console_tag) == 21);
static_assert(KVX_PKT_HDR_SIZE == 24 && sizeof(link_msg) == 1048);

// A zero-filled buffer for n payload bytes (0..1024); null when n is out of range or memory short.
void *kvx_malloc_pkt_buf(int n);
// 0, or -1 for null.
int kvx_free_pkt_buf(void *payload);
// Sends len payload bytes toward the appliance (queue key 1) for service dest: len, or -1.
int kvx_sendmsg_type_pkt(void *payload, int len, int dest, int flags);
// Sends to the local queue key (the destination byte is key): len, or -1.
int kvx_sendmsg_type_pkt_local(void *payload, int len, int key, int flags);
// Receives one packet of at most max payload bytes from key: the payload length, or -1 bad
// arguments, -2 no queue, -3 not a packet message, -4 nothing or too little received.
int kvx_readmsg_type_pkt(void *payload, int max, int key, int flags);
// The same receive for a queue that carries only packets: messages of any priority are taken,
// and one that is not a packet message of priority 1 with at most max payload bytes is dropped
// and counted in drops (kvx_readmsgq_one_priority). The payload length, or -1 bad arguments,
// -2 no queue, -4 nothing received (errno ENOMSG without waiting, EINTR when a signal came).
int kvx_readmsg_pkt_only(void *payload, int max, int key, int flags, kvx_rx_drops &drops);
// Console tag of a received packet; 0 for null.
int kvx_pkt_console_tag(const void *payload);

// The whole message around a packet buffer's payload.
inline link_msg *kvx_pkt_msg(void *payload) {
    return reinterpret_cast<link_msg *>(static_cast<unsigned char *>(payload) - KVX_PKT_HDR_SIZE);
}
