/*
 * Bridges debugger bytes between the line and a gdbserver child process through two pipes. The
 * first '$' in a packet for the debugger starts the child. Later packets are written to its input,
 * and its output is read only by sim_gdb_poll, so the caller's loop must keep polling. The pid and
 * both descriptors are set together at start and reset to -1 together at the end, and those values
 * decide whether a session exists.
 */
#include "sim/appliance/sim_gdb.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// O_CLOEXEC keeps the parent's pipe ends out of the new program. The dup2 copies on 0 and 1 do not
// inherit the flag, so they survive the exec.
int start_gdbserver(sim_gdb &g) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) < 0) return -1;
    if (pipe2(out, O_CLOEXEC) < 0) {
        close(in[0]);
        close(in[1]);
        return -1;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
        return -1;
    }
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        execlp("gdbserver", "gdbserver", "-", g.program.c_str(), static_cast<char *>(nullptr));
        std::fprintf(stderr, "sim_appliance: gdbserver: %s\n", std::strerror(errno));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    // Only the read end is non-blocking, which lets the loop in sim_gdb_poll stop at EAGAIN.
    // Writes to gdbserver may block.
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    g.pid = pid;
    g.to_fd = in[1];
    g.from_fd = out[0];
    ++g.sessions;
    return 0;
}

// The wait blocks until the child has ended and reaps it. A second call finds only -1 values and
// does nothing.
void close_bridge(sim_gdb &g) {
    if (g.to_fd >= 0) close(g.to_fd);
    if (g.from_fd >= 0) close(g.from_fd);
    g.to_fd = g.from_fd = -1;
    if (g.pid > 0) {
        int status;
        waitpid(g.pid, &status, 0);
    }
    g.pid = -1;
}

}  // namespace

int sim_gdb_send(sim_link &l, sim_gdb &g, const unsigned char *data, size_t n) {
    if (!g.full_frames) {
        if (sim_send_short(l, LINK_SHORT_GDB, data, n) != 0) return -1;
    } else {
        for (size_t off = 0; off < n;) {
            const size_t take = std::min<size_t>(n - off, LINK_MAX_PAYLOAD);
            if (sim_send_full(l, LINK_DEST_GDB, data + off, take) != 0) return -1;
            off += take;
        }
    }
    g.bytes_out += n;
    return 0;
}

int sim_gdb_first_packet(sim_link &l, sim_gdb &g) {
    const unsigned char plus = '+';
    return sim_gdb_send(l, g, &plus, 1);
}

bool sim_gdb_take(sim_link &l, sim_gdb &g, const sim_packet &p) {
    (void)l;
    if (p.fault != link_fault::none || p.dest != LINK_DEST_GDB || g.program.empty()) return false;
    size_t from = 0;
    if (g.pid < 0) {
        // No stub runs: wait for the start of a packet (a late acknowledgement of the last
        // session must not start a new one).
        const auto dollar = std::find(p.payload.begin(), p.payload.end(), '$');
        if (dollar == p.payload.end()) return true;
        // For the payload "+$g#67", from is 1 and the five bytes "$g#67" are forwarded and
        // counted.
        from = static_cast<size_t>(dollar - p.payload.begin());
        if (start_gdbserver(g) != 0) return true;
    }
    g.bytes_in += p.payload.size() - from;
    const unsigned char *b = p.payload.data() + from;
    size_t n = p.payload.size() - from;
    while (n > 0) {
        const ssize_t w = write(g.to_fd, b, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            close_bridge(g);  // gdbserver went away
            break;
        }
        b += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

void sim_gdb_poll(sim_link &l, sim_gdb &g) {
    if (g.from_fd < 0) return;
    unsigned char buf[4096];
    for (;;) {
        const ssize_t r = read(g.from_fd, buf, sizeof buf);
        if (r > 0) {
            sim_gdb_send(l, g, buf, static_cast<size_t>(r));
            continue;
        }
        if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
        close_bridge(g);  // end of output: gdbserver has ended
        return;
    }
}

void sim_gdb_stop(sim_gdb &g) {
    // The kill comes first because close_bridge waits for the child to end.
    if (g.pid > 0) kill(g.pid, SIGKILL);
    close_bridge(g);
}
