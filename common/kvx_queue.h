// SysV message queues keyed by small integers (1..31), each key naming one service. Every queue
// message begins with kvx_hdr. This module is the only one that knows that the kernel wants a
// `long` message type in front of the message text on a 64-bit host: callers hand over and get
// back records in the board's layout (a 32-bit big-endian priority word first).
#pragma once

#include <cstddef>
#include <csignal>
#include <cstdint>
#include <sys/msg.h>

#include "common/kvx_be.h"
#include "common/kvx_log.h"

// The 20-byte header of every queue message.
struct kvx_hdr {
    bei32 priority;    // SysV message type; positive; 1 for nearly all traffic
    be32 type;         // KVX message type
    bei32 pid;         // sender's pid, 0 when unused
    be32 sender_key;   // key the sender reads replies on, 0 when no reply is expected
    be32 size;         // bytes after the priority word (total length - 4)
};
static_assert(sizeof(kvx_hdr) == 20);
static_assert(offsetof(kvx_hdr, type) == 4 && offsetof(kvx_hdr, pid) == 8);
static_assert(offsetof(kvx_hdr, sender_key) == 12 && offsetof(kvx_hdr, size) == 16);

// KVX message types.
inline constexpr uint32_t KVX_MSG_TYPE_TELO = 1;
inline constexpr uint32_t KVX_MSG_TYPE_TICK = 1;
inline constexpr uint32_t KVX_MSG_TYPE_PKT = 2;
inline constexpr uint32_t KVX_MSG_TYPE_AGENT = 3;
inline constexpr uint32_t KVX_MSG_TYPE_LM77 = 4;
inline constexpr uint32_t KVX_MSG_TYPE_SEL = 6;
inline constexpr uint32_t KVX_MSG_TYPE_CD = 8;
inline constexpr uint32_t KVX_MSG_TYPE_SKM = 9;
inline constexpr uint32_t KVX_MSG_TYPE_HD = 10;
inline constexpr uint32_t KVX_MSG_TYPE_NE = 11;

// Queue keys.
enum kvx_qkey : int {
    KVX_QKEY_LINKD = 1,
    KVX_QKEY_CONSMUXD = 2,
    KVX_QKEY_HOSTMOND = 3,
    KVX_QKEY_MCUD = 4,
    KVX_QKEY_CMDSHD = 5,
    KVX_QKEY_PULSED = 6,
    KVX_QKEY_EVLOGD = 7,
    KVX_QKEY_IMGSTORED = 8,
    KVX_QKEY_EVRELAYD = 9,
    KVX_QKEY_DORQD = 10,
    KVX_QKEY_MAILERD = 11,
    KVX_QKEY_TRAPSVCD = 12,
    KVX_QKEY_DBGPROXYD = 13,
    KVX_QKEY_DBGSVCD = 14,
    KVX_QKEY_CURSD = 15,
    KVX_QKEY_DIAGRUND = 16,
    KVX_QKEY_XFER1 = 17,
    KVX_QKEY_XFER2 = 18,
    KVX_QKEY_XFERSEND = 19,
    KVX_QKEY_CFGKEEPD = 20,
    KVX_QKEY_FWFETCHD = 21,
    KVX_QKEY_LOOPBACKD = 22,
    KVX_QKEY_TRAPFWDD = 23,
    KVX_QKEY_DIAGFETCHD = 24,
    KVX_QKEY_HOSTEXECD = 25,
    KVX_QKEY_SKMD = 26,
    KVX_QKEY_PROBE = 27,
    KVX_QKEY_VITALD = 28,
    KVX_QKEY_SKMCLI = 29,
    KVX_QKEY_MCUCLI = 30,
    KVX_QKEY_SENSCLI = 31,
};
inline constexpr int KVX_QKEY_MAX = 31;

// Owner names of keys 0..31 (row 0 is "unknown").
extern const char *const kvx_qowner_table[KVX_QKEY_MAX + 1];

// Anyone may post to every key, but only the daemon that reads a key may read from it: a daemon's
// key is owned by the daemon's user (root) with mode 0622; a tool's own reply key stays 0666, as
// a tool may run as any user and reads its own replies.
inline constexpr int KVX_DAEMON_KEY_MODE = 0622;
inline constexpr int KVX_TOOL_KEY_MODE = 0666;
// Whether a daemon of the module reads key (1, 4, 6, 8, 9, 11, 13, 17, 18, 19, 21, 24, 25, 26, 28).
bool kvx_daemon_key(int key);

// Queue id for key, or -1. Cached per process. With flags 0 an existing queue is looked up
// without asking for any permission (a sender needs only to write) and a missing one is made
// with KVX_DAEMON_KEY_MODE on a daemon's key, KVX_TOOL_KEY_MODE on any other; other flags go to
// msgget as they are. A send or receive through this module that finds the queue of a looked-up
// id removed (EIDRM, or EINVAL for an id that no longer exists) looks the key up once more and
// tries once on the queue found, so a queue made anew by its daemon does not leave the others
// failing for good.
int kvx_getqid(int key, int flags);
// For the daemon that reads key, at its start and before its first receive: the queue at key,
// owned by this process's user with mode KVX_DAEMON_KEY_MODE, whoever made it first. A queue
// that another user created (its creator may still read, change or remove it) is removed and
// made anew, with what waited on it, and looked up again when someone made one in between; a
// queue this process's user made gets its owner and mode set and keeps its messages. The id is
// cached as kvx_getqid's; a removed queue is claimed again on its next lookup. Id, or -1 (logged).
int kvx_claim_key(int key);
// Sends msg (length from its size field + 4). 0, or -1 (logged).
int kvx_sendmsgq(int qid, const void *msg, int flags);
// The same send without the log line, for callers that report a failure themselves (a full peer
// must not flood the log through both). 0, or -1 with errno.
int kvx_sendmsgq_quiet(int qid, const void *msg, int flags);
// The same send for signal handlers: no log line and no allocation, so it is async-signal-safe;
// errno is left as the send left it. Messages of at most 8192 bytes after the priority word
// (longer ones fail with EINVAL). A removed queue is not looked up again here. 0, or -1.
int kvx_sendmsgq_nolog(int qid, const void *msg, int flags);
// Receives into msg, whose size field holds the capacity after the priority word. Returns the
// size received, or -1 (logged unless ENOMSG or EINTR); a failed receive leaves msg untouched.
int kvx_readmsgq(int qid, void *msg, long priority, int flags);
// What a receiver on a queue of one priority threw away. Anyone may post anything on a daemon's
// queue: a message of another priority, a longer one or one too short to be what the queue
// carries is taken off and counted here, so it can neither jam the queue nor stop the receiver.
struct kvx_rx_drops {
    kvx_rx_drops(const char *name = "") : queue(name) {}
    const char *queue;            // name in the log line
    unsigned long foreign = 0;    // another priority or message type
    unsigned long oversized = 0;  // longer than the receiver's buffer
    unsigned long undersized = 0; // shorter than the smallest message the queue carries
    kvx_log_limit log;            // the drop line's limit (common/kvx_log.h)
    unsigned long total() const { return foreign + oversized + undersized; }
};

// Receives the next message of any priority into msg (whose size field holds the capacity after
// the priority word) and keeps it only when it has the wanted priority, a size of min_size to
// capacity bytes and, unless kvx_type is 0, that KVX message type; anything else is dropped,
// counted in drops and logged within the limit of lines a peer can repeat (drops.log), and the
// receive goes on, for at most kvx_drop_bound(qid) drops per call. Returns the size received, or
// -1 as kvx_readmsgq does: ENOMSG when IPC_NOWAIT finds nothing more or the call dropped its bound (the caller's
// pass goes on as after an empty queue); EINTR when a signal cut the wait short or a waiting
// receive dropped its bound (the caller's loop takes its turn, checks its flags and waits again).
int kvx_readmsgq_one_priority(int qid, void *msg, int32_t priority, uint32_t kvx_type,
                              size_t min_size, int flags, kvx_rx_drops &drops);
// The byte limit the kernel gives a new queue (used when a queue's own cannot be read).
inline constexpr unsigned long KVX_DEFAULT_QBYTES = 16384;
// Messages one receive call drops at most: the queue's byte limit + 1 (a queue cannot hold more
// messages than its byte limit, empty ones included).
unsigned long kvx_drop_bound(int qid);

// A message to a peer that will wait for it (a reply, a request) is not lost to one burst on the
// peer's queue: sent without waiting and, while the queue is full, tried again every
// KVX_SEND_SLICE_MS until wait_ms (monotonic) have passed or *stop (when given) is set. Nothing is
// logged: the caller counts and logs what was dropped. 0 sent; -1 with errno (EAGAIN when the
// queue stayed full).
int kvx_sendmsgq_within(int qid, const void *msg, long wait_ms, const volatile sig_atomic_t *stop);
inline constexpr long KVX_SEND_SLICE_MS = 10;
// How long a reply or request is tried: longer than the longest pass of any daemon that waits
// for one (skmd's 5-s pass), so a burst its next pass drops cannot cost the message.
inline constexpr long KVX_REPLY_WAIT_MS = 6000;
// Whether a message to key may wait while the key's queue is full (the bounded retry): only a key
// that one of the module's own daemons reads for as long as it runs, and that this process does
// not read itself. Any other key (a one-shot tool's, or one nobody reads) gets one try: anyone
// may fill it and name it as the key of a reply, and no daemon waits on a stranger's queue.
//   reply true:  the key a requester named for its answer: skmd's 26 and vitald's 28, the two
//                daemons that ask other daemons and wait for the answers on their own key.
//   reply false: a request or notice to a daemon's fixed key: also the microcontroller daemon's 4,
//                diagfetchd's 24 and hostexecd's 25.
bool kvx_send_may_wait(int key, bool reply);
// Marks key as read by this process: a message to it is tried once, as nobody else empties it.
void kvx_send_own_key(int key);
// A reply to key (the key the request named), or a request or notice to a daemon's fixed key
// (kvx_send_request): sent without waiting and, when kvx_send_may_wait allows it and the queue is
// full, tried again with kvx_sendmsgq_within for at most max_wait_ms. On those keys the reader
// takes messages at least once a pass, so a wait ends at its next pass: one burst costs no
// message, and a request costs its sender at most one such short wait. A key that stayed full
// through a whole wait of KVX_REPLY_WAIT_MS (a reader that stopped) gets one try without waiting
// for the next KVX_STUCK_KEY_MS, until a message goes through. 0 sent, -1 no queue, -2 not sent
// (errno EAGAIN when the queue stayed full). Nothing is logged: the caller counts and logs what
// was dropped. Thread-safe.
int kvx_send_reply(int key, const void *msg, const volatile sig_atomic_t *stop,
                   long max_wait_ms = KVX_REPLY_WAIT_MS);
int kvx_send_request(int key, const void *msg, const volatile sig_atomic_t *stop,
                     long max_wait_ms = KVX_REPLY_WAIT_MS);
inline constexpr long long KVX_STUCK_KEY_MS = 60000;
// Blocking send to key: 0, -1 no queue, -2 send failed.
int kvx_sendmsg_to_key(int key, const void *msg);
// Discards every message on key: 0 when the queue is empty, else the failing receive's result.
int kvx_flushmsgq(int key);
void kvx_rmq(int qid);
int kvx_setq_mode(int qid, int mode);
int kvx_setq_qbytes(int qid, int nbytes);
int kvx_getq_qbytes(int qid);
int kvx_getq_cbytes(int qid);
int kvx_getq_qnum(int qid);
int kvx_getq_mode(int qid);
void kvx_statq_by_key(int key);
int kvx_printq_info(int qid);
// Owner name of key; "unknown" for 0, negative keys and keys above 31. Never null.
const char *kvx_qkey_name(int key);
