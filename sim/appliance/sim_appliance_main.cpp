// sim_appliance: the appliance's end of the serial line as a program.
//
//   sim_appliance --link PATH [--script FILE] [--serve] [--echo] [--console] [--quiet]
//                 [--status FILE] [--pace BPS] [--split N] [--delay-us N] [--pkftp-spool DIR]
//                 [--clock-offset S] [--heartbeat S] [--events S] [--gdb PROGRAM [--gdb-full]]
//
// Creates the pty pair, points PATH at the slave (the module's /dev/ttyS0), runs the script,
// then with --serve keeps answering until SIGTERM or SIGINT:
//   --echo     every packet from the module goes back as it came (loopback)
//   --console  the OS console: echoes typed bytes as console short frames and answers each
//              line with a full frame to key 2
//   --pkftp-spool  file transfers ordered by job files dropped into DIR (sim_pkftp_spool.h)
//   --heartbeat S  the heartbeat service: a downbeat to key 6 every S seconds (the first at
//              once; 0: none of its own), and every upbeat from the module answered at once with
//              a downbeat carrying its token
//   --events S the event service: every S seconds the next event packet to key 9, cycling
//              through an OS event, a boot-loader event, firmware events of types 8, 9, 10 and
//              13, a boot-loader and a firmware time stamp
//   --gdb PROGRAM  the debugger service: the first packet to key 13 at once, then the debugger
//              bytes from the module bridged to `gdbserver - PROGRAM` (started at the first
//              packet start while none runs) and its output back to key 13 as short frames,
//              or as full frames with --gdb-full
// --clock-offset S sets the appliance's own clock S seconds off the host's; downbeats and events
// carry that clock.
// Packets from the module are printed ("rx <dest> <kind> <hex>") unless --quiet. --status
// rewrites FILE every second with the counters (one "name value" per line).
//
// Script lines ('#' starts a comment):
//   send DEST HEX        a full frame          packet DEST HEX   framed as the module does
//   short FA|FB|FC HEX   short frames          raw HEX           bytes as they are
//   pace BPS | split N | delay US | corrupt N  impairments of what follows
//   sleep MS                                   expect DEST HEX [MS]  (exit 1 when it fails)
//   downbeat TOKEN                             a downbeat stamped with the appliance's clock
//   event TYPE [WORD...]                       an event packet of TYPE (6, 7, 8, 9, 10, 13, or
//                                              any other) with its data words, decimal or 0x..
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "sim/appliance/sim_appliance.h"
#include "sim/appliance/sim_gdb.h"
#include "sim/appliance/sim_pkftp_spool.h"
#include "sim/appliance/sim_services.h"

namespace {

volatile sig_atomic_t stop_requested = 0;
void on_stop(int) { stop_requested = 1; }

bool quiet = false;
sim_services services;
sim_gdb gdb;

bool parse_hex(const std::string &text, std::vector<unsigned char> &out) {
    out.clear();
    std::string digits;
    for (char c : text) {
        if (c != ' ' && c != ':') digits += c;
    }
    if (digits == "-") return true;  // an empty payload
    if (digits.size() % 2 != 0) return false;
    for (size_t i = 0; i < digits.size(); i += 2) {
        char *end = nullptr;
        const std::string two = digits.substr(i, 2);
        const long v = std::strtol(two.c_str(), &end, 16);
        if (*end != '\0') return false;
        out.push_back(static_cast<unsigned char>(v));
    }
    return true;
}

std::string hex(const std::vector<unsigned char> &b) {
    std::string s;
    char two[4];
    for (unsigned char c : b) {
        std::snprintf(two, sizeof two, "%02x", c);
        s += two;
    }
    return s.empty() ? "-" : s;
}

void print_packet(const sim_packet &p) {
    if (quiet) return;
    if (p.fault != link_fault::none) {
        std::printf("rx error %d\n", static_cast<int>(p.fault));
    } else {
        std::printf("rx %d %s %s\n", p.dest, p.kind == LINK_KIND_FULL ? "full" : "short",
                    hex(p.payload).c_str());
    }
    std::fflush(stdout);
}

void write_status(const sim_link &l, const std::string &path) {
    if (path.empty()) return;
    const std::string tmp = path + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) return;
    std::fprintf(f,
                 "full_out %llu\nshort_out %llu\nbytes_out %llu\nfull_in %llu\nshort_in %llu\n"
                 "bytes_in %llu\nerrors_in %llu\ndownbeats_out %llu\nupbeats_in %llu\n"
                 "last_upbeat_token %u\nevents_out %llu\ngdb_sessions %llu\ngdb_bytes_in %llu\n"
                 "gdb_bytes_out %llu\n",
                 static_cast<unsigned long long>(l.full_out),
                 static_cast<unsigned long long>(l.short_out),
                 static_cast<unsigned long long>(l.bytes_out),
                 static_cast<unsigned long long>(l.full_in),
                 static_cast<unsigned long long>(l.short_in),
                 static_cast<unsigned long long>(l.bytes_in),
                 static_cast<unsigned long long>(l.errors_in),
                 static_cast<unsigned long long>(services.downbeats_out),
                 static_cast<unsigned long long>(services.upbeats_in),
                 static_cast<unsigned>(services.last_upbeat_token),
                 static_cast<unsigned long long>(services.events_out),
                 static_cast<unsigned long long>(gdb.sessions),
                 static_cast<unsigned long long>(gdb.bytes_in),
                 static_cast<unsigned long long>(gdb.bytes_out));
    std::fclose(f);
    std::rename(tmp.c_str(), path.c_str());
}

// One script line; false ends the program with status 1.
bool run_line(sim_link &l, const std::string &line) {
    std::istringstream in(line);
    std::string cmd;
    if (!(in >> cmd) || cmd[0] == '#') return true;
    std::string a, b, c;
    in >> a;
    std::getline(in, b);
    std::vector<unsigned char> bytes;
    if (cmd == "send" || cmd == "packet") {
        if (!parse_hex(b, bytes)) return false;
        const int dest = std::atoi(a.c_str());
        if (cmd == "packet" && bytes.size() == 1 &&
            (dest == LINK_DEST_CONSOLE || dest == LINK_DEST_GDB)) {
            return sim_send_short(l,
                                  dest == LINK_DEST_CONSOLE ? LINK_SHORT_PELOX_CONSOLE
                                                            : LINK_SHORT_GDB,
                                  bytes.data(), 1) == 0;
        }
        return sim_send_full(l, dest, bytes.data(), bytes.size()) == 0;
    }
    if (cmd == "short") {
        if (!parse_hex(b, bytes)) return false;
        const unsigned char start = static_cast<unsigned char>(std::strtol(a.c_str(), nullptr, 16));
        return sim_send_short(l, start, bytes.data(), bytes.size()) == 0;
    }
    if (cmd == "raw") {
        if (!parse_hex(a + b, bytes)) return false;
        return sim_write_bytes(l, bytes.data(), bytes.size()) == 0;
    }
    if (cmd == "pace") l.pace_bps = std::atol(a.c_str());
    else if (cmd == "split") l.split = static_cast<size_t>(std::atol(a.c_str()));
    else if (cmd == "delay") l.delay_us = std::atol(a.c_str());
    else if (cmd == "corrupt") l.corrupt_next = static_cast<unsigned>(std::atoi(a.c_str()));
    else if (cmd == "sleep") usleep(static_cast<useconds_t>(std::atol(a.c_str()) * 1000));
    else if (cmd == "expect") {
        std::istringstream rest(b);
        std::string want_hex;
        int ms = 5000;
        rest >> want_hex >> ms;
        if (!parse_hex(want_hex, bytes)) return false;
        sim_packet p;
        if (sim_recv(l, p, ms) != 1) {
            std::fprintf(stderr, "sim_appliance: expected a packet for %s, got none\n", a.c_str());
            return false;
        }
        print_packet(p);
        if (p.fault != link_fault::none || p.dest != std::atoi(a.c_str()) || p.payload != bytes) {
            std::fprintf(stderr, "sim_appliance: expected %s %s\n", a.c_str(), want_hex.c_str());
            return false;
        }
    } else if (cmd == "downbeat") {
        const auto token = static_cast<uint32_t>(std::strtoul(a.c_str(), nullptr, 0));
        return sim_send_downbeat(l, services, token) == 0;
    } else if (cmd == "event") {
        std::istringstream rest(b);
        std::vector<uint32_t> words;
        for (std::string w; rest >> w;) {
            words.push_back(static_cast<uint32_t>(std::strtoul(w.c_str(), nullptr, 0)));
        }
        return sim_send_event(l, services, std::atoi(a.c_str()), words) == 0;
    } else {
        std::fprintf(stderr, "sim_appliance: unknown script line: %s\n", line.c_str());
        return false;
    }
    return true;
}

// The OS console: typed bytes come back as console short frames; a finished line is answered.
void console_service(sim_link &l, const sim_packet &p, std::string &typed) {
    if (p.dest != LINK_DEST_CONSOLE || p.fault != link_fault::none) return;
    sim_send_short(l, LINK_SHORT_PELOX_CONSOLE, p.payload.data(), p.payload.size());
    for (unsigned char ch : p.payload) {
        if (ch == '\r' || ch == '\n') {
            if (!typed.empty()) {
                const std::string answer = "\r\n" + typed + ": ok\r\npelox> ";
                sim_send_full(l, LINK_DEST_CONSOLE,
                              reinterpret_cast<const unsigned char *>(answer.data()),
                              answer.size());
            }
            typed.clear();
        } else if (typed.size() < 200) {
            typed += static_cast<char>(ch);
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    std::string link_path, script, status;
    bool serve = false, echo = false, console = false;
    sim_link l;
    sim_pkftp_spool spool;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--link" && has_value) link_path = argv[++i];
        else if (arg == "--script" && has_value) script = argv[++i];
        else if (arg == "--status" && has_value) status = argv[++i];
        else if (arg == "--pace" && has_value) l.pace_bps = std::atol(argv[++i]);
        else if (arg == "--split" && has_value) l.split = static_cast<size_t>(std::atol(argv[++i]));
        else if (arg == "--delay-us" && has_value) l.delay_us = std::atol(argv[++i]);
        else if (arg == "--serve") serve = true;
        else if (arg == "--echo") echo = true;
        else if (arg == "--console") console = true;
        else if (arg == "--pkftp-spool" && has_value) spool.dir = argv[++i];
        else if (arg == "--quiet") quiet = true;
        else if (arg == "--clock-offset" && has_value) services.clock_offset = std::atol(argv[++i]);
        else if (arg == "--heartbeat" && has_value) {
            services.beat_every = std::atoi(argv[++i]);
            services.answer_upbeats = true;
        } else if (arg == "--events" && has_value) services.event_every = std::atoi(argv[++i]);
        else if (arg == "--gdb" && has_value) gdb.program = argv[++i];
        else if (arg == "--gdb-full") gdb.full_frames = true;
        else {
            std::fprintf(stderr, "usage: sim_appliance --link PATH [--script FILE] [--serve] "
                                 "[--echo] [--console] [--quiet] [--status FILE] [--pace BPS] "
                                 "[--split N] [--delay-us N] [--pkftp-spool DIR] "
                                 "[--clock-offset S] [--heartbeat S] [--events S] "
                                 "[--gdb PROGRAM [--gdb-full]]\n");
            return 2;
        }
    }
    if (link_path.empty() || sim_link_open(l, link_path) != 0) {
        std::fprintf(stderr, "sim_appliance: cannot set up the line at %s: %s\n",
                     link_path.c_str(), std::strerror(errno));
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    int rc = 0;
    if (!script.empty()) {
        std::ifstream in(script);
        std::string line;
        while (rc == 0 && !stop_requested && std::getline(in, line)) {
            if (!run_line(l, line)) rc = 1;
        }
    }
    std::string typed;
    time_t last_status = 0;
    if (rc == 0 && serve && !gdb.program.empty()) sim_gdb_first_packet(l, gdb);
    while (rc == 0 && serve && !stop_requested) {
        sim_packet p;
        int got = sim_recv(l, p, 0);
        if (got == 0 && gdb.from_fd >= 0) {
            // Wait for the line and for gdbserver's output at once.
            struct pollfd fds[2] = {{l.master, POLLIN, 0}, {gdb.from_fd, POLLIN, 0}};
            poll(fds, 2, 200);
            sim_gdb_poll(l, gdb);
            got = sim_recv(l, p, 0);
        } else if (got == 0) {
            got = sim_recv(l, p, 200);
        }
        if (got < 0) {
            usleep(100000);  // no module on the line right now
        } else if (got == 1 && !sim_pkftp_spool_packet(spool, l, p)) {
            print_packet(p);
            if (echo && p.fault == link_fault::none) {
                if (p.kind == LINK_KIND_FULL) {
                    sim_send_full(l, p.dest, p.payload.data(), p.payload.size());
                } else {
                    sim_send_short(l, p.dest == LINK_DEST_GDB ? LINK_SHORT_GDB
                                                              : LINK_SHORT_PELOX_CONSOLE,
                                   p.payload.data(), p.payload.size());
                }
            }
            if (console) console_service(l, p, typed);
            sim_gdb_take(l, gdb, p);
            sim_services_take(l, services, p);
        }
        sim_pkftp_spool_poll(spool, l);
        sim_services_tick(l, services);
        if (time(nullptr) != last_status) {
            last_status = time(nullptr);
            write_status(l, status);
        }
    }
    sim_gdb_stop(gdb);
    write_status(l, status);
    sim_link_close(l);
    return rc;
}
