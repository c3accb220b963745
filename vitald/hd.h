// vitald's core: the three components, their health states, the command queue, the statistics,
// the private tick, the registry and the state file. Both threads (the receive thread and the
// poll thread) call into this; a unit test drives the same functions on one thread with a fake
// clock (common/kvx_clock.h).
//
// Locks, only ever taken in this order (a thread may skip any of them):
//   1. hd_daemon::global          configuration values and the change and re-apply flags
//   2. hd_component::lock         one at a time; saving and loading the state file take all
//                                 three in index order
//   3. hd_poll_rec::lock          the component's poll record (the state file: all three in order)
//   4. the tuple store's own      every registry rewrite (common/tupleslib.cpp)
//      in-process lock
//   5. hd_daemon::qlock           the command queue and the statistics record
//   6. hd_daemon::tick_lock       the tick
// hd_daemon::qid_lock guards the queue-id lookups of reply keys; it is taken with no other lock
// held. No queue message is sent with any of these held: what a locked step decides to send is
// collected in an hd_outbox and sent after every lock is released.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/kvx_log.h"
#include "vitald/hd_records.h"

inline constexpr int HD_NCOMP = 3;
inline constexpr int HD_QUEUE_SLOTS = 10;
inline constexpr int HD_RCV_PAYLOAD = 848;
inline constexpr int HD_REPLY_KEEP_MAX = 848;

enum hd_comp_index : int { HD_COMP_CD = 0, HD_COMP_NE = 1, HD_COMP_SKM = 2 };

enum hd_state : uint32_t {
    HD_STATE_UNKNOWN = 0,
    HD_STATE_OK = 1,
    HD_STATE_FAILED = 2,
    HD_STATE_ALERT = 3,
};
const char *hd_state_text(uint32_t state);

struct hd_timer {
    uint32_t start = 0;
    uint32_t secs = 0;
};

// Configuration as read from the remote support configuration file (minutes as given).
struct hd_config {
    int cfg_id = 0;
    int enabled = 0;
    long long poll_min = 1440;
    long long fast_min = 60;
    long long warn_min = 480;
    bool loaded = false;
    bool changed = false;
    bool reapply = false;
};

// Minutes as seconds: never negative, at most 2^32 - 1.
uint32_t hd_minutes_to_secs(long long minutes);

struct hd_poll_rec {
    std::mutex lock;
    int component = 0;
    bool force_poll = false;
    bool restart_warn = false;
    bool enabled = false;
    uint32_t poll_period = 0;
    uint32_t fast_poll_period = 0;
    uint32_t warn_time = 0;
    bool has_alert = false;   // alert routine installed
    bool has_poll = false;    // poll routine installed
    hd_timer poll_timer;
    hd_timer warn_timer;
    uint32_t state_entry_tick = 0;
    uint32_t last_update_tick = 0;
    uint32_t last_poll_tick = 0;
    uint32_t state = HD_STATE_UNKNOWN;
};

struct hd_component {
    std::mutex lock;
    void *request = nullptr;          // prebuilt request (message object)
    std::array<unsigned char, HD_REPLY_KEEP_MAX> kept{};  // last accepted reply's payload
    size_t kept_len = 0;
    int32_t kept_status = 0;          // status and text of the kept reply
    std::string kept_text;
    bool busy = false;
    hd_timer req_timer;
    uint32_t seq = 0;
    hd_poll_rec rec;

    hd_component() = default;
    hd_component(const hd_component &) = delete;
    hd_component &operator=(const hd_component &) = delete;
    ~hd_component();  // frees the request
};

struct hd_queue_slot {
    bool used = false;
    hd_cmd_reply reply{};
    hd_timer timer;
    int comp = 0;
    int key = 0;
};

// One message to send once every lock is released.
struct hd_out_msg {
    enum class what { request, reply, alert };
    what kind = what::request;
    int key = 0;
    int comp = 0;
    uint32_t seq = 0;        // requests: the sequence number sent
    int32_t status = 0;      // replies and alerts
    uint32_t cookie = 0;     // replies
    bool from_queue = false; // a reply out of the command queue (its failure is counted)
    std::vector<unsigned char> bytes;
};
struct hd_outbox {
    std::vector<hd_out_msg> msgs;
};

struct hd_daemon {
    std::mutex global;
    hd_config cfg;
    int own_pid = 0;
    int own_qid = -1;
    std::array<hd_component, HD_NCOMP> comp;

    std::mutex qlock;
    std::array<hd_queue_slot, HD_QUEUE_SLOTS> queue;
    hd_stats stats{};
    bool stats_opened = false;
    int stats_fd = -1;

    std::mutex tick_lock;
    uint32_t tick = 0;
    uint32_t tick_wall = 0;

    std::mutex qid_lock;

    // Messages dropped by the receive checks (for the log's counts).
    std::atomic<unsigned> dropped{0};
    // The per-message log lines a peer can cause, each limited on its own (kvx_log_limited).
    // A component's state change is no such line: it is logged every time.
    struct {
        kvx_log_limit dropped, queue_full, queue_full_failing, unknown_cmd, no_reply_key, cfg_mismatch, older,
            seq_mismatch, not_health_check, check_failed, reply_send_failed, update_config, state_file;
    } logs;
    // Set to end the poll thread after its current pass (tests).
    std::atomic<bool> stop{false};
};

// ---- configuration (hd_config.cpp) ----
void hd_read_config(hd_daemon &d);
// Applies a configuration snapshot to a record (its lock held by the caller). A disabled policy
// applies a result at once, which makes the state unknown.
void hd_apply_config(hd_daemon &d, int comp, const hd_config &cfg, hd_outbox &out);

// ---- tick and timers ----
void hd_tick_update(hd_daemon &d);
uint32_t hd_tick_now(hd_daemon &d);
void hd_timer_start(hd_daemon &d, hd_timer &t, uint32_t secs);
bool hd_timer_expired(hd_daemon &d, const hd_timer &t);

// ---- statistics (written under qlock) ----
void hd_stats_open(hd_daemon &d);
void hd_stats_write_locked(hd_daemon &d);
void hd_stats_update(hd_daemon &d);

// ---- start ----
// Everything of start-up but the threads: queue id, state file, tick, statistics, components.
// 0, or -1 ("hd_comp_data_init failed.").
int hd_init(hd_daemon &d);

// ---- messages ----
// What the receive checks found in one message (len bytes from the priority word on).
struct hd_rx {
    enum class kind { drop, command, reply } what = kind::drop;
    const char *why = "";           // drop: the reason, for the log
    uint32_t type = 0;
    int32_t pid = 0;
    uint32_t sender_key = 0;
    uint32_t command = 0;           // command, or the reply's command word
    uint32_t cookie = 0;
    int comp = -1;
    bool is_reply = false;          // the reply word marks a reply
    uint32_t seq = 0;
    int32_t cfg_id = 0;
    int32_t status = 0;
    std::string text;
    size_t payload_len = 0;         // payload bytes that arrived
};
hd_rx hd_check_msg(const unsigned char *msg, size_t len);

// Accept a component's reply or report that passed the receive checks (rx; msg from the
// priority word on); a message of another component is left alone.
void hd_proc_cd_resp(hd_daemon &d, const hd_rx &rx, const unsigned char *msg);
void hd_proc_ne_resp(hd_daemon &d, const hd_rx &rx, const unsigned char *msg);
void hd_proc_skm_resp(hd_daemon &d, const hd_rx &rx, const unsigned char *msg);

// Handles one received message (len bytes from the priority word on); sends what it must.
void hd_dispatch_msg(hd_daemon &d, const unsigned char *msg, size_t len);
// Sends what a locked step collected (no lock held). Counts and logs failures.
void hd_flush(hd_daemon &d, hd_outbox &out);

// ---- states and registry (hd_state.cpp) ----
uint32_t hd_next_state(const hd_poll_rec &r, bool good, bool warn_expired);
// Applies one result to comp (its component lock held by the caller, the record lock taken).
void hd_update_state(hd_daemon &d, int comp, bool good, hd_outbox &out);
// Puts an alert to skmd in the outbox: alert status (good or failed), the component's own result
// code and text.
void hd_send_alert(hd_daemon &d, int comp, int32_t status, int32_t code, const std::string &text,
                   hd_outbox &out);
// A component's alert (its component lock held) from its last accepted reply; ok: the all-clear.
void hd_alert_cd(hd_daemon &d, bool ok, hd_outbox &out);
void hd_alert_ne(hd_daemon &d, bool ok, hd_outbox &out);
void hd_alert_skm(hd_daemon &d, bool ok, hd_outbox &out);
void hd_update_registry(int comp, uint32_t old_state, uint32_t new_state, uint32_t wall);
void hd_set_failure_reason(int comp, const char *text);
const char *hd_busy_reason(int comp);
// The component's own result code that stands for a time-out in its alerts.
int32_t hd_busy_code(int comp);
int hd_save_state(hd_daemon &d);
int hd_load_state(hd_daemon &d);

// ---- command queue ----
int hd_queue_cmd(hd_daemon &d, const hd_cmd_reply &reply, uint32_t limit, int comp, int key);
void hd_queue_complete(hd_daemon &d, int comp, int32_t status, const std::string &text,
                       hd_outbox &out);
void hd_queue_timeouts(hd_daemon &d, hd_outbox &out);

// ---- the poll thread ----
// Send a component's request unless one is out (its component lock held): mark it busy and put
// the request in the outbox. 0.
int hd_poll_cd(hd_daemon &d, hd_outbox &out);
int hd_poll_ne(hd_daemon &d, hd_outbox &out);
int hd_poll_skm(hd_daemon &d, hd_outbox &out);
// The one of the three for comp.
int hd_poll_comp(hd_daemon &d, int comp, hd_outbox &out);
// Examines one component (its component lock held) and polls it when due.
void hd_poll(hd_daemon &d, int comp, hd_outbox &out);
// The checks of one pass: queued commands' limits, configuration, request timers, polls.
void hd_pass_checks(hd_daemon &d);
// One whole pass: the checks, ten seconds of ticks, the state file.
void hd_poll_pass(hd_daemon &d);
// The receive loop's one step: blocks on key 28, then dispatches whatever came, judged by the
// bytes received (a short or foreign message is dropped and counted). 0, or -1 when the receive
// itself failed.
int hd_receive_one(hd_daemon &d, void *rcv_msg);

// Board paths.
inline constexpr const char *HD_CONFIG_FILE = "/mnt/logs/etc/skm_conf";
inline constexpr const char *HD_REGISTRY_FILE = "/tmp/vitald_registry";
inline constexpr const char *HD_STATE_FILE = "/tmp/vitald_state_file";
inline constexpr const char *HD_STATS_FILE = "/proc/kvx/rs_vitald";
inline constexpr const char *HD_PID_FILE = "/var/run/vitald.pid";
