// A module clock kept in a file, for test and simulation runs of the programs that read or set
// the wall clock (the heartbeat daemons, the event-log relay and tool).
//
// When the environment variable KVX_CLOCK_FILE names a file, kvx_clock_file_from_env() installs
// clock operations under which:
//   - the wall clock is the host's plus the offset that the file's last complete line gives
//     (no file or no line yet: no offset);
//   - setting the wall clock never touches the host's clock: it appends one line
//     "<seconds set> <offset in nanoseconds>\n" to the file, after which every process using the
//     same file sees the new time.
// So the programs behave as if the board's clock had moved, and a test reads from the file what
// was set and when. Without the variable (as on the board) nothing changes.
//
// KVX_CLOCK_RATE=N (2 to 100; tests only) makes the same operations run the program's monotonic
// clock N times faster than the host's and end its sleeps N times sooner, so that a daemon's
// passes, time-outs and retry delays run N times faster in a scenario that must wait them out.
// The wall clock keeps the host's pace.
#pragma once

#include <ctime>
#include <string>
#include <vector>

inline constexpr const char *KVX_CLOCK_FILE_ENV = "KVX_CLOCK_FILE";
inline constexpr const char *KVX_CLOCK_RATE_ENV = "KVX_CLOCK_RATE";
inline constexpr long long KVX_CLOCK_RATE_MAX = 100;

// Installs the file clock when KVX_CLOCK_FILE is set and not empty, or KVX_CLOCK_RATE names a
// rate: 1 installed, 0 not asked for.
int kvx_clock_file_from_env();

// One setting as the file records it.
struct kvx_clock_file_entry {
    time_t seconds = 0;       // what the program set
    long long offset_ns = 0;  // module clock minus host clock from then on
};

// The complete lines of a clock file, oldest first (empty when it cannot be read).
std::vector<kvx_clock_file_entry> kvx_clock_file_read(const std::string &path);
