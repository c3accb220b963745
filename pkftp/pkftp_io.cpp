#include "pkftp/pkftp_io.h"

#include <cerrno>
#include <csignal>
#include <sys/msg.h>

#include "common/kvx_log.h"
#include "common/kvx_pkt.h"

void pkftp_pkt_free::operator()(unsigned char *p) const { kvx_free_pkt_buf(p); }

pkftp_pkt pkftp_alloc_pkt(int n) { return pkftp_pkt(static_cast<unsigned char *>(kvx_malloc_pkt_buf(n))); }

int pkftp_receive(void *buf, int max, int key, unsigned *dropped) {
    errno = 0;  // a received non-packet also gives a negative result, with errno untouched
    const int n = kvx_readmsg_type_pkt(buf, max, key, 0);
    if (n < 0 && errno == E2BIG) {
        const int saved = errno;
        const int cut = kvx_readmsg_type_pkt(buf, max, key, IPC_NOWAIT | MSG_NOERROR);
        ++*dropped;
        kvx_log(LOG_INFO, "dropped an oversized message on queue %d (%d bytes kept)", key, cut);
        errno = saved;
    }
    return n;
}

int pkftp_send(void *buf, int len, int dest) {
    sigset_t alarm, old;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    sigprocmask(SIG_BLOCK, &alarm, &old);
    const int r = kvx_sendmsg_type_pkt(buf, len, dest, 0);
    const int saved = errno;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return r;
}
