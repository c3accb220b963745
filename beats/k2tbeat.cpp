// k2tbeat: the heartbeat sender daemon.
//
//   k2tbeat [-h] [-k token]
//
// -k sends one upbeat carrying the token and exits without touching the record or the log.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "beats/k2t.h"
#include "beats/safe_io.h"
#include "common/kvx_clock_file.h"
#include "common/kvx_log.h"
#include "common/kvx_path.h"

namespace {

void usage(const char *prog) {
    std::printf("usage: %s [-k key_value]\n", prog);
    std::printf("-k sends an upbeat carrying that token number\n");
}

// A decimal token that fits the packet's 32-bit word (negative numbers wrap as on the board).
bool parse_token(const char *text, long long &value) {
    errno = 0;
    char *end = nullptr;
    value = std::strtoll(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value >= INT32_MIN && value <= UINT32_MAX;
}

}  // namespace

int main(int argc, char **argv) {
    kvx_clock_file_from_env();
    for (int opt; (opt = getopt(argc, argv, "hk:")) != -1;) {
        if (opt == 'h') {
            usage(argv[0]);
            return 0;
        }
        if (opt == 'k') {
            long long token = 0;
            if (!parse_token(optarg, token)) {
                usage(argv[0]);
                return 1;
            }
            std::printf("Sending upbeat %lld\n", token);
            std::fflush(stdout);
            send_upbeat(static_cast<uint32_t>(token));
            return 0;
        }
    }

    kvx_openlog("k2tbeat", KVX_LOG_OPTIONS, LOG_USER);
    k2t_state s;
    s.stats_fd = open(kvx_board_path(K2T_STATS_FILE).c_str(), O_RDWR | O_CLOEXEC);
    if (s.stats_fd < 0) {
        kvx_log_errno(LOG_ERR, "k2tbeat cannot read in stats");
        return 1;
    }
    if (safe_read(s.stats_fd, &s.stats, sizeof s.stats) != static_cast<ssize_t>(sizeof s.stats)) {
        kvx_log_errno(LOG_ERR, "bad safe_read");
    }
    stat_inc(s.stats.k2t_restarts);
    if (stats_record_rewrite(s.stats_fd, &s.stats, sizeof s.stats) !=
        static_cast<ssize_t>(sizeof s.stats)) {
        kvx_log_errno(LOG_ERR, "bad safe_write: k2t_restarts");
    }
    kvx_daemonize("k2tbeat", "/var/run/k2tbeat.pid");
    k2t_loop(s);
}
