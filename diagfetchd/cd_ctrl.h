// diagfetchd's control block and the routines every part of the daemon shares: receiving and
// replying, the statistics record, temp names, the configuration and the transfer handle.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <curl/curl.h>
#include <vector>

#include "common/kvx_log.h"
#include "common/kvx_reply_keep.h"
#include "diagfetchd/cd_msg.h"

// Fixed board paths.
inline constexpr const char *CD_SKM_CONF = "/mnt/logs/etc/skm_conf";
inline constexpr const char *CD_TARMO_CONF = "/mnt/logs/etc/kvx_config_from_tarmo";
inline constexpr const char *CD_PID_FILE = "/var/run/diagfetchd.pid";
inline constexpr const char *CD_TMP_DIR = "/tmp/diagfetchd";
// The certificate authorities the appliance's web server certificate is checked against.
inline constexpr const char *CD_CA_FILE = "/etc/kvx/appliance_ca.pem";
// The management API's servlet on the appliance's web server.
inline constexpr const char *CD_DORQ_SERVLET = "/servlets/orvane.servlets.admin.XMLrequest_tarmo";

inline constexpr int CD_URL_MAX = 544;
inline constexpr int CD_USERPWD_MAX = 257;
// A node-management address with its NUL (an IPv6 address in text fits).
inline constexpr int CD_NODE_IP_MAX = 46;
// Transfer attempts and the pause between them.
inline constexpr int CD_MAX_ATTEMPTS = 30;
inline constexpr long CD_RETRY_DELAY = 60;
inline constexpr long CD_TRANSFER_TIMEOUT = 60;
inline constexpr long CD_HEALTH_TIMEOUT = 10;
// Answers of one transfer whose body ended before its stated length: the first is asked again
// after the pause, the second ends the transfer.
inline constexpr int CD_CUT_SHORT_MAX = 2;
// One search for a working address (every probe of one request) ends within this many seconds.
inline constexpr long CD_PROBE_DEADLINE = 15;
// A probe in a search gets an equal share of the time left among the addresses still to probe,
// but never less than this (or what is left, when less): an address that answers slowly is still
// heard. Milliseconds.
inline constexpr long CD_PROBE_SHARE_MIN_MS = 2000;
// An address (node or cluster host) whose probe got no answer is skipped by the searches and
// switches of this many seconds after: they answer at once instead of waiting on it again, while
// the other addresses are still probed.
inline constexpr long CD_SILENT_HOLD = 30;
// Redirects one transfer follows.
inline constexpr long CD_MAX_REDIRECTS = 5;

// A line that a peer's requests or answers can cause over and over: limited at this place as
// kvx_log_limited says (a few lines a minute as they stand, then the count left out).
// with_errno as kvx_vlog.
#define CD_LOG_LIMITED(with_errno, priority, ...)                        \
    do {                                                                 \
        static kvx_log_limit cd_limit_;                                  \
        kvx_log_limited(cd_limit_, with_errno, priority, __VA_ARGS__);   \
    } while (0)

struct cd_node_ip {
    char addr[CD_NODE_IP_MAX];
};

// An address whose probe got no answer, and the monotonic milliseconds until which it is skipped.
struct cd_silent_addr {
    std::string addr;
    long long until_ms = 0;
};

struct cd_ctrl_blk {
    CURL *curl = nullptr;                  // the shared transfer handle
    unsigned char *rcv_buf = nullptr;      // CD_MSG_MAX bytes (plus one to see oversized ones)
    // Core validation (its steps join with the file requests).
    char validation_path[384] = {};
    int64_t core_size = 0;
    int64_t validation_offset = 0;
    uint32_t validation_task_id = 0;
    uint32_t validation_running = 0;
    uint32_t range_rqst_count = 0;
    uint32_t validation_reply_key = 0;
    uint32_t rcv_flags = 0;
    int32_t validation_pid = 0;
    cd_config_params *config = nullptr;
    char system_id[32] = {};
    uint32_t autoindex_enabled = 0;
    uint32_t qvi_in_use = 0;
    uint32_t clustered = 0;
    char node_name[128] = {};
    uint32_t telo_accepted = 0;
    uint32_t config_error = 0;
    uint32_t transfer_error = 0;
    uint32_t verification_due = 0;
    uint32_t health_chk_running = 0;
    // Monotonic milliseconds by which a running health check must have answered.
    long long health_deadline_ms = 0;
    char scheme[12] = {};
    char url[CD_URL_MAX] = {};
    char dorq_body[864] = {};
    char peloxi_error[128] = {};
    char effective_url[CD_URL_MAX] = {};
    char rqst_path[384] = {};
    // Node-management addresses in answer order, and the index of the one in use (-1 none).
    std::vector<cd_node_ip> node_ips;
    int current_node = -1;
    // Monotonic milliseconds by which the address probes of the running search must end (0: no
    // search runs), and the list entry the next search starts at (after one that ran out of time).
    long long probe_deadline_ms = 0;
    int probe_from = 0;
    // Addresses found silent lately (listed node addresses and the cluster host only).
    std::vector<cd_silent_addr> silent_addrs;
    std::string logged_node_ip;  // the working node address last logged (logged when it changes)
    // Replies to skmd's or vitald's key that found no room within the reply wait: tried again on
    // each later pass of the request loop for up to a minute.
    kvx_reply_keeper replies;
};

// ---- messages and statistics ----

// The statistics record and its descriptor (-1: writes are skipped).
extern cd_stats g_cd_stats;
extern int g_cd_stats_fd;

void cd_stats_open();
void cd_stats_write(int fd, const void *record, size_t len);
// Counts an event (saturating) and, for a timed counter, stamps the time.
void cd_count(stat_counter &c);
void cd_count(cd_timed_counter &c, bool with_time = true);

// Receives one message from key into buf (CD_MSG_MAX + 1 bytes). The byte count, or -1 no queue,
// -2 receive failed (errno kept), -3 not a collect-diagnostics message or too long (counted
// invalid, dropped).
int cd_rcv_msg(unsigned char *buf, int key, int flags);
// Fills and sends a reply of reply_len bytes (buf holds CD_REPLY_MAX and may carry the payload
// already at 164 and on); the bytes between are cleared by the caller (cd_reply_buffer).
void cd_snd_msg(cd_ctrl_blk *cb, unsigned char *buf, size_t reply_len, uint32_t task_id,
                uint32_t rqst_type, int code, int reply_key, int32_t pid);
// Tries the kept replies again (cd_snd_msg keeps those that found their queue full); a dropped
// one is logged within the limit.
void cd_retry_replies(cd_ctrl_blk *cb);
// The unsolicited error report to vitald, for the codes that concern it.
void snd_async_msg_to_hlthd(cd_ctrl_blk *cb, int code);
// Transfer result and HTTP status to a result code; counts the statuses that have slots.
int map_curl_error(int curl_code, long http_status);
// A new empty file "/tmp/diagfetchd/XXXXXX" (mkstemp, closed at once); its path in name. 1 or 0.
int cd_make_temp_file(std::string &name);
long long get_local_file_size(const char *path);
void ignore_signal(int sig);

// ---- configuration and transfer handle ----

void cd_read_config(cd_ctrl_blk *cb);
void init_curl(cd_ctrl_blk *cb);
void set_curl_timeout(cd_ctrl_blk *cb, long seconds);
// "user:password" into out (CD_USERPWD_MAX bytes): true when it fits.
bool cd_compose_userpwd(const cd_ctrl_blk *cb, char *out);
// The settings every handle of the daemon shares: protocols, TLS 1.2 or later with the
// appliance CA file, certificate and host verification, redirects only within the scheme,
// credentials, at most CD_MAX_REDIRECTS redirects. The OR of the option results.
int cd_set_common_options(const cd_ctrl_blk *cb, CURL *h, const char *userpwd);

// ---- request loop ----

int cd_init(cd_ctrl_blk *cb);
void reset_core_validation(cd_ctrl_blk *cb);
int cd_check_ready(cd_ctrl_blk *cb);
// One pass of the request loop: one receive and what it leads to.
void cd_serve_one(cd_ctrl_blk *cb);
[[noreturn]] void cd_main_loop(cd_ctrl_blk *cb);
// The temp directory made safe and emptied; 0, or -1 (logged).
int cd_prepare_tmp_dir();
