// One logger for every program (the system log, user facility) and the one way a daemon starts:
// detach, open the log under its name, hold its pid file locked for life.
#pragma once

#include <cstdarg>
#include <syslog.h>

// Options every program opens the log with: LOG_PID | LOG_CONS | LOG_NDELAY (11).
inline constexpr int KVX_LOG_OPTIONS = LOG_PID | LOG_CONS | LOG_NDELAY;
// A log line holds at most this many characters, its final newline included.
inline constexpr int KVX_LOG_LINE_MAX = 4095;

extern "C" {
void kvx_openlog(const char *ident, int options, int facility);
void kvx_closelog(void);
// One log line at priority (3 error, 4 warning, 6 info, 7 debug).
void kvx_log(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The same, with ": " and the text of the error number current at the call appended.
void kvx_log_errno(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
void kvx_vlog(int with_errno, int priority, const char *format, va_list ap)
    __attribute__((format(printf, 3, 0)));
}

// True on the 1st, 2nd, 4th, 8th, ... occurrence (n counted from 1). A line that a peer can cause
// over and over (a dropped message, a refused request) is written only then, with its exact count,
// so no flood of input floods the log.
inline bool kvx_log_due(unsigned long n) { return n != 0 && (n & (n - 1)) == 0; }

// Counts one occurrence in count and, when kvx_log_due, logs the line with " (N times)" added
// (after the error text when with_errno is set, before any final newlines). errno is kept.
void kvx_log_counted(unsigned long &count, int with_errno, int priority, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// The same for a line whose first occurrence must read exactly as it stands: the first time
// without a count, later ones with " (<n> times)" after it.
#define KVX_LOG_BOUNDED(seen, priority, format, ...)                                          \
    do {                                                                                      \
        const unsigned long kvx_seen_ = ++(seen);                                             \
        if (kvx_log_due(kvx_seen_)) {                                                         \
            if (kvx_seen_ == 1) {                                                             \
                kvx_log(priority, format __VA_OPT__(, ) __VA_ARGS__);                         \
            } else {                                                                          \
                kvx_log(priority, format " (%lu times)" __VA_OPT__(, ) __VA_ARGS__, kvx_seen_); \
            }                                                                                 \
        }                                                                                     \
    } while (0)

// Detaches the process, opens the log under ident and locks the pid file (a board path, resolved
// through KVX_ROOT). Returns 0 in the detached daemon; ends the process otherwise: exit 0 when
// another copy holds the pid file, exit 2 on every real failure.
int kvx_daemonize(const char *ident, const char *pid_file);

// The steps of kvx_daemonize after the detach (umask, log, pid-file lock), for daemons that run in
// the foreground but still hold their pid file. Same exits.
int kvx_lock_pid_file(const char *ident, const char *pid_file);
