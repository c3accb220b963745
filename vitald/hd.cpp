// vitald's messages, command queue, statistics, tick and poll pass.
#include "vitald/hd.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/kvx_clock.h"
#include "common/kvx_log.h"
#include "common/kvx_path.h"
#include "skmcli/kvx_msg.h"
#include "vitald/hd_comp.h"

// The component owns the request buffer that hd_comp_data_init allocates. Queued outbox messages
// hold copies of its bytes, so they do not depend on it.
hd_component::~hd_component() { kvx_msg_free(request); }

// ---- tick and timers ----

void hd_tick_update(hd_daemon &d) {
    const uint32_t now = static_cast<uint32_t>(kvx_time_now());
    std::lock_guard<std::mutex> g(d.tick_lock);  // lock 6
    // A jump of 30 s or more, or a clock going back, adds nothing.
    if (now >= d.tick_wall && now - d.tick_wall < 30) d.tick += now - d.tick_wall;
    // The reference moves even when nothing was added. Otherwise one forward jump of 35 s would
    // leave each later difference above the limit too, and the tick would stand still. From 1000
    // to 1010 the tick gains 10; from 1010 to 1045 it gains nothing, and counting goes on from
    // 1045.
    d.tick_wall = now;
}

// Takes the tick lock itself, so it may be called with the queue lock held (hd_queue_cmd does) but
// not with the tick lock held.
uint32_t hd_tick_now(hd_daemon &d) {
    std::lock_guard<std::mutex> g(d.tick_lock);
    return d.tick;
}

void hd_timer_start(hd_daemon &d, hd_timer &t, uint32_t secs) { t = {hd_tick_now(d), secs}; }

// Strictly more than secs must have passed: a 10 s timer started at tick 100 is still running at
// 110 and expired at 111. The unsigned subtraction stays right when the tick wraps past its 32-bit
// end.
bool hd_timer_expired(hd_daemon &d, const hd_timer &t) {
    return hd_tick_now(d) - t.start > t.secs;
}

// ---- statistics ----

void hd_stats_open(hd_daemon &d) {
    const std::string path = kvx_board_path(HD_STATS_FILE);
    std::lock_guard<std::mutex> g(d.qlock);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        kvx_log_errno(LOG_ERR, "error opening stats file");
        d.stats = hd_stats{};
    } else {
        // Read into a local first, so that a short file cannot leave d.stats half overwritten; in
        // that case the counters keep the values they had.
        hd_stats s{};
        if (pread(fd, &s, sizeof s, 0) == static_cast<ssize_t>(sizeof s)) d.stats = s;
        close(fd);
    }
    d.stats_opened = true;
}

// The caller must hold qlock, which guards both the counters and the descriptor. The descriptor
// stays open after the first success and is reused by later writes.
void hd_stats_write_locked(hd_daemon &d) {
    if (d.stats_fd < 0) {
        const std::string path = kvx_board_path(HD_STATS_FILE);
        d.stats_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (d.stats_fd < 0) return;  // optional: counters stay in memory, tried again next time
    }
    // The whole structure is written at offset 0 each time, so the file is overwritten in place
    // and does not grow.
    if (pwrite(d.stats_fd, &d.stats, sizeof d.stats, 0) != static_cast<ssize_t>(sizeof d.stats)) {
        kvx_log(LOG_DEBUG, "Error writing Stats information");
    }
}

// For callers that do not hold qlock. Calling it with qlock held would lock the same mutex twice.
void hd_stats_update(hd_daemon &d) {
    std::lock_guard<std::mutex> g(d.qlock);
    hd_stats_write_locked(d);
}

// ---- sending ----

namespace {

// Queue ids of the keys vitald sends to. The id table of the queue module is not made for two
// threads: every lookup goes through this lock.
int hd_qid(hd_daemon &d, int key) {
    std::lock_guard<std::mutex> g(d.qid_lock);
    return kvx_getqid(key, 0);
}

// Copies the complete reply into the outbox, so the caller may reset its queue slot straight
// afterwards. Status and cookie are kept beside the bytes for the log line of a failed send, and
// from_queue decides whether such a failure is counted in the queue statistics.
void add_reply(hd_outbox &out, const hd_cmd_reply &r, int key, bool from_queue) {
    hd_out_msg m;
    m.kind = hd_out_msg::what::reply;
    m.key = key;
    m.status = r.status;
    m.cookie = r.cookie;
    m.from_queue = from_queue;
    const auto *p = reinterpret_cast<const unsigned char *>(&r);
    m.bytes.assign(p, p + sizeof r);
    out.msgs.push_back(std::move(m));
}

void set_reply_text(hd_cmd_reply &r, int32_t status, const char *text) {
    r.status = status;
    // The whole structure goes out on the queue, so the rest of the field is cleared first and no
    // earlier text is left behind the new one. Text that is too long is cut and still ends in a
    // NUL.
    std::memset(r.text, 0, sizeof r.text);
    std::snprintf(r.text, sizeof r.text, "%s", text);
}

}  // namespace

// Sends what was collected while locks were held. It takes a component's lock or qlock itself when
// a send fails, and a send may wait, so the caller must hold neither of them.
void hd_flush(hd_daemon &d, hd_outbox &out) {
    // Each peer waits for what it is sent (a reply, a request's answer, an alert's alarm): a full
    // queue of one of the module's daemons (anyone may fill it) is tried again for longer than a
    // peer's pass (a key that stays full costs that wait once a minute); the key a stranger named
    // for its reply gets one try (kvx_send_reply, kvx_send_request).
    for (hd_out_msg &m : out.msgs) {
        const int qid = hd_qid(d, m.key);
        int rc = -1;
        // Stands when the key has no queue: no send is tried then, and errno would hold something
        // unrelated.
        int err = EINVAL;
        if (qid >= 0) {
            rc = m.kind == hd_out_msg::what::reply ? kvx_send_reply(m.key, m.bytes.data(), nullptr)
                                                   : kvx_send_request(m.key, m.bytes.data(), nullptr);
            err = errno;
        }
        switch (m.kind) {
        case hd_out_msg::what::request:
            if (rc != 0) {
                errno = err;
                kvx_log_errno(LOG_ERR, "Cannot send health check command to %s.",
                              hd_comps[m.comp].send_name);
                // Nothing changed: the component is idle again until its next due time.
                hd_component &c = d.comp[m.comp];
                std::lock_guard<std::mutex> g(c.lock);
                // The component was unlocked between building the request and this point, so the
                // undo applies only if the same request is still the current one. Example:
                // poll_request went from 7 to 8, the send failed, seq returns to 7 and the next
                // request carries 8 again.
                if (c.busy && c.seq == m.seq) {
                    c.busy = false;
                    c.seq = m.seq - 1;
                }
            }
            break;
        case hd_out_msg::what::reply:
            if (rc != 0) {
                if (m.from_queue) {
                    std::lock_guard<std::mutex> g(d.qlock);
                    // Counts just the replies that had waited in the command queue; direct answers
                    // such as the one to a ping are only logged.
                    stat_inc(d.stats.c[HD_ST_QUEUE_RESPONSE_FAIL]);
                    hd_stats_write_locked(d);
                }
                KVX_LOG_LIMITED(d.logs.reply_send_failed, LOG_ERR, "Sending response failed. code = %d seqid =%d",
                            m.status, static_cast<int>(m.cookie));
            }
            break;
        case hd_out_msg::what::alert:
            if (rc != 0) {
                kvx_log(LOG_DEBUG, "Alert send for component %d failed: %s", m.comp,
                        std::strerror(err));
            } else {
                kvx_log(LOG_DEBUG, "Alert sent successfully for component %d", m.comp);
            }
            break;
        }
    }
    // Emptied so that the same outbox can be filled and flushed again without sending anything
    // twice.
    out.msgs.clear();
}

// ---- command queue ----

int hd_queue_cmd(hd_daemon &d, const hd_cmd_reply &reply, uint32_t limit, int comp, int key) {
    std::lock_guard<std::mutex> g(d.qlock);  // lock 5
    stat_inc(d.stats.c[HD_ST_QUEUE_RECEIVED]);
    for (int i = 0; i < HD_QUEUE_SLOTS; ++i) {
        hd_queue_slot &s = d.queue[i];
        if (s.used) continue;
        s.used = true;
        s.reply = reply;
        hd_timer_start(d, s.timer, limit);
        s.comp = comp;
        s.key = key;
        stat_inc(d.stats.c[HD_ST_QUEUE_QUEUED]);
        // The lowest free slot is taken, so slots 0 to i are all in use now and i + 1 is a fair
        // depth. With slots 0 and 1 taken, the next command gets slot 2 and the mark becomes at
        // least 3.
        stat_max(d.stats.c[HD_ST_QUEUE_HWM], static_cast<uint32_t>(i + 1));
        hd_stats_write_locked(d);
        return 0;
    }
    KVX_LOG_LIMITED(d.logs.queue_full, LOG_DEBUG, "Queue full. Cannot queue additional commands.");
    stat_inc(d.stats.c[HD_ST_QUEUE_REJECTED]);
    hd_stats_write_locked(d);
    return KVX_MSG_ERR;
}

// One result answers all commands waiting for that component, however many there are. proc_resp
// calls it with the component's lock held, which fits the lock order because qlock comes later.
void hd_queue_complete(hd_daemon &d, int comp, int32_t status, const std::string &text,
                       hd_outbox &out) {
    std::lock_guard<std::mutex> g(d.qlock);
    bool any = false;
    for (hd_queue_slot &s : d.queue) {
        if (!s.used || s.comp != comp) continue;
        set_reply_text(s.reply, status, text.c_str());
        add_reply(out, s.reply, s.key, true);
        // Frees the slot. This must follow add_reply, which reads both the reply and the key from
        // it.
        s = hd_queue_slot{};
        stat_inc(d.stats.c[HD_ST_QUEUE_COMPLETED]);
        any = true;
    }
    if (any) hd_stats_write_locked(d);
}

void hd_queue_timeouts(hd_daemon &d, hd_outbox &out) {
    std::lock_guard<std::mutex> g(d.qlock);
    for (hd_queue_slot &s : d.queue) {
        // Each command has its own deadline, independent of the request sent to the component, so
        // a command can time out here while that request is still open.
        if (!s.used || !hd_timer_expired(d, s.timer)) continue;
        set_reply_text(s.reply, HD_STATUS_BUSY, hd_busy_reason(s.comp));
        add_reply(out, s.reply, s.key, true);
        s = hd_queue_slot{};
        stat_inc(d.stats.c[HD_ST_QUEUE_TIMEOUT]);
    }
    hd_stats_write_locked(d);
}

// ---- receive checks ----

namespace {

// Reads a big-endian word byte by byte, so alignment does not matter: 00 00 01 02 gives 258. It
// checks no length; the caller must know that off + 3 lies inside the message.
uint32_t word_at(const unsigned char *msg, size_t off) {
    return static_cast<uint32_t>(msg[off]) << 24 | static_cast<uint32_t>(msg[off + 1]) << 16 |
           static_cast<uint32_t>(msg[off + 2]) << 8 | msg[off + 3];
}

}  // namespace

// Classifies a message from the bytes that arrived. The kind is set only after the length check of
// its branch has passed, so an early return leaves rx as it started, with why filled in. The type
// is read before the priority is judged, so the drop line in the log can show it.
hd_rx hd_check_msg(const unsigned char *msg, size_t len) {
    hd_rx rx;
    if (msg == nullptr || len < sizeof(kvx_hdr)) {
        rx.why = "shorter than its header";
        return rx;
    }
    const int32_t priority = static_cast<int32_t>(word_at(msg, 0));
    rx.type = word_at(msg, 4);
    rx.pid = static_cast<int32_t>(word_at(msg, 8));
    rx.sender_key = word_at(msg, 12);
    // Derived from the received length and not from the header's size field, which the sender
    // controls. proc_resp relies on this when it copies the payload.
    rx.payload_len = len - sizeof(kvx_hdr);
    if (priority != 1) {
        rx.why = "priority other than 1";
        return rx;
    }
    if (rx.type == KVX_MSG_TYPE_HD) {
        if (len < sizeof(hd_cmd_msg)) {
            rx.why = "command shorter than its words";
            return rx;
        }
        rx.command = word_at(msg, 20);
        rx.cookie = word_at(msg, 24);
        rx.what = hd_rx::kind::command;
        return rx;
    }
    for (int c = 0; c < HD_NCOMP; ++c) {
        const hd_reply_layout &L = hd_reply_layouts[c];
        if (rx.type != L.kvx_type) continue;
        // The config id is the last word read.
        if (len < L.cfg_id + 4) {
            rx.why = "reply shorter than its words";
            return rx;
        }
        rx.comp = c;
        // A message that is not marked as a reply is not dropped here; the flag is one of the
        // conditions for a match in proc_resp.
        rx.is_reply = word_at(msg, L.reply_word) == L.reply_value;
        rx.seq = word_at(msg, L.seq);
        rx.command = word_at(msg, L.command);
        rx.status = static_cast<int32_t>(word_at(msg, L.status));
        rx.cfg_id = static_cast<int32_t>(word_at(msg, L.cfg_id));
        const char *t = reinterpret_cast<const char *>(msg + L.text);
        // The text ends at the first NUL, at the end of its field or at the end of the message,
        // whichever comes first: with a 100-byte field and 40 bytes arrived, at most 40 are looked
        // at. A layout's text must start no later than the end of its config id word, or the
        // subtraction could wrap below zero.
        rx.text.assign(t, strnlen(t, std::min(L.text_size, len - L.text)));
        rx.what = hd_rx::kind::reply;
        return rx;
    }
    rx.why = "unknown message type";
    return rx;
}

// ---- polls ----

namespace {

// Needs the component's lock. While a request is open no second one is built, since its answer
// will also serve commands queued in the meantime.
int poll_request(hd_daemon &d, int comp, hd_outbox &out) {
    hd_component &c = d.comp[comp];
    if (c.busy || c.request == nullptr) return 0;
    c.seq += 1;
    // The sequence number is the first payload word but for HTTP (task id, after the kind).
    unsigned char *payload = static_cast<unsigned char *>(c.request);
    be32 seq(c.seq);
    // The prepared request is reused for each poll and only this word changes. The outbox gets a
    // copy below, so the next poll may patch the buffer again.
    std::memcpy(payload + (comp == HD_COMP_CD ? 4 : 0), &seq, sizeof seq);
    hd_out_msg m;
    m.kind = hd_out_msg::what::request;
    m.key = hd_comps[comp].key;
    m.comp = comp;
    m.seq = c.seq;
    const auto *p = reinterpret_cast<const unsigned char *>(kvx_msg_get_hdr(c.request));
    m.bytes.assign(p, p + sizeof(kvx_hdr) + static_cast<size_t>(hd_comps[comp].request_payload));
    out.msgs.push_back(std::move(m));
    hd_timer_start(d, c.req_timer, hd_comps[comp].request_timer);
    // Set before the message has really been sent; hd_flush takes it back if the send fails.
    c.busy = true;
    return 0;
}

}  // namespace

int hd_poll_cd(hd_daemon &d, hd_outbox &out) { return poll_request(d, HD_COMP_CD, out); }
int hd_poll_ne(hd_daemon &d, hd_outbox &out) { return poll_request(d, HD_COMP_NE, out); }
int hd_poll_skm(hd_daemon &d, hd_outbox &out) { return poll_request(d, HD_COMP_SKM, out); }

int hd_poll_comp(hd_daemon &d, int comp, hd_outbox &out) {
    // The order of the table must follow the component numbers, and comp is used as an index
    // without a check.
    static int (*const polls[HD_NCOMP])(hd_daemon &, hd_outbox &) = {hd_poll_cd, hd_poll_ne,
                                                                      hd_poll_skm};
    return polls[comp](d, out);
}

// Called with the component's lock held. It takes the poll record's lock for its whole length and
// qlock only in short inner blocks, because hd_stats_update at the end locks qlock again.
void hd_poll(hd_daemon &d, int comp, hd_outbox &out) {
    hd_poll_rec &r = d.comp[comp].rec;
    std::lock_guard<std::mutex> g(r.lock);  // lock 3
    {
        std::lock_guard<std::mutex> q(d.qlock);
        stat_inc(d.stats.c[HD_ST_POLL_TRIES + comp]);
    }
    bool due = false;
    if (r.force_poll) {
        kvx_log(LOG_DEBUG, "**** FORCE POLL for component %d ****", comp);
        // Cleared as it is used, so one request for a forced poll gives one poll.
        // hd_comp_data_init sets it, which makes the first pass poll without waiting for the
        // period.
        r.force_poll = false;
        due = true;
    } else if (hd_timer_expired(d, r.poll_timer)) {
        due = true;
    }
    const uint32_t now = hd_tick_now(d);
    if (due && r.has_poll) {
        {
            std::lock_guard<std::mutex> q(d.qlock);
            d.stats.c[HD_ST_LAST_POLL_TICK + comp].value = now;
            stat_inc(d.stats.c[HD_ST_POLLS + comp]);
        }
        kvx_log(LOG_DEBUG, "**** NEW POLL tickstamp = %u component %d. ****", now, comp);
        hd_poll_comp(d, comp, out);
        // The period follows the state known before this poll's answer: a component that is not OK
        // is asked again after the fast period. The timer restarts even if the send fails later,
        // so the next try waits for the next due time.
        hd_timer_start(d, r.poll_timer,
                       r.state == HD_STATE_OK ? r.poll_period : r.fast_poll_period);
        r.last_poll_tick = now;
    }
    hd_stats_update(d);
}

// ---- commands and replies ----

namespace {

void hd_process_cmd(hd_daemon &d, const hd_rx &rx) {
    if (rx.command == HD_CMD_NOP) return;
    // Handled before the reply key is checked, because this command gets no reply and so works
    // without a key.
    if (rx.command == HD_CMD_UPDATE_CONFIG) {
        KVX_LOG_LIMITED(d.logs.update_config, LOG_INFO, "update config received");
        hd_read_config(d);
        std::lock_guard<std::mutex> g(d.global);
        // Makes the next hd_pass_checks apply the configuration to the components even if reading
        // it found no change.
        d.cfg.reapply = true;
        return;
    }
    const int key = static_cast<int>(rx.sender_key);
    if (rx.sender_key == 0 || rx.sender_key > KVX_QKEY_MAX) {
        KVX_LOG_LIMITED(d.logs.no_reply_key, LOG_DEBUG, "Command %u without a reply key (%u) dropped",
                    rx.command, rx.sender_key);
        d.dropped++;
        return;
    }
    hd_cmd_reply r{};
    r.hdr.priority = 1;
    r.hdr.type = KVX_MSG_TYPE_HD;
    r.hdr.pid = rx.pid;
    r.hdr.sender_key = 0;
    // The size leaves out the first word of the message, the priority, just as the received count
    // does in hd_receive_one.
    r.hdr.size = sizeof r - 4;
    r.cookie = rx.cookie;
    hd_outbox out;
    switch (rx.command) {
    case HD_CMD_PING:
        set_reply_text(r, HD_STATUS_OK, "Success");
        add_reply(out, r, key, false);
        break;
    case HD_CMD_HTTP_CHECK:
    case HD_CMD_TELNET_CHECK:
    case HD_CMD_BRC_CHECK: {
        // Maps the command to a component by subtraction, so the three check commands must be
        // consecutive and in the order of the component numbers.
        const int comp = static_cast<int>(rx.command - HD_CMD_HTTP_CHECK);
        int rc;
        {
            // Held over both the poll and the queueing. proc_resp needs the same lock, so an
            // answer to a request that was already open cannot slip in between and leave this
            // command waiting for a result that has been handed out.
            std::lock_guard<std::mutex> g(d.comp[comp].lock);  // lock 2
            hd_poll_comp(d, comp, out);
            rc = hd_queue_cmd(d, r, hd_comps[comp].check_limit, comp, key);
        }
        // The sender is told at once instead of waiting. A request that the poll put into the
        // outbox still goes out.
        if (rc != 0) {
            if (comp == HD_COMP_CD) {
                KVX_LOG_LIMITED(d.logs.queue_full_failing, LOG_INFO, "Queue full failing command.");
            }
            set_reply_text(r, HD_STATUS_QUEUE_FULL, "Health check interface queue full");
            add_reply(out, r, key, false);
        }
        break;
    }
    default:
        KVX_LOG_LIMITED(d.logs.unknown_cmd, LOG_INFO, "unrecognized command received (%d).",
                    static_cast<int>(rx.command));
        set_reply_text(r, HD_STATUS_UNSUPPORTED, "Command not supported.");
        add_reply(out, r, key, false);
        break;
    }
    // Runs after the component's lock has been released, as hd_flush requires.
    hd_flush(d, out);
}

// The acceptance of a reply, the same for the three components but for their layouts.
void proc_resp(hd_daemon &d, const hd_rx &rx, const unsigned char *msg) {
    const int comp = rx.comp;
    const hd_comp_info &info = hd_comps[comp];
    const hd_reply_layout &L = hd_reply_layouts[comp];
    int own_cfg;
    {
        std::lock_guard<std::mutex> g(d.global);  // lock 1, alone
        // Copied and released at once, so that the global lock is not held while the component is
        // locked and its result applied.
        own_cfg = d.cfg.cfg_id;
    }
    hd_outbox out;
    {
        hd_component &c = d.comp[comp];
        std::lock_guard<std::mutex> g(c.lock);  // lock 2
        // Matches only the answer to the current request of this process. If request 8 timed out
        // and 9 was sent, a late answer to 8 does not match.
        const bool matched = rx.is_reply && rx.pid == d.own_pid && rx.seq == c.seq;
        if (!matched) {
            if (rx.pid != d.own_pid) {
                KVX_LOG_LIMITED(d.logs.older, LOG_DEBUG, "Received message for an older invocation of vitald with pid = %u",
                            static_cast<unsigned>(rx.pid));
            } else {
                KVX_LOG_LIMITED(d.logs.seq_mismatch, LOG_DEBUG, "Received %s reply with seq %u, expecting %u",
                                info.short_name, rx.seq, c.seq);
            }
        }
        if (rx.command != L.command_value) {
            KVX_LOG_LIMITED(d.logs.not_health_check, LOG_DEBUG, "Received %s message with command %u: not a health check, dropped",
                        info.short_name, rx.command);
            d.dropped++;
            return;
        }
        // Both early returns leave the request open and the queued commands waiting; the timeouts
        // in hd_pass_checks and hd_queue_timeouts then settle them.
        if (rx.cfg_id != own_cfg) {
            KVX_LOG_LIMITED(d.logs.cfg_mismatch, LOG_INFO, "%s health check configuration id mismatch. Expected %d, received %d.",
                        info.short_name, own_cfg, rx.cfg_id);
            return;
        }
        const bool good = rx.status == 0;
        if (!good) {
            KVX_LOG_LIMITED(d.logs.check_failed, LOG_INFO, "Health check for %s failed. Error code = %d. Error message = %s",
                        info.log_name, rx.status, rx.text.c_str());
        }
        // Kept before the result is applied, so that an alert carries the result that caused it.
        c.kept_len = std::min(rx.payload_len, L.keep);
        std::memcpy(c.kept.data(), msg + sizeof(kvx_hdr), c.kept_len);
        c.kept_status = rx.status;
        c.kept_text = rx.text;
        hd_update_state(d, comp, good, out);
        hd_set_failure_reason(comp, good ? nullptr : rx.text.c_str());
        hd_queue_complete(d, comp, rx.status, rx.text, out);
        // After a reply that did not match, the request in flight stays open until its own answer
        // or its timeout.
        if (matched) c.busy = false;
    }
    hd_flush(d, out);
}

}  // namespace

// This and the next two functions ignore a reply that belongs to another component, so a wrong
// call has no effect.
void hd_proc_cd_resp(hd_daemon &d, const hd_rx &rx, const unsigned char *msg) {
    if (rx.comp == HD_COMP_CD) proc_resp(d, rx, msg);
}
void hd_proc_ne_resp(hd_daemon &d, const hd_rx &rx, const unsigned char *msg) {
    if (rx.comp == HD_COMP_NE) proc_resp(d, rx, msg);
}
void hd_proc_skm_resp(hd_daemon &d, const hd_rx &rx, const unsigned char *msg) {
    if (rx.comp == HD_COMP_SKM) proc_resp(d, rx, msg);
}

// The parsed result holds its own copy of the text, but proc_resp still reads the payload from
// msg, so the buffer must stay unchanged until this returns.
void hd_dispatch_msg(hd_daemon &d, const unsigned char *msg, size_t len) {
    const hd_rx rx = hd_check_msg(msg, len);
    switch (rx.what) {
    case hd_rx::kind::drop: {
        // A sender flooding the queue cannot flood the log: the line is limited.
        const unsigned n = ++d.dropped;
        KVX_LOG_LIMITED(d.logs.dropped, LOG_DEBUG, "Message of type %u dropped: %s (%u dropped)", rx.type, rx.why, n);
        break;
    }
    case hd_rx::kind::command:
        hd_process_cmd(d, rx);
        break;
    case hd_rx::kind::reply:
        switch (rx.comp) {
        case HD_COMP_CD: hd_proc_cd_resp(d, rx, msg); break;
        case HD_COMP_NE: hd_proc_ne_resp(d, rx, msg); break;
        default: hd_proc_skm_resp(d, rx, msg); break;
        }
        break;
    }
}

int hd_receive_one(hd_daemon &d, void *rcv_msg) {
    // Set again before each receive, because the last message was written over the header in this
    // same buffer. The buffer must have room for HD_RCV_PAYLOAD bytes of payload.
    kvx_msg_set_size(rcv_msg, HD_RCV_PAYLOAD);
    // Any priority is taken, so that a foreign one is dropped instead of filling the queue. The
    // message is what arrived: a sender's size field may say anything (a reply built from its
    // request's header carries the request's size), and a message too short for a header is
    // dropped like any other junk, at once.
    const int n = kvx_msg_rcv_count(rcv_msg, KVX_QKEY_VITALD, 0, 0);
    if (n < 0) return -1;
    const kvx_hdr *h = kvx_msg_get_hdr(rcv_msg);
    // The count excludes the leading priority word, so its 4 bytes are added to get the full
    // length: a count of 24 means a message of 28 bytes.
    hd_dispatch_msg(d, reinterpret_cast<const unsigned char *>(h), 4 + static_cast<size_t>(n));
    return 0;
}

// ---- start ----

namespace {

// Prepares the request once, so that later polls change only its sequence number. A buffer from an
// earlier call is reused. Returns -1 if the allocation fails.
int hd_comp_data_init(hd_daemon &d, int comp, const hd_config &cfg) {
    const hd_comp_info &info = hd_comps[comp];
    hd_component &c = d.comp[comp];
    hd_outbox none;  // alerts are not installed yet
    std::lock_guard<std::mutex> g(c.lock);
    if (c.request == nullptr) {
        c.request = kvx_msg_alloc(info.request_payload);
        if (c.request == nullptr) return -1;
    }
    // Words that must be 0, such as the sequence number until the first poll, are covered by this
    // and are not all written below.
    std::memset(c.request, 0, static_cast<size_t>(info.request_payload));
    kvx_msg_set_priority(c.request, 1);
    kvx_msg_set_type(c.request, info.kvx_type);
    kvx_msg_set_pid(c.request, d.own_pid);
    kvx_msg_set_qkey(c.request, KVX_QKEY_VITALD);
    kvx_msg_set_size(c.request, info.request_payload);
    auto *p = static_cast<unsigned char *>(c.request);
    auto put = [p](size_t off, uint32_t v) {
        be32 w(v);
        std::memcpy(p + off, &w, sizeof w);
    };
    switch (comp) {
    case HD_COMP_CD:  // kind 0 request, task id, request type 7
        put(0, 0);
        put(8, 7);
        break;
    case HD_COMP_NE:  // seq, msg type 1, command 4, status 0, data length 0
        put(4, 1);
        put(8, 4);
        break;
    default:  // seq, kind 1, command 1
        put(4, 1);
        put(8, HD_SKM_CMD_HEALTH_CHECK);
        break;
    }
    c.busy = false;
    // poll_request counts up before it sends, so the first request carries 1.
    c.seq = 0;
    {
        // The record's lock ends with this block and is taken again after hd_apply_config. Polls
        // and alerts are switched on only then, once the configuration is in place.
        std::lock_guard<std::mutex> r(c.rec.lock);
        c.rec.component = comp;
        c.rec.has_alert = false;
        c.rec.force_poll = true;
        c.rec.restart_warn = true;
        std::lock_guard<std::mutex> q(d.qlock);
        d.stats.c[HD_ST_CURR_STATE + comp].value = c.rec.state;
    }
    hd_apply_config(d, comp, cfg, none);
    std::lock_guard<std::mutex> r(c.rec.lock);
    c.rec.has_poll = true;
    c.rec.has_alert = true;
    return 0;
}

}  // namespace

// Returns -1 if the daemon's own queue cannot be had or a component cannot be set up. The process
// id must be stored first, because the prepared requests carry it and proc_resp compares replies
// with it.
int hd_init(hd_daemon &d) {
    {
        std::lock_guard<std::mutex> g(d.global);
        d.own_pid = static_cast<int>(getpid());
    }
    // Every key vitald talks to on both threads is looked up now, before the poll thread exists.
    // Anyone may post to the key, only this daemon reads it.
    d.own_qid = kvx_claim_key(KVX_QKEY_VITALD);
    kvx_send_own_key(KVX_QKEY_VITALD);  // a reply to its own key is not waited on
    for (int c = 0; c < HD_NCOMP; ++c) (void)hd_qid(d, hd_comps[c].key);
    if (d.own_qid < 0) return -1;
    hd_load_state(d);
    hd_stats_open(d);
    hd_tick_update(d);
    {
        std::lock_guard<std::mutex> g(d.qlock);
        // Counted after hd_stats_open, which may replace all counters with those from the file.
        stat_inc(d.stats.c[HD_ST_RESTARTS]);
        hd_stats_write_locked(d);
    }
    // The configuration is taken under the global lock alone; each component is then set up
    // from that copy under its own lock.
    hd_config cfg;
    {
        std::lock_guard<std::mutex> g(d.global);
        cfg = d.cfg;
    }
    for (int c = 0; c < HD_NCOMP; ++c) {
        if (hd_comp_data_init(d, c, cfg) != 0) {
            kvx_log(LOG_ERR, "hd_comp_data_init failed.");
            return -1;
        }
    }
    return 0;
}

// ---- the poll thread's pass ----

void hd_pass_checks(hd_daemon &d) {
    // Collects the messages of the whole pass, so that nothing is sent while the global or a
    // component's lock is held.
    hd_outbox out;
    hd_queue_timeouts(d, out);
    {
        std::lock_guard<std::mutex> g(d.global);  // lock 1
        const hd_config cfg = d.cfg;
        const bool apply = cfg.changed || cfg.reapply;
        for (int i = 0; i < HD_NCOMP; ++i) {
            hd_component &c = d.comp[i];
            std::lock_guard<std::mutex> cg(c.lock);  // lock 2
            if (apply) {
                hd_apply_config(d, i, cfg, out);
                // With checks disabled the open request is given up, so the timeout test below
                // does not report it as a failure.
                if (cfg.enabled == 0) c.busy = false;
            }
            if (c.busy && hd_timer_expired(d, c.req_timer)) {
                kvx_log(LOG_ERR, "Comamnd timed out seq id = %u component = %d", c.seq, i);
                // Status and text are stored before the state is updated, so an alert raised by
                // the timeout carries this reason and not the previous result. The timeout then
                // counts as a failed check.
                c.kept_status = hd_busy_code(i);
                c.kept_text = hd_busy_reason(i);
                hd_update_state(d, i, false, out);
                hd_set_failure_reason(i, hd_busy_reason(i));
                // The component is free again within the same pass, so hd_poll below may send the
                // next request if one is due.
                c.busy = false;
            }
            bool enabled;
            {
                std::lock_guard<std::mutex> rg(c.rec.lock);
                // Copied out because hd_poll locks the record itself; holding it across the call
                // would lock the same mutex twice.
                enabled = c.rec.enabled;
            }
            if (!c.busy && enabled) hd_poll(d, i, out);
        }
        // Cleared under the same hold of the global lock as the copy above. An update command that
        // sets reapply meanwhile has to wait for the lock, so its flag survives for the next pass.
        d.cfg.changed = false;
        d.cfg.reapply = false;
    }
    hd_flush(d, out);
}

void hd_poll_pass(hd_daemon &d) {
    hd_pass_checks(d);
    // The tick moves on after each short sleep, so timers started or tested during the wait see
    // time pass in small steps. The state is saved once per pass, after the wait.
    for (int i = 0; i < 10; ++i) {
        kvx_sleep(1);
        hd_tick_update(d);
    }
    hd_save_state(d);
}
