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
// Sends msg (its size word gives the length) to key; reply: key is the one a request named for its
// answer. While the queue of one of the module's daemons is full (IPC_NOWAIT, kvx_send_may_wait)
// it is tried again in short slices for up to 6 s a pass on the key (kvx_send_request);
// any other key gets one try. 0 or -1. Once skmd has waited 6 s on a key in a pass, or a wait
// ended with the queue still full, further sends to it are tried once without waiting and fail at
// once (counted) while the queue is full, until the next pass.
int skmd_snd_msg(int key, const void *msg, int flags, bool reply = false);
// A new main-loop pass: every key may be waited on once again.
void skmd_snd_new_pass();
// Sends that failed at once because their key's queue was full after a wait earlier in the pass.
unsigned long skmd_snd_refused();

struct skmd_task;
struct file_upload;

// One receive pass: takes what waits on queue 26 without waiting, up to a queue's worth of dropped
// messages and as many handled ones as the queue holds of the shortest valid command. Notices
// that only say that something changed (update-config, appliance facts, runtime registry) are
// handled once at the end of the pass however often they came, the repeats dropped and counted;
// the pass's health checks (up to 16; more wait for the next pass) are answered there from one
// engine run, each with its own reply. Always 0.
int skmd_chk_msg();
// The dispatcher's result, 0 when nothing was waiting.
int skmd_read_msg();
// Handles one received message of length bytes (priority word included): 0 handled, -1 refused
// or failed. A message that is too short for its fields, of an unknown type or command, or from a
// sender that may not send it is dropped and counted.
int skmd_dispatch_msg(void *msg, int length);

int skmd_proc_cd_data(void *msg, int length);
int skmd_proc_cd_file_list(void *msg, int length);
int skmd_proc_cd_md(void *msg, int length);
int skmd_proc_cd_core_val(void *msg, int length);
int skmd_proc_ne_telo(void *msg, int length);
int skmd_proc_ne_core_chk(void *msg, int length);
int skmd_proc_health_chk(void *msg, int length);
int skmd_proc_health_alert(void *msg, int length);
int skmd_proc_cfg_change(void *msg, int length);
int skmd_proc_tarmo_info_change(void *msg, int length);
int skmd_proc_runtime_registry_change(void *msg, int length);
int skmd_proc_set_log_level(void *msg, int length);

// The task a reply belongs to, or none (the reply is then dropped).
skmd_task *skmd_cd_msg_task(const void *msg);
skmd_task *skmd_ne_msg_task(const void *msg);
// Ends the telo and listing jobs that wait when the policy is turned off.
int skmd_fail_policy_tasks();
// Lets the engine deliver what is queued: five short runs.
int32_t skmd_flush_ae();

// Messages dropped by the dispatcher since start (pair 30 of the statistics record).
unsigned long skmd_msg_dropped();
