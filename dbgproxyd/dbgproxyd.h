// dbgproxyd: a debugger client (GDB's remote protocol over TCP) reaches the appliance's debugger
// stub over the serial link. The client's bytes go one by one to queue key 1 for destination 13
// (each becomes a 0xFB short frame); every packet from the appliance on key 13 goes back to the
// client. One user at a time holds the session lock "gdb"; another user may take it over.
#pragma once

#include <cstdint>

// Listeners of the two modes.
inline constexpr int DBGPROXYD_TELNET_PORT = 6466;   // all addresses
inline constexpr int DBGPROXYD_SSH_PORT = 1234;      // 127.0.0.1 only
inline constexpr int DBGPROXYD_BACKLOG = 128;
// Packets from the appliance are received into this many bytes.
inline constexpr int DBGPROXYD_PKT_BUF = 1024;
// Per session, the first this many appliance packets and client bytes are logged.
inline constexpr int DBGPROXYD_LOG_PACKETS = 25;
inline constexpr int DBGPROXYD_LOG_BYTES = 100;

// Flag files (board paths): empty, mode 0444.
inline constexpr const char *DBGPROXYD_FLAG_FORWARDING = "/orvane/run/TCPForwardingEnabled";
inline constexpr const char *DBGPROXYD_FLAG_TELNET = "/orvane/run/TelnetPortOpen";
inline constexpr const char *DBGPROXYD_FLAG_MUTED = "/orvane/run/ApplianceMuted";
// The board script that shows the active debugger modes (-m).
inline constexpr const char *DBGPROXYD_SWITCH_SCRIPT = "/usr/local/bin/dbg_switch.sh";

struct dbgproxyd_options {
    bool telnet = false;    // -i
    bool resident = false;  // -x
    bool modes = false;     // -m
    bool stop = false;      // -s
    bool help = false;      // -h
};

// Parses "mhixs"; unknown options are ignored.
dbgproxyd_options dbgproxyd_parse(int argc, char **argv);
void dbgproxyd_usage(const char *prog);

// Takes the "gdb" lock (asking the user when it is busy), detaches, takes it again with the
// takeover callback and writes the owner line. 0, or -1.
int gdb_locking(bool stop);
// Listener of the mode: descriptor, or -1.
int dbgproxyd_listen(bool telnet);
// Sends one command without data to the configuration daemon (logged first). 0, or -1.
int dbgproxyd_send_cfg(uint8_t cmd);
// Creates an empty flag file (board path) with mode 0444. 0, or -1 (logged).
int dbgproxyd_create_flag(const char *board_path);

// The whole service after the option parse: returns the exit status (or ends the process).
int dbgproxyd_run(const dbgproxyd_options &o);
