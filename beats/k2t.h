// k2tbeat, the heartbeat sender: once t2kbeat has heard the appliance, one upbeat every 60
// seconds to the appliance's key 6, counted in /proc/kvx/k2t.
#pragma once

#include <cstdint>

#include "beats/beat_records.h"

inline constexpr unsigned K2T_PERIOD_SECONDS = 60;

struct k2t_state {
    uint32_t round = 1;       // 1 for the first round after start, +1 every period
    bool flag_seen = false;   // HeardDownBeat could be opened once; never tested again
    k2t_stats stats{};
    int stats_fd = -1;
};

// Sends one upbeat with the token and the module's time toward the appliance (blocking send;
// the result is ignored). Ends the process with status 1 when no buffer can be had.
void send_upbeat(uint32_t token);
// One round: looks for the flag until it was seen; once seen, sends upbeat(round) and counts it.
// The round number then moves on whether or not an upbeat went out.
void k2t_round(k2t_state &s);
// Rounds forever, one per period.
[[noreturn]] void k2t_loop(k2t_state &s);
