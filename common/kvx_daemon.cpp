// Daemon start: detach, log under the daemon's name, and hold the pid file locked for life so
// that a second copy ends quietly.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/kvx_filelock.h"
#include "common/kvx_log.h"
#include "common/kvx_path.h"

int kvx_lock_pid_file(const char *ident, const char *pid_file) {
    umask(0);
    kvx_openlog(ident, KVX_LOG_OPTIONS, LOG_USER);

    const std::string path = kvx_board_path(pid_file);
    // Deliberately not close-on-exec yet: the flag is added below, as its own checked step.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);  // NOLINT(android-cloexec-open)
    if (fd < 0) {
        kvx_log_errno(LOG_ERR, "error opening %s", path.c_str());
        std::exit(2);
    }

    struct flock lock = kvx_whole_file_lock(F_WRLCK);
    if (fcntl(fd, F_SETLK, &lock) < 0) {
        if (errno == EACCES || errno == EAGAIN) {
            kvx_log(LOG_DEBUG, "unable to lock pid file %s", path.c_str());
            std::exit(0);
        }
        kvx_log_errno(LOG_ERR, "error locking %s", path.c_str());
        std::exit(2);
    }

    if (ftruncate(fd, 0) < 0) {
        kvx_log_errno(LOG_ERR, "ftruncate error");
        std::exit(2);
    }

    char buf[32];
    int len = std::snprintf(buf, sizeof buf, "%lu\n", static_cast<unsigned long>(getpid()));
    if (write(fd, buf, static_cast<size_t>(len)) != len) {
        kvx_log_errno(LOG_ERR, "write error");
        std::exit(2);
    }

    int flags = fcntl(fd, F_GETFD);
    if (flags < 0) {
        kvx_log_errno(LOG_ERR, "fcntl F_GETFD error");
        std::exit(2);
    }
    if (fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
        kvx_log_errno(LOG_ERR, "fcntl F_SETFD error");
        std::exit(2);
    }
    return 0;  // fd stays open, and the lock held, until the process ends
}

int kvx_daemonize(const char *ident, const char *pid_file) {
    if (daemon(0, 0) < 0) {
        std::perror("kvx_libd: daemon failed");
        std::exit(2);
    }
    return kvx_lock_pid_file(ident, pid_file);
}
