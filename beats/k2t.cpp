/*
 * Runs the sender's rounds. Each pass tries the flag until it has opened once, then queues an
 * upbeat, counts it, rewrites the whole record and sleeps. The round number and counters live in
 * the state that the caller passes in.
 */
#include "beats/k2t.h"

#include <cstdlib>
#include <cstring>

#include "beats/flag_file.h"
#include "beats/safe_io.h"
#include "common/kvx_clock.h"
#include "common/kvx_log.h"
#include "common/kvx_pkt.h"

void send_upbeat(uint32_t token) {
    void *buf = kvx_malloc_pkt_buf(sizeof(upbeat));
    if (buf == nullptr) {
        kvx_log_errno(LOG_ERR, "kvx_malloc_pkt_buf failure");
        std::exit(1);
    }
    upbeat beat;
    beat.token = token;
    beat.time = static_cast<uint32_t>(kvx_time_now());
    std::memcpy(buf, &beat, sizeof beat);
    // A lost upbeat shows as a gap on the appliance's side.
    kvx_sendmsg_type_pkt(buf, sizeof beat, BEAT_DEST, 0);
    kvx_free_pkt_buf(buf);
}

void k2t_round(k2t_state &s) {
    if (!s.flag_seen) s.flag_seen = flag_file_readable(HEARD_DOWNBEAT_FLAG);
    if (s.flag_seen) {
        send_upbeat(s.round);
        stat_inc(s.stats.k2t_packets);
        if (stats_record_rewrite(s.stats_fd, &s.stats, sizeof s.stats) !=
            static_cast<ssize_t>(sizeof s.stats)) {
            kvx_log_errno(LOG_ERR, "bad safe_write k2t_packets");
        }
    }
    // Moves on in silent rounds too: a flag first seen in round 4 makes 4 the first token sent.
    ++s.round;
}

void k2t_loop(k2t_state &s) {
    for (;;) {
        k2t_round(s);
        kvx_sleep(K2T_PERIOD_SECONDS);
    }
}
