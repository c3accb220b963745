// Event-log records and the messages that carry them to the event-log daemon.
#include "common/kvx_filelock.h"
#include "common/kvx_sel.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/msg.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/kvx_clock.h"
#include "common/kvx_log.h"
#include "common/kvx_login.h"
#include "common/kvx_path.h"

namespace {

// The queue layer refuses anything larger, so no larger message is ever built.
constexpr size_t kMaxMessage = 1 << 20;

constexpr size_t kUserEntryComponentAt = 0;   // offsets inside the record's data
constexpr size_t kUserEntryTextAt = 1;
constexpr size_t kUserRecordNameAt = 0;
constexpr size_t kUserRecordTextAt = 8;

sel_record new_record(uint16_t type, uint32_t severity) {
    sel_record r{};
    r.timestamp = static_cast<uint32_t>(kvx_time_now());
    r.severity = severity;
    r.source = 0;
    r.type = type;
    return r;
}

void put_word(sel_record &r, size_t at, uint32_t v) {
    be32 w = v;
    std::memcpy(r.data + at, &w, sizeof w);
}

// Copies at most max characters of text into the record's data at `at`; the bytes after stay 0.
void put_text(sel_record &r, size_t at, const char *text, size_t max) {
    if (text == nullptr) return;
    std::memcpy(r.data + at, text, strnlen(text, max));
}

int send_one(int32_t priority, const sel_record &r) { return sel_send_records(priority, 1, &r); }

// Holds a lock from sel_lock until the end of the scope.
struct sel_lock_holder {
    int fd;
    explicit sel_lock_holder(const char *path) : fd(sel_lock(path)) {}
    ~sel_lock_holder() {
        if (fd >= 0) sel_unlock(fd);
    }
    sel_lock_holder(const sel_lock_holder &) = delete;
    sel_lock_holder &operator=(const sel_lock_holder &) = delete;
};

}  // namespace

namespace {

// The sel_msg carrying count records (the short form when count < 1); empty when it cannot be.
std::vector<unsigned char> sel_message(int32_t priority, int32_t count, const sel_record *records) {
    const size_t n = count < 1 ? 1 : static_cast<size_t>(count);
    const size_t len = offsetof(sel_msg, records) + n * sizeof(sel_record);
    if (len > kMaxMessage || (count >= 1 && records == nullptr)) return {};
    std::vector<unsigned char> msg(len, 0);
    auto *m = reinterpret_cast<sel_msg *>(msg.data());
    m->hdr.priority = priority;
    m->hdr.type = KVX_MSG_TYPE_SEL;
    m->hdr.pid = 0;
    m->hdr.sender_key = 0;
    m->hdr.size = static_cast<uint32_t>(len - 4);
    m->count = count;
    if (count >= 1) {
        std::memcpy(msg.data() + offsetof(sel_msg, records), records, n * sizeof(sel_record));
    }
    return msg;
}

}  // namespace

namespace {
std::atomic<unsigned long> g_sel_dropped{0};
kvx_log_limit g_sel_dropped_log;
}  // namespace

int sel_send_records(int32_t priority, int32_t count, const sel_record *records) {
    if (sel_send_records_within(priority, count, records, SEL_SEND_WAIT_MS) == 0) return 0;
    // Dropped: the event log's queue stayed full (anyone may fill it) or the message could not be
    // built. Counted; the line is limited as every line a peer can repeat.
    ++g_sel_dropped;
    KVX_LOG_LIMITED(g_sel_dropped_log, LOG_ERR, "Fail to send msg to evlogd");
    return -1;
}

unsigned long sel_records_dropped() { return g_sel_dropped.load(); }

int sel_send_records_within(int32_t priority, int32_t count, const sel_record *records,
                            long wait_ms) {
    const std::vector<unsigned char> msg = sel_message(priority, count, records);
    const int qid = msg.empty() ? -1 : kvx_getqid(KVX_QKEY_EVLOGD, 0);
    if (qid < 0) return -1;
    return kvx_sendmsgq_within(qid, msg.data(), wait_ms, nullptr);
}

int sel_clear() {
    kvx_log(LOG_WARNING, "Clear SEL");
    return sel_send_records(1, SEL_CLEAR_COUNT, nullptr);
}

int sel_log_event(uint32_t code, uint32_t severity) {
    sel_record r = new_record(SEL_EVENT, severity);
    put_word(r, 0, code);
    return send_one(severity == SEL_SEVERITY_EMERGENCY ? SEL_PRIORITY_URGENT : 1, r);
}

int sel_log_time_correction(uint32_t severity, uint32_t word1, uint32_t word2, uint32_t word3) {
    sel_record r = new_record(SEL_TIME_CORRECTION, severity);
    put_word(r, 0, word1);
    put_word(r, 4, word2);
    put_word(r, 8, word3);
    return send_one(1, r);
}

int sel_log_user_entry(int component, uint32_t severity, const char *text) {
    sel_record r = new_record(SEL_USER_LOG, severity);
    r.data[kUserEntryComponentAt] = component == 1 ? 1 : 0;
    put_text(r, kUserEntryTextAt, text, SEL_USER_LOG_TEXT_MAX);
    return send_one(1, r);
}

int sel_log_user_record(uint16_t type, const char *text) {
    sel_record r = new_record(type, SEL_SEVERITY_NOTICE);
    const std::string user = kvx_login_name();
    put_text(r, kUserRecordNameAt, user.c_str(), SEL_USER_RECORD_NAME_MAX);
    put_text(r, kUserRecordTextAt, text, SEL_USER_RECORD_TEXT_MAX);
    return send_one(1, r);
}

int sel_lock(const char *path) {
    const std::string file = kvx_board_path(path);
    const mode_t saved_mask = umask(0);
    // Close-on-exec is set below as its own checked step.
    int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0666);  // NOLINT(android-cloexec-open)
    const int open_errno = errno;
    umask(saved_mask);
    if (fd < 0) {
        errno = open_errno;
        kvx_log_errno(LOG_ERR, "error opening %s", file.c_str());
        return -1;
    }

    struct flock lock = kvx_whole_file_lock(F_WRLCK);
    const struct timespec pause {0, 10000};
    while (fcntl(fd, F_SETLK, &lock) < 0) {
        if (errno != EACCES && errno != EAGAIN && errno != EINTR) {
            kvx_log_errno(LOG_ERR, "error locking %s", file.c_str());
            close(fd);
            return -1;
        }
        kvx_clock().sleep_for(&pause, nullptr);
    }

    const int flags = fcntl(fd, F_GETFD);
    if (flags < 0) {
        kvx_log_errno(LOG_ERR, "fcntl F_GETFD error");
        close(fd);
        return -1;
    }
    if (fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
        kvx_log_errno(LOG_ERR, "fcntl F_SETFD error");
        close(fd);
        return -1;
    }
    return fd;
}

void sel_unlock(int fd) { close(fd); }

int sel_get_info(sel_info *out) {
    sel_lock_holder lock(SEL_LOCK_INFO);
    if (lock.fd < 0) {
        kvx_log(LOG_ERR, "sel_get_info: Fail to get SEL_LOCK_INFO");
        return SEL_INFO_NO_LOCK;
    }

    const std::string file = kvx_board_path(SEL_INFO_FILE);
    std::FILE *f = std::fopen(file.c_str(), "re");
    if (f == nullptr) {
        kvx_log(LOG_ERR, "Error open %s for read", file.c_str());
        return SEL_INFO_MISSING;
    }
    int words[SEL_INFO_WORDS] = {};
    const int got = std::fscanf(f, "%d %d %d %d %d", &words[0], &words[1], &words[2], &words[3],
                                &words[4]);
    std::fclose(f);
    // A summary that does not hold five numbers is as good as none: its words are not reported.
    if (got != SEL_INFO_WORDS) {
        kvx_log(LOG_ERR, "Error reading %s", file.c_str());
        return SEL_INFO_MISSING;
    }
    std::memcpy(out->words, words, sizeof words);
    return 0;
}

int sel_print_record(const sel_stored_record *stored) {
    if (stored == nullptr) return 0;
    std::printf("\nRecord ID: %d\n", static_cast<int>(stored->id.get()));
    std::printf("Timestamp: 0x%x\n", static_cast<unsigned>(stored->record.timestamp.get()));
    std::printf("Severity: %d\n", static_cast<int>(stored->record.severity.get()));
    std::printf("Event type: %d\n", static_cast<int>(stored->record.type.get()));
    return 0;
}
