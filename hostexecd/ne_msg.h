// The node-exec records: the request and reply record `ne_msg` of queue key 25 (and of the
// requesters' reply keys), the configuration block `ne_config` that health replies carry, the
// statistics record `ne_stats` of /proc/kvx/ne, the code tables and their decoder `ne_string`.
// Header-only: every program that talks to hostexecd includes it. Words are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "common/kvx_be.h"
#include "common/kvx_queue.h"
#include "common/kvx_stat.h"

inline constexpr int NE_DATA_MAX = 4096;     // data bytes a record holds
inline constexpr int NE_TEXT_SIZE = 128;     // the reply's status text
inline constexpr int NE_HEAD_SIZE = 172;     // offset of the data, priority word included

// Message types.
inline constexpr int32_t NE_MSG_REQUEST = 1;
inline constexpr int32_t NE_MSG_RESPONSE = 2;

// Commands.
inline constexpr int32_t NE_CMD_TRIGGER_TELO = 1;
inline constexpr int32_t NE_CMD_CORE_COMPLETE_STATUS = 2;
inline constexpr int32_t NE_CMD_SET_VERBOSE_LEVEL = 3;
inline constexpr int32_t NE_CMD_DO_HEALTH_CHECK = 4;
inline constexpr int32_t NE_CMD_UPDATE_CONFIG = 5;

struct ne_msg {
    kvx_hdr hdr;                 // type 11, the requester's pid and reply key
    bei32 seq;                   // the requester's identifier, echoed
    bei32 msg_type;              // 1 request, 2 response
    bei32 command;               // echoed
    bei32 status;                // reply: 0 or a negative code of the error table
    bei32 data_len;              // 0..4095
    char text[NE_TEXT_SIZE];     // reply: the text of the status
    unsigned char reserved[4];
    char data[NE_DATA_MAX];
};
static_assert(sizeof(ne_msg) == 4268 && std::is_trivially_copyable_v<ne_msg>);
static_assert(offsetof(ne_msg, seq) == 20 && offsetof(ne_msg, msg_type) == 24);
static_assert(offsetof(ne_msg, command) == 28 && offsetof(ne_msg, status) == 32);
static_assert(offsetof(ne_msg, data_len) == 36 && offsetof(ne_msg, text) == 40);
static_assert(offsetof(ne_msg, reserved) == 168 && offsetof(ne_msg, data) == NE_HEAD_SIZE);

// Bytes after the priority word that a reply with data_len bytes of data is sent with: the head,
// then the data, then four bytes more (receivers take up to 4268 bytes and accept the surplus).
inline constexpr int ne_reply_size(int data_len) { return NE_HEAD_SIZE + data_len; }
// Receive room after the priority word.
inline constexpr int NE_RECV_ROOM = static_cast<int>(sizeof(ne_msg));

// A record with room for the four bytes a reply is sent with beyond its data.
struct ne_msg_buf {
    ne_msg msg;
    unsigned char tail[4];
};
static_assert(sizeof(ne_msg_buf) == 4272);

// The configuration block (692 bytes).
struct ne_config {
    bei32 config_id;
    bei32 valid;          // 1 when every field was read
    bei32 enabled;        // policy: 1 "yes", 0 "no"
    char host[128];       // telnet host name or IPv4 address
    bei32 port;
    char node_id[32];     // the appliance's system id
    char node_name[128];  // the appliance's host name
    char prompt[131];     // "\n" + node name
    char login[128];      // user name + "\n"
    char password[128];   // password + "\n"; zeroed wherever the block leaves the process
    char pad;
};
static_assert(sizeof(ne_config) == 692 && std::is_trivially_copyable_v<ne_config>);
static_assert(offsetof(ne_config, host) == 12 && offsetof(ne_config, port) == 140);
static_assert(offsetof(ne_config, node_id) == 144 && offsetof(ne_config, node_name) == 176);
static_assert(offsetof(ne_config, prompt) == 304 && offsetof(ne_config, login) == 435);
static_assert(offsetof(ne_config, password) == 563 && offsetof(ne_config, pad) == 691);

// /proc/kvx/ne: 24 counters.
struct ne_stats {
    stat_counter starts;
    stat_counter config_errors;
    stat_counter recv_errors;
    stat_counter send_errors;
    stat_counter commands;
    stat_counter bad_length;
    stat_counter failed;
    stat_counter succeeded;
    stat_counter dropped;
    stat_counter login_errors;
    stat_counter sysid_errors;
    stat_counter telo, telo_failed;
    stat_counter core, core_failed;
    stat_counter core_none, core_in_progress;
    stat_counter verbose, verbose_failed;
    stat_counter health, health_failed;
    stat_counter update, update_failed;
    stat_counter unsupported;
};
static_assert(sizeof(ne_stats) == 192 && std::is_trivially_copyable_v<ne_stats>);
static_assert(offsetof(ne_stats, telo) == 88 && offsetof(ne_stats, unsupported) == 184);

inline constexpr const char *NE_STATS_FILE = "/proc/kvx/ne";

// Status codes (ne_error_table).
enum ne_status : int {
    NE_OK = 0,
    NE_ERR_CONFIG = -1,
    NE_ERR_POLICY = -2,        // also, locally only: a queue could not be obtained
    NE_ERR_RECV = -3,
    NE_ERR_SEND = -4,
    NE_ERR_INTR = -5,
    NE_ERR_UNSUPPORTED = -6,
    NE_ERR_PARAM = -7,
    NE_ERR_SOCKET = -8,
    NE_ERR_HOST = -9,
    NE_ERR_CONNECT = -10,
    NE_ERR_RD_CORRUPT = -11,
    NE_ERR_RD_FAILED = -12,
    NE_ERR_RD_FD = -13,
    NE_ERR_RD_UNKNOWN = -14,
    NE_ERR_INIT_SPACE = -15,
    NE_ERR_INIT_READ = -16,
    NE_ERR_INIT_WRITE = -17,
    NE_ERR_INIT_INVALID = -18,
    NE_ERR_INIT_NOREQ = -19,
    NE_ERR_LOGIN_READ = -20,
    NE_ERR_LOGIN_WRITE = -21,
    NE_ERR_LOGIN_NOPROMPT = -22,
    NE_ERR_LOGIN_INVALID = -23,
    NE_ERR_LOGIN_TOOMANY = -24,
    NE_ERR_LOGIN_DENIED = -25,
    NE_ERR_LOGIN_EXPIRED = -26,
    NE_ERR_LOGIN_NOHOST = -27,
    NE_ERR_UNREAD = -28,
    NE_ERR_BUFCOUNT = -29,
    NE_ERR_READ = -30,
    NE_ERR_FD = -31,
    NE_ERR_WRITE_CMD = -32,
    NE_ERR_PERMISSION = -33,
    NE_ERR_NO_SYSID = -34,
    NE_ERR_NO_PROMPT = -35,
    NE_ERR_SPACE = -36,
    NE_ERR_SYSID = -37,
    NE_ERR_CORE_BUSY = -38,
    NE_ERR_OPTION = -39,
    NE_ERR_OPTION_OFF = -40,
    NE_ERR_REQ_PARAM = -41,
};

struct ne_code_text {
    int code;
    const char *text;
};

inline constexpr ne_code_text ne_type_table[] = {
    {0, "Unknown Type - 0"}, {1, "Request"}, {2, "Response"}, {0, nullptr}};

inline constexpr ne_code_text ne_command_table[] = {
    {0, "Unknown Command - 0"},
    {1, "Trigger TELO"},
    {2, "Core File Completion Status"},
    {3, "Set Verbose Level"},
    {4, "Do Health Check"},
    {5, "Update Config"},
    {0, nullptr}};

inline constexpr ne_code_text ne_error_table[] = {
    {0, "Success"},
    {-1, "Internal error - unable to read configuration"},
    {-2, "Remote Support policy not enabled"},
    {-3, "Internal error - message receive failed"},
    {-4, "Internal error - message send failed"},
    {-5, "Internal error - message interrupted"},
    {-6, "Internal error - unsupported command"},
    {-7, "Internal error - invalid command parameters"},
    {-8, "Connect - socket error"},
    {-9, "Connect - invalid host name or IP address"},
    {-10, "Connect - cannot connect to host"},
    {-11, "Telnet read data - read buffer corrupted"},
    {-12, "Telnet read data - read failed"},
    {-13, "Telnet read data - invalid fd"},
    {-14, "Telnet read data - unknown error"},
    {-15, "Telnet initialization - insufficient buffer space"},
    {-16, "Telnet initialization - socket read error"},
    {-17, "Telnet initialization - socket write error"},
    {-18, "Telnet initialization - invalid response"},
    {-19, "Telnet initialization - did not get any request"},
    {-20, "Telnet login - socket read error"},
    {-21, "Telnet login - socket write error"},
    {-22, "Telnet login - didn't get login/password prompt"},
    {-23, "Telnet login - invalid username or password"},
    {-24, "Telnet login - too many logins error"},
    {-25, "Telnet login - access denied"},
    {-26, "Telnet login - password expired"},
    {-27, "Telnet login - did not get host prompt"},
    {-28, "Internal error - unread failed"},
    {-29, "Internal error - invalid buffer count"},
    {-30, "Internal error - read failed"},
    {-31, "Internal error - invalid file descriptor"},
    {-32, "Telnet error - cannot write command"},
    {-33, "Cannot execute command - Permission Denied"},
    {-34, "Cannot determine System Id"},
    {-35, "Cannot get host prompt"},
    {-36, "Internal error - insufficient buffer space"},
    {-37, "System Id does not match configuration"},
    {-38, "Save core - core dump is in progress"},
    {-39, "Error getting telnet.distinct.enable option from host"},
    {-40, "Option telnet.distinct.enable is not on"},
    {-41, "Internal error - invalid request parameters"},
    {0, nullptr}};

// What ne_string decodes.
inline constexpr int NE_STR_TYPE = 0;
inline constexpr int NE_STR_COMMAND = 1;
inline constexpr int NE_STR_STATUS = 2;

// The text of a message type, command or status code.
inline const char *ne_string(int kind, int code) {
    const ne_code_text *table = nullptr;
    switch (kind) {
    case NE_STR_TYPE:
        if (code < 1 || code > 2) return "ne_string: Cannot Decode Type";
        table = ne_type_table;
        break;
    case NE_STR_COMMAND:
        if (code < 0 || code > 5) return "ne_string: Cannot Decode Command";
        table = ne_command_table;
        break;
    case NE_STR_STATUS:
        if (code < -41 || code > 0) return "ne_string: Cannot Decode Error";
        table = ne_error_table;
        break;
    default:
        return "ne_string: Cannot decode. Unknown code";
    }
    for (const ne_code_text *e = table; e->text != nullptr; ++e) {
        if (e->code == code) return e->text;
    }
    return "Get Str: Unknown Code";
}
