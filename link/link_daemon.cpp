// Serial port, statistics file, command line and start-up of the link daemons.
#include "link/link_daemon.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <termios.h>
#include <unistd.h>

#include "common/kvx_clock.h"
#include "common/kvx_log.h"
#include "common/kvx_path.h"
#include "link/link_stats.h"

int linkd_open_retry(const char *path, int flags) {
    for (int attempt = 1;; ++attempt) {
        int fd = open(path, flags | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) return fd;
        if (attempt == 3) return -1;
        const int saved = errno;
        kvx_sleep(1);
        errno = saved;
    }
}

int linkd_port_setup(const char *path) {
    int fd = linkd_open_retry(path, O_RDONLY);
    if (fd < 0) return -1;
    struct termios t {};
    int rc = tcgetattr(fd, &t);
    if (rc == 0) {
        t.c_iflag = 0;
        t.c_oflag = 0;
        t.c_lflag = 0;
        t.c_cflag = B115200 | CS8 | CREAD | CLOCAL;
        cfsetispeed(&t, B115200);
        cfsetospeed(&t, B115200);
        rc = tcsetattr(fd, TCSANOW, &t);
    }
    const int saved = errno;
    close(fd);
    errno = saved;
    return rc == 0 ? 0 : -1;
}

long linkd_write_retry(int fd, const void *bytes, size_t count) {
    if (fd == -1) return -1;
    const auto *p = static_cast<const unsigned char *>(bytes);
    size_t done = 0;
    for (int call = 0; call < 5 && done < count; ++call) {
        ssize_t w = write(fd, p + done, count - done);
        if (w > 0) done += static_cast<size_t>(w);
    }
    return static_cast<long>(done);
}

void linkd_hexdump(const unsigned char *bytes, size_t count) {
    std::fputs("\n[ ", stderr);
    for (size_t i = 0; i < count; ++i) std::fprintf(stderr, "%02x ", bytes[i]);
    std::fputs(" ]\n", stderr);
}

void linkd_stats_flush(int fd, const void *record, size_t size) {
    if (fd == -1) return;
    (void)linkd_write_retry(fd, record, size);
    (void)lseek(fd, 0, SEEK_SET);
}

void linkd_stats_file::flush() const { linkd_stats_flush(fd, record, size); }

namespace {

[[noreturn]] void usage(const char *prog, int status) {
    std::fprintf(stderr, "usage: %s [-f] [-e] [-d] [-s stats] [-m num] [-p port]\n", prog);
    std::exit(status);
}

}  // namespace

void linkd_parse_options(const char *name, int argc, char **argv, linkd_options &o) {
    o.name = name;
    o.stats_path = kvx_board_path(std::string("/proc/kvx/") + name);
    o.port_path = kvx_board_path("/dev/ttyS0");
    int c;
    while ((c = getopt(argc, argv, "hdfes:m:p:")) != -1) {
        switch (c) {
        case 'h':
            usage(argv[0], 0);
        case 'd':
            o.dump = true;
            break;
        case 'e':
            o.track_max = true;
            break;
        case 'f':
            o.foreground = true;
            break;
        case 's':
            // A path that does not fit its field is refused, never cut to another file's name.
            if (std::strlen(optarg) > LINKD_STATS_PATH_MAX) usage(argv[0], 2);
            o.stats_path = optarg;
            break;
        case 'm': {
            // A count of messages: digits only (0 keeps the record to start and errors); a
            // word, a sign or a number beyond int is refused rather than read as something else.
            char *end = nullptr;
            errno = 0;
            const long n = std::strtol(optarg, &end, 10);
            if (*optarg < '0' || *optarg > '9' || *end != '\0' || errno != 0 || n > INT_MAX)
                usage(argv[0], 2);
            o.flush_every = static_cast<int>(n);
            break;
        }
        case 'p':
            if (std::strlen(optarg) > LINKD_PORT_PATH_MAX) usage(argv[0], 2);
            o.port_path = optarg;
            break;
        default:
            break;  // getopt has said what it did not know; go on
        }
    }
}

int linkd_start(const linkd_options &o, linkd_stats_file &sf, const linkd_start_counters &c,
                int open_flags, int open_fail_status) {
    // Both descriptors are opened before the detach, which changes to the root directory, so a
    // relative -s path names the same file either way.
    int rfd = open(o.stats_path.c_str(), O_RDONLY | O_CLOEXEC);
    sf.fd = open(o.stats_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);

    const std::string pid_file = std::string("/var/run/") + o.name + ".pid";
    if (o.foreground) {
        kvx_openlog(o.name, KVX_LOG_OPTIONS, LOG_USER);
    } else {
        // A second copy ends here, before it has touched the record.
        kvx_daemonize(o.name, pid_file.c_str());
    }

    std::memset(sf.record, 0, sf.size);
    if (rfd >= 0) {
        ssize_t got = 0;
        auto *dst = static_cast<unsigned char *>(sf.record);
        while (static_cast<size_t>(got) < sf.size) {
            ssize_t r = read(rfd, dst + got, sf.size - static_cast<size_t>(got));
            if (r <= 0) break;
            got += r;
        }
        if (static_cast<size_t>(got) < sf.size) kvx_log_errno(LOG_ERR, "could not read stats");
        close(rfd);
    }

    stat_inc(*c.restarts);
    sf.flush();

    kvx_log(LOG_INFO, "%s started", o.name);

    const char *port = o.port_path.c_str();
    if (linkd_port_setup(port) != 0) {
        stat_inc(*c.port_config_errors);
        kvx_log_errno(LOG_ERR, "port %s settings failure", port);
        sf.flush();
    }
    int fd = linkd_open_retry(port, open_flags);
    if (fd < 0) {
        stat_inc(*c.port_open_errors);
        kvx_log_errno(LOG_ERR, "port %s open failure", port);
        sf.flush();
        std::exit(open_fail_status);
    }
    return fd;
}

void linkd_exit(const linkd_options &o, linkd_stats_file &sf) {
    if (sf.fd != -1) close(sf.fd);
    sf.fd = -1;
    kvx_log(LOG_ERR, "%s exiting", o.name);
    std::exit(1);
}
