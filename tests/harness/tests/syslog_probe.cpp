// Drives the syslog entry points for the capture tests. Commands run left to right:
//   open IDENT OPTIONS FACILITY   openlog (numbers in decimal)
//   close                         closelog
//   mask LEVEL                    setlogmask(LOG_UPTO(LEVEL))
//   log VIA PRIORITY TEXT         one message "%s" TEXT; VIA: syslog, vsyslog, chk, vchk
//   logm PRIORITY ERRNO           "failed: %m" with errno set to ERRNO
//   fork                          the child runs the remaining commands, then the parent does
//   burst COUNT SIZE TAG          COUNT messages of SIZE bytes: "TAG:<index>:" then filler
// Prints "pid <pid>" for every process that runs commands.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

extern "C" void __syslog_chk(int priority, int flag, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
extern "C" void __vsyslog_chk(int priority, int flag, const char *format, va_list ap)
    __attribute__((format(printf, 3, 0)));

namespace {

void through_vsyslog(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
void through_vsyslog(int priority, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vsyslog(priority, format, ap);
    va_end(ap);
}

void through_vchk(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
void through_vchk(int priority, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    __vsyslog_chk(priority, 1, format, ap);
    va_end(ap);
}

bool log_via(const std::string &via, int priority, const char *text) {
    if (via == "syslog") {
        syslog(priority, "%s", text);
    } else if (via == "vsyslog") {
        through_vsyslog(priority, "%s", text);
    } else if (via == "chk") {
        __syslog_chk(priority, 1, "%s", text);
    } else if (via == "vchk") {
        through_vchk(priority, "%s", text);
    } else {
        return false;
    }
    return true;
}

int number(const char *s) { return static_cast<int>(std::strtol(s, nullptr, 10)); }

// The ident must outlive openlog, as the C library keeps the pointer.
std::string ident;

}  // namespace

int main(int argc, char **argv) {
    std::printf("pid %d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    for (int i = 1; i < argc; ++i) {
        const std::string cmd = argv[i];
        const int left = argc - i - 1;
        if (cmd == "open" && left >= 3) {
            ident = argv[i + 1];
            openlog(ident.c_str(), number(argv[i + 2]), number(argv[i + 3]));
            i += 3;
        } else if (cmd == "close") {
            closelog();
        } else if (cmd == "mask" && left >= 1) {
            setlogmask(LOG_UPTO(number(argv[++i])));
        } else if (cmd == "log" && left >= 3) {
            if (!log_via(argv[i + 1], number(argv[i + 2]), argv[i + 3])) return 64;
            i += 3;
        } else if (cmd == "logm" && left >= 2) {
            const int priority = number(argv[i + 1]);
            errno = number(argv[i + 2]);
            syslog(priority, "failed: %m");
            i += 2;
        } else if (cmd == "fork") {
            pid_t child = fork();
            if (child < 0) return 70;
            if (child == 0) {
                std::printf("pid %d\n", static_cast<int>(getpid()));
                std::fflush(stdout);
                continue;
            }
            int status = 0;
            if (waitpid(child, &status, 0) != child || status != 0) return 71;
        } else if (cmd == "burst" && left >= 3) {
            const int count = number(argv[i + 1]);
            const size_t size = static_cast<size_t>(number(argv[i + 2]));
            for (int n = 0; n < count; ++n) {
                std::string text = std::string(argv[i + 3]) + ":" + std::to_string(n) + ":";
                text.resize(size, static_cast<char>('a' + n % 26));
                syslog(LOG_INFO, "%s", text.c_str());
            }
            i += 3;
        } else {
            std::fprintf(stderr, "syslog_probe: bad command %s\n", cmd.c_str());
            return 64;
        }
    }
    return 0;
}
