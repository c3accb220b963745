// The configuration daemon on queue key 20 ("setkeepd" in its clients' messages) takes packets
// (link_msg payloads sent to key 20 with a blocking local send) that begin with a 6-byte header:
// end another user's session, copy a file into place, configure the debugger's telnet access,
// enable TCP forwarding. Only the copy is answered, with a packet on key 29.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "common/kvx_be.h"

// Header of every packet to the configuration daemon.
struct cfgkeepd_pkt {
    uint8_t seq;       // echoed in a reply; 0 where no reply is awaited
    uint8_t cmd;       // CFGKEEPD_CMD_*
    uint8_t status;    // 0 in a request; the result in a reply (0 success)
    uint8_t request;   // 1 in every request
    be16 data_len;     // bytes of command data after the header
};
static_assert(sizeof(cfgkeepd_pkt) == 6);
static_assert(offsetof(cfgkeepd_pkt, status) == 2 && offsetof(cfgkeepd_pkt, data_len) == 4);

inline constexpr uint8_t CFGKEEPD_CMD_GDB_TELNET = 9;
inline constexpr uint8_t CFGKEEPD_CMD_KILL_SESSION = 14;
inline constexpr uint8_t CFGKEEPD_CMD_COPY_FILE = 0x12;
inline constexpr uint8_t CFGKEEPD_CMD_TCP_FORWARDING = 19;

// Session kill: the data length says 4, the pid word sits at bytes 8 to 11 and holds only the low
// 16 bits of the pid.
struct cfgkeepd_kill_session_pkt {
    cfgkeepd_pkt hdr;
    uint8_t zero[2];
    be32 pid;
};
static_assert(sizeof(cfgkeepd_kill_session_pkt) == 12);
static_assert(offsetof(cfgkeepd_kill_session_pkt, pid) == 8);
inline constexpr uint16_t CFGKEEPD_KILL_SESSION_DATA_LEN = 4;
// Largest pid the session-kill packet can name without cutting it.
inline constexpr pid_t CFGKEEPD_KILL_SESSION_PID_MAX = 0xffff;

// File copy: two NUL-padded board paths of at most 127 characters each.
inline constexpr size_t CFGKEEPD_PATH_SIZE = 128;
struct cfgkeepd_copy_file_pkt {
    cfgkeepd_pkt hdr;
    char source[CFGKEEPD_PATH_SIZE];
    char destination[CFGKEEPD_PATH_SIZE];
};
static_assert(sizeof(cfgkeepd_copy_file_pkt) == 262);
static_assert(offsetof(cfgkeepd_copy_file_pkt, source) == 6);
static_assert(offsetof(cfgkeepd_copy_file_pkt, destination) == 134);
inline constexpr uint16_t CFGKEEPD_COPY_FILE_DATA_LEN = 2 * CFGKEEPD_PATH_SIZE;

// The copy's reply arrives on this key within CFGKEEPD_COPY_WAIT_SECONDS.
inline constexpr int CFGKEEPD_REPLY_KEY = 29;
inline constexpr int CFGKEEPD_COPY_WAIT_SECONDS = 5;

// Results of safe_copy_using_setkeepd besides 0.
inline constexpr int CFGKEEPD_COPY_NAME_TOO_LONG = 23;
inline constexpr int CFGKEEPD_COPY_NO_MEMORY = 34;
inline constexpr int CFGKEEPD_COPY_FAILED = 35;   // not sent, not answered in time, or refused

// Fills a request header.
void cfgkeepd_fill_header(cfgkeepd_pkt *pkt, uint8_t seq, uint8_t cmd, uint16_t data_len);
// Fills a 12-byte session-kill packet for pid (cut to its low 16 bits, as the packet carries it).
void cfgkeepd_fill_kill_session(cfgkeepd_kill_session_pkt *pkt, pid_t pid);
// Sends a command without data and without awaiting a reply (the debugger's telnet and forwarding
// requests). 0, or -1 when it could not be sent.
int cfgkeepd_send_cmd(uint8_t cmd);
// Has the configuration daemon copy source over destination (board paths) and waits up to five
// seconds for its answer on key 29: 0, CFGKEEPD_COPY_NAME_TOO_LONG, CFGKEEPD_COPY_NO_MEMORY or
// CFGKEEPD_COPY_FAILED. Every failure is logged.
int safe_copy_using_setkeepd(const char *source, const char *destination);
