// Replies that a module daemon waits for and that met its key full through the whole reply wait.
//
// kvx_send_reply tries a reply to skmd's or vitald's key for KVX_REPLY_WAIT_MS while the queue is
// full; a key that anyone keeps full for longer would cost the reply, and the requester would
// wait for it until its own time-out (skmd waits an hour for a core validation). A reply that did
// not get in within the wait is kept here instead (a few at most) and tried again, once without
// waiting, on each later pass of the sender's loop, which meanwhile goes on serving others; a reply
// still without room a minute after it was kept is dropped and counted. The sender logs what
// it is told (kept, dropped) in its own way. Not thread-safe: one keeper per serving loop.
#pragma once

#include <array>
#include <csignal>
#include <cstddef>
#include <vector>

// Replies kept at most; one more is dropped at once.
inline constexpr int KVX_KEPT_REPLIES = 8;
// How long a kept reply is tried again (monotonic ms from the moment it was kept).
inline constexpr long long KVX_KEEP_REPLY_MS = 60000;
// The longest reply kept, priority word included (a queue's default per-message limit).
inline constexpr size_t KVX_KEPT_REPLY_MAX = 4 + 8192;
// How long the sender's loop may wait for its next message while replies are kept: the pace of
// the tries.
inline constexpr long KVX_KEPT_RETRY_MS = 100;

struct kvx_kept_reply {
    int key = 0;
    long long until_ms = 0;           // tried until then (monotonic ms)
    std::vector<unsigned char> bytes; // the whole reply; empty: a free slot
};

struct kvx_reply_keeper {
    std::array<kvx_kept_reply, KVX_KEPT_REPLIES> slots;  // in the order they were kept
    int count = 0;              // slots in use (the first count)
    unsigned long kept = 0;     // replies kept after a wait without room
    unsigned long late = 0;     // kept replies that went through on a later try
    unsigned long dropped = 0;  // kept replies dropped after a minute, and ones no slot was left for
};

// Sends a reply to key as kvx_send_reply does. One that did not get in because the queue stayed
// full, on a key whose reader the module waits for (kvx_send_may_wait: skmd's 26, vitald's 28),
// is kept for kvx_retry_kept_replies unless *stop is set. Results: 0 sent; 1 kept; -1 no queue;
// -2 not sent and not kept (errno EAGAIN: the queue was full, and the key is not waited on, the
// stop flag is set or every slot is in use, the last two counted in dropped; anything else: the
// send failed, or the reply is longer than KVX_KEPT_REPLY_MAX).
int kvx_send_reply_or_keep(kvx_reply_keeper &k, int key, const void *msg, const volatile sig_atomic_t *stop);

// Tries every kept reply once without waiting, oldest first; after a key refused one, the later
// ones to that key wait for the next call. A reply that goes through is counted in late; one kept
// for KVX_KEEP_REPLY_MS that still finds no room, or whose key has no queue to be had or refuses it
// for good (not for want of room), is dropped and counted.
// Returns the replies dropped by this call.
int kvx_retry_kept_replies(kvx_reply_keeper &k);

// Replies kept now.
inline int kvx_kept_replies(const kvx_reply_keeper &k) { return k.count; }
