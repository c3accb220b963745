// Statistics records that daemons outside this system keep under /proc/kvx, as linkstat reads
// them. The records of this system's own daemons are defined once, by their writers
// (link/link_stats.h, beats/beat_records.h, diagfetchd/cd_msg.h, hostexecd/ne_msg.h,
// skmd/skmd_log.h, vitald/hd_records.h). All words are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "common/kvx_be.h"
#include "common/kvx_stat.h"

// /proc/kvx/conlog, the console logger.
struct conlog_stats {
    stat_counter restarts;
    stat_counter packets_received;
    stat_counter bytes_received;
    stat_counter fw_to_pelox;
    stat_counter pelox_to_fw;
    stat_counter fw_to_fw;
    stat_counter untagged_packets;
    stat_counter dumper_requests;
    stat_counter dumper_cleanups;
    stat_counter dumper_failures;
};
static_assert(sizeof(conlog_stats) == 80 && std::is_trivially_copyable_v<conlog_stats>);
static_assert(offsetof(conlog_stats, untagged_packets) == 48 && offsetof(conlog_stats, dumper_failures) == 72);

// A one-byte count with its overflow flag (ECC window counts and maxima).
struct ecc_count {
    uint8_t value;
    uint8_t pad[3];
    be32 overflow;
};
static_assert(sizeof(ecc_count) == 8);

// One logged correction: its time stamp in seconds; the rest is not printed.
struct ecc_entry {
    be64 time;
    uint8_t detail[8];
};
static_assert(sizeof(ecc_entry) == 16);

inline constexpr int ECC_ENTRIES = 16;

// /proc/kvx/ecc, the memory error counts.
struct ecc_stats {
    be16 total_corrections;
    uint8_t pad1[2];
    be32 total_corrections_overflow;
    uint8_t total_uncorrectable;
    uint8_t pad2[3];
    be32 total_uncorrectable_overflow;
    ecc_entry entries[ECC_ENTRIES];
    ecc_count hourly, daily, weekly;
    ecc_count max_hourly, max_daily, max_weekly;
};
static_assert(sizeof(ecc_stats) == 320 && std::is_trivially_copyable_v<ecc_stats>);
static_assert(offsetof(ecc_stats, total_uncorrectable) == 8 && offsetof(ecc_stats, entries) == 16);
static_assert(offsetof(ecc_stats, hourly) == 272 && offsetof(ecc_stats, weekly) == 288);
static_assert(offsetof(ecc_stats, max_hourly) == 296 && offsetof(ecc_stats, max_weekly) == 312);

inline constexpr int WATCHER_PROGRAMS = 64;

// /proc/kvx/watcher: the watcher's own restarts, then one counter per program of its list.
struct watcher_stats {
    stat_counter restarts;
    stat_counter program[WATCHER_PROGRAMS];
};
static_assert(sizeof(watcher_stats) == 520 && std::is_trivially_copyable_v<watcher_stats>);

inline constexpr int TRAP_BLOCK = 43;

// Counters of one block of the trap daemon (takeover notices or SNMP traps), by index.
enum trap_block_counter {
    TRAP_REFRESH = 0,
    TRAP_TEST = 1,
    TRAP_POWER_OFF = 25,
    TRAP_POWER_CYCLE = 26,
    TRAP_RESET = 27,
    TRAP_POST_ERROR = 28,
    TRAP_POWER_LOSS = 29,
    TRAP_ABNORMAL_REBOOT = 30,
    TRAP_L2_WATCHDOG = 31,
    TRAP_LOSS_OF_HEARTBEAT = 32,
    TRAP_KEEP_ALIVE = 33,
    TRAP_TEST_FAILURE = 42,
};

// /proc/kvx/trapfwdd, the trap forwarder.
struct trapfwdd_stats {
    stat_counter restarts;
    stat_counter snmp_enable;
    stat_counter takeover_enable;
    stat_counter takeover[TRAP_BLOCK];
    stat_counter snmp[TRAP_BLOCK];
};
static_assert(sizeof(trapfwdd_stats) == 712 && std::is_trivially_copyable_v<trapfwdd_stats>);
static_assert(offsetof(trapfwdd_stats, takeover) == 24 && offsetof(trapfwdd_stats, snmp) == 368);
