// User session locks. Tools and services that must not run for two users at once hold a record
// write lock on /orvane/run/<resource> for as long as they work; the file names the holder
// ("name,pid"). A user who finds the resource busy may be offered to end the other session: the
// configuration daemon is asked to send the holder SIGUSR1, which ends it (or calls the holder's
// callback). One lock per process.
#pragma once

#include <sys/types.h>

// Results of an acquisition.
enum user_lock_err : int {
    USER_LOCK_HELD = 1,
    USER_LOCK_DECLINED = 0,         // takeover declined by the user
    USER_LOCK_ERR_OPEN = -1,        // "can't open lock file"
    USER_LOCK_ERR_STAT = -2,        // "can't stat lock file"
    USER_LOCK_ERR_LOCK = -3,        // "can't acquire lock with error"
    USER_LOCK_ERR_READ = -4,        // "can't read lock file"
    USER_LOCK_ERR_DELIM = -5,       // "can't find delimeter"
    USER_LOCK_ERR_PID = -6,         // "can't touch pid"
    USER_LOCK_ERR_MESSAGE = -7,     // "can't message setkeepd"
    USER_LOCK_ERR_RELOCK = -8,      // "can't acquire lock"
    USER_LOCK_ERR_GETFD = -9,       // "can't read exec close"
    USER_LOCK_ERR_SETFD = -10,      // "can't set exec close"
    USER_LOCK_ERR_SEEK = -11,       // "can't seek lock file"
    USER_LOCK_ERR_TRUNCATE = -12,   // "can't truncate lock file"
    USER_LOCK_ERR_WRITE = -13,      // "can't write lock file"
    USER_LOCK_ERR_REOPEN = -14,     // "can't reopen lock file"
    USER_LOCK_ERR_ALLOC = -15,      // "can't allocate packet buffer"
};

// Lock files live here (a board path); a path longer than this many characters is cut.
inline constexpr const char *USER_LOCK_DIR = "/orvane/run/";
inline constexpr int USER_LOCK_PATH_MAX = 50;
// The owner line "name,pid" and the content read back are at most this long.
inline constexpr int USER_LOCK_LINE_MAX = 50;

// Called, in signal context, with the signal number when the lock is taken over. It may only do
// what is safe in a signal handler (set a flag, write a byte, _exit).
using user_lock_callback = void (*)(int sig);

// Takes the lock on resource. Busy and interactive: asks on standard output/input whether to end
// the other session (prompt, or the default question when null). 1 held, 0 declined, or a
// negative user_lock_err. Every result but 1 leaves no lock file open.
int user_lock_acquire(const char *resource, user_lock_callback callback, int interactive,
                      const char *prompt);
int get_user_lock(const char *resource, user_lock_callback callback);
int get_user_lock_interactive(const char *resource, user_lock_callback callback);
int get_user_lock_prompt(const char *resource, user_lock_callback callback, const char *prompt);
// Opens the system log under the resource's name and tries get_user_lock up to n times, a second
// apart. 0 held; -1 gave up (after printing "Resource locked by another user. Please try again
// later.").
int get_user_lock_retry(const char *resource, int n);
// Drops the lock (the file stays, naming the last holder). 0, or -1 when the close failed or no
// lock was held.
int release_user_lock();
const char *user_lock_strerror(int code);
// Rewrites the lock file's owner line: 1, or USER_LOCK_ERR_SEEK/TRUNCATE/WRITE.
int user_lock_write_owner(const char *user, pid_t pid);
// The SIGUSR1 handler in force while a lock is held: the callback, or _exit(0) without one.
void user_lock_on_sigusr1(int sig);
