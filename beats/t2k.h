// t2kbeat, the heartbeat receiver: notices when the appliance's downbeats stop and resume,
// records both in the event log and in /proc/kvx/t2k, creates the flag that lets k2tbeat start,
// and keeps the module's clock on the appliance's.
#pragma once

#include <cstdint>

#include "beats/beat_records.h"
#include "common/kvx_queue.h"

// Event codes of the heartbeat's event-log records.
enum hb_sel_event : uint32_t {
    HB_SEL_RESUMED = 5,  // severity 0
    HB_SEL_MISSED = 6,   // severity 3
    HB_SEL_HEARD = 8,    // severity 0
};

inline constexpr int T2K_TICK_SECONDS = 10;
// A tick that takes anxiety above this is a missed beat: 73 ticks, 730 seconds.
inline constexpr int T2K_ANXIETY_LIMIT = 72;
// Clock leads of a year or more are not kept as maxima.
inline constexpr int64_t T2K_LEAD_LIMIT = 31536000;
// The clocks are in sync when they differ by less than this.
inline constexpr int64_t T2K_SYNC_LIMIT = 2;
inline constexpr int T2K_PAYLOAD_MAX = 1024;

// The daemon's state.
struct t2k_state {
    bool down = true;   // no downbeat since start or since a missed-beat interval
    bool heard = true;  // cleared by the first unmuted missed-beat interval of an outage
    int anxiety = 0;    // ticks since the last downbeat
    t2k_stats stats{};
    int stats_fd = -1;
    kvx_rx_drops drops;  // what arrived on key 6 that was not a packet
};

// Arms the real-time interval timer (SIGALRM): first expiry and interval in seconds; 0, 0 stops
// it. 0, or -1 (logged).
int t2k_set_timer(int first, int interval);
// The SIGALRM handler: counts the tick for the main loop, nothing more.
void anxiety_escalator(int sig);
// Installs anxiety_escalator without restart of interrupted calls. 0, or -1 (logged).
int t2k_install_escalator();
// Ticks counted by the handler since the last call.
int t2k_take_ticks();
// One tick: anxiety rises; above the limit it starts again from 0 and a beat is missed.
void t2k_tick(t2k_state &s);
// Missed-beat handling.
void t2k_beat_missed(t2k_state &s);
// Downbeat handling; payload holds at least a downbeat. Ends the process with status 1 when the
// HeardDownBeat flag cannot be created.
void t2k_beat_heard(t2k_state &s, const void *payload);
// Empties queue key 6 without waiting, whatever lies there.
void t2k_drain_queue();
// The -g print of a received packet of len payload bytes.
void t2k_print_token(const t2k_state &s, const void *payload, int len);
// One pass of the receive loop: waits for a packet on key 6 with the tick timer armed, then runs
// the ticks that came and handles a downbeat. buf holds T2K_PAYLOAD_MAX bytes.
void t2k_loop_once(t2k_state &s, void *buf, bool print);
// The receive loop; never returns.
[[noreturn]] void t2k_loop(t2k_state &s, bool print);
