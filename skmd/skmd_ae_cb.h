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

// ---------------------------------------------------------------- uploads that skmd supplies

// Transfer events of the engine.
inline constexpr int32_t SKMD_EVENT_CANCEL = 0;
inline constexpr int32_t SKMD_EVENT_PAUSE = 1;
inline constexpr int32_t SKMD_EVENT_PREEMPT = 2;
inline constexpr int32_t SKMD_EVENT_REACTIVATE = 3;

int32_t skmd_on_file_upload_begin(int32_t device_id, ae_file_upload_spec **specs, ae_file_upload_request_param *params,
                                  void **user_data);
int32_t skmd_on_file_upload_data(int32_t device_id, ae_file_stat **stat, const char **data, int32_t *length,
                                 void *user_data);
void skmd_on_file_upload_end(int32_t device_id, int32_t ok, void *user_data);
void skmd_on_file_trans_event(int32_t device_id, int32_t event, void *user_data);
void skmd_on_SOAP_method(int32_t device_id, int32_t server_id, ae_drm_soap_method *method,
                         ae_drm_soap_command_id *command_id, ae_drm_soap_command_status *status);

// The two upload-begin steps: 0, or -1 with the upload's error text set.
int skmd_core_upload_begin(file_upload *upload, const char *client_id);
int skmd_dirlist_upload_begin(file_upload *upload, const char *client_id);

// The value of the whole field key=value of a ';'-separated client id. 1 found (value cut to
// size), 0 when no field has that key, -1 when the field is the last one and not closed by ';'.
int skmd_client_id_field(const char *client_id, const char *key, char *value, size_t size);
// True when path holds no "." or ".." segment and no control character.
bool skmd_path_is_safe(const char *path);

// Cleans the upload (none: the current upload) up: its slots' and its own tasks complete, its
// slots free when it is kept. With release its listing file and descriptor are closed and
// deleted and the object is freed.
void skmd_file_cleanup(file_upload *upload, int release);
// Ends the job of every upload skmd supplies as failed with reason and releases every object,
// pre-empted ones too (the engine forgets them when it restarts).
void skmd_end_all_uploads(const char *reason);
// Upload objects alive.
int skmd_upload_count();
// Sends diagfetchd the request to cancel the running core validation (no task waits for it).
int skmd_send_cancel_validation(file_upload *upload);

// The listing files skmd created and still holds: only these may be uploaded as listings.
void skmd_listing_file_add(const char *path);
void skmd_listing_file_remove(const char *path);
bool skmd_listing_file_held(const char *path);

// What the data callback and the server-command callback hand on to the upload pipeline and the
// server-command jobs. Unset, the data callback fails the upload and a command is answered as
// failed.
struct skmd_upload_steps {
    int (*dis_task)(file_upload *upload);
    int (*upload)(file_upload *upload, ae_file_stat **stat, const char **data, int32_t *length);
    void (*soap_telodesk)(int32_t device_id, int32_t server_id, ae_drm_soap_method *method,
                          ae_drm_soap_command_id *command_id, ae_drm_soap_command_status *status);
    void (*soap_file_listing)(int32_t device_id, int32_t server_id, ae_drm_soap_method *method,
                              ae_drm_soap_command_id *command_id, ae_drm_soap_command_status *status);
    void (*pro_core)(int32_t device_id, int32_t server_id, const char *core_name, const char *case_id,
                     const char *automatic, ae_drm_soap_command_id *command_id, ae_drm_soap_command_status *status);
};
void skmd_set_upload_steps(const skmd_upload_steps &steps);
