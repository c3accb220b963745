// pkftp_rcvr: no options. Detaches, holds /var/run/pkftp_rcvr.pid and receives the files the
// appliance pushes on queue key 8 until it is killed.
#include "common/kvx_log.h"
#include "pkftp/pkftp_rcvr.h"

int main() {
    kvx_daemonize("pkftp_rcvr", "/var/run/pkftp_rcvr.pid");
    pkftp_rcvr_state st;
    // Without its buffers, queues or timer the daemon cannot serve; the process watcher
    // restarts it.
    if (pkftp_rcvr_init(st) != 0) return 1;
    pkftp_rcvr_loop(st);
}
