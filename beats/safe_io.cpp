/*
 * Loops over read(2) and write(2) so that a partial transfer is continued instead of being taken
 * for the whole.
 */
#include "beats/safe_io.h"

#include <unistd.h>

ssize_t safe_read(int fd, void *buf, size_t len) {
    auto *p = static_cast<unsigned char *>(buf);
    size_t done = 0;
    while (done < len) {
        const ssize_t n = read(fd, p + done, len - done);
        if (n < 0) return n;
        if (n == 0) break;  // end of file: what came so far
        // A short read moves the start: 10 bytes of 16 leave done at 10, and the next call asks
        // for 6 at p + 10.
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

ssize_t safe_write(int fd, const void *buf, size_t len) {
    const auto *p = static_cast<const unsigned char *>(buf);
    size_t done = 0;
    while (done < len) {
        const ssize_t n = write(fd, p + done, len - done);
        if (n < 0) return n;
        if (n == 0) break;  // nothing more goes out
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

ssize_t stats_record_rewrite(int fd, const void *record, size_t len) {
    if (lseek(fd, 0, SEEK_SET) < 0) return -1;
    return safe_write(fd, record, len);
}
