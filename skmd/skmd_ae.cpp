// skmd_ae: engine configuration, the main loop, posts to the server and job bookkeeping.
#include "skmd/skmd_ae.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <syslog.h>

#include "common/kvx_clock.h"
#include "common/kvx_log.h"
#include "common/kvx_path.h"
#include "common/tupleslib.h"
#include "skmd/skmd_ae_cb.h"
#include "skmd/skmd_init.h"
#include "skmd/skmd_log.h"
#include "skmd/skmd_msg.h"

namespace {

constexpr const char *kModule = "skmd_ae";

// Both ids are filled in by skmd_apply_config. The posts below address the device and the server
// by them, so they need a configuration that succeeded.
int32_t g_device_id = 0;
int32_t g_server_id = 0;
// A null chk_msg makes a pass skip the message check. execute is not null at any time: it starts
// as the engine's own function and skmd_set_loop_hooks puts that back when given null.
skmd_loop_hooks g_hooks{nullptr, AeDRMExecute};

// Nanoseconds are cut, not rounded, to microseconds: 999999999 gives 999999, so the value cannot
// reach a full second.
ae_time_value now_value() {
    const struct timespec ts = kvx_wall_now();
    return {static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec / 1000)};
}

// The results go into %s in log lines, where a null pointer would be undefined behaviour.
const char *result_text(int32_t rc) {
    const char *text = ae_get_error_string(rc);
    return text != nullptr ? text : "Unknown error";
}

const char *or_empty(const char *text) { return text != nullptr ? text : ""; }

bool has_text(const char *text) { return text != nullptr && text[0] != '\0'; }

// For measuring spans of time: setting the wall clock does not move this value.
long long mono_seconds() { return static_cast<long long>(kvx_mono_now().tv_sec); }

}  // namespace

int32_t skmd_device_id() { return g_device_id; }
int32_t skmd_server_id() { return g_server_id; }

void skmd_set_loop_hooks(const skmd_loop_hooks &hooks) {
    g_hooks = hooks;
    if (g_hooks.execute == nullptr) g_hooks.execute = AeDRMExecute;
}

int32_t skmd_ae_execute(const ae_time_value *limit) {
    // The job statistics the run's commands set are written once at its end.
    skmd_job_stats_hold();
    const int32_t rc = g_hooks.execute(limit);
    // Released whatever rc says, so a failed run does not leave the statistics held back.
    skmd_job_stats_release();
    return rc;
}

// ---------------------------------------------------------------- levels and the engine's log

int skmd_level_to_ae(int level) {
    switch (level) {
    // Level 5 is grouped with 0 to 2, so the engine is silent there although level 4 lets its
    // warnings through. A higher number does not always mean more engine output.
    case 0: case 1: case 2: case 5: return AE_LOG_NONE;
    case 3: return AE_LOG_ERROR;
    case 4: return AE_LOG_WARNING;
    case 6: return AE_LOG_INFO;
    case 7: return AE_LOG_DEBUG;
    default:
        skmd_log_msg(LOG_ERR, "Invalid log level passed (%d)", level);
        return AE_LOG_NONE;
    }
}

int skmd_ae_level_to_prio(int level) {
    // Not an exact inverse of skmd_level_to_ae: trace folds into debug, and -1 stands for no
    // priority, both for AE_LOG_NONE and for an unknown level.
    switch (level) {
    case AE_LOG_NONE: return -1;
    case AE_LOG_ERROR: return LOG_ERR;
    case AE_LOG_WARNING: return LOG_WARNING;
    case AE_LOG_INFO: return LOG_INFO;
    case AE_LOG_DEBUG: case AE_LOG_TRACE: return LOG_DEBUG;
    default:
        skmd_log_msg(LOG_ERR, "Invalid log level passed (%d)", level);
        return -1;
    }
}

void skmd_ae_log_cb(int32_t level, uint32_t mask, const char *format, va_list args) {
    // Static buffers keep 18 KB off the stack but make the callback non-reentrant: a second call
    // during the first would overwrite its text, so nothing called from here may make the engine
    // log.
    static char message[9216];
    static char line[9216];
    char categories[192];
    vsnprintf(message, sizeof message, format, args);
    ae_get_log_category_string(mask, categories, sizeof categories);
    skmd_snprintf(line, sizeof line, "(Ae-%s):%s", categories, message);
    // The finished line is passed as an argument, not as the format, because the engine's text can
    // hold percent signs that would be read as conversions.
    skmd_log_msg(skmd_ae_level_to_prio(level), "%s", line);
}

// ---------------------------------------------------------------- configuration

int skmd_apply_config() {
    // Takes the engine from its start to a known device and server. The first checked step that
    // fails is logged and ends the function with -1; the steps before it are not undone. The event
    // handlers are not set here but by skmd_reg_callback.
    skmd_log_msg(LOG_DEBUG, "Start of skmd_apply_config in %s", kModule);
    const skmd_config *c = skmd_get_config();
    const skmd_tarmo_info *t = skmd_get_tarmo_info();

    // An engine that did not start cannot take the settings below.
    const int32_t init = ae_initialize();
    if (init != AE_SUCCESS) {
        skmd_log_msg(LOG_ERR, "Failed to initialize DRM agent (%s)", result_text(init));
        return -1;
    }
    ae_drm_set_time_stamp_mode(1);

    int32_t rc = ae_web_set_ssl(AE_WEB_CRYPTO_MEDIUM, 1, kvx_board_path(SKMD_CA_FILE).c_str());
    if (rc != AE_SUCCESS) {
        skmd_log_msg(LOG_ERR, "Failed to set SSL parameters (%s)\n", result_text(rc));
        return -1;
    }

    if (c->proxy_enabled == 1) {
        int32_t type = 0;
        if (c->proxy_protocol == SKMD_PROXY_NONE) {
            skmd_log_msg(LOG_ERR, "Proxy protocol is NONE, though proxy is enabled");
            return -1;
        }
        if (c->proxy_protocol == SKMD_PROXY_HTTP) {
            type = AE_WEB_PROXY_HTTP;
            skmd_log_msg(LOG_DEBUG, "Setting proxy type to be HTTP1.1");
        } else if (c->proxy_protocol == SKMD_PROXY_SOCKS) {
            type = AE_WEB_PROXY_SOCKS;
            skmd_log_msg(LOG_DEBUG, "Setting proxy type to be SOCKS");
        }
        // Null means not supplied. Each of the two is passed on only when credentials are switched
        // on and the value itself is set, so a user name can go without a password. The log shows
        // the name but not the password.
        const char *user = nullptr;
        const char *password = nullptr;
        if (c->proxy_use_credentials == SKMD_CRED_YES) {
            if (skmd_str_is_set(c->proxy_user) != 0) {
                user = c->proxy_user;
                skmd_log_msg(LOG_DEBUG, "Setting Proxy username %s", user);
            }
            if (skmd_str_is_set(c->proxy_password) != 0) {
                password = c->proxy_password;
                skmd_log_msg(LOG_DEBUG, "Setting Proxy passwd");
            }
        }
        rc = ae_web_set_proxy(type, c->proxy_host, static_cast<uint16_t>(c->proxy_port), user, password);
        if (rc != AE_SUCCESS) {
            skmd_log_msg(LOG_ERR, "Failed to configure proxy (%s)\n", result_text(rc));
            return -1;
        }
    }

    ae_drm_set_log_level(skmd_level_to_ae(skmd_log_level()));

    rc = ae_drm_add_device(AE_DRM_DEVICE_MASTER, t->device_model, t->system_id, &g_device_id);
    if (rc != AE_SUCCESS) {
        skmd_log_msg(LOG_ERR, "Failed to add device (%s)", result_text(rc));
        return -1;
    }
    skmd_log_msg(LOG_DEBUG, "Configured master device model:%s, serial_no:%s", t->device_model, t->system_id);

    const ae_time_value rate = {static_cast<int64_t>(t->ping_rate), 0};
    // The log gets the URL as skmd_url_for_log gives it, while the engine gets it unchanged.
    skmd_log_msg(LOG_INFO, "Owner and URL are %s and %s", c->owner, skmd_url_for_log(c->url).c_str());
    rc = ae_drm_add_server(AE_DRM_SERVER_PRIMARY, c->url, c->owner, &rate, &g_server_id);
    if (rc != AE_SUCCESS) {
        skmd_log_msg(LOG_ERR, "Failed to add server (%s)", result_text(rc));
        return -1;
    }
    ae_drm_set_server_persistent(g_server_id, 1);
    ae_drm_set_yield_on_idle(1);
    // From here on the engine's messages go through skmd_ae_log_cb. A configuration that failed in
    // a step above does not reach this line.
    ae_set_log_ex_func(skmd_ae_log_cb);
    skmd_log_msg(LOG_DEBUG, "End of AeApplyConfig in %s", kModule);
    return 0;
}

// skmd_reconfigure calls this after each successful configuration, so the restarted engine has its
// handlers before it is run again.
void skmd_reg_callback() {
    skmd_log_msg(LOG_DEBUG, "Start of skmd_reg_callback in %s", kModule);
    ae_drm_set_on_ping_rate_update(skmd_on_ping_rate_update);
    ae_drm_set_on_command_set_tag(skmd_on_data_item_set);
    ae_drm_set_on_web_error(skmd_on_ae_error);
    ae_drm_set_on_queue_status(skmd_on_ae_success);
    ae_drm_set_on_soap_method_ex(skmd_on_SOAP_method);
    ae_drm_set_on_file_upload_begin_ex(skmd_on_file_upload_begin);
    ae_drm_set_on_file_upload_data(skmd_on_file_upload_data);
    ae_drm_set_on_file_upload_end(skmd_on_file_upload_end);
    ae_drm_set_on_file_transfer_event(skmd_on_file_trans_event);
    skmd_log_msg(LOG_DEBUG, "End of skmd_reg_callback in %s", kModule);
}

// The order matters: uploads are ended before the engine starts again, and handlers are set only
// once the configuration was accepted. After -1 the caller must not count on a working engine.
int skmd_reconfigure() {
    // The engine forgets its uploads when it restarts: every job skmd supplies ends as failed.
    skmd_end_all_uploads("Upload ended by a restart of the remote support configuration");
    if (skmd_apply_config() != 0) {
        skmd_log_msg(LOG_ERR, "Could not apply DRM Configuration after reconfigure");
        return -1;
    }
    skmd_reg_callback();
    return 0;
}

void skmd_ae_shutdown() {
    ae_shutdown();
    skmd_log_msg(LOG_DEBUG, "DRM agent shutdown");
}

// Queues one item and gives the engine up to 60 seconds to send it. The result is the engine's own
// code, not 0 or -1, and a failed post shows in the log but not in it.
int skmd_ae_health_check() {
    skmd_post_digital_item("HealthCheck", 1, AE_DRM_QUALITY_GOOD);
    const ae_time_value limit = {60, 0};
    return skmd_ae_execute(&limit);
}

// ---------------------------------------------------------------- the main loop

void skmd_loop_begin(skmd_loop_state &state) {
    skmd_log_msg(LOG_DEBUG, "Start of skmd_process_loop in %s at %d", kModule, __LINE__);
    state = skmd_loop_state{};
    // A monotonic second, which stays usable while the wall clock is still being set. Each pass
    // hands it to skmd_chk_time as long as the time is not good.
    state.start = mono_seconds();
}

// One round of the daemon: messages, tasks, a bounded engine run, the daily refresh, and a sleep
// for the rest of the period. Messages and tasks come before the engine, so what they queue can go
// out in the same round. An error in one step is logged and the round goes on.
void skmd_process_pass(skmd_loop_state &state) {
    skmd_snd_new_pass();
    skmd_config *c = skmd_get_config();
    if (c->time_state != SKMD_TIME_GOOD) c->time_state = skmd_chk_time(state.start);

    // Seconds, used both as the limit of the engine run and as the span the sleep fills up: 1
    // during an upload, 2 for an entitled unit, otherwise 5. The two shorter periods also need a
    // good status.
    int period = 5;
    if (skmd_current_upload() != nullptr && skmd_get_status() == SKMD_STATUS_GOOD) {
        period = 1;
    } else if (skmd_get_status() == SKMD_STATUS_GOOD && skmd_get_tarmo_info()->entitlement == SKMD_ENT_ENTITLED) {
        period = 2;
    }
    state.last_period = period;

    skmd_log_msg(LOG_INFO, "Checking for message");
    if (g_hooks.chk_msg != nullptr && g_hooks.chk_msg() < 0) skmd_log_msg(LOG_ERR, "Error executing skmd_chk_msg");
    skmd_log_msg(LOG_INFO, "Checking tasks");
    if (skmd_chk_task() < 0) skmd_log_msg(LOG_ERR, "Error executing skmd_chk_task");
    skmd_job_stats_retry();

    // The measurement starts after messages and tasks, so their time comes on top of the period;
    // what is taken off the sleep is the engine's run.
    const struct timespec t1 = kvx_mono_now();
    // Without a good status the engine is not run, but the pass still sleeps its 5 seconds, so the
    // loop does not spin.
    if (skmd_get_status() == SKMD_STATUS_GOOD) {
        const ae_time_value limit = {period, 0};
        const int32_t rc = skmd_ae_execute(&limit);
        if (rc != AE_SUCCESS) skmd_log_msg(LOG_ERR, "Error while executing AeDRMExecute (%s)", result_text(rc));
    }
    const struct timespec t2 = kvx_mono_now();
    skmd_refresh_data_items(state, static_cast<long long>(t2.tv_sec));

    // Sleep to the pass's next start exactly.
    long long elapsed_ns = (static_cast<long long>(t2.tv_sec) - t1.tv_sec) * 1000000000LL + (t2.tv_nsec - t1.tv_nsec);
    if (elapsed_ns < 0) elapsed_ns = 0;
    // The subtraction handles a nanosecond part that went down: from 10.9 s to 11.2 s it is
    // 1000000000 - 700000000 = 300000000. With a period of 1 second this leaves 700000000 to
    // sleep.
    const long long period_ns = static_cast<long long>(period) * 1000000000LL;
    // Stays zero when the engine used up the whole period; the next pass then follows at once.
    state.last_sleep = {};
    if (elapsed_ns < period_ns) {
        const long long rest = period_ns - elapsed_ns;
        struct timespec req = {static_cast<time_t>(rest / 1000000000LL), static_cast<long>(rest % 1000000000LL)};
        state.last_sleep = req;
        // A signal ends the sleep with EINTR and leaves the unslept part in rem, so the loop goes
        // on with that part and signals do not shorten the pass. Another error ends the waiting.
        struct timespec rem{};
        while (kvx_clock().sleep_for(&req, &rem) != 0 && errno == EINTR) req = rem;
    }

    // The pass that finds 11 writes the statistics and sets the counter to 1, not 0. The next
    // writes therefore come 11 passes apart.
    const unsigned before = state.passes;
    state.passes = before + 1;
    if (before >= 11) {
        state.passes = 1;
        skmd_stats_write(&skmd_get_stats(), sizeof(skmd_stats));
    }
}

void skmd_process_loop() {
    skmd_loop_state state;
    skmd_loop_begin(state);
    for (;;) skmd_process_pass(state);
}

// now is in monotonic seconds. With the last refresh at 1000, posting is due from 87400, one day
// later. If the status is not good then, last_refresh stays put and a later pass posts as soon as
// the status is good. From 346600, four days later, and on the first call, the count starts over
// without a post.
void skmd_refresh_data_items(skmd_loop_state &state, long long now) {
    if (!state.refresh_set || now - state.last_refresh >= 345600) {
        state.refresh_set = true;
        state.last_refresh = now;
        return;
    }
    if (now - state.last_refresh >= 86400 && skmd_get_status() == SKMD_STATUS_GOOD) {
        skmd_log_msg(LOG_ERR, "Posting all data items every 24 hrs");
        skmd_post_all_data_items();
        // Moved on even if single posts failed, so a failed item waits for the next day's round.
        state.last_refresh = now;
    }
}

// ---------------------------------------------------------------- data items

int skmd_post_data_item(ae_drm_data_item *item) {
    const int32_t rc = ae_drm_post_data_item(g_device_id, g_server_id, 1, item);
    if (rc != AE_SUCCESS) {
        skmd_log_msg(LOG_ERR, "Error posting data item %s in %s at %d", or_empty(item != nullptr ? item->name : nullptr),
                     kModule, __LINE__);
        return -1;
    }
    return 0;
}

int skmd_post_digital_item(const char *name, int32_t value, int32_t quality) {
    // Value-initialized, so the fields not set below are zero or null.
    ae_drm_data_item item{};
    item.name = name;
    item.value.type = AE_DRM_DATA_DIGITAL;
    item.value.quality = quality;
    item.value.time_stamp = now_value();
    item.value.data.digital = value;
    return skmd_post_data_item(&item);
}

int skmd_post_string_item(const char *name, const char *value, int32_t quality) {
    ae_drm_data_item item{};
    item.name = name;
    item.value.type = AE_DRM_DATA_STRING;
    item.value.quality = quality;
    item.value.time_stamp = now_value();
    item.value.data.string = value;
    return skmd_post_data_item(&item);
}

int skmd_post_config_items() {
    // A flag other than 1 counts as off. Failed posts are logged by skmd_post_data_item and do not
    // change the result, which is 0 in every case.
    const skmd_config *c = skmd_get_config();
    skmd_post_digital_item("ProxyConfigured", c->proxy_enabled == 1 ? 1 : 0, AE_DRM_QUALITY_GOOD);
    skmd_post_digital_item("RemoteSupportEnabled", c->policy_enabled == 1 ? 1 : 0, AE_DRM_QUALITY_GOOD);
    skmd_post_string_item("SecuritySetting",
                          c->policy_enabled == 1 ? "Remote Support Enabled" : "Remote Support Disabled",
                          AE_DRM_QUALITY_GOOD);
    return 0;
}

int skmd_post_tarmo_items() {
    const skmd_tarmo_info *t = skmd_get_tarmo_info();
    const struct {
        const char *name;
        const char *value;
    } items[] = {{"TarmoHostname", t->hostname}, {"TarmoModel", t->model}, {"TarmoSysId", t->system_id},
                 {"TarmoSerialNumber", t->serial}};
    for (const auto &i : items) {
        // A value that is not set is left out rather than posted as an empty string.
        if (skmd_str_is_set(i.value) != 0) skmd_post_string_item(i.name, i.value, AE_DRM_QUALITY_GOOD);
    }
    // Posted in each call, as 1 only if both flags are 1.
    skmd_post_digital_item("TarmoTELOEnabled", t->telo_enabled == 1 && t->telo_orvane_enabled == 1 ? 1 : 0,
                           AE_DRM_QUALITY_GOOD);
    return 0;
}

int skmd_post_tarmo_status() {
    // States other than 1 and 2 post nothing and still count as success.
    const uint32_t status = skmd_get_tarmo_info()->status;
    if (status == 1) return skmd_post_string_item("TarmoStatus", "Tarmo is Online", AE_DRM_QUALITY_GOOD);
    if (status == 2) return skmd_post_string_item("TarmoStatus", "Tarmo is Offline", AE_DRM_QUALITY_GOOD);
    return 0;
}

int skmd_post_module_items() {
    const skmd_tarmo_info *t = skmd_get_tarmo_info();
    const struct {
        const char *name;
        const char *value;
    } items[] = {{"QVSoftwareRevision", t->fw_version}, {"QVSerialNumber", t->kvx_serial},
                 {"QVPartNumber", t->part_number}, {"QVHardwareRevision", t->hw_revision}};
    for (const auto &i : items) {
        if (skmd_str_is_set(i.value) != 0) skmd_post_string_item(i.name, i.value, AE_DRM_QUALITY_GOOD);
    }
    return 0;
}

int skmd_post_all_data_items() {
    // The entitlement is the index, and 0 and 1 share a text. The check below keeps a value above
    // 4 from reading past the table: the entitlement is then left out and the other items are
    // still posted.
    static const char *const names[] = {"Uninitialized", "Uninitialized", "Unknown", "Entitled", "Not_Entitled"};
    const uint32_t e = skmd_get_tarmo_info()->entitlement;
    if (e <= 4) skmd_post_string_item("DUXEntitlement", names[e], AE_DRM_QUALITY_GOOD);
    skmd_post_config_items();
    skmd_post_tarmo_items();
    skmd_post_tarmo_status();
    skmd_post_module_items();
    return 0;
}

// The caller's buffer must hold 512 bytes and outlive the item, because the item points into it
// and keeps no text of its own. A null text gives an empty message.
int skmd_fill_error_item(ae_drm_data_item *item, char *buffer, const char *text) {
    if (item == nullptr) return -1;
    skmd_snprintf(buffer, 512, "%s", or_empty(text));
    *item = ae_drm_data_item{};
    item->name = "Error Message";
    item->value.type = AE_DRM_DATA_STRING;
    item->value.quality = AE_DRM_QUALITY_GOOD;
    item->value.time_stamp = now_value();
    item->value.data.string = buffer;
    return 0;
}

// ---------------------------------------------------------------- alarms, events, statuses

int skmd_post_alarm(const char *name, int32_t acknowledged, int32_t severity, const char *type,
                    const ae_drm_data_item *item, const char *description) {
    ae_drm_alarm alarm{};
    alarm.name = name;
    alarm.description = description;
    alarm.type = type;
    alarm.time_stamp = now_value();
    alarm.severity = severity;
    // This function raises alarms and has no way to clear one.
    alarm.active = 1;
    alarm.acknowledged = acknowledged;
    alarm.data_item = item;
    if (ae_drm_post_alarm(g_device_id, g_server_id, 2, &alarm) != AE_SUCCESS) {
        // Every command of a server's answer can end in an alarm, and the engine's queue is bounded.
        static kvx_log_limit limit;
        // The limit is shared by all calls of this function, so a burst of alarms with different
        // names counts together.
        skmd_log_limited(limit, LOG_ERR, "Error posting alarm %s in %s at %d", or_empty(name), kModule, __LINE__);
        return -1;
    }
    // Counts alarms the engine took, not attempts.
    skmd_stat_inc(SKMD_STAT_ALARMS);
    return 0;
}

int skmd_post_event(const char *name, int32_t severity, const char *format, ...) {
    char message[256] = "";
    if (format != nullptr) {
        va_list ap;
        va_start(ap, format);
        const int n = vsnprintf(message, sizeof message, format, ap);
        va_end(ap);
        // vsnprintf returns the length the whole text needs, so 256 or more means it was cut. The
        // event is still posted, with its first 255 characters.
        if (n >= static_cast<int>(sizeof message)) {
            skmd_log_msg(LOG_WARNING, "(%d) bytes from Event string was clipped", n - 256);
        }
    }
    ae_drm_event event{};
    event.name = name;
    event.message = message;
    event.time_stamp = now_value();
    event.severity = severity;
    if (ae_drm_post_event(g_device_id, g_server_id, 1, &event) != AE_SUCCESS) {
        skmd_log_msg(LOG_ERR, "Error posting event %s in %s at %d", or_empty(name), kModule, __LINE__);
        return -1;
    }
    skmd_stat_inc(SKMD_STAT_EVENTS);
    return 0;
}

// Reports the end or state of a server command. A reason travels with failed, invalid and not
// implemented; success and pending carry none, and an unknown kind is sent as invalid parameters
// without one.
int skmd_post_SOAP_status(const char *cmd_id, const char *user_id, int kind, const char *reason) {
    skmd_log_msg(LOG_DEBUG, "Start of skmd_post_SOAP_status in %s", kModule);
    ae_drm_soap_command_status status{};
    switch (kind) {
    case SKMD_SOAP_OK: status = {AE_DRM_SOAP_COMMAND_STATUS_SUCCESS, nullptr}; break;
    case SKMD_SOAP_FAILED: status = {AE_DRM_SOAP_COMMAND_STATUS_FAILED, reason}; break;
    case SKMD_SOAP_INVALID: status = {AE_DRM_SOAP_COMMAND_STATUS_INVALID_PARAMS, reason}; break;
    case SKMD_SOAP_NOT_IMPLEMENTED: status = {AE_DRM_SOAP_COMMAND_STATUS_NOT_IMPLEMENTED, reason}; break;
    case SKMD_SOAP_PENDING: status = {AE_DRM_SOAP_COMMAND_STATUS_DEFERRED, nullptr}; break;
    default: status = {AE_DRM_SOAP_COMMAND_STATUS_INVALID_PARAMS, nullptr}; break;
    }
    const ae_drm_soap_command_id id = {cmd_id, user_id};
    const int32_t rc = AePostSOAPStatus(g_device_id, g_server_id, 1, &id, &status);
    if (rc != AE_SUCCESS) {
        // Every command of a server's answer may end here while the queue is full.
        static kvx_log_limit limit;
        skmd_log_limited(limit, LOG_ERR, "AePostSOAPStatus cmd failed with error (%s)", result_text(rc));
        // A full queue is told apart from other errors because command_job_end then turns a
        // finished job into a failed one, while after -1 it still counts it as a success.
        return rc == AE_QUEUE_FULL ? SKMD_POST_REFUSED : -1;
    }
    skmd_log_msg(LOG_DEBUG, "End of AePostSOAPStatus in %s", kModule);
    return 0;
}

int skmd_post_file_up_req(skmd_task *task) {
    skmd_log_msg(LOG_DEBUG, "Start of skmd_post_file_up_req in %s", kModule);
    if (task == nullptr || task->type != SKMD_TASK_DIRLIST) {
        skmd_log_msg(LOG_WARNING, "Not a valid request received in %s at %d", kModule, __LINE__);
        return -1;
    }
    skmd_log_msg(LOG_INFO, "File Listing task received");
    // user_data has no type of its own: the task type checked above is what makes this cast valid,
    // so that check has to stay in front.
    auto *job = static_cast<skmd_listing_job *>(task->user_data);
    if (job == nullptr) {
        skmd_log_msg(LOG_ERR, "File list info object not available for this task (%d)", static_cast<int>(task->id));
        return -1;
    }
    char client_id[256];
    // A destination of /tmp/a gives FileListing;file_name=/tmp/a; as the id. The fixed parts take
    // 23 characters, so dest_file may have at most 232. A longer one fails the job here, as a cut
    // id would name a different file.
    const int n = snprintf(client_id, sizeof client_id, "%s;%s=%s;", "FileListing", "file_name", job->dest_file);
    if (n < 0 || n >= static_cast<int>(sizeof client_id)) {
        job->status = SKMD_LISTING_FAILED;
        snprintf(job->error_text, sizeof job->error_text,
                 "Client ID string (size:%d) does not fit in the allowed space (%d)", n, 255);
        skmd_log_msg(LOG_ERR, "%s", job->error_text);
        return -1;
    }
    ae_file_upload_spec spec{"Dir_List.txt", 0, 0};
    // The engine gets no count, so the null pointer has to end the list.
    ae_file_upload_spec *specs[] = {&spec, nullptr};
    ae_file_upload_request_param params{};
    // The mask names the fields of params that are set below; a field added there needs its bit
    // here.
    params.mask = AE_UPLOAD_PARAM_CLIENT_ID | AE_UPLOAD_PARAM_P | AE_UPLOAD_PARAM_COMPRESSION;
    params.client_id = client_id;
    params.p = 1;
    params.compression = AE_FILE_COMPRESSION_TAR_GZIP;
    const int32_t rc = ae_drm_post_file_upload_request_ex(g_device_id, g_server_id, 1, specs, &params);
    if (rc != AE_SUCCESS) {
        job->status = SKMD_LISTING_FAILED;
        snprintf(job->error_text, sizeof job->error_text, "Error in posting file upload request. (%s)", result_text(rc));
        skmd_log_msg(LOG_ERR, "%s", job->error_text);
        return -1;
    }
    skmd_log_msg(LOG_INFO, "Posted file (%s) for upload in dir listing request", "Dir_List.txt");
    // The job and the task change only once the engine has accepted the request. Complete means
    // that the request is posted, not that the listing has been uploaded.
    job->status = SKMD_LISTING_POSTED;
    skmd_listing_file_add(job->dest_file);
    task->state = SKMD_TASK_COMPLETE;
    skmd_stat_inc(SKMD_STAT_UPLOAD_REQUESTS);
    return 0;
}

// ---------------------------------------------------------------- job bookkeeping

namespace {

// The keys of one kind of job.
struct job_keys {
    const char *completion;
    const char *status;
    const char *start;
    const char *name;    // or nullptr
    const char *size;    // or nullptr
    const char *offset;  // or nullptr
};

constexpr job_keys kTelo = {"Last_ran_TELO_completion_time", "Last_ran_TELO_status", "Last_ran_TELO_start_time",
                            nullptr, nullptr, nullptr};
// The status key has a small l in listing, unlike the two beside it. Writers and
// skmd_fail_unfinished_jobs take it from this constant, so they agree on the spelling.
constexpr job_keys kDirlist = {"Last_ran_Dir_Listing_completion_time", "Last_ran_Dir_listing_status",
                               "Last_ran_Dir_Listing_start_time", nullptr, nullptr, nullptr};
constexpr job_keys kCore = {"Last_uploaded_core_completion_time", "Last_uploaded_core_status",
                            "Last_uploaded_core_start_time", "Last_uploaded_core_name", "Last_uploaded_core_size",
                            "Last_uploaded_core_offset"};
constexpr job_keys kLogfile = {"Last_uploaded_diag_file_completion_time", "Last_uploaded_diag_file_status",
                               "Last_uploaded_diag_file_start_time", "Last_uploaded_diag_file_name", nullptr, nullptr};

// Wipes the results of the previous job of this kind before recording the new one, so an old
// completion time or size cannot be read as belonging to it. Keys this kind does not have are null
// and skipped.
void job_start(const job_keys &k, const char *name) {
    skmd_set_job_stat(k.completion, "");
    if (k.size != nullptr) skmd_set_job_stat(k.size, "");
    if (k.offset != nullptr) skmd_set_job_stat(k.offset, "");
    // skmd_fail_unfinished_jobs compares with exactly this text; change both together.
    skmd_set_job_stat(k.status, "In-progress");
    if (k.name != nullptr) skmd_set_job_stat(k.name, or_empty(name));
    skmd_set_job_stat(k.start, skmd_time_text());
}

}  // namespace

// Has to run before this process starts a job of its own: a live job has the same text in the file
// and would be marked failed. It corrects the record alone, with no alarm and no count.
void skmd_fail_unfinished_jobs() {
    const std::string file = kvx_board_path(SKMD_JOB_STATS_FILE);
    for (const job_keys *k : {&kTelo, &kDirlist, &kCore, &kLogfile}) {
        char value[32];
        // A status that cannot be read is passed over just like one that already tells an end, so
        // a missing entry does not become a failed job.
        if (get_tuple_prop(k->status, value, sizeof value, file.c_str()) != 0 || std::strcmp(value, "In-progress") != 0)
            continue;
        skmd_log_msg(LOG_ERR, "Job (%s) was still in progress when skmd stopped; it is marked failed", k->status);
        skmd_set_job_stat(k->completion, skmd_time_text());
        skmd_set_job_stat(k->status, "Failed");
    }
}

namespace {

// The failure alarm "<what>.(<reason>)" of severity 10 with the error text as its data item.
int job_alarm(const char *what, const char *reason, const char *error_text) {
    char name[128];
    skmd_snprintf(name, sizeof name, "%s.(%s)", what, or_empty(reason));
    ae_drm_data_item item{};
    // The item points into this buffer, so both live here until the alarm has been posted.
    char buffer[512];
    skmd_fill_error_item(&item, buffer, error_text);
    return skmd_post_alarm(name, 0, 10, nullptr, &item, "SKM generated alarm");
}

// Telo and directory-listing ends: the server command's status and, on failure, an alarm.
int command_job_end(const job_keys &k, int outcome, int ok_pair, int failed_pair, const char *cmd_id,
                    const char *user_id, const char *what, const char *reason, const char *error_text) {
    // The completion time is set first, for every outcome. One that is neither success nor failure
    // changes nothing else and returns 0.
    skmd_set_job_stat(k.completion, skmd_time_text());
    // A status needs both ids. Without them there is no command to answer, and posted stays 0,
    // which counts as delivered.
    const bool ids = has_text(cmd_id) && has_text(user_id);
    if (outcome == SKMD_JOB_SUCCESS) {
        const int posted = ids ? skmd_post_SOAP_status(cmd_id, user_id, SKMD_SOAP_OK, nullptr) : 0;
        // Any other posting error leaves the job a success, and its -1 goes back to the caller.
        if (posted != SKMD_POST_REFUSED) {
            skmd_stat_inc(ok_pair);
            skmd_set_job_stat(k.status, "Success");
            return posted;
        }
        // The server would never learn that its command ended: the job is no success.
        skmd_stat_inc(failed_pair);
        skmd_set_job_stat(k.status, "Failed");
        job_alarm(what, SKMD_TEXT_STATUS_NOT_QUEUED, SKMD_TEXT_STATUS_NOT_QUEUED);
        return -1;
    }
    if (outcome != SKMD_JOB_FAILED) return 0;
    skmd_stat_inc(failed_pair);
    int result = 0;
    // The status goes out without the reason, which reaches the server in the alarm instead. A
    // failure here does not stop the steps below, and it wins over the alarm's result in the
    // return value.
    if (ids) result = skmd_post_SOAP_status(cmd_id, user_id, SKMD_SOAP_FAILED, nullptr);
    skmd_set_job_stat(k.status, "Failed");
    const int alarm = job_alarm(what, reason, error_text);
    return result != 0 ? result : alarm;
}

}  // namespace

// These two kinds have no name key, so the null is not used.
void skmd_telo_start() { job_start(kTelo, nullptr); }
void skmd_dirlist_start() { job_start(kDirlist, nullptr); }
void skmd_core_start(const char *name) { job_start(kCore, name); }
void skmd_logfile_start(const char *name) { job_start(kLogfile, name); }

int skmd_telo_end(int outcome, const char *cmd_id, const char *user_id, const char *reason, const char *extra) {
    char error_text[512];
    // The reason alone goes into the alarm's name, the joined text into its data item. Without
    // extra, a reason of Timeout gives the text "Timeout. " with its trailing blank.
    skmd_snprintf(error_text, sizeof error_text, "%s. %s", or_empty(reason), or_empty(extra));
    return command_job_end(kTelo, outcome, SKMD_STAT_TELO_OK, SKMD_STAT_TELO_FAILED, cmd_id, user_id,
                           "Telodesk generation request failed", reason, error_text);
}

int skmd_dirlist_end(int outcome, const char *cmd_id, const char *user_id, const char *reason) {
    return command_job_end(kDirlist, outcome, SKMD_STAT_DIRLIST_OK, SKMD_STAT_DIRLIST_FAILED, cmd_id, user_id,
                           "File listing collection failed", reason, or_empty(reason));
}

// Takes no command ids and posts no command status: a failure reaches the server through the alarm
// alone.
int skmd_core_end(int outcome, const char *name, const char *reason) {
    skmd_set_job_stat(kCore.completion, skmd_time_text());
    if (outcome == SKMD_JOB_SUCCESS) {
        skmd_stat_inc(SKMD_STAT_CORE_OK);
        skmd_set_job_stat(kCore.status, "Success");
        return 0;
    }
    if (outcome != SKMD_JOB_FAILED) return 0;
    skmd_stat_inc(SKMD_STAT_CORE_FAILED);
    skmd_set_job_stat(kCore.status, "Failed");
    ae_drm_data_item item{};
    char buffer[512];
    skmd_fill_error_item(&item, buffer, reason);
    // Unlike job_alarm this uses severity 1 and a fixed alarm name. The core's name goes into the
    // alarm's type, and the reason into its data item.
    return skmd_post_alarm("core upload failure alarm", 0, 1, or_empty(name), &item, "SKM generated alarm");
}

int skmd_logfile_end(int outcome, const char *name, const char *reason) {
    (void)name;
    // The same steps as in skmd_core_end, but the failure goes through job_alarm, so it has
    // severity 10 and carries the reason both in the alarm's name and in its data item.
    skmd_set_job_stat(kLogfile.completion, skmd_time_text());
    if (outcome == SKMD_JOB_SUCCESS) {
        skmd_stat_inc(SKMD_STAT_LOG_OK);
        skmd_set_job_stat(kLogfile.status, "Success");
        return 0;
    }
    if (outcome != SKMD_JOB_FAILED) return 0;
    skmd_stat_inc(SKMD_STAT_LOG_FAILED);
    skmd_set_job_stat(kLogfile.status, "Failed");
    return job_alarm("Log file upload failed", reason, or_empty(reason));
}
