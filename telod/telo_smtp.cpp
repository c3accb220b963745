#include "telod/telo_smtp.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/kvx_clock.h"

namespace {

// A wait is cut into slices of at most this long, so the deadline is checked against the clock
// seam at least once a second.
constexpr long long kSliceMs = 1000;

void fail(telo_smtp &s, const char *error) {
    s.broken = true;
    s.error = error;
}

// Waits until the connection is ready for events or the deadline passes. False, with the
// session marked failed, on a time-out or a poll error.
bool wait_ready(telo_smtp &s, short events, long long deadline_ms) {
    for (;;) {
        long long left = deadline_ms - kvx_mono_ms();
        if (left <= 0) {
            fail(s, "timed out");
            return false;
        }
        struct pollfd p {s.fd, events, 0};
        int n = poll(&p, 1, static_cast<int>(left < kSliceMs ? left : kSliceMs));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) {
            fail(s, std::strerror(errno));
            return false;
        }
    }
}

// Consumes one line from the input buffer when a whole one is there. A line longer than the
// buffer is cut: its first part is kept as the line and the rest skipped up to its end.
bool take_line(telo_smtp &s, bool &skipping, char *line, size_t line_max) {
    for (;;) {
        char *nl = static_cast<char *>(std::memchr(s.in.data(), '\n', s.in_len));
        if (nl == nullptr) {
            if (s.in_len == s.in.size()) {
                if (!skipping) {
                    size_t keep = s.in_len < line_max - 1 ? s.in_len : line_max - 1;
                    std::memcpy(line, s.in.data(), keep);
                    line[keep] = '\0';
                }
                skipping = true;
                s.in_len = 0;
            }
            return false;
        }
        size_t len = static_cast<size_t>(nl - s.in.data());
        size_t used = len + 1;
        bool was_skipping = skipping;
        skipping = false;
        if (!was_skipping) {
            if (len > 0 && s.in[len - 1] == '\r') --len;
            size_t keep = len < line_max - 1 ? len : line_max - 1;
            std::memcpy(line, s.in.data(), keep);
            line[keep] = '\0';
        }
        std::memmove(s.in.data(), s.in.data() + used, s.in_len - used);
        s.in_len -= used;
        return true;
    }
}

int code_of(const char *line) {
    int code = 0;
    for (int i = 0; i < 3 && line[i] >= '0' && line[i] <= '9'; ++i) code = code * 10 + (line[i] - '0');
    return code;
}

}  // namespace

void telo_smtp_open(telo_smtp &s, int fd) {
    s = telo_smtp{};
    s.fd = fd;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) fail(s, std::strerror(errno));
}

void telo_smtp_close(telo_smtp &s) {
    if (s.fd >= 0) close(s.fd);
    s.fd = -1;
    s.broken = true;
}

int telo_smtp_send(telo_smtp &s, const char *data, size_t len) {
    if (s.broken) return -1;
    const long long deadline = kvx_mono_ms() + TELO_SMTP_BLOCK_TIMEOUT * 1000LL;
    while (len > 0) {
        ssize_t n = send(s.fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            len -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            fail(s, std::strerror(errno));
            return -1;
        }
        if (!wait_ready(s, POLLOUT, deadline)) return -1;
    }
    return 0;
}

int telo_smtp_send_text(telo_smtp &s, const char *text) {
    return telo_smtp_send(s, text, std::strlen(text));
}

int telo_smtp_sendf(telo_smtp &s, const char *format, ...) {
    char line[512];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (n < 0 || static_cast<size_t>(n) >= sizeof line) {
        fail(s, "line too long");
        return -1;
    }
    return telo_smtp_send(s, line, static_cast<size_t>(n));
}

int telo_smtp_reply(telo_smtp &s, int timeout_s) {
    if (s.broken) return -1;
    const long long deadline = kvx_mono_ms() + timeout_s * 1000LL;
    bool skipping = false;
    char line[TELO_SMTP_REPLY_MAX + 1];
    for (;;) {
        while (take_line(s, skipping, line, sizeof line)) {
            // "250-..." continues the reply; "250 ..." or a bare "250" ends it.
            if (std::strlen(line) >= 4 && line[3] == '-' && code_of(line) != 0) continue;
            std::snprintf(s.reply.data(), s.reply.size(), "%s", line);
            return code_of(line);
        }
        ssize_t n = recv(s.fd, s.in.data() + s.in_len, s.in.size() - s.in_len, MSG_DONTWAIT);
        if (n > 0) {
            s.in_len += static_cast<size_t>(n);
            continue;
        }
        if (n == 0) {
            fail(s, "connection closed by the server");
            return -1;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            fail(s, std::strerror(errno));
            return -1;
        }
        if (!wait_ready(s, POLLIN, deadline)) return -1;
    }
}
