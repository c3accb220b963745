// skmd_log: the daemon's logger, bounded formatting, statistics record and job statistics.
#include "skmd/skmd_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <string>
#include <vector>
#include <syslog.h>
#include <unistd.h>

#include "common/kvx_clock.h"
#include "common/kvx_log.h"
#include "common/kvx_path.h"
#include "common/tupleslib.h"

namespace {

constexpr const char *kModule = "skmd_log";
constexpr size_t kLogBuffer = 9216;

int g_level = LOG_ERR;
skmd_stats g_stats;
int g_stats_fd = -1;

}  // namespace

void skmd_set_log_mode(int level) {
    if (level < 0 || level > 7) kvx_log(LOG_ERR, "Could not set the desired log mode (%d) for SKM.", level);
    g_level = level;
    // Only the mask changes: the log stays open under the daemon's name ("Skmd:"), however often
    // the level is set.
    setlogmask(LOG_UPTO(level & 7));
}

int skmd_log_level() { return g_level; }

namespace {

// One line at the daemon's level, limited at its place when limit is given.
__attribute__((format(printf, 3, 0))) void skmd_vlog(kvx_log_limit *limit, int priority, const char *format, va_list ap) {
    if (priority == -1 || priority > g_level) return;
    char buffer[kLogBuffer];
    vsnprintf(buffer, sizeof buffer, format, ap);
    if (limit != nullptr)
        kvx_log_limited(*limit, 0, priority, "%s", buffer);
    else
        kvx_log(priority, "%s", buffer);
}

}  // namespace

void skmd_log_msg(int priority, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    skmd_vlog(nullptr, priority, format, ap);
    va_end(ap);
}

void skmd_log_limited(kvx_log_limit &limit, int priority, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    skmd_vlog(&limit, priority, format, ap);
    va_end(ap);
}

int skmd_snprintf(char *buffer, size_t size, const char *format, ...) {
    if (buffer == nullptr || size == 0) return 0;
    va_list ap;
    va_start(ap, format);
    const int n = vsnprintf(buffer, size, format, ap);
    va_end(ap);
    if (n >= 0 && static_cast<size_t>(n) >= size && size >= 4) std::memcpy(buffer + size - 4, " ..", 3);
    return 0;
}

const char *skmd_time_text() {
    static char text[64];
    snprintf(text, sizeof text, "%u", static_cast<unsigned>(kvx_time_now()));
    return text;
}

// ---------------------------------------------------------------- record

skmd_stats &skmd_get_stats() { return g_stats; }

void skmd_stat_inc(int pair) {
    if (pair >= 0 && pair < SKMD_STAT_PAIRS) stat_inc(g_stats.pair[pair]);
}

void skmd_stat_dec(int pair) {
    if (pair < 0 || pair >= SKMD_STAT_PAIRS) return;
    const uint32_t v = g_stats.pair[pair].value;
    if (v > 0) g_stats.pair[pair].value = v - 1;
}

int skmd_stats_open(const char *path) {
    skmd_stats_close();
    const int in = open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        skmd_log_msg(LOG_ERR, "%s at %d: error opening stats file %s", kModule, __LINE__, path);
        g_stats = skmd_stats{};
        return -1;
    }
    auto *bytes = reinterpret_cast<unsigned char *>(&g_stats);
    size_t got = 0;
    while (got < sizeof g_stats) {
        const ssize_t n = read(in, bytes + got, sizeof g_stats - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    close(in);
    if (got < sizeof g_stats) {
        skmd_log_msg(LOG_ERR, "%s at %d: error reading stats", kModule, __LINE__);
        kvx_log_errno(LOG_ERR, "%s at %d: error reading stats", kModule, __LINE__);
        return -1;
    }
    g_stats_fd = open(path, O_WRONLY | O_CLOEXEC);
    if (g_stats_fd < 0) {
        skmd_log_msg(LOG_ERR, "%s at %d: error opening stats file", kModule, __LINE__);
        return -1;
    }
    return 0;
}

int skmd_stats_write(const void *record, size_t size) {
    if (g_stats_fd < 0) return -1;
    const auto *bytes = static_cast<const unsigned char *>(record);
    size_t done = 0;
    int result = 0;
    while (done < size) {
        const ssize_t n = write(g_stats_fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            result = static_cast<int>(n);
            break;
        }
        done += static_cast<size_t>(n);
        result = static_cast<int>(done);
    }
    lseek(g_stats_fd, 0, SEEK_SET);
    if (result != static_cast<int>(size)) skmd_log_msg(LOG_ERR, "%s at %d: Error writing information", kModule, __LINE__);
    return result;
}

void skmd_zero_run_stats() {
    for (int i = SKMD_STAT_TASKS_OUTSTANDING; i < SKMD_STAT_PAIRS; ++i) g_stats.pair[i].value = 0;
}

void skmd_stats_close() {
    if (g_stats_fd >= 0) close(g_stats_fd);
    g_stats_fd = -1;
}

// ---------------------------------------------------------------- job statistics

namespace {

// Job statistics that could not be written (a full /tmp), oldest first, one per key: they are
// written again on later passes until they land, so a job's outcome is never lost. The keys are
// the daemon's own few, so the list stays short; a cap guards it all the same.
struct pending_stat {
    std::string key;
    std::string value;
    bool held = false;  // set during the engine's run, not yet tried
};
constexpr size_t kMaxPending = 32;
constexpr unsigned kMaxRetryGap = 16;  // passes
std::vector<pending_stat> g_pending;
unsigned g_retry_gap = 1;   // passes between tries, doubled after each failed one
unsigned g_retry_wait = 0;  // passes left before the next try
bool g_held = false;        // values wait for skmd_job_stats_release
bool g_held_new = false;    // a value came while held

int write_job_stat(const char *key, const char *text) {
    const std::string file = kvx_board_path(SKMD_JOB_STATS_FILE);
    return text[0] == '\0' ? set_tuple_prop_blank(key, file.c_str(), 1) : set_tuple_prop(key, text, file.c_str(), 1);
}

void forget_pending(const char *key) {
    for (auto it = g_pending.begin(); it != g_pending.end();) {
        it = it->key == key ? g_pending.erase(it) : it + 1;
    }
}

// Writes the waiting values in order until one fails: the number still waiting.
size_t write_pending() {
    while (!g_pending.empty()) {
        const pending_stat &p = g_pending.front();
        if (write_job_stat(p.key.c_str(), p.value.c_str()) != 0) return g_pending.size();
        skmd_log_msg(LOG_INFO, "Wrote stats for (%s) having value (%s) that could not be written before", p.key.c_str(),
                     p.value.c_str());
        g_pending.erase(g_pending.begin());
    }
    g_retry_gap = 1;
    g_retry_wait = 0;
    return 0;
}

}  // namespace

void skmd_set_job_stat(const char *key, const char *value) {
    if (key == nullptr) return;
    if (value == nullptr) value = "";
    char text[SKMD_JOB_STAT_MAX + 1];
    if (std::strlen(value) > SKMD_JOB_STAT_MAX) {
        skmd_log_msg(LOG_WARNING, "Size of text to be written is big enough. Hence would be truncated");
    }
    snprintf(text, sizeof text, "%s", value);
    // A newer value of a key replaces one still waiting.
    forget_pending(key);
    if (g_held) {
        if (g_pending.size() < kMaxPending) g_pending.push_back({key, text, true});
        g_held_new = true;
        return;
    }
    const int rc = write_job_stat(key, text);
    if (rc != 0) {
        skmd_log_msg(LOG_ERR, "Could not write job stats for key (%s) value (%s) to file (%s)", key, text,
                     kvx_board_path(SKMD_JOB_STATS_FILE).c_str());
        if (g_pending.size() < kMaxPending) g_pending.push_back({key, text});
    } else {
        skmd_log_msg(LOG_DEBUG, "Wrote stats for (%s) having value (%s)", key, text);
        // The file can be written again: what waited goes now.
        write_pending();
    }
}

size_t skmd_job_stats_retry() {
    if (g_pending.empty()) return 0;
    if (g_retry_wait > 0) {
        --g_retry_wait;
        return g_pending.size();
    }
    const size_t left = write_pending();
    if (left != 0) {
        // Still failing: each try may log, so the tries thin out while the disk stays full.
        g_retry_gap = std::min(g_retry_gap * 2, kMaxRetryGap);
        g_retry_wait = g_retry_gap - 1;
    }
    return left;
}

size_t skmd_job_stats_pending() { return g_pending.size(); }

void skmd_job_stats_hold() { g_held = true; }

size_t skmd_job_stats_release() {
    g_held = false;
    if (!g_held_new) return g_pending.size();
    g_held_new = false;
    // As a value written at once: what waits goes now, and what fails waits for the retries.
    const size_t left = write_pending();
    // Each value of the run that could not be written, as a value written at once tells it: one
    // line per key at most, however many commands the run had.
    for (pending_stat &p : g_pending) {
        if (!p.held) continue;
        p.held = false;
        skmd_log_msg(LOG_ERR, "Could not write job stats for key (%s) value (%s) to file (%s)", p.key.c_str(),
                     p.value.c_str(), kvx_board_path(SKMD_JOB_STATS_FILE).c_str());
    }
    return left;
}

void skmd_job_stats_reset() {
    g_pending.clear();
    g_held = false;
    g_held_new = false;
    g_retry_gap = 1;
    g_retry_wait = 0;
}
