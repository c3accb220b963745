// linkstat: prints the statistics records that the module's daemons keep under /proc/kvx, one
// named counter per line. The table, the record printers and the watcher-list reader, shared by
// the program and its fuzz target.
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

// Longest path an upper-case option may name.
inline constexpr size_t LINKSTAT_PATH_MAX = 30;

struct linkstat_record {
    char option;        // lower-case letter; two rows may share one
    const char *title;  // up to 50 characters
    std::string path;   // board path by default, else the option's argument as given
    size_t size;        // the record's size
    void (*print)(FILE *out, const unsigned char *record);
    bool selected;
};

// The twelve rows in print order, with their default paths resolved under KVX_ROOT.
std::vector<linkstat_record> linkstat_records();

// "hp", then each row's letter, upper-case letter and ":".
std::string linkstat_optstring(const std::vector<linkstat_record> &rows);

void linkstat_usage(FILE *out, const char *prog, const std::vector<linkstat_record> &rows);

// Prints one row: title, rule, then the record read from its path, or the reason it could not be.
// buf holds at least the largest record.
void linkstat_print_row(FILE *out, const linkstat_record &row, unsigned char *buf);

// The program paths of a watcher list (at most 64): lines of up to 79 characters ending in a
// newline, neither empty nor beginning with "#". A last line without a newline is not read.
std::vector<std::string> linkstat_watcher_programs(FILE *list);
// The board's watcher list opened for reading, or null when it is missing or not a regular file.
FILE *linkstat_open_watcher_list();

// The ECC record's window counts at now: entries stamped at 1072224001 or later and within the
// last week, day and hour. Raises the copy's maxima to them; false (nothing changed) when now is
// before 1072224001.
struct ecc_stats;
bool linkstat_ecc_window(ecc_stats &rec, time_t now);

// The watcher list's board path and the clock's earliest sane time.
inline constexpr const char *WATCHER_CONF = "/etc/watcher.conf";
inline constexpr time_t ECC_EPOCH = 1072224001;  // one second after 24 December 2003 began (UTC)
