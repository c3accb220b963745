/*
 * Moves packets between queues and buffers, and bytes between buffers and files, while a timer
 * signal may interrupt each call. Receiving lets a tick end the wait, sending holds the tick back,
 * and the two file loops simply retry. pkftp_setup_queues claims both keys before it installs the
 * handler that posts ticks.
 */
#include "pkftp/pkftp_io.h"

#include <cerrno>
#include <csignal>
#include <sys/msg.h>
#include <unistd.h>

#include "common/kvx_log.h"
#include "common/kvx_pkt.h"
#include "pkftp/pkftp_timer.h"

void pkftp_pkt_free::operator()(unsigned char *p) const { kvx_free_pkt_buf(p); }

pkftp_pkt pkftp_alloc_pkt(int n) {
    return pkftp_pkt(static_cast<unsigned char *>(kvx_malloc_pkt_buf(n)));
}

int pkftp_receive(void *buf, int max, int key, unsigned *dropped) {
    // Each daemon receives on one service queue: one tally, so the log stays bounded.
    static kvx_rx_drops drops;
    // The tally runs for the life of the process, so only its growth during this call is added to
    // the caller's count: 5 before and 7 after adds 2.
    const unsigned long before = drops.total();
    const int n = kvx_readmsg_pkt_only(buf, max, key, 0, drops);
    *dropped += static_cast<unsigned>(drops.total() - before);
    return n;
}

int pkftp_send(void *buf, int len, int dest) {
    sigset_t alarm, old;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    sigprocmask(SIG_BLOCK, &alarm, &old);
    const int r = kvx_sendmsg_type_pkt(buf, len, dest, 0);
    // Restoring the mask can run the pending handler at once, and either may change errno, which
    // the caller needs from the send.
    const int saved = errno;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return r;
}

ssize_t pkftp_read_full(int fd, unsigned char *p, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = read(fd, p + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

int pkftp_write_full(int fd, const unsigned char *p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as failure, since retrying it could loop forever.
        if (w <= 0) return -1;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return 0;
}

int pkftp_setup_queues(int service_key, int tick_key, const char *sig_fail_text) {
    // Anyone may post to both keys, only this daemon reads them.
    const int qid = kvx_claim_key(service_key);
    if (qid < 0 || kvx_claim_key(tick_key) < 0) return -1;
    if (pkftp_install_alarm(tick_key) != 0) {
        kvx_log_errno(LOG_ERR, "%s", sig_fail_text);
        return -1;
    }
    return qid;
}
