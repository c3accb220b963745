// Configuration, health states, the registry and the state file.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

#include "common/kvx_clock.h"
#include "common/kvx_log.h"
#include "common/kvx_path.h"
#include "common/tupleslib.h"
#include "vitald/hd.h"
#include "vitald/hd_comp.h"

// Turns configuration and check results into component health, and carries the outcome to the
// registry, the statistics, the outbox and the state file. hd_read_config fills the shared
// configuration, and hd_apply_config copies a snapshot of it into a component's record.
// hd_update_state feeds each result through hd_next_state, then updates the registry, timers,
// alerts and counters while holding that record's lock. Alerts are only built here and put in the
// caller's outbox, to be sent after the locks are released. hd_save_state and hd_load_state move
// the tick and all three records to and from disk, so states and running timers outlive a restart.
const char *hd_state_text(uint32_t state) {
    static const char *const texts[] = {"unknown", "ok", "failed", "alert"};
    // The table is indexed by the hd_state values, so its order must follow the enum; a value
    // above 3 reads as "unknown" instead of running past the end.
    return state <= HD_STATE_ALERT ? texts[state] : "unknown";
}

uint32_t hd_minutes_to_secs(long long minutes) {
    if (minutes <= 0) return 0;
    // UINT32_MAX / 60 is 71582788, and that many minutes still fit as 4294967280 seconds. One
    // minute more would be 4294967340 and wrap, so from 71582789 on the result stays at the
    // maximum.
    if (minutes >= static_cast<long long>(UINT32_MAX / 60) + 1) return UINT32_MAX;
    return static_cast<uint32_t>(minutes * 60);
}

namespace {

// A decimal number read the way atoi reads it (a text that is no number gives 0), from at most
// `max` characters, without overflow.
long long leading_number(const char *text, size_t max) {
    // strtoll takes no length, so the text is cut into a terminated copy first. Only leading
    // digits count: "12abc" gives 12.
    std::string cut(text, strnlen(text, max));
    // strtoll leaves errno alone on success, so a stale ERANGE from an earlier call would turn a
    // good number into 0.
    errno = 0;
    long long v = std::strtoll(cut.c_str(), nullptr, 10);
    return errno == ERANGE ? 0 : v;
}

// The default stands in only when the property cannot be read. A value that is present but no
// number gives 0, and a negative one is kept as it is; hd_minutes_to_secs later makes both 0
// seconds. Ten characters are read at most, so "12345678901" counts as 1234567890.
long long read_minutes(const std::string &file, const char *key, long long dflt) {
    char buf[128];
    if (get_tuple_prop(key, buf, sizeof buf, file.c_str()) != TUPLE_OK) return dflt;
    return leading_number(buf, 10);
}

}  // namespace

void hd_read_config(hd_daemon &d) {
    const std::string file = kvx_board_path(HD_CONFIG_FILE);
    std::lock_guard<std::mutex> g(d.global);  // lock 1
    hd_config &c = d.cfg;
    // The old values are kept because the fields below are overwritten one by one, while the
    // change test at the end needs both sets.
    const bool was_loaded = c.loaded;
    const int old_enabled = c.enabled;
    const long long old_poll = c.poll_min, old_fast = c.fast_min, old_warn = c.warn_min;
    const int old_id = c.cfg_id;
    // Anyone may post update-config commands: the id's lines are written when it changes.
    auto id_news = [&](int id) { return !was_loaded || id != old_id; };

    char buf[128];
    if (get_tuple_prop("skm_cfg_key_cfg_id", buf, sizeof buf, file.c_str()) != TUPLE_OK) {
        if (id_news(0)) {
            kvx_log(LOG_DEBUG, "Error reading config id string from file. Using default config id 0.");
        }
        c.cfg_id = 0;
    } else {
        // An id longer than 20 characters is rejected as 0 rather than cut, since its first 20
        // digits would be a different id. Zero, negative and overflowing ids all fall into the
        // default branch below.
        const long long id = strlen(buf) > 20 ? 0 : leading_number(buf, 20);
        if (id <= 0 || id >= 0x7fffffff) {
            if (id_news(0)) kvx_log(LOG_ERR, "Error computing config id. Using default config id 0");
            c.cfg_id = 0;
        } else {
            c.cfg_id = static_cast<int>(id);
            if (id_news(c.cfg_id)) {
                kvx_log(LOG_DEBUG, "vitald loaded config with id %d", c.cfg_id);
            }
        }
    }
    // Checking is enabled only by the exact text "yes"; a missing property, "YES" or any other
    // text disables it.
    c.enabled = get_tuple_prop("skm_cfg_key_policy_enable", buf, sizeof buf, file.c_str()) ==
                            TUPLE_OK &&
                        std::strcmp(buf, "yes") == 0
                    ? 1
                    : 0;
    c.poll_min = read_minutes(file, "skm_cfg_key_poll_period", 1440);
    c.fast_min = read_minutes(file, "skm_cfg_key_poll_period_fail", 60);
    c.warn_min = read_minutes(file, "skm_cfg_key_poll_warn_time", 480);

    c.changed = false;
    if (!was_loaded) {
        kvx_log(LOG_INFO,
                "vitald initialized with poll period = %lld mins, fast poll period = %lld mins "
                "and warn_time = %lld mins.",
                c.poll_min, c.fast_min, c.warn_min);
        // The first load sets loaded but not changed: there is no earlier configuration to differ
        // from, only the defaults of the struct.
        c.loaded = true;
    } else if (c.enabled != old_enabled || c.poll_min != old_poll || c.fast_min != old_fast ||
               c.warn_min != old_warn) {
        // The config id is not part of the comparison, so a new id with the same policy and
        // periods does not count as a change.
        c.changed = true;
        kvx_log(LOG_INFO,
                "vitald config updated with poll period = %lld mins, fast poll period = %lld mins "
                "and warn_time = %lld mins.",
                c.poll_min, c.fast_min, c.warn_min);
    }
}

// The record lock is taken and dropped inside, so the caller must not hold it.
void hd_apply_config(hd_daemon &d, int comp, const hd_config &cfg, hd_outbox &out) {
    hd_poll_rec &r = d.comp[comp].rec;
    bool disabled;
    {
        std::lock_guard<std::mutex> g(r.lock);  // lock 3
        r.poll_period = hd_minutes_to_secs(cfg.poll_min);
        r.fast_poll_period = hd_minutes_to_secs(cfg.fast_min);
        r.force_poll = true;
        r.warn_time = hd_minutes_to_secs(cfg.warn_min);
        // Makes the next hd_update_state start the warning timer afresh with the new warn_time,
        // even if the state stays the same.
        r.restart_warn = true;
        r.enabled = cfg.enabled != 0;
        disabled = !r.enabled;
    }
    // With checking disabled any result leads to unknown.
    if (disabled) hd_update_state(d, comp, true, out);
}

// Only reads the record; the caller stores the result. The first bad result from unknown or ok
// gives failed, later ones stay failed until the warning time is over, and then give alert. With a
// warn_time of 480 minutes, a component failing at second 0 goes to alert on the first bad result
// after second 28800. Alert no longer looks at the timer and ends only with a good result or a
// disabled policy.
uint32_t hd_next_state(const hd_poll_rec &r, bool good, bool warn_expired) {
    if (!r.enabled) return HD_STATE_UNKNOWN;
    if (good) return HD_STATE_OK;
    if ((r.state == HD_STATE_FAILED && warn_expired) || r.state == HD_STATE_ALERT) {
        return HD_STATE_ALERT;
    }
    return HD_STATE_FAILED;
}

namespace {

// Statistics words of one component (qlock taken here, innermost but for the tick).
void stats_set(hd_daemon &d, int index, uint32_t value) {
    std::lock_guard<std::mutex> g(d.qlock);
    d.stats.c[index].value = value;
}
void stats_inc(hd_daemon &d, int index) {
    std::lock_guard<std::mutex> g(d.qlock);
    stat_inc(d.stats.c[index]);
}

}  // namespace

void hd_send_alert(hd_daemon &d, int comp, int32_t status, int32_t code, const std::string &text,
                   hd_outbox &out) {
    // Zeroed as a whole because all 564 bytes are copied out below, padding included.
    hd_alert_msg a{};
    a.hdr.priority = 1;
    a.hdr.type = KVX_MSG_TYPE_SKM;
    a.hdr.pid = d.own_pid;
    a.hdr.sender_key = 0;
    // The size leaves out the 4-byte priority word: 564 - 4 = 560.
    a.hdr.size = sizeof a - 4;
    a.seq = 0;
    a.kind = 1;
    a.command = HD_SKM_CMD_HEALTH_ALERT;
    a.status = status;
    a.data_length = 0;
    // Cuts the text to 511 characters plus the zero byte.
    std::snprintf(a.text, sizeof a.text, "%s", text.c_str());
    a.zero = 0;
    a.component_id = static_cast<uint8_t>(hd_comps[comp].alert_id);
    a.component_code = code;
    hd_out_msg m;
    m.kind = hd_out_msg::what::alert;
    m.key = KVX_QKEY_SKMD;
    m.comp = comp;
    m.status = status;
    const auto *p = reinterpret_cast<const unsigned char *>(&a);
    // The message gets its own copy of the bytes, so it can outlive this local struct until the
    // outbox is flushed.
    m.bytes.assign(p, p + sizeof a);
    out.msgs.push_back(std::move(m));
}

namespace {

// Status and text of the component's last accepted reply (or of the time-out that stood for
// one) go out with its alert.
void alert_from_kept(hd_daemon &d, int comp, bool ok, hd_outbox &out) {
    // The kept status and text belong to the component lock, which must therefore be held all the
    // way up through hd_update_state when an alert may go out.
    const hd_component &c = d.comp[comp];
    hd_send_alert(d, comp, ok ? HD_ALERT_GOOD : HD_ALERT_FAILED, c.kept_status, c.kept_text, out);
}

}  // namespace

void hd_alert_cd(hd_daemon &d, bool ok, hd_outbox &out) { alert_from_kept(d, HD_COMP_CD, ok, out); }
void hd_alert_ne(hd_daemon &d, bool ok, hd_outbox &out) { alert_from_kept(d, HD_COMP_NE, ok, out); }
void hd_alert_skm(hd_daemon &d, bool ok, hd_outbox &out) {
    alert_from_kept(d, HD_COMP_SKM, ok, out);
}

namespace {
// Indexed by component number, so the order must match hd_comp_index; a swapped entry would send
// one component's kept reply as another's alert.
void (*const hd_alert_fns[HD_NCOMP])(hd_daemon &, bool, hd_outbox &) = {hd_alert_cd, hd_alert_ne,
                                                                         hd_alert_skm};
}  // namespace

void hd_update_state(hd_daemon &d, int comp, bool good, hd_outbox &out) {
    const uint32_t wall = static_cast<uint32_t>(kvx_time_now());
    const uint32_t now = hd_tick_now(d);
    hd_poll_rec &r = d.comp[comp].rec;
    std::lock_guard<std::mutex> g(r.lock);  // lock 3
    r.last_update_tick = now;
    const uint32_t old_state = r.state;
    // Expiry is judged before a pending restart is carried out below. A failed component whose
    // warning time has already run out thus still goes to alert, even if a new configuration has
    // just asked for a restart.
    const uint32_t new_state = hd_next_state(r, good, hd_timer_expired(d, r.warn_timer));
    if (r.restart_warn) {
        hd_timer_start(d, r.warn_timer, r.warn_time);
        r.restart_warn = false;
    }
    // Comes before the early return because the last poll times must move with each result, not
    // only with a change of state.
    hd_update_registry(comp, old_state, new_state, wall);
    if (new_state == old_state) return;

    kvx_log(LOG_DEBUG, "**** COMPONENT STATE CHANGED  comp = %d, oldstate = %u, newstate = %u *****",
                comp, old_state, new_state);
    // Leaving ok shortens the wait to the fast period and returning to ok restores the normal one.
    // Other changes, such as unknown to failed or failed to alert, leave the running poll timer
    // alone.
    if (old_state == HD_STATE_OK) {
        hd_timer_start(d, r.poll_timer, r.fast_poll_period);
    } else if (new_state == HD_STATE_OK) {
        hd_timer_start(d, r.poll_timer, r.poll_period);
    }
    if (new_state == HD_STATE_ALERT) {
        // Counted even when no alert routine is installed; HD_ST_ALERTS counts only the alerts put
        // in the outbox.
        stats_inc(d, HD_ST_ALERT_TRIES + comp);
        if (r.has_alert) {
            kvx_log(LOG_INFO, "Failure alert for component %d sent", comp);
            hd_alert_fns[comp](d, false, out);
            stats_set(d, HD_ST_LAST_ALERT_TICK + comp, now);
            stats_inc(d, HD_ST_ALERTS + comp);
        }
    }
    // Going from failed to ok sends no all-clear, since no failure alert was sent for that spell.
    // Coming from unknown does send one, which reports the component as good once checking begins.
    if (new_state == HD_STATE_OK &&
        (old_state == HD_STATE_ALERT || old_state == HD_STATE_UNKNOWN) && r.has_alert) {
        kvx_log(LOG_INFO, "OK state alert sent for component %d sent", comp);
        hd_alert_fns[comp](d, true, out);
    }
    r.state = new_state;
    r.state_entry_tick = now;
    // Each change restarts the timer, so on entering failed it measures how long the failure has
    // lasted.
    hd_timer_start(d, r.warn_timer, r.warn_time);
    // Taken only now because stats_inc and stats_set above lock qlock themselves. It stays held
    // through the write, so the record goes out with all three values of this change together.
    std::lock_guard<std::mutex> q(d.qlock);
    d.stats.c[HD_ST_CURR_STATE + comp].value = new_state;
    stat_inc(d.stats.c[HD_ST_TRANSITIONS + comp]);
    d.stats.c[HD_ST_STATE_ENTRY_TICK + comp].value = now;
    hd_stats_write_locked(d);
}

namespace {

// Component 0 with "_status" gives "_http_status".
std::string reg_key(int comp, const char *suffix) {
    return std::string(hd_comps[comp].reg_prefix) + suffix;
}

// A failed write is only logged: the registry reports the state but does not decide it, so the
// state change goes on.
void reg_set(int comp, const char *suffix, const char *value) {
    const std::string file = kvx_board_path(HD_REGISTRY_FILE);
    const int rc = set_tuple_prop(reg_key(comp, suffix).c_str(), value, file.c_str(), 1);
    if (rc != TUPLE_OK) {
        kvx_log(LOG_DEBUG, "Registry write of %s failed (%s)", reg_key(comp, suffix).c_str(),
                tuple_err_text(rc));
    }
}

// The result is dropped because the key is often absent, for example "_failed_since" on each good
// result after the first.
void reg_unset(int comp, const char *suffix) {
    const std::string file = kvx_board_path(HD_REGISTRY_FILE);
    (void)unset_tuple_prop(reg_key(comp, suffix).c_str(), file.c_str());
}

}  // namespace

void hd_update_registry(int comp, uint32_t old_state, uint32_t new_state, uint32_t wall) {
    // The largest 32-bit time has 10 digits, so 16 bytes always hold it with the zero byte.
    char when[16];
    std::snprintf(when, sizeof when, "%u", wall);
    if (new_state != HD_STATE_UNKNOWN) {
        reg_set(comp, "_last_poll_time", when);
        if (new_state == HD_STATE_OK) {
            reg_set(comp, "_last_successful_poll_time", when);
            reg_unset(comp, "_failed_since");
        } else if (old_state == HD_STATE_OK || old_state == HD_STATE_UNKNOWN) {
            // Written only on the way in from ok or unknown. Later bad results and the step from
            // failed to alert keep the time of the first failure.
            reg_set(comp, "_failed_since", when);
        }
    } else {
        // Unknown means checking is disabled, so times from earlier polls are removed rather than
        // left to look current.
        reg_unset(comp, "_last_successful_poll_time");
        reg_unset(comp, "_failed_since");
        reg_unset(comp, "_last_poll_time");
    }
    if (old_state != new_state) reg_set(comp, "_status", hd_state_text(new_state));
}

// A null text removes the reason; an empty one is stored as a single zero byte.
void hd_set_failure_reason(int comp, const char *text) {
    if (text == nullptr) {
        reg_unset(comp, "_failure_reason");
        return;
    }
    // The store takes at most 510 bytes: a longer reason is kept cut, with its zero byte.
    const size_t n = strnlen(text, HD_REASON_MAX);
    unsigned char bytes[HD_REASON_MAX + 1];
    std::memcpy(bytes, text, n);
    bytes[n] = 0;
    const std::string file = kvx_board_path(HD_REGISTRY_FILE);
    const int rc = set_tuple_prop_base64(reg_key(comp, "_failure_reason").c_str(), bytes,
                                         static_cast<int>(n + 1), file.c_str(), 1);
    if (rc != TUPLE_OK) {
        kvx_log(LOG_DEBUG, "Registry write of the failure reason of component %d failed (%s)",
                comp, tuple_err_text(rc));
    }
}

const char *hd_busy_reason(int comp) {
    return comp >= 0 && comp < HD_NCOMP ? hd_comps[comp].busy_text : "Health check interface busy";
}

int32_t hd_busy_code(int comp) { return comp >= 0 && comp < HD_NCOMP ? hd_comps[comp].busy_code : 0; }

// ---- state file ----

namespace {

// Takes every lock a consistent snapshot needs, in the order set in hd.h, and releases them when
// it goes out of scope. A caller already holding one of them would block on itself. The tick is
// locked too because the records hold tick values that make sense only beside the matching tick.
struct all_state_locks {
    std::unique_lock<std::mutex> comp[HD_NCOMP];
    std::unique_lock<std::mutex> rec[HD_NCOMP];
    std::unique_lock<std::mutex> tick;
    explicit all_state_locks(hd_daemon &d) {
        for (int i = 0; i < HD_NCOMP; ++i) comp[i] = std::unique_lock<std::mutex>(d.comp[i].lock);
        for (int i = 0; i < HD_NCOMP; ++i) rec[i] = std::unique_lock<std::mutex>(d.comp[i].rec.lock);
        tick = std::unique_lock<std::mutex>(d.tick_lock);
    }
};

// The state file lies in /tmp, where anyone may plant a name first: only a regular file of this
// user's with one link is read or written (no link, device, pipe or another user's file). A file
// that is missing is created for writing. The descriptor, or -1 (logged, bounded).
int open_state_file(hd_daemon &d, const std::string &path, bool for_write) {
    struct stat st {};
    const char *why = nullptr;
    int fd = -1;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            why = std::strerror(errno);
        } else if (!for_write) {
            // errno tells the caller why it got -1: 0 means there was no file to load, EPERM that
            // the file could not be used.
            errno = 0;  // no file yet: nothing to load
            return -1;
        } else {
            // O_EXCL makes the call fail if the name has appeared since lstat, instead of opening
            // whatever is there now.
            fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) why = std::strerror(errno);
        }
    } else if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        why = "not a regular file of ours with one link";
    } else {
        // Opened without following a link and without waiting on a pipe swapped in since the
        // check; then it must still be the file that was checked.
        fd = open(path.c_str(),
                  (for_write ? O_WRONLY : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat now {};
        if (fd < 0) {
            why = std::strerror(errno);
        } else if (fstat(fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino ||
                   now.st_nlink != 1) {
            why = "replaced while it was opened";
            close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {
        KVX_LOG_LIMITED(d.logs.state_file, LOG_ERR, "Cannot open state file %s: %s", path.c_str(), why);
        // Set after the log call, which may itself change errno.
        errno = EPERM;
    }
    return fd;
}

}  // namespace

int hd_save_state(hd_daemon &d) {
    // Starts as zeros, so the lock bytes that are never filled in are written as zeros.
    hd_state_file f{};
    {
        // The locks cover only the copying; the file is written after the block, so slow disk work
        // holds up neither thread.
        all_state_locks locks(d);
        f.tick = d.tick;
        f.tick_wall = d.tick_wall;
        for (int i = 0; i < HD_NCOMP; ++i) {
            const hd_poll_rec &r = d.comp[i].rec;
            hd_poll_file_rec &w = f.rec[i];
            w.component = static_cast<uint32_t>(r.component);
            w.force_poll = r.force_poll;
            w.restart_warn = r.restart_warn;
            w.enabled = r.enabled;
            w.poll_period = r.poll_period;
            w.fast_poll_period = r.fast_poll_period;
            w.alert_routine = r.has_alert;
            w.poll_routine = r.has_poll;
            w.warn_time = r.warn_time;
            w.poll_timer_start = r.poll_timer.start;
            w.poll_timer_secs = r.poll_timer.secs;
            w.warn_timer_start = r.warn_timer.start;
            w.warn_timer_secs = r.warn_timer.secs;
            w.state_entry_tick = r.state_entry_tick;
            w.last_update_tick = r.last_update_tick;
            w.last_poll_tick = r.last_poll_tick;
            w.state = r.state;
        }
    }
    const std::string path = kvx_board_path(HD_STATE_FILE);
    // A link or another user's file planted in the file's place is refused, never followed.
    const int fd = open_state_file(d, path, true);
    if (fd < 0) return -1;
    // The record has a fixed size of 284 bytes and is written over the old one from offset 0, so
    // the file need not be truncated first.
    const ssize_t n = pwrite(fd, &f, sizeof f, 0);
    close(fd);
    if (n != static_cast<ssize_t>(sizeof f)) {
        kvx_log(LOG_ERR, "Cannot write state file %s", path.c_str());
        return -1;
    }
    return 0;
}

int hd_load_state(hd_daemon &d) {
    hd_state_file f{};
    const std::string path = kvx_board_path(HD_STATE_FILE);
    const int fd = open_state_file(d, path, false);
    int rc = 0;
    if (fd >= 0) {
        const ssize_t n = pread(fd, &f, sizeof f, 0);
        if (n != static_cast<ssize_t>(sizeof f)) {
            // A short file may have filled part of the struct; clearing it keeps half-read records
            // from being used.
            f = hd_state_file{};
            rc = -1;
        }
        // This branch and the next are exclusive, so close cannot disturb the errno tested there.
        // Nothing that may set errno can go between open_state_file and that test.
        close(fd);
    } else if (errno != 0) {
        rc = -1;  // refused: the components start unknown
    }
    // Reached on failure as well: the zeroed struct then resets the tick and leaves all components
    // unknown, and rc only tells the caller about it.
    all_state_locks locks(d);
    d.tick = f.tick;
    d.tick_wall = f.tick_wall;
    for (int i = 0; i < HD_NCOMP; ++i) {
        hd_poll_rec &r = d.comp[i].rec;
        // A copy, so that a record that does not fit can be replaced as a whole by zeros. In an
        // all-zero file, records 1 and 2 carry component 0 and are replaced, which gives the same
        // zeros.
        hd_poll_file_rec w = f.rec[i];
        if (w.component != static_cast<uint32_t>(i) || w.state > HD_STATE_ALERT) {
            // Not this slot's record: the component starts unknown with zero timers.
            w = hd_poll_file_rec{};
        }
        // The index is used rather than the stored number, which is 0 after a reset. has_alert and
        // has_poll are not restored; they keep the values they have in this process.
        r.component = i;
        r.force_poll = w.force_poll != 0;
        r.restart_warn = w.restart_warn != 0;
        r.enabled = w.enabled != 0;
        r.poll_period = w.poll_period;
        r.fast_poll_period = w.fast_poll_period;
        r.warn_time = w.warn_time;
        r.poll_timer = {w.poll_timer_start, w.poll_timer_secs};
        r.warn_timer = {w.warn_timer_start, w.warn_timer_secs};
        r.state_entry_tick = w.state_entry_tick;
        r.last_update_tick = w.last_update_tick;
        r.last_poll_tick = w.last_poll_tick;
        r.state = w.state;
    }
    return rc;
}
