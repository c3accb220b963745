/* Syslog capture, loaded with LD_PRELOAD into every process of a test sandbox.
 *
 * openlog, closelog, syslog, vsyslog and their fortified forms are taken over. When the
 * environment names a capture file (KVX_SYSLOG_CAPTURE), every message that the system logger
 * would have received is appended to that file as one line:
 *
 *   ident TAB options TAB facility TAB level TAB pid TAB text NEWLINE
 *
 * options, facility, level and pid in decimal; ident and text with backslash, newline and tab
 * written as \\, \n and \t. Each line goes out in one write(2) on a descriptor opened with
 * O_APPEND, so lines of concurrent processes never mix. Without KVX_SYSLOG_CAPTURE every call
 * goes on to the C library unchanged.
 *
 * What the C library's logger would do is kept: the ident, options and facility of openlog
 * (the program name, 0 and LOG_USER before any openlog; closelog forgets the ident only), a
 * facility in the priority overrides openlog's, the log mask of setlogmask filters, %m is the
 * text of errno, and LOG_PERROR copies the message to standard error.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#define KVX_EXPORT __attribute__((visibility("default")))
#define KVX_PRINTF(f) __attribute__((format(printf, f, 0)))

/* The fortified entry points are declared by the C library only under _FORTIFY_SOURCE. */
KVX_EXPORT void __syslog_chk(int priority, int flag, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
KVX_EXPORT void __vsyslog_chk(int priority, int flag, const char *format, va_list ap)
    KVX_PRINTF(3);

static pthread_mutex_t state_lock = PTHREAD_MUTEX_INITIALIZER;
static const char *log_ident;     /* as given to openlog, NULL for the program name */
static int log_options;
static int log_facility = LOG_USER;

struct log_state {
    const char *ident;
    int options;
    int facility;
};

static struct log_state current_state(void) {
    struct log_state s;
    pthread_mutex_lock(&state_lock);
    s.ident = log_ident != NULL ? log_ident : program_invocation_short_name;
    s.options = log_options;
    s.facility = log_facility;
    pthread_mutex_unlock(&state_lock);
    return s;
}

static const char *capture_path(void) {
    const char *path = getenv("KVX_SYSLOG_CAPTURE");
    return (path != NULL && *path != '\0') ? path : NULL;
}

static void *next_symbol(const char *name) { return dlsym(RTLD_NEXT, name); }

/* Appends s escaped to buf (which has room for 2 * strlen(s) more bytes). */
static size_t put_escaped(char *buf, size_t at, const char *s) {
    for (; *s != '\0'; ++s) {
        switch (*s) {
        case '\\': buf[at++] = '\\'; buf[at++] = '\\'; break;
        case '\n': buf[at++] = '\\'; buf[at++] = 'n'; break;
        case '\t': buf[at++] = '\\'; buf[at++] = 't'; break;
        default: buf[at++] = *s; break;
        }
    }
    return at;
}

static void write_all(int fd, const char *buf, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        buf += n;
        len -= (size_t)n;
    }
}

/* Formats one message (%m included, with errno as it was at the call). NULL when out of memory. */
KVX_PRINTF(2) static char *format_message(int saved_errno, const char *format, va_list ap) {
    char small[1024];
    va_list again;
    va_copy(again, ap);
    errno = saved_errno;
    int n = vsnprintf(small, sizeof small, format, ap);
    if (n < 0) {
        va_end(again);
        return strdup("");
    }
    char *text = malloc((size_t)n + 1);
    if (text == NULL) {
        va_end(again);
        return NULL;
    }
    if ((size_t)n < sizeof small) {
        memcpy(text, small, (size_t)n + 1);
    } else {
        errno = saved_errno;
        vsnprintf(text, (size_t)n + 1, format, again);
    }
    va_end(again);
    return text;
}

KVX_PRINTF(3) static void capture(const char *path, int priority, const char *format, va_list ap) {
    const int saved_errno = errno;
    const int level = priority & LOG_PRIMASK;
    if ((LOG_MASK(level) & setlogmask(0)) == 0) return;

    struct log_state s = current_state();
    const int facility = (priority & LOG_FACMASK) != 0 ? (priority & LOG_FACMASK) : s.facility;
    char *text = format_message(saved_errno, format, ap);
    if (text == NULL) {
        errno = saved_errno;
        return;
    }

    const pid_t pid = getpid();
    if (s.options & LOG_PERROR) {
        size_t tl = strlen(text);
        const char *end = (tl > 0 && text[tl - 1] == '\n') ? "" : "\n";
        if (s.options & LOG_PID)
            dprintf(STDERR_FILENO, "%s[%d]: %s%s", s.ident, (int)pid, text, end);
        else
            dprintf(STDERR_FILENO, "%s: %s%s", s.ident, text, end);
    }

    char head[64];
    int head_len = snprintf(head, sizeof head, "\t%d\t%d\t%d\t%d\t", s.options, facility, level,
                            (int)pid);
    const size_t room = 2 * strlen(s.ident) + (size_t)head_len + 2 * strlen(text) + 1;
    char *line = malloc(room);
    if (line != NULL) {
        size_t at = put_escaped(line, 0, s.ident);
        memcpy(line + at, head, (size_t)head_len);
        at = put_escaped(line, at + (size_t)head_len, text);
        line[at++] = '\n';
        int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd >= 0) {
            write_all(fd, line, at);
            close(fd);
        }
        free(line);
    }
    free(text);
    errno = saved_errno;
}

KVX_EXPORT void openlog(const char *ident, int option, int facility) {
    pthread_mutex_lock(&state_lock);
    log_ident = ident;
    log_options = option;
    if (facility != 0 && (facility & ~LOG_FACMASK) == 0) log_facility = facility;
    pthread_mutex_unlock(&state_lock);
    if (capture_path() == NULL) {
        void (*real)(const char *, int, int) = (void (*)(const char *, int, int))next_symbol("openlog");
        if (real != NULL) real(ident, option, facility);
    }
}

KVX_EXPORT void closelog(void) {
    pthread_mutex_lock(&state_lock);
    log_ident = NULL;
    pthread_mutex_unlock(&state_lock);
    if (capture_path() == NULL) {
        void (*real)(void) = (void (*)(void))next_symbol("closelog");
        if (real != NULL) real();
    }
}

KVX_EXPORT void vsyslog(int priority, const char *format, va_list ap) {
    const char *path = capture_path();
    if (path != NULL) {
        capture(path, priority, format, ap);
        return;
    }
    void (*real)(int, const char *, va_list) =
        (void (*)(int, const char *, va_list))next_symbol("vsyslog");
    if (real != NULL) real(priority, format, ap);
}

KVX_EXPORT void syslog(int priority, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vsyslog(priority, format, ap);
    va_end(ap);
}

KVX_EXPORT void __vsyslog_chk(int priority, int flag, const char *format, va_list ap) {
    const char *path = capture_path();
    if (path != NULL) {
        capture(path, priority, format, ap);
        return;
    }
    void (*real)(int, int, const char *, va_list) =
        (void (*)(int, int, const char *, va_list))next_symbol("__vsyslog_chk");
    if (real != NULL) real(priority, flag, format, ap);
}

KVX_EXPORT void __syslog_chk(int priority, int flag, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    __vsyslog_chk(priority, flag, format, ap);
    va_end(ap);
}
