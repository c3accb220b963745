/*
 * Gets a digest by running md5sum as a child with the file as its input and a pipe as its output.
 * The parent reads the pipe to its end, reaps the child, and accepts the text only when both the
 * exit status and the shape of the output fit. Parent and child share one file offset, so the
 * rewind before the fork decides where the child starts reading.
 */
#include "pkftp/pkftp_md5.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/kvx_log.h"

namespace {

// A pipe whose ends close themselves.
struct pipe_pair {
    int fd[2] = {-1, -1};
    ~pipe_pair() {
        for (int f : fd) {
            if (f >= 0) close(f);
        }
    }
};

bool is_digest(const char *text, size_t n) {
    if (n < static_cast<size_t>(PKFTP_CHKSUM_TEXT)) return false;
    for (int i = 0; i < PKFTP_CHKSUM_TEXT; ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

int pkftp_md5sum(int fd, char (&out)[PKFTP_CHKSUM_FIELD]) {
    std::memset(out, 0, sizeof out);
    if (lseek(fd, 0, SEEK_SET) != 0) {
        KVX_LOG_PLACE_ERRNO(LOG_ERR, "md5sum: cannot rewind the file");
        return -1;
    }
    pipe_pair p;
    if (pipe2(p.fd, O_CLOEXEC) != 0) {
        KVX_LOG_PLACE_ERRNO(LOG_ERR, "md5sum: pipe failed");
        return -1;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        KVX_LOG_PLACE_ERRNO(LOG_ERR, "md5sum: fork failed");
        return -1;
    }
    if (pid == 0) {
        // The child: the file on standard input, the pipe on standard output.
        if (dup2(fd, 0) < 0 || dup2(p.fd[1], 1) < 0) _exit(126);
        char *const argv[] = {const_cast<char *>("md5sum"), nullptr};
        execvp(argv[0], argv);
        _exit(127);
    }
    // The parent must drop its copy of the write end, or the read loop would never see end of file
    // after the child exits.
    close(p.fd[1]);
    p.fd[1] = -1;

    // "<32 digits>  -\n"; anything beyond the room is read and thrown away.
    char text[64];
    size_t got = 0;
    for (;;) {
        char chunk[256];
        const ssize_t r = read(p.fd[0], chunk, sizeof chunk);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        // Once text holds 64 bytes take is 0, but the loop reads on so that the child never blocks
        // on a full pipe.
        const size_t take = std::min(sizeof text - got, static_cast<size_t>(r));
        std::memcpy(text + got, chunk, take);
        got += take;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            KVX_LOG_PLACE_ERRNO(LOG_ERR, "md5sum: wait failed");
            return -1;
        }
    }
    // A child that could not start md5sum left with 126 or 127 and is caught here by its exit
    // status.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !is_digest(text, got)) {
        KVX_LOG_PLACE(LOG_ERR, "md5sum failed (status 0x%x, %d bytes of output)",
                static_cast<unsigned>(status), static_cast<int>(got));
        return -1;
    }
    std::memcpy(out, text, PKFTP_CHKSUM_TEXT);
    return 0;
}
