/*
 * Turns each mail order taken from the queue into child processes: one sends the mail at once, and
 * a second, if reminders were asked for, sleeps out the interval first. The order lives in a
 * shared file mapping, through which a later cancel order reaches a reminder child that is already
 * asleep. Ended children are collected by the SIGCHLD handler, and telod_report_children logs them
 * and lowers the live count that limits new orders. The handler must be installed before the first
 * order is handled, since without it that count never falls and orders end up refused.
 */
#include "telod/telod.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstddef>
#include <cstring>
#include <endian.h>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/kvx_clock.h"
#include "common/kvx_log.h"
#include "common/kvx_path.h"
#include "telod/telo_mail.h"

namespace {

// Children reaped by the handler and not yet logged. Only the handler adds entries; the main
// loop takes them with SIGCHLD blocked.
struct reaped_child {
    pid_t pid;
    int status;
};
constexpr int kReapedMax = 64;
reaped_child reaped[kReapedMax];
volatile sig_atomic_t reaped_count = 0;
// Ends that found the list full: their pid and status are gone, but they still have to be taken
// off live_children.
volatile sig_atomic_t reaped_lost = 0;
volatile sig_atomic_t wait_errno = 0;

// Children started minus children whose end was taken from the handler's list.
int live_children = 0;
unsigned orders_dropped = 0;

// Several child ends can merge into one pending SIGCHLD, so the handler loops until waitpid has
// nothing more to give; WNOHANG keeps it from blocking on children still running. errno is
// restored because the interrupted code may be about to test it.
void sigchld_handler(int) {
    const int saved = errno;
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid == 0) break;
        if (pid < 0) {
            // ECHILD only means that no children are left, the normal end of the loop after the
            // last one.
            if (errno != ECHILD) wait_errno = errno;
            break;
        }
        int n = reaped_count;
        if (n < kReapedMax) {
            reaped[n] = reaped_child{pid, status};
            reaped_count = n + 1;
        } else {
            reaped_lost = reaped_lost + 1;
        }
    }
    errno = saved;
}

// What a child does first: default SIGCHLD (it waits for its own tools), its own log name and,
// under a daemon (daemon > 0), an end with it: a child never outlives the running telod. A
// foreground telod handles one order and leaves its children to finish it.
void child_start(pid_t daemon) {
    signal(SIGCHLD, SIG_DFL);
    if (daemon > 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
        if (getppid() != daemon) _exit(0);  // the daemon ended before the line above
    }
    kvx_openlog("smtp_client", KVX_LOG_OPTIONS, LOG_USER);
}

// _exit skips the exit handlers and static destructors inherited from the parent, and with them
// the flush of stdout, which is why that is done by hand.
[[noreturn]] void child_end() {
    std::fflush(stdout);
    _exit(0);
}

void print_order(const telo_mail_order &o) {
    // A note may fill all 32 bytes without a terminator; the extra zero byte ends the string for
    // printf.
    char subject[sizeof o.subject_note + 1] = {};
    char body[sizeof o.body_note + 1] = {};
    std::memcpy(subject, o.subject_note, sizeof o.subject_note);
    std::memcpy(body, o.body_note, sizeof o.body_note);
    std::printf("op-code=%d\n", static_cast<int>(o.op_code.get()));
    std::printf("telo_type=%d\n", static_cast<int>(o.telo_type.get()));
    std::printf("number_of_times=%d\n", static_cast<int>(o.number_of_times.get()));
    std::printf("retry_interval=%d\n", static_cast<int>(o.retry_interval.get()));
    std::printf("subject_note=%s\n", subject);
    std::printf("body_note=%s\n", body);
}

// The order file, open and mapped for one order.
class order_file {
  public:
    ~order_file() {
        if (map_ != nullptr) munmap(map_, sizeof *map_);
        if (fd_ >= 0) close(fd_);
    }
    // Opens (creating) the file and maps its 108 bytes. The file is never truncated: children
    // map it, and a mapping over a shortened file faults.
    bool open(const std::string &path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            kvx_log_errno(LOG_ERR, "TELO  cannot open %s\n", path.c_str());
            return false;
        }
        struct stat st {};
        // Only bytes past the 108th are cut, so the range that running children have mapped stays
        // backed by the file.
        if (fstat(fd_, &st) == 0 && st.st_size > static_cast<off_t>(sizeof(telo_mail_order)) &&
            ftruncate(fd_, sizeof(telo_mail_order)) < 0) {
            kvx_log_errno(LOG_ERR, "TELO  cannot resize %s\n", path.c_str());
            return false;
        }
        // Writing one zero at offset 107 grows a new or short file to exactly 108 bytes, without
        // which access to the mapping could fault. In an existing file it hits the last byte of
        // debug_level, which telod_handle_order rewrites anyway.
        if (lseek(fd_, sizeof(telo_mail_order) - 1, SEEK_SET) < 0) {
            kvx_log_errno(LOG_ERR, "TELO lseek on %s\n", path.c_str());
            return false;
        }
        const char zero = 0;
        if (write(fd_, &zero, 1) != 1) {
            kvx_log_errno(LOG_ERR, "TELO write nothing on %s\n", path.c_str());
            return false;
        }
        void *p = mmap(nullptr, sizeof(telo_mail_order), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (p == MAP_FAILED) {
            kvx_log_errno(LOG_ERR, "telod mmap error on %s\n", path.c_str());
            return false;
        }
        // Set only after mmap succeeded, so the destructor never tries to unmap MAP_FAILED.
        map_ = static_cast<telo_mail_order *>(p);
        return true;
    }
    telo_mail_order *order() { return map_; }

  private:
    int fd_ = -1;
    telo_mail_order *map_ = nullptr;
};

}  // namespace

telod_rx_result telod_receive(int qid, telod_rx &rx, unsigned &dropped) {
    rx = telod_rx{};
    rx.order.hdr.size = sizeof rx - 4;
    int n = kvx_readmsgq(qid, &rx, 0, MSG_NOERROR);
    if (n < 0) {
        if (errno == EINTR) return telod_rx_result::interrupted;
        kvx_log(LOG_ERR, "packet length of %d", n);
        return telod_rx_result::failed;
    }
    const kvx_hdr &h = rx.order.hdr;
    // Both the received length and the size in the header must be 104, so a short or overlong
    // message is dropped even when its type is right.
    if (n != static_cast<int>(TELO_ORDER_SIZE) || h.type != KVX_MSG_TYPE_TELO ||
        h.size != TELO_ORDER_SIZE) {
        ++dropped;
        static kvx_log_limit limit;
        KVX_LOG_LIMITED(limit, LOG_ERR, "dropped a message of type %u and %d bytes, not a mail order (%u dropped)",
                        static_cast<unsigned>(h.type.get()), n, dropped);
        return telod_rx_result::dropped;
    }
    return telod_rx_result::order;
}

// The child limit is checked before the file is touched, so a dropped order leaves the current one
// intact; it returns 0 with both pids at -1. A return of -1 can also come after the reminder child
// was started, and *reminder then holds its pid.
int telod_handle_order(const telod_options &opt, const telo_mail_order &order, pid_t *first,
                       pid_t *reminder) {
    *first = -1;
    *reminder = -1;
    if (opt.debug > 3) kvx_log(LOG_DEBUG, "mail order rcvd");
    if (order.op_code == TELO_OP_SEND) {
        telod_report_children();  // children that ended during the wait count no more
        // Places for both children are claimed together: with one place left, an order with a
        // reminder is dropped whole rather than sent without it.
        const int needed = order.number_of_times != 0 ? 2 : 1;
        if (live_children + needed > TELOD_MAX_CHILDREN) {
            ++orders_dropped;
            static kvx_log_limit limit;
            KVX_LOG_LIMITED(limit, LOG_ERR, "%d mail children running, order dropped (%u dropped)",
                            live_children, orders_dropped);
            return 0;
        }
    }
    if (opt.foreground) print_order(order);

    order_file file;
    if (!file.open(kvx_board_path(TELO_ORDER_FILE))) return -1;
    telo_mail_order *shared = file.order();
    // The mapping is shared, so this also replaces the count that reminder children of earlier
    // orders will look at when they wake.
    std::memcpy(shared, &order, sizeof order);
    shared->time_received = static_cast<uint32_t>(kvx_time_now());
    shared->debug_level = static_cast<uint32_t>(opt.debug);

    if (order.op_code == TELO_OP_CANCEL_REMINDERS) {
        shared->number_of_times = 0;
    } else if (order.op_code == TELO_OP_SEND) {
        const pid_t daemon = opt.foreground ? 0 : getpid();
        uint32_t minutes = order.retry_interval;
        if (minutes > TELOD_MAX_RETRY_MINUTES) {
            static kvx_log_limit cut;
            KVX_LOG_LIMITED(cut, LOG_ERR, "retry interval of %u minutes cut to %u",
                            static_cast<unsigned>(minutes), static_cast<unsigned>(TELOD_MAX_RETRY_MINUTES));
            minutes = TELOD_MAX_RETRY_MINUTES;
        }
        // Text still buffered at fork would be copied into each child and printed again by the
        // flush in child_end.
        std::fflush(stdout);
        // Any count above 0 starts a single reminder child, which sends at most one mail: a count
        // of 3 still gives one reminder.
        if (order.number_of_times != 0) {
            pid_t pid = fork();
            if (pid < 0) {
                kvx_log_errno(LOG_ERR, "fork lazy_child failure");
                return -1;
            }
            if (pid == 0) {
                child_start(daemon);
                lazy_child(shared, minutes);
                child_end();
            }
            // Counted in the parent only. A child that ends before this line does no harm, because
            // the handler merely lists it and the subtraction waits for telod_report_children.
            ++live_children;
            *reminder = pid;
        }
        pid_t pid = fork();
        if (pid < 0) {
            kvx_log_errno(LOG_ERR, "fork crazy_child failure");
            return -1;
        }
        if (pid == 0) {
            child_start(daemon);
            crazy_child();
            // The child must not return from here, or it would carry on as a second telod.
            child_end();
        }
        ++live_children;
        *first = pid;
    }
    return 0;
}

// The result goes to the log only; the child exits with 0 whether or not the mail was accepted.
void crazy_child() {
    if (send_email() == 0)
        kvx_log(LOG_INFO, "First notification email sent");
    else
        kvx_log(LOG_ERR, "First notification email failed");
}

void lazy_child(telo_mail_order *shared, uint32_t minutes) {
    kvx_log(LOG_DEBUG, "Reminder process going to sleep");
    // Sleeps out the whole interval on the monotonic clock, whatever interrupts the sleep.
    const long long deadline = kvx_mono_ms() + static_cast<long long>(minutes) * 60 * 1000;
    // The time left is worked out anew on each pass, so an early wake-up just leads to another
    // sleep. Pieces last at most an hour: 90 minutes become 60 and then 30.
    for (long long left; (left = deadline - kvx_mono_ms()) > 0;)
        kvx_sleep_ms(static_cast<long>(left < 3600 * 1000LL ? left : 3600 * 1000LL));
    kvx_log(LOG_DEBUG, "Reminder process ready to send email");

    // The count is looked at after the sleep, so a cancel that arrives at any time during the
    // interval still stops the mail.
    if (!telod_take_reminder(shared)) return;
    kvx_log(LOG_INFO, "Sending reminder email");
    if (send_email() == 0)
        kvx_log(LOG_INFO, "Reminder email sent");
    else
        kvx_log(LOG_ERR, "Reminder email failed");
}

// Lowers the shared count by one in a single atomic step and tells whether there was one to take.
// If two children wake with a count of 1, one swaps it to 0 and gets true; the other's swap fails,
// it sees 0 and gets false.
bool telod_take_reminder(telo_mail_order *shared) {
    // The count is a big-endian word at a 4-byte offset of a page-aligned mapping.
    static_assert(offsetof(telo_mail_order, number_of_times) % alignof(uint32_t) == 0);
    auto *word = reinterpret_cast<uint32_t *>(shared->number_of_times.bytes);
    uint32_t seen = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    for (;;) {
        const uint32_t left = be32toh(seen);
        if (left == 0) return false;
        // A failed exchange puts the current value into seen, so the next pass tests for 0 again
        // before trying.
        if (__atomic_compare_exchange_n(word, &seen, htobe32(left - 1), false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE))
            return true;
    }
}

int telod_live_children() { return live_children; }
unsigned telod_orders_dropped() { return orders_dropped; }

int telod_install_sigchld() {
    struct sigaction sa {};
    sa.sa_handler = sigchld_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: a child's end interrupts the blocking receive
    return sigaction(SIGCHLD, &sa, nullptr);
}

// The list and its counters are copied and cleared as one step with SIGCHLD blocked, so no end is
// lost or counted twice. Logging works on the local copy after the old mask is back, while the
// handler can already fill the list again.
void telod_report_children() {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    sigprocmask(SIG_BLOCK, &block, &old);
    reaped_child taken[kReapedMax];
    const int n = reaped_count;
    std::memcpy(taken, reaped, sizeof(reaped_child) * static_cast<size_t>(n));
    reaped_count = 0;
    const int lost = reaped_lost;
    reaped_lost = 0;
    const int err = wait_errno;
    wait_errno = 0;
    sigprocmask(SIG_SETMASK, &old, nullptr);

    // Unlisted ends count too: after 70 ends between two calls, 64 are listed, 6 are lost and 70
    // are subtracted.
    live_children -= n + lost;
    // The handler reaps any child of the process, including one not started by telod_handle_order,
    // so the difference could drop below zero.
    if (live_children < 0) live_children = 0;
    for (int i = 0; i < n; ++i) {
        const int status = taken[i].status;
        kvx_log(LOG_INFO, "child_pid %d status %d", static_cast<int>(taken[i].pid), status);
        kvx_log(LOG_DEBUG, "Signal caught: %d", SIGCHLD);
        if (WIFEXITED(status))
            kvx_log(LOG_DEBUG, "exits %d", WEXITSTATUS(status));
        else if (WIFSTOPPED(status))
            kvx_log(LOG_ERR, "stopped by %d", WSTOPSIG(status));
        else if (WIFSIGNALED(status))
            kvx_log(LOG_ERR, "killed by: %d", WTERMSIG(status));
        else
            kvx_log(LOG_ERR, "error: wait()");
    }
    if (lost > 0) kvx_log(LOG_INFO, "%d more children ended", lost);
    if (err != 0) kvx_log(LOG_ERR, "signal %d wait error", SIGCHLD);
}
