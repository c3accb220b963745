// The heartbeat packets exchanged with the appliance on key 6 and the two statistics records of
// the heartbeat daemons. Every word is big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "common/kvx_be.h"
#include "common/kvx_stat.h"

// Appliance to module: payload of a packet on queue key 6. Shorter payloads are ignored, bytes
// beyond these 8 are ignored.
struct downbeat {
    be32 token;  // not interpreted; printed with -g
    be32 time;   // the appliance's clock, seconds since 1970 (UTC)
};
static_assert(sizeof(downbeat) == 8 && offsetof(downbeat, time) == 4);
static_assert(std::is_trivially_copyable_v<downbeat>);

// Module to appliance: 8-byte payload for the appliance's key 6, sent through queue key 1.
struct upbeat {
    be32 token;  // the sender's round number
    be32 time;   // the module's clock, seconds since 1970
};
static_assert(sizeof(upbeat) == 8 && offsetof(upbeat, time) == 4);
static_assert(std::is_trivially_copyable_v<upbeat>);

// The heartbeats' destination key, on both sides of the line.
inline constexpr int BEAT_DEST = 6;

// /proc/kvx/t2k, the receiver's record.
struct t2k_stats {
    stat_counter t2k_restarts;           // starts of t2kbeat
    stat_counter t2k_packets;            // downbeats handled
    stat_counter t2k_missed_beats;       // missed-beat intervals while not muted
    stat_counter t2k_kvx_led_tarmo;      // largest lead of the module's clock, below one year
    stat_counter t2k_tarmo_led_kvx;      // largest lead of the appliance's clock, below one year
    stat_counter t2k_tarmo_kvx_in_sync;  // beats with the clocks less than 2 seconds apart
};
static_assert(sizeof(t2k_stats) == 48 && std::is_trivially_copyable_v<t2k_stats>);
static_assert(offsetof(t2k_stats, t2k_packets) == 8);
static_assert(offsetof(t2k_stats, t2k_missed_beats) == 16);
static_assert(offsetof(t2k_stats, t2k_kvx_led_tarmo) == 24);
static_assert(offsetof(t2k_stats, t2k_tarmo_led_kvx) == 32);
static_assert(offsetof(t2k_stats, t2k_tarmo_kvx_in_sync) == 40);

// /proc/kvx/k2t, the sender's record.
struct k2t_stats {
    stat_counter k2t_restarts;  // starts of k2tbeat (not -h, not -k)
    stat_counter k2t_packets;   // upbeats handed to the queue
};
static_assert(sizeof(k2t_stats) == 16 && std::is_trivially_copyable_v<k2t_stats>);
static_assert(offsetof(k2t_stats, k2t_packets) == 8);

inline constexpr const char *T2K_STATS_FILE = "/proc/kvx/t2k";
inline constexpr const char *K2T_STATS_FILE = "/proc/kvx/k2t";

// Flag files (board paths): empty, mode 0444, never removed by this system.
inline constexpr const char *HEARD_DOWNBEAT_FLAG = "/orvane/run/HeardDownBeat";
inline constexpr const char *APPLIANCE_MUTED_FLAG = "/orvane/run/ApplianceMuted";
