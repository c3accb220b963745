/*
 * Waits for downbeats under a repeating timer and turns silence into missed beats. The signal
 * handler touches nothing but an atomic count; the loop takes that count after each wait and does
 * the logging, record and clock work itself, so the state needs no lock. The missed and heard
 * paths share two flags, which pair each resumption with an outage and keep an outage to one
 * report. The handler must be installed before the loop first arms the timer, because an unhandled
 * SIGALRM ends the process.
 */
#include "beats/t2k.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/msg.h>
#include <sys/time.h>

#include "beats/flag_file.h"
#include "beats/safe_io.h"
#include "common/kvx_clock.h"
#include "common/kvx_log.h"
#include "common/kvx_path.h"
#include "common/kvx_pkt.h"
#include "common/kvx_queue.h"
#include "common/kvx_sel.h"

namespace {

// Ticks the handler counted and the main loop has not taken yet.
std::atomic<int> ticks_pending{0};
static_assert(std::atomic<int>::is_always_lock_free, "the SIGALRM handler needs a lock-free count");

// ctime text of t ("" when the time has no calendar form).
struct ctime_text {
    // ctime_r needs room for at least 26 bytes; its text ends in a newline.
    char buf[64] = "";
    explicit ctime_text(time_t t) {
        if (ctime_r(&t, buf) == nullptr) buf[0] = '\0';
    }
};

constexpr int kStatsSize = static_cast<int>(sizeof(t2k_stats));

// Rewrites the record whole; safe_write's result.
int write_stats(const t2k_state &s) {
    return static_cast<int>(stats_record_rewrite(s.stats_fd, &s.stats, sizeof s.stats));
}

}  // namespace

int t2k_set_timer(int first, int interval) {
    struct itimerval it {};
    // A zero first expiry disarms the timer whatever the interval says.
    it.it_value.tv_sec = first;
    it.it_interval.tv_sec = interval;
    if (setitimer(ITIMER_REAL, &it, nullptr) != 0) {
        kvx_log(LOG_INFO, "anxiety itimer couldn't be set");
        return -1;
    }
    return 0;
}

// Runs in signal context, where logging and file work are not allowed. Relaxed order is enough,
// since no other data travels with the count.
void anxiety_escalator(int) { ticks_pending.fetch_add(1, std::memory_order_relaxed); }

int t2k_install_escalator() {
    struct sigaction sa {};
    sa.sa_handler = anxiety_escalator;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a tick ends the wait on the queue
    if (sigaction(SIGALRM, &sa, nullptr) != 0) {
        kvx_log(LOG_ERR, "couldn't set anxiety escalator");
        return -1;
    }
    return 0;
}

// Reads and clears in one step, so a tick that lands between a separate load and store cannot be
// lost.
int t2k_take_ticks() { return ticks_pending.exchange(0, std::memory_order_relaxed); }

void t2k_tick(t2k_state &s) {
    // Ticks 1 to 72 only raise the count; the 73rd makes 73 > 72 and reports. Starting again from
    // 0 makes a lasting silence report after every further 73 ticks.
    if (++s.anxiety > T2K_ANXIETY_LIMIT) {
        s.anxiety = 0;
        t2k_beat_missed(s);
    }
}

void t2k_beat_missed(t2k_state &s) {
    // Set before the mute test, so the first downbeat after a muted silence still counts as a
    // resumption.
    s.down = true;
    if (flag_file_exists(APPLIANCE_MUTED_FLAG)) return;
    if (s.heard) {
        // Reported once per outage.
        s.heard = false;
        sel_log_event(HB_SEL_MISSED, SEL_SEVERITY_CRITICAL);
        kvx_log(LOG_ERR, "missed beat\n");
    }
    // Counts each unmuted interval, not each outage: three intervals in one silence add 3 here but
    // log one event.
    stat_inc(s.stats.t2k_missed_beats);
    if (const int rv = write_stats(s); rv != kStatsSize) {
        kvx_log_errno(LOG_ERR, "incorrect safe_write missed beat:rv=%d", rv);
    }
}

void t2k_beat_heard(t2k_state &s, const void *payload) {
    downbeat beat;
    std::memcpy(&beat, payload, sizeof beat);
    // Both times are widened to signed 64 bits, so the subtractions below cannot wrap as 32-bit
    // words would.
    const int64_t appliance = beat.time.get();
    const int64_t module = kvx_time_now();
    s.heard = true;

    // Also taken by the first downbeat after start, because down begins as true. Later resumptions
    // find the flag file already there, which counts as success.
    if (s.down) {
        if (flag_file_create(HEARD_DOWNBEAT_FLAG) != 0) {
            kvx_log_errno(LOG_ERR, "%s create failed", kvx_board_path(HEARD_DOWNBEAT_FLAG).c_str());
            std::exit(1);
        }
        kvx_log(LOG_INFO, "hbeat resumed from tarmo");
        sel_log_event(HB_SEL_RESUMED, SEL_SEVERITY_NORMAL);
        // Written on every resumption, even with equal clocks, and from the values read above,
        // before the clock is set further down.
        sel_log_time_correction(SEL_SEVERITY_NOTICE, 0, static_cast<uint32_t>(module),
                                static_cast<uint32_t>(appliance));
        s.down = false;
    } else {
        sel_log_event(HB_SEL_HEARD, SEL_SEVERITY_NORMAL);
    }

    stat_inc(s.stats.t2k_packets);
    if (const int rv = write_stats(s); rv != kStatsSize) {
        kvx_log_errno(LOG_ERR, "bad safe_write of t2k_packets,rv=%d", rv);
    }

    int64_t kvx_lead = 0, tarmo_lead = 0;
    if (module > appliance) {
        kvx_lead = module - appliance;
        if (kvx_lead < T2K_LEAD_LIMIT) {
            stat_max(s.stats.t2k_kvx_led_tarmo, static_cast<uint32_t>(kvx_lead));
        }
        if (const int rv = write_stats(s); rv != kStatsSize) {
            kvx_log_errno(LOG_ERR, "inappropriate safe_write of t2k_kvx_led_tarmo,rv=%d", rv);
        }
    }
    if (appliance > module) {
        tarmo_lead = appliance - module;
        // A module clock still near 1970 gives a lead of decades, which would stay the maximum for
        // good. It is left out of the record but still corrected below.
        if (tarmo_lead < T2K_LEAD_LIMIT) {
            stat_max(s.stats.t2k_tarmo_led_kvx, static_cast<uint32_t>(tarmo_lead));
        }
        if (const int rv = write_stats(s); rv != kStatsSize) {
            kvx_log_errno(LOG_ERR, "invalid safe_write t2k_tarmo_led_kvx, rv=%d", rv);
        }
    }
    // At most one lead is above 0. Module 1000 against appliance 1001 gives tarmo_lead 1 and is in
    // sync; 1000 against 1002 gives 2 and goes on to set the clock.
    if (kvx_lead < T2K_SYNC_LIMIT && tarmo_lead < T2K_SYNC_LIMIT) {
        stat_inc(s.stats.t2k_tarmo_kvx_in_sync);
        if (const int rv = write_stats(s); rv != kStatsSize) {
            kvx_log_errno(LOG_ERR, "improper safe_write: t2k_tarmo_kvx_in_sync, rv=%d", rv);
        }
        return;
    }

    if (kvx_set_wall_clock(static_cast<time_t>(appliance)) != 0) {
        kvx_log_errno(LOG_ERR, "cannot set time on KVX");
        return;
    }
    const ctime_text now_text(static_cast<time_t>(appliance));
    // One lead is at least 2 here, so a kvx_lead of 0 means the module was behind.
    if (kvx_lead > 0) {
        kvx_log(LOG_INFO, "KVX time corrected by -%lld seconds  to %s",
                static_cast<long long>(kvx_lead), now_text.buf);
    } else {
        kvx_log(LOG_INFO, "KVX time corrected by +%lld seconds  to %s",
                static_cast<long long>(tarmo_lead), now_text.buf);
    }
}

// Run before the loop starts, this keeps downbeats left from earlier, with their old times, from
// setting the clock back.
void t2k_drain_queue() {
    if (kvx_flushmsgq(KVX_QKEY_PULSED) != 0) {
        kvx_log_errno(LOG_ERR, "cannot empty the %s queue", kvx_qkey_name(KVX_QKEY_PULSED));
    }
}

void t2k_print_token(const t2k_state &s, const void *payload, int len) {
    // Only the bytes that came count; a short packet prints zeros for what it lacks.
    downbeat beat;
    std::memcpy(&beat, payload, len < 0 ? 0 : std::min<size_t>(static_cast<size_t>(len), sizeof beat));
    const ctime_text ts(static_cast<time_t>(beat.time.get()));
    std::printf("token len=%d, token #=%d, anx=%d, TS=%s\n", len,
                static_cast<int>(beat.token.get()), s.anxiety, ts.buf);
    std::fflush(stdout);
}

void t2k_loop_once(t2k_state &s, void *buf, bool print) {
    // The repeating interval covers a tick that fires before the wait has begun: the next one, 10
    // seconds later, still ends it.
    t2k_set_timer(T2K_TICK_SECONDS, T2K_TICK_SECONDS);
    // Any priority is taken: a stranger's message of another kind cannot stay queued ahead of
    // the downbeats.
    const int n = kvx_readmsg_pkt_only(buf, T2K_PAYLOAD_MAX, KVX_QKEY_PULSED, 0, s.drops);
    // Stopped first, so that no new tick interrupts the log and file work that follows.
    t2k_set_timer(0, 0);
    // The missed-beat work of the ticks that ended or passed during the wait.
    for (int ticks = t2k_take_ticks(); ticks > 0; --ticks) t2k_tick(s);
    if (n < 1) return;
    if (print) t2k_print_token(s, buf, n);
    if (n < static_cast<int>(sizeof(downbeat))) return;  // any traffic restarts the count
    // Comes after the ticks have run: a 73rd tick just ahead of a downbeat is handled as a missed
    // beat, then at once as a resumption.
    s.anxiety = 0;
    t2k_beat_heard(s, buf);
}

void t2k_loop(t2k_state &s, bool print) {
    // One buffer serves all passes; it is never freed because the loop does not return.
    void *buf = kvx_malloc_pkt_buf(T2K_PAYLOAD_MAX);
    if (buf == nullptr) {
        kvx_log_errno(LOG_ERR, "kvx_malloc_pkt_buf failure");
        std::exit(1);
    }
    for (;;) t2k_loop_once(s, buf, print);
}
