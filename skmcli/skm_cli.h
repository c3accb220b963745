// The skm command family (program skmcli): one command per run, chosen by the first argument.
// The setup commands own the remote support configuration /mnt/logs/etc/skm_conf (a tuple file):
// they write a new copy, have the configuration daemon put it in place and tell diagfetchd, skmd
// and vitald to reload. The show, status and test commands read the configuration, vitald's
// registry, skmd's job statistics and the appliance facts, and ask vitald for checks.
//
// Single-threaded: the commit and the password reader change process-wide signal actions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/kvx_be.h"
#include "vitald/hd_records.h"

// ---- board files ----
inline constexpr const char *SKM_CONF_FILE = "/mnt/logs/etc/skm_conf";
inline constexpr const char *SKM_TARMO_FILE = "/mnt/logs/etc/kvx_config_from_tarmo";
inline constexpr const char *SKM_REGISTRY_FILE = "/tmp/vitald_registry";
inline constexpr const char *SKM_JOB_STATS_FILE = "/tmp/skmd/skmd_job_stats";
inline constexpr const char *SKM_TEMP_TEMPLATE = "/orvane/skm_configXXXXXX";
inline constexpr const char *SKM_PHYQUERY = "/usr/local/bin/phyquery";
// The remote support server every board reaches unless told otherwise.
inline constexpr const char *SKM_DEFAULT_BRC_URL = "https://support.bralco.net/eMessage";

// ---- the configuration schema ----
enum skm_item_type : uint32_t {
    SKM_TYPE_NONE = 0,
    SKM_TYPE_YESNO = 1,
    SKM_TYPE_URL = 2,
    SKM_TYPE_HOST = 3,
    SKM_TYPE_PORT = 4,
    SKM_TYPE_USER = 5,
    SKM_TYPE_PASSWORD = 6,
    SKM_TYPE_MINUTES = 7,
    SKM_TYPE_PROTOCOL = 8,
    SKM_TYPE_PROXY_USER = 9,
};

enum skm_item_state : uint32_t {
    SKM_STATE_UNKNOWN = 0,   // not known or invalid
    SKM_STATE_LOADED = 1,    // read from the file, unchanged
    SKM_STATE_CHANGED = 2,   // to be written at the next commit
};

enum skm_item_id : uint32_t {
    SKM_ITEM_CFG_ID = 0,
    SKM_ITEM_POLICY = 1,
    SKM_ITEM_BRC_URL = 2,
    SKM_ITEM_PROXY_ENABLE = 3,
    SKM_ITEM_PROXY_PROTOCOL = 4,
    SKM_ITEM_PROXY_HOST = 5,
    SKM_ITEM_PROXY_PORT = 6,
    SKM_ITEM_PROXY_USE_CRED = 7,
    SKM_ITEM_PROXY_USER = 8,
    SKM_ITEM_PROXY_PASSWORD = 9,
    SKM_ITEM_HTTP_HOST = 10,
    SKM_ITEM_HTTP_HOST_CLUSTER = 11,
    SKM_ITEM_HTTP_SSL = 12,
    SKM_ITEM_HTTP_PORT = 13,
    SKM_ITEM_HTTP_USER = 14,
    SKM_ITEM_HTTP_PASSWORD = 15,
    SKM_ITEM_POLL_PERIOD = 16,
    SKM_ITEM_POLL_PERIOD_FAIL = 17,
    SKM_ITEM_POLL_WARN_TIME = 18,
    SKM_ITEM_COUNT = 19,
};

// Room of an item's value, its NUL included (an option argument longer than that is refused).
inline constexpr size_t SKM_VALUE_SIZE = 259;
// Names, hosts, URLs and passwords hold at most this many characters: their readers keep them
// in 128-byte buffers. Input lines are limited the same way.
inline constexpr size_t SKM_TEXT_MAX = 127;

struct cfg_item {
    uint32_t id;
    const char *key;
    char value[SKM_VALUE_SIZE];
    uint32_t state;
    uint32_t type;
    const char *question;
    const char *label;
    const char *defval;
    bool reset;
};

// The schema in memory (fresh for each run).
extern cfg_item ConfigItems[SKM_ITEM_COUNT];
cfg_item *find_cfg_item(uint32_t id);
// Puts every item back to its initial state (tests run several commands in one process).
void skm_reset_items();

// 1 when the value passes its type's check (a protocol value is rewritten to "HTTP"/"SOCKS" and a
// yes/no value to lower case); else 0 and the item's state becomes 0.
int check_item(cfg_item *item);
// Loads the item from the configuration file: 1 found (state 1; a password's value is not
// kept), 0 not found.
int skm_load_item(cfg_item *item);

// ---- input ----
enum class skm_read { line, end, too_long, refused };
// One line from descriptor 0 without its newline (stdout is flushed first). A line longer than
// SKM_TEXT_MAX is read whole and reported as too_long; one holding a NUL byte is read whole and
// refused (never cut at the NUL).
skm_read skm_read_line(std::string &out);
// The same with echo off while descriptor 0 is a terminal (restored afterwards, also when
// SIGINT, SIGQUIT, SIGTERM or SIGHUP ends the tool meanwhile; Ctrl-Z gives the terminal back
// echoing and the question resumes without echo when continued).
skm_read skm_read_password(std::string &out);
// "question [yes|no]: " until yes or no; end of input gives the default. 1 yes, 0 no.
int ask_yes_no(const char *question, int default_yes);
// A confirmation before a change ("question [yes]: "): an empty line confirms, the end of input
// cancels. 1 yes, 0 no.
int ask_confirm(const char *question);

// ---- setup and commit ----
int skm_ask_item(cfg_item *item);      // 0 answered, 1 end of input, 2 answer refused
int skm_prompt_item(cfg_item *item);   // 0 valid answer, -1 aborted
int skm_bump_cfg_id();                 // the id the next commit writes
int commit_config(int interactive);
int skm_clear_config();
void skm_send_update_config();
// 1 when the appliance information file says IS_CLUSTERED_PELOX is TRUE.
int skm_is_clustered();

// ---- show, status, test ----
// Commands and replies on vitald's key (hd_cmd_msg, hd_cmd_reply, HD_CMD_*).
inline constexpr uint32_t SKM_TEST_COOKIE = 0xAAAA;
inline constexpr int SKM_TEST_WAIT = 80;       // seconds
inline constexpr int HD_REPLY_PAYLOAD = sizeof(hd_cmd_reply) - sizeof(kvx_hdr);
static_assert(HD_REPLY_PAYLOAD == 268);

// Ethernet state as phyquery prints it (board byte order).
struct skm_eth_state {
    be32 link;
    be32 autoneg;
    be32 duplex;
    be32 speed;
};
static_assert(sizeof(skm_eth_state) == 16);

int skm_eth_info(const char *interface, skm_eth_state *state);
int skm_run_test(uint32_t command);
// "The Skelmar has not been enabled..." text.
void skm_print_not_enabled();
void skm_print_policy_line();
// Size text of a byte count ("512.00 MB", "17 bytes").
std::string skm_size_text(long long bytes);
// Local time text of decimal epoch seconds, or "not available".
std::string skm_time_text(const char *seconds);

// ---- commands (argc/argv start at the command name) ----
int skm_cmd_setup(int argc, char **argv);
int skm_cmd_setup_proxy(int argc, char **argv);
int skm_cmd_setup_http(int argc, char **argv);
int skm_cmd_setup_brc(int argc, char **argv);
int skm_cmd_setup_policy(int argc, char **argv);
int skm_cmd_setup_poll(int argc, char **argv);
int skm_cmd_setup_clear(int argc, char **argv);
int skm_cmd_show(int argc, char **argv);
int skm_cmd_show_policy(int argc, char **argv);
int skm_cmd_show_brc(int argc, char **argv);
int skm_cmd_show_proxy(int argc, char **argv);
int skm_cmd_show_http(int argc, char **argv);
int skm_cmd_show_poll(int argc, char **argv);
int skm_cmd_status(int argc, char **argv);
int skm_cmd_test(int argc, char **argv);
int skm_cmd_test_http(int argc, char **argv);
int skm_cmd_test_brc(int argc, char **argv);

// Runs the command named argv[1] (argv[0] is the program): its result, -1 without a command,
// -2 for an unknown one. The session lock is the caller's.
int skm_dispatch(int argc, char **argv);
