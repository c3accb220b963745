// The debugger proxy: start-up (lock, detach, first packet, configuration request, flag files),
// the listener and the accept loop with one child relay per client.
#include "dbgproxyd/dbgproxyd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/kvx_cfgkeepd.h"
#include "common/kvx_log.h"
#include "common/kvx_login.h"
#include "common/kvx_path.h"
#include "common/kvx_pkt.h"
#include "common/kvx_queue.h"
#include "common/kvx_user_lock.h"

namespace {

constexpr const char *kLockResource = "gdb";
constexpr const char *kStopPrompt =
    "GDB service is active.  Would you like to stop GDB service [y/n]? ";
constexpr size_t kLoginMax = 32;

// State the signal handlers share with the main flow.
volatile sig_atomic_t connected = 0;     // the current session's child relay still runs
volatile sig_atomic_t lock_lost = 0;     // another user took the "gdb" lock over
volatile pid_t child_pid = 0;            // the child relay, 0 when there is none
int gdb_qid = -1;                        // key 13, looked up before any handler is installed
int wake_pipe[2] = {-1, -1};             // wakes the wait for a client after a takeover
link_msg wake_marker;                    // an empty packet posted to key 13 to end a receive

// Posts the empty packet to key 13 so a receive that is about to block (or blocks) returns. A
// full queue needs no marker: the receive will not block.
void post_marker() {
    if (gdb_qid >= 0) (void)kvx_sendmsgq_nolog(gdb_qid, &wake_marker, IPC_NOWAIT);
}

void on_sigchld(int) {
    const int saved = errno;
    int status;
    for (pid_t p; (p = waitpid(-1, &status, WNOHANG)) > 0;) {
        if (p == child_pid) {
            child_pid = 0;
            connected = 0;
        }
    }
    post_marker();
    errno = saved;
}

// The takeover callback of the lock: ends the child relay and wakes the main flow, which empties
// key 13, removes the mute flag and exits 0.
void gdb_lock_lost(int) {
    const int saved = errno;
    lock_lost = 1;
    if (child_pid > 0) kill(child_pid, SIGKILL);
    if (wake_pipe[1] >= 0) (void)!write(wake_pipe[1], "x", 1);
    post_marker();
    errno = saved;
}

// End of the service: key 13 emptied, the mute flag gone (heartbeats are watched again).
[[noreturn]] void service_end(int status) {
    // The relay is reaped here with the handlers held off: no marker may reach key 13 after it
    // was emptied, or the next start would take it for the appliance's first packet.
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    sigaddset(&block, SIGUSR1);
    sigprocmask(SIG_BLOCK, &block, nullptr);
    gdb_qid = -1;
    if (const pid_t relay = child_pid; relay > 0) {
        kill(relay, SIGKILL);
        int st;
        while (waitpid(relay, &st, 0) < 0 && errno == EINTR) {
        }
        child_pid = 0;
    }
    kvx_flushmsgq(KVX_QKEY_DBGPROXYD);
    if (unlink(kvx_board_path(DBGPROXYD_FLAG_MUTED).c_str()) < 0 && errno != ENOENT) {
        kvx_log_errno(LOG_ERR, "%s remove failed", DBGPROXYD_FLAG_MUTED);
    }
    if (lock_lost) kvx_log(LOG_INFO, "GDB service taken over by another user");
    std::exit(status);
}

void check_lock_lost() {
    if (lock_lost) service_end(0);
}

bool board_file_exists(const char *board_path) {
    struct stat st;
    return stat(kvx_board_path(board_path).c_str(), &st) == 0;
}

// Child side of a session: client bytes, one per packet, to the appliance's key 13.
int handle_gdb_to_pelox(int client) {
    void *pkt = kvx_malloc_pkt_buf(1);
    if (pkt == nullptr) {
        kvx_log(LOG_ERR, "malloc gdb pkt buf failed");
        return -1;
    }
    auto *byte = static_cast<unsigned char *>(pkt);
    int logged = 0;
    for (;;) {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(client, &rd);
        if (select(client + 1, &rd, nullptr, nullptr, nullptr) < 0) {
            if (errno == EINTR) continue;
            kvx_log_errno(LOG_ERR, "select failed");
            kvx_free_pkt_buf(pkt);
            return -1;
        }
        const ssize_t n = read(client, byte, 1);
        if (n == 0) {
            kvx_log(LOG_INFO, "GDB session disconnected - handle_gdb_to_pelox");
            kvx_free_pkt_buf(pkt);
            return 0;
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            kvx_log_errno(LOG_ERR, "read length %d", static_cast<int>(n));
            kvx_free_pkt_buf(pkt);
            return -1;
        }
        if (logged < DBGPROXYD_LOG_BYTES) {
            ++logged;
            kvx_log(LOG_INFO, "gdb: %c\n", static_cast<char>(*byte));
        }
        if (kvx_sendmsg_type_pkt(pkt, 1, KVX_QKEY_DBGPROXYD, 0) < 0) {
            kvx_log(LOG_ERR, "send packet failed");
            kvx_free_pkt_buf(pkt);
            return -1;
        }
    }
}

// Parent side of a session: appliance packets on key 13 to the client, until the child ends. Key
// 13 was emptied before the child started: the appliance may answer the child's first bytes
// before this side runs, and that answer is the client's.
int handle_pelox_to_gdb(int client, void *pkt, kvx_rx_drops &drops) {
    const auto *bytes = static_cast<const char *>(pkt);
    int logged = 0;
    while (connected && !lock_lost) {
        const int n = kvx_readmsg_pkt_only(pkt, DBGPROXYD_PKT_BUF, KVX_QKEY_DBGPROXYD, 0, drops);
        if (n < 0) {
            if (errno == EINTR) continue;  // the loop's test decides
            kvx_log_errno(LOG_ERR, "packet length of %d", n);
            return -1;
        }
        if (n == 0) continue;  // a wake-up marker (or an empty packet): nothing to write
        if (logged < DBGPROXYD_LOG_PACKETS) {
            ++logged;
            const std::string text(bytes, static_cast<size_t>(n));
            kvx_log(LOG_INFO, "pelox: %s\n", text.c_str());
        }
        for (int off = 0; off < n;) {
            const ssize_t w = write(client, bytes + off, static_cast<size_t>(n - off));
            if (w < 0) {
                if (errno == EINTR) return 0;
                kvx_log_errno(LOG_ERR, "write to socket failed");
                return -1;
            }
            off += static_cast<int>(w);
        }
    }
    if (!lock_lost) kvx_log(LOG_INFO, "GDB session disconnected - handle_pelox_to_gdb");
    return 0;
}

void install(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: the signal cuts the blocking waits short
    sigaction(sig, &sa, nullptr);
}

// Runs the board script that shows the active modes (no shell, no arguments).
void run_switch_script() {
    const std::string path = kvx_board_path(DBGPROXYD_SWITCH_SCRIPT);
    const pid_t pid = fork();
    if (pid == 0) {
        execl(path.c_str(), path.c_str(), static_cast<char *>(nullptr));
        std::fprintf(stderr, "%s: %s\n", path.c_str(), std::strerror(errno));
        _exit(127);
    }
    if (pid > 0) {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

// The accept loop; returns only through service_end or an exit.
[[noreturn]] void accept_loop(int listener, bool resident, void *pkt) {
    kvx_rx_drops drops;
    for (;;) {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(listener, &rd);
        FD_SET(wake_pipe[0], &rd);
        const int top = listener > wake_pipe[0] ? listener : wake_pipe[0];
        if (select(top + 1, &rd, nullptr, nullptr, nullptr) < 0) {
            check_lock_lost();
            if (errno == EINTR) continue;
            kvx_log_errno(LOG_ERR, "select failed");
            service_end(1);
        }
        check_lock_lost();
        if (!FD_ISSET(listener, &rd)) continue;
        install(SIGCHLD, on_sigchld);
        signal(SIGPIPE, SIG_IGN);

        const int client = accept(listener, nullptr, nullptr);
        if (client < 0) {
            check_lock_lost();
            if (errno == EINTR || errno == ECONNABORTED) continue;
            kvx_log_errno(LOG_ERR, "accept failed");
            service_end(1);
        }
        kvx_log(LOG_INFO, "accepted client GDB connection");
        connected = 1;
        kvx_log(LOG_INFO, "fork a child to process the GDB connection");
        // Nothing from before this session reaches its client; emptied before the child can send
        // anything, so no answer to it is thrown away.
        kvx_flushmsgq(KVX_QKEY_DBGPROXYD);
        // The handler must not see the new child before its pid is recorded.
        sigset_t block, old;
        sigemptyset(&block);
        sigaddset(&block, SIGCHLD);
        sigprocmask(SIG_BLOCK, &block, &old);
        const pid_t pid = fork();
        if (pid < 0) {
            kvx_log_errno(LOG_ERR, "fork failed");
            connected = 0;
            sigprocmask(SIG_SETMASK, &old, nullptr);
            service_end(1);
        }
        if (pid == 0) {
            signal(SIGCHLD, SIG_DFL);
            signal(SIGUSR1, SIG_DFL);
            sigprocmask(SIG_SETMASK, &old, nullptr);
            close(listener);
            close(wake_pipe[0]);
            close(wake_pipe[1]);
            // _exit: the relay shares the parent's memory image and must not run its exit work.
            if (handle_gdb_to_pelox(client) == 0) _exit(0);
            kvx_log(LOG_ERR, "gdb to pelox returned with error");
            _exit(1);
        }
        child_pid = pid;
        sigprocmask(SIG_SETMASK, &old, nullptr);

        const int rc = handle_pelox_to_gdb(client, pkt, drops);
        check_lock_lost();
        if (rc != 0) {
            kvx_log(LOG_ERR, "pelox to gdb returned with error");
            close(client);
            service_end(1);  // kills the child relay
        }
        close(client);
        // A session cut short by a signal other than the child's end: the relay goes too.
        sigprocmask(SIG_BLOCK, &block, &old);
        const pid_t left = child_pid;
        if (left > 0) {
            kill(left, SIGKILL);
            int status;
            while (waitpid(left, &status, 0) < 0 && errno == EINTR) {
            }
            child_pid = 0;
            connected = 0;
        }
        sigprocmask(SIG_SETMASK, &old, nullptr);
        kvx_flushmsgq(KVX_QKEY_DBGPROXYD);
        if (!resident) service_end(0);
    }
}

}  // namespace

dbgproxyd_options dbgproxyd_parse(int argc, char **argv) {
    dbgproxyd_options o;
    optind = 1;
    for (int opt; (opt = getopt(argc, argv, "mhixs")) != -1;) {
        switch (opt) {
        case 'm': o.modes = true; break;
        case 'h': o.help = true; break;
        case 'i': o.telnet = true; break;
        case 'x': o.resident = true; break;
        case 's': o.stop = true; break;
        default: break;  // ignored
        }
    }
    return o;
}

void dbgproxyd_usage(const char *prog) {
    std::fprintf(stderr, "usage: %s [-i] [-x] [-m] [-s]\n", prog);
    std::fprintf(stderr, "\t-i\tstart insecure telnet mode\n");
    std::fprintf(stderr, "\t-x\thave GDB remain resident after client disconnect\n");
    std::fprintf(stderr, "\t-m\tshow active GDB modes\n");
    std::fprintf(stderr, "\t-s\tstop active GDB modes\n");
}

int gdb_locking(bool stop) {
    std::string user = kvx_login_name();
    if (user.empty()) {
        kvx_log(LOG_ERR, "unable to retrieve login name in gdb_locking method");
        std::exit(1);
    }
    if (user.size() > kLoginMax) user.resize(kLoginMax);

    int rc = stop ? get_user_lock_prompt(kLockResource, nullptr, kStopPrompt)
                  : get_user_lock_interactive(kLockResource, nullptr);
    if (rc == USER_LOCK_DECLINED) return -1;
    if (rc != USER_LOCK_HELD) {
        kvx_log_errno(LOG_ERR, "first lock failed: %s", user_lock_strerror(rc));
        return -1;
    }
    if (stop) {
        std::printf("GDB service stopped.\n");
        std::fflush(stdout);
        kvx_log(LOG_INFO, "GDB session was stopped by USER");
    }
    release_user_lock();
    if (daemon(1, 0) < 0) {
        kvx_log_errno(LOG_ERR, "daemon gdb failed");
        return -1;
    }
    rc = get_user_lock(kLockResource, gdb_lock_lost);
    if (rc == USER_LOCK_DECLINED) return -1;
    if (rc != USER_LOCK_HELD) {
        kvx_log_errno(LOG_ERR, "second lock failed: %s", user_lock_strerror(rc));
        return -1;
    }
    // The lock module restarts interrupted calls; the takeover must cut the waits short instead.
    install(SIGUSR1, user_lock_on_sigusr1);
    return user_lock_write_owner(user.c_str(), getpid()) == USER_LOCK_HELD ? 0 : -1;
}

int dbgproxyd_listen(bool telnet) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        kvx_log_errno(LOG_ERR, "socket failed");
        return -1;
    }
    const int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
        kvx_log_errno(LOG_ERR, "setsockopt failed");
        close(fd);
        return -1;
    }
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    if (telnet) {
        kvx_log(LOG_INFO, "Telnet Socket...");
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(DBGPROXYD_TELNET_PORT);
    } else {
        kvx_log(LOG_INFO, "SSH Socket...");
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(DBGPROXYD_SSH_PORT);
    }
    if (bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) < 0) {
        kvx_log_errno(LOG_ERR, "bind failed");
        close(fd);
        return -1;
    }
    if (listen(fd, DBGPROXYD_BACKLOG) < 0) {
        kvx_log_errno(LOG_ERR, "listen failed");
        close(fd);
        return -1;
    }
    return fd;
}

int dbgproxyd_send_cfg(uint8_t cmd) {
    if (cmd == CFGKEEPD_CMD_GDB_TELNET) {
        kvx_log(LOG_INFO, "Sending a packet to setkeepd for GDB telnet config");
    } else {
        kvx_log(LOG_INFO, "Sending a packet to setkeepd to enable TCP forwarding");
    }
    if (cfgkeepd_send_cmd(cmd) != 0) {
        kvx_log_errno(LOG_ERR, "packet to setkeepd failed");
        return -1;
    }
    return 0;
}

int dbgproxyd_create_flag(const char *board_path) {
    const std::string path = kvx_board_path(board_path);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0444);
    if (fd < 0) {
        kvx_log_errno(LOG_ERR, "%s create failed", board_path);
        return -1;
    }
    (void)fchmod(fd, 0444);  // whatever the creation mask
    close(fd);
    return 0;
}

int dbgproxyd_run(const dbgproxyd_options &o) {
    if (o.help) return 0;
    if (o.modes) {
        run_switch_script();
        return 0;
    }
    kvx_openlog(kLockResource, KVX_LOG_OPTIONS, LOG_USER);
    if (gdb_locking(o.stop) != 0) return 1;
    if (o.stop) return 0;

    // From here on this process is the service: every end goes through service_end.
    wake_marker.hdr.priority = 1;
    wake_marker.hdr.type = KVX_MSG_TYPE_PKT;
    wake_marker.hdr.size = static_cast<uint32_t>(KVX_PKT_HDR_SIZE - 4);
    wake_marker.dest = KVX_QKEY_DBGPROXYD;
    // Anyone may post there, only this service reads it.
    gdb_qid = kvx_claim_key(KVX_QKEY_DBGPROXYD);
    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) < 0) {
        kvx_log_errno(LOG_ERR, "pipe failed");
        service_end(1);
    }
    check_lock_lost();

    kvx_log(LOG_INFO, "gdb intiated");
    void *pkt = kvx_malloc_pkt_buf(DBGPROXYD_PKT_BUF);
    if (pkt == nullptr) {
        kvx_log(LOG_ERR, "malloc pelox pkt buf failed");
        service_end(1);
    }

    const char *mode_flag = o.telnet ? DBGPROXYD_FLAG_TELNET : DBGPROXYD_FLAG_FORWARDING;
    if (!board_file_exists(mode_flag)) {
        // The appliance's debugger stub announces itself with a first packet.
        kvx_rx_drops drops;
        int n;
        do {
            n = kvx_readmsg_pkt_only(pkt, DBGPROXYD_PKT_BUF, KVX_QKEY_DBGPROXYD, 0, drops);
            check_lock_lost();
            // An empty packet is no announcement (the appliance's packets carry bytes).
        } while ((n < 0 && errno == EINTR) || n == 0);
        if (n < 0) {
            kvx_log_errno(LOG_ERR, "first packet failed");
            service_end(1);
        }
        if (dbgproxyd_send_cfg(o.telnet ? CFGKEEPD_CMD_GDB_TELNET : CFGKEEPD_CMD_TCP_FORWARDING) ==
            0) {
            dbgproxyd_create_flag(mode_flag);
        }
    }
    if (!board_file_exists(DBGPROXYD_FLAG_MUTED)) dbgproxyd_create_flag(DBGPROXYD_FLAG_MUTED);

    kvx_log(LOG_INFO, "Socket being created to accept client connection");
    const int listener = dbgproxyd_listen(o.telnet);
    if (listener < 0) {
        kvx_log(LOG_ERR, "socket create failed");
        service_end(1);
    }
    kvx_log(LOG_INFO, o.telnet ? "Socket ACTIVE for client TELNET connection"
                               : "Socket ACTIVE for client SSH connection");
    accept_loop(listener, o.resident, pkt);
}
