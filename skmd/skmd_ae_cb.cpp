// skmd_ae_cb: the engine's callbacks for transport errors, the emptied queue, ping-rate changes
// and data items the server sets; the engine's last result and the current-upload reference.
#include "skmd/skmd_ae_cb.h"

#include <cstdio>
#include <cstring>
#include <syslog.h>

#include "skmd/skmd_ae.h"
#include "skmd/skmd_init.h"
#include "skmd/skmd_log.h"

namespace {

constexpr const char *kModule = "skmd_ae_cb";

ae_error g_ae_error;
file_upload *g_current_upload = nullptr;

}  // namespace

ae_error *skmd_get_ae_error() { return &g_ae_error; }

file_upload *skmd_current_upload() { return g_current_upload; }
void skmd_set_current_upload(file_upload *upload) { g_current_upload = upload; }

void skmd_on_ae_error(int32_t server_id, int32_t result) {
    (void)server_id;
    skmd_log_msg(LOG_DEBUG, "Start of skmd_on_ae_error in %s", kModule);
    const char *text = ae_get_error_string(result);
    if (text == nullptr) text = "Unknown error";
    skmd_log_msg(LOG_ERR, "Received error (%s) during DRM operation", text);
    snprintf(g_ae_error.text, sizeof g_ae_error.text, "%s", text);
    g_ae_error.status = SKMD_AE_ERROR;
    if (result >= 5 && result <= 34) skmd_stat_inc(SKMD_STAT_ENGINE_ERROR_BASE + result);
    skmd_log_msg(LOG_DEBUG, "End of skmd_on_ae_error in %s", kModule);
}

void skmd_on_ae_success(int32_t status) {
    skmd_log_msg(LOG_DEBUG, "Start of skmd_on_ae_success in %s", kModule);
    if (status == AE_DRM_QUEUE_EMPTY) g_ae_error.status = SKMD_AE_SUCCESS;
    skmd_log_msg(LOG_DEBUG, "End of skmd_on_ae_success in %s", kModule);
}

void skmd_on_ping_rate_update(int32_t server_id, ae_drm_ping_rate *rate) {
    (void)server_id;
    if (rate == nullptr) return;
    const long seconds = static_cast<long>(rate->rate.sec);
    skmd_log_msg(LOG_DEBUG, "Start of skmd_on_ping_rate_update in %s. New ping rate is (%ld)", kModule, seconds);
    skmd_get_stats().ping_rate = static_cast<uint32_t>(seconds);
    char text[32];
    snprintf(text, sizeof text, "%ld", seconds);
    skmd_set_job_stat("Ping_rate", text);
    skmd_log_msg(LOG_DEBUG, "End of skmd_on_ping_rate_update in %s", kModule);
}

void skmd_on_data_item_set(int32_t device_id, ae_drm_data_item *item, ae_drm_soap_command_status *status) {
    (void)device_id;
    skmd_log_msg(LOG_DEBUG, "Start of skmd_on_data_item_set in %s", kModule);
    if (item == nullptr || item->name == nullptr || std::strstr(item->name, "DUXEntitlement") == nullptr) {
        skmd_log_msg(LOG_DEBUG, "Recieved data item other than DUX Entitlement. Ignoring the change");
    } else {
        const char *value = item->value.type == AE_DRM_DATA_STRING && item->value.data.string != nullptr
                                ? item->value.data.string
                                : "";
        skmd_log_msg(LOG_DEBUG,
                     "Recieved data item for DUX Entitlement. Data type is (%d), Data quality is (%d) and Data value is (%s)",
                     item->value.type, item->value.quality, value);
        static const struct {
            const char *text;
            uint32_t value;
        } table[] = {{"Entitled", SKMD_ENT_ENTITLED}, {"Not_Entitled", SKMD_ENT_NOT_ENTITLED}, {"Unknown", SKMD_ENT_UNKNOWN}};
        uint32_t entitlement = SKMD_ENT_UNINITIALIZED;
        const char *name = "Uninitialized";
        for (const auto &row : table) {
            if (std::strcmp(value, row.text) == 0) {
                entitlement = row.value;
                name = row.text;
            }
        }
        skmd_get_tarmo_info()->entitlement = entitlement;
        skmd_set_job_stat("DUX_entitlement_status", name);
        skmd_log_msg(LOG_ERR, "Got entitlement as (%s). Set entitlment to (%d)", value, static_cast<int>(entitlement));
        skmd_get_stats().entitlement = static_cast<uint8_t>(entitlement);
        if (entitlement != SKMD_ENT_UNINITIALIZED) skmd_post_string_item("DUXEntitlement", value, AE_DRM_QUALITY_GOOD);
    }
    if (status != nullptr) {
        status->code = AE_DRM_SOAP_COMMAND_STATUS_SUCCESS;
        status->reason = "OK";
    }
    skmd_log_msg(LOG_DEBUG, "End of skmd_on_data_item_set in %s", kModule);
}
