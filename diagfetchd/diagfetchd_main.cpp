// diagfetchd: collects files, listings and core checks from the appliance's web server for the
// remote support daemons. No options; it always detaches.
#include <cerrno>
#include <cstdlib>
#include <curl/curl.h>
#include <new>

#include "common/kvx_clock_file.h"
#include "common/kvx_log.h"
#include "diagfetchd/cd_ctrl.h"

int main() {
    kvx_openlog("diagfetchd", KVX_LOG_OPTIONS, LOG_USER);
    kvx_clock_file_from_env();  // simulation runs only; nothing changes on the board
    kvx_log(LOG_INFO, "diagfetchd started");
    // The start is counted before the pid file is locked: a second copy counts one too.
    cd_stats_open();
    cd_count(g_cd_stats.starts);
    cd_stats_write(g_cd_stats_fd, &g_cd_stats, sizeof g_cd_stats);
    kvx_daemonize("diagfetchd", CD_PID_FILE);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto *cb = new (std::nothrow) cd_ctrl_blk{};
    if (cb == nullptr) {
        errno = ENOMEM;
        kvx_log_errno(LOG_ERR, "memory allocation failure for cd_ctrl_blk");
        return 1;
    }
    cd_init(cb);
    cd_main_loop(cb);
}
