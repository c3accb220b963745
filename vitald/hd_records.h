// The records vitald lays out: its command and reply on queue key 28, the alert it sends to
// skmd, its statistics record and its state file. The requests it sends to the three daemons are
// message objects (skmcli/kvx_msg.h) filled through the payload offsets below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "common/kvx_be.h"
#include "common/kvx_queue.h"
#include "common/kvx_stat.h"

// Commands on queue key 28.
inline constexpr uint32_t HD_CMD_PING = 1;
inline constexpr uint32_t HD_CMD_HTTP_CHECK = 2;
inline constexpr uint32_t HD_CMD_TELNET_CHECK = 3;
inline constexpr uint32_t HD_CMD_BRC_CHECK = 4;
inline constexpr uint32_t HD_CMD_NOP = 7;
inline constexpr uint32_t HD_CMD_UPDATE_CONFIG = 9;

// Reply statuses of vitald's own.
inline constexpr int32_t HD_STATUS_OK = 0;
inline constexpr int32_t HD_STATUS_UNSUPPORTED = 1;
inline constexpr int32_t HD_STATUS_BUSY = 4;
inline constexpr int32_t HD_STATUS_QUEUE_FULL = 5;

struct hd_cmd_msg {
    kvx_hdr hdr;     // type 10; pid and sender key of the requester
    be32 command;
    be32 cookie;     // echoed in the reply
};
static_assert(sizeof(hd_cmd_msg) == 28 && offsetof(hd_cmd_msg, command) == 20);
static_assert(offsetof(hd_cmd_msg, cookie) == 24);

inline constexpr int HD_REPLY_TEXT = 257;
struct hd_cmd_reply {
    kvx_hdr hdr;     // priority 1, type 10, pid of the requester, sender key 0, size 284
    be32 cookie;
    bei32 status;
    char text[HD_REPLY_TEXT];
    unsigned char pad[3];
};
static_assert(sizeof(hd_cmd_reply) == 288 && std::is_trivially_copyable_v<hd_cmd_reply>);
static_assert(offsetof(hd_cmd_reply, status) == 24 && offsetof(hd_cmd_reply, text) == 28);

// The alert to skmd (its health-alert command).
inline constexpr uint32_t HD_SKM_CMD_HEALTH_CHECK = 1;
inline constexpr uint32_t HD_SKM_CMD_HEALTH_ALERT = 2;
inline constexpr int32_t HD_ALERT_GOOD = 1;
inline constexpr int32_t HD_ALERT_FAILED = 2;
inline constexpr int HD_ALERT_TEXT = 512;
struct hd_alert_msg {
    kvx_hdr hdr;          // priority 1, type 9, vitald's pid, sender key 0, size 560
    be32 seq;             // 0
    be32 kind;            // 1 request
    be32 command;         // 2
    bei32 status;         // 1 component good, 2 component failed
    be32 data_length;     // 0
    char text[HD_ALERT_TEXT];
    be32 zero;            // keeps a 512-character text terminated
    uint8_t component_id; // 1 telnet, 2 HTTP, 3 remote support server
    uint8_t pad[3];
    bei32 component_code; // the component's own result code
};
static_assert(sizeof(hd_alert_msg) == 564 && std::is_trivially_copyable_v<hd_alert_msg>);
static_assert(offsetof(hd_alert_msg, text) == 40 && offsetof(hd_alert_msg, zero) == 552);
static_assert(offsetof(hd_alert_msg, component_id) == 556);
static_assert(offsetof(hd_alert_msg, component_code) == 560);

// Statistics record /proc/kvx/rs_vitald: 45 counters.
inline constexpr int HD_STAT_COUNT = 45;
enum hd_stat_index : int {
    HD_ST_RESTARTS = 0,
    HD_ST_QUEUE_HWM = 1,
    HD_ST_QUEUE_OUTSTANDING = 2,
    HD_ST_QUEUE_RECEIVED = 3,
    HD_ST_QUEUE_QUEUED = 4,
    HD_ST_QUEUE_REJECTED = 5,
    HD_ST_QUEUE_TIMEOUT = 6,
    HD_ST_QUEUE_COMPLETED = 7,
    HD_ST_QUEUE_RESPONSE_FAIL = 8,
    // Arrays of four slots [HTTP, telnet, remote server, unused].
    HD_ST_CURR_STATE = 9,
    HD_ST_STATE_ENTRY_TICK = 13,
    HD_ST_TRANSITIONS = 17,
    HD_ST_POLL_TRIES = 21,
    HD_ST_POLLS = 25,
    HD_ST_ALERT_TRIES = 29,
    HD_ST_ALERTS = 33,
    HD_ST_LAST_POLL_TICK = 37,
    HD_ST_LAST_ALERT_TICK = 41,
};
struct hd_stats {
    stat_counter c[HD_STAT_COUNT];
};
static_assert(sizeof(hd_stats) == 360 && std::is_trivially_copyable_v<hd_stats>);

// State file /tmp/vitald_state_file.
struct hd_poll_file_rec {
    be32 component;
    be32 force_poll;
    be32 restart_warn;
    be32 enabled;
    be32 poll_period;
    be32 fast_poll_period;
    be32 alert_routine;     // no meaning in the file
    be32 poll_routine;      // no meaning in the file
    be32 warn_time;
    be32 poll_timer_start;
    be32 poll_timer_secs;
    be32 warn_timer_start;
    be32 warn_timer_secs;
    be32 state_entry_tick;
    be32 last_update_tick;
    be32 last_poll_tick;
    be32 state;
    unsigned char lock[24]; // no meaning in the file
};
static_assert(sizeof(hd_poll_file_rec) == 92 && offsetof(hd_poll_file_rec, warn_time) == 32);
static_assert(offsetof(hd_poll_file_rec, state) == 64 && offsetof(hd_poll_file_rec, lock) == 68);

struct hd_state_file {
    be32 tick;
    be32 tick_wall;   // wall-clock seconds at which the tick was last advanced
    hd_poll_file_rec rec[3];
};
static_assert(sizeof(hd_state_file) == 284 && offsetof(hd_state_file, rec) == 8);
static_assert(std::is_trivially_copyable_v<hd_state_file>);

// What vitald reads of the three daemons' replies, as offsets from the start of the message
// (the priority word). Only these words are read, each after checking that it arrived.
struct hd_reply_layout {
    uint32_t kvx_type;       // KVX message type of the component's traffic
    size_t reply_word;       // kind (HTTP) or msg type, 1 request 2 response (others kind 2)
    uint32_t reply_value;    // value of that word that marks a reply
    size_t seq;              // task id or seq
    size_t command;          // request type or command
    uint32_t command_value;  // the health check
    size_t status;
    size_t text;
    size_t text_size;
    size_t cfg_id;           // config id the replying daemon loaded
    size_t keep;             // payload bytes kept as the last accepted reply
};
inline constexpr hd_reply_layout hd_reply_layouts[3] = {
    {KVX_MSG_TYPE_CD, 20, 1, 24, 28, 7, 32, 36, 128, 164, 548},
    {KVX_MSG_TYPE_NE, 24, 2, 20, 28, 4, 32, 40, 128, 172, 847},
    {KVX_MSG_TYPE_SKM, 24, 2, 20, 28, 1, 32, 40, 512, 556, 543},
};
