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

// Lines that a peer can repeat (a dropped message, a refused request, a line fault): one limit
// per place in the code. Within a window of KVX_LOG_WINDOW_MS of the monotonic clock a place
// writes at most KVX_LOG_WINDOW_LINES lines, each exactly as it stands (no count is added);
// further occurrences are left out and counted. The first occurrence after the window has
// ended opens a new one: when some were left out, the summary line "<n> more like the next
// were left out" comes first, then that occurrence's own line. So a flood costs a few
// lines a minute, and after a quiet minute the next fault is written as it stands.
inline constexpr long long KVX_LOG_WINDOW_MS = 60000;
inline constexpr unsigned KVX_LOG_WINDOW_LINES = 5;
#define KVX_LOG_LEFT_OUT_FORMAT "%lu more like the next were left out"

// The state of one place: a static at the call site, or a member of the owner's record.
// Zero-initialised; safe to share between threads.
struct kvx_log_limit {
    long long window_start_ms = 0;  // monotonic time the window opened
    unsigned window_lines = 0;      // lines written in the window; 0: no window open
    unsigned long left_out = 0;     // occurrences left out in the window
    unsigned restarts = 0;          // kvx_log_limits_restart calls seen when the window opened
};

// Counts one occurrence at the place. True when its line is to be written now; *left_out then
// holds the count of the window that has just ended (0: nothing left out), which the caller
// writes first with KVX_LOG_LEFT_OUT_FORMAT. False: left out (counted).
bool kvx_log_limit_pass(kvx_log_limit &limit, unsigned long *left_out);

// Ends the window of every place at once, as if a quiet minute had passed (tests that count
// lines from a clean start: the places are statics that live as long as the process).
void kvx_log_limits_restart();

// One occurrence of a limited line to the system log: the summary line when due, then the line
// itself as kvx_log (with_errno 0) or kvx_log_errno would write it. errno is kept.
void kvx_log_limited(kvx_log_limit &limit, int with_errno, int priority, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// The same, with the place's limit given like a counter: KVX_LOG_LIMITED(limit, LOG_ERR, "...").
#define KVX_LOG_LIMITED(limit, priority, ...) kvx_log_limited((limit), 0, (priority), __VA_ARGS__)

// The same with a limit of the place of the call's own: KVX_LOG_PLACE(LOG_ERR, "...").
#define KVX_LOG_PLACE(priority, ...)                                        \
    do {                                                                    \
        static kvx_log_limit kvx_log_place_;                                \
        kvx_log_limited(kvx_log_place_, 0, (priority), __VA_ARGS__);        \
    } while (0)

// The same with the error text appended, as kvx_log_errno writes it.
#define KVX_LOG_PLACE_ERRNO(priority, ...)                                  \
    do {                                                                    \
        static kvx_log_limit kvx_log_place_;                                \
        kvx_log_limited(kvx_log_place_, 1, (priority), __VA_ARGS__);        \
    } while (0)

// Detaches the process, opens the log under ident and locks the pid file (a board path, resolved
// through KVX_ROOT). Returns 0 in the detached daemon; ends the process otherwise: exit 0 when
// another copy holds the pid file, exit 2 on every real failure.
int kvx_daemonize(const char *ident, const char *pid_file);

// The steps of kvx_daemonize after the detach (umask, log, pid-file lock), for daemons that run in
// the foreground but still hold their pid file. Same exits.
int kvx_lock_pid_file(const char *ident, const char *pid_file);
