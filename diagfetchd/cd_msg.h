// The collect-diagnostics messages: requests to diagfetchd on queue key 24 and its replies, the
// result codes, the configuration block carried in health replies and the statistics record of
// /proc/kvx/diagfetchd. Every word is big-endian; offsets count from the priority word.
//
// Requesters (skmd, vitald, skmcli) include this header and link the `cd_msg` library for the
// code and type texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "common/kvx_be.h"
#include "common/kvx_queue.h"
#include "common/kvx_stat.h"

inline constexpr int CD_QKEY = KVX_QKEY_DIAGFETCHD;

// Kind word.
inline constexpr uint32_t CD_MSG_KIND_REQUEST = 0;
inline constexpr uint32_t CD_MSG_KIND_REPLY = 1;

// Request types.
enum cd_rqst_type : uint32_t {
    CD_RQST_GET_FILE_DATA = 1,
    CD_RQST_GET_DIR_LISTING = 2,
    CD_RQST_GET_FILE_STATS = 3,
    CD_RQST_VALIDATE_CORE = 4,
    CD_RQST_CANCEL_CORE_VALIDATION = 5,
    CD_RQST_SYNC = 6,
    CD_RQST_DO_HEALTH_CHK = 7,
    CD_RQST_UPDATE_CONFIG = 8,
    CD_RQST_TRIGGER_TELO = 9,
};

// Result codes; texts in cd_ret_code_str.
enum cd_ret_code : int32_t {
    CD_SUCCESS = 0,
    CD_CURL_INIT_FAILED = 1,
    CD_CANNOT_CONNECT = 2,
    CD_CANNOT_RESOLVE = 3,
    CD_SSL_ERROR = 4,
    CD_NO_RANGE_SUPPORT = 5,
    CD_NOTHING_RETURNED = 6,
    CD_SEND_ERROR = 7,
    CD_RECV_ERROR = 8,
    CD_FILESIZE_EXCEEDED = 9,
    CD_TIMEOUT = 10,
    CD_SYSTEM_ID_MISMATCH = 11,
    CD_HTTP_ERROR = 12,
    CD_HTTP_403 = 13,
    CD_HTTP_503 = 14,
    CD_HTTP_AUTH = 15,
    CD_HTTP_404 = 16,
    CD_HTTP_500 = 17,
    CD_HTTP_VERSION = 18,
    CD_BUF_SPACE = 19,
    CD_BUF_MISSING = 20,
    CD_BUF_OPEN = 21,
    CD_BUF_READ = 22,
    CD_BUF_WRITE = 23,
    CD_BUF_CLOSE = 24,
    CD_DIR_LISTING_CMD = 25,
    CD_WRITE_FAILED = 26,
    CD_FILE_OPEN = 27,
    CD_FILE_READ = 28,
    CD_FILE_WRITE = 29,
    CD_FILE_CLOSE = 30,
    CD_FILE_SEEK = 31,
    CD_FILE_SIZE = 32,
    CD_TEMPFILE = 33,
    CD_VALIDATION_BUSY = 34,
    CD_CORE_CORRUPT = 35,
    CD_CORE_VALID = 36,
    CD_INVALID_PATH = 37,
    CD_NOT_REGULAR = 38,
    CD_INVALID_PARAMS = 39,
    CD_HTTP_416 = 40,
    CD_CONFIG_READ = 41,
    CD_POLICY_DISABLED = 42,
    CD_AUTOINDEX_OFF = 43,
    CD_TELO_TRIGGER = 44,
    CD_PELOXI_NOT_PARSED = 45,
    CD_PELOXI_INVALID_RQST = 46,
    CD_PELOXI_ERROR = 47,
    CD_PELOXI_TOO_BIG = 48,
    CD_SWITCH_IP = 49,
    CD_INVALID_STATE = 50,
    CD_UNSUPPORTED_RQST = 51,
    CD_UNKNOWN_ERROR = 52,
};

extern "C" {
// Text of a result code ("unknown error" outside the table). Never null.
const char *cd_ret_code_str(int code);
// Log name of a request type ("unknown type" outside the table). Never null.
const char *cd_rqst_type_str(int type);
}

// The 164 bytes every request and reply begins with.
struct cd_msg {
    kvx_hdr hdr;        // priority 1, type KVX_MSG_TYPE_CD, pid, sender key, size = length - 4
    be32 kind;          // CD_MSG_KIND_REQUEST or CD_MSG_KIND_REPLY
    be32 task_id;       // echoed in the reply; -1 in unsolicited reports
    be32 rqst_type;     // cd_rqst_type
    bei32 ret_code;     // replies only
    char text[128];     // replies only: the code's text (code 47: the appliance's error)
};
static_assert(std::is_trivially_copyable_v<cd_msg> && sizeof(cd_msg) == 164);
static_assert(offsetof(cd_msg, kind) == 20 && offsetof(cd_msg, task_id) == 24);
static_assert(offsetof(cd_msg, rqst_type) == 28 && offsetof(cd_msg, ret_code) == 32);
static_assert(offsetof(cd_msg, text) == 36);

// A request of the record type T (beginning with a cd_msg) as a requester sends it: priority 1,
// type KVX_MSG_TYPE_CD, the sender's pid and queue key, the size of T, kind request, the task id
// and request type; everything else zero.
template <typename T> T cd_request(uint32_t type, uint32_t task, int sender_key, int32_t pid) {
    T r{};
    cd_msg &m = reinterpret_cast<cd_msg &>(r);
    m.hdr.priority = 1;
    m.hdr.type = KVX_MSG_TYPE_CD;
    m.hdr.pid = pid;
    m.hdr.sender_key = static_cast<uint32_t>(sender_key);
    m.hdr.size = static_cast<uint32_t>(sizeof(T) - 4);
    m.kind = CD_MSG_KIND_REQUEST;
    m.task_id = task;
    m.rqst_type = type;
    return r;
}

// Largest request, and the receive buffer's size.
inline constexpr size_t CD_MSG_MAX = 440;
// Paths and file names in requests.
inline constexpr size_t CD_PATH_MAX = 128;
// Destination files hold at most this much.
inline constexpr uint32_t CD_DESTN_SIZE_MAX = 1048576;

// Type 1: a byte range of an appliance file into a local file.
struct cd_file_data_rqst {
    cd_msg msg;
    char path[CD_PATH_MAX];     // appliance path, "/etc/log/..." or "/etc/crash/..."
    char pad[4];
    bei64 offset;               // first byte, 0 or more
    be32 length;                // bytes wanted
    char destn[CD_PATH_MAX];    // local destination, rewritten per request
    be32 destn_size;            // 1..CD_DESTN_SIZE_MAX
};
static_assert(sizeof(cd_file_data_rqst) == 440 && offsetof(cd_file_data_rqst, path) == 164);
static_assert(offsetof(cd_file_data_rqst, offset) == 296 && offsetof(cd_file_data_rqst, length) == 304);
static_assert(offsetof(cd_file_data_rqst, destn) == 308 && offsetof(cd_file_data_rqst, destn_size) == 436);

// Type 2: the listing of the directories named in a local file.
struct cd_dir_listing_rqst {
    cd_msg msg;
    char names_file[CD_PATH_MAX];  // one directory per line
    be32 max_dirs;                 // 0: all
    char destn[CD_PATH_MAX];       // local destination of the listing
    be32 destn_size;               // 1..CD_DESTN_SIZE_MAX
};
static_assert(sizeof(cd_dir_listing_rqst) == 428 && offsetof(cd_dir_listing_rqst, max_dirs) == 292);
static_assert(offsetof(cd_dir_listing_rqst, destn) == 296 && offsetof(cd_dir_listing_rqst, destn_size) == 424);

// Types 3 and 4: one appliance path.
struct cd_path_rqst {
    cd_msg msg;
    char path[CD_PATH_MAX];
};
static_assert(sizeof(cd_path_rqst) == 292);

// Type 9: the telo report's message, NUL-terminated, up to the end of a 440-byte message.
struct cd_telo_rqst {
    cd_msg msg;
    char message[CD_MSG_MAX - sizeof(cd_msg)];
};
static_assert(sizeof(cd_telo_rqst) == CD_MSG_MAX);

// Bytes a request of each type must have (type 9: at least a 1-byte message).
constexpr size_t cd_rqst_length(uint32_t type) {
    switch (type) {
    case CD_RQST_GET_FILE_DATA: return sizeof(cd_file_data_rqst);
    case CD_RQST_GET_DIR_LISTING: return sizeof(cd_dir_listing_rqst);
    case CD_RQST_GET_FILE_STATS:
    case CD_RQST_VALIDATE_CORE: return sizeof(cd_path_rqst);
    case CD_RQST_TRIGGER_TELO: return sizeof(cd_msg) + 1;
    default: return sizeof(cd_msg);
    }
}

// Replies of types 1 and 2: a byte count or the listing's size (-1 none).
struct cd_count_reply {
    cd_msg msg;
    bei32 count;
};
static_assert(sizeof(cd_count_reply) == 168 && offsetof(cd_count_reply, count) == 164);

// Reply of type 3: size and modification time, both -1 when unknown.
struct cd_file_stats_reply {
    cd_msg msg;
    char pad[4];
    bei64 size;
    bei32 mtime;
    char pad2[4];
};
static_assert(sizeof(cd_file_stats_reply) == 184 && offsetof(cd_file_stats_reply, size) == 168);
static_assert(offsetof(cd_file_stats_reply, mtime) == 176);

// diagfetchd's configuration, sent whole in health replies and error reports with the password
// field all zero.
struct cd_config_params {
    be32 cfg_id;                 // 0 when missing or invalid
    char http_host[128];         // appliance (or node-management) address in use
    char cluster_host[128];      // cluster management address (clustered appliance)
    char port[10];               // port, as text
    char username[128];
    char password[128];          // zero in every message
    char pad[2];
    be32 policy_enabled;         // 1: remote support policy "yes"
    be32 using_cluster_host;     // 1: requests go to cluster_host
};
static_assert(std::is_trivially_copyable_v<cd_config_params> && sizeof(cd_config_params) == 536);
static_assert(offsetof(cd_config_params, http_host) == 4 && offsetof(cd_config_params, cluster_host) == 132);
static_assert(offsetof(cd_config_params, port) == 260 && offsetof(cd_config_params, username) == 270);
static_assert(offsetof(cd_config_params, password) == 398 && offsetof(cd_config_params, pad) == 526);
static_assert(offsetof(cd_config_params, policy_enabled) == 528);
static_assert(offsetof(cd_config_params, using_cluster_host) == 532);

// Reply of type 7, and the unsolicited error report to vitald (pid -1, task id -1, type 7).
struct cd_health_reply {
    cd_msg msg;
    cd_config_params config;
};
static_assert(sizeof(cd_health_reply) == 700 && offsetof(cd_health_reply, config) == 164);

// Reply lengths.
inline constexpr size_t CD_REPLY_PLAIN = sizeof(cd_msg);                 // 164
inline constexpr size_t CD_REPLY_COUNT = sizeof(cd_count_reply);         // 168
inline constexpr size_t CD_REPLY_FILE_STATS = sizeof(cd_file_stats_reply); // 184
inline constexpr size_t CD_REPLY_HEALTH = sizeof(cd_health_reply);       // 700
inline constexpr size_t CD_REPLY_MAX = CD_REPLY_HEALTH;

// A counter with the time of its last event.
struct cd_timed_counter {
    stat_counter count;
    be32 time;
};
static_assert(sizeof(cd_timed_counter) == 12);

// /proc/kvx/diagfetchd.
struct cd_stats {
    stat_counter starts;
    cd_timed_counter file_data;
    cd_timed_counter dir_listing;
    cd_timed_counter file_stats;
    cd_timed_counter validate_core;
    stat_counter cores_valid;
    stat_counter cores_corrupt;
    cd_timed_counter cancel_validation;
    cd_timed_counter sync;
    stat_counter telo;
    stat_counter telo_failed;
    be32 telo_time;
    cd_timed_counter dorq;
    stat_counter dorq_failed;
    cd_timed_counter health_chk;
    stat_counter health_passed;
    stat_counter health_failed;
    cd_timed_counter update_config;
    cd_timed_counter invalid;
    stat_counter transfers_failed;
    char reserved1[24];
    cd_timed_counter file_data_ok;
    cd_timed_counter file_data_failed;
    cd_timed_counter dir_listing_ok;
    cd_timed_counter dir_listing_failed;
    cd_timed_counter validation_started;
    cd_timed_counter validation_refused;
    cd_timed_counter http_206;
    cd_timed_counter http_403;
    cd_timed_counter http_404;
    cd_timed_counter http_416;
    cd_timed_counter http_500;
    cd_timed_counter http_503;
    char reserved2[8];
};
static_assert(std::is_trivially_copyable_v<cd_stats> && sizeof(cd_stats) == 372);
static_assert(offsetof(cd_stats, file_data) == 8 && offsetof(cd_stats, cores_valid) == 56);
static_assert(offsetof(cd_stats, cancel_validation) == 72 && offsetof(cd_stats, telo) == 96);
static_assert(offsetof(cd_stats, telo_time) == 112 && offsetof(cd_stats, dorq) == 116);
static_assert(offsetof(cd_stats, health_chk) == 136 && offsetof(cd_stats, update_config) == 164);
static_assert(offsetof(cd_stats, invalid) == 176 && offsetof(cd_stats, transfers_failed) == 188);
static_assert(offsetof(cd_stats, file_data_ok) == 220 && offsetof(cd_stats, validation_started) == 268);
static_assert(offsetof(cd_stats, http_206) == 292 && offsetof(cd_stats, http_403) == 304);
static_assert(offsetof(cd_stats, http_503) == 352 && offsetof(cd_stats, reserved2) == 364);

inline constexpr const char *CD_STATS_FILE = "/proc/kvx/diagfetchd";
