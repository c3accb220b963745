#include "telod/telo_mime.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <csignal>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/kvx_clock.h"
#include "common/kvx_log.h"
#include "common/kvx_path.h"

namespace {

constexpr long kToolPollMs = 100;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Appends one character of base64 text, breaking the line before it when the current line is
// full, so that a text ending exactly at a full line gets no empty line after it.
void put(telo_b64 &st, char c, char *out, size_t &len) {
    if (st.column == TELO_B64_LINE) {
        out[len++] = '\r';
        out[len++] = '\n';
        st.column = 0;
    }
    out[len++] = c;
    ++st.column;
}

// Runs argv (argv[0] an absolute path) with its standard output on out_fd (or inherited when -1)
// and waits for it, at most timeout_s seconds when that is not 0: a tool still running then is
// killed with everything it started (its own process group), and what it wrote stays. Returns
// the wait status, or -1 when it could not be run at all.
int run_tool(const char *const *argv, int out_fd, unsigned timeout_s) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        setpgid(0, 0);
        // Should the mail child end first, the tool goes with it.
        prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        if (out_fd >= 0 && dup2(out_fd, STDOUT_FILENO) < 0) _exit(127);
        execv(argv[0], const_cast<char *const *>(argv));
        _exit(127);
    }
    setpgid(pid, pid);  // also here, so the group exists before any kill below
    const long long deadline = kvx_mono_ms() + static_cast<long long>(timeout_s) * 1000;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, timeout_s != 0 ? WNOHANG : 0);
        if (done == pid) return status;
        if (done < 0 && errno != EINTR) return -1;
        if (done == 0 && kvx_mono_ms() >= deadline) {
            kvx_log(LOG_ERR, "%s still running after %u seconds, killed", argv[0], timeout_s);
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return status;
        }
        if (done == 0) kvx_sleep_ms(kToolPollMs);
    }
}
}  // namespace

size_t telo_b64_block(telo_b64 &st, const unsigned char *in, size_t n, char *out) {
    size_t len = 0;
    for (size_t i = 0; i < n; ++i) {
        st.bits = (st.bits << 8) | in[i];
        st.nbits += 8;
        while (st.nbits >= 6) {
            st.nbits -= 6;
            put(st, kAlphabet[(st.bits >> st.nbits) & 0x3f], out, len);
        }
        st.bits &= (1u << st.nbits) - 1;
    }
    return len;
}

size_t telo_b64_finish(telo_b64 &st, char *out) {
    size_t len = 0;
    if (st.nbits == 2) {  // one byte in the last group
        put(st, kAlphabet[(st.bits << 4) & 0x3f], out, len);
        put(st, '=', out, len);
        put(st, '=', out, len);
    } else if (st.nbits == 4) {  // two bytes in the last group
        put(st, kAlphabet[(st.bits << 2) & 0x3f], out, len);
        put(st, '=', out, len);
    }
    st = telo_b64{};
    out[len++] = '\r';
    out[len++] = '\n';
    return len;
}

int send_already_gunzipped(telo_smtp &s, const char *path, const char *name, int debug) {
    telo_smtp_sendf(s, "\r\n--%s\r\n", TELO_MIME_BOUNDARY);
    telo_smtp_send_text(s, "Content-Type: application/x-gzip\r\n");
    telo_smtp_sendf(s, "Content-Disposition: attachment; filename=\"%s\"\r\n", name);
    telo_smtp_send_text(s, "Content-Transfer-Encoding: base64\r\n");
    telo_smtp_send_text(s, "\r\n");

    struct stat st {};
    if (stat(path, &st) < 0) {
        kvx_log_errno(LOG_ERR, "send_already_gunzipped stat error on attachment file %s", path);
        return 1;
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        kvx_log_errno(LOG_ERR, "open fail attachment %s", path);
        return 1;
    }
    if (debug >= 3) {
        std::printf("trying to mail out %s\n", path);
        std::printf("attachment size=%d\n", static_cast<int>(st.st_size));
    }

    telo_b64 b64;
    unsigned char block[TELO_B64_BLOCK];
    char text[TELO_B64_TEXT_MAX];
    for (;;) {
        ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            kvx_log_errno(LOG_ERR, "read() system call fails");
            break;
        }
        if (n == 0) break;
        if (debug >= 3) std::printf("block size=%d\n", static_cast<int>(n));
        size_t len = telo_b64_block(b64, block, static_cast<size_t>(n), text);
        if (telo_smtp_send(s, text, len) != 0) kvx_log(LOG_ERR, "send system call fails");
    }
    size_t len = telo_b64_finish(b64, text);
    if (telo_smtp_send(s, text, len) != 0) kvx_log(LOG_ERR, "send system call fails");
    if (close(fd) < 0) kvx_log_errno(LOG_ERR, "Error in closing file %s", path);
    return 0;
}

void attach_command_output(telo_smtp &s, const char *const *argv, const char *name, int debug) {
    std::string tmp = kvx_board_path("/tmp/tmpfileXXXXXX");
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        kvx_log_errno(LOG_ERR, "mkstemp couldn't create filename");
        return;
    }

    // The tool runs from its board path with the arguments as given; no shell sees them.
    std::string tool = kvx_board_path(argv[0]);
    const char *tool_argv[8] = {};
    tool_argv[0] = tool.c_str();
    for (size_t i = 1; i + 1 < std::size(tool_argv) && argv[i] != nullptr; ++i) tool_argv[i] = argv[i];

    std::string gz = tmp + ".gz";
    bool compressed = false;
    if (run_tool(tool_argv, fd, TELO_TOOL_TIMEOUT) < 0) {
        kvx_log_errno(LOG_ERR, "system fails on %s", tool.c_str());
    } else {
        const char *gzip_argv[] = {"/bin/gzip", tmp.c_str(), nullptr};
        int status = run_tool(gzip_argv, -1, 0);
        if (status < 0) {
            kvx_log_errno(LOG_ERR, "system fails on %s", gzip_argv[0]);
        } else {
            compressed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            send_already_gunzipped(s, gz.c_str(), name, debug);
        }
    }

    if (close(fd) < 0) kvx_log_errno(LOG_ERR, "Couldn't close tmp file");
    // gzip replaces the file by its .gz; when it did not, the plain file is what is left.
    const std::string &last = compressed ? gz : tmp;
    if (unlink(last.c_str()) < 0) kvx_log_errno(LOG_ERR, "couldn't del %s", last.c_str());
    if (!compressed) unlink(gz.c_str());
}
