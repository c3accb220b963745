// skmd_init: start-up, the remote support configuration, the appliance and module facts, the
// clock check, skmd's status (good or bad) and the pro-active alerts to vitald; with the command
// runner and the regular-expression extractor the other modules use.
#pragma once

#include <cstdint>
#include <cstdio>
#include <regex.h>
#include <string>

inline constexpr int SKMD_TEXT_128 = 128;

// Built-in texts of the build.
inline constexpr const char *SKMD_DEFAULT_URL = "https://remote-support.example.net/eMessage";
inline constexpr const char *SKMD_DEFAULT_OWNER = "kvx.remote.support";
inline constexpr const char *SKMD_TELO_SUBJECT = "Skelmar triggered TELO";
inline constexpr const char *SKMD_DEVICE_MODEL = "SKM_MODEL_KVX_V1";
inline constexpr const char *SKMD_AGENT_VERSION = "1.2-109";

inline constexpr const char *SKMD_CONF_FILE = "/mnt/logs/etc/skm_conf";
inline constexpr const char *SKMD_TARMO_FILE = "/mnt/logs/etc/kvx_config_from_tarmo";
inline constexpr const char *SKMD_REGISTRY_FILE = "/tmp/kvx_runtime_registry";
inline constexpr const char *SKMD_TEMP_DIR = "/tmp/skmd";
// The chunk buffers diagfetchd fills are made from this template (its X's become six letters or
// digits), so nobody else can name them.
inline constexpr const char *SKMD_BUF_TEMPLATE = "/tmp/skmd/skmd_buf.XXXXXX";
inline constexpr const char *SKMD_PID_FILE = "/var/run/skmd.pid";
inline constexpr const char *SKMD_STATS_FILE = "/proc/kvx/skmd";
inline constexpr const char *SKMD_VERSION_CMD = "/usr/local/bin/version.sh";
inline constexpr const char *SKMD_FW_PRINTENV = "/usr/local/bin/fw_printenv";

// Status flags.
enum : uint32_t {
    SKMD_FLAG_TARMO_OK = 1,
    SKMD_FLAG_TARMO_BAD = 2,
    SKMD_FLAG_CONFIG_OK = 4,
    SKMD_FLAG_CONFIG_BAD = 8,
    SKMD_FLAG_ENGINE_OK = 16,
    SKMD_FLAG_ENGINE_BAD = 32,
};

// Time states (results of skmd_chk_time).
inline constexpr int SKMD_TIME_GOOD = 3;
inline constexpr int SKMD_TIME_WAIT = 2;

// Statuses.
inline constexpr int SKMD_STATUS_GOOD = 1;
inline constexpr int SKMD_STATUS_BAD = 2;

// Proxy protocols and credential use.
inline constexpr uint32_t SKMD_PROXY_NONE = 4;
inline constexpr uint32_t SKMD_PROXY_HTTP = 5;
inline constexpr uint32_t SKMD_PROXY_SOCKS = 6;
inline constexpr uint32_t SKMD_CRED_YES = 3;
inline constexpr uint32_t SKMD_CRED_NO = 2;

// Entitlement values.
inline constexpr uint32_t SKMD_ENT_UNINITIALIZED = 1;
inline constexpr uint32_t SKMD_ENT_UNKNOWN = 2;
inline constexpr uint32_t SKMD_ENT_ENTITLED = 3;
inline constexpr uint32_t SKMD_ENT_NOT_ENTITLED = 4;

struct skmd_config {
    uint32_t config_id;
    uint32_t policy_enabled;
    uint32_t flags;
    int32_t time_state;  // 0 before the first check, 2 waiting, 3 good, -1 error
    char url[128];
    uint32_t proxy_enabled;
    uint32_t proxy_protocol;
    char proxy_host[128];
    uint32_t proxy_port;
    uint32_t proxy_use_credentials;
    char proxy_user[128];
    char proxy_password[128];
    char owner[100];
    char telo_subject[200];
};

struct skmd_tarmo_info {
    char hostname[128];
    char model[128];
    char system_id[128];
    char spare[128];
    char serial[128];
    uint32_t status;  // 1 up, 2 down
    char fw_version[128];
    char hw_revision[128];
    char kvx_serial[128];
    char part_number[128];
    char device_model[128];
    uint32_t telo_enabled;         // 1 on, 2 off
    uint32_t telo_orvane_enabled;  // 1 on, 2 off
    uint32_t ping_rate;            // seconds
    uint32_t entitlement;
};

skmd_config *skmd_get_config();
skmd_tarmo_info *skmd_get_tarmo_info();

int skmd_init_start(int level);
// The steps of the start-up after the detach: queue, statistics, configuration, facts.
int skmd_init_detached();
// /tmp/skmd made, or taken when it is a directory of skmd's own user (then closed to everyone
// else, 0700); a directory of another user, or one that others may write, ends the start.
void skmd_make_tempdir();
// Removes the chunk buffers an earlier skmd left in /tmp/skmd (called once the pid file is held).
void skmd_remove_stale_buffers();
int skmd_read_config();
int skmd_read_tarmo_info();
int skmd_read_runtime_registry();
int skmd_init_tarmo_info();
int skmd_read_kvx_info();
int skmd_chk_time(long long start);
int skmd_get_status();
void skmd_status_text(char *buffer);
void skmd_send_pro_alert(int new_status, int old_status);

// Runs cmd (an absolute path) with the blank-separated arguments (or none) by fork and exec; mode
// "r" gives a stream of its standard output. Close it with skmd_close_cmd.
FILE *skmd_run_cmd(const char *cmd, const char *args, const char *mode);
int skmd_close_cmd(FILE *stream);

// Copies sub-expression sub (at most 10) of the first match of the POSIX basic expression pattern
// in text into dest: 0, or non-zero when nothing was copied.
int skmd_regex_extract(const char *pattern, const char *text, char *dest, int dest_size, int cflags, int sub);
// Copies the part of text that match covers into dest, terminated: 0, or -1 when the part is empty
// or does not fit dest_size with its NUL (nothing is cut).
int skmd_regex_copy_match(const char *text, const regmatch_t &match, char *dest, int dest_size);
int skmd_str_is_set(const char *text);

// url without its user-info part, for log lines.
std::string skmd_url_for_log(const char *url);

// Test access: forgets the remembered status and alert state, as at start.
void skmd_init_reset_memory();
