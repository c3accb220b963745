// Message objects: queue messages of any payload size as one allocation, handled through a
// pointer to the payload. In front of the payload, hidden from the program, lie the bookkeeping
// header (magic and capacity) and the kvx_hdr that travels with the payload:
//
//   allocation + 0   kvx_msg_lib_hdr_t   magic 0xa5a5a5a5, payload capacity n
//   allocation + 8   kvx_hdr             priority, type, pid, sender key, size
//   allocation + 28  payload (n bytes)   <- the handle
//
// The travelling message is the kvx_hdr and the payload; its size field is payload size + 16.
// Every failure of a send or receive gives KVX_MSG_ERR (34). A handle whose magic is wrong is a
// programming error and ends the process.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/kvx_be.h"
#include "common/kvx_queue.h"

inline constexpr uint32_t KVX_MSG_LIB_MAGIC = 0xa5a5a5a5u;
// The layer's one failure code.
inline constexpr int KVX_MSG_ERR = 34;

struct kvx_msg_lib_hdr_t {
    be32 magic;     // KVX_MSG_LIB_MAGIC
    be32 capacity;  // payload bytes the object holds
};
static_assert(sizeof(kvx_msg_lib_hdr_t) == 8);
static_assert(offsetof(kvx_msg_lib_hdr_t, capacity) == 4);

// Bytes in front of the payload: bookkeeping header and kvx_hdr.
inline constexpr size_t KVX_MSG_OVERHEAD = sizeof(kvx_msg_lib_hdr_t) + sizeof(kvx_hdr);
static_assert(KVX_MSG_OVERHEAD == 28);
// The size field counts the header words after the priority as well as the payload.
inline constexpr uint32_t KVX_MSG_SIZE_BIAS = sizeof(kvx_hdr) - 4;
static_assert(KVX_MSG_SIZE_BIAS == 16);

// A message object of payload capacity n; null when n is negative or memory is short. The
// header fields are not set: the program sets each one before sending.
void *kvx_msg_alloc(int n);
// Frees the object (null is ignored).
void kvx_msg_free(void *h);

kvx_hdr *kvx_msg_get_hdr(void *h);

// Payload bytes the object holds (what kvx_msg_alloc was given): the bound of every read from
// the payload, whatever a received size field claims.
int kvx_msg_get_capacity(const void *h);

// Payload size: size field - 16. After a receive this is what the sender put in its size field
// when the message filled the receive length (it may then exceed what arrived), and what
// actually arrived otherwise.
int kvx_msg_get_size(const void *h);
// Size field = n + 16; n must not be negative.
void kvx_msg_set_size(void *h, int n);

uint32_t kvx_msg_get_type(const void *h);
void kvx_msg_set_type(void *h, uint32_t type);
int32_t kvx_msg_get_priority(const void *h);
void kvx_msg_set_priority(void *h, int32_t priority);
int32_t kvx_msg_get_pid(const void *h);
void kvx_msg_set_pid(void *h, int32_t pid);
uint32_t kvx_msg_get_qkey(const void *h);
void kvx_msg_set_qkey(void *h, uint32_t key);

// Sends the object to the queue of key (created when missing). Waits while the queue is full
// unless nowait is set; interrupted sends are repeated without a log line. 0, or KVX_MSG_ERR
// (the final failure logged).
int kvx_msg_snd(void *h, int key, int nowait);
int kvx_msg_snd_by_qid(void *h, int qid, int nowait);
// Receives one message of the wanted priority from key into the object, with the receive length
// taken from the size field (set it with kvx_msg_set_size first); a longer message is cut to
// that length. Interrupted receives are repeated. A message shorter than the 16 header bytes
// after the priority word is no message object's: the receive fails. 0, or KVX_MSG_ERR: silently
// for an empty queue with nowait, logged otherwise.
int kvx_msg_rcv(void *h, int key, long priority, int nowait);
// The same receive for callers that judge a message by what arrived: the bytes received after
// the priority word (the msgrcv count, whatever the size field says), also for a message shorter
// than the header words, which is received silently; -1 when msgrcv itself failed (logged
// unless an empty queue with nowait).
int kvx_msg_rcv_count(void *h, int key, long priority, int nowait);

// One debug line with the header fields and the whole payload capacity in hex.
void kvx_msg_logdump(const void *h);
