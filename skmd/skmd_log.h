// skmd's own log level and logger, the bounded formatter that marks cut texts, the statistics
// record of /proc/kvx/skmd and the job-statistics file that the status command shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "common/kvx_be.h"
#include "common/kvx_log.h"
#include "common/kvx_stat.h"

// ---------------------------------------------------------------- log

// Stores the level (syslog priority 0 to 7, 3 at start) and sets the log's mask to every priority
// up to the level; the log keeps the name it was opened under. A level outside 0 to 7 is logged and applied all the same.
void skmd_set_log_mode(int level);
int skmd_log_level();
// Logs when priority is not -1 and not above the level; the formatted text goes to kvx_log as
// text, so a '%' in it is never read again.
void skmd_log_msg(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The same for a line a peer can repeat (a server's commands, a flood of requests): limited at
// its place as kvx_log_limited says (common/kvx_log.h).
void skmd_log_limited(kvx_log_limit &limit, int priority, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// Formats into buffer; a text that does not fit ends in " .." (its last fitting characters
// replaced). Returns 0.
int skmd_snprintf(char *buffer, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
// The current wall time as decimal seconds, in one static buffer overwritten by the next call.
const char *skmd_time_text();

// ---------------------------------------------------------------- statistics record

inline constexpr int SKMD_STAT_PAIRS = 66;

// Pairs of the record.
enum skmd_stat_pair : int {
    SKMD_STAT_CORE_OK = 0,
    SKMD_STAT_CORE_FAILED = 1,
    SKMD_STAT_CORE_PREEMPTED = 2,      // then re-activated, cancelled, paused
    SKMD_STAT_LOG_OK = 6,
    SKMD_STAT_LOG_FAILED = 7,
    SKMD_STAT_LOG_PREEMPTED = 8,
    SKMD_STAT_DIRLIST_OK = 12,
    SKMD_STAT_DIRLIST_FAILED = 13,
    SKMD_STAT_DIRLIST_PREEMPTED = 14,
    SKMD_STAT_TELO_OK = 18,
    SKMD_STAT_TELO_FAILED = 19,
    SKMD_STAT_HEALTH_OK = 20,
    SKMD_STAT_HEALTH_ERROR = 21,
    SKMD_STAT_STARTS = 22,
    SKMD_STAT_TASKS_OUTSTANDING = 23,  // first of the per-run counts
    SKMD_STAT_TASKS_TIMED_OUT = 24,
    SKMD_STAT_TASKS_RETRIED = 25,
    SKMD_STAT_MSG_DROPPED = 30,        // messages the dispatcher dropped
    SKMD_STAT_ALARMS = 33,
    SKMD_STAT_EVENTS = 34,
    SKMD_STAT_UPLOAD_REQUESTS = 35,
    SKMD_STAT_ENGINE_ERROR_BASE = 31,  // pair 31 + c counts engine result c, 5 <= c <= 34
};

// The 544-byte record, big-endian words.
struct skmd_stats {
    stat_counter pair[SKMD_STAT_PAIRS];
    be32 ping_rate;           // seconds
    be32 ping_rate_overflow;  // never written
    uint8_t entitlement;      // 1 Uninitialized, 2 Unknown, 3 Entitled, 4 Not_Entitled
    uint8_t pad[3];           // never written
    be32 entitlement_overflow;  // never written
};
static_assert(sizeof(skmd_stats) == 544 && std::is_trivially_copyable_v<skmd_stats>);
static_assert(offsetof(skmd_stats, ping_rate) == 528 && offsetof(skmd_stats, entitlement) == 536);
static_assert(offsetof(skmd_stats, entitlement_overflow) == 540);

// The process's record.
skmd_stats &skmd_get_stats();
// Adds 1 to a pair, saturating.
void skmd_stat_inc(int pair);
// Takes 1 from a pair's count while it is above 0.
void skmd_stat_dec(int pair);

// Restores the record from path and keeps the file open for writing: 0, or -1 (the record keeps
// what could be read and nothing is ever written).
int skmd_stats_open(const char *path);
// Writes the record whole at offset 0: the bytes written, or -1 without an open file.
int skmd_stats_write(const void *record, size_t size);
// Zeroes the counts of pairs 23 to 65 (their overflow flags stay).
void skmd_zero_run_stats();
// Closes the file (tests).
void skmd_stats_close();

// ---------------------------------------------------------------- job statistics

inline constexpr const char *SKMD_JOB_STATS_FILE = "/tmp/skmd/skmd_job_stats";
inline constexpr int SKMD_JOB_STAT_MAX = 128;

// Writes one key of the job-statistics file; a value over 128 characters is cut with a warning.
// An empty value is written as the key and one blank and reads back as an empty text. A value that
// cannot be written (a full disk) waits and is written again (skmd_job_stats_retry) until it lands,
// unless a newer value of its key comes first.
void skmd_set_job_stat(const char *key, const char *value);
// Called on every main-loop pass: writes the values still waiting, oldest first; the tries thin
// out to one every 16 passes while they keep failing. The number still waiting.
size_t skmd_job_stats_retry();
size_t skmd_job_stats_pending();
// Test access: forgets what waits.
void skmd_job_stats_reset();
// While held (the engine's run: one server answer can carry thousands of commands, each a job
// with its start and end), values wait instead of being written, the newest per key; the release
// writes what waits at once, so the file gets each key's last value once per run, not a rewrite
// per command. The number still waiting after the release.
void skmd_job_stats_hold();
size_t skmd_job_stats_release();
