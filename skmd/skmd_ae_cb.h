// skmd_ae_cb: the callbacks that the engine calls from inside AeDRMExecute, the engine's last
// result (ae_error) and the current-upload reference.
#pragma once

#include <cstdint>

#include "skmd/drm/ae_drm.h"
#include "skmd/skmd_file.h"

// The engine's last result.
inline constexpr uint32_t SKMD_AE_NONE = 0;
inline constexpr uint32_t SKMD_AE_SUCCESS = 1;
inline constexpr uint32_t SKMD_AE_ERROR = 2;

struct ae_error {
    char text[512];
    uint32_t status;  // 0 no outcome yet, 1 success, 2 error
};

ae_error *skmd_get_ae_error();

// The upload that is running, or none.
file_upload *skmd_current_upload();
void skmd_set_current_upload(file_upload *upload);

void skmd_on_ae_error(int32_t server_id, int32_t result);
void skmd_on_ae_success(int32_t status);
void skmd_on_ping_rate_update(int32_t server_id, ae_drm_ping_rate *rate);
void skmd_on_data_item_set(int32_t device_id, ae_drm_data_item *item, ae_drm_soap_command_status *status);
