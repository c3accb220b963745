// How a forked child tells its parent that exec failed: the child writes errno to the write end
// of a close-on-exec pipe (which a successful exec closes unwritten), the parent reads it.
#pragma once

#include <cerrno>
#include <unistd.h>

namespace kvx_exec_report {

// In the child, right after a failed exec: async-signal-safe.
inline void send_errno(int fd) {
    const int err = errno;
    ssize_t ignored = write(fd, &err, sizeof err);
    (void)ignored;
}

// In the parent, after closing its copy of the write end: 0 when the exec succeeded, else the
// child's errno. Closes fd.
inline int receive(int fd) {
    int err = 0;
    ssize_t n;
    do {
        n = read(fd, &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    close(fd);
    return n == static_cast<ssize_t>(sizeof err) ? err : 0;
}

}  // namespace kvx_exec_report
