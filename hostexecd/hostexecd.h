// hostexecd: serves node-exec requests on queue key 25, one at a time. Each node command logs in
// to the appliance over telnet, checks the appliance's identity, types one command and judges
// its output; failed commands are retried, and the first failure of a run is reported to vitald
// unasked.
#pragma once

#include <csignal>

#include "common/kvx_reply_keep.h"
#include "hostexecd/ne_msg.h"
#include "hostexecd/netl.h"

inline constexpr const char *NE_SKM_CONF = "/mnt/logs/etc/skm_conf";
inline constexpr const char *NE_TARMO_CONF = "/mnt/logs/etc/kvx_config_from_tarmo";
inline constexpr const char *NE_PID_FILE = "/var/run/hostexecd.pid";

// The run of failed requests: its first failure is reported to vitald unasked, once.
struct ne_reply_streak {
    int first_status = 0;    // the first failure of the current run, 0 after a success
    bool report_due = false; // an unsolicited report to vitald is due
};

// The daemon's state between requests.
struct ne_state {
    ne_config config{};          // the block loaded last
    int qid = -1;                // key 25
    ne_stats stats{};
    int stats_fd = -1;
    ne_reply_streak streak;
    netl_session session;
    long read_wait_ms = 10;      // each empty read of the telnet layer waits this long
    // Replies to skmd's or vitald's key that found no room within the reply wait: tried again on
    // each later pass of the loop for up to a minute, a pass at least every KVX_KEPT_RETRY_MS.
    kvx_reply_keeper replies;
};

// Set by the SIGTERM handler (the signal's number).
extern volatile sig_atomic_t ne_term_signal;
void ne_install_signals();

// Configuration.
int ne_get_config(ne_config &c);
int ne_update_prompt(ne_config &c);
// The configuration id as stored (0 when missing or out of range); logs only unless quiet.
int qv_get_cfg_id(bool quiet);

// Statistics record: opened and counted at start, rewritten before every receive.
void ne_stats_open(ne_state &s);
void ne_stats_write(ne_state &s);

// Gets and drains key 25: 0, -2 (no queue), -3 (cannot drain).
int necl_init(ne_state &s);
// Sends a reply (172 + data length bytes after the priority word) to its sender key, waiting a
// while for room on skmd's and vitald's keys and keeping it for later tries when none came:
// 0 (sent or kept), -2 (no queue), -4.
int necl_put_response(ne_state &s, ne_msg_buf &reply);

bool is_node_cmd(int command, int *status);
int ne_retry_count(int command);
long ne_retry_delay(int status);
// Runs one attempt of a request on a copy of the configuration; the reply's data may be filled.
int ne_do_command(ne_state &s, const ne_config &cfg, const ne_msg &req, ne_msg &reply);
// The unsolicited failure report to vitald (key 28).
int ne_async_vitald(ne_state &s, int status);

// Start-up after the detach: statistics, verbose level 1, the queue, the configuration. 0, or
// the exit status when the queue cannot be set up.
int ne_start(ne_state &s);
// One pass of the loop: receive one request (blocking) and answer it. false when the daemon
// ends, with its exit status in *exit_code.
bool ne_serve_one(ne_state &s, int *exit_code);
