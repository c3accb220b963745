// skmd_msg: skmd's message queue (key 26), the send buffer and the sending routine.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int SKMD_MSG_BUFFER = 4272;
inline constexpr int SKMD_MSG_CAPACITY = SKMD_MSG_BUFFER - 4;

// Empties queue key 26 and opens it; ends the process when the queue cannot be had.
void skmd_msgq_init();
int skmd_msgq_id();
// Lays out one message in the send buffer (zeroed; priority 1, type, sender key, size =
// length - 4, pid 0). None when the key is 0 or the length does not fit.
void *skmd_new_msg(int total_length, uint32_t type, int sender_key);
// Sends msg (its size word gives the length) to key; tries again after a second while the queue
// is full or the call interrupted, four attempts in all. 0 or -1.
int skmd_snd_msg(int key, const void *msg, int flags);
