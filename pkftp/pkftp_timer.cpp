#include "pkftp/pkftp_timer.h"

#include <cerrno>
#include <csignal>
#include <sys/time.h>

#include "common/kvx_log.h"

namespace {

int real_timer(unsigned first, unsigned interval) {
    struct itimerval it {};
    it.it_value.tv_sec = first;
    it.it_interval.tv_sec = interval;
    return setitimer(ITIMER_REAL, &it, nullptr);
}

pkftp_timer_fn timer_fn = real_timer;

// Set once before the handler is installed; read only by the handler.
volatile sig_atomic_t tick_qid = -1;
kvx_hdr tick_msg;
// Error number of the last post that failed in the handler, 0 when none is unreported.
volatile sig_atomic_t tick_post_errno = 0;

// Room for a tick and for anything larger that someone else put on the queue; a longer
// message is cut on receipt.
struct tick_rx {
    kvx_hdr hdr;
    unsigned char rest[64];
};

}  // namespace

int pkftp_set_timer(unsigned first, unsigned interval, const char *fail_text) {
    if (timer_fn(first, interval) == 0) return 0;
    KVX_LOG_PLACE(LOG_INFO, "%s", fail_text);
    return -1;
}

void pkftp_timer_install(pkftp_timer_fn fn) { timer_fn = fn != nullptr ? fn : real_timer; }

kvx_hdr pkftp_tick() {
    kvx_hdr h;
    h.priority = 1;
    h.type = KVX_MSG_TYPE_TICK;
    h.pid = 0;
    h.sender_key = 0;
    h.size = sizeof(kvx_hdr) - 4;
    return h;
}

void pkftp_alarm_handler(int) {
    const int saved = errno;
    // Never waits: a timer queue filled by a stray writer must not hang the daemon inside its
    // handler (the loop that would empty the queue is the code it interrupted).
    if (kvx_sendmsgq_nolog(tick_qid, &tick_msg, IPC_NOWAIT) != 0) tick_post_errno = errno;
    errno = saved;
}

int pkftp_install_alarm(int tick_key) {
    tick_msg = pkftp_tick();
    tick_qid = kvx_getqid(tick_key, 0);
    if (tick_qid < 0) return -1;
    struct sigaction sa {};
    sa.sa_handler = pkftp_alarm_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the tick cuts the blocking receive short
    return sigaction(SIGALRM, &sa, nullptr);
}

bool pkftp_poll_tick(int tick_key, unsigned *dropped) {
    // A tick the handler could not post (a stray writer filled the timer queue) is still a
    // time-out that fell due: it counts as the tick, so the transfer's wait keeps its deadline.
    bool missed = false;
    if (tick_post_errno != 0) {
        errno = tick_post_errno;
        tick_post_errno = 0;
        missed = true;
        static kvx_log_limit missed_log;
        kvx_log_limited(missed_log, 1, LOG_ERR, "Couldn't send timeout msg ");
    }
    const int qid = kvx_getqid(tick_key, 0);
    if (qid < 0) return missed;
    tick_qid = qid;  // the queue of now, should the key's have been made anew
    for (;;) {
        tick_rx rx{};
        rx.hdr.size = sizeof rx - 4;
        const int n = kvx_readmsgq(qid, &rx, 0, IPC_NOWAIT | MSG_NOERROR);
        if (n < 0) return missed;
        if (n == static_cast<int>(sizeof(kvx_hdr) - 4) && rx.hdr.priority == 1 &&
            rx.hdr.type == KVX_MSG_TYPE_TICK && rx.hdr.size == sizeof(kvx_hdr) - 4) {
            return true;
        }
        ++*dropped;
        // Anyone may fill the timer queue: a few lines a minute, however many are dropped.
        KVX_LOG_PLACE(LOG_DEBUG, "dropped a message of %d bytes on the timer queue", n);
    }
}
