// Stand-in for the microcontroller daemon on queue key 4, linking the microcontroller library.
//
//   sim_mcud [-s] [-l ms]
//
// At start it runs agent_init and lm77_init. Requests on key 4 of type 3 go to agent_api, of
// type 4 to lm77_api; anything else (another type, another size) is dropped and counted. A
// thread blocks in read(2) on /dev/mcudrv and hands each pending byte to the main loop, which
// serves one thing at a time: line 25 runs agent_event_handler, line 27 (the LM77's alarm)
// lm77_event_handler, line 26 (hold-off) waits 3 s; then the lines are enabled again.
// -s: silent, requests are received and never answered. -l: every answer comes that late.
// Logs "mcud ready" once initialised. Runs until killed.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>

#include "common/kvx_clock.h"
#include "common/kvx_log.h"
#include "common/kvx_path.h"
#include "common/kvx_queue.h"
#include "mcucli/agent.h"
#include "mcucli/lm77.h"

namespace {

int pipe_fd[2] = {-1, -1};

void reader() {
    for (;;) {
        const int fd = agent_open_drv();
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            continue;
        }
        unsigned char b = 0;
        const ssize_t n = read(fd, &b, 1);
        close(fd);
        if (n == 1) {
            (void)!write(pipe_fd[1], &b, 1);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

void serve_lines(unsigned bits) {
    if (bits & AGENT_IRQ_HOLDOFF) {
        kvx_sleep(3);
        for (int line = AGENT_IRQ_FIRST; line <= AGENT_IRQ_LAST; ++line) agent_enable_intr(line);
        return;
    }
    if (bits & AGENT_IRQ_FIFO) {
        agent_event_handler();
        agent_enable_intr(25);
    }
    if (bits & AGENT_IRQ_27) {
        lm77_event_handler();
        agent_enable_intr(AGENT_LM77_IRQ);
    }
    if (bits & AGENT_IRQ_28) agent_enable_intr(28);
}

}  // namespace

int main(int argc, char **argv) {
    bool silent = false;
    int late_ms = 0;
    int opt;
    while ((opt = getopt(argc, argv, "sl:")) != -1) {
        if (opt == 's') silent = true;
        else if (opt == 'l') late_ms = std::atoi(optarg);
        else return 2;
    }
    kvx_openlog("mcud", LOG_PID | LOG_CONS | LOG_NDELAY, LOG_DAEMON);
    if (pipe2(pipe_fd, O_CLOEXEC) != 0) return 1;
    // agent_init sees to key 4 first, as the daemon side does wherever it runs.
    const int arc = agent_init();
    const int lrc = lm77_init();
    const int qid = kvx_getqid(KVX_QKEY_MCUD, 0);
    if (qid < 0) return 1;
    kvx_log(LOG_INFO, "mcud ready (agent %d, lm77 %d)", arc, lrc);
    std::thread(reader).detach();
    unsigned long dropped = 0;
    for (;;) {
        pollfd p{pipe_fd[0], POLLIN, 0};
        if (poll(&p, 1, 20) > 0) {
            unsigned char b = 0;
            if (read(pipe_fd[0], &b, 1) == 1) serve_lines(b);
        }
        for (;;) {
            union {
                agent_req req;
                unsigned char raw[64];
            } m{};
            m.req.hdr.priority = 1;
            m.req.hdr.size = sizeof(m.raw) - 4;
            const int n = kvx_readmsgq(qid, &m, 0, IPC_NOWAIT | MSG_NOERROR);
            if (n < 0) break;
            const uint32_t type = m.req.hdr.type.get();
            if (n != static_cast<int>(sizeof(agent_req) - 4) ||
                (type != KVX_MSG_TYPE_AGENT && type != KVX_MSG_TYPE_LM77)) {
                if (dropped++ % 100 == 0) kvx_log(LOG_WARNING, "mcud: dropped %lu bad requests", dropped);
                continue;
            }
            if (silent) continue;
            if (late_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(late_ms));
            if (type == KVX_MSG_TYPE_AGENT) agent_api(m.req);
            else lm77_api(m.req);
        }
    }
}
