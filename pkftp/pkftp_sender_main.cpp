// pkftp_sender: no options. Detaches, holds /var/run/pkftp_sender.pid and serves requests for
// module files on queue key 19 until it is killed.
#include "common/kvx_log.h"
#include "pkftp/pkftp_sender.h"

int main() {
    kvx_daemonize("pkftp_sender", "/var/run/pkftp_sender.pid");
    pkftp_sender_state st;
    // Without its buffers, queues or timer the daemon cannot serve; the process watcher
    // restarts it.
    if (pkftp_sender_init(st) != 0) return 1;
    pkftp_sender_loop(st);
}
