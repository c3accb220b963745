// User session locks: a record write lock on /orvane/run/<resource>, whose content names the
// holder, and the takeover through the configuration daemon.
#include "common/kvx_filelock.h"
#include "common/kvx_user_lock.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "common/kvx_cfgkeepd.h"
#include "common/kvx_clock.h"
#include "common/kvx_log.h"
#include "common/kvx_login.h"
#include "common/kvx_path.h"
#include "common/kvx_pkt.h"
#include "common/kvx_queue.h"

namespace {

// The descriptor holding this process's lock, or -1.
int lock_fd = -1;
// The holder's callback; read by the SIGUSR1 handler.
user_lock_callback volatile lock_callback = nullptr;

constexpr std::array<const char *, 16> kErrorTexts = {
    "unknown",                        // 0
    "can't open lock file",           // -1
    "can't stat lock file",           // -2
    "can't acquire lock with error",  // -3
    "can't read lock file",           // -4
    "can't find delimeter",           // -5
    "can't touch pid",                // -6
    "can't message setkeepd",         // -7
    "can't acquire lock",             // -8
    "can't read exec close",          // -9
    "can't set exec close",           // -10
    "can't seek lock file",           // -11
    "can't truncate lock file",       // -12
    "can't write lock file",          // -13
    "can't reopen lock file",         // -14
    "can't allocate packet buffer",   // -15
};

bool try_write_lock(int fd) {
    struct flock l = kvx_whole_file_lock(F_WRLCK);
    return fcntl(fd, F_SETLK, &l) == 0;
}

// Closes the lock file (dropping any lock taken) and forgets it; keeps errno for the caller's log.
int give_up(int code) {
    const int saved = errno;
    if (lock_fd >= 0) close(lock_fd);
    lock_fd = -1;
    errno = saved;
    return code;
}

int mark_close_on_exec(int fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags < 0) return USER_LOCK_ERR_GETFD;
    if (fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) return USER_LOCK_ERR_SETFD;
    return 0;
}

// The pid after the comma of the owner line; 0 when it is not a plain positive number.
pid_t owner_pid(std::string_view after_comma) {
    long v = 0;
    for (char c : after_comma) {
        if (c < '0' || c > '9') break;
        v = v * 10 + (c - '0');
        if (v > 0x7fffffff) return 0;
    }
    return static_cast<pid_t>(v);
}

// Asks the user whether to end the other session: true for an answer that begins with y or Y.
bool user_agrees(const char *prompt, const std::string &holder, const char *resource) {
    if (prompt == nullptr) {
        std::printf(
            "User %s has an active %s session.\nWould you like to disconnect that session, and "
            "start yours [y/n]? ",
            holder.c_str(), resource);
    } else {
        std::printf("%s", prompt);
    }
    std::fflush(stdout);
    const int c = std::getchar();
    if (c != 'y' && c != 'Y') return false;
    for (int rest = c; rest != '\n' && rest != EOF;) rest = std::getchar();
    return true;
}

// Asks the configuration daemon to end the session of the process the kernel names as the
// lock's holder. 0 sent (or nobody holds the lock any more), else a user_lock_err.
int ask_holder_to_leave(int fd) {
    struct flock q = kvx_whole_file_lock(F_WRLCK);
    if (fcntl(fd, F_GETLK, &q) < 0) return USER_LOCK_ERR_LOCK;
    if (q.l_type == F_UNLCK) return 0;
    // 0: the holder lives outside this process's view (another pid namespace).
    if (q.l_pid <= 0 || q.l_pid == getpid()) return USER_LOCK_ERR_PID;
    // The packet carries 16 bits of pid: a larger one would name some other process.
    if (q.l_pid > CFGKEEPD_KILL_SESSION_PID_MAX) {
        kvx_log(LOG_ERR, "lock holder pid %d does not fit the session-kill request",
                static_cast<int>(q.l_pid));
        return USER_LOCK_ERR_MESSAGE;
    }

    void *p = kvx_malloc_pkt_buf(sizeof(cfgkeepd_kill_session_pkt));
    if (p == nullptr) return USER_LOCK_ERR_ALLOC;
    cfgkeepd_fill_kill_session(static_cast<cfgkeepd_kill_session_pkt *>(p), q.l_pid);
    const int sent =
        kvx_sendmsg_type_pkt_local(p, sizeof(cfgkeepd_kill_session_pkt), KVX_QKEY_CFGKEEPD, 0);
    kvx_free_pkt_buf(p);
    if (sent < 0) return USER_LOCK_ERR_MESSAGE;
    kvx_sleep(1);
    return 0;
}

// Steps after a busy first try: read the owner line, ask, and take the lock over. USER_LOCK_HELD
// once the lock is taken, else what the caller returns (declined or a failure).
int take_over(const struct stat &st, const char *resource, const char *prompt) {
    std::array<char, USER_LOCK_LINE_MAX + 1> line{};
    if (st.st_size > USER_LOCK_LINE_MAX) return USER_LOCK_ERR_READ;
    const ssize_t n = pread(lock_fd, line.data(), static_cast<size_t>(st.st_size), 0);
    if (n != st.st_size) return USER_LOCK_ERR_READ;
    const std::string_view content(line.data(), static_cast<size_t>(n));
    const size_t comma = content.find(',');
    if (comma == std::string_view::npos) return USER_LOCK_ERR_DELIM;
    const pid_t named = owner_pid(content.substr(comma + 1));
    if (named == 0 || named == getpid()) return USER_LOCK_ERR_PID;

    if (!user_agrees(prompt, std::string(content.substr(0, comma)), resource)) {
        return USER_LOCK_DECLINED;
    }
    const int asked = ask_holder_to_leave(lock_fd);
    if (asked != 0) return asked;
    if (!try_write_lock(lock_fd)) return USER_LOCK_ERR_RELOCK;
    return USER_LOCK_HELD;
}

}  // namespace

const char *user_lock_strerror(int code) {
    if (code >= 0 || code < -static_cast<int>(kErrorTexts.size() - 1)) return kErrorTexts[0];
    return kErrorTexts[static_cast<size_t>(-code)];
}

void user_lock_on_sigusr1(int sig) {
    user_lock_callback cb = lock_callback;
    if (cb == nullptr) _exit(0);
    cb(sig);
}

int user_lock_write_owner(const char *user, pid_t pid) {
    if (lseek(lock_fd, 0, SEEK_SET) < 0) return USER_LOCK_ERR_SEEK;
    if (ftruncate(lock_fd, 0) < 0) return USER_LOCK_ERR_TRUNCATE;
    char line[USER_LOCK_LINE_MAX + 1];
    std::snprintf(line, sizeof line, "%s,%d", user != nullptr ? user : "", static_cast<int>(pid));
    const size_t len = std::strlen(line);
    if (write(lock_fd, line, len) != static_cast<ssize_t>(len)) return USER_LOCK_ERR_WRITE;
    return USER_LOCK_HELD;
}

int user_lock_acquire(const char *resource, user_lock_callback callback, int interactive,
                      const char *prompt) {
    const std::string user = kvx_login_name();
    if (lock_fd >= 0) return USER_LOCK_ERR_REOPEN;

    std::string board = std::string(USER_LOCK_DIR) + (resource != nullptr ? resource : "");
    if (board.size() > USER_LOCK_PATH_MAX) board.resize(USER_LOCK_PATH_MAX);
    const std::string path = kvx_board_path(board);
    const mode_t saved_mask = umask(0);
    // Close-on-exec is set below as its own checked step.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0666);  // NOLINT(android-cloexec-open)
    const int open_errno = errno;
    umask(saved_mask);
    if (fd < 0) {
        errno = open_errno;
        return USER_LOCK_ERR_OPEN;
    }
    lock_fd = fd;

    struct stat st {};
    if (fstat(lock_fd, &st) < 0) return give_up(USER_LOCK_ERR_STAT);

    if (!try_write_lock(lock_fd)) {
        // EACCES and EAGAIN: another process holds it. Anything else is a failure of its own.
        if ((errno != EACCES && errno != EAGAIN) || interactive == 0) {
            return give_up(USER_LOCK_ERR_LOCK);
        }
        const int rc = take_over(st, resource, prompt);
        if (rc != USER_LOCK_HELD) return give_up(rc);
    }
    const int cloexec = mark_close_on_exec(lock_fd);
    if (cloexec != 0) return give_up(cloexec);

    lock_callback = callback;
    struct sigaction sa {};
    sa.sa_handler = user_lock_on_sigusr1;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &sa, nullptr);

    const int rc = user_lock_write_owner(user.c_str(), getpid());
    if (rc != USER_LOCK_HELD) {
        const int saved = errno;
        signal(SIGUSR1, SIG_DFL);
        lock_callback = nullptr;
        errno = saved;
        return give_up(rc);
    }
    return USER_LOCK_HELD;
}

int get_user_lock(const char *resource, user_lock_callback callback) {
    return user_lock_acquire(resource, callback, 0, nullptr);
}

int get_user_lock_interactive(const char *resource, user_lock_callback callback) {
    return user_lock_acquire(resource, callback, 1, nullptr);
}

int get_user_lock_prompt(const char *resource, user_lock_callback callback, const char *prompt) {
    return user_lock_acquire(resource, callback, 1, prompt);
}

int get_user_lock_retry(const char *resource, int n) {
    kvx_openlog(resource, KVX_LOG_OPTIONS, LOG_USER);
    const std::string user = kvx_login_name();
    for (int i = 0; i < n; ++i) {
        const int rc = get_user_lock(resource, nullptr);
        if (rc == USER_LOCK_HELD) return 0;
        kvx_log_errno(LOG_ERR, "user %s: get %s lock error %d: %s", user.c_str(), resource, rc,
                      user_lock_strerror(rc));
        kvx_sleep(1);
    }
    std::printf("Resource locked by another user. Please try again later.\n");
    std::fflush(stdout);
    return -1;
}

int release_user_lock() {
    signal(SIGUSR1, SIG_DFL);
    lock_callback = nullptr;
    // The descriptor is gone after close whatever it reports, so it is forgotten either way.
    const int rc = close(lock_fd);
    lock_fd = -1;
    return rc;
}
