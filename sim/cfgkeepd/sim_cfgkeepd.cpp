// Stand-in for the module's configuration daemon on queue key 20.
//
//   sim_cfgkeepd [-r journal] [-s commands] [-x commands]
//
// commands: a comma-separated list of kill, copy, gdb, tcp, or all.
//   -s  stay silent on those commands: journal them, do nothing, answer nothing
//   -x  fail those commands: journal them, do nothing, answer a copy with result 1
//
// Every packet is journaled as "pkt <payload length> <destination> <payload in hex>", followed by
// one line for what was done:
//   kill <pid> sent|silent|failed|refused|error <errno>   SIGUSR1 to the pid at bytes 8..11
//   copy <seq> <source> <destination> <result>|silent   the source replaces the destination
//                                                         (board paths), answered on key 29
//   gdb_telnet [silent|failed], tcp_forwarding [silent|failed]
//   unknown <command>, short, notpkt
// Runs in the foreground until it is killed.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/msg.h>
#include <unistd.h>
#include <vector>

#include "common/kvx_cfgkeepd.h"
#include "common/kvx_log.h"
#include "common/kvx_path.h"
#include "common/kvx_pkt.h"
#include "common/kvx_queue.h"
#include "sim/journal/sim_journal.h"

namespace {

enum command_bit : unsigned { KILL = 1, COPY = 2, GDB = 4, TCP = 8, ALL = 15 };

unsigned parse_commands(std::string_view list) {
    unsigned bits = 0;
    while (!list.empty()) {
        const size_t comma = list.find(',');
        const std::string_view word = list.substr(0, comma);
        if (word == "kill") bits |= KILL;
        else if (word == "copy") bits |= COPY;
        else if (word == "gdb") bits |= GDB;
        else if (word == "tcp") bits |= TCP;
        else if (word == "all") bits |= ALL;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return bits;
}

struct behaviour {
    unsigned silent = 0;
    unsigned fail = 0;
    const char *mode(unsigned bit) const {
        if ((silent & bit) != 0) return "silent";
        if ((fail & bit) != 0) return "failed";
        return nullptr;
    }
};

// Replaces destination with source's content: temporary file, fsync, rename. 0 or errno.
int copy_into_place(const std::string &source, const std::string &destination) {
    const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    const std::string tmp = destination + ".cfgkeepd";
    const int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        const int e = errno;
        close(in);
        return e;
    }
    char buf[4096];
    int err = 0;
    for (;;) {
        const ssize_t n = read(in, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0 || write(out, buf, static_cast<size_t>(n)) != n) {
            err = errno != 0 ? errno : EIO;
            break;
        }
    }
    if (err == 0 && fsync(out) < 0) err = errno;
    close(in);
    if (close(out) < 0 && err == 0) err = errno;
    if (err == 0 && rename(tmp.c_str(), destination.c_str()) < 0) err = errno;
    if (err != 0) unlink(tmp.c_str());
    return err;
}

void answer_copy(uint8_t seq, uint8_t result) {
    void *p = kvx_malloc_pkt_buf(sizeof(cfgkeepd_pkt));
    if (p == nullptr) return;
    auto *reply = static_cast<cfgkeepd_pkt *>(p);
    cfgkeepd_fill_header(reply, seq, CFGKEEPD_CMD_COPY_FILE, 0);
    reply->status = result;
    kvx_sendmsg_type_pkt_local(p, sizeof(cfgkeepd_pkt), CFGKEEPD_REPLY_KEY, 0);
    kvx_free_pkt_buf(p);
}

void do_kill(const behaviour &b, const unsigned char *p, int n) {
    if (n < static_cast<int>(sizeof(cfgkeepd_kill_session_pkt))) {
        sim_journal("short");
        return;
    }
    cfgkeepd_kill_session_pkt pkt;
    std::memcpy(&pkt, p, sizeof pkt);
    const int pid = static_cast<int>(pkt.pid.get());
    if (const char *m = b.mode(KILL)) {
        sim_journal("kill %d %s", pid, m);
    } else if (pid <= 1 || pid == getpid()) {
        sim_journal("kill %d refused", pid);   // never a process group, init or itself
    } else if (kill(pid, SIGUSR1) < 0) {
        sim_journal("kill %d error %d", pid, errno);
    } else {
        sim_journal("kill %d sent", pid);
    }
}

void do_copy(const behaviour &b, const unsigned char *p, int n) {
    if (n < static_cast<int>(sizeof(cfgkeepd_copy_file_pkt))) {
        sim_journal("short");
        return;
    }
    cfgkeepd_copy_file_pkt pkt;
    std::memcpy(&pkt, p, sizeof pkt);
    const uint8_t seq = pkt.hdr.seq;
    const std::string source(pkt.source, strnlen(pkt.source, sizeof pkt.source));
    const std::string destination(pkt.destination,
                                  strnlen(pkt.destination, sizeof pkt.destination));
    if ((b.silent & COPY) != 0) {
        sim_journal("copy %u %s %s silent", seq, source.c_str(), destination.c_str());
        return;
    }
    uint8_t result = 1;
    if ((b.fail & COPY) == 0) {
        const bool terminated = source.size() < sizeof pkt.source &&
                                destination.size() < sizeof pkt.destination;
        const bool absolute = !source.empty() && source[0] == '/' && !destination.empty() &&
                              destination[0] == '/';
        result = 2;
        if (terminated && absolute) {
            result = copy_into_place(kvx_board_path(source), kvx_board_path(destination)) == 0
                         ? 0
                         : 3;
        }
    }
    sim_journal("copy %u %s %s %u", seq, source.c_str(), destination.c_str(), result);
    answer_copy(seq, result);
}

void do_flag_command(const behaviour &b, unsigned bit, const char *name) {
    if (const char *m = b.mode(bit)) {
        sim_journal("%s %s", name, m);
    } else {
        sim_journal("%s", name);
    }
}

}  // namespace

int main(int argc, char **argv) {
    const char *journal = nullptr;
    behaviour b;
    for (int opt; (opt = getopt(argc, argv, "r:s:x:")) != -1;) {
        switch (opt) {
        case 'r': journal = optarg; break;
        case 's': b.silent |= parse_commands(optarg); break;
        case 'x': b.fail |= parse_commands(optarg); break;
        default:
            std::fprintf(stderr, "usage: %s [-r journal] [-s commands] [-x commands]\n", argv[0]);
            return 2;
        }
    }
    if (!sim_journal_open(journal)) {
        std::perror("sim_cfgkeepd: journal");
        return 2;
    }
    kvx_openlog("sim_cfgkeepd", KVX_LOG_OPTIONS, LOG_USER);

    void *buf = kvx_malloc_pkt_buf(KVX_PKT_MAX_PAYLOAD);
    if (buf == nullptr) return 2;
    const auto *bytes = static_cast<const unsigned char *>(buf);
    for (;;) {
        // Preset to a packet's type: a failed receive then reads as one, not as "not a packet".
        kvx_pkt_msg(buf)->hdr.type = KVX_MSG_TYPE_PKT;
        const int n = kvx_readmsg_type_pkt(buf, KVX_PKT_MAX_PAYLOAD, KVX_QKEY_CFGKEEPD, MSG_NOERROR);
        if (n == -3) {
            sim_journal("notpkt");
            continue;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            return 2;
        }
        sim_journal("pkt %d %u %s", n, static_cast<unsigned>(kvx_pkt_msg(buf)->dest),
                    sim_hex(bytes, static_cast<size_t>(n)).c_str());
        if (n < static_cast<int>(sizeof(cfgkeepd_pkt))) {
            sim_journal("short");
            continue;
        }
        switch (bytes[1]) {
        case CFGKEEPD_CMD_KILL_SESSION: do_kill(b, bytes, n); break;
        case CFGKEEPD_CMD_COPY_FILE: do_copy(b, bytes, n); break;
        case CFGKEEPD_CMD_GDB_TELNET: do_flag_command(b, GDB, "gdb_telnet"); break;
        case CFGKEEPD_CMD_TCP_FORWARDING: do_flag_command(b, TCP, "tcp_forwarding"); break;
        default: sim_journal("unknown %u", static_cast<unsigned>(bytes[1])); break;
        }
    }
}
