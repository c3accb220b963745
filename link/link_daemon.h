// What the two link daemons share: the serial port, the statistics file, the command line and
// the start-up order.
#pragma once

#include <cstddef>
#include <string>

#include "common/kvx_log.h"
#include "common/kvx_stat.h"

// Serial port.
// Opens path (flags plus O_NOCTTY); up to 3 tries 1 second apart. Descriptor or -1.
int linkd_open_retry(const char *path, int flags);
// Sets the device raw, 115200 baud, 8 data bits, no parity, 1 stop bit, receiver on, modem lines
// ignored. 0, or -1 (errno set) when it cannot be opened or set.
int linkd_port_setup(const char *path);
// Up to 5 write calls, each with what is still unwritten. Bytes written; -1 for descriptor -1.
long linkd_write_retry(int fd, const void *bytes, size_t count);
// "\n[ ", "%02x " per byte, " ]\n" to standard error.
void linkd_hexdump(const unsigned char *bytes, size_t count);

// Command line (option string "hdfes:m:p:").
inline constexpr size_t LINKD_PORT_PATH_MAX = 19;
inline constexpr size_t LINKD_STATS_PATH_MAX = 29;

struct linkd_options {
    const char *name = "";   // daemon name: ident, pid file, log lines
    bool dump = false;       // -d
    bool track_max = false;  // -e
    bool foreground = false; // -f
    int flush_every = 100;   // -m
    std::string stats_path;  // -s, else /proc/kvx/<name> under the board root
    std::string port_path;   // -p, else /dev/ttyS0 under the board root
};

// Parses argv into o. -h prints the usage text and exits 0; a -p or -s argument longer than its
// field prints the usage text and exits 2.
void linkd_parse_options(const char *name, int argc, char **argv, linkd_options &o);

// The daemon's statistics record and its file.
struct linkd_stats_file {
    int fd = -1;
    void *record = nullptr;
    size_t size = 0;
    void flush() const;
};

// The counters every link record starts with.
struct linkd_start_counters {
    stat_counter *restarts;
    stat_counter *port_config_errors;
    stat_counter *port_open_errors;
};

// Start-up up to the open port: loads the record, opens it for writing, takes the pid-file lock
// (unless foreground; a second copy exits 0 here, leaving the record as it was), counts the
// restart, logs "<name> started", sets up and opens the port (open_flags). Returns the port
// descriptor; when the port cannot be opened, exits with open_fail_status.
int linkd_start(const linkd_options &o, linkd_stats_file &sf, const linkd_start_counters &c,
                int open_flags, int open_fail_status);

// After the loop gave up: closes the statistics file, logs "<name> exiting", exits 1.
[[noreturn]] void linkd_exit(const linkd_options &o, linkd_stats_file &sf);

// A failed step of a link daemon: counts it in the daemon's record (`stats`), logs its line and
// writes the record out (the daemon's `flush()`). Both names are the including daemon's own.
// A peer can repeat a fault without end, so each place's line is limited as kvx_log_limited
// says (a few lines a minute, then one line with the count left out).
#define LINKD_FAIL(counter, format, ...)                                             \
    do {                                                                             \
        stat_inc(stats.counter);                                                     \
        static kvx_log_limit linkd_fail_limit_;                                      \
        KVX_LOG_LIMITED(linkd_fail_limit_, LOG_ERR, format __VA_OPT__(, ) __VA_ARGS__); \
        flush();                                                                     \
    } while (0)

// A dropped frame: counts it in frames dropped, logs its step's line (limited per place, as
// LINKD_FAIL) and writes the record out.
#define LINKD_DROP(line)                                                             \
    do {                                                                             \
        stat_inc(stats.frames_dropped);                                              \
        static kvx_log_limit linkd_drop_limit_;                                      \
        KVX_LOG_LIMITED(linkd_drop_limit_, LOG_ERR, "%s", line);                     \
        flush();                                                                     \
    } while (0)
