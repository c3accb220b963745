// t2kbeat: the heartbeat receiver daemon.
//
//   t2kbeat [-f] [-g] [-h]
//
// -f empties queue key 6 and exits; -g stays in the foreground and prints every packet; -h prints
// the usage. Every start, -f and -h included, counts a restart in /proc/kvx/t2k.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "beats/safe_io.h"
#include "beats/t2k.h"
#include "common/kvx_clock_file.h"
#include "common/kvx_log.h"
#include "common/kvx_path.h"

int main(int argc, char **argv) {
    kvx_clock_file_from_env();
    t2k_state s;

    s.stats_fd = open(kvx_board_path(T2K_STATS_FILE).c_str(), O_RDWR | O_CLOEXEC);
    if (s.stats_fd < 0) {
        kvx_log_errno(LOG_ERR, "t2kbeat cannot read in stats");
        return 1;
    }
    if (safe_read(s.stats_fd, &s.stats, sizeof s.stats) != static_cast<ssize_t>(sizeof s.stats)) {
        kvx_log_errno(LOG_ERR, "imbalanced safe_read: main");
    }
    stat_inc(s.stats.t2k_restarts);
    if (const ssize_t rv = stats_record_rewrite(s.stats_fd, &s.stats, sizeof s.stats);
        rv != static_cast<ssize_t>(sizeof s.stats)) {
        kvx_log_errno(LOG_ERR, "wrong-sized safe_write: t2k_restarts,rv=%d", static_cast<int>(rv));
    }

    bool print = false;
    for (int opt; (opt = getopt(argc, argv, "fgh")) != -1;) {
        switch (opt) {
        case 'f':
            t2k_drain_queue();
            return 0;
        case 'g':
            print = true;
            break;
        case 'h':
            std::printf("usage: %s [-f]\n", argv[0]);
            std::printf("-f flushes downbeat queue\n");
            return 0;
        default:
            break;  // getopt has named the unknown option on standard error
        }
    }

    kvx_openlog("t2kbeat", KVX_LOG_OPTIONS, LOG_USER);
    if (!print) kvx_daemonize("t2kbeat", "/var/run/t2kbeat.pid");
    t2k_install_escalator();
    kvx_claim_key(KVX_QKEY_PULSED);  // anyone may post beats there, only this daemon reads them
    t2k_drain_queue();
    t2k_loop(s, print);
}
