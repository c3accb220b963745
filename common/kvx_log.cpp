#include "common/kvx_log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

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

void kvx_log_counted(unsigned long &count, int with_errno, int priority, const char *format, ...) {
    const int saved_errno = errno;
    if (count != static_cast<unsigned long>(-1)) ++count;
    if (!kvx_log_due(count)) return;
    char text[KVX_LOG_LINE_MAX + 1];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    size_t len = n < 0 ? 0 : static_cast<size_t>(n);
    if (len > sizeof text - 1) len = sizeof text - 1;
    while (len > 0 && text[len - 1] == '\n') --len;
    text[len] = '\0';
    if (with_errno != 0)
        kvx_log(priority, "%s: %s (%lu times)", text, std::strerror(saved_errno), count);
    else
        kvx_log(priority, "%s (%lu times)", text, count);
    errno = saved_errno;
}
