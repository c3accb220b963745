// skmd_ae: the glue between skmd and the DRM engine: configuring it, the main loop, posting data
// items, alarms, events and command statuses, and the bookkeeping at the start and end of jobs.
#pragma once

#include <cstdint>
#include <ctime>

#include "skmd/drm/ae_drm.h"
#include "skmd/skmd_main.h"

inline constexpr const char *SKMD_CA_FILE = "/etc/skm_cert.txt";

// Job outcomes.
inline constexpr int SKMD_JOB_SUCCESS = 9;
inline constexpr int SKMD_JOB_FAILED = 7;

// Kinds of skmd_post_SOAP_status.
enum : int {
    SKMD_SOAP_OK = 0,
    SKMD_SOAP_FAILED = 1,
    SKMD_SOAP_INVALID = 2,
    SKMD_SOAP_NOT_IMPLEMENTED = 3,
    SKMD_SOAP_PENDING = 4,
};

int skmd_apply_config();
void skmd_reg_callback();
int skmd_reconfigure();
void skmd_ae_shutdown();
[[noreturn]] void skmd_process_loop();
int skmd_ae_health_check();

int skmd_level_to_ae(int level);
int skmd_ae_level_to_prio(int level);
void skmd_ae_log_cb(int32_t level, uint32_t mask, const char *format, va_list args);

int skmd_post_all_data_items();
int skmd_post_config_items();
int skmd_post_tarmo_items();
int skmd_post_tarmo_status();
int skmd_post_module_items();
int skmd_post_digital_item(const char *name, int32_t value, int32_t quality);
int skmd_post_string_item(const char *name, const char *value, int32_t quality);
int skmd_post_data_item(ae_drm_data_item *item);
int skmd_fill_error_item(ae_drm_data_item *item, char *buffer, const char *text);
int skmd_post_alarm(const char *name, int32_t acknowledged, int32_t severity, const char *type,
                    const ae_drm_data_item *item, const char *description);
int skmd_post_event(const char *name, int32_t severity, const char *format, ...) __attribute__((format(printf, 3, 4)));
// 0; SKMD_POST_REFUSED when the engine's queue did not take the status (full); -1 otherwise.
int skmd_post_SOAP_status(const char *cmd_id, const char *user_id, int kind, const char *reason);
inline constexpr int SKMD_POST_REFUSED = -2;
// The reason of a job that succeeded but whose command status the engine's queue did not take.
inline constexpr const char *SKMD_TEXT_STATUS_NOT_QUEUED =
    "Could not post the command status: the outbound queue did not take it";
int skmd_post_file_up_req(skmd_task *task);

// A job that a stopped skmd left "In-progress" in the job statistics can never end (its
// upload and tasks went with the process): marked failed with its completion time, at start.
void skmd_fail_unfinished_jobs();
void skmd_telo_start();
void skmd_dirlist_start();
void skmd_core_start(const char *name);
void skmd_logfile_start(const char *name);
int skmd_telo_end(int outcome, const char *cmd_id, const char *user_id, const char *reason, const char *extra);
int skmd_dirlist_end(int outcome, const char *cmd_id, const char *user_id, const char *reason);
int skmd_core_end(int outcome, const char *name, const char *reason);
int skmd_logfile_end(int outcome, const char *name, const char *reason);

// ---------------------------------------------------------------- the main loop

// What the loop calls besides itself: the message pass, which the message exchange provides, and
// the engine's execute call (AeDRMExecute unless a test puts another in its place).
struct skmd_loop_hooks {
    int (*chk_msg)();
    int32_t (*execute)(const ae_time_value *limit);
};
void skmd_set_loop_hooks(const skmd_loop_hooks &hooks);
// Runs the engine through the loop's execute call; the job statistics its callbacks set are
// written once when it returns (skmd_job_stats_hold).
int32_t skmd_ae_execute(const ae_time_value *limit);

// The loop's state between passes.
struct skmd_loop_state {
    unsigned passes = 0;             // counter of the statistics writes
    long long start = 0;             // monotonic seconds when the loop began
    bool refresh_set = false;
    long long last_refresh = 0;      // monotonic seconds of the last 24-hour refresh
    int last_period = 0;             // seconds, of the last pass (tests)
    struct timespec last_sleep = {}; // slept on the last pass (tests)
};
void skmd_loop_begin(skmd_loop_state &state);
// One pass of the main loop.
void skmd_process_pass(skmd_loop_state &state);
void skmd_refresh_data_items(skmd_loop_state &state, long long now);

// The engine identity of the last successful configuration.
int32_t skmd_device_id();
int32_t skmd_server_id();
