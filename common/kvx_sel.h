// Event-log records. The module's persistent event log belongs to the event-log daemon on queue
// key 7; programs add entries by sending it 60-byte records in one sel_msg. This module lays out
// the record and the message, builds the record types several programs share, asks for the log to
// be cleared and reads the log's summary file under its lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/kvx_be.h"
#include "common/kvx_queue.h"

// Severities of an event-log record.
enum sel_severity : uint32_t {
    SEL_SEVERITY_NORMAL = 0,
    SEL_SEVERITY_NOTICE = 1,
    SEL_SEVERITY_WARNING = 2,
    SEL_SEVERITY_CRITICAL = 3,
    SEL_SEVERITY_EMERGENCY = 4,
};

// Record types. Relayed firmware events of the appliance carry SEL_FW or one of 9, 10 and 13.
enum sel_record_type : uint16_t {
    SEL_EVENT = 0,
    SEL_AGENT_EVENT = 1,
    SEL_AGENT_ERR = 2,
    SEL_INSTALL_RESULT = 4,
    SEL_LM77 = 5,
    SEL_PELOX = 6,
    SEL_CFE = 7,
    SEL_FW = 8,
    SEL_TIME_CORRECTION = 11,
    SEL_TRAP = 12,
    SEL_USER_LOG = 14,
};

inline constexpr size_t SEL_DATA_SIZE = 48;
// Text room of a SEL_USER_LOG entry and of a user record.
inline constexpr size_t SEL_USER_LOG_TEXT_MAX = 46;
inline constexpr size_t SEL_USER_RECORD_TEXT_MAX = 39;
inline constexpr size_t SEL_USER_RECORD_NAME_MAX = 7;

// One event-log record, 60 bytes. Records built here are zero-filled before their fields are set.
struct sel_record {
    be32 timestamp;   // seconds since the epoch, the module's clock when built
    be32 severity;    // sel_severity
    be16 source;      // set only in records relayed from the appliance
    be16 type;        // sel_record_type
    unsigned char data[SEL_DATA_SIZE];
};
static_assert(sizeof(sel_record) == 60);
static_assert(offsetof(sel_record, severity) == 4 && offsetof(sel_record, source) == 8);
static_assert(offsetof(sel_record, type) == 10 && offsetof(sel_record, data) == 12);

// The message to the event-log daemon: header, count, then count records. With a count below 1
// one zero-filled record area follows, so the message is never shorter than this struct.
struct sel_msg {
    kvx_hdr hdr;      // priority as given, type KVX_MSG_TYPE_SEL, pid 0, sender key 0
    bei32 count;      // SEL_CLEAR_COUNT asks the daemon to clear its log
    sel_record records[1];
};
static_assert(sizeof(sel_msg) == 84);
static_assert(offsetof(sel_msg, count) == 20 && offsetof(sel_msg, records) == 24);

inline constexpr int32_t SEL_CLEAR_COUNT = -1;
// Priority of the message carrying an emergency event; every other message goes with 1.
inline constexpr int32_t SEL_PRIORITY_URGENT = 0x8000;

// A record as the event-log daemon stores it: its id in front of the record, 64 bytes.
struct sel_stored_record {
    be32 id;
    sel_record record;
};
static_assert(sizeof(sel_stored_record) == 64 && offsetof(sel_stored_record, record) == 4);

// The summary file and its lock (board paths).
inline constexpr const char *SEL_INFO_FILE = "/mnt/logs/sel/sel.inf";
inline constexpr const char *SEL_LOCK_INFO = "/orvane/run/seli.lck";
inline constexpr int SEL_INFO_WORDS = 5;

// Results of sel_get_info besides 0.
inline constexpr int SEL_INFO_MISSING = 4;   // summary file missing or unreadable
inline constexpr int SEL_INFO_NO_LOCK = 6;   // lock not obtained

// Sends count records (none when count < 1: the short form) to the event-log daemon, waiting at
// most SEL_SEND_WAIT_MS while its queue is full (any local user can fill it; no sender may be held
// for it). 0 sent, -1 dropped: counted (sel_records_dropped) and logged within the limit of
// lines a peer can repeat (common/kvx_log.h).
int sel_send_records(int32_t priority, int32_t count, const sel_record *records);
inline constexpr long SEL_SEND_WAIT_MS = 1000;
// Messages sel_send_records dropped in this process.
unsigned long sel_records_dropped();
// The same, waiting at most wait_ms (monotonic) while the queue is full: 0 sent, -1 not sent
// (errno EAGAIN when the queue stayed full). Nothing is logged; the caller counts its drops.
int sel_send_records_within(int32_t priority, int32_t count, const sel_record *records,
                            long wait_ms);
// Asks the daemon to clear its log (count -1).
int sel_clear();
// One SEL_EVENT record with the caller's code; an emergency goes with the urgent priority.
int sel_log_event(uint32_t code, uint32_t severity);
// One SEL_TIME_CORRECTION record: severity, then three words whose meaning is the caller's.
int sel_log_time_correction(uint32_t severity, uint32_t word1, uint32_t word2, uint32_t word3);
// One SEL_USER_LOG record: component byte 1 when component is 1 (else 0), at most 46 characters.
int sel_log_user_entry(int component, uint32_t severity, const char *text);
// One record of the caller's type naming the calling user, with at most 39 characters of text.
int sel_log_user_record(uint16_t type, const char *text);

// The summary file's five words ("%d %d %d %d %d"), written outside this system.
struct sel_info {
    int words[SEL_INFO_WORDS];
};
// Reads the summary file under its lock: 0, SEL_INFO_MISSING or SEL_INFO_NO_LOCK. out is
// written only on success.
int sel_get_info(sel_info *out);
// Opens the lock file (a board path), waiting until its write lock is granted. The descriptor
// holding the lock, or -1 (logged).
int sel_lock(const char *path);
// Releases a lock from sel_lock.
void sel_unlock(int fd);
// Prints a stored record to standard output; nothing for null. 0.
int sel_print_record(const sel_stored_record *stored);
