// The execute loop and what it works on: the POST of one message to one server URL with the
// handling of its answer, the server commands read from answers, and the per-pass and per-tick
// work of the engine's later parts (file-transfer packages, remote sessions), which joins through
// ae_drm_hooks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "skmd/drm/ae_drm.h"
#include "skmd/drm/ae_emessage.h"
#include "skmd/drm/ae_engine.h"
#include "skmd/drm/ae_text.h"
#include "skmd/drm/ae_web_agent.h"

// Largest answer body the engine takes; a longer answer fails the post.
inline constexpr size_t AE_DRM_MAX_RESPONSE = 1024 * 1024;
// The protocol tick.
inline constexpr ae_time_value AE_DRM_TICK_PERIOD = {1, 0};
// Poll interval of a maintenance answer that gives none, in seconds.
inline constexpr int64_t AE_DRM_DEFAULT_POLL_SECONDS = 120;

// One status read from an answer.
struct ae_drm_response_status {
    int32_t code = 0;
    int32_t all_devices = 1;  // statuses read from an answer apply to every device
    int32_t device_id = 0;
    ae_text owner;                                   // or none
    int64_t interval = AE_DRM_DEFAULT_POLL_SECONDS;  // maintenance poll interval, seconds
    ae_text url;                                     // or none
};

// The POST of one message to one URL.
struct ae_drm_post {
    ae_web_request request;
    int32_t server_id = 0;
    ae_drm_server_url *url = nullptr;
    ae_drm_e_message *message = nullptr;
    std::string request_body;   // the message as sent (it goes out unchanged on every retry)
    std::string response_body;
    std::vector<ae_drm_response_status> statuses;
    int32_t open = 1;       // still taking additions; closed at the first submission
    int32_t in_flight = 0;  // the HTTP transaction runs

    ae_drm_post() = default;
    ae_drm_post(const ae_drm_post &) = delete;
    ae_drm_post &operator=(const ae_drm_post &) = delete;
    ~ae_drm_post();
};

// Work of later parts. Each slot is empty until its part fills it; an empty command slot leaves a
// command "not implemented".
struct ae_drm_hooks {
    // Every pass of the execute loop.
    void (*package_step)();
    // True when the loop may sleep: no package is queued, or the head package's first
    // instruction waits for application data.
    bool (*transfer_idle)();
    // While the loop may sleep: true with the monotonic time a waiting transfer wants to go on
    // (a retry that falls due before the next tick).
    bool (*transfer_wake)(ae_time_value *at);
    // Every tick, with the tick's time.
    void (*remote_tick)(ae_time_value now);
    // Server commands; each returns 1 with the status set, or 0 for invalid parameters.
    int (*remote_session_start)(int32_t device_id, ae_drm_soap_method *method, int secure,
                                ae_drm_soap_command_status *status);
    int (*package_execute)(int32_t device_id, int32_t server_id, ae_drm_soap_method *method,
                           ae_drm_soap_command_status *status);
    int (*package_cancel)(int32_t device_id, ae_drm_soap_method *method, int pause,
                          ae_drm_soap_command_status *status);
};
ae_drm_hooks &ae_drm_engine_hooks();

// ---------------------------------------------------------------- posts (ae_server_post.cpp)

// The state's URL's pending post when it is still open and of that type; else a new one when the
// URL has none; else nullptr.
ae_drm_post *ae_drm_get_post(int32_t type, ae_drm_device_server_state *state);
// Frees a post that is no URL's pending post any more.
void ae_drm_post_destroy(ae_drm_post *post);
// Submits every pending post that is due.
void ae_drm_submit_posts();
// Applies a parsed answer body (exposed for the tests).
void ae_drm_process_response(ae_drm_post *post);

// ---------------------------------------------------------------- servers (ae_servers.cpp)

// The URL and owner a state uses: its overrides when set, else its server's.
ae_drm_server_url *ae_drm_state_url(const ae_drm_device_server_state *state);
const char *ae_drm_state_owner(const ae_drm_device_server_state *state);
bool ae_drm_device_enabled(int32_t device_id);
void ae_drm_process_queue();
void ae_drm_process_servers();
// Success or failure of a post to url.
void ae_drm_url_result(ae_drm_server_url *url, bool success);
// Applies the statuses of a completed post; false when it had none (a failure).
bool ae_drm_apply_statuses(ae_drm_post *post);
// The URL entry a status answer names for a device at post_url (status_url may be nullptr;
// default_path when it gives no path): https is kept, host and port come from post_url only when
// the status names no host. An entry of the list is used again when it has the same text, or taken
// over when nothing uses it; nullptr when no usable URL results.
ae_drm_server_url *ae_drm_url_from_status(const ae_drm_server_url *post_url, const char *status_url,
                                          const char *default_path);
// Queues a Pr element with rate for server_id.
void ae_drm_queue_ping_rate(int32_t server_id, ae_time_value rate);

// ---------------------------------------------------------------- commands (ae_command.cpp)

void ae_drm_read_response_status(ae_drm_post *post, ae_drm_soap_method *method);
void ae_drm_dispatch_command(ae_drm_post *post, ae_drm_soap_method *method);
