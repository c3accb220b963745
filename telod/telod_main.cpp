// telod: turns telo mail orders from queue key 11 into e-mails, one child process per mail.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "common/kvx_log.h"
#include "common/kvx_queue.h"
#include "telod/telod.h"

int main(int argc, char **argv) {
    telod_options opt;
    // Silences getopt's own message. An unknown option, a missing argument and -h end alike in the
    // usage line and exit code 1.
    opterr = 0;
    for (int c; (c = getopt(argc, argv, "hfd:")) != -1;) {
        switch (c) {
        case 'd':
            opt.debug = std::atoi(optarg);
            break;
        case 'f':
            opt.foreground = true;
            break;
        default:
            std::fprintf(stderr, "usage: %s [-d dbg_level] [-f]\n", argv[0]);
            return 1;
        }
    }

    kvx_openlog("telod", KVX_LOG_OPTIONS, LOG_USER);
    if (!opt.foreground) {
        kvx_daemonize("telod", "/var/run/telod.pid");
        kvx_log(LOG_INFO, "Starting telod in background...\n");
    } else {
        kvx_log(LOG_INFO, "Starting telod in foreground...\n");
    }
    // A failure here is logged but does not stop the start; orders are still received.
    if (telod_install_sigchld() != 0) kvx_log_errno(LOG_ERR, "Couldn't set sigchld handler");

    // Anyone may post orders, only this daemon reads them.
    const int qid = kvx_claim_key(KVX_QKEY_MAILERD);
    if (qid < 0) return 1;

    unsigned dropped = 0;
    for (;;) {
        // Runs before each blocking receive. The end of a child interrupts that receive, which
        // continues the loop and so comes back here to log the child without waiting for the next
        // order.
        telod_report_children();
        telod_rx rx;
        switch (telod_receive(qid, rx, dropped)) {
        case telod_rx_result::interrupted:
        case telod_rx_result::dropped:
            continue;
        case telod_rx_result::failed:
            return 1;
        case telod_rx_result::order:
            break;
        }
        pid_t first = -1;
        pid_t reminder = -1;
        if (telod_handle_order(opt, rx.order, &first, &reminder) != 0) return 1;
        // A foreground run ends after the first order handled; interrupted waits and dropped
        // messages do not count as one.
        if (opt.foreground) return 0;
    }
}
