/*
 * Provides clock operations whose wall time is the host's plus an offset kept in a file, and whose
 * monotonic time and sleeps can run faster by a whole factor. kvx_clock_file_from_env reads the
 * settings and installs the table. Setting the wall clock appends a line to the file and leaves
 * the host's clock alone; reading it applies the last complete line, so processes that name the
 * same file share one time. The path, rate and base are set before the table is installed and only
 * read afterwards.
 */
#include "common/kvx_clock_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "common/kvx_clock.h"

namespace {

constexpr long long kNsPerSec = 1000000000LL;

std::string clock_path;
// How many times faster than the host's the monotonic clock runs and sleeps end (1: as the host).
long long clock_rate = 1;
// Host monotonic time at installation, the point from which the faster clock runs ahead.
long long mono_base_ns = 0;

long long to_ns(const struct timespec &ts) {
    return static_cast<long long>(ts.tv_sec) * kNsPerSec + ts.tv_nsec;
}

struct timespec from_ns(long long ns) {
    struct timespec ts {};
    ts.tv_sec = static_cast<time_t>(ns / kNsPerSec);
    ts.tv_nsec = static_cast<long>(ns % kNsPerSec);
    // Division rounds towards zero, so negative times need a borrow: -1 ns becomes -1 s and
    // 999999999 ns.
    if (ts.tv_nsec < 0) {
        ts.tv_nsec += kNsPerSec;
        ts.tv_sec -= 1;
    }
    return ts;
}

// Offset of the file's last complete line; 0 when there is none (or no file is named).
long long current_offset() {
    if (clock_path.empty()) return 0;
    // The file is read again on every wall clock query, so a time set by another process shows at
    // the next call.
    const auto entries = kvx_clock_file_read(clock_path);
    return entries.empty() ? 0 : entries.back().offset_ns;
}

int file_wall_now(struct timespec *ts) {
    struct timespec host {};
    if (clock_gettime(CLOCK_REALTIME, &host) != 0) return -1;
    *ts = from_ns(to_ns(host) + current_offset());
    return 0;
}

int file_mono_now(struct timespec *ts) {
    if (clock_gettime(CLOCK_MONOTONIC, ts) != 0) return -1;
    // With rate 10 and a base of 100 s, host time 103 s reads as 100 + 3 * 10 = 130 s. Starting
    // from the base avoids a jump at installation.
    if (clock_rate != 1) *ts = from_ns(mono_base_ns + (to_ns(*ts) - mono_base_ns) * clock_rate);
    return 0;
}

int file_sleep_for(const struct timespec *req, struct timespec *rem) {
    if (clock_rate == 1) return nanosleep(req, rem);
    // A 5-second sleep at rate 10 takes half a second on the host; time left after an interruption
    // is scaled back up for the caller.
    const struct timespec host = from_ns(to_ns(*req) / clock_rate);
    struct timespec left {};
    const int rc = nanosleep(&host, &left);
    if (rc != 0 && rem != nullptr) *rem = from_ns(to_ns(left) * clock_rate);
    return rc;
}

int file_set_wall(const struct timespec *ts) {
    struct timespec host {};
    if (clock_gettime(CLOCK_REALTIME, &host) != 0) return -1;
    // Measured against the host's clock, not the shifted one, so each line stands alone and
    // replaces the earlier offsets instead of adding to them.
    const long long offset = to_ns(*ts) - to_ns(host);
    char line[64];
    const int n = std::snprintf(line, sizeof line, "%lld %lld\n",
                                static_cast<long long>(ts->tv_sec), offset);
    const int fd = open(clock_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    // One write of a short line with O_APPEND: readers see the whole line or none of it.
    const ssize_t w = write(fd, line, static_cast<size_t>(n));
    // close may change errno, so the value from write is kept first.
    const int saved = errno;
    close(fd);
    if (w != n) {
        // A short write sets no errno of its own, so EIO is reported for it.
        errno = w < 0 ? saved : EIO;
        return -1;
    }
    return 0;
}

constexpr kvx_clock_ops file_ops = {file_wall_now, file_mono_now, file_sleep_for, file_set_wall};

}  // namespace

// Returns 1 when the operations were installed and 0 when neither variable asks for a change,
// leaving the current clock in force. Either setting works without the other: a rate alone leaves
// wall time as the host's.
int kvx_clock_file_from_env() {
    const char *path = std::getenv(KVX_CLOCK_FILE_ENV);
    const char *rate = std::getenv(KVX_CLOCK_RATE_ENV);
    long long fast = 1;
    if (rate != nullptr && rate[0] != '\0') {
        char *end = nullptr;
        fast = std::strtoll(rate, &end, 10);
        // The whole text has to be a number, so "5x" falls back to 1.
        if (*end != '\0' || fast < 1 || fast > KVX_CLOCK_RATE_MAX) fast = 1;  // not a rate: ignored
    }
    const bool file = path != nullptr && path[0] != '\0';
    if (!file && fast == 1) return 0;
    clock_path = file ? path : "";
    clock_rate = fast;
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    mono_base_ns = to_ns(now);
    kvx_clock_install(&file_ops);
    return 1;
}

std::vector<kvx_clock_file_entry> kvx_clock_file_read(const std::string &path) {
    std::vector<kvx_clock_file_entry> out;
    std::FILE *f = std::fopen(path.c_str(), "re");
    if (f == nullptr) return out;
    char line[128];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        // A line still being written (no newline yet) does not count.
        long long seconds = 0, offset = 0;
        char end = 0;
        // The third conversion takes the character right after the offset, so a line counts only
        // if the newline follows at once. A missing file gives an empty list, as does one without
        // a complete line.
        if (std::sscanf(line, "%lld %lld%c", &seconds, &offset, &end) == 3 && end == '\n') {
            out.push_back({static_cast<time_t>(seconds), offset});
        }
    }
    std::fclose(f);
    return out;
}
