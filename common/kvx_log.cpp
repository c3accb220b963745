#include "common/kvx_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "common/kvx_clock.h"

namespace {
// openlog keeps the ident pointer, so the name lives here for the life of the process.
char log_ident[64];
}  // namespace

extern "C" void kvx_openlog(const char *ident, int options, int facility) {
    std::snprintf(log_ident, sizeof log_ident, "%s", ident != nullptr ? ident : "");
    openlog(log_ident, options, facility);
}

extern "C" void kvx_closelog(void) { closelog(); }

extern "C" void kvx_vlog(int with_errno, int priority, const char *format, va_list ap) {
    const int saved_errno = errno;
    char line[KVX_LOG_LINE_MAX + 1];

    int n = std::vsnprintf(line, sizeof line, format, ap);
    size_t len = n < 0 ? 0 : static_cast<size_t>(n);
    if (len > sizeof line - 1) len = sizeof line - 1;
    line[len] = '\0';

    if (with_errno != 0 && len < sizeof line - 1) {
        // A text that ends in newlines gets the error text in front of them, on its own line.
        size_t newlines = 0;
        while (newlines < len && line[len - 1 - newlines] == '\n') ++newlines;
        len -= newlines;
        int m = std::snprintf(line + len, sizeof line - len, ": %s", std::strerror(saved_errno));
        if (m > 0) len += static_cast<size_t>(m);
        if (len > sizeof line - 1) len = sizeof line - 1;
        for (; newlines > 0 && len < sizeof line - 1; --newlines) line[len++] = '\n';
        line[len] = '\0';
    }

    // The line ends in a newline and holds at most 4095 characters with it; a full line gives up
    // its last character for the newline.
    if (len > KVX_LOG_LINE_MAX - 1) len = KVX_LOG_LINE_MAX - 1;
    line[len] = '\n';
    line[len + 1] = '\0';

    syslog(priority, "%s", line);
    errno = saved_errno;
}

extern "C" void kvx_log(int priority, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    kvx_vlog(0, priority, format, ap);
    va_end(ap);
}

extern "C" void kvx_log_errno(int priority, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    kvx_vlog(1, priority, format, ap);
    va_end(ap);
}

namespace {
// One lock for every place's limit: taken only to count an occurrence.
std::mutex limit_lock;
unsigned limit_restarts = 0;  // under limit_lock
}  // namespace

void kvx_log_limits_restart() {
    std::lock_guard<std::mutex> g(limit_lock);
    ++limit_restarts;
}

bool kvx_log_limit_pass(kvx_log_limit &limit, unsigned long *left_out) {
    const long long now = kvx_mono_ms();
    std::lock_guard<std::mutex> g(limit_lock);
    *left_out = 0;
    if (limit.window_lines == 0 || now - limit.window_start_ms >= KVX_LOG_WINDOW_MS ||
        now < limit.window_start_ms || limit.restarts != limit_restarts) {
        *left_out = limit.left_out;
        limit.restarts = limit_restarts;
        limit.window_start_ms = now;
        limit.window_lines = 0;
        limit.left_out = 0;
    }
    if (limit.window_lines < KVX_LOG_WINDOW_LINES) {
        ++limit.window_lines;
        return true;
    }
    if (limit.left_out != static_cast<unsigned long>(-1)) ++limit.left_out;
    return false;
}

void kvx_log_limited(kvx_log_limit &limit, int with_errno, int priority, const char *format, ...) {
    const int saved_errno = errno;
    unsigned long left_out = 0;
    if (!kvx_log_limit_pass(limit, &left_out)) return;
    if (left_out != 0) kvx_log(priority, KVX_LOG_LEFT_OUT_FORMAT, left_out);
    va_list ap;
    va_start(ap, format);
    errno = saved_errno;
    kvx_vlog(with_errno, priority, format, ap);
    va_end(ap);
    errno = saved_errno;
}
